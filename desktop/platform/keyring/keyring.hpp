// Secrets kept by the desktop's keyring (the Secret Service), one per service and account
// name: the saved session's token lives here and nowhere else. A secret is never written to a
// file, a log line or an error text. Thread-safe; each call blocks until the keyring answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace platform::keyring {

class Keyring {
 public:
  virtual ~Keyring() = default;
  // Whether a keyring answers in this session. Without one nothing outlives the run.
  virtual bool available() = 0;
  // The secret's bytes, or none when there is no such item.
  virtual mivona::Result<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
  // Adds the item, or replaces the secret of the one there.
  virtual mivona::Status write(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Removes the item; a missing item counts as removed.
  virtual mivona::Status remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace platform::keyring
