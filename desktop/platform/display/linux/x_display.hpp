// A private Xlib connection for back ends that talk to the X server from threads other than
// the GTK one (synthetic keys, the window list). Each connection is used under its own lock.
// X errors on these connections (a window that vanished between two requests) are recorded
// instead of ending the process, whoever installed the process's error handler first.
#pragma once

#include <mutex>
#include <string>

#include "base/error.hpp"

typedef struct _XDisplay Display;  // from Xlib, which stays out of headers: it defines Status

namespace platform::x11 {

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the display named by DISPLAY on first use; fails with a clear message when it can't.
  mivona::Result<Display*> display();

  // Sends everything queued and waits for the server; returns the first X error seen on this
  // connection since the last call (0 when none) and forgets it.
  int sync_errors();

  std::mutex& lock() { return mutex_; }

 private:
  std::mutex mutex_;
  Display* display_ = nullptr;
};

}  // namespace platform::x11
