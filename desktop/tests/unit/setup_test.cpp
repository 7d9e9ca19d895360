#include "core/setup.hpp"

#include <gtest/gtest.h>

#include "core/app_window.hpp"
#include "core/commands.hpp"
#include "core/permissions.hpp"
#include "core/shortcuts.hpp"
#include "spine_fixture.hpp"

namespace {

using mivona::Json;
using platform::permissions::Access;
using platform::shortcuts::fake::describe;
using spine_test::Spine;
using spine_test::key;

// Every neighbour's step recorded by name, so the order of the whole sequence shows.
setup::Hooks recording_hooks(Spine& s) {
  setup::Hooks h = s.hooks();
  auto rec = [&s](const char* name) { return [&s, name](platform::App&) { s.record(name); }; };
  h.model_check = rec("model");
  h.tray = [&s](platform::App&) -> mivona::Status {
    s.record("tray");
    return mivona::ok();
  };
  h.updates_start = rec("updates");
  h.analytics_start = rec("analytics");
  h.account_start = rec("account");
  h.meeting_start = rec("meeting");
  h.input_method = [&s](platform::App&) -> mivona::Status {
    s.record("input method");
    return mivona::ok();
  };
  h.indicator_init = rec("indicator");
  h.hint_start = rec("hint");
  h.engine_webview = rec("engine webview");
  h.device_description = [] {};
  h.cleanup_status = [](platform::App&) {};
  return h;
}

std::vector<std::string> registered(Spine& s) {
  std::vector<std::string> out;
  for (auto k : s.keys->registered()) out.push_back(describe(k));
  std::sort(out.begin(), out.end());
  return out;
}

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
    Spine s;
    s.permissions->set_microphone(c.microphone);
    s.permissions->set_trusted(c.trusted);
    s.model = Json{{"state", c.model}};
    s.settings.set({{"onboarded", c.onboarded}});
    auto st = setup::status(s.app);
    EXPECT_EQ(st.complete, c.complete) << c.model << " " << c.onboarded << " " << c.trusted;
    EXPECT_EQ(st.accessibility, c.trusted ? Access::granted : Access::denied);
  }
}

TEST(SetupStatus, GetSetupAnswersTheRecordInItsKeyOrder) {
  Spine s;
  s.model = Json{{"state", "downloading"}, {"progress", 0.5}};
  s.settings.set({{"onboarded", true}});
  commands::Table table;
  setup::register_commands(table);
  auto reply = std::make_shared<platform::fake::FakeResponder>();
  platform::Invocation inv{"get_setup", "main", Json::object(), {}, reply};
  s.on_main([&] { table.handle(s.app, std::move(inv)); });
  auto a = reply->wait();
  ASSERT_EQ(a.index(), 0u);
  EXPECT_EQ(std::get<0>(a).dump(),
            R"({"microphone":"granted","accessibility":"granted","model":{"state":"downloading","progress":0.5},)"
            R"("inputMethod":"disabled","onboarded":true,"complete":false})");
}

TEST(SetupStatus, WithoutTheNeighboursEverythingReadsIncomplete) {
  platform::fake::FakeApp app;
  auto st = setup::status(app);
  EXPECT_EQ(setup::to_json(st).dump(),
            R"({"microphone":"undetermined","accessibility":"denied","model":{"state":"missing"},)"
            R"("inputMethod":"unavailable","onboarded":false,"complete":false})");
}

TEST(SetupSequence, RunsEveryStepInOrder) {
  Spine s(false);
  s.install(recording_hooks(s));
  ASSERT_TRUE(s.on_main([&] { return setup::setup_app(s.app); }));
  EXPECT_EQ(s.recorded(), (std::vector<std::string>{"model", "tray", "updates", "analytics", "account", "meeting",
                                                    "input method", "indicator", "hint", "engine webview"}));
  auto calls = s.shell->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "presence accessory");
  EXPECT_EQ(calls[1], "menu");
  EXPECT_EQ(static_cast<platform::fake::FakeWindow*>(s.app.window("main"))->title(), "Mivona");
}

TEST(SetupSequence, FirstRunStoresTheFirstFreeShortcutsAndShowsTheWindow) {
  Spine s(false);
  s.install(recording_hooks(s));
  s.bindings->set({{key("Alt+Space"), "Activate the window menu"}, {key("Control+Alt+T"), "Terminal"}});
  ASSERT_TRUE(s.on_main([&] { return setup::setup_app(s.app); }));
  Json stored = s.settings.get();
  EXPECT_EQ(stored["shortcut"], "Alt+Shift+Space");
  EXPECT_EQ(stored["transcribeShortcut"], "Alt+Shift+T");
  EXPECT_EQ(registered(s), (std::vector<std::string>{"Alt+Shift+KeyT", "Alt+Shift+Space"}));
  EXPECT_TRUE(s.app.window("main")->is_visible());
  // launchAtLogin is on by default: the login item is made at every start.
  EXPECT_TRUE(s.autostart->is_enabled());
}

TEST(SetupSequence, StoredSettingsAreKeptAndAMissingTranscribeShortcutIsFilled) {
  struct Case {
    const char* transcribe;
    const char* expected;
  };
  const Case cases[] = {{"", "Alt+Shift+T"}, {"Control+Alt+Y", "Control+Alt+Y"}};
  for (const auto& c : cases) {
    Spine s(false);
    s.install(recording_hooks(s));
    s.settings.set({{"shortcut", "Control+Alt+Space"}, {"transcribeShortcut", c.transcribe}, {"launchAtLogin", false}});
    ASSERT_TRUE(s.on_main([&] { return setup::setup_app(s.app); }));
    EXPECT_EQ(s.settings.get()["shortcut"], "Control+Alt+Space");
    EXPECT_EQ(s.settings.get()["transcribeShortcut"], c.expected);
    EXPECT_EQ(s.settings.file()->writes(), *c.transcribe ? 0u : 1u);
    EXPECT_FALSE(s.autostart->is_enabled());
    EXPECT_TRUE(s.autostart->calls().empty()) << "login item touched while launchAtLogin is off";
  }
}

