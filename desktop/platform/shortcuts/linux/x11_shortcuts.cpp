/*
 * Grabs key combinations on the X root window and reports their presses and releases. register_key
 * turns a HotKey into a keycode and modifier mask and grabs it; a GDK event filter then matches
 * key events against the stored grabs and calls the handler. The held set spans press and release:
 * it hides auto-repeat, and its changes go to shortcut_keys_changed as deltas. There is no
 * locking, so calls belong on the thread that runs GDK.
 */
#include "platform/shortcuts/linux/x11_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
// Xlib defines Status as a macro; ours is a type.
#undef Status

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "platform/display/linux/shortcut_holds.hpp"
#include "platform/shortcuts/keys.hpp"

namespace platform::shortcuts::x11 {

struct X11Shortcuts::Impl {
  struct Grab {
    HotKey key;
    KeyCode keycode = 0;
    unsigned xmods = 0;
  };

  GdkDisplay* gdk = nullptr;
  Display* dpy = nullptr;
  Window root = 0;
  Handler handler;
  std::map<uint32_t, Grab> grabs;  // by hot key id
  std::set<uint32_t> held;         // hot keys pressed and not yet released
  bool detectable_repeat = false;
  uint64_t raw_presses = 0;
  unsigned alt = Mod1Mask, super = Mod4Mask, num_lock = Mod2Mask;
  bool filtering = false;

  // Which modifier bit carries Alt, Super or Num Lock depends on the keyboard mapping, so that is
  // asked first; the usual bit serves when the keysym is bound to none.
  unsigned mask_of(KeySym sym, unsigned fallback) const {
    unsigned m = XkbKeysymToModifiers(dpy, sym);
    return m ? m : fallback;
  }

  // Does nothing once connected, so the filter is added only once. Without an X11 display dpy
  // stays null, and the next register_key tries again.
  void open() {
    if (dpy) return;
    GdkDisplay* d = gdk_display_get_default();
    if (!d || !GDK_IS_X11_DISPLAY(d)) return;
    gdk = d;
    dpy = gdk_x11_display_get_xdisplay(d);
    root = DefaultRootWindow(dpy);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy, True, &supported);
    detectable_repeat = supported;
    alt = mask_of(XK_Alt_L, Mod1Mask);
    super = mask_of(XK_Super_L, Mod4Mask);
    num_lock = mask_of(XK_Num_Lock, Mod2Mask);
    gdk_window_add_filter(nullptr, &Impl::filter, this);
    filtering = true;
  }

  // Lock bits are left out so that Caps Lock or Num Lock doesn't spoil a match: with the usual
  // masks, Alt plus Caps Lock is state 8 | 2 = 10, which masks to 8, the xmods of an Alt shortcut.
  unsigned relevant() const { return ShiftMask | ControlMask | alt | super; }

  // X matches a grab's modifiers exactly, so each shortcut needs a grab per lock state: with the
  // usual masks the added bits are 0, 2, 16 and 18.
  std::vector<unsigned> lock_combinations() const {
    return {0, LockMask, num_lock, LockMask | num_lock};
  }

  unsigned xmods_of(HotKey key) const {
    unsigned m = 0;
    if (key.mods & kShift) m |= ShiftMask;
    if (key.mods & kControl) m |= ControlMask;
    if (key.mods & kAlt) m |= alt;
    if (key.mods & kSuper) m |= super;
    return m;
  }

  void ungrab(const Grab& g) {
    gdk_x11_display_error_trap_push(gdk);
    for (unsigned lock : lock_combinations()) XUngrabKey(dpy, g.keycode, g.xmods | lock, root);
    gdk_x11_display_error_trap_pop_ignored(gdk);
  }

  void dispatch(HotKey key, KeyState state) {
    if (handler) {
      Handler h = handler;  // the handler may replace itself or change the grabs
      h(key, state);
    }
  }

  const Grab* match(unsigned keycode, unsigned state) const {
    for (const auto& [id, g] : grabs)
      if (g.keycode == keycode && (state & relevant()) == g.xmods) return &g;
    return nullptr;
  }

