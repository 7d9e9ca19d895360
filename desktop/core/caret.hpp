// Where the text caret of the focused application is on screen, which text field has the
// focus, and which window is frontmost. The dictation indicator anchors itself to the caret or
// the window, the text-field hint asks for the focused field, and the dictation worker asks for
// an anchor when the input method reports no text line.
//
// Every read that starts from the system-wide element first gives it a 0.1 s time-out, so an
// application that doesn't answer delays the caller by at most about 0.1 s per request.
// Synchronous; called from plain threads (the indicator's follow loop, the hint watcher, the
// dictation threads), possibly at the same time. The module keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "core/ax.hpp"

namespace caret {

inline constexpr ax::Timeout kTimeout{100};

struct Caret {
  ScreenRect rect;
};
struct Window {
  ScreenRect rect;
};
// The caret when there is one, else the frontmost window, else nothing (monostate).
using Location = std::variant<std::monostate, Caret, Window>;

// What the indicator's follow loop compares between ticks.
struct Frontmost {
  std::optional<ax::Element> focused;  // the system-wide focused element
  std::optional<std::string> title;    // the focused application's "AXTitle"
  int32_t pid = 0;                     // the focused application's process
};

struct FocusedField {
  ax::Element element;
  std::optional<ScreenRect> caret;
};

Location locate(platform::App& app);

namespace imp {

// The caret of one element: the bounds of the selection, else the right edge of the
// character before the caret, else the left edge of the character after it, else the left
// edge of a single-line field (at most 48 points tall). Width 0 except for a selection.
std::optional<ScreenRect> caret_of(const ax::Element& element);
// The caret of the system-wide focused element.
std::optional<ScreenRect> caret(platform::App& app);
// The focused element when it is a text field (never a password field, never a field of this
// program's own windows), with its caret when it has one.
std::optional<FocusedField> focused_field(platform::App& app);
// The focused application's process id and title, unless the process is already in `woken`
// (the caller adds it). Asks the application to keep its accessibility tree awake.
std::optional<std::pair<int32_t, std::string>> wake_frontmost_app(platform::App& app, const std::set<int32_t>& woken);
// The frontmost ordinary window of another process.
std::optional<ScreenRect> window(platform::App& app);
std::optional<Frontmost> frontmost(platform::App& app);

}  // namespace imp
}  // namespace caret
