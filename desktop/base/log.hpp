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
