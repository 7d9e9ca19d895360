// Accessibility elements of other applications: a window, a text field, a button, a row.
//
// `ax::Element` reads and writes an element through attribute names of the program's own
// vocabulary ("AXRole", "AXTitle", "AXValue", "AXChildren", "AXFocusedUIElement", ...), which
// this module maps onto the platform's accessibility facility; see `Element::attribute` for
// the list. It also walks up to an ancestor of a role, presses buttons, and searches a subtree
// depth first. `ax::wait_for` repeats a check every 100 ms until it succeeds or a time limit
// passes.
//
// Every request goes to another application and waits for its answer at most the element's
// time-out. Callers set it on the element they start from (`set_timeout`); elements read from
// an element inherit its time-out. This module sets none of its own beyond a default for
// elements whose caller set none, and never checks whether accessibility is available.
//
// Elements are values: copying one copies the reference, and an element is never null (an
// element whose application is gone answers nothing). They are used from plain threads and
// blocking tasks, never from the main thread's event handling; one element is used by one
// thread at a time.
//
// Text ranges count characters (Unicode code points), as the platform reports them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/accessibility/accessibility.hpp"

// A rectangle in global screen points: origin at the top left of the primary screen, y growing
// downwards.
using ScreenRect = platform::Rect;

namespace ax {

using Timeout = platform::accessibility::Timeout;

// The time-out of an element whose caller set none.
inline constexpr Timeout kDefaultTimeout{6000};

struct Point {
  double x = 0, y = 0;
};
struct Size {
  double width = 0, height = 0;
};
struct Range {
  int64_t location = 0, length = 0;
};

struct Value;

class Element {
 public:
  // The element that stands for the whole desktop: it answers "AXFocusedUIElement",
  // "AXFocusedApplication" and "AXFocusedWindow".
  static Element system_wide(platform::App& app);
  // The application element of a process (an element that answers nothing when the process
  // has no accessible application). `timeout` bounds each request of the search and is the
  // element's own.
  static Element application(platform::App& app, int32_t pid, Timeout timeout = kDefaultTimeout);

  void set_timeout(Timeout timeout) { timeout_ = timeout; }
  Timeout timeout() const { return timeout_; }

  // The attribute's value; nothing when the element doesn't have it or doesn't answer.
  //   on the system-wide element: AXFocusedUIElement, AXFocusedApplication, AXFocusedWindow
  //   on any element: AXRole, AXSubrole, AXTitle, AXDescription, AXIdentifier, AXHelp,
  //     AXDOMClassList (a web element's classes, a list of texts), AXValue,
  //     AXChildren, AXParent, AXWindows, AXFocusedWindow, AXFocusedUIElement, AXPosition,
  //     AXSize, AXFrame, AXFocused, AXEnabled, AXSelected, AXSelectedTextRange,
  //     AXSelectedText, AXNumberOfCharacters
  std::optional<Value> attribute(std::string_view name) const;
  // A parameterised attribute: AXBoundsForRange and AXStringForRange, with a Range.
  std::optional<Value> attribute_for(std::string_view name, const Value& parameter) const;
  // The attribute as text when it is text (an empty text included); nothing otherwise.
  std::optional<std::string> string(std::string_view name) const;
  // "AXChildren" in order; empty when missing or unreadable.
  std::vector<Element> children() const;
  // This element or its nearest ancestor through "AXParent" whose "AXRole" is `role`;
  // at most 40 elements are examined.
  std::optional<Element> ancestor(std::string_view role) const;
  // Writes an attribute: AXValue (text), AXFocused (true), AXSelectedTextRange (an empty
  // range: moves the caret). True only when the application reports success.
  bool set(std::string_view name, const Value& value) const;
  bool set_string(std::string_view name, std::string_view text) const;
  bool set_bool(std::string_view name, bool value) const;
  // Performs the element's press (click) action; true only on success.
  bool press() const;
  // The first element of the subtree, in depth-first pre-order, that satisfies the predicate.
  // Callers pass depth 0; nothing deeper than 40 levels below the start is read.
  std::optional<Element> find_within(const std::function<bool(const Element&)>& predicate, int depth) const;

  std::optional<int32_t> pid() const;
  bool is_system_wide() const { return system_wide_; }
  const platform::accessibility::ElementRef& ref() const { return ref_; }
  friend bool operator==(const Element& a, const Element& b) {
    return a.system_wide_ == b.system_wide_ && a.ref_ == b.ref_;
  }

 private:
  Element(std::shared_ptr<platform::accessibility::Accessibility> facility, platform::accessibility::ElementRef ref, bool system_wide,
          Timeout timeout);
  Element derived(platform::accessibility::ElementRef ref) const { return Element(facility_, std::move(ref), false, timeout_); }
  std::optional<Value> system_attribute(std::string_view name) const;

  std::shared_ptr<platform::accessibility::Accessibility> facility_;
  platform::accessibility::ElementRef ref_;
  bool system_wide_ = false;
  Timeout timeout_ = kDefaultTimeout;
};

struct Value : std::variant<std::string, double, bool, Point, Size, ScreenRect, Range, Element, std::vector<Element>,
                            std::vector<std::string>> {
  using variant::variant;
};

// Whether an element is a button labelled exactly `label`: "AXRole" is "AXButton" and its
// "AXDescription" or "AXTitle" equals the label.
bool is_button(const Element& element, std::string_view label);

// Repeats `check` every 100 ms until it yields a value or `limit` has passed since the start
// (the check runs at least once). The clock and the pause can be replaced for tests.
struct Waiting {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

template <class Check>
auto wait_for(std::chrono::milliseconds limit, Check check, const Waiting& waiting = Waiting{})
    -> decltype(check()) {
  auto start = waiting.now();
  for (;;) {
    if (auto value = check()) return value;
    if (waiting.now() - start >= limit) return std::nullopt;
    waiting.sleep(std::chrono::milliseconds(100));
  }
}

}  // namespace ax
