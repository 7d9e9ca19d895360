#include "platform/display/linux/x_display.hpp"

#include <X11/Xlib.h>
#undef Status

#include <atomic>
#include <map>

namespace platform::x11 {
namespace {

// Displays opened here and the last error code seen on each. Xlib's error handler is global;
// ours answers for these displays and passes every other display to the previous handler
// (GDK's, when GTK opened its display first).
// Never destroyed: facilities holding connections may outlive this file's statics at exit.
std::mutex& g_errors_mutex = *new std::mutex;
std::map<Display*, int>& g_errors = *new std::map<Display*, int>;
XErrorHandler g_previous = nullptr;
std::once_flag g_install_once;

int on_x_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_errors_mutex);
    auto it = g_errors.find(display);
    if (it != g_errors.end()) {
      if (it->second == 0) it->second = event->error_code;
      return 0;
    }
  }
  return g_previous ? g_previous(display, event) : 0;
}

}  // namespace

Connection::~Connection() {
  if (!display_) return;
  {
    std::lock_guard lock(g_errors_mutex);
    g_errors.erase(display_);
  }
  XCloseDisplay(display_);
}

mivona::Result<Display*> Connection::display() {
  if (display_) return display_;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return mivona::Error("couldn't open the X display");
  std::call_once(g_install_once, [] { g_previous = XSetErrorHandler(on_x_error); });
  {
    std::lock_guard lock(g_errors_mutex);
    g_errors[d] = 0;
  }
  display_ = d;
  return display_;
}

int Connection::sync_errors() {
  if (!display_) return 0;
  XSync(display_, False);
  std::lock_guard lock(g_errors_mutex);
  int code = g_errors[display_];
  g_errors[display_] = 0;
  return code;
}

}  // namespace platform::x11
