// The text-field hint: shown once the focus has rested 400 ms in another program's text field,
// not moved while the same field keeps the focus, hidden when the focus leaves text fields,
// never for password fields, off with the setting or an unfinished set-up, and left to the
// dictation while one runs. The tests play the watcher's thread: a turn for each focus change
// the accessibility fake tells of, and one when the wait a turn asked for is over; no other.
#include "core/hint.hpp"

#include <thread>

#include "core/commands.hpp"
#include "core/settings_commands.hpp"
#include "tests/unit/desktop_screen_fixture.hpp"

namespace testing_screen {
namespace {

using namespace std::chrono_literals;

struct Hint : Screen {
  hint::imp::Watcher watcher;
  std::chrono::steady_clock::time_point now{};
  std::optional<std::chrono::steady_clock::time_point> due;  // the turn the last one asked for
  bool woken = false;
  int turns = 0;

  void SetUp() override {
    Screen::SetUp();
    app.set_monitors({monitor("primary", Rect{0, 0, 1920, 1080}, 1, true)});
    fakes.accessibility->on_focus_change([this] { woken = true; });
  }
  void turn() {
    ++turns;
    woken = false;
    auto next = hint::imp::turn(app, watcher, now);
    due.reset();
    if (next) due = now + *next;
  }
  // Lets `d` pass as the watcher's thread would: first a turn for a wake that came, then one
  // whenever an asked-for wait is over.
  void pass(std::chrono::milliseconds d) {
    const auto end = now + d;
    for (;;) {
      if (woken) turn();
      else if (due && *due <= end) {
        now = *due;
        turn();
      } else break;
    }
    now = end;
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
  // The hint turned on, the set-up finished and an ordinary field focused: where a hint shows.
  void focus_ordinary_field() {
    set([](settings::Settings& s) {
      s.dictation_hint = true;
      s.onboarded = true;
    });
    focus_field(Rect{300, 400, 0, 18});
  }
};

TEST_F(Hint, ShowsAfterTheFieldHadTheFocusForFourHundredMillisecondsAndStaysPut) {
  focus_field(Rect{300, 400, 0, 18});
  ASSERT_TRUE(woken) << "the focus change woke the watcher";
  pass(399ms);
  EXPECT_EQ(hints_sent(), 0u);
  EXPECT_FALSE(shown());
  pass(1ms);
  EXPECT_EQ(hints_sent(), 1u);
  EXPECT_TRUE(shown());
  EXPECT_EQ(page_events().back(), R"(indicator {"state":"hint","shortcut":"Control+Alt+KeyD"})");
  EXPECT_EQ(turns, 2) << "one turn for the focus change, one when its 400 ms were over";

  // Typing in the same field: nothing wakes the watcher, and a wake moves nothing either.
  size_t calls = window_calls().size();
  fakes.accessibility->clear_requests();
  pass(1h);
  EXPECT_EQ(turns, 2);
  EXPECT_TRUE(fakes.accessibility->requests().empty()) << "the watcher asked while the focus stayed put";
  woken = true;
  pass(0ms);
  EXPECT_EQ(hints_sent(), 1u);
  EXPECT_EQ(window_calls().size(), calls);
}

TEST_F(Hint, AnotherFieldKeepsTheHintUntilItsOwnTurnAndLeavingTextFieldsHidesIt) {
  focus_field(Rect{300, 400, 0, 18});
  pass(1s);
  ASSERT_TRUE(shown());
  focus_field(Rect{300, 600, 0, 18});
  pass(399ms);
  EXPECT_TRUE(shown()) << "the hint stays where it was while the new field settles";
  EXPECT_EQ(hints_sent(), 1u);
  pass(1ms);
  EXPECT_EQ(hints_sent(), 2u);

  // Focus on something that is not a text field: hidden at once.
  FakeElement button;
  button.role = Role::button;
  button.pid = kEditorPid;
  fakes.accessibility->set_focused(fakes.accessibility->add(button, editor_window));
  pass(0ms);
  EXPECT_FALSE(shown());

  // A new field, and out of text fields again before its 400 ms are over: hidden, and the
  // turn its wait asked for shows nothing.
  focus_field(Rect{300, 400, 0, 18});
  pass(1s);
  ASSERT_TRUE(shown());
  focus_field(Rect{300, 600, 0, 18});
  pass(200ms);
  fakes.accessibility->set_focused(fakes.accessibility->add(button, editor_window));
  pass(1s);
  EXPECT_FALSE(shown());
  EXPECT_EQ(hints_sent(), 3u);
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
    // A hint showing for an ordinary field first, so that hiding it is seen too.
    focus_ordinary_field();
    watcher = {};
    pass(1s);
    ASSERT_TRUE(shown());
    size_t before = hints_sent();
    set(c.change);
    focus_field(Rect{300, 400, 0, 18}, c.role);
    pass(1s);
    EXPECT_FALSE(shown());
    EXPECT_EQ(hints_sent(), before);
  }
}

TEST_F(Hint, ADictationOwnsTheWindowAndTheFieldCountsAsNewAfterIt) {
  focus_field(Rect{300, 400, 0, 18});
  pass(1s);
  ASSERT_EQ(hints_sent(), 1u);
  // A dictation's status change wakes the watcher (by hand here: the probe sets no status);
  // from then on it looks every 250 ms until the dictation is over.
  dictating(true);
  woken = true;
  pass(1s);
  EXPECT_EQ(hints_sent(), 1u);
  EXPECT_FALSE(watcher.visible);
  dictating(false);
  pass(hint::kTurn);
  pass(399ms);
  EXPECT_EQ(hints_sent(), 1u) << "the same field is seen anew and waits its 400 ms";
  pass(1ms);
  EXPECT_EQ(hints_sent(), 2u);
  const int after = turns;
  pass(1h);
  EXPECT_EQ(turns, after) << "the watcher still looks after the dictation";
}

// Saving the hint's setting, or a change the set-up hears of, wakes the watcher (the real one,
// on its own thread), which hides the visible hint then; nothing else tells it.
TEST_F(Hint, SavingTheSettingAndSetUpChangesWakeTheWatcher) {
  auto eventually = [](auto pred) {
    const auto until = std::chrono::steady_clock::now() + 60s;  // only against a hang
    while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    return pred();
  };
  commands::Table table;
  settings_commands::register_commands(table);
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"the setting saved off", [&] {
         auto s = settings::load(app);
         s.dictation_hint = false;
         auto reply = std::make_shared<platform::fake::FakeResponder>();
         platform::Invocation inv{"save_settings", "main", mivona::Json{{"settings", mivona::Json(s)}}, {}, reply};
         ASSERT_TRUE(app.run_on_main([&] { table.handle(app, std::move(inv)); }));
         EXPECT_EQ(std::get<0>(reply->wait()), nullptr);
       }},
      {"set-up no longer complete", [&] {
         set([](settings::Settings& s) { s.onboarded = false; });  // the store alone tells nothing
         setup::refresh(app);
       }},
  };
  setup::install(app);  // the focus receiver, in place of the test's
  hint::start(app);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    focus_ordinary_field();
    ASSERT_TRUE(eventually([&] { return shown(); }));
    c.change();
    EXPECT_TRUE(eventually([&] { return !shown(); }));
  }
  hint::end(app);
}

TEST_F(Hint, ProgramsWithoutTextFieldsAreAskedOnceToTurnOnAccessibility) {
  FakeElement button;
  button.role = Role::button;
  button.pid = kEditorPid;
  const auto first = fakes.accessibility->add(button, editor_window);
  fakes.accessibility->set_focused(first);
  pass(0ms);
  EXPECT_EQ(watcher.woken, (std::set<int32_t>{kEditorPid}));
  fakes.accessibility->set_focused(fakes.accessibility->add(button, editor_window));
  pass(1s);
  fakes.accessibility->set_focused(first);
  pass(1s);
  EXPECT_EQ(watcher.woken.size(), 1u);
  EXPECT_EQ(turns, 3);
  EXPECT_FALSE(shown());
}

}  // namespace
}  // namespace testing_screen
