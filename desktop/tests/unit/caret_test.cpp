/*
 * Checks how the place of the text caret on the screen is found, and what is used when there is
 * none. The fixture installs a fake accessibility tree and a fake window list, and each test sets
 * the focus or the windows and asks one of the `caret::imp` steps or `caret::locate`. `locate`
 * joins the steps: the caret of the focused element first, then the frontmost window, then
 * nothing. The fake tree also records its requests, which lets tests check how many are made and
 * how long they may wait.
 */
#include "core/caret.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/accessibility/fake/fake_accessibility.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/windows/fake/fake_windows.hpp"

namespace {

using namespace std::chrono_literals;
using platform::accessibility::ElementRef;
using platform::Rect;
using platform::accessibility::Role;
using platform::accessibility::TextRange;
using platform::accessibility::fake::FakeAccessibility;
using platform::accessibility::fake::FakeElement;
using platform::windows::fake::FakeWindows;

const int32_t kOther = 4242;
// The real id of this process, since the code under test has to tell its own windows and fields
// from those of others.
const int32_t kOwn = static_cast<int32_t>(getpid());

// gtest builds a new fixture for each test, so focus, windows and recorded requests don't carry
// over. Within a test the added elements stay in the tree, and the focus decides which one is
// read.
struct Desktop : ::testing::Test {
  platform::fake::FakeApp desktop;
  std::shared_ptr<FakeAccessibility> a11y = std::make_shared<FakeAccessibility>();
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  ElementRef app, window;

