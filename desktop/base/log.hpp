// The logging facade: one spdlog logger per module path ("mivona_desktop_lib::dictation"),
// filtered by directives from MIVONA_LOG ("info", "mivona_desktop_lib::ime=debug,warn").
// Without MIVONA_LOG the filter is "mivona_desktop_lib=info". Records go to standard error.
// Safe to call from any thread.
#pragma once

#include <spdlog/spdlog.h>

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

}  // namespace mivona::log
