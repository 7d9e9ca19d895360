/*
 * Provides the one shared system Clock, which takes its times from the standard clocks and leaves
 * sleeping to quitting::sleep_for.
 */
#include "base/clock.hpp"

#include "base/quitting.hpp"

namespace mivona {
namespace {

class SystemClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep_for(std::chrono::milliseconds duration) override { return quitting::sleep_for(duration); }
  uint64_t wall_ms() override {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A time before 1970 is negative and would become a huge number when made unsigned.
    return ms > 0 ? uint64_t(ms) : uint64_t(0);
  }
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace mivona
