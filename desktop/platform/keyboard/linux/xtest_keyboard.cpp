/*
 * Turns named keys and text into XTest events on one X connection, whose lock also guards the
 * spare key codes. Synthesizers and text sources are thin handles that share the keyboard and
 * release held modifiers before their first key. A character, or a named key the layout lacks,
 * borrows a spare code through code_for(). A background thread empties the borrowed codes once
 * typing has paused.
 */
#include "platform/keyboard/linux/xtest_keyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include <glib.h>

#include <algorithm>
#include <cstring>

#include "base/text.hpp"
#include "platform/display/linux/shortcut_holds.hpp"

namespace platform::keyboard::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long typing must pause before borrowed key codes are emptied, and how long a code must
// have been left alone before it may carry another character.
constexpr auto kRestoreAfter = 500ms;
constexpr auto kReuseAfter = 300ms;
// Keys sent while the user holds one of our shortcuts would come back to us (see
// shortcut_holds.hpp); a hold-to-talk dictation may last minutes, so wait that long for it.
constexpr auto kShortcutHoldLimit = std::chrono::milliseconds(10min);


class Synth : public KeySynthesizer {
 public:
  explicit Synth(std::shared_ptr<XTestKeyboard> k) : k_(std::move(k)) {}
  mivona::Status press(Key key) override { return act(key, true); }
  mivona::Status release(Key key) override { return act(key, false); }
  mivona::Status click(Key key) override {
    // A failed press ends the click, so no release is sent for it.
    if (auto s = act(key, true); !s) return s;
    return act(key, false);
  }

 private:
  mivona::Status act(Key key, bool down) {
    if (!cleared_) {
      // Set before the attempt, so modifiers are released at most once per instance, even when
      // that attempt fails. Modifiers the user presses later are left alone.
      cleared_ = true;
      if (auto s = k_->release_held_modifiers(); !s) return s;
    }
    return k_->key(key, down);
  }
  std::shared_ptr<XTestKeyboard> k_;
  bool cleared_ = false;
};

class Source : public TextSource {
 public:
  explicit Source(std::shared_ptr<XTestKeyboard> k) : k_(std::move(k)) {}
  mivona::Status type(std::string_view text) override {
    // Waits before touching the modifiers, because keys sent during a shortcut hold would not
    // reach the focused application. Synthesizers don't wait here; their caller uses
    // wait_until_keys_reach_focus().
    if (auto s = k_->wait_until_keys_reach_focus(); !s) return s;
    if (!cleared_) {
      cleared_ = true;
      if (auto s = k_->release_held_modifiers(); !s) return s;
    }
    return k_->type(text);
  }

 private:
  std::shared_ptr<XTestKeyboard> k_;
  bool cleared_ = false;
};

}  // namespace

// The thread starts in the constructor body, when the lock, the flags and the condition variable
// it uses already exist.
XTestKeyboard::XTestKeyboard() { restorer_ = std::thread([this] { restorer(); }); }

XTestKeyboard::~XTestKeyboard() {
  {
    std::lock_guard lock(lock_);
    // Changed under the lock, so the restorer can't miss it between testing the flag and going to
    // sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined with the lock released, since the restorer must take it again to leave its wait.
  // Afterwards no other thread empties codes, and what is still borrowed is emptied here.
  restorer_.join();
  std::lock_guard lock(lock_);
  if (borrowed_) {
    if (auto d = conn_.display()) empty_borrowed(*d);
  }
}

mivona::Result<std::unique_ptr<KeySynthesizer>> XTestKeyboard::synthesizer() {
  {
    std::lock_guard lock(lock_);
    if (auto d = ready(); !d) return std::move(d).error();
  }
  return std::unique_ptr<KeySynthesizer>(std::make_unique<Synth>(shared_from_this()));
}

mivona::Result<std::unique_ptr<TextSource>> XTestKeyboard::text_source() {
  {
    std::lock_guard lock(lock_);
    if (auto d = ready(); !d) return std::move(d).error();
  }
  return std::unique_ptr<TextSource>(std::make_unique<Source>(shared_from_this()));
}

// Probes the server on the first successful call and returns early from then on. A missing
// extension leaves checked_ false, so the next call asks again.
mivona::Result<Display*> XTestKeyboard::ready() {
  auto d = conn_.display();
  if (!d) return d;
  if (checked_) return d;
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(*d, &event_base, &error_base, &major, &minor))
    return mivona::Error("the X server has no XTest extension");
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(*d, &min_code, &max_code);
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(*d, static_cast<KeyCode>(min_code), max_code - min_code + 1,
                                    &per_code);
  if (map) {
    for (int code = min_code; code <= max_code; ++code) {
      bool empty = true;
      // The map holds per_code symbols for each code, starting at min_code. With min_code 8 and
      // per_code 7, code 10 owns entries 14 to 20; a code is spare when its whole row is NoSymbol.
      for (int k = 0; k < per_code && empty; ++k)
        empty = map[(code - min_code) * per_code + k] == NoSymbol;
      if (empty) slots_.push_back(Slot{static_cast<KeyCode>(code), NoSymbol, {}});
    }
    XFree(map);
  }
  checked_ = true;
  return d;
}

