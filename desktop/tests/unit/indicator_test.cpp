// The indicator: which display it stands on and where (caret, window, pointer or none; work
// areas side by side, scaled, left of the primary), fitting the page's width, showing for a
// dictation, following the status and the focus, the hint's turns on the same window and the
// page's commands.
#include "core/indicator.hpp"

#include "core/commands.hpp"
#include "tests/unit/desktop_screen_fixture.hpp"

namespace testing_screen {
namespace {

using indicator::imp::placement;

// Primary 1920x1080 at the origin; a second display to its right, drawn at scale 2 (its frame
// is in logical points like every other); a third to the left of the primary.
const Monitor kPrimary = monitor("primary", Rect{0, 0, 1920, 1080}, 1, true);
const Monitor kRight = monitor("right", Rect{1920, 0, 1280, 800}, 2);
const Monitor kLeft = monitor("left", Rect{-1600, 200, 1600, 900});

struct PlaceCase {
  std::string name;
  std::vector<Monitor> monitors;
  caret::Location anchor;
  std::vector<std::string> calls;  // the window's size and position, none when nothing changes
  std::optional<platform::Point> pointer;  // where the mouse pointer is, when the desktop says
};

TEST_F(Screen, PlacementStandsAtTheBottomCentreOfTheAnchorsDisplay) {
  const std::vector<PlaceCase> cases = {
      {"caret on the primary", {kPrimary, kRight}, caret::Caret{Rect{300, 400, 0, 18}},
       {"size:440,40", "position:740,1024"}},
      {"caret on a scaled display to the right", {kPrimary, kRight}, caret::Caret{Rect{2400, 300, 0, 18}},
       {"size:440,40", "position:2340,744"}},
      {"caret on a display left of the primary (negative coordinates)", {kPrimary, kLeft, kRight},
       caret::Caret{Rect{-900, 700, 0, 18}}, {"size:440,40", "position:-1020,1044"}},
      {"primary listed last is still the fallback", {kRight, kLeft, kPrimary}, caret::Caret{Rect{9000, 9000, 0, 18}},
       {"size:440,40", "position:740,1024"}},
      {"caret centre on the right edge belongs to the next display", {kPrimary, kRight},
       caret::Caret{Rect{1910, 500, 20, 18}}, {"size:440,40", "position:2340,744"}},
      {"caret centre on the bottom edge of the work area is outside it", {kPrimary},
       caret::Caret{Rect{300, 1071, 0, 18}}, {"size:440,40", "position:740,1024"}},
      {"no caret: the frontmost window's display", {kPrimary, kRight}, caret::Window{Rect{2000, 100, 800, 600}},
       {"size:440,40", "position:2340,744"}},
      {"no anchor: the primary", {kLeft, kPrimary}, std::monostate{}, {"size:440,40", "position:740,1024"}},
      {"no anchor: the display that holds the pointer", {kPrimary, kRight, kLeft}, std::monostate{},
       {"size:440,40", "position:-1020,1044"}, platform::Point{-10, 600}},
      {"no anchor, pointer off every display: the primary", {kPrimary, kRight}, std::monostate{},
       {"size:440,40", "position:740,1024"}, platform::Point{5000, 5000}},
      {"a caret wins over the pointer", {kPrimary, kRight}, caret::Caret{Rect{300, 400, 0, 18}},
       {"size:440,40", "position:740,1024"}, platform::Point{2400, 300}},
      {"no display information: the window stays", {}, caret::Caret{Rect{300, 400, 0, 18}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeApp fresh{platform::Paths{data.path(), {}, {}, {}}};
    fresh.set_monitors(c.monitors);
    fresh.set_pointer(c.pointer);
    indicator::imp::reset_placement();
    auto& w = static_cast<platform::fake::FakeWindow&>(*fresh.window("indicator"));
    indicator::place(fresh, w, c.anchor);
    EXPECT_EQ(w.calls(), c.calls);
    EXPECT_EQ(placement().placed, !c.calls.empty());
  }
}

TEST_F(Screen, FitClampsAndRoundsUpAndOnlyResizesOncePlaced) {
  app.set_monitors({kPrimary});
  struct Case {
    double asked, width;
  };
  for (auto c : {Case{12, 40}, Case{600, 440}, Case{101.2, 102}, Case{40, 40}, Case{-5, 40}}) {
    indicator::fit(app, c.asked);
    EXPECT_EQ(placement().width, c.width) << c.asked;
  }
  EXPECT_TRUE(window_calls().empty()) << "a fit before the first placement only stores the width";

  // A display centred on x = 0 puts the window's centre at 0: it is placed all the same.
  app.set_monitors({monitor("centred", Rect{-640, -800, 1280, 800}, 1, true)});
  indicator::anchor_to_line(app, Rect{0, -400, 0, 18});
  EXPECT_EQ(placement().x, 0);
  indicator::fit(app, 101.2);
  auto calls = window_calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"size:102,40", "position:-51,-56"}));
  // The page reports its width again at every state change: the same width leaves the window
  // alone (resizing it holds the main thread while the page draws anew).
  indicator::fit(app, 101.7);
  EXPECT_EQ(window_calls().size(), calls.size());
}

TEST_F(Screen, ShowForADictationPlacesByTheCaretAndShowsWithoutFocus) {
  app.set_monitors({kPrimary, kRight});
  focus_field(Rect{2500, 300, 0, 18});
  dictating(true);
  indicator::show(app);
  EXPECT_TRUE(indicator::LIVE);
  EXPECT_EQ(page_events(), (std::vector<std::string>{R"(indicator {"state":"recording"})"}));
  EXPECT_EQ(window_calls(), (std::vector<std::string>{"size:440,40", "position:2340,744", "show"}));

  // Without a dictation (it ended before its output start got here) nothing is shown.
  dictating(false);
  window().hide();
  indicator::show(app);
  EXPECT_FALSE(indicator::LIVE);
  EXPECT_FALSE(window().is_visible());
}

TEST_F(Screen, StatusChangesResetOrKeepTheWindow) {
  app.set_monitors({kPrimary});
  dictating(true);
  indicator::show(app);
  app.clear_events();
  indicator::update(app, dictation::Status::recording());
  indicator::update(app, dictation::Status::transcribing());
  EXPECT_TRUE(window().is_visible()) << "transcribing leaves the window as it is";
  EXPECT_TRUE(indicator::LIVE);
  for (const auto& end : {dictation::Status::idle(), dictation::Status::done("x"), dictation::Status::error("e")}) {
    window().show();
    indicator::LIVE = true;
    indicator::update(app, end);
    EXPECT_FALSE(indicator::LIVE);
    EXPECT_FALSE(window().is_visible());
  }
  EXPECT_EQ(page_events(), (std::vector<std::string>{R"(indicator {"state":"transcribing"})", R"(indicator {"state":"idle"})",
                                                     R"(indicator {"state":"idle"})", R"(indicator {"state":"idle"})"}));

  // A hidden window stays hidden when transcribing is announced.
  indicator::update(app, dictation::Status::transcribing());
  EXPECT_FALSE(window().is_visible());
}

TEST_F(Screen, HintShowsTheShortcutOutsideDictationsOnly) {
  app.set_monitors({kPrimary, kRight});
  dictating(true);
  indicator::show_hint(app, Rect{2500, 300, 0, 18});
  indicator::hide_hint(app);
  EXPECT_TRUE(page_events().empty());
  EXPECT_TRUE(window_calls().empty());

  dictating(false);
  indicator::show_hint(app, Rect{2500, 300, 0, 18});
  EXPECT_EQ(page_events(), (std::vector<std::string>{R"(indicator {"state":"hint","shortcut":"Control+Alt+KeyD"})"}));
  EXPECT_EQ(window_calls(), (std::vector<std::string>{"size:440,40", "position:2340,744", "show"}));
  indicator::hide_hint(app);
  EXPECT_FALSE(window().is_visible());
}

TEST_F(Screen, FollowPlacesAgainOnlyWhenTheFocusChangesDuringADictation) {
  app.set_monitors({kPrimary, kRight});
  auto first = focus_field(Rect{300, 400, 0, 18});
  std::optional<caret::Frontmost> last;
  indicator::imp::follow_turn(app, last);  // not dictating: remembered, not placed
  ASSERT_TRUE(last);
  EXPECT_TRUE(window_calls().empty());

  dictating(true);
  indicator::imp::follow_turn(app, last);  // nothing changed
  fakes.accessibility->update(editor, [](FakeElement& e) { e.name = "Editor — another document"; });
  indicator::imp::follow_turn(app, last);  // only the title changed
  EXPECT_TRUE(window_calls().empty());

  // The focus moves to a field on the right-hand display: the indicator follows it there.
  focus_field(Rect{2500, 300, 0, 18});
  indicator::imp::follow_turn(app, last);
  EXPECT_EQ(window_calls(), (std::vector<std::string>{"size:440,40", "position:2340,744"}));

  // Back to the first field, caret moved inside the same field on the primary.
  fakes.accessibility->set_focused(first);
  indicator::imp::follow_turn(app, last);
  auto calls = window_calls();
  EXPECT_EQ(calls.back(), "position:740,1024");
}

TEST_F(Screen, TheIndicatorPagesCommandsFitTheWindowAndTellTheLastState) {
  commands::Table table;
  indicator::register_commands(table);
  auto call = [&](std::string command, std::string window, mivona::Json args) {
    auto reply = std::make_shared<platform::fake::FakeResponder>();
    platform::Invocation inv{std::move(command), std::move(window), std::move(args), {}, reply};
    EXPECT_TRUE(app.run_on_main([&] { table.handle(app, std::move(inv)); }));
    return reply->wait();
  };
  EXPECT_EQ(std::get<0>(call("indicator_fit", "indicator", {{"width", 101.2}})), nullptr);
  EXPECT_EQ(placement().width, 102);
  EXPECT_EQ(std::get<2>(call("indicator_fit", "main", {{"width", 50}})), "Command indicator_fit not allowed on window main");
  EXPECT_EQ(std::get<2>(call("indicator_fit", "indicator", {{"width", "wide"}})).rfind("invalid args `width` for command `indicator_fit`", 0), 0u);
  EXPECT_EQ(placement().width, 102);

  // A page that loads late asks for what it was last told: nothing yet, then a failure that
  // was shown before it listened, then the end of a dictation.
  auto state = [&] { return std::get<0>(call("indicator_state", "indicator", mivona::Json::object())).dump(); };
  EXPECT_EQ(state(), R"({"state":"idle"})");
  app.set_monitors({kPrimary});
  indicator::show_failure(app, "Couldn't start recording: speech engine isn't running");
  EXPECT_EQ(state(), R"({"state":"error","message":"Couldn't start recording: speech engine isn't running"})");
  indicator::update(app, dictation::Status::idle());
  EXPECT_EQ(state(), R"({"state":"idle"})");
  EXPECT_EQ(std::get<2>(call("indicator_state", "main", mivona::Json::object())), "Command indicator_state not allowed on window main");
}

}  // namespace
}  // namespace testing_screen
