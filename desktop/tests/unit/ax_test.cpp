/*
 * Checks that accessibility elements can be read, searched, pressed and written under their AX
 * names, using a fake tree of elements behind them. The fixture installs the fake facility in a
 * fake program, and tests build a tree with app() and child(), then wrap a node with element().
 * That wrapping works by giving the node the focus and asking the system-wide element for it, so
 * it changes the focus that all parts of a test share. Tests that look at the focus therefore set
 * it again after wrapping. The tests outside the fixture cover a program with no such facility,
 * and the polling helper with a clock moved by hand.
 */
#include "core/ax.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/accessibility/fake/fake_accessibility.hpp"
#include "platform/app/fake/fake_app.hpp"

namespace {

using namespace std::chrono_literals;
using platform::accessibility::ElementRef;
using platform::accessibility::Role;
using platform::accessibility::fake::FakeAccessibility;
using platform::accessibility::fake::FakeElement;

struct Tree : ::testing::Test {
  platform::fake::FakeApp desktop;
  // The fixture keeps its own reference, so a test can change the tree and inspect requests after
  // the facility has been handed over.
  std::shared_ptr<FakeAccessibility> a11y = std::make_shared<FakeAccessibility>();
  // Without this step each read would give nothing, as the test without the facility shows.
  void SetUp() override { desktop.facilities().install<platform::accessibility::Accessibility>(a11y); }

  // Added without a parent, which makes it a root of the tree. The process id is what
  // Element::application looks it up by.
  ElementRef app(int32_t pid, std::string name = "Editor") {
    FakeElement e;
    e.role = Role::application;
    e.name = std::move(name);
    e.pid = pid;
    return a11y->add(e);
  }
  ElementRef child(const ElementRef& parent, Role role, std::string name = {}) {
    FakeElement e;
    e.role = role;
    e.name = std::move(name);
    return a11y->add(e, parent);
  }
  // Moves the focus to ref as a side effect. The answer is dereferenced without a check, so ref
  // must be an element that can be found through the focus.
  ax::Element element(const ElementRef& ref) {
    a11y->set_focused(ref);
    auto v = ax::Element::system_wide(desktop).attribute("AXFocusedUIElement");
    return std::get<ax::Element>(*v);
  }
};

// Turns a value of any type into text so that one table can hold all expectations. Text is quoted,
// which keeps the string "5" apart from the number 5.
std::string show(const std::optional<ax::Value>& v) {
  if (!v) return "none";
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The last branch takes whatever the named types leave over, the list of elements. A new
        // value type without a size() would fail to compile there.
        if constexpr (std::is_same_v<T, std::string>) return "\"" + x + "\"";
        else if constexpr (std::is_same_v<T, double>) return fmt::format("{}", x);
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, ax::Point>) return fmt::format("point {},{}", x.x, x.y);
        else if constexpr (std::is_same_v<T, ax::Size>) return fmt::format("size {}x{}", x.width, x.height);
        else if constexpr (std::is_same_v<T, ScreenRect>) return fmt::format("rect {},{} {}x{}", x.x, x.y, x.width, x.height);
        else if constexpr (std::is_same_v<T, ax::Range>) return fmt::format("range {}+{}", x.location, x.length);
        else if constexpr (std::is_same_v<T, ax::Element>) return "element " + x.ref().path;
        else return fmt::format("{} elements", x.size());
      },
      static_cast<const ax::Value::variant&>(*v));
}

