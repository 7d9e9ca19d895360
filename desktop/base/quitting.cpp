/*
 * Turns the first begin() into one lasting process-wide state that ends several kinds of wait. It
 * sets a flag, then wakes the sleepers in sleep_for, each registered Wake, and lastly pollers of
 * the eventfd. The flag comes first, so that a woken waiter finds begun() true.
 */
#include "base/quitting.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>
#include <algorithm>

namespace mivona::quitting {
namespace {

struct Signal {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> begun = false;
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::mutex wakes_mutex;  // before any waiter's own mutex
  std::vector<Wake*> wakes;
};

Signal& signal() {
  static Signal* s = new Signal;  // never destroyed: threads may still wait at the very end
  return *s;
}

}  // namespace

void begin() {
  Signal& s = signal();
  {
    // Setting the flag under the mutex keeps a sleeper from missing the notification between its
    // check and its wait.
    std::lock_guard l(s.mutex);
    if (s.begun.exchange(true)) return;
  }
  s.cv.notify_all();
  {
    // Held over the whole loop: a Wake's destructor blocks here until its pointer is no longer in
    // use.
    std::lock_guard l(s.wakes_mutex);
    for (Wake* w : s.wakes) w->wake();
  }
  if (s.fd >= 0) {
    const uint64_t one = 1;
    (void)!::write(s.fd, &one, sizeof one);
  }
}

bool begun() { return signal().begun.load(); }

bool sleep_for(std::chrono::milliseconds duration) {
  Signal& s = signal();
  std::unique_lock l(s.mutex);
  return !s.cv.wait_for(l, duration, [&] { return s.begun.load(); });
}

int descriptor() { return signal().fd; }

Wake::Wake(std::condition_variable& cv, std::mutex& mutex) : cv_(cv), mutex_(mutex) {
  Signal& s = signal();
  std::lock_guard l(s.wakes_mutex);
  s.wakes.push_back(this);
}

Wake::~Wake() {
  Signal& s = signal();
  std::lock_guard l(s.wakes_mutex);
  s.wakes.erase(std::find(s.wakes.begin(), s.wakes.end(), this));
}

void Wake::wake() {
  { std::lock_guard l(mutex_); }
  cv_.notify_all();
}

namespace imp {

void reset() {
  Signal& s = signal();
  std::lock_guard l(s.mutex);
  s.begun = false;
  // Reading sets the eventfd's counter back to zero, so the descriptor stops being readable.
  if (s.fd >= 0) {
    uint64_t value = 0;
    (void)!::read(s.fd, &value, sizeof value);
  }
}

}  // namespace imp

}  // namespace mivona::quitting
