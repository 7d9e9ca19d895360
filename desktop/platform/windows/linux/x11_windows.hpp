// The window list from the X server: the window manager's stacking list
// (_NET_CLIENT_LIST_STACKING) with each window's _NET_WM_PID, type and state. On an X server
// without a window manager (a bare Xvfb) the top-level windows in the server's stacking order
// stand in; override-redirect windows (menus, tooltips, popups) count as not ordinary there.
#pragma once

#include <functional>

#include "platform/display/linux/x_display.hpp"
#include "platform/display/screen_space.hpp"
#include "platform/windows/windows.hpp"

namespace platform::windows::x11 {

class X11Windows : public Windows {
 public:
  explicit X11Windows(std::function<ScreenSpace()> space);
  mivona::Result<std::vector<WindowInfo>> front_to_back() override;

 private:
  platform::x11::Connection conn_;
  std::function<ScreenSpace()> space_;
  bool told_no_manager_ = false;
};

}  // namespace platform::windows::x11