  void SetUp() override {
    desktop.facilities().install<platform::accessibility::Accessibility>(a11y);
    desktop.facilities().install<platform::windows::Windows>(windows);
    FakeElement a;
    a.role = Role::application;
    a.name = "Editor";
    a.pid = kOther;
    app = a11y->add(a);
    FakeElement w;
    w.role = Role::window;
    window = a11y->add(w, app);
  }
  // Adds the element under the editor's window unless a parent is given, then moves the focus to
  // it, so a loop can call this once for each case.
  ElementRef focus(FakeElement e, std::optional<ElementRef> parent = std::nullopt) {
    auto ref = a11y->add(std::move(e), parent.value_or(window));
    a11y->set_focused(ref);
    return ref;
  }
};

// A caret has width 0 and shows as "128,204 0x16", which sets it apart from a selection such as
// "110,204 30x16".
std::string show(const std::optional<ScreenRect>& r) {
  if (!r) return "none";
  return fmt::format("{},{} {}x{}", r->x, r->y, r->width, r->height);
}

// The text has five characters, so caret offsets run from 0 to 5. Bounds are keyed by start and
// end: {2, 3} is the third character. A range left out of the map has no bounds to give.
FakeElement text_field(std::optional<TextRange> selection, std::map<std::pair<int64_t, int64_t>, Rect> bounds,
                       std::optional<Rect> extents = std::nullopt) {
  FakeElement e;
  e.role = Role::text_field;
  e.text = "hello";
  e.selection = selection;
  e.range_bounds = std::move(bounds);
  e.extents = extents;
  return e;
}

TEST_F(Desktop, CaretOfAnElementFollowsTheRulesInOrder) {
  // An answer of "100,200 0x24" comes from this rectangle, the field's own left edge, and not from
  // a character.
  const Rect field{100, 200, 300, 24};
  struct Case {
    std::string name;
    FakeElement element;
    std::string expected;
  };
  // A selection gives its own bounds. For a bare caret the empty range is tried, then the
  // character before, then the one after: at offset 3 the character before starts at 120 and is 8
  // wide, which puts the caret at 128. If none of these is usable, the field's left edge stands
  // in, provided the field is at most 48 tall.
  std::vector<Case> cases = {
      {"selection bounds are taken unchanged", text_field(TextRange{1, 4}, {{{1, 4}, Rect{110, 204, 30, 16}}}, field),
       "110,204 30x16"},
      {"caret inside: right edge of the character before",
       text_field(TextRange{3, 3}, {{{2, 3}, Rect{120, 204, 8, 16}}, {{3, 4}, Rect{128, 204, 9, 16}}}, field),
       "128,204 0x16"},
      {"caret at the start: left edge of the first character",
       text_field(TextRange{0, 0}, {{{0, 1}, Rect{104, 204, 8, 16}}}, field), "104,204 0x16"},
      {"caret at the end: right edge of the last character",
       text_field(TextRange{5, 5}, {{{4, 5}, Rect{140, 204, 7, 16}}}, field), "147,204 0x16"},
      {"bounds at (0, 0) count as none",
       text_field(TextRange{3, 3}, {{{3, 3}, Rect{0, 0, 0, 16}}, {{2, 3}, Rect{0, 0, 8, 16}}, {{3, 4}, Rect{130, 204, 8, 16}}},
                  field),
       "130,204 0x16"},
      {"bounds of height 0 count as none",
       text_field(TextRange{3, 3}, {{{2, 3}, Rect{120, 204, 8, 0}}, {{3, 4}, Rect{130, 204, 8, 0}}}, field),
       "100,200 0x24"},
      {"x 0 with y set is usable", text_field(TextRange{0, 0}, {{{0, 1}, Rect{0, 204, 8, 16}}}, field), "0,204 0x16"},
      {"empty single-line field: its own left edge", text_field(TextRange{0, 0}, {}, field), "100,200 0x24"},
      {"field exactly 48 tall still counts", text_field(TextRange{0, 0}, {}, Rect{100, 200, 300, 48}), "100,200 0x48"},
      {"empty field taller than 48: no caret", text_field(TextRange{0, 0}, {}, Rect{100, 200, 300, 49}), "none"},
      {"no selection readable: position rule", text_field(std::nullopt, {{{0, 1}, Rect{104, 204, 8, 16}}}, field),
       "100,200 0x24"},
      {"nothing readable", text_field(std::nullopt, {}, std::nullopt), "none"},
  };
  // In a plain field these bounds would give 128,204; here the field's own edge must come out, so
  // the caret doesn't tell how much has been typed.
  FakeElement password = text_field(TextRange{3, 3}, {{{2, 3}, Rect{120, 204, 8, 16}}}, field);
  password.role = Role::password_text;
  cases.push_back({"a password field shows no caret position inside it", password, "100,200 0x24"});

  for (Case& c : cases) {
    focus(c.element);
    EXPECT_EQ(show(caret::imp::caret(desktop)), c.expected) << c.name;
  }
}

TEST_F(Desktop, CaretAtTheEndAsksNoBoundsPastTheText) {
  // The caret stands after the fifth and last character, so no character follows it to ask about.
  focus(text_field(TextRange{5, 5}, {{{4, 5}, Rect{140, 204, 7, 16}}}));
  a11y->clear_requests();
  caret::imp::caret(desktop);
  int bounds_requests = 0;
  // The comparison adds 1 for a matching request and 0 for another.
  for (const auto& r : a11y->requests()) bounds_requests += r.op == "range_extents";
  EXPECT_EQ(bounds_requests, 2);  // the empty range, then the character before; never (5, 6)
}

TEST_F(Desktop, ReadsFromTheSystemWideElementWaitAtMostATenthOfASecond) {
  // With no character bounds the search goes on to the field's own rectangle, so those requests
  // are checked as well.
  focus(text_field(TextRange{0, 0}, {}, Rect{1, 2, 3, 20}));
  a11y->clear_requests();
  caret::locate(desktop);
  caret::imp::focused_field(desktop);
  caret::imp::frontmost(desktop);
  caret::imp::wake_frontmost_app(desktop, {});
  auto requests = a11y->requests();
  // With no requests recorded, the loop below would pass without checking a single timeout.
  ASSERT_GT(requests.size(), 5u);
  for (const auto& r : requests) EXPECT_EQ(r.timeout, 100ms) << r.op;
}

TEST_F(Desktop, FocusedFieldIsATextFieldOfAnotherApplication) {
  // A second application under this process's id, so that one case can focus a text field of our
  // own.
  FakeElement own_app;
  own_app.role = Role::application;
  own_app.pid = kOwn;
  auto own = a11y->add(own_app);
  auto own_window = a11y->add(FakeElement{.role = Role::window}, own);

  struct Case {
    std::string name;
    Role role;
    bool own_process;
    bool expected;
  };
  std::vector<Case> cases = {
      {"text field", Role::text_field, false, true},
      {"text area", Role::text_area, false, true},
      {"combo box", Role::combo_box, false, true},
      {"password field", Role::password_text, false, false},
      {"button", Role::button, false, false},
      {"web area", Role::web_document, false, false},
      {"label", Role::label, false, false},
      {"field in our own window", Role::text_field, true, false},
  };
  for (const Case& c : cases) {
    // The same readable caret is there in each case, so a refusal must come from the role or the
    // process and not from a missing position.
    FakeElement e = text_field(TextRange{0, 0}, {{{0, 1}, Rect{104, 204, 8, 16}}});
    e.role = c.role;
    auto ref = focus(e, c.own_process ? own_window : window);
    auto field = caret::imp::focused_field(desktop);
    EXPECT_EQ(field.has_value(), c.expected) << c.name;
    if (field) {
      // The answer has to be the element just focused, not a field left in the tree by an earlier
      // case.
      EXPECT_EQ(field->element.ref(), ref) << c.name;
      EXPECT_EQ(show(field->caret), "104,204 0x16") << c.name;
    }
  }
  // Several text fields are still in the tree; without the focus none of them counts.
  a11y->set_focused(std::nullopt);
  EXPECT_FALSE(caret::imp::focused_field(desktop));
}

TEST_F(Desktop, FocusedFieldWithoutCaretIsStillTheField) {
  // No selection, bounds or extents leave nothing to place a caret by. That empties `caret` but
  // must not lose the field.
  focus(text_field(std::nullopt, {}, std::nullopt));
  auto field = caret::imp::focused_field(desktop);
  ASSERT_TRUE(field);
  EXPECT_FALSE(field->caret);
}

TEST_F(Desktop, WakingTheFrontmostApplicationHappensOncePerProcess) {
  focus(text_field(TextRange{0, 0}, {}));
  // The caller passes the ids of processes already woken and gets back the id and title of a newly
  // woken one.
  auto woken = caret::imp::wake_frontmost_app(desktop, {});
  ASSERT_TRUE(woken);
  EXPECT_EQ(woken->first, kOther);
  EXPECT_EQ(woken->second, "Editor");
  EXPECT_FALSE(caret::imp::wake_frontmost_app(desktop, {kOther}));
  a11y->set_focused(std::nullopt);
  // The set is empty again, so the missing focus is what leaves nothing to wake.
  EXPECT_FALSE(caret::imp::wake_frontmost_app(desktop, {}));
}

TEST_F(Desktop, FrontmostNamesTheFocusedApplicationAndElement) {
  auto field = focus(text_field(TextRange{0, 0}, {}));
  auto f = caret::imp::frontmost(desktop);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pid, kOther);
  EXPECT_EQ(f->title, "Editor");
  ASSERT_TRUE(f->focused);
  EXPECT_EQ(f->focused->ref(), field);

