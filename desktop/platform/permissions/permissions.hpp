// The desktop's permission states that set-up depends on: microphone access and trust for
// the accessibility interface, and word of their changes. Thread-safe; never blocks on the user.
#pragma once

#include <functional>

namespace platform::permissions {

enum class Access { undetermined, denied, granted };

class SystemPermissions {
 public:
  virtual ~SystemPermissions() = default;
  virtual Access microphone() = 0;
  // With prompt, the desktop is asked to turn accessibility on where it can be.
  virtual bool accessibility_trusted(bool prompt) = 0;
  // Clears an earlier refusal so that the next prompt can ask again; nothing where the
  // desktop keeps no such record.
  virtual void reset_accessibility() = 0;
  // `changed` is called, on any thread, whenever a state may have changed; one receiver, set
  // once before the states are read. A desktop that tells nothing never calls it.
  virtual void on_change(std::function<void()> changed) { (void)changed; }
};

}  // namespace platform::permissions
