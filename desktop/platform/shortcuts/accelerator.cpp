/*
 * Turns shortcut text into HotKey values against one constant key table. parse cuts text such as
 * "CmdOrCtrl+Q" at the plus signs, upper-cases each part and tries it first as a modifier, then as
 * a key. parse_gtk_binding reads the angle-bracket form of the GTK desktop and matches the table's
 * keysym column. Both give a key's code as its table index plus one, so results from the two
 * syntaxes can be compared and 0 is left to mean no key.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "platform/shortcuts/keys.hpp"
#include "platform/shortcuts/shortcuts.hpp"

namespace platform::shortcuts {
namespace {

// The position of a row is its code: KeyA is 1, KeyZ 26, Digit0 27. Inserting or moving a row
// renumbers others. Letter keysyms must stay lower case, since parse_gtk_binding lowers only the
// binding's letter before comparing.
constexpr KeyInfo kKeys[] = {
    {"KeyA", "a"}, {"KeyB", "b"}, {"KeyC", "c"}, {"KeyD", "d"}, {"KeyE", "e"}, {"KeyF", "f"},
    {"KeyG", "g"}, {"KeyH", "h"}, {"KeyI", "i"}, {"KeyJ", "j"}, {"KeyK", "k"}, {"KeyL", "l"},
    {"KeyM", "m"}, {"KeyN", "n"}, {"KeyO", "o"}, {"KeyP", "p"}, {"KeyQ", "q"}, {"KeyR", "r"},
    {"KeyS", "s"}, {"KeyT", "t"}, {"KeyU", "u"}, {"KeyV", "v"}, {"KeyW", "w"}, {"KeyX", "x"},
    {"KeyY", "y"}, {"KeyZ", "z"},
    {"Digit0", "0"}, {"Digit1", "1"}, {"Digit2", "2"}, {"Digit3", "3"}, {"Digit4", "4"},
    {"Digit5", "5"}, {"Digit6", "6"}, {"Digit7", "7"}, {"Digit8", "8"}, {"Digit9", "9"},
    {"F1", "F1"}, {"F2", "F2"}, {"F3", "F3"}, {"F4", "F4"}, {"F5", "F5"}, {"F6", "F6"},
    {"F7", "F7"}, {"F8", "F8"}, {"F9", "F9"}, {"F10", "F10"}, {"F11", "F11"}, {"F12", "F12"},
    {"F13", "F13"}, {"F14", "F14"}, {"F15", "F15"}, {"F16", "F16"}, {"F17", "F17"},
    {"F18", "F18"}, {"F19", "F19"}, {"F20", "F20"}, {"F21", "F21"}, {"F22", "F22"},
    {"F23", "F23"}, {"F24", "F24"},
    {"Space", "space"}, {"Enter", "Return"}, {"Tab", "Tab"}, {"Escape", "Escape"},
    {"Backspace", "BackSpace"}, {"Delete", "Delete"}, {"Insert", "Insert"}, {"Home", "Home"},
    {"End", "End"}, {"PageUp", "Prior"}, {"PageDown", "Next"},
    {"ArrowUp", "Up"}, {"ArrowDown", "Down"}, {"ArrowLeft", "Left"}, {"ArrowRight", "Right"},
    {"Backquote", "grave"}, {"Backslash", "backslash"}, {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"}, {"Comma", "comma"}, {"Equal", "equal"},
    {"Minus", "minus"}, {"Period", "period"}, {"Quote", "apostrophe"},
    {"Semicolon", "semicolon"}, {"Slash", "slash"},
    {"Numpad0", "KP_0"}, {"Numpad1", "KP_1"}, {"Numpad2", "KP_2"}, {"Numpad3", "KP_3"},
    {"Numpad4", "KP_4"}, {"Numpad5", "KP_5"}, {"Numpad6", "KP_6"}, {"Numpad7", "KP_7"},
    {"Numpad8", "KP_8"}, {"Numpad9", "KP_9"}, {"NumpadAdd", "KP_Add"},
    {"NumpadSubtract", "KP_Subtract"}, {"NumpadMultiply", "KP_Multiply"},
    {"NumpadDivide", "KP_Divide"}, {"NumpadDecimal", "KP_Decimal"},
    {"NumpadEnter", "KP_Enter"}, {"NumpadEqual", "KP_Equal"},
    {"PrintScreen", "Print"}, {"ScrollLock", "Scroll_Lock"}, {"Pause", "Pause"},
    {"AudioVolumeUp", "XF86AudioRaiseVolume"}, {"AudioVolumeDown", "XF86AudioLowerVolume"},
    {"AudioVolumeMute", "XF86AudioMute"}, {"MediaPlayPause", "XF86AudioPlay"},
    {"MediaStop", "XF86AudioStop"}, {"MediaTrackNext", "XF86AudioNext"},
    {"MediaTrackPrevious", "XF86AudioPrev"},
};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Expects an upper-case token; nullopt sends parse on to key_of.
std::optional<uint32_t> modifier(const std::string& token) {
  if (token == "SUPER" || token == "CMD" || token == "COMMAND" || token == "META") return kSuper;
  if (token == "CONTROL" || token == "CTRL") return kControl;
  if (token == "ALT" || token == "OPTION") return kAlt;
  if (token == "SHIFT") return kShift;
  // The Control key is the "command" key of this desktop.
  if (token == "CMDORCTRL" || token == "COMMANDORCONTROL" || token == "CMDORCONTROL" ||
      token == "COMMANDORCTRL")
    return kControl;
  return std::nullopt;
}

// Expects a trimmed, upper-case token and returns 0 when nothing matches. A single character is
// settled entirely by the first branch and never reaches the searches below it.
uint32_t key_of(const std::string& token) {
  // Short forms first, then the W3C names compared without case.
  if (token.size() == 1) {
    char c = token[0];
    if (c >= 'A' && c <= 'Z') return key_code(std::string("Key") + c);
    if (c >= '0' && c <= '9') return key_code(std::string("Digit") + c);
    switch (c) {
      case '`': return key_code("Backquote");
      case '\\': return key_code("Backslash");
      case '[': return key_code("BracketLeft");
      case ']': return key_code("BracketRight");
      case ',': return key_code("Comma");
      case '=': return key_code("Equal");
      case '-': return key_code("Minus");
      case '.': return key_code("Period");
      case '\'': return key_code("Quote");
      case ';': return key_code("Semicolon");
      case '/': return key_code("Slash");
      default: return 0;
    }
  }
  // The aliases are upper case because the token is; the names beside them must match the table
  // exactly, as key_code compares case.
  static const std::pair<std::string_view, std::string_view> kAliases[] = {
      {"ESC", "Escape"}, {"RETURN", "Enter"}, {"UP", "ArrowUp"}, {"DOWN", "ArrowDown"},
      {"LEFT", "ArrowLeft"}, {"RIGHT", "ArrowRight"}, {"DEL", "Delete"}, {"PLUS", "Equal"},
      {"PRINT", "PrintScreen"},
  };
  for (const auto& [alias, name] : kAliases)
    if (token == alias) return key_code(name);
  for (size_t i = 0; i < std::size(kKeys); ++i)
    if (upper(kKeys[i].w3c) == token) return static_cast<uint32_t>(i + 1);
  return 0;
}

}  // namespace

std::span<const KeyInfo> key_table() { return kKeys; }

// Code 0 is turned away before the subtraction, which would wrap to a huge index. Unknown codes
// give an empty view.
std::string_view key_name(uint32_t code) {
  if (code == 0 || code > std::size(kKeys)) return {};
  return kKeys[code - 1].w3c;
}

uint32_t key_code(std::string_view w3c_name) {
  for (size_t i = 0; i < std::size(kKeys); ++i)
    if (kKeys[i].w3c == w3c_name) return static_cast<uint32_t>(i + 1);
  return 0;
}

// For example, "Ctrl+Shift+K" gives the parts CTRL, SHIFT and K, so mods is kControl | kShift and
// code is 11. Modifiers may come in any order, even after the key, and a repeated one changes
// nothing because the bits are or-ed.
mivona::Result<HotKey> parse(std::string_view accelerator) {
  auto fail = [&](std::string why) {
    return mivona::err("couldn't parse the shortcut \"{}\": {}", accelerator, why);
  };
  if (mivona::text::trim(accelerator).empty()) return fail("it is empty");
  HotKey hk;
  std::string_view rest = accelerator;
  for (;;) {
    size_t plus = rest.find('+');
    // On the last part plus is npos and substr takes the whole remainder. For "Alt++" the second
    // round starts with rest as "+", so plus is 0 and raw is empty; moving plus to rest.size()
    // then ends the loop at the check below.
    std::string raw(mivona::text::trim(rest.substr(0, plus)));
    // "Alt++" names the plus key (the key that types "=").
    if (raw.empty() && plus != std::string_view::npos && plus + 1 == rest.size()) raw = "PLUS", plus = rest.size();
    if (raw.empty()) return fail("a part between \"+\" is empty");
    std::string token = upper(raw);
    if (auto m = modifier(token)) {
      hk.mods |= *m;
    } else if (uint32_t code = key_of(token)) {
      // A found key's code is never 0, so a non-zero value means an earlier part already named a
      // key, as in "A+B".
      if (hk.code != 0) return fail(fmt::format("it names more than one key (\"{}\")", raw));
      hk.code = code;
    } else {
      return fail(fmt::format("unknown key \"{}\"", raw));
    }
    if (plus == std::string_view::npos || plus >= rest.size()) break;
    // After a trailing plus, as in "Ctrl+", rest is now empty, so the next round reports an empty
    // part instead of accepting the text.
    rest.remove_prefix(plus + 1);
  }
  if (hk.code == 0) return fail("it names no key besides its modifiers");
  return hk;
}

std::optional<HotKey> parse_gtk_binding(std::string_view binding) {
  HotKey hk;
  std::string_view rest = binding;
  // Each round strips one leading group. In "<Primary><Alt>t" the first close is 8, so the name is
  // the 7 characters before it and rest becomes "<Alt>t"; the result is kControl | kAlt with code
  // 20.
  while (!rest.empty() && rest.front() == '<') {
    size_t close = rest.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    std::string mod = upper(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (mod == "SUPER") hk.mods |= kSuper;
    else if (mod == "CONTROL" || mod == "CTRL" || mod == "PRIMARY") hk.mods |= kControl;
    else if (mod == "ALT" || mod == "MOD1") hk.mods |= kAlt;
    else if (mod == "SHIFT") hk.mods |= kShift;
    else if (mod == "MOD4") hk.mods |= kSuper;
    // Other modifiers (Hyper, Meta, Release, ...) carry no meaning for the comparison.
  }
  if (rest.empty()) return std::nullopt;
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    std::string_view sym = kKeys[i].keysym;
    // Only single letters match without regard to case, so "<Super>T" equals "<Super>t"; named
    // keysyms such as "Print" must match exactly.
    bool letter = sym.size() == 1 && std::isalpha(static_cast<unsigned char>(sym[0]));
    if (sym == rest || (letter && rest.size() == 1 && std::tolower(static_cast<unsigned char>(rest[0])) == sym[0])) {
      hk.code = static_cast<uint32_t>(i + 1);
      return hk;
    }
  }
  return std::nullopt;
}

}  // namespace platform::shortcuts
