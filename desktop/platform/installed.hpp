// The one instance of a process-wide desktop facility (clipboard, synthetic keys, accessibility,
// window list): installed at start-up on the main thread, read from any thread.
#pragma once

#include <memory>
#include <mutex>

namespace platform {

template <class Facility>
class Installed {
 public:
  std::shared_ptr<Facility> get() const {
    std::lock_guard lock(mutex_);
    return facility_;
  }
  void set(std::shared_ptr<Facility> facility) {
    std::lock_guard lock(mutex_);
    facility_ = std::move(facility);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Facility> facility_;
};

}  // namespace platform
