/*
 * Translates AX-style attribute names into requests to the platform's accessibility facility and
 * packs the answers into Value. A name goes through attribute(), which branches to
 * system_attribute() for the desktop element, sends one or more requests with the element's
 * time-out, and falls through to nothing when a request goes unanswered. Elements found on the way
 * are built with derived(), so they share the same facility and time-out. string(), children(),
 * ancestor(), find_within() and is_button() are all built on attribute(), while set(), press() and
 * pid() go to the facility directly. An empty reference marks an element that answers nothing.
 */
#include "core/ax.hpp"

#include <sstream>

#include "base/text.hpp"

namespace ax {
namespace {

using platform::accessibility::Role;

// An element asked of no facility answers nothing.
class Absent : public platform::accessibility::Accessibility {
 public:
  using Ref = platform::accessibility::ElementRef;
  // Queries here give the same empty answer that a real element gives when its application doesn't
  // respond, so Element needs no separate path for a missing facility.
  std::optional<Ref> focused_element(Timeout) override { return std::nullopt; }
  std::optional<Ref> active_window(Timeout) override { return std::nullopt; }
  std::optional<Ref> application_of(const Ref&, Timeout) override { return std::nullopt; }
  std::optional<Ref> application_by_pid(int32_t, Timeout) override { return std::nullopt; }
  std::optional<int32_t> process_id(const Ref&, Timeout) override { return std::nullopt; }
  std::optional<Role> role(const Ref&, Timeout) override { return std::nullopt; }
  std::optional<std::string> name(const Ref&, Timeout) override { return std::nullopt; }
  std::optional<std::string> description(const Ref&, Timeout) override { return std::nullopt; }
  std::optional<std::string> identifier(const Ref&, Timeout) override { return std::nullopt; }
  std::optional<std::string> help_text(const Ref&, Timeout) override { return std::nullopt; }
  std::optional<std::map<std::string, std::string>> attributes(const Ref&, Timeout) override { return std::nullopt; }
  std::optional<platform::accessibility::ElementStates> states(const Ref&, Timeout) override { return std::nullopt; }
  std::optional<Ref> parent(const Ref&, Timeout) override { return std::nullopt; }
  std::optional<std::vector<Ref>> children(const Ref&, Timeout) override { return std::nullopt; }
  std::optional<platform::Rect> extents(const Ref&, Timeout) override { return std::nullopt; }
  std::optional<double> value(const Ref&, Timeout) override { return std::nullopt; }
  std::optional<std::string> text(const Ref&, Timeout) override { return std::nullopt; }
  std::optional<int64_t> character_count(const Ref&, Timeout) override { return std::nullopt; }
  std::optional<platform::accessibility::TextRange> selection(const Ref&, Timeout) override { return std::nullopt; }
  std::optional<platform::Rect> range_extents(const Ref&, platform::accessibility::TextRange, Timeout) override {
    return std::nullopt;
  }
  // Actions report failure, which set() and press() pass on to their callers unchanged.
  bool set_text(const Ref&, const std::string&, Timeout) override { return false; }
  bool set_caret(const Ref&, int64_t, Timeout) override { return false; }
  bool focus(const Ref&, Timeout) override { return false; }
  bool press(const Ref&, Timeout) override { return false; }
};

std::shared_ptr<platform::accessibility::Accessibility> facility(platform::App& app) {
  if (auto f = app.facility<platform::accessibility::Accessibility>()) return f;
  static auto absent = std::make_shared<Absent>();
  return absent;
}

constexpr int kMaxDepth = 40;      // find_within: levels below the start
constexpr int kMaxAncestors = 40;  // ancestor: the element and 39 ancestors

// Several platform roles share one name: a dialog reads as AXWindow and a password field as
// AXTextField. Code that needs the difference has to ask for the subrole as well. The switch has
// no default, so a compiler that checks enum switches can point out a role that has no name yet;
// the last return covers values outside the enum.
std::string_view role_name(Role role) {
  switch (role) {
    case Role::application: return "AXApplication";
    case Role::window:
    case Role::dialog: return "AXWindow";
    case Role::text_field:
    case Role::password_text:
    case Role::spin_button: return "AXTextField";
    case Role::text_area: return "AXTextArea";
    case Role::combo_box: return "AXComboBox";
    case Role::button: return "AXButton";
    case Role::toggle_button:
    case Role::check_box: return "AXCheckBox";
    case Role::radio_button:
    case Role::tab: return "AXRadioButton";
    case Role::label: return "AXStaticText";
    case Role::link: return "AXLink";
    case Role::image: return "AXImage";
    case Role::list: return "AXList";
    case Role::list_item:
    case Role::table_row:
    case Role::tree_item: return "AXRow";
    case Role::table: return "AXTable";
    case Role::table_cell: return "AXCell";
    case Role::tree: return "AXOutline";
    case Role::menu_bar: return "AXMenuBar";
    case Role::menu: return "AXMenu";
    case Role::menu_item: return "AXMenuItem";
    case Role::tool_bar: return "AXToolbar";
    case Role::panel:
    case Role::document:
    case Role::paragraph:
    case Role::status_bar:
    case Role::alert: return "AXGroup";
    case Role::scroll_pane: return "AXScrollArea";
    case Role::web_document: return "AXWebArea";
    case Role::heading: return "AXHeading";
    case Role::slider: return "AXSlider";
    case Role::progress_bar: return "AXProgressIndicator";
    case Role::tab_list: return "AXTabGroup";
    case Role::tool_tip: return "AXHelpTag";
    case Role::separator:
    case Role::unknown: return "AXUnknown";
  }
  return "AXUnknown";
}

// Restores part of what role_name() merges: a dialog is AXWindow with subrole AXDialog, a toggle
// button is AXCheckBox with AXToggle. A spin button gets no subrole, so by these two names it
// looks like a plain text field.
std::optional<std::string_view> subrole_name(Role role) {
  switch (role) {
    case Role::password_text: return "AXSecureTextField";
    case Role::dialog: return "AXDialog";
    case Role::toggle_button: return "AXToggle";
    default: return std::nullopt;
  }
}

// Decides whether AXValue asks for text before it asks for a number. Unknown roles count as text
// holders, and when their text can't be read the numeric request still follows.
bool holds_text(Role role) {
  switch (role) {
    case Role::text_field:
    case Role::text_area:
    case Role::password_text:
    case Role::combo_box:
    case Role::spin_button:
    case Role::label:
    case Role::link:
    case Role::paragraph:
    case Role::heading:
    case Role::table_cell:
    case Role::document:
    case Role::web_document:
    case Role::unknown: return true;
    default: return false;
  }
}

bool is_window(Role role) { return role == Role::window || role == Role::dialog; }

// Works on code points, since the ranges count characters and not UTF-8 bytes: start 1 and length
// 3 of "héllo" gives "éll", where byte offsets would cut one character short. Negative values are
// refused before the casts, which would turn them into huge sizes. A start past the end is refused
// because substr would throw; a start exactly at the end gives empty text, and a length that runs
// past the end is cut to what remains.
std::string substring(const std::string& text, int64_t start, int64_t length) {
  std::u32string chars = mivona::text::decode(text);
  if (start < 0 || length < 0 || static_cast<size_t>(start) > chars.size()) return {};
  return mivona::text::encode(std::u32string_view(chars).substr(static_cast<size_t>(start),
                                                                          static_cast<size_t>(length)));
}

}  // namespace

Element::Element(std::shared_ptr<platform::accessibility::Accessibility> facility, platform::accessibility::ElementRef ref, bool system_wide,
                 Timeout timeout)
    : facility_(std::move(facility)), ref_(std::move(ref)), system_wide_(system_wide), timeout_(timeout) {}

// The reference stays empty here; the system_wide flag alone makes this element answer.
Element Element::system_wide(platform::App& app) { return Element(facility(app), {}, true, kDefaultTimeout); }

Element Element::application(platform::App& app, int32_t pid, Timeout timeout) {
  auto f = facility(app);
  auto ref = f->application_by_pid(pid, timeout);
  // A failed lookup becomes an empty reference instead of an error, so callers can use the result
  // at once and simply get no answers from it.
  return Element(f, ref.value_or(platform::accessibility::ElementRef{}), false, timeout);
}

std::optional<Value> Element::system_attribute(std::string_view name) const {
  if (name == "AXFocusedUIElement") {
    if (auto e = facility_->focused_element(timeout_)) return Value(derived(*e));
  } else if (name == "AXFocusedWindow") {
    if (auto w = facility_->active_window(timeout_)) return Value(derived(*w));
  } else if (name == "AXFocusedApplication") {
    // The application is found through something inside it: the focused element, or the active
    // window when nothing has focus. This can take three requests, each with its own time-out, so
    // the wait may reach three times timeout_.
    auto inside = facility_->focused_element(timeout_);
    if (!inside) inside = facility_->active_window(timeout_);
    if (!inside) return std::nullopt;
    if (auto app = facility_->application_of(*inside, timeout_)) return Value(derived(*app));
  }
  return std::nullopt;
}

std::optional<Value> Element::attribute(std::string_view name) const {
  // This test has to come before the one for an empty reference, because the system-wide element
  // has an empty reference too.
  if (system_wide_) return system_attribute(name);
  if (ref_.empty()) return std::nullopt;
  platform::accessibility::Accessibility& a = *facility_;
  const Timeout t = timeout_;

  if (name == "AXRole") {
    if (auto r = a.role(ref_, t)) return Value(std::string(role_name(*r)));
  } else if (name == "AXSubrole") {
    if (auto r = a.role(ref_, t))
      if (auto s = subrole_name(*r)) return Value(std::string(*s));
  } else if (name == "AXTitle") {
    if (auto s = a.name(ref_, t)) return Value(*s);
  } else if (name == "AXDescription") {
    if (auto s = a.description(ref_, t)) return Value(*s);
  } else if (name == "AXIdentifier") {
    if (auto s = a.identifier(ref_, t)) return Value(*s);
  } else if (name == "AXHelp") {
    if (auto s = a.help_text(ref_, t)) return Value(*s);
  } else if (name == "AXDOMClassList") {
    // A web element's classes, from its "class" object attribute.
    auto attrs = a.attributes(ref_, t);
    if (!attrs) return std::nullopt;
    auto it = attrs->find("class");
    if (it == attrs->end()) return std::nullopt;
    std::vector<std::string> classes;
    // Splits on any run of whitespace, so "btn  primary" gives "btn" and "primary". A class
    // attribute that is present but blank gives an empty list, not a missing value.
    std::istringstream words(it->second);
    // Moving from w is fine here, as the next extraction clears the string before filling it.
    for (std::string w; words >> w;) classes.push_back(std::move(w));
    return Value(std::move(classes));
  } else if (name == "AXValue") {
    // The role picks the type of the answer, so it is read first, and without it there is no value
    // at all.
    auto r = a.role(ref_, t);
    if (!r) return std::nullopt;
    if (*r == Role::check_box || *r == Role::toggle_button || *r == Role::radio_button) {
      // The state comes back as a number, not a bool, so callers must look for the double
      // alternative.
      if (auto s = a.states(ref_, t)) return Value(s->checked ? 1.0 : 0.0);
      return std::nullopt;
    }
    if (holds_text(*r))
      if (auto text = a.text(ref_, t)) return Value(*text);
    // Reached by roles that hold no text, such as a slider, and by text roles whose text request
    // failed. An empty text counts as an answer and doesn't get this far.
    if (auto v = a.value(ref_, t)) return Value(*v);
  } else if (name == "AXChildren") {
    auto kids = a.children(ref_, t);
    // An element without children gives an empty list, while an unanswered request gives nothing.
    // children() drops that distinction.
    if (!kids) return std::nullopt;
    std::vector<Element> out;
    for (auto& k : *kids) out.push_back(derived(k));
    return Value(std::move(out));
  } else if (name == "AXParent") {
    if (auto p = a.parent(ref_, t)) return Value(derived(*p));
  } else if (name == "AXWindows") {
    // Only direct children are considered, and each costs one more role request, so the time-outs
    // can add up on a slow application. A child that doesn't tell its role is left out.
    auto kids = a.children(ref_, t);
    if (!kids) return std::nullopt;
    std::vector<Element> out;
    for (auto& k : *kids)
      if (auto r = a.role(k, t); r && is_window(*r)) out.push_back(derived(k));
    return Value(std::move(out));
  } else if (name == "AXFocusedWindow" || name == "AXFocusedUIElement") {
    // The facility answers for the whole desktop, so the result counts only when it belongs to
    // this element's application. When another application has the focus, the answer is nothing.
    auto e = name == "AXFocusedWindow" ? a.active_window(t) : a.focused_element(t);
    if (e && e->app == ref_.app) return Value(derived(*e));
  } else if (name == "AXPosition" || name == "AXSize" || name == "AXFrame") {
    auto r = a.extents(ref_, t);
    if (!r) return std::nullopt;
    if (name == "AXPosition") return Value(Point{r->x, r->y});
    if (name == "AXSize") return Value(Size{r->width, r->height});
    return Value(*r);
  } else if (name == "AXFocused" || name == "AXEnabled" || name == "AXSelected") {
    auto s = a.states(ref_, t);
    if (!s) return std::nullopt;
    return Value(name == "AXFocused" ? s->focused : name == "AXEnabled" ? s->enabled : s->selected);
  } else if (name == "AXSelectedTextRange") {
    // The platform gives start and end, Range holds location and length: a selection from 3 to 7
    // becomes {3, 4}, and a bare caret at 5 becomes {5, 0}.
    if (auto s = a.selection(ref_, t)) return Value(Range{s->start, s->end - s->start});
  } else if (name == "AXSelectedText") {
    // Selection and text are two separate requests, so the text may change in between; substring()
    // checks the range against the text actually received.
    auto s = a.selection(ref_, t);
    if (!s) return std::nullopt;
    auto text = a.text(ref_, t);
    if (!text) return std::nullopt;
    return Value(substring(*text, s->start, s->end - s->start));
  } else if (name == "AXNumberOfCharacters") {
    // Value has no integer alternative, so the count travels as a double.
    if (auto n = a.character_count(ref_, t)) return Value(static_cast<double>(*n));
  }
  // An unknown name and an unanswered request both end here, and the caller can't tell them apart.
  return std::nullopt;
}

std::optional<Value> Element::attribute_for(std::string_view name, const Value& parameter) const {
  if (system_wide_ || ref_.empty()) return std::nullopt;
  // Both attributes need a Range, so another type of parameter, or a negative location or length,
  // is refused before any request is sent.
  const Range* range = std::get_if<Range>(&parameter);
  if (!range || range->location < 0 || range->length < 0) return std::nullopt;
  if (name == "AXBoundsForRange") {
    // Converts back to start and end: {3, 4} asks for the bounds from 3 to 7.
    platform::accessibility::TextRange r{range->location, range->location + range->length};
    if (auto rect = facility_->range_extents(ref_, r, timeout_)) return Value(*rect);
  } else if (name == "AXStringForRange") {
    // The whole text is fetched and cut here. A range that starts beyond its end gives empty text,
    // not a missing value.
    if (auto text = facility_->text(ref_, timeout_)) return Value(substring(*text, range->location, range->length));
  }
  return std::nullopt;
}

std::optional<std::string> Element::string(std::string_view name) const {
  auto v = attribute(name);
  if (!v) return std::nullopt;
  // A value of another type is not converted: AXValue of a check box is a number and gives nothing
  // here.
  if (auto* s = std::get_if<std::string>(&*v)) return *s;
  return std::nullopt;
}

std::vector<Element> Element::children() const {
  auto v = attribute("AXChildren");
  if (!v) return {};
  if (auto* list = std::get_if<std::vector<Element>>(&*v)) return std::move(*list);
  return {};
}

std::optional<Element> Element::ancestor(std::string_view role) const {
  Element current = *this;
  // The limit also ends the walk if an application reports parents that form a loop. Each step
  // costs up to two requests, one for the role and one for the parent.
  for (int examined = 0; examined < kMaxAncestors; ++examined) {
    // An element that doesn't tell its role compares as empty text, so the walk goes on past it to
    // its parent.
    if (current.string("AXRole").value_or("") == role) return current;
    auto parent = current.attribute("AXParent");
    if (!parent) return std::nullopt;
    auto* element = std::get_if<Element>(&*parent);
    if (!element) return std::nullopt;
    current = *element;
  }
  return std::nullopt;
}

// A value of the wrong type for its attribute returns false without a request.
bool Element::set(std::string_view name, const Value& value) const {
  if (system_wide_ || ref_.empty()) return false;
  if (name == "AXValue") {
    if (auto* s = std::get_if<std::string>(&value)) return facility_->set_text(ref_, *s, timeout_);
  } else if (name == "AXFocused") {
    // Focus can be given but not taken away, so writing false fails.
    if (auto* b = std::get_if<bool>(&value); b && *b) return facility_->focus(ref_, timeout_);
  } else if (name == "AXSelectedTextRange") {
    // A range with a length is refused, since the facility is only asked to place a caret.
    if (auto* r = std::get_if<Range>(&value); r && r->length == 0)
      return facility_->set_caret(ref_, r->location, timeout_);
  }
  // Nothing else is writable; "AXManualAccessibility" in particular has nothing to switch on
  // here, as toolkits answer whenever the accessibility bus runs.
  return false;
}

bool Element::set_string(std::string_view name, std::string_view text) const {
  return set(name, Value(std::string(text)));
}

// With false this fails for every attribute, because AXFocused is the only one that accepts a bool
// and it needs true.
bool Element::set_bool(std::string_view name, bool value) const { return set(name, Value(value)); }

bool Element::press() const {
  if (system_wide_ || ref_.empty()) return false;
  return facility_->press(ref_, timeout_);
}

std::optional<Element> Element::find_within(const std::function<bool(const Element&)>& predicate, int depth) const {
  // The element is tested before its children are requested, so a match ends the search without
  // reading anything below it.
  if (predicate(*this)) return *this;
  // Elements at level 40 are still tested, but their children aren't read. The count starts from
  // the caller's depth, so passing 38 would search only two levels down.
  if (depth >= kMaxDepth) return std::nullopt;
  for (const Element& child : children())
    if (auto found = child.find_within(predicate, depth + 1)) return found;
  return std::nullopt;
}

std::optional<int32_t> Element::pid() const {
  if (system_wide_ || ref_.empty()) return std::nullopt;
  return facility_->process_id(ref_, timeout_);
}

bool is_button(const Element& element, std::string_view label) {
  // A missing answer never equals a text, so an element that doesn't respond is not taken for a
  // button. Toggle buttons read as AXCheckBox and don't match either.
  if (element.string("AXRole") != "AXButton") return false;
  // The title is requested only when the description doesn't match, and a button with neither
  // doesn't match even an empty label.
  return element.string("AXDescription") == label || element.string("AXTitle") == label;
}

}  // namespace ax