TEST_F(Tree, AttributeNamesReadTheMatchingPropertyOfTheElement) {
  auto root = app(4242);
  auto window = child(root, Role::window, "Document 1");
  FakeElement field;
  field.role = Role::text_field;
  field.name = "Subject";
  field.description = "the mail's subject";
  // The two bytes C3 A9 are one character, so the text has 5 characters in 6 bytes, and
  // AXNumberOfCharacters must say 5.
  field.text = "h\xC3\xA9llo";
  // Start and end, counted in characters. The AX range is location and length, so 1 to 3 reads as
  // 1+2 and selects the two characters after the h.
  field.selection = platform::accessibility::TextRange{1, 3};
  field.extents = platform::Rect{10, 20, 200, 24};
  field.states.enabled = true;
  auto f = a11y->add(field, window);
  FakeElement secret;
  // Has both text and a selection, yet its value, selected range and selected text must all read
  // as none. Its role is that of a plain text field, and just the subrole tells it apart.
  secret.role = Role::password_text;
  secret.text = "hunter2";
  secret.selection = platform::accessibility::TextRange{7, 7};
  auto p = a11y->add(secret, window);
  FakeElement box;
  box.role = Role::check_box;
  // A ticked box has no text, and its AXValue is the number 1.
  box.states.checked = true;
  auto b = a11y->add(box, window);
  FakeElement slider;
  slider.role = Role::slider;
  slider.value = 0.25;
  auto s = a11y->add(slider, window);
  auto button = child(window, Role::button, "Send");
  // A dialog directly below the application counts as one of its windows, which is why AXWindows
  // has 2 elements.
  auto dialog = child(root, Role::dialog, "Save?");

  struct Case {
    ElementRef element;
    std::string attribute, expected;
  };
  // The window's 5 children are the field, the password field, the check box, the slider and the
  // button.
  std::vector<Case> cases = {
      {f, "AXRole", "\"AXTextField\""},
      {f, "AXSubrole", "none"},
      {f, "AXTitle", "\"Subject\""},
      {f, "AXDescription", "\"the mail's subject\""},
      {f, "AXValue", "\"h\xC3\xA9llo\""},
      {f, "AXSelectedTextRange", "range 1+2"},
      {f, "AXSelectedText", "\"\xC3\xA9l\""},
      {f, "AXNumberOfCharacters", "5"},
      {f, "AXPosition", "point 10,20"},
      {f, "AXSize", "size 200x24"},
      {f, "AXFrame", "rect 10,20 200x24"},
      {f, "AXEnabled", "true"},
      {f, "AXParent", "element " + window.path},
      {f, "AXSelectedTextMarkerRange", "none"},
      {p, "AXRole", "\"AXTextField\""},
      {p, "AXSubrole", "\"AXSecureTextField\""},
      {p, "AXValue", "none"},
      {p, "AXSelectedTextRange", "none"},
      {p, "AXSelectedText", "none"},
      {b, "AXRole", "\"AXCheckBox\""},
      {b, "AXValue", "1"},
      {s, "AXValue", "0.25"},
      {button, "AXRole", "\"AXButton\""},
      {button, "AXValue", "none"},
      {window, "AXRole", "\"AXWindow\""},
      {window, "AXChildren", "5 elements"},
      {dialog, "AXSubrole", "\"AXDialog\""},
      {root, "AXRole", "\"AXApplication\""},
      {root, "AXTitle", "\"Editor\""},
      {root, "AXWindows", "2 elements"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(element(c.element).attribute(c.attribute)), c.expected) << c.element.path << " " << c.attribute;
  }
}

TEST_F(Tree, ParameterisedAttributesTakeARange) {
  auto root = app(4242);
  FakeElement field;
  field.role = Role::text_area;
  field.text = "one two";
  // The key is start and end, so the bounds belong to characters 4 to 7. The request below asks
  // for the same stretch as location 4 and length 3.
  field.range_bounds[{4, 7}] = platform::Rect{40, 5, 21, 16};
  auto f = a11y->add(field, root);
  ax::Element e = element(f);
  EXPECT_EQ(show(e.attribute_for("AXBoundsForRange", ax::Value(ax::Range{4, 3}))), "rect 40,5 21x16");
  // The fake knows no bounds for this stretch, and the answer is nothing rather than an empty
  // rectangle.
  EXPECT_EQ(show(e.attribute_for("AXBoundsForRange", ax::Value(ax::Range{0, 1}))), "none");
  EXPECT_EQ(show(e.attribute_for("AXStringForRange", ax::Value(ax::Range{4, 3}))), "\"two\"");
  // An argument of the wrong type is refused in the same way, even if its text looks like a
  // number.
  EXPECT_EQ(show(e.attribute_for("AXBoundsForRange", ax::Value(std::string("4")))), "none");
}

