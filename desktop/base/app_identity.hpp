// How a process that uses the sound server is named: the identity that the audio helper's
// `monitor` reports in "bundle" and that the meeting-application table matches. The sound
// server's client properties give it, first found wins:
//   1. `application.id`                   set by the application itself
//   2. its Flatpak application id         the sandbox's own name ("us.zoom.Zoom")
//   3. `application.process.binary`       the executable's name ("zoom", "firefox-esr")
// Shared by the audio helper (which applies it) and the main program (which matches on it).
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace mivona::app_identity {

// The identity from the three names; empty when all three are.
inline std::string identity(std::string_view application_id, std::string_view flatpak_id,
                            std::string_view binary) {
  if (!application_id.empty()) return std::string(application_id);
  if (!flatpak_id.empty()) return std::string(flatpak_id);
  return std::string(binary);
}

// The Flatpak application id in the text of /proc/<pid>/cgroup, or "" when the process runs
// outside a Flatpak sandbox. Flatpak starts every application in a systemd scope named
// "app-flatpak-<id>-<number>.scope".
inline std::string flatpak_id_from_cgroup(std::string_view cgroup) {
  constexpr std::string_view prefix = "app-flatpak-";
  constexpr std::string_view suffix = ".scope";
  size_t at = cgroup.find(prefix);
  while (at != std::string_view::npos) {
    size_t start = at + prefix.size();
    size_t end = cgroup.find(suffix, start);
    size_t line_end = cgroup.find('\n', start);
    if (end != std::string_view::npos && (line_end == std::string_view::npos || end < line_end)) {
      std::string_view name = cgroup.substr(start, end - start);
      size_t dash = name.rfind('-');
      if (dash != std::string_view::npos && dash > 0 && dash + 1 < name.size()) {
        bool digits = true;
        for (char c : name.substr(dash + 1)) digits = digits && std::isdigit(static_cast<unsigned char>(c));
        if (digits) return std::string(name.substr(0, dash));
      }
    }
    at = cgroup.find(prefix, start);
  }
  return {};
}

}  // namespace mivona::app_identity
