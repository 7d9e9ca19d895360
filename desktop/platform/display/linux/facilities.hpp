// Installs the Linux back ends of the desktop-integration facilities as the process's
// facilities: the clipboard (GTK, served from the main loop), synthetic keys (XTest),
// accessibility (AT-SPI, on a thread of its own) and the window list (X11). Called once at
// start-up, on the main thread, after GTK is initialised.
#pragma once

#include "platform/app/app.hpp"

namespace platform {

void install_desktop_facilities(App& app);

}  // namespace platform
