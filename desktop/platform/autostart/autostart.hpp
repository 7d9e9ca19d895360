// The login item: starts the program when the user logs in, with the one argument
// "--background". Thread-safe.
#pragma once

#include "base/error.hpp"

namespace platform::autostart {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual mivona::Status enable() = 0;
  // Disabling when there is no login item succeeds.
  virtual mivona::Status disable() = 0;
  virtual bool is_enabled() const = 0;
};

}  // namespace platform::autostart
