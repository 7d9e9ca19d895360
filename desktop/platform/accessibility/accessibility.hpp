// Other applications' accessibility trees: their elements (windows, text fields, buttons),
// where the keyboard focus is, the text and caret of text elements, and a few actions
// (press, focus, set text).
//
// Elements are plain references (the application's connection name and the object's path),
// valid for as long as the application keeps the object. Every request carries its own time
// limit: how long the other application may take to answer. A request that fails or times out
// gives nothing (or false); no call reports an error.
//
// Privacy: the text of a password field and any text of this process's own windows are never
// read; those requests give nothing.
//
// Rectangles are in logical points with the origin at the top left of the primary screen.
// Text offsets count characters (Unicode code points).
//
// The application's facility record holds one accessibility facility: the AT-SPI back end in
// linux/, which serves every request on a thread of its own, or a test's element tree in
// fake/. Any thread may call; calls wait for their answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/app.hpp"

namespace platform::accessibility {

struct ElementRef {
  std::string app;   // the application's unique connection name
  std::string path;  // the object inside it
  bool empty() const { return app.empty() || path.empty(); }
  friend bool operator==(const ElementRef&, const ElementRef&) = default;
};

enum class Role {
  unknown,
  application,
  window,
  dialog,
  text_field,     // a single-line editable text
  text_area,      // a multi-line text (editors, terminals)
  password_text,  // a text field that hides what is typed
  combo_box,
  spin_button,
  button,
  toggle_button,
  check_box,
  radio_button,
  label,
  link,
  image,
  list,
  list_item,
  table,
  table_row,
  table_cell,
  tree,
  tree_item,
  menu_bar,
  menu,
  menu_item,
  tool_bar,
  panel,
  scroll_pane,
  web_document,
  document,
  heading,
  paragraph,
  slider,
  progress_bar,
  tab_list,
  tab,
  status_bar,
  tool_tip,
  alert,
  separator,
};

struct ElementStates {
  bool active = false;  // a window that holds the focus
  bool focused = false;
  bool focusable = false;
  bool editable = false;
  bool multi_line = false;
  bool enabled = false;
  bool showing = false;
  bool visible = false;
  bool selected = false;
  bool checked = false;
};

struct TextRange {
  int64_t start = 0;  // first character
  int64_t end = 0;    // one past the last; equal to start for a caret
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

using Timeout = std::chrono::milliseconds;

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Where the keyboard focus is, across all applications: the element that holds it, and the
  // active window.
  virtual std::optional<ElementRef> focused_element(Timeout t) = 0;
  virtual std::optional<ElementRef> active_window(Timeout t) = 0;
  // `moved` is called whenever the keyboard focus or the active window may have moved (also
  // when the facility has just reached the desktop's accessibility, or lost an application
  // that held the focus), on a thread of the facility; what the two reads above answer has
  // already changed with it. One receiver, set once at start-up. It must return at once and
  // make no request of this facility (it wakes a thread that does). A desktop that tells
  // nothing never calls it.
  virtual void on_focus_change(std::function<void()> moved) { (void)moved; }
  // The root element of the application an element belongs to, or of a process.
  virtual std::optional<ElementRef> application_of(const ElementRef& e, Timeout t) = 0;
  virtual std::optional<ElementRef> application_by_pid(int32_t pid, Timeout t) = 0;
  virtual std::optional<int32_t> process_id(const ElementRef& e, Timeout t) = 0;

  virtual std::optional<Role> role(const ElementRef& e, Timeout t) = 0;
  virtual std::optional<std::string> name(const ElementRef& e, Timeout t) = 0;
  virtual std::optional<std::string> description(const ElementRef& e, Timeout t) = 0;
  virtual std::optional<std::string> identifier(const ElementRef& e, Timeout t) = 0;
  // The element's help text (what its tooltip says); toolkits that keep no help text of their
  // own give the description, where they put the tooltip.
  virtual std::optional<std::string> help_text(const ElementRef& e, Timeout t) = 0;
  // The element's object attributes by name, such as a web element's "class".
  virtual std::optional<std::map<std::string, std::string>> attributes(const ElementRef& e, Timeout t) = 0;
  virtual std::optional<ElementStates> states(const ElementRef& e, Timeout t) = 0;
  virtual std::optional<ElementRef> parent(const ElementRef& e, Timeout t) = 0;
  virtual std::optional<std::vector<ElementRef>> children(const ElementRef& e, Timeout t) = 0;
  virtual std::optional<Rect> extents(const ElementRef& e, Timeout t) = 0;
  virtual std::optional<double> value(const ElementRef& e, Timeout t) = 0;  // sliders and the like

  // Text elements. The selection is the first selected range, else the caret as an empty
  // range. Text, length and selection of a password field are refused.
  virtual std::optional<std::string> text(const ElementRef& e, Timeout t) = 0;
  virtual std::optional<int64_t> character_count(const ElementRef& e, Timeout t) = 0;
  virtual std::optional<TextRange> selection(const ElementRef& e, Timeout t) = 0;
  // The bounds of the characters of a range (one character's box for a range of one).
  virtual std::optional<Rect> range_extents(const ElementRef& e, TextRange r, Timeout t) = 0;

  virtual bool set_text(const ElementRef& e, const std::string& text, Timeout t) = 0;
  virtual bool set_caret(const ElementRef& e, int64_t offset, Timeout t) = 0;
  virtual bool focus(const ElementRef& e, Timeout t) = 0;
  virtual bool press(const ElementRef& e, Timeout t) = 0;  // the element's click action
};

}  // namespace platform::accessibility