mivona::Status XTestKeyboard::wait_until_keys_reach_focus() {
  // The thread that owns GLib's default main context must not block here, as it has to process the
  // key's release.
  if (g_main_context_is_owner(g_main_context_default())) return mivona::ok();
  if (!platform::x11::wait_for_shortcut_keys_up(kShortcutHoldLimit))
    return mivona::Error("a shortcut key is still held, so the keys would not reach the application");
  return mivona::ok();
}

mivona::Status XTestKeyboard::release_held_modifiers() {
  std::lock_guard lock(lock_);
  auto d = ready();
  if (!d) return std::move(d).error();
  char keys[32];
  XQueryKeymap(*d, keys);
  XModifierKeymap* mods = XGetModifierMapping(*d);
  if (!mods) return {};
  for (int row = 0; row < 8; ++row) {
    if (row == LockMapIndex) continue;  // Caps Lock's state is a lock, not a held key
    for (int k = 0; k < mods->max_keypermod; ++k) {
      KeyCode code = mods->modifiermap[row * mods->max_keypermod + k];
      // The key map has one bit per key code: code 37 is bit 5 of byte 4. Code 0 marks an unused
      // entry in the modifier table.
      if (code && (keys[code / 8] & (1 << (code % 8)))) XTestFakeKeyEvent(*d, code, False, CurrentTime);
    }
  }
  XFreeModifiermap(mods);
  if (int e = conn_.sync_errors()) return mivona::err("couldn't release the held modifier keys (X error {})", e);
  return {};
}

// Finds a code that carries the symbol, borrowing one if needed. A symbol already on a code is
// reused without remapping, so a repeated letter costs no wait. Whoever borrows must later wake
// the restorer.
mivona::Result<unsigned char> XTestKeyboard::code_for(Display* d, unsigned long sym) {
  auto now = Clock::now();
  for (Slot& s : slots_) {
    if (s.sym == sym) {
      s.used = now;
      return s.code;
    }
  }
  if (slots_.empty()) return mivona::Error("no free key code to type with");
  // An empty slot, else the one left alone longest, once it has been left long enough for
  // every application to have read its last character.
  auto pick = std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
    // Empty codes sort before occupied ones; among equals the earliest use wins.
    if ((a.sym == NoSymbol) != (b.sym == NoSymbol)) return a.sym == NoSymbol;
    return a.used < b.used;
  });
  if (pick->sym != NoSymbol && now - pick->used < kReuseAfter) {
    // Pushes queued key events to the server before pausing, so that applications can read them
    // during the wait. A code last used 100 ms ago waits another 200 ms.
    XSync(d, False);
    std::this_thread::sleep_for(kReuseAfter - (now - pick->used));
  }
  KeySym syms[2] = {sym, sym};  // the same symbol with and without Shift
  XChangeKeyboardMapping(d, pick->code, 2, syms, 1);
  pick->sym = sym;
  pick->used = Clock::now();
  borrowed_ = true;
  return pick->code;
}

