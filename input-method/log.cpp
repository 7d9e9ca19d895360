#include "log.hpp"

#include <syslog.h>

#include <cstdio>

namespace mivona_ime {

void log_line(const std::string& message) {
  syslog(LOG_USER | LOG_NOTICE, "Mivona IME: %s", message.c_str());
  std::fprintf(stderr, "Mivona IME: %s\n", message.c_str());
}

}  // namespace mivona_ime
