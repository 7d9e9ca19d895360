// The one coordinate space of the program: logical points with the origin at the top left of
// the primary screen, y growing downwards. X11 and AT-SPI report device pixels relative to the
// X screen's own origin; back ends convert at their boundary with a ScreenSpace.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/app/app.hpp"

namespace platform {

struct ScreenSpace {
  double scale = 1.0;     // device pixels per logical point
  double origin_x = 0.0;  // where the X screen's (0, 0) lies, in logical points
  double origin_y = 0.0;

  // From the framework's monitors (frames in logical points relative to the primary). The X
  // screen starts at the top-left corner of the union of all monitors; the primary's scale
  // holds for every monitor, as GTK on X11 scales all of them alike.
  static ScreenSpace from_monitors(const std::vector<Monitor>& monitors);

  Rect to_logical(double x, double y, double width, double height) const;
  void to_device(double x, double y, double& dx, double& dy) const;
};

// Keeps the current ScreenSpace for threads other than the main one. The monitors are read on
// the main thread: inline when the cache is made there, later through a posted refresh so a
// reader never waits for the main thread.
class ScreenSpaceCache {
 public:
  explicit ScreenSpaceCache(App& app, std::chrono::milliseconds max_age = std::chrono::seconds(2));
  ScreenSpace get();

 private:
  struct State {
    std::mutex mutex;
    ScreenSpace value;
    std::chrono::steady_clock::time_point read_at{};
    bool refreshing = false;
  };
  App& app_;
  std::chrono::milliseconds max_age_;
  std::shared_ptr<State> state_ = std::make_shared<State>();  // outlives a pending refresh
};

}  // namespace platform
