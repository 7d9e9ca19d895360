// Time as the program reads it: the monotonic clock for durations and deadlines, sleeping, and
// the wall clock in milliseconds since the Unix epoch. Modules with timing rules take a Clock
// so that tests can move time by hand (tests/unit/fake_clock.hpp); the program uses the
// system's, whose sleeps end early once the program has begun to quit (base/quitting.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace mivona {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // True when it slept in full; false when the program began to quit meanwhile (or before):
  // the sleeper then gives up what it was waiting to do.
  virtual bool sleep_for(std::chrono::milliseconds duration) = 0;
  virtual uint64_t wall_ms() = 0;  // milliseconds since the Unix epoch, 0 before it
  // The moment `duration` from now, for a caller that then waits, reading now(), until it
  // passes. Code that waits so takes its deadline here, so that a test's clock knows the
  // caller is waiting before it moves.
  virtual std::chrono::steady_clock::time_point deadline(std::chrono::milliseconds duration) {
    return now() + duration;
  }

  // The system's clock, shared.
  static std::shared_ptr<Clock> system();
};

}  // namespace mivona
