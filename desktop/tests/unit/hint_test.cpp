// The text-field hint: shown once the focus has rested 400 ms in another program's text field,
// not moved while the same field keeps the focus, hidden when the focus leaves text fields,
// never for password fields, off with the setting or an unfinished set-up, and left to the
// dictation while one runs.
#include "core/hint.hpp"

#include "tests/unit/desktop_screen_fixture.hpp"

namespace testing_screen {
namespace {

using namespace std::chrono_literals;

struct Hint : Screen {
  hint::imp::Watcher watcher;
  std::chrono::steady_clock::time_point now{};

  void SetUp() override {
    Screen::SetUp();
    app.set_monitors({monitor("primary", Rect{0, 0, 1920, 1080}, 1, true)});
  }
  // One turn of the watcher a quarter second after the last.
  void turn() {
    now += hint::kTurn;
    hint::imp::turn(app, watcher, now);
  }
  size_t hints_sent() {
    size_t n = 0;
    for (const auto& e : page_events())
      if (e.find(R"("state":"hint")") != std::string::npos) ++n;
    return n;
  }
  bool shown() { return window().is_visible(); }
  void set(std::function<void(settings::Settings&)> change) {
    auto s = settings::load(app);
    change(s);
    ASSERT_TRUE(settings::save(app, s));
  }
};

TEST_F(Hint, ShowsAfterTheFieldHadTheFocusForFourHundredMillisecondsAndStaysPut) {
  focus_field(Rect{300, 400, 0, 18});
  turn();  // first seen
  turn();  // 250 ms
  EXPECT_EQ(hints_sent(), 0u);
  EXPECT_FALSE(shown());
  turn();  // 500 ms
  EXPECT_EQ(hints_sent(), 1u);
  EXPECT_TRUE(shown());
  EXPECT_EQ(page_events().back(), R"(indicator {"state":"hint","shortcut":"Control+Alt+KeyD"})");

  // Typing in the same field: nothing is sent or moved again.
  size_t calls = window_calls().size();
  for (int i = 0; i < 4; ++i) turn();
  EXPECT_EQ(hints_sent(), 1u);
  EXPECT_EQ(window_calls().size(), calls);
}

TEST_F(Hint, AnotherFieldKeepsTheHintUntilItsOwnTurnAndLeavingTextFieldsHidesIt) {
  focus_field(Rect{300, 400, 0, 18});
  for (int i = 0; i < 3; ++i) turn();
  ASSERT_TRUE(shown());
  focus_field(Rect{300, 600, 0, 18});
  turn();
  EXPECT_TRUE(shown()) << "the hint stays where it was while the new field settles";
  EXPECT_EQ(hints_sent(), 1u);
  turn();
  turn();
  EXPECT_EQ(hints_sent(), 2u);

  // Focus on something that is not a text field: hidden at the next turn.
  FakeElement button;
  button.role = Role::button;
  button.pid = kEditorPid;
  fakes.accessibility->set_focused(fakes.accessibility->add(button, editor_window));
  turn();
  EXPECT_FALSE(shown());
}

TEST_F(Hint, NeverForPasswordFieldsOrWithTheSettingOffOrSetUpUnfinished) {
  struct Case {
    std::string name;
    Role role;
    std::function<void(settings::Settings&)> change;
  };
  const std::vector<Case> cases = {
      {"password field", Role::password_text, [](settings::Settings&) {}},
      {"hint turned off", Role::text_field, [](settings::Settings& s) { s.dictation_hint = false; }},
      {"set-up not finished", Role::text_field, [](settings::Settings& s) { s.onboarded = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set([](settings::Settings& s) {
      s.dictation_hint = true;
      s.onboarded = true;
    });
    // A hint showing for an ordinary field first, so that hiding it is seen too.
    focus_field(Rect{300, 400, 0, 18});
    watcher = {};
    for (int i = 0; i < 3; ++i) turn();
    ASSERT_TRUE(shown());
    size_t before = hints_sent();
    set(c.change);
    focus_field(Rect{300, 400, 0, 18}, c.role);
    for (int i = 0; i < 4; ++i) turn();
    EXPECT_FALSE(shown());
    EXPECT_EQ(hints_sent(), before);
  }
}

TEST_F(Hint, ADictationOwnsTheWindowAndTheFieldCountsAsNewAfterIt) {
  focus_field(Rect{300, 400, 0, 18});
  for (int i = 0; i < 3; ++i) turn();
  ASSERT_EQ(hints_sent(), 1u);
  dictating(true);
  for (int i = 0; i < 3; ++i) turn();
  EXPECT_EQ(hints_sent(), 1u);
  EXPECT_FALSE(watcher.visible);
  dictating(false);
  turn();
  turn();
  EXPECT_EQ(hints_sent(), 1u) << "the same field is seen anew and waits its 400 ms";
  turn();
  EXPECT_EQ(hints_sent(), 2u);
}

TEST_F(Hint, ProgramsWithoutTextFieldsAreAskedOnceToTurnOnAccessibility) {
  FakeElement button;
  button.role = Role::button;
  button.pid = kEditorPid;
  fakes.accessibility->set_focused(fakes.accessibility->add(button, editor_window));
  turn();
  EXPECT_EQ(watcher.woken, (std::set<int32_t>{kEditorPid}));
  turn();
  turn();
  EXPECT_EQ(watcher.woken.size(), 1u);
  EXPECT_FALSE(shown());
}

}  // namespace
}  // namespace testing_screen
