// A window list set by the test.
#pragma once

#include <mutex>

#include "platform/windows/windows.hpp"

namespace platform::windows::fake {

// Hands out a copy of the list under the mutex, so a test may change it from another thread.
class FakeWindows : public Windows {
 public:
  mivona::Result<std::vector<WindowInfo>> front_to_back() override {
    std::lock_guard lock(mutex_);
    if (failure_) return mivona::Error(*failure_);
    return list_;
  }
  void set(std::vector<WindowInfo> list) {
    std::lock_guard lock(mutex_);
    list_ = std::move(list);
  }
  // A message makes every read fail until nullopt is passed; the list set before is kept
  // meanwhile.
  void fail(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }

 private:
  std::mutex mutex_;
  std::vector<WindowInfo> list_;
  std::optional<std::string> failure_;
};

}  // namespace platform::windows::fake
