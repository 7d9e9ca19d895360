#include "platform/accessibility/fake/fake_accessibility.hpp"

#include <unistd.h>

#include <functional>

#include "base/text.hpp"

namespace platform::accessibility::fake {

ElementRef FakeAccessibility::add(FakeElement element, std::optional<ElementRef> parent) {
  std::lock_guard lock(mutex_);
  ElementRef ref;
  if (parent) {
    ref.app = parent->app;
    ref.path = "/element/" + std::to_string(next_++);
  } else {
    ref.app = ":app" + std::to_string(element.pid);
    ref.path = "/root";
  }
  Node node;
  node.element = std::move(element);
  node.parent = parent;
  if (parent) {
    auto it = nodes_.find(Key{parent->app, parent->path});
    if (it != nodes_.end()) {
      it->second.children.push_back(ref);
      if (node.element.pid == 0) node.element.pid = it->second.element.pid;
    }
  }
  nodes_[Key{ref.app, ref.path}] = std::move(node);
  return ref;
}

FakeElement FakeAccessibility::get(const ElementRef& e) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(Key{e.app, e.path});
  return it == nodes_.end() ? FakeElement{} : it->second.element;
}

void FakeAccessibility::update(const ElementRef& e, const std::function<void(FakeElement&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(Key{e.app, e.path});
  if (it != nodes_.end()) change(it->second.element);
}

void FakeAccessibility::set_focused(std::optional<ElementRef> e) {
  std::function<void()> moved;
  {
    std::lock_guard lock(mutex_);
    focused_ = std::move(e);
    moved = moved_;
  }
  if (moved) moved();
}

void FakeAccessibility::set_active_window(std::optional<ElementRef> e) {
  std::function<void()> moved;
  {
    std::lock_guard lock(mutex_);
    active_window_ = std::move(e);
    moved = moved_;
  }
  if (moved) moved();
}

void FakeAccessibility::on_focus_change(std::function<void()> moved) {
  std::lock_guard lock(mutex_);
  moved_ = std::move(moved);
}

std::vector<FakeRequest> FakeAccessibility::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t FakeAccessibility::count(const std::string& op) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& r : requests_) n += r.op == op;
  return n;
}

void FakeAccessibility::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

int FakeAccessibility::presses(const ElementRef& e) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(Key{e.app, e.path});
  return it == nodes_.end() ? 0 : it->second.presses;
}

FakeAccessibility::Node* FakeAccessibility::reach(const std::string& op, const ElementRef& e, Timeout t) {
  requests_.push_back(FakeRequest{op, e, t});
  auto it = nodes_.find(Key{e.app, e.path});
  if (it == nodes_.end() || it->second.element.unresponsive) return nullptr;
  return &it->second;
}

bool FakeAccessibility::text_refused(const Node& n) const {
  return n.element.role == Role::password_text || n.element.pid == static_cast<int32_t>(getpid());
}

std::optional<ElementRef> FakeAccessibility::focused_element(Timeout t) {
  std::lock_guard lock(mutex_);
  requests_.push_back(FakeRequest{"focused_element", {}, t});
  return focused_;
}

std::optional<ElementRef> FakeAccessibility::active_window(Timeout t) {
  std::lock_guard lock(mutex_);
  requests_.push_back(FakeRequest{"active_window", {}, t});
  return active_window_;
}

std::optional<ElementRef> FakeAccessibility::application_of(const ElementRef& e, Timeout t) {
  std::lock_guard lock(mutex_);
  if (!reach("application_of", e, t)) return std::nullopt;
  auto it = nodes_.find(Key{e.app, "/root"});
  if (it == nodes_.end()) return std::nullopt;
  return ElementRef{e.app, "/root"};
}

std::optional<ElementRef> FakeAccessibility::application_by_pid(int32_t pid, Timeout t) {
  std::lock_guard lock(mutex_);
  requests_.push_back(FakeRequest{"application_by_pid", {}, t});
  for (const auto& [key, node] : nodes_)
    if (node.element.role == Role::application && node.element.pid == pid) return ElementRef{key.app, key.path};
  return std::nullopt;
}

