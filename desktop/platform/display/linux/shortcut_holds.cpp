/*
 * Keeps one process-wide count of held shortcut keys under a mutex; each change wakes the waiters,
 * which recheck it for zero.
 */
#include "platform/display/linux/shortcut_holds.hpp"

#include <condition_variable>
#include <mutex>

namespace platform::x11 {
namespace {
std::mutex g_mutex;
std::condition_variable g_changed;
int g_held = 0;
}  // namespace

void shortcut_keys_changed(int delta) {
  {
    std::lock_guard lock(g_mutex);
    // A surplus release clamps to zero: held 1, delta -2 gives 0.
    g_held = delta < 0 && -delta > g_held ? 0 : g_held + delta;
  }
  g_changed.notify_all();
}

bool wait_for_shortcut_keys_up(std::chrono::milliseconds limit) {
  std::unique_lock lock(g_mutex);
  return g_changed.wait_for(lock, limit, [] { return g_held == 0; });
}

}  // namespace platform::x11
