// Permissions on the Linux desktop. There is no per-program microphone permission on a plain
// desktop session, so the microphone reads "granted". Accessibility is trusted when the
// session's accessibility bus (AT-SPI) answers; the prompt switches the desktop's
// accessibility support on through that bus.
#pragma once

#include "platform/permissions/permissions.hpp"

namespace platform::permissions::atspi {

class DesktopPermissions : public SystemPermissions {
 public:
  Access microphone() override;
  bool accessibility_trusted(bool prompt) override;
  void reset_accessibility() override {}
};

}  // namespace platform::permissions::atspi
