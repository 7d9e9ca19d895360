// Global keyboard shortcuts: accelerator texts ("Alt+Space", "Super+Shift+KeyD", "Escape")
// parsed into hot keys, system-wide registration, and one handler that receives every press
// and release of a registered hot key. A held key gives exactly one press and one release.
//
// Registration and the handler belong to the main thread: register/unregister are called
// there and events are delivered there. Parsing is pure and callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace platform::shortcuts {

// Modifier bits of a hot key.
enum Modifier : uint32_t {
  kShift = 1u << 0,
  kControl = 1u << 1,
  kAlt = 1u << 2,
  kSuper = 1u << 3,
};

// A parsed shortcut. `code` is the facility's key code: 1 + the key's index in the key table
// (key_name gives its W3C code name). Two hot keys are the same shortcut exactly when their
// identifiers are equal.
struct HotKey {
  uint32_t mods = 0;
  uint32_t code = 0;
  uint32_t id() const { return (mods << 16) | code; }
  friend bool operator==(const HotKey& a, const HotKey& b) { return a.id() == b.id(); }
};

// Parses an accelerator: modifiers and exactly one key joined by "+", case-insensitive.
// Modifiers: Super (Cmd, Command, Meta), Control (Ctrl), Alt (Option), Shift, and
// CmdOrCtrl / CommandOrControl (Control here). Keys: W3C key codes ("KeyT", "Digit1",
// "Space", "F5", "ArrowUp", "Backquote", ...) and the short names "A".."Z", "0".."9",
// "Esc", "Return", "Up", "Down", "Left", "Right", "Del", "Plus".
mivona::Result<HotKey> parse(std::string_view accelerator);

// The W3C code name of a key code ("KeyT"), empty for an unknown code.
std::string_view key_name(uint32_t code);
// The key code of a W3C code name (exact, case-sensitive), 0 when unknown.
uint32_t key_code(std::string_view w3c_name);

enum class KeyState { pressed, released };
using Handler = std::function<void(HotKey, KeyState)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // The single handler of every registered hot key; replaces an earlier one.
  virtual void set_handler(Handler handler) = 0;
  // Fails when the desktop refuses the combination (another program holds it) or the
  // session has no global shortcuts (no X11 display).
  virtual mivona::Status register_key(HotKey key) = 0;
  // Unregistering a hot key that isn't registered succeeds.
  virtual mivona::Status unregister_key(HotKey key) = 0;
  virtual mivona::Status unregister_all() = 0;
  virtual bool is_registered(HotKey key) const = 0;
};

// A key binding the desktop itself answers (window manager, media keys, shell, the user's
// own custom shortcuts), read for conflict checks.
struct DesktopBinding {
  HotKey key;
  // What the binding does, as the desktop's settings name it: "Activate the window menu",
  // or a custom shortcut's own name ("Terminal").
  std::string name;
};

class DesktopBindings {
 public:
  virtual ~DesktopBindings() = default;
  // Every enabled binding whose key the key table can name; empty when the desktop's
  // settings can't be read.
  virtual std::vector<DesktopBinding> list() = 0;
};

}  // namespace platform::shortcuts