TEST_F(Tree, StringGivesTextOnlyForTextValues) {
  auto root = app(4242);
  auto window = child(root, Role::window, "");
  FakeElement slider;
  slider.role = Role::slider;
  slider.value = 3;
  auto s = a11y->add(slider, window);
  struct Case {
    ElementRef element;
    std::string attribute;
    std::optional<std::string> expected;
  };
  // Numbers, booleans, elements and arrays are not turned into text. The empty title has to stay
  // distinct from having no title.
  std::vector<Case> cases = {
      {window, "AXTitle", ""},  // an empty title is still a text
      {window, "AXRole", "AXWindow"},
      {s, "AXValue", std::nullopt},        // a number
      {window, "AXFocused", std::nullopt},  // a boolean
      {s, "AXParent", std::nullopt},        // an element
      {window, "AXChildren", std::nullopt},  // an array
      {window, "AXNoSuchAttribute", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(element(c.element).string(c.attribute), c.expected) << c.attribute;
}

TEST_F(Tree, ElementsWithoutReadableChildrenHaveNone) {
  auto root = app(4242);
  FakeElement closed;
  closed.role = Role::panel;
  // The button below is in the tree, but neither children() nor a search from the root may come
  // upon it.
  closed.children_readable = false;
  auto c = a11y->add(closed, root);
  child(c, Role::button, "Hidden");
  EXPECT_TRUE(element(c).children().empty());
  EXPECT_FALSE(element(root).find_within([](const ax::Element& e) { return e.string("AXTitle") == "Hidden"; }, 0));
}

TEST_F(Tree, AncestorIsTheElementItselfOrTheNearestOfTheRoleWithinFortyElements) {
  auto root = app(4242);
  auto row = child(root, Role::table_row, "row");
  ElementRef deepest = row;
  std::vector<ElementRef> chain;
  // chain[i] lies i + 1 steps below the row, and there are enough panels to pass the limit of 40.
  for (int i = 0; i < 45; ++i) {
    deepest = child(deepest, Role::panel);
    chain.push_back(deepest);
  }
  EXPECT_EQ(element(row).ancestor("AXRow")->ref(), row);
  // chain[38] is 39 steps below the row: the row is the 40th element examined.
  EXPECT_EQ(element(chain[38]).ancestor("AXRow")->ref(), row);
  // One step further down the row would be the 41st element, so the search gives up before
  // reaching it.
  EXPECT_FALSE(element(chain[39]).ancestor("AXRow"));
  // The search begins with the element itself: a panel reads as AXGroup and is its own answer.
  EXPECT_EQ(element(chain[5]).ancestor("AXGroup")->ref(), chain[5]);
  EXPECT_FALSE(element(chain[5]).ancestor("AXSheet"));
}

TEST_F(Tree, FindWithinTestsDownToDepthFortyAndNoDeeper) {
  auto root = app(4242);
  std::vector<ElementRef> chain{root};
  // Each panel's title is its depth and its index in chain, so chain[40] is titled "40".
  for (int depth = 1; depth <= 41; ++depth) chain.push_back(child(chain.back(), Role::panel, fmt::format("{}", depth)));
  std::vector<std::string> tested;
  // Makes a test that also notes each title it is shown. depth is captured by copy because the
  // parameter is gone once at() returns, while tested has to be the shared list.
  auto at = [&](std::string depth) {
    return [&tested, depth](const ax::Element& e) {
      auto title = e.string("AXTitle").value_or("");
      tested.push_back(title);
      return title == depth;
    };
  };
  auto found = element(root).find_within(at("40"), 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ref(), chain[40]);
  // Emptied so that the count below covers the second search alone.
  tested.clear();
  EXPECT_FALSE(element(root).find_within(at("41"), 0));
  EXPECT_EQ(tested.size(), 41u);  // the root and 40 levels; level 41 is never read
  EXPECT_EQ(std::count(tested.begin(), tested.end(), "41"), 0);
}

TEST_F(Tree, FindWithinReturnsTheFirstMatchInPreOrder) {
  auto root = app(4242);
  auto first = child(root, Role::panel, "first");
  auto inner = child(first, Role::button, "OK");
  auto outer = child(root, Role::button, "OK");
  auto parent_match = child(root, Role::button, "Deep");
  // A child with the same title as its parent, to show which of the two is found first.
  child(parent_match, Role::button, "Deep");
  auto ok = [](const ax::Element& e) { return e.string("AXTitle") == "OK"; };
  EXPECT_EQ(element(root).find_within(ok, 0)->ref(), inner);  // an earlier sibling's subtree first
  // Confirms that the two buttons are different elements, without which the check above would say
  // little.
  EXPECT_NE(inner, outer);
  auto deep = [](const ax::Element& e) { return e.string("AXTitle") == "Deep"; };
  EXPECT_EQ(element(root).find_within(deep, 0)->ref(), parent_match);  // a parent before its child
}

TEST_F(Tree, ButtonLabelsCompareExactly) {
  auto root = app(4242);
  // The bytes E2 80 A6 are the single ellipsis character. It looks like the three full stops in
  // the next label but must not match them.
  auto edit = child(root, Role::button, "Edit\xE2\x80\xA6");
  auto dots = child(root, Role::button, "Edit...");
  FakeElement described;
  described.role = Role::button;
  // This button has no name, just a description, and that is enough for the label to match.
  described.description = "Add";
  auto add = a11y->add(described, root);
  // Carries the right text but is not a button, so it must be refused.
  auto label = child(root, Role::label, "Add");
  struct Case {
    ElementRef element;
    std::string label;
    bool expected;
  };
  std::vector<Case> cases = {
      {edit, "Edit\xE2\x80\xA6", true}, {dots, "Edit\xE2\x80\xA6", false}, {edit, "Edit...", false},
      {add, "Add", true},                 {label, "Add", false},             {add, "add", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ax::is_button(element(c.element), c.label), c.expected) << c.label;
}

TEST_F(Tree, PressAndWritesReachTheElement) {
  auto root = app(4242);
  FakeElement b;
  b.role = Role::button;
  b.pressable = true;
  auto button = a11y->add(b, root);
  auto label = child(root, Role::label, "not pressable");
  FakeElement f;
  f.role = Role::text_field;
  f.text = "";
  f.settable = true;
  f.states.focusable = true;
  auto field = a11y->add(f, root);

  EXPECT_TRUE(element(button).press());
  EXPECT_EQ(a11y->presses(button), 1);
  // A refused press is reported as false.
  EXPECT_FALSE(element(label).press());
  EXPECT_TRUE(element(field).set_string("AXValue", "typed"));
  EXPECT_EQ(a11y->get(field).text, "typed");
  // A length of 0 puts the caret at 2, which the fake stores as start 2 and end 2.
  EXPECT_TRUE(element(field).set("AXSelectedTextRange", ax::Value(ax::Range{2, 0})));
  EXPECT_EQ(a11y->get(field).selection, (platform::accessibility::TextRange{2, 2}));
  // A range with a length would select text, and this write is refused.
  EXPECT_FALSE(element(field).set("AXSelectedTextRange", ax::Value(ax::Range{2, 1})));
  a11y->set_focused(std::nullopt);
  ax::Element e = element(field);
  // element() has just focused the field, so the focus is cleared again. Otherwise the check below
  // would pass without set_bool doing anything.
  a11y->set_focused(std::nullopt);
  EXPECT_TRUE(e.set_bool("AXFocused", true));
  EXPECT_EQ(a11y->focused_element(1ms), field);
  // A write to an attribute with no counterpart here is reported as false.
  EXPECT_FALSE(e.set_bool("AXManualAccessibility", true));
  EXPECT_FALSE(ax::Element::system_wide(desktop).press());
}

TEST_F(Tree, SystemWideElementAnswersFocusAndFocusedApplication) {
  auto editor = app(100, "Editor");
  auto window = child(editor, Role::window, "Doc");
  auto field = child(window, Role::text_area);
  auto other = app(200, "Mail");
  auto other_window = child(other, Role::window, "Inbox");

  // Created before the focus is set and used through several changes, so each read has to ask
  // again and not repeat an earlier answer.
  ax::Element system = ax::Element::system_wide(desktop);
  a11y->set_focused(field);
  a11y->set_active_window(window);
  EXPECT_EQ(show(system.attribute("AXFocusedUIElement")), "element " + field.path);
  // The application is found from the focused field, two levels further down.
  auto focused_app = std::get<ax::Element>(*system.attribute("AXFocusedApplication"));
  EXPECT_EQ(focused_app.ref(), editor);
  EXPECT_EQ(focused_app.pid(), 100);
  EXPECT_EQ(show(focused_app.attribute("AXFocusedUIElement")), "element " + field.path);
  EXPECT_EQ(show(focused_app.attribute("AXFocusedWindow")), "element " + window.path);

  // Without a focused element the active window tells the application.
  a11y->set_focused(std::nullopt);
  a11y->set_active_window(other_window);
  EXPECT_EQ(std::get<ax::Element>(*system.attribute("AXFocusedApplication")).ref(), other);
  // With an active window but no focus, the application is known while the focused element is
  // still none.
  EXPECT_FALSE(system.attribute("AXFocusedUIElement"));
  EXPECT_EQ(ax::Element::application(desktop, 200).ref(), other);
  // No application has process id 300. An element is returned all the same, and it is the reading
  // that gives nothing.
  EXPECT_FALSE(ax::Element::application(desktop, 300).attribute("AXRole"));
}

TEST_F(Tree, ElementsReadFromAnElementKeepItsTimeout) {
  auto root = app(4242);
  auto window = child(root, Role::window, "w");
  child(window, Role::button, "b");
  a11y->set_focused(window);
  ax::Element system = ax::Element::system_wide(desktop);
  // Set once on the system-wide element. It must carry over to the focused window and from there
  // to the window's children.
  system.set_timeout(100ms);
  auto focused = std::get<ax::Element>(*system.attribute("AXFocusedUIElement"));
  // The titles are not used. Reading them makes the children send requests of their own, so that
  // the loop below has these to check as well.
  for (const ax::Element& c : focused.children()) c.string("AXTitle");
  auto requests = a11y->requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_EQ(r.timeout, 100ms) << r.op;
}

TEST_F(Tree, UnansweredRequestsGiveNothing) {
  auto root = app(4242);
  FakeElement hung;
  hung.role = Role::text_field;
  hung.text = "x";
  // The element exists but does not answer, so even its known role and text read as none.
  hung.unresponsive = true;
  auto h = a11y->add(hung, root);
  ax::Element e = element(h);
  EXPECT_FALSE(e.attribute("AXRole"));
  EXPECT_FALSE(e.attribute("AXValue"));
  EXPECT_TRUE(e.children().empty());
  EXPECT_FALSE(e.press());
  // The parent is an application, but the search finds nothing when it starts from an element that
  // gives no answer.
  EXPECT_FALSE(e.ancestor("AXApplication"));
}

TEST(AxWithoutFacility, EveryReadGivesNothing) {
  // No facility is installed in this program, so there is nothing to ask, and reads must still
  // return quietly.
  platform::fake::FakeApp desktop;
  ax::Element system = ax::Element::system_wide(desktop);
  EXPECT_FALSE(system.attribute("AXFocusedUIElement"));
  EXPECT_FALSE(ax::Element::application(desktop, 1).string("AXTitle"));
}

TEST(AxWaitFor, ReturnsAtOnceOnSuccessAndPollsEvery100msUntilTheLimit) {
  // A clock of the test's own, which stands still until the sleep below moves it.
  auto now = std::chrono::steady_clock::time_point{};
  int sleeps = 0;
  ax::Waiting waiting;
  waiting.now = [&] { return now; };
  // Moves the clock on instead of sleeping, so the 3 seconds pass at once. If it did not, the time
  // limit would never be reached.
  waiting.sleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, 100ms);
    ++sleeps;
    now += d;
  };

  int checks = 0;
  auto at_once = ax::wait_for(3s, [&] { ++checks; return std::optional<int>(7); }, waiting);
  EXPECT_EQ(at_once, 7);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(sleeps, 0);

  checks = 0;
  auto never = ax::wait_for(3s, [&] { ++checks; return std::optional<int>(); }, waiting);
  EXPECT_FALSE(never);
  // One check at the start and one after each of the 30 sleeps of 100 ms, the last of them exactly
  // at the 3 second limit.
  EXPECT_EQ(checks, 31);

  checks = 0;
  // Fails twice and succeeds on the third check, well within the limit. The result type follows
  // the function passed in, here a string.
  auto third = ax::wait_for(3s, [&] { return ++checks == 3 ? std::optional<std::string>("row") : std::nullopt; },
                            waiting);
  EXPECT_EQ(third, "row");
}

}  // namespace