  // The active window alone still names the application; no element has the focus.
  a11y->set_focused(std::nullopt);
  // This window lies under the editor in the tree, so the same process is expected as with the
  // focus.
  a11y->set_active_window(window);
  f = caret::imp::frontmost(desktop);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pid, kOther);
  EXPECT_FALSE(f->focused);

  // Neither a focus nor an active window is left to name an application by.
  a11y->set_active_window(std::nullopt);
  EXPECT_FALSE(caret::imp::frontmost(desktop));
}

// The process and the bounds are optional because a window may lack either, and the search has to
// cope with both.
platform::windows::WindowInfo win(uint64_t id, std::optional<int32_t> pid, bool ordinary, std::optional<Rect> bounds) {
  return platform::windows::WindowInfo{id, pid, ordinary, bounds, ""};
}

TEST_F(Desktop, FrontmostWindowSkipsOverlaysOwnWindowsAndWindowsWithoutBounds) {
  struct Case {
    std::string name;
    std::vector<platform::windows::WindowInfo> list;
    std::string expected;
  };
  const Rect good{50, 60, 800, 600};
  // The list is searched from its start and the first window that qualifies wins. Where a window
  // to be skipped has bounds and stands before a good one, they are 1,1 1x1, so a wrong pick shows
  // at once.
  std::vector<Case> cases = {
      {"the first ordinary window", {win(1, kOther, true, good), win(2, kOther, true, Rect{0, 0, 10, 10})},
       "50,60 800x600"},
      {"menus, panels and tooltips are skipped", {win(1, kOther, false, Rect{1, 1, 1, 1}), win(2, kOther, true, good)},
       "50,60 800x600"},
      {"our own windows (the indicator) are skipped", {win(1, kOwn, true, Rect{1, 1, 1, 1}), win(2, kOther, true, good)},
       "50,60 800x600"},
      {"a window that doesn't name its process is skipped",
       {win(1, std::nullopt, true, Rect{1, 1, 1, 1}), win(2, kOther, true, good)}, "50,60 800x600"},
      {"a window without bounds is skipped", {win(1, kOther, true, std::nullopt), win(2, kOther, true, good)},
       "50,60 800x600"},
      {"no qualifying window", {win(1, kOwn, true, good), win(2, kOther, false, good)}, "none"},
      {"empty list", {}, "none"},
  };
  for (const Case& c : cases) {
    windows->set(c.list);
    EXPECT_EQ(show(caret::imp::window(desktop)), c.expected) << c.name;
  }
  // A good window is listed before the failure is set, so the missing answer comes from the
  // failure and not from an empty list.
  windows->set({win(2, kOther, true, good)});
  windows->fail("couldn't open the X display");
  EXPECT_FALSE(caret::imp::window(desktop));
}

TEST_F(Desktop, LocateTellsCaretWindowAndNothingApart) {
  windows->set({win(1, kOther, true, Rect{50, 60, 800, 600})});
  // A caret and a window are both available here, and the caret wins.
  focus(text_field(TextRange{0, 0}, {{{0, 1}, Rect{104, 204, 8, 16}}}));
  auto location = caret::locate(desktop);
  // Fatal on a mismatch, because std::get throws when the variant holds another type.
  ASSERT_TRUE(std::holds_alternative<caret::Caret>(location));
  EXPECT_EQ(show(std::get<caret::Caret>(location).rect), "104,204 0x16");

  // A button yields no caret, which leaves the window.
  focus(FakeElement{.role = Role::button});
  location = caret::locate(desktop);
  ASSERT_TRUE(std::holds_alternative<caret::Window>(location));
  EXPECT_EQ(show(std::get<caret::Window>(location).rect), "50,60 800x600");

  // The button keeps the focus, so with the window gone neither answer remains.
  windows->set({});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(caret::locate(desktop)));
}

}  // namespace
