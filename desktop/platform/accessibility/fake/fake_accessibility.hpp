// An in-memory tree of elements standing in for other applications. Tests build the tree,
// say which element has the focus (which tells the focus receiver, as a desktop would), and
// read back which requests were made with which time limits. Like the real back end it refuses the text of password fields and of this process.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/accessibility/accessibility.hpp"

namespace platform::accessibility::fake {

struct FakeElement {
  Role role = Role::unknown;
  std::string name, description, identifier;
  std::optional<std::string> help;                 // none: the toolkit keeps no help text
  std::map<std::string, std::string> attributes;  // object attributes ("class", ...)
  ElementStates states;
  int32_t pid = 0;
  std::optional<Rect> extents;
  std::optional<double> value;
  std::optional<std::string> text;  // set: the element offers text
  std::optional<TextRange> selection;
  std::map<std::pair<int64_t, int64_t>, Rect> range_bounds;  // answers of range_extents
  bool children_readable = true;  // false: reading the children fails
  bool unresponsive = false;      // every request about it fails, as on a time-out
  bool pressable = false;
  bool settable = false;  // accepts set_text
};

struct FakeRequest {
  std::string op;  // "role", "children", "text", ...
  ElementRef element;
  Timeout timeout;
};

class FakeAccessibility : public Accessibility {
 public:
  // Adds an element under `parent` (none: a new application root). Application roots get the
  // connection name ":app<pid>"; every other element takes its parent's.
  ElementRef add(FakeElement element, std::optional<ElementRef> parent = std::nullopt);
  FakeElement get(const ElementRef& e) const;
  void update(const ElementRef& e, const std::function<void(FakeElement&)>& change);
  // Each tells the focus receiver, on the caller's thread, after the change.
  void set_focused(std::optional<ElementRef> e);
  void set_active_window(std::optional<ElementRef> e);

  std::vector<FakeRequest> requests() const;
  size_t count(const std::string& op) const;
  void clear_requests();
  int presses(const ElementRef& e) const;

  std::optional<ElementRef> focused_element(Timeout t) override;
  std::optional<ElementRef> active_window(Timeout t) override;
  void on_focus_change(std::function<void()> moved) override;
  std::optional<ElementRef> application_of(const ElementRef& e, Timeout t) override;
  std::optional<ElementRef> application_by_pid(int32_t pid, Timeout t) override;
  std::optional<int32_t> process_id(const ElementRef& e, Timeout t) override;
  std::optional<Role> role(const ElementRef& e, Timeout t) override;
  std::optional<std::string> name(const ElementRef& e, Timeout t) override;
  std::optional<std::string> description(const ElementRef& e, Timeout t) override;
  std::optional<std::string> identifier(const ElementRef& e, Timeout t) override;
  std::optional<std::string> help_text(const ElementRef& e, Timeout t) override;
  std::optional<std::map<std::string, std::string>> attributes(const ElementRef& e, Timeout t) override;
  std::optional<ElementStates> states(const ElementRef& e, Timeout t) override;
  std::optional<ElementRef> parent(const ElementRef& e, Timeout t) override;
  std::optional<std::vector<ElementRef>> children(const ElementRef& e, Timeout t) override;
  std::optional<Rect> extents(const ElementRef& e, Timeout t) override;
  std::optional<double> value(const ElementRef& e, Timeout t) override;
  std::optional<std::string> text(const ElementRef& e, Timeout t) override;
  std::optional<int64_t> character_count(const ElementRef& e, Timeout t) override;
  std::optional<TextRange> selection(const ElementRef& e, Timeout t) override;
  std::optional<Rect> range_extents(const ElementRef& e, TextRange r, Timeout t) override;
  bool set_text(const ElementRef& e, const std::string& text, Timeout t) override;
  bool set_caret(const ElementRef& e, int64_t offset, Timeout t) override;
  bool focus(const ElementRef& e, Timeout t) override;
  bool press(const ElementRef& e, Timeout t) override;

 private:
  struct Node {
    FakeElement element;
    std::optional<ElementRef> parent;
    std::vector<ElementRef> children;
    int presses = 0;
  };
  struct Key {
    std::string app, path;
    bool operator<(const Key& o) const { return std::tie(app, path) < std::tie(o.app, o.path); }
  };
  // Logs the request and finds a responsive node; null otherwise. Under mutex_.
  Node* reach(const std::string& op, const ElementRef& e, Timeout t);
  bool text_refused(const Node& n) const;

  mutable std::mutex mutex_;
  std::map<Key, Node> nodes_;
  std::optional<ElementRef> focused_, active_window_;
  std::function<void()> moved_;
  std::vector<FakeRequest> requests_;
  int next_ = 1;
};

}  // namespace platform::accessibility::fake