std::optional<int32_t> FakeAccessibility::process_id(const ElementRef& e, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("process_id", e, t);
  if (!n || n->element.pid == 0) return std::nullopt;
  return n->element.pid;
}

std::optional<Role> FakeAccessibility::role(const ElementRef& e, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("role", e, t);
  if (!n) return std::nullopt;
  return n->element.role;
}

std::optional<std::string> FakeAccessibility::name(const ElementRef& e, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("name", e, t);
  if (!n) return std::nullopt;
  return n->element.name;
}

std::optional<std::string> FakeAccessibility::description(const ElementRef& e, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("description", e, t);
  if (!n) return std::nullopt;
  return n->element.description;
}

std::optional<std::string> FakeAccessibility::identifier(const ElementRef& e, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("identifier", e, t);
  if (!n) return std::nullopt;
  return n->element.identifier;
}

std::optional<std::string> FakeAccessibility::help_text(const ElementRef& e, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("help", e, t);
  if (!n) return std::nullopt;
  return n->element.help.value_or(n->element.description);
}

std::optional<std::map<std::string, std::string>> FakeAccessibility::attributes(const ElementRef& e, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("attributes", e, t);
  if (!n) return std::nullopt;
  return n->element.attributes;
}

std::optional<ElementStates> FakeAccessibility::states(const ElementRef& e, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("states", e, t);
  if (!n) return std::nullopt;
  ElementStates s = n->element.states;
  if (focused_ && *focused_ == e) s.focused = true;
  return s;
}

std::optional<ElementRef> FakeAccessibility::parent(const ElementRef& e, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("parent", e, t);
  if (!n) return std::nullopt;
  return n->parent;
}

std::optional<std::vector<ElementRef>> FakeAccessibility::children(const ElementRef& e, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("children", e, t);
  if (!n || !n->element.children_readable) return std::nullopt;
  return n->children;
}

std::optional<Rect> FakeAccessibility::extents(const ElementRef& e, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("extents", e, t);
  if (!n) return std::nullopt;
  return n->element.extents;
}

std::optional<double> FakeAccessibility::value(const ElementRef& e, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("value", e, t);
  if (!n) return std::nullopt;
  return n->element.value;
}

std::optional<std::string> FakeAccessibility::text(const ElementRef& e, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("text", e, t);
  if (!n || text_refused(*n)) return std::nullopt;
  return n->element.text;
}

std::optional<int64_t> FakeAccessibility::character_count(const ElementRef& e, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("character_count", e, t);
  if (!n || n->element.role == Role::password_text || !n->element.text) return std::nullopt;
  return static_cast<int64_t>(mivona::text::decode(*n->element.text).size());
}

std::optional<TextRange> FakeAccessibility::selection(const ElementRef& e, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("selection", e, t);
  if (!n || n->element.role == Role::password_text) return std::nullopt;
  return n->element.selection;
}

std::optional<Rect> FakeAccessibility::range_extents(const ElementRef& e, TextRange r, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("range_extents", e, t);
  if (!n) return std::nullopt;
  auto it = n->element.range_bounds.find({r.start, r.end});
  if (it == n->element.range_bounds.end()) return std::nullopt;
  return it->second;
}

bool FakeAccessibility::set_text(const ElementRef& e, const std::string& text, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("set_text", e, t);
  if (!n || !n->element.settable) return false;
  n->element.text = text;
  return true;
}

bool FakeAccessibility::set_caret(const ElementRef& e, int64_t offset, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("set_caret", e, t);
  if (!n || !n->element.text) return false;
  n->element.selection = TextRange{offset, offset};
  return true;
}

bool FakeAccessibility::focus(const ElementRef& e, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("focus", e, t);
  if (!n || !n->element.states.focusable) return false;
  focused_ = e;
  return true;
}

bool FakeAccessibility::press(const ElementRef& e, Timeout t) {
  std::lock_guard lock(mutex_);
  Node* n = reach("press", e, t);
  if (!n || !n->element.pressable) return false;
  ++n->presses;
  return true;
}

}  // namespace platform::accessibility::fake