// press_named() has dropped the lock by the time the restorer is woken.
mivona::Status XTestKeyboard::key(Key key, bool down) {
  mivona::Status result = press_named(key, down);
  wake_.notify_all();  // a key code borrowed for it is emptied later
  return result;
}

mivona::Status XTestKeyboard::press_named(Key key, bool down) {
  std::lock_guard lock(lock_);
  auto d = ready();
  if (!d) return std::move(d).error();
  KeySym sym = key == Key::control ? XK_Control_L : key == Key::v ? XK_v : key == Key::shift ? XK_Shift_L : XK_Return;
  KeyCode code = XKeysymToKeycode(*d, sym);
  // Zero means the layout has no key for the symbol, as when a purely Cyrillic layout lacks v; a
  // spare code then stands in.
  if (!code) {
    auto borrowed = code_for(*d, sym);
    if (!borrowed) return std::move(borrowed).error();
    code = *borrowed;
  }
  XTestFakeKeyEvent(*d, code, down ? True : False, CurrentTime);
  if (int e = conn_.sync_errors())
    return mivona::err("couldn't {} the {} key (X error {})", down ? "press" : "release", key_name(key), e);
  last_typed_ = Clock::now();
  return {};
}

mivona::Status XTestKeyboard::type(std::string_view text) {
  std::u32string chars = mivona::text::decode(text);
  {
    // Held for the whole text, so the restorer can't empty a code between two characters.
    std::lock_guard lock(lock_);
    auto d = ready();
    if (!d) return std::move(d).error();
    for (size_t i = 0; i < chars.size(); ++i) {
      // Skips the first half of a CR LF pair, so it types one Return, not two. A lone CR still
      // types Return.
      if (chars[i] == U'\r' && i + 1 < chars.size() && chars[i + 1] == U'\n') continue;
      KeySym sym = keysym_for(chars[i]);
      if (sym == NoSymbol) continue;
      auto code = code_for(*d, sym);
      if (!code) return std::move(code).error();
      XTestFakeKeyEvent(*d, *code, True, CurrentTime);
      XTestFakeKeyEvent(*d, *code, False, CurrentTime);
      XFlush(*d);
    }
    last_typed_ = Clock::now();
    // Errors are collected once for the whole text, so a failure doesn't tell which character was
    // refused.
    if (int e = conn_.sync_errors()) return mivona::err("the X server refused a typed key (X error {})", e);
  }
  wake_.notify_all();
  return {};
}

// Line ends and tabs become keys; other control characters, surrogates and values past U+10FFFF
// give NoSymbol, which type() skips. For example, é (U+00E9) gives 0xE9 and € (U+20AC) gives
// 0x010020AC.
unsigned long XTestKeyboard::keysym_for(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return NoSymbol;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return NoSymbol;
  if (c < 0x100) return static_cast<KeySym>(c);  // Latin-1 symbols equal their code points
  return static_cast<KeySym>(0x01000000 | c);    // X's Unicode key symbols
}

void XTestKeyboard::empty_borrowed(Display* d) {
  KeySym none[1] = {NoSymbol};
  for (Slot& s : slots_) {
    if (s.sym == NoSymbol) continue;
    XChangeKeyboardMapping(d, s.code, 1, none, 1);
    // Marks the code as free, so code_for() can take it again without the reuse pause. Its
    // last-use time stays.
    s.sym = NoSymbol;
  }
  XSync(d, False);
  borrowed_ = false;
}

// Sleeps without a deadline while nothing is borrowed, else until the pause is over. The waits
// give up the lock, so typing can go on meanwhile.
void XTestKeyboard::restorer() {
  std::unique_lock lock(lock_);
  while (!stopping_) {
    if (!borrowed_) {
      wake_.wait(lock);
      continue;
    }
    // Worked out afresh after each wake-up: text finished at 0 ms is due at 500 ms, but more text
    // finished at 300 ms moves that to 800 ms.
    auto due = last_typed_ + kRestoreAfter;
    if (Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    if (auto d = conn_.display()) empty_borrowed(*d);
  }
}

}  // namespace platform::keyboard::x11
