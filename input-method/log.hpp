// The engine's log: the system log (and standard error), every line prefixed "Mivona IME: ".
#pragma once

#include <fmt/format.h>

#include <string>

namespace mivona_ime {

void log_line(const std::string& message);

template <class... Args>
void log(fmt::format_string<Args...> f, Args&&... args) {
  log_line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace mivona_ime
