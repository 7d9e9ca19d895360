// The desktop's own key bindings, read from GSettings: the window manager's, the media keys'
// (the user's custom shortcuts included) and the shell's, for every schema that is installed.
// Each binding is named as the desktop's settings name it: the key's summary in its schema
// ("Activate the window menu"), a custom shortcut's own name. Callable from any thread.
#pragma once

#include <gio/gio.h>

#include "platform/shortcuts/shortcuts.hpp"

namespace platform::shortcuts::gsettings {

class GSettingsBindings : public DesktopBindings {
 public:
  // The installed schemas and the session's settings.
  GSettingsBindings() = default;
  // These schemas and this settings back end (a test's own schemas and memory back end); a
  // null one stands for the default. Holds a reference to each.
  GSettingsBindings(GSettingsSchemaSource* schemas, GSettingsBackend* backend);
  ~GSettingsBindings() override;
  GSettingsBindings(const GSettingsBindings&) = delete;
  GSettingsBindings& operator=(const GSettingsBindings&) = delete;

  std::vector<DesktopBinding> list() override;

 private:
  GSettingsSchemaSource* schemas_ = nullptr;
  GSettingsBackend* backend_ = nullptr;
};

}  // namespace platform::shortcuts::gsettings
