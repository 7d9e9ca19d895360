/*
 * Derives the scale and origin linking device pixels to logical points from the monitor list, and
 * caches them for other threads. A stale read on the main thread refreshes at once; elsewhere it
 * posts a refresh and returns the old value.
 */
#include "platform/display/screen_space.hpp"

#include <algorithm>
#include <memory>

namespace platform {

ScreenSpace ScreenSpace::from_monitors(const std::vector<Monitor>& monitors) {
  ScreenSpace s;
  if (monitors.empty()) return s;
  double min_x = monitors.front().frame.x, min_y = monitors.front().frame.y;
  const Monitor* primary = &monitors.front();
  for (const Monitor& m : monitors) {
    min_x = std::min(min_x, m.frame.x);
    min_y = std::min(min_y, m.frame.y);
    // Without a flagged primary the first monitor's scale is used; with several flagged, the last
    // wins.
    if (m.primary) primary = &m;
  }
  s.scale = primary->scale > 0 ? primary->scale : 1.0;
  s.origin_x = min_x;
  s.origin_y = min_y;
  return s;
}

Rect ScreenSpace::to_logical(double x, double y, double width, double height) const {
  // With scale 2 and origin_x -1280, device x 2560 becomes 2560 / 2 - 1280 = 0, the primary's left
  // edge.
  return Rect{x / scale + origin_x, y / scale + origin_y, width / scale, height / scale};
}

void ScreenSpace::to_device(double x, double y, double& dx, double& dy) const {
  dx = (x - origin_x) * scale;
  dy = (y - origin_y) * scale;
}

ScreenSpaceCache::ScreenSpaceCache(App& app, std::chrono::milliseconds max_age)
    : app_(app), max_age_(max_age) {
  if (app_.on_main_thread()) {
    state_->value = ScreenSpace::from_monitors(app_.monitors());
    state_->read_at = std::chrono::steady_clock::now();
  }
}

ScreenSpace ScreenSpaceCache::get() {
  std::lock_guard lock(state_->mutex);
  auto now = std::chrono::steady_clock::now();
  // A zero read_at means never read, whatever the clock's current value.
  bool stale = state_->read_at == std::chrono::steady_clock::time_point{} ||
               now - state_->read_at >= max_age_;
  if (stale && app_.on_main_thread()) {
    state_->value = ScreenSpace::from_monitors(app_.monitors());
    state_->read_at = now;
  } else if (stale && !state_->refreshing) {
    // Keeps a single refresh queued until the posted task clears the flag.
    state_->refreshing = true;
    app_.post_main([state = state_, app = &app_] {
      // Read before locking, so readers aren't held up by the monitor query.
      ScreenSpace fresh = ScreenSpace::from_monitors(app->monitors());
      std::lock_guard l(state->mutex);
      state->value = fresh;
      state->read_at = std::chrono::steady_clock::now();
      state->refreshing = false;
    });
  }
  return state_->value;
}

}  // namespace platform
