// A plain thread that runs one turn whenever it is woken, and again when the wait its last turn
// asked for has passed, until it is stopped; it sleeps without a time limit while no turn is
// due. The first turn runs at once.
//
// Wakes that come close together make one turn: the thread gathers them for `gather` after the
// first before it turns. A wake during a turn makes one more turn after it. A turn answers how
// long to wait for the next turn when no wake comes first, or nothing.
//
// The owner's destructor stops it and waits for a turn in progress, so a turn never outlives
// what it uses. stop() only asks: it returns at once, and no turn starts after it. wake() never
// waits for a turn, so it may be called from any thread, a turn's own included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace mivona {

class WakeLoop {
 public:
  using Turn = std::function<std::optional<std::chrono::milliseconds>()>;

  WakeLoop(std::chrono::milliseconds gather, Turn turn)
      : thread_([this, gather, turn = std::move(turn)] {
          using Steady = std::chrono::steady_clock;
          constexpr auto kNever = Steady::time_point::max();
          std::unique_lock l(mutex_);
          Steady::time_point due = kNever;
          for (;;) {
            auto called = [&] { return stopped_ || woken_; };
            if (due != kNever) cv_.wait_until(l, due, called);
            else cv_.wait(l, called);
            if (stopped_) return;
            if (woken_ && gather.count() > 0 && cv_.wait_for(l, gather, [&] { return stopped_; })) return;
            woken_ = false;
            l.unlock();
            const std::optional<std::chrono::milliseconds> next = turn();
            l.lock();
            due = next ? Steady::now() + *next : kNever;
          }
        }) {}
  ~WakeLoop() {
    stop();
    if (thread_.joinable()) thread_.join();
  }
  WakeLoop(const WakeLoop&) = delete;
  WakeLoop& operator=(const WakeLoop&) = delete;

  void wake() {
    std::lock_guard l(mutex_);
    woken_ = true;
    cv_.notify_all();
  }
  void stop() {
    std::lock_guard l(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = true;  // the first turn
  bool stopped_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace mivona
