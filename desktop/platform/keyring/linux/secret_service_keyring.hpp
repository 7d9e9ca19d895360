// The keyring as the Secret Service (gnome-keyring, KWallet's bridge, KeePassXC) through
// libsecret. Items are stored under the attributes "service" and "account" in the default
// collection; there is no plain-text fallback.
#pragma once

#include "platform/keyring/keyring.hpp"

namespace platform::keyring::secret_service {

class SecretServiceKeyring : public Keyring {
 public:
  bool available() override;
  mivona::Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
  mivona::Status write(std::string_view service, std::string_view account, std::string_view secret) override;
  mivona::Status remove(std::string_view service, std::string_view account) override;
};

}  // namespace platform::keyring::secret_service
