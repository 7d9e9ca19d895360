// Meeting detection: notices a call starting in another application and offers to record it.
// Not built on this system yet: `start` does nothing.
//
// Threads: start on the main thread (the set-up step).
#pragma once

#include "platform/app/app.hpp"

namespace meeting {

// Starts the watch thread and the tick thread, then returns.
void start(platform::App& app);

}  // namespace meeting
