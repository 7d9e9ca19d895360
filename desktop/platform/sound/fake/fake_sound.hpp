// A sound player for tests: records every name asked for, in order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/sound/sound.hpp"

namespace platform::sound::fake {

class FakePlayer : public Player {
 public:
  mivona::Status play(std::string_view name) override {
    std::lock_guard l(mutex_);
    played_.emplace_back(name);
    return {};
  }
  std::vector<std::string> played() const {
    std::lock_guard l(mutex_);
    return played_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> played_;
};

}  // namespace platform::sound::fake
