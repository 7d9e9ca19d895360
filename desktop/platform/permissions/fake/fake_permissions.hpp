// Permission states set by the test, each change told to the receiver; prompts and resets are
// counted.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "platform/permissions/permissions.hpp"

namespace platform::permissions::fake {

class FakePermissions : public SystemPermissions {
 public:
  Access microphone() override { return microphone_.load(); }
  bool accessibility_trusted(bool prompt) override {
    if (prompt) {
      ++prompts;
      if (grant_on_prompt && !trusted_.exchange(true)) changed();
    }
    return trusted_.load();
  }
  void reset_accessibility() override { ++resets; }
  void on_change(std::function<void()> changed) override {
    std::lock_guard l(mutex_);
    changed_ = std::move(changed);
  }

  // Each change is told to the receiver, as a desktop would tell it.
  void set_microphone(Access a) {
    if (microphone_.exchange(a) != a) changed();
  }
  void set_trusted(bool t) {
    if (trusted_.exchange(t) != t) changed();
  }
  std::atomic<int> prompts{0};
  std::atomic<int> resets{0};
  std::atomic<bool> grant_on_prompt{false};

 private:
  void changed() {
    std::function<void()> tell;
    {
      std::lock_guard l(mutex_);
      tell = changed_;
    }
    if (tell) tell();
  }
  std::mutex mutex_;
  std::function<void()> changed_;
  std::atomic<Access> microphone_{Access::granted};
  std::atomic<bool> trusted_{true};
};

}  // namespace platform::permissions::fake
