// The commands through which the main window's settings section and onboarding screen read
// and change the settings: get_settings, save_settings, finish_onboarding, check_shortcut,
// suspend_shortcut and resume_shortcut. Saving is more than a write: the new shortcuts are
// registered first and the save is refused when that fails; the login item, the windows'
// appearance, usage sharing and vocabulary learning follow the new values; the tray is
// refreshed.
//
// All six run on the main thread.
#pragma once

#include "platform/app/app.hpp"

namespace commands {
class Table;
}

namespace settings_commands {

void register_commands(commands::Table& table);

}  // namespace settings_commands
