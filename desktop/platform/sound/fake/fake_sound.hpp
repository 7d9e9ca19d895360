// A sound player for tests: records every name asked for, in order.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sound/sound.hpp"

namespace platform::sound::fake {

class FakePlayer : public Player {
 public:
  mivona::Status play(std::string_view name) override {
    std::function<void(std::string_view)> observer;
    {
      std::lock_guard l(mutex_);
      played_.emplace_back(name);
      observer = observer_;
    }
    if (observer) observer(name);
    return {};
  }
  // Called with each name as it is played (tests that check order against other calls).
  void observe(std::function<void(std::string_view)> observer) {
    std::lock_guard l(mutex_);
    observer_ = std::move(observer);
  }
  std::vector<std::string> played() const {
    std::lock_guard l(mutex_);
    return played_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> played_;
  std::function<void(std::string_view)> observer_;
};

}  // namespace platform::sound::fake
