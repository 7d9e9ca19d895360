// Opening links, folders and settings panels through GIO's default handlers.
#pragma once

#include "platform/launcher/launcher.hpp"

namespace platform::launcher::gio {

class GioLauncher : public Launcher {
 public:
  mivona::Status open_uri(const std::string& uri) override;
  mivona::Status open_path(const std::filesystem::path& path) override;
  mivona::Status open_settings(SettingsPane pane) override;
};

}  // namespace platform::launcher::gio
