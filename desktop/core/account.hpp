// The user's account: the saved session and its check at start-up. Not built on this system
// yet: `start` does nothing.
//
// Threads: start on the main thread (the set-up step).
#pragma once

#include "platform/app/app.hpp"

namespace account {

// Starts the check of the saved session on the task runtime and returns at once.
void start(platform::App& app);

}  // namespace account