TEST(SetupSequence, LoggedFailuresDontStopTheSetUp) {
  Spine s(false);
  setup::Hooks h = recording_hooks(s);
  h.input_method = [](platform::App&) -> mivona::Status {
    return mivona::Error("no such file").context("MivonaIME.app is missing");
  };
  s.install(std::move(h));
  s.settings.file()->fail_writes("disk full");
  s.keys->refuse_all(true);
  s.autostart->fail_with("read-only file system");
  ASSERT_TRUE(s.on_main([&] { return setup::setup_app(s.app); }));
  auto r = s.recorded();
  EXPECT_NE(std::find(r.begin(), r.end(), "indicator"), r.end());
  EXPECT_NE(std::find(r.begin(), r.end(), "hint"), r.end());
  EXPECT_TRUE(s.app.window("main")->is_visible());
}

TEST(SetupSequence, MenuAndTrayFailuresAreFatal) {
  {
    Spine s(false);
    s.install(recording_hooks(s));
    s.shell->fail_menu("no menu bar");
    auto r = s.on_main([&] { return setup::setup_app(s.app); });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("no menu bar"), std::string::npos);
    EXPECT_TRUE(s.recorded().empty());
  }
  {
    Spine s(false);
    setup::Hooks h = recording_hooks(s);
    h.tray = [](platform::App&) -> mivona::Status { return mivona::Error("no status notifier"); };
    s.install(std::move(h));
    auto r = s.on_main([&] { return setup::setup_app(s.app); });
    ASSERT_FALSE(r);
    EXPECT_EQ(s.recorded(), (std::vector<std::string>{"model"}));
  }
}

TEST(SetupSequence, MainWindowStaysHiddenOnlyForALoginLaunchWithCompleteSetUp) {
  struct Case {
    bool background;
    bool onboarded;
    bool shown;
  };
  const Case cases[] = {{true, true, false}, {true, false, true}, {false, true, true}, {false, false, true}};
  for (const auto& c : cases) {
    Spine s(false);
    s.install(recording_hooks(s));
    s.app.manage(std::make_shared<app_window::ProcessArgs>(app_window::ProcessArgs{
        c.background ? std::vector<std::string>{"mivona-desktop", "--background"} : std::vector<std::string>{"mivona-desktop"}}));
    s.settings.set({{"onboarded", c.onboarded}});
    ASSERT_TRUE(s.on_main([&] { return setup::setup_app(s.app); }));
    EXPECT_EQ(s.app.window("main")->is_visible(), c.shown) << c.background << " " << c.onboarded;
    EXPECT_EQ(s.shell->presence(), c.shown ? platform::shell::Presence::regular : platform::shell::Presence::accessory);
  }
}

TEST(SetupSequence, RunsWithOnlyTheSpinesOwnModules) {
  Spine s(false);
  ASSERT_TRUE(s.on_main([&] { return setup::setup_app(s.app); }));
  EXPECT_EQ(registered(s), (std::vector<std::string>{"Alt+Shift+KeyT", "Alt+Space"}));
  EXPECT_TRUE(s.app.window("main")->is_visible());
}

TEST(RunEvents, ExitStopsRecordingsAndReopenShowsTheWindow) {
  Spine s;
  s.on_main([&] { setup::on_exit(s.app); });
  EXPECT_EQ(s.recorded(), (std::vector<std::string>{"stop all recordings"}));
  s.on_main([&] { setup::on_reopen(s.app); });
  EXPECT_TRUE(s.app.window("main")->is_visible());
}

TEST(PermissionCommands, PrivacyPaneAndAccessibilityRequest) {
  Spine s;
  commands::Table table;
  permissions::register_commands(table);
  auto call = [&](const char* name, Json args) {
    auto reply = std::make_shared<platform::fake::FakeResponder>();
    platform::Invocation inv{name, "main", std::move(args), {}, reply};
    s.on_main([&] { table.handle(s.app, std::move(inv)); });
    return reply->wait();
  };
  call("open_privacy_settings", {{"pane", "microphone"}});
  call("open_privacy_settings", {{"pane", "Microphone"}});
  call("open_privacy_settings", {{"pane", ""}});
  EXPECT_EQ(s.launcher->opened(), (std::vector<std::string>{"settings privacy_microphone", "settings privacy_accessibility",
                                                            "settings privacy_accessibility"}));
  s.launcher->fail_with("no settings panel");
  EXPECT_EQ(std::get<0>(call("open_privacy_settings", {{"pane", "microphone"}})), nullptr);

  // Already trusted: no reset, and the answer is true.
  EXPECT_EQ(std::get<0>(call("request_accessibility", Json::object())), true);
  EXPECT_EQ(s.permissions->resets, 0);
  s.permissions->set_trusted(false);
  EXPECT_EQ(std::get<0>(call("request_accessibility", Json::object())), false);
  EXPECT_EQ(s.permissions->resets, 1);
  s.permissions->grant_on_prompt = true;
  EXPECT_EQ(std::get<0>(call("request_accessibility", Json::object())), true);
}

}  // namespace
