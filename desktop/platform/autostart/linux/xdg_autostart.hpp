// The login item as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/io.mivona.desktop.desktop,
// whose Exec line runs the program with "--background". Written whole (temporary file, then
// rename); removed to disable.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "platform/autostart/autostart.hpp"

namespace platform::autostart::xdg {

class XdgAutostart : public Autostart {
 public:
  // config_dir: $XDG_CONFIG_HOME (~/.config); program: the absolute path to start.
  XdgAutostart(std::filesystem::path config_dir, std::filesystem::path program);
  mivona::Status enable() override;
  mivona::Status disable() override;
  bool is_enabled() const override;

  std::filesystem::path entry_path() const;
  // The entry's whole text.
  std::string entry_text() const;

 private:
  std::filesystem::path config_dir_;
  std::filesystem::path program_;
  mutable std::mutex mutex_;
};

// Quotes one argument for a desktop entry's Exec key (quoting, then the string escapes of the
// key's value), so that any path reaches the program unchanged.
std::string exec_argument(const std::string& arg);

// The running program's own path (/proc/self/exe).
std::filesystem::path own_program();

}  // namespace platform::autostart::xdg
