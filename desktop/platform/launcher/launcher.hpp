// Opens things with the desktop's default handlers: links in the browser, folders in the file
// manager, and the desktop's settings panels. Never through a shell. Thread-safe; nothing
// waits for the started program.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace platform::launcher {

enum class SettingsPane { privacy_microphone, privacy_accessibility, keyboard };

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Fails with the system's text when no handler could be started.
  virtual mivona::Status open_uri(const std::string& uri) = 0;
  virtual mivona::Status open_path(const std::filesystem::path& path) = 0;
  // Fails when the desktop has no settings panel for it.
  virtual mivona::Status open_settings(SettingsPane pane) = 0;
};

}  // namespace platform::launcher
