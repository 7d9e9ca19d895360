// The desktop's own key bindings, read from GSettings: the window manager's, the media keys'
// (custom bindings included) and the shell's, for every schema that is installed.
#pragma once

#include "platform/shortcuts/shortcuts.hpp"

namespace platform::shortcuts::linux_gio {

class GSettingsBindings : public DesktopBindings {
 public:
  std::vector<DesktopBinding> list() override;
};

}  // namespace platform::shortcuts::linux_gio
