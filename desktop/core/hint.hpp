// The hint: the note offered beside a text field that dictation could fill. Not built on this
// system yet: `start` does nothing.
//
// Threads: start on the main thread (the set-up step).
#pragma once

#include "platform/app/app.hpp"

namespace hint {

// Starts the watcher thread and returns.
void start(platform::App& app);

}  // namespace hint
