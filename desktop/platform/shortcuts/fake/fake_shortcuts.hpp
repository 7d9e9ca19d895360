// Global shortcuts without a display: registrations are kept in a set, the test presses and
// releases keys, and chosen combinations can be refused as if another program held them.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/shortcuts/shortcuts.hpp"

namespace platform::shortcuts::fake {

class FakeShortcuts : public GlobalShortcuts {
 public:
  void set_handler(Handler handler) override;
  mivona::Status register_key(HotKey key) override;
  mivona::Status unregister_key(HotKey key) override;
  mivona::Status unregister_all() override;
  bool is_registered(HotKey key) const override;

  // Makes register_key fail for this combination (as if another program held it).
  void refuse(HotKey key);
  void refuse_all(bool on);
  // Delivers a press or release to the handler when the key is registered; false otherwise.
  bool press(HotKey key);
  bool release(HotKey key);
  std::vector<HotKey> registered() const;
  // Every call in order: "register Alt+Space", "unregister Escape", "unregister all".
  std::vector<std::string> log() const;

 private:
  bool deliver(HotKey key, KeyState state);
  mutable std::mutex mutex_;
  Handler handler_;
  std::set<uint32_t> registered_;
  std::set<uint32_t> refused_;
  bool refuse_all_ = false;
  std::vector<std::string> log_;
};

// Desktop key bindings given by the test.
class FakeDesktopBindings : public DesktopBindings {
 public:
  explicit FakeDesktopBindings(std::vector<DesktopBinding> bindings = {}) : bindings_(std::move(bindings)) {}
  std::vector<DesktopBinding> list() override {
    std::lock_guard l(mutex_);
    return bindings_;
  }
  void set(std::vector<DesktopBinding> bindings) {
    std::lock_guard l(mutex_);
    bindings_ = std::move(bindings);
  }

 private:
  std::mutex mutex_;
  std::vector<DesktopBinding> bindings_;
};

// "Alt+Space"-style text of a hot key, for logs and test messages.
std::string describe(HotKey key);

}  // namespace platform::shortcuts::fake
