// Time that moves only through advance(); sleepers wake when their deadline passes, on
// release() (the sleep counts as slept) or on quit() (the program's end: the sleep answers
// false, now and ever after). The wall clock reads 1'700'000'000'000 ms plus the time advanced.
//
// A test that moves the clock for another thread first waits until that thread waits on the
// clock: wait_sleeps for a sleep, wait_deadlines for a deadline that the code reads now()
// against. Moved before then, the time passes before the code takes its deadline, and the
// deadline lies after the moved clock, which nothing moves again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/clock.hpp"

namespace testing_time {

using namespace std::chrono_literals;

class FakeClock : public mivona::Clock {
 public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard l(m_);
    return now_;
  }
  bool sleep_for(std::chrono::milliseconds d) override {
    std::unique_lock l(m_);
    auto deadline = now_ + d;
    ++sleepers_;
    ++sleeps_;
    cv_.notify_all();
    cv_.wait(l, [&] { return now_ >= deadline || released_ || quit_; });
    --sleepers_;
    return !quit_;
  }
  uint64_t wall_ms() override {
    std::lock_guard l(m_);
    return uint64_t(1'700'000'000'000) +
           uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count());
  }

  std::chrono::steady_clock::time_point deadline(std::chrono::milliseconds d) override {
    std::lock_guard l(m_);
    ++deadlines_;
    cv_.notify_all();
    return now_ + d;
  }

  void advance(std::chrono::milliseconds d) {
    std::lock_guard l(m_);
    now_ += d;
    cv_.notify_all();
  }
  // The waits below return false when they take longer than `timeout`: a guard against a
  // hang, long enough for a busy machine of one core.
  bool wait_sleepers(int n, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return sleepers_ >= n; });
  }
  // Waits until `n` sleeps in all have begun.
  bool wait_sleeps(int n, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return sleeps_ >= n; });
  }
  // Waits until `n` deadlines in all have been taken.
  bool wait_deadlines(int n, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return deadlines_ >= n; });
  }
  void release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }
  void quit() {
    std::lock_guard l(m_);
    quit_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point now_{};
  int sleepers_ = 0;
  int sleeps_ = 0;
  int deadlines_ = 0;
  bool released_ = false;
  bool quit_ = false;
};

}  // namespace testing_time
