// The program's end as every wait sees it. The exit path calls begin() once, first of all;
// from then on the waits of the whole program end promptly instead of running out their time:
// sleeps on the program's clock return early (Clock::sleep_for answers false), HTTP transfers
// end as cancelled, waits for a helper to finish stop waiting (the helper is then stopped as
// at any other stop), and the task runtime drains only for a short while. A loop that woke
// this way gives up as at a failure; whatever it had finished stays.
//
// Process-wide: a program ends once. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mivona::quitting {

// The program has begun to end. Every later call does nothing.
void begin();
bool begun();

// Sleeps for `duration` or until the program begins to end: true when it slept in full.
bool sleep_for(std::chrono::milliseconds duration);

// A descriptor that becomes readable once the program has begun to end (never read it), for
// a wait in poll(). -1 when the system gave none: such a wait then also polls begun().
int descriptor();

// While it lives, the program's end wakes waiters on this condition variable (after taking
// their mutex, so that a waiter between its check of begun() and its wait is not missed). A
// waiter's predicate checks begun(). Make it before taking the mutex and let it go after
// releasing it: never hold the mutex while making or dropping one.
class Wake {
 public:
  Wake(std::condition_variable& cv, std::mutex& mutex);
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  void wake();  // begin()'s

 private:
  std::condition_variable& cv_;
  std::mutex& mutex_;
};

namespace imp {
// Tests only: back to before begin().
void reset();
}  // namespace imp

}  // namespace mivona::quitting
