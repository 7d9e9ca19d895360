// The desktop's top-level windows in stacking order, front first, with the process that owns
// each. With a window manager the list is its stacking list; without one (a bare X server)
// it is the X server's own stacking order of top-level windows.
//
// The application's facility record holds one window list: the X11 back end in linux/ or a
// test's fake in fake/. Any thread may call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/app/app.hpp"

namespace platform::windows {

struct WindowInfo {
  uint64_t id = 0;
  std::optional<int32_t> pid;  // absent when the window doesn't say
  // An application's ordinary window; false for docks, panels, the desktop, menus, tooltips,
  // notifications and other windows that float above or below the application layer.
  bool ordinary = false;
  std::optional<Rect> bounds;  // logical points, frame included when the window manager says
  std::string title;
};

class Windows {
 public:
  virtual ~Windows() = default;
  // The windows on screen, front to back; fails when the window list can't be read.
  virtual mivona::Result<std::vector<WindowInfo>> front_to_back() = 0;
};

}  // namespace platform::windows
