// Permissions on the Linux desktop. There is no per-program microphone permission on a plain
// desktop session, so the microphone reads "granted". Accessibility is trusted when the
// session's accessibility bus (AT-SPI) answers; the prompt switches the desktop's
// accessibility support on through that bus.
//
// The bus name of the accessibility bus's launcher is watched from construction on (on the
// main context of the constructing thread, the main thread): once the watch has answered, the
// trust asked without a prompt is the one the bus last gave, asked again only after the
// launcher came or went, so frequent readers make no bus call; each coming and going is told
// to the change receiver.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/permissions/permissions.hpp"

namespace platform::permissions::atspi {

class DesktopPermissions : public SystemPermissions {
 public:
  DesktopPermissions();
  ~DesktopPermissions() override;
  DesktopPermissions(const DesktopPermissions&) = delete;
  DesktopPermissions& operator=(const DesktopPermissions&) = delete;

  Access microphone() override;
  bool accessibility_trusted(bool prompt) override;
  void reset_accessibility() override {}
  void on_change(std::function<void()> changed) override;

 private:
  void launcher_changed(bool present);

  std::mutex mutex_;
  bool watched_ = false;       // the watch has answered once
  std::optional<bool> known_;  // the trust the bus gave since the launcher last came or went
  uint64_t generation_ = 0;    // comings and goings seen
  std::function<void()> changed_;
  guint watch_ = 0;
};

}  // namespace platform::permissions::atspi