  GdkFilterReturn on_event(XEvent* ev) {
    if (ev->type == KeyPress) {
      const Grab* g = match(ev->xkey.keycode, ev->xkey.state);
      if (!g) return GDK_FILTER_CONTINUE;
      ++raw_presses;
      // Copied because the handler may unregister the key, which would leave g dangling.
      HotKey key = g->key;
      if (!held.insert(key.id()).second) return GDK_FILTER_REMOVE;  // auto-repeat
      platform::x11::shortcut_keys_changed(+1);
      dispatch(key, KeyState::pressed);
      return GDK_FILTER_REMOVE;
    }
    if (ev->type == KeyRelease) {
      // The release is matched by key alone: the modifiers may have been let go first.
      std::optional<HotKey> key;
      // Only held keys are searched, so a key unregistered while down gives no released event.
      for (uint32_t id : held) {
        auto it = grabs.find(id);
        if (it != grabs.end() && it->second.keycode == ev->xkey.keycode) key = it->second.key;
      }
      if (!key) return GDK_FILTER_CONTINUE;
      // XPeekEvent blocks on an empty queue, so the count is checked first. On a repeat the key
      // stays in held, so the press that follows is dropped as auto-repeat above.
      if (!detectable_repeat && XEventsQueued(dpy, QueuedAfterReading) > 0) {
        // Without detectable auto-repeat a repeat is a release directly followed by a press
        // of the same key at the same time; both belong to the hold.
        XEvent next;
        XPeekEvent(dpy, &next);
        if (next.type == KeyPress && next.xkey.keycode == ev->xkey.keycode && next.xkey.time == ev->xkey.time)
          return GDK_FILTER_REMOVE;
      }
      held.erase(key->id());
      platform::x11::shortcut_keys_changed(-1);
      dispatch(*key, KeyState::released);
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
    return static_cast<Impl*>(self)->on_event(static_cast<XEvent*>(xevent));
  }
};

X11Shortcuts::X11Shortcuts() : impl_(std::make_unique<Impl>()) { impl_->open(); }

X11Shortcuts::~X11Shortcuts() {
  platform::x11::shortcut_keys_changed(-static_cast<int>(impl_->held.size()));
  if (!impl_->dpy) return;
  for (const auto& [id, g] : impl_->grabs) impl_->ungrab(g);
  // The filter holds a raw pointer to Impl, so it must go before impl_ is destroyed.
  if (impl_->filtering) gdk_window_remove_filter(nullptr, &Impl::filter, impl_.get());
  XFlush(impl_->dpy);
}

void X11Shortcuts::set_handler(Handler handler) { impl_->handler = std::move(handler); }

mivona::Status X11Shortcuts::register_key(HotKey key) {
  Impl& s = *impl_;
  s.open();
  if (!s.dpy) return mivona::Error("global shortcuts need an X11 session");
  if (s.grabs.count(key.id())) return mivona::ok();
  std::string_view sym_name;
  auto table = key_table();
  if (key.code >= 1 && key.code <= table.size()) sym_name = table[key.code - 1].keysym;
  if (sym_name.empty()) return mivona::err("unknown key code {}", key.code);
  KeySym sym = XStringToKeysym(std::string(sym_name).c_str());
  KeyCode keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(s.dpy, sym);
  if (keycode == 0) return mivona::err("this keyboard has no {} key", key_name(key.code));
  Impl::Grab g{key, keycode, s.xmods_of(key)};
  gdk_x11_display_error_trap_push(s.gdk);
  for (unsigned lock : s.lock_combinations())
    XGrabKey(s.dpy, keycode, g.xmods | lock, s.root, False, GrabModeAsync, GrabModeAsync);
  // Grab errors arrive asynchronously; this pop waits for the server's answer, so a grab is stored
  // only once it is known to have succeeded.
  int error = gdk_x11_display_error_trap_pop(s.gdk);
  if (error != 0) {
    // Some of the lock combinations may have been granted, so all are released.
    s.ungrab(g);
    if (error == BadAccess) return mivona::Error("another program already uses that key combination");
    return mivona::err("the X server refused the key grab (error {})", error);
  }
  s.grabs.emplace(key.id(), g);
  return mivona::ok();
}

mivona::Status X11Shortcuts::unregister_key(HotKey key) {
  Impl& s = *impl_;
  auto it = s.grabs.find(key.id());
  if (it == s.grabs.end()) return mivona::ok();
  s.ungrab(it->second);
  s.grabs.erase(it);
  // Once the grab is gone its release can't be matched, so the hold is ended here.
  if (s.held.erase(key.id())) platform::x11::shortcut_keys_changed(-1);
  XFlush(s.dpy);
  return mivona::ok();
}

mivona::Status X11Shortcuts::unregister_all() {
  Impl& s = *impl_;
  // Without a display there are no grabs, so ungrab isn't reached with a null dpy.
  for (const auto& [id, g] : s.grabs) s.ungrab(g);
  s.grabs.clear();
  platform::x11::shortcut_keys_changed(-static_cast<int>(s.held.size()));
  s.held.clear();
  if (s.dpy) XFlush(s.dpy);
  return mivona::ok();
}

bool X11Shortcuts::is_registered(HotKey key) const { return impl_->grabs.count(key.id()) != 0; }

uint64_t X11Shortcuts::raw_presses() const { return impl_->raw_presses; }

}  // namespace platform::shortcuts::x11
