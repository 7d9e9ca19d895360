// The audio sources of a recording, and the description of this computer that recordings
// carry. Not built on this system yet: `warm` does nothing.
//
// Threads: warm is the body of a plain thread the set-up step starts.
#pragma once

namespace source {

// Makes sure the computer's description exists, then returns.
void warm();

}  // namespace source
