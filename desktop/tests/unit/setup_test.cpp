/*
 * Covers the program's set-up: the record that says whether it is complete, the event that reports
 * changes to that record, the ordered start-up steps, the exit and reopen handlers, and the
 * permission commands. Apart from one test on a bare FakeApp, the tests run on a ProgramSetup,
 * whose fakes are prepared before the call and inspected after it. Tests that run setup_app
 * themselves build the fixture with `false`. The order of the steps is taken from the log and
 * compared with kSteps, so that list has to change together with the sequence. Some effects arrive
 * later from other threads, and the tests poll for those with a time limit.
 */
#include "core/setup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/quitting.hpp"
#include "core/app_window.hpp"
#include "core/commands.hpp"
#include "core/model.hpp"
#include "core/permissions.hpp"
#include "core/shortcuts.hpp"
#include "program_setup_fixture.hpp"

namespace {

using mivona::Json;
using platform::permissions::Access;
using platform::shortcuts::fake::describe;
using program_setup_test::ProgramSetup;
using program_setup_test::key;

// The set-up's steps in the order the program logs them.
const std::vector<std::string> kSteps = {
    "activation policy", "application menu", "speech model", "settings: first run, migration, transcribe shortcut",
    "appearance", "shortcuts", "tray", "update cycle", "analytics", "account", "meeting detection",
    "input method", "indicator", "hint", "main window title", "engine web view", "device description",
    "quit handling", "clean-up status", "main window", "login item"};

// Any name not listed, "missing" among them, ends up as the missing status, so a misspelt state in
// a case table would silently test that one.
model::ModelStatus model_of(const std::string& state) {
  if (state == "ready") return model::ModelStatus::ready();
  if (state == "loading") return model::ModelStatus::loading();
  if (state == "downloading") return model::ModelStatus::downloading(0.5);
  if (state == "error") return model::ModelStatus::error("broken");
  return model::ModelStatus::missing();
}

// Sorted, because the tests care which shortcuts are held and not in what order they were
// registered. The names come from describe, which writes the key's code: the setting "Alt+Shift+T"
// shows up here as "Alt+Shift+KeyT".
std::vector<std::string> registered(ProgramSetup& s) {
  std::vector<std::string> out;
  for (auto k : s.keys->registered()) out.push_back(describe(k));
  std::sort(out.begin(), out.end());
  return out;
}

// Complete takes a granted microphone, a trusted process, a finished onboarding and a model that
// is ready or loading. The incomplete rows each break one of these and keep the rest, so a failing
// row points at its own condition. A loading model counts as complete, a downloading one doesn't.
TEST(SetupStatus, CompleteNeedsPermissionsModelAndOnboarding) {
  struct Case {
    Access microphone;
    bool trusted;
    const char* model;
    bool onboarded;
    bool complete;
  };
  const Case cases[] = {
      {Access::granted, true, "ready", false, false},
      {Access::granted, true, "loading", true, true},
      {Access::granted, true, "ready", true, true},
      {Access::granted, true, "error", true, false},
      {Access::granted, true, "downloading", true, false},
      {Access::granted, true, "missing", true, false},
      {Access::denied, true, "ready", true, false},
      {Access::undetermined, true, "ready", true, false},
      {Access::granted, false, "ready", true, false},
  };
  for (const auto& c : cases) {
    ProgramSetup s;
    s.permissions->set_microphone(c.microphone);
    s.permissions->set_trusted(c.trusted);
    s.set_model(model_of(c.model));
    s.settings.set({{"onboarded", c.onboarded}});
    auto st = setup::status(s.app);
    EXPECT_EQ(st.complete, c.complete) << c.model << " " << c.onboarded << " " << c.trusted;
    // Trust is a plain yes or no, so accessibility is reported here as granted or denied; the
    // microphone can also be undetermined.
    EXPECT_EQ(st.accessibility, c.trusted ? Access::granted : Access::denied);
  }
}

// The answer is compared as text, so the key order counts. `complete` is false although onboarding
// is done, because the model is still downloading.
TEST(SetupStatus, GetSetupAnswersTheRecordInItsKeyOrder) {
  ProgramSetup s;
  s.set_model(model::ModelStatus::downloading(0.5));
  s.settings.set({{"onboarded", true}});
  commands::Table table;
  setup::register_commands(table);
  auto reply = std::make_shared<platform::fake::FakeResponder>();
  platform::Invocation inv{"get_setup", "main", Json::object(), {}, reply};
  // The command is handled on the main thread and the reply awaited outside it, so a later answer
  // isn't blocked by the wait.
  s.on_main([&] { table.handle(s.app, std::move(inv)); });
  auto a = reply->wait();
  ASSERT_EQ(a.index(), 0u);
  EXPECT_EQ(std::get<0>(a).dump(),
            R"({"microphone":"granted","accessibility":"granted","model":{"state":"downloading","progress":0.5},)"
            R"("inputMethod":"unavailable","onboarded":true,"complete":false})");
}

// A bare app has no permissions, model or settings set up. Each part has to fall back to its
// incomplete value instead of failing, so asking early can't report a finished set-up by mistake.
TEST(SetupStatus, WithoutTheNeighboursEverythingReadsIncomplete) {
  platform::fake::FakeApp app;
  auto st = setup::status(app);
  EXPECT_EQ(setup::to_json(st).dump(),
            R"({"microphone":"undetermined","accessibility":"denied","model":{"state":"missing"},)"
            R"("inputMethod":"unavailable","onboarded":false,"complete":false})");
}

// The record's `complete` flag alone, as the hot paths read it, agrees with the full record.
TEST(SetupStatus, CompleteAloneAgreesWithTheRecord) {
  // 2 x 4 x 2 = 16 combinations, each on a fresh fixture so that no state carries over. The two
  // functions are compared with each other, not with fixed answers; the table test above holds
  // those.
  for (bool trusted : {true, false})
    for (const char* m : {"ready", "loading", "downloading", "error"})
      for (bool onboarded : {true, false}) {
        ProgramSetup s;
        s.permissions->set_trusted(trusted);
        s.set_model(model_of(m));
        s.settings.set({{"onboarded", onboarded}});
        EXPECT_EQ(setup::complete(s.app), setup::status(s.app).complete) << trusted << " " << m << " " << onboarded;
      }
}

// The main window hears of each change of the record as event `setup`, and of nothing else:
// a refresh that finds the record as it was sends nothing, nor does a model change that leaves
// completeness alone (the page follows event `model` for the model itself).
TEST(SetupEvent, TheMainWindowHearsEachChangeOnce) {
  ProgramSetup s;
  s.settings.set({{"onboarded", true}});
  auto sent = [&] { return s.app.events_named("setup"); };
  // Events arrive some time after the change, so this polls for up to 2500 x 2 ms = 5 seconds. It
  // returns the count instead of true, so an event too many fails the ASSERT_EQ just as a missing
  // one does.
  auto wait_for = [&](size_t n) {
    for (int i = 0; i < 2500 && sent().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return sent().size();
  };
  auto complete = [&](size_t i) { return sent().at(i).payload.at("complete").get<bool>(); };

  setup::refresh(s.app, true);
  ASSERT_EQ(wait_for(1), 1u);
  EXPECT_EQ(sent()[0].target, "main");
  EXPECT_EQ(sent()[0].payload.dump(),
            R"({"microphone":"granted","accessibility":"granted","model":{"state":"ready"},)"
            R"("inputMethod":"unavailable","onboarded":true,"complete":true})");

  s.permissions->set_trusted(false);  // the desktop tells of the change
  ASSERT_EQ(wait_for(2), 2u);
  EXPECT_FALSE(complete(1));
  EXPECT_EQ(sent()[1].payload.at("accessibility"), "denied");

  // If this sent an event, it would be number 2 in the list, with `complete` still false, and the
  // check on number 2 below would fail.
  setup::refresh(s.app);  // nothing changed
  s.permissions->set_trusted(true);
  ASSERT_EQ(wait_for(3), 3u);
  EXPECT_TRUE(complete(2));

  model::set_status(s.app, model::ModelStatus::downloading(0.3));
  ASSERT_EQ(wait_for(4), 4u);
  EXPECT_FALSE(complete(3));
  // Going from downloading to error leaves `complete` at false, so no event is due. The next event
  // comes from the microphone change and still shows the state "error": the record is sent whole,
  // as it stands at that moment.
  model::set_status(s.app, model::ModelStatus::error("broken"));  // still incomplete
  s.permissions->set_microphone(Access::denied);
  ASSERT_EQ(wait_for(5), 5u);
  EXPECT_EQ(sent()[4].payload.at("microphone"), "denied");
  EXPECT_EQ(sent()[4].payload.at("model").at("state"), "error");
}

// The input method's step goes on as a task after the set-up returns: its warnings, once logged.
std::vector<std::string> input_method_warnings(ProgramSetup& s) {
  // Waits up to 5 seconds. If the warning never comes, the returned list is empty and the caller's
  // comparison fails, so the test can't hang.
  for (int i = 0; i < 2500 && s.recorded({"warning input method"}).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return s.recorded({"warning input method"});
}

TEST(SetupSequence, RunsEveryStepInOrder) {
  ProgramSetup s(false);
  ASSERT_TRUE(s.on_main([&] { return setup::setup_app(s.app); }));
  EXPECT_EQ(s.steps(), kSteps);
  // The tray icon was made and shows the idle status; the resources hold no input method.
  ASSERT_TRUE(s.tray->created());
  // Just the last tray line is checked, since the status may be set more than once during the
  // set-up. It asks to finish the set-up because nothing has marked this fresh fixture as
  // onboarded.
  EXPECT_EQ(s.recorded({"tray "}).back(), "tray status Finish setup to start dictating");
  EXPECT_EQ(input_method_warnings(s),
            (std::vector<std::string>{
                "warning input method unavailable: input method missing from the app bundle: MivonaIME"}));
  auto calls = s.shell->calls();
  // Guards the two index reads below; without it a missing call would read past the end of the
  // list.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "presence accessory");
  EXPECT_EQ(calls[1], "menu");
  // The app hands out its general window type, and the title can be read back only from the fake
  // one.
  EXPECT_EQ(static_cast<platform::fake::FakeWindow*>(s.app.window("main"))->title(), "Mivona");
}

TEST(SetupSequence, FirstRunStoresTheFirstFreeShortcutsAndShowsTheWindow) {
  ProgramSetup s(false);
  // Both bindings belong to the desktop. Alt+Space being taken pushes the dictation shortcut on to
  // Alt+Shift+Space.
  s.bindings->set({{key("Alt+Space"), "Activate the window menu"}, {key("Control+Alt+T"), "Terminal"}});
  ASSERT_TRUE(s.on_main([&] { return setup::setup_app(s.app); }));
  Json stored = s.settings.get();
  EXPECT_EQ(stored["shortcut"], "Alt+Shift+Space");
  EXPECT_EQ(stored["transcribeShortcut"], "Alt+Shift+T");
  // Checks the keys actually registered, not just the stored text, so settings and live shortcuts
  // have to agree.
  EXPECT_EQ(registered(s), (std::vector<std::string>{"Alt+Shift+KeyT", "Alt+Shift+Space"}));
  EXPECT_TRUE(s.app.window("main")->is_visible());
  // launchAtLogin is on by default: the login item is made at every start.
  EXPECT_TRUE(s.autostart->is_enabled());
}

// A stored dictation shortcut is left alone, and the transcribe shortcut is chosen only when none
// is stored.
TEST(SetupSequence, StoredSettingsAreKeptAndAMissingTranscribeShortcutIsFilled) {
  struct Case {
    const char* transcribe;
    const char* expected;
  };
  const Case cases[] = {{"", "Alt+Shift+T"}, {"Control+Alt+Y", "Control+Alt+Y"}};
  for (const auto& c : cases) {
    ProgramSetup s(false);
    s.settings.set({{"shortcut", "Control+Alt+Space"}, {"transcribeShortcut", c.transcribe}, {"launchAtLogin", false}});
    ASSERT_TRUE(s.on_main([&] { return setup::setup_app(s.app); }));
    EXPECT_EQ(s.settings.get()["shortcut"], "Control+Alt+Space");
    EXPECT_EQ(s.settings.get()["transcribeShortcut"], c.expected);
    // The dereference looks at the first character, which is the terminator for an empty text.
    // Filling in the shortcut costs one write; a complete record costs none, so an ordinary start
    // leaves the file as it was.
    EXPECT_EQ(s.settings.file()->writes(), *c.transcribe ? 0u : 1u);
    EXPECT_FALSE(s.autostart->is_enabled());
    EXPECT_TRUE(s.autostart->calls().empty()) << "login item touched while launchAtLogin is off";
  }
}

// Storing settings, registering shortcuts and making the login item all fail at once here. The
// set-up must still succeed, run its full list of steps and show the window, which is where the
// user can put things right.
TEST(SetupSequence, LoggedFailuresDontStopTheSetUp) {
  ProgramSetup s(false);
  s.settings.file()->fail_writes("disk full");
  s.keys->refuse_all(true);
  s.autostart->fail_with("read-only file system");
  ASSERT_TRUE(s.on_main([&] { return setup::setup_app(s.app); }));
  // The input method's failure is logged too, and every step still ran.
  EXPECT_EQ(input_method_warnings(s).size(), 1u);
  EXPECT_EQ(s.steps(), kSteps);
  EXPECT_TRUE(s.app.window("main")->is_visible());
}

// Unlike the failures above, these two end the set-up with an error. The log includes the failing
// step itself and nothing after it.
TEST(SetupSequence, MenuAndTrayFailuresAreFatal) {
  {
    ProgramSetup s(false);
    s.shell->fail_menu("no menu bar");
    auto r = s.on_main([&] { return setup::setup_app(s.app); });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("no menu bar"), std::string::npos);
    EXPECT_EQ(s.steps(), (std::vector<std::string>{"activation policy", "application menu"}));
  }
  {
    ProgramSetup s(false);
    s.tray->fail_from_now();
    auto r = s.on_main([&] { return setup::setup_app(s.app); });
    ASSERT_FALSE(r);
    // outer() gives just the outermost message, the context added around the tray's own error. The
    // menu case searches full() instead, which holds the cause as well.
    EXPECT_EQ(r.error().outer(), "couldn't create the tray");
    // The first seven entries of kSteps end with "tray". Adding a step before the tray means
    // raising this number.
    EXPECT_EQ(s.steps(), std::vector<std::string>(kSteps.begin(), kSteps.begin() + 7)) << "stopped at the tray";
  }
}

// The window stays hidden only if both hold: the --background argument and a complete set-up. The
// fixture's permissions and model already count as complete, so `onboarded` alone decides the
// second part.
TEST(SetupSequence, MainWindowStaysHiddenOnlyForALoginLaunchWithCompleteSetUp) {
  struct Case {
    bool background;
    bool onboarded;
    bool shown;
  };
  const Case cases[] = {{true, true, false}, {true, false, true}, {false, true, true}, {false, false, true}};
  for (const auto& c : cases) {
    ProgramSetup s(false);
    // Has to be managed before setup_app runs, because the set-up decides from these arguments
    // whether to show the window.
    s.app.manage(std::make_shared<app_window::ProcessArgs>(app_window::ProcessArgs{
        c.background ? std::vector<std::string>{"mivona-desktop", "--background"} : std::vector<std::string>{"mivona-desktop"}}));
    s.settings.set({{"onboarded", c.onboarded}});
    ASSERT_TRUE(s.on_main([&] { return setup::setup_app(s.app); }));
    EXPECT_EQ(s.app.window("main")->is_visible(), c.shown) << c.background << " " << c.onboarded;
    // Presence follows the window: regular while it is shown, accessory while the program runs
    // without one.
    EXPECT_EQ(s.shell->presence(), c.shown ? platform::shell::Presence::regular : platform::shell::Presence::accessory);
  }
}

TEST(SetupSequence, RunsWithoutATrayFacility) {
  ProgramSetup s(false);
  // Installing null takes the facility away from the app, while s.tray still points to the fake.
  // That lets the test check at the end that no icon was made on it.
  s.app.facilities().install<platform::tray::Tray>(nullptr);
  ASSERT_TRUE(s.on_main([&] { return setup::setup_app(s.app); }));
  EXPECT_EQ(registered(s), (std::vector<std::string>{"Alt+Shift+KeyT", "Alt+Space"}));
  EXPECT_TRUE(s.app.window("main")->is_visible());
  EXPECT_FALSE(s.tray->created());
  // The tray step is still logged without a tray, so the number of steps doesn't change.
  EXPECT_EQ(s.steps().size(), kSteps.size());
}

TEST(RunEvents, ExitStopsRecordingsAndReopenShowsTheWindow) {
  ProgramSetup s;
  s.on_main([&] { setup::on_exit(s.app); });
  EXPECT_TRUE(mivona::quitting::begun()) << "the exit path didn't wake the program's waits";
  // The quitting state belongs to the process, not to this app object. Without the reset, the
  // reopen below and later tests in the same run would find the program already quitting.
  mivona::quitting::imp::reset();
  // Nothing is being recorded, so this debug line is the evidence that the exit path did reach the
  // step that stops recordings.
  EXPECT_EQ(s.recorded({"debug no recording to stop"}).size(), 1u);
  s.on_main([&] { setup::on_reopen(s.app); });
  EXPECT_TRUE(s.app.window("main")->is_visible());
}

TEST(PermissionCommands, PrivacyPaneAndAccessibilityRequest) {
  ProgramSetup s;
  commands::Table table;
  permissions::register_commands(table);
  auto call = [&](const char* name, Json args) {
    auto reply = std::make_shared<platform::fake::FakeResponder>();
    platform::Invocation inv{name, "main", std::move(args), {}, reply};
    s.on_main([&] { table.handle(s.app, std::move(inv)); });
    return reply->wait();
  };
  // Just the exact text "microphone" opens the microphone pane. "Microphone" and an empty text
  // both lead to the accessibility pane, so an unknown name still opens something.
  call("open_privacy_settings", {{"pane", "microphone"}});
  call("open_privacy_settings", {{"pane", "Microphone"}});
  call("open_privacy_settings", {{"pane", ""}});
  EXPECT_EQ(s.launcher->opened(), (std::vector<std::string>{"settings privacy_microphone", "settings privacy_accessibility",
                                                            "settings privacy_accessibility"}));
  s.launcher->fail_with("no settings panel");
  // The launcher's failure isn't passed on: the command still answers null, as it does when the
  // pane opens.
  EXPECT_EQ(std::get<0>(call("open_privacy_settings", {{"pane", "microphone"}})), nullptr);

  // Already trusted: no reset, and the answer is true.
  EXPECT_EQ(std::get<0>(call("request_accessibility", Json::object())), true);
  EXPECT_EQ(s.permissions->resets, 0);
  // Without trust, the request first resets the permission, once, and then asks. The fake doesn't
  // grant it yet, so the answer is false.
  s.permissions->set_trusted(false);
  EXPECT_EQ(std::get<0>(call("request_accessibility", Json::object())), false);
  EXPECT_EQ(s.permissions->resets, 1);
  // Now the prompt itself grants trust, and the same call already answers true: trust is read
  // after asking, not before.
  s.permissions->grant_on_prompt = true;
  EXPECT_EQ(std::get<0>(call("request_accessibility", Json::object())), true);
}

}  // namespace
