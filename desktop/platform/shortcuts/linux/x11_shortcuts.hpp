// Global shortcuts on X11: passive key grabs on the root window of GDK's display, events
// read through a GDK filter on the GTK main loop. Detectable auto-repeat is switched on and
// repeated presses of a held hot key are swallowed, so each hold gives one press and one
// release. Every grab is made once per lock-modifier combination (Caps Lock, Num Lock) so a
// shortcut works whatever the lock keys' state. Main thread only; needs gtk_init first.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/shortcuts/shortcuts.hpp"

namespace platform::shortcuts::x11 {

class X11Shortcuts : public GlobalShortcuts {
 public:
  X11Shortcuts();
  ~X11Shortcuts() override;
  X11Shortcuts(const X11Shortcuts&) = delete;
  X11Shortcuts& operator=(const X11Shortcuts&) = delete;

  void set_handler(Handler handler) override;
  mivona::Status register_key(HotKey key) override;
  mivona::Status unregister_key(HotKey key) override;
  mivona::Status unregister_all() override;
  bool is_registered(HotKey key) const override;

  // Key presses of registered hot keys as the X server sent them, auto-repeats included
  // (the handler sees one press per hold); tests use it to know a key really repeated.
  uint64_t raw_presses() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::shortcuts::x11
