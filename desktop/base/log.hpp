// The logging facade: one spdlog logger per module path ("mivona_desktop_lib::dictation"),
// filtered by directives from MIVONA_LOG ("info", "mivona_desktop_lib::ime=debug,warn").
// Without MIVONA_LOG the filter is "mivona_desktop_lib=info". Records go to standard error.
// Safe to call from any thread.
#pragma once

#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mivona::log {

inline constexpr std::string_view kRoot = "mivona_desktop_lib";

// Every record is one line of bounded length, whatever it quotes: a record's message is cut
// after kMaxMessageBytes bytes (at a character boundary, with the number of bytes left out),
// and control characters and bytes that are not UTF-8 are written as escapes ("\n",
// "\x1b"). A value with a line feed in it (a recording id from a page, a file's text) can't
// forge a record of its own, and a huge one can't flood the log. This holds for every logger
// of the facade and every sink behind it.
inline constexpr size_t kMaxMessageBytes = 2048;

// A message as a record carries it: one line, cut and escaped as above.
std::string one_line(std::string_view message);

// Installs the filter and the output style; later calls replace the filter.
// `spec` empty means: read MIVONA_LOG, else "mivona_desktop_lib=info".
void init(std::string_view spec = {});

// The level a target gets under the current filter (off when nothing matches).
spdlog::level::level_enum level_for(std::string_view target);

// The logger of a module path below the library root: target("ime::imp") is
// "mivona_desktop_lib::ime::imp"; target("") is the root.
std::shared_ptr<spdlog::logger> target(std::string_view module);

// Where error and warning records go besides the output: the crash reports' bridge. A record
// is handed over when its level is warn or above and passes the filter's most verbose level
// for any target, whether or not the filter prints its own target (so "error" or "off" keep
// warnings from it, and records the output hides still arrive). The bridge runs on the
// logging thread, with no lock of the facade held; records it logs itself are not handed
// back to it. Empty: no bridge.
using Bridge = std::function<void(spdlog::level::level_enum level, std::string_view target, std::string_view message)>;
void set_bridge(Bridge bridge);

}  // namespace mivona::log
