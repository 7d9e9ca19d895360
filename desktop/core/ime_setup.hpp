// Turning the input method on for the user: it is added to their input sources (IBus's
// preload list, and GNOME's input sources on GNOME), keeping the ones they have, and the main
// window comes back once the system reports it enabled.
//
// Threads: a blocking task of the runtime (the command enable_input_method); it waits up to
// 3 s for the system.
#pragma once

#include "base/error.hpp"
#include "platform/app/app.hpp"

namespace ime_setup {

// Succeeds at once when the input method is already enabled.
mivona::Status enable(platform::App& app);

}  // namespace ime_setup
