// A plain thread that runs one turn after every period until it is stopped. The owner's
// destructor stops it and waits for a turn in progress, so a turn never outlives what it uses.
// stop() only asks: it returns at once, and no turn starts after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace mivona {

class Periodic {
 public:
  Periodic(std::chrono::milliseconds period, std::function<void()> turn)
      : thread_([this, period, turn = std::move(turn)] {
          std::unique_lock l(mutex_);
          for (;;) {
            if (cv_.wait_for(l, period, [&] { return stopped_; })) return;
            l.unlock();
            turn();
            l.lock();
          }
        }) {}
  ~Periodic() {
    stop();
    if (thread_.joinable()) thread_.join();
  }
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  void stop() {
    std::lock_guard l(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace mivona
