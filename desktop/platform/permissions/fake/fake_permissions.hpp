// Permission states set by the test; prompts and resets are counted.
#pragma once

#include <atomic>

#include "platform/permissions/permissions.hpp"

namespace platform::permissions::fake {

class FakePermissions : public SystemPermissions {
 public:
  Access microphone() override { return microphone_.load(); }
  bool accessibility_trusted(bool prompt) override {
    if (prompt) {
      ++prompts;
      if (grant_on_prompt) trusted_ = true;
    }
    return trusted_.load();
  }
  void reset_accessibility() override { ++resets; }

  void set_microphone(Access a) { microphone_ = a; }
  void set_trusted(bool t) { trusted_ = t; }
  std::atomic<int> prompts{0};
  std::atomic<int> resets{0};
  std::atomic<bool> grant_on_prompt{false};

 private:
  std::atomic<Access> microphone_{Access::granted};
  std::atomic<bool> trusted_{true};
};

}  // namespace platform::permissions::fake
