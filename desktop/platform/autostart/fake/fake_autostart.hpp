// A login item kept in memory; enabling or disabling can be made to fail.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart/autostart.hpp"

namespace platform::autostart::fake {

// Stands in for the login item with a flag: enable() and disable() record their name, then return
// the scripted failure or set the flag that is_enabled() reports. One mutex guards the flag, the
// failure text and the call list.
class FakeAutostart : public Autostart {
 public:
  mivona::Status enable() override {
    std::lock_guard l(mutex_);
    calls_.push_back("enable");
    if (failure_) return mivona::Error(*failure_);
    enabled_ = true;
    return mivona::ok();
  }
  mivona::Status disable() override {
    std::lock_guard l(mutex_);
    calls_.push_back("disable");
    if (failure_) return mivona::Error(*failure_);
    enabled_ = false;
    return mivona::ok();
  }
  bool is_enabled() const override {
    std::lock_guard l(mutex_);
    return enabled_;
  }
  // The text fails each later enable() and disable(), leaving enabled_ as it was, until nullopt is
  // passed.
  void fail_with(std::optional<std::string> text) {
    std::lock_guard l(mutex_);
    failure_ = std::move(text);
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
  std::optional<std::string> failure_;
  std::vector<std::string> calls_;
};

}  // namespace platform::autostart::fake
