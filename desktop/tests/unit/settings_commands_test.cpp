// The settings, onboarding and shortcut commands against fakes: what is registered, stored,
// applied and answered, and what stays as it was when a step fails.
#include "core/settings_commands.hpp"

#include <gtest/gtest.h>

#include "core/analytics.hpp"
#include "core/commands.hpp"
#include "core/shortcuts.hpp"
#include "core/tray.hpp"
#include "platform/tray/fake/fake_tray.hpp"
#include "program_setup_fixture.hpp"

namespace {

using mivona::Json;
using platform::Responder;
using platform::fake::FakeResponder;
using platform::shortcuts::DesktopBinding;
using platform::shortcuts::fake::describe;
using program_setup_test::key;
using program_setup_test::ProgramSetup;

// A program with finished onboarding, two registered shortcuts and a tray. Tests send commands
// with call() and then look at the fakes, the stored record and told().
struct World {
  ProgramSetup s;
  std::shared_ptr<platform::tray::fake::FakeTray> tray = std::make_shared<platform::tray::fake::FakeTray>();
  commands::Table table;
  std::optional<bool> sharing_asked;  // the shareUsage of the last save_settings call

  World() {
    // The settings are stored before the shortcuts are registered, because the registration below
    // works from the loaded record.
    s.settings.set({{"shortcut", "Alt+Space"}, {"transcribeShortcut", "Control+Alt+KeyT"}, {"onboarded", true}});
    settings_commands::register_commands(table);
    s.on_main([&] {
      EXPECT_TRUE(shortcuts::register_shortcuts(s.app, settings::load(s.app)));
      EXPECT_TRUE(tray::create(s.app, *tray));
    });
    // Creating the tray makes calls of its own. They are dropped so that the calls a test sees
    // come from its commands.
    tray->clear_calls();
  }

  // What the analytics module heard, in order: "sharing on/off" when the save stored the
  // flag (it starts out as the opposite of what the save asks for), then the events sent.
  std::vector<std::string> told() {
    // Sharing is listed first whenever it applies, because it is read from a flag and not from the
    // log, so its place says nothing about when it was set. Without an earlier save_settings call
    // only events are listed.
    std::vector<std::string> out;
    if (sharing_asked && analytics::SHARING.load() == *sharing_asked) out.push_back(*sharing_asked ? "sharing on" : "sharing off");
    const std::string head = "debug analytics: event ";
    for (const auto& l : s.recorded({head})) out.push_back(l.substr(head.size()));
    return out;
  }

  Responder::Answer call(const std::string& command, Json args = Json::object()) {
    // Arguments without a settings object skip this step, so calls with missing arguments still
    // reach the command as they are.
    if (command == "save_settings" && args.contains("settings") && args["settings"].is_object()) {
      sharing_asked = args["settings"].value("shareUsage", true);
      // SHARING lives outside World and keeps its value from one test to the next. Setting it to
      // the opposite first means that a match afterwards can only come from this call.
      analytics::SHARING = !*sharing_asked;
    }
    auto reply = std::make_shared<FakeResponder>();
    platform::Invocation inv{command, "main", std::move(args), {}, reply};
    s.on_main([&] { table.handle(s.app, std::move(inv)); });
    return reply->wait();
  }

  Json stored() { return s.settings.get(); }
  // Lays the changes over the stored record, key by key at the top level. save_settings takes a
  // whole record, so this lets a test name just the fields it changes.
  Json with(Json changes) {
    Json j = stored();
    for (auto& [k, v] : changes.items()) j[k] = v;
    return j;
  }
  std::vector<std::string> registered() {
    std::vector<std::string> out;
    for (auto k : s.keys->registered()) out.push_back(describe(k));
    // Sorted, so expected lists are written in alphabetical order and don't depend on the order of
    // registration.
    std::sort(out.begin(), out.end());
    return out;
  }
  size_t appearance_events() { return s.app.events_named("appearance").size(); }
};

std::string error_of(const Responder::Answer& a) { return a.index() == 2 ? std::get<2>(a) : "<no error>"; }
// The index is checked first, since std::get throws when the answer holds another alternative.
bool is_null(const Responder::Answer& a) { return a.index() == 0 && std::get<0>(a).is_null(); }

TEST(GetSettings, AnswersTheStoredRecordAndTheDefaultsWhenThereIsNone) {
  World w;
  auto a = w.call("get_settings");
  ASSERT_EQ(a.index(), 0u);
  EXPECT_EQ(std::get<0>(a), w.stored());

  // Nothing has been stored in this setup. The call also comes from a window named debug, so
  // get_settings must answer more than the main window.
  ProgramSetup empty;
  commands::Table table;
  settings_commands::register_commands(table);
  auto reply = std::make_shared<FakeResponder>();
  empty.on_main([&] { table.handle(empty.app, {"get_settings", "debug", Json::object(), {}, reply}); });
  Json defaults;
  settings::to_json(defaults, settings::Settings{});
  EXPECT_EQ(std::get<0>(reply->wait()), defaults);
}

TEST(SaveSettings, AppliesEveryEffectThenStoresTheWholeRecordExceptOnboardingAndMigration) {
  World w;
  const uint32_t migrated = w.stored()["migrated"];
  // Besides the real changes, the record asks for onboarded false and migrated 0. Both must be
  // ignored, so the stored values are compared with those from before the save.
  Json next = w.with({{"shortcut", "Super+Shift+KeyD"}, {"launchAtLogin", false}, {"appearance", "dark"},
                      {"shareUsage", false}, {"customWords", "kubectl, Siobhan"}, {"sounds", false},
                      {"onboarded", false}, {"migrated", 0u}});
  // Turned on beforehand, so that finding it off later proves the save did it.
  ASSERT_TRUE(w.s.autostart->enable());
  auto answer = w.call("save_settings", {{"settings", next}});
  ASSERT_TRUE(is_null(answer)) << error_of(answer);

  // The new dictation shortcut has replaced Alt+Space, and the transcribe shortcut, which didn't
  // change, is still held.
  EXPECT_EQ(w.registered(), (std::vector<std::string>{"Control+Alt+KeyT", "Super+Shift+KeyD"}));
  EXPECT_FALSE(w.s.autostart->is_enabled());
  ASSERT_EQ(w.appearance_events(), 1u);
  EXPECT_EQ(w.s.app.events_named("appearance")[0].payload, "dark");
  EXPECT_EQ(w.told(), (std::vector<std::string>{"sharing off"}));
  Json stored = w.stored();
  EXPECT_EQ(stored["shortcut"], "Super+Shift+KeyD");
  EXPECT_EQ(stored["customWords"], "kubectl, Siobhan");
  EXPECT_EQ(stored["sounds"], false);
  EXPECT_EQ(stored["onboarded"], true);
  EXPECT_EQ(stored["migrated"], migrated);
  // The tray followed: its status line and items were brought up to date.
  auto calls = w.tray->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "text:status"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "text:record_note"), calls.end());
}

TEST(SaveSettings, AnUnchangedRecordRegistersAgainAndLeavesLoginItemAndAppearanceAlone) {
  World w;
  // Setting up World has already registered shortcuts and stored settings, so the test compares
  // with these counts and not with zero.
  auto before = w.s.keys->log().size();
  auto writes = w.s.settings.file()->writes();
  ASSERT_TRUE(is_null(w.call("save_settings", {{"settings", w.stored()}})));
  EXPECT_GT(w.s.keys->log().size(), before);
  EXPECT_TRUE(w.s.autostart->calls().empty());
  EXPECT_EQ(w.appearance_events(), 0u);
  // One write takes place even though nothing in the record differs.
  EXPECT_EQ(w.s.settings.file()->writes(), writes + 1);
  EXPECT_EQ(w.told(), (std::vector<std::string>{"sharing on"}));
  EXPECT_FALSE(w.tray->calls().empty());
}

TEST(SaveSettings, FailureTable) {
  // arrange may be empty, answer is compared as a prefix of the error, and check gets the record
  // as it stood before the save.
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    Json changes;
    std::string answer;
    std::vector<std::string> registered;  // afterwards
    std::function<void(World&, const Json& before)> check;
  };
  // Together the cases show the order of a save. A refused shortcut stops it before any other
  // effect and leaves the old shortcuts registered. A failed login item is reported, but the other
  // changes are applied and stored. A failed write comes last, after the shortcuts, appearance and
  // sharing have already changed.
  const std::vector<Case> cases = {
      {"a dictation shortcut another program holds",
       [](World& w) { w.s.keys->refuse(key("Super+KeyD")); },
       {{"shortcut", "Super+KeyD"}, {"launchAtLogin", false}, {"appearance", "light"}},
       "Couldn't use Super+D: ",
       {"Alt+Space", "Control+Alt+KeyT"},
       [](World& w, const Json& before) {
         EXPECT_EQ(w.stored(), before) << "nothing is stored";
         EXPECT_TRUE(w.s.autostart->calls().empty());
         EXPECT_EQ(w.appearance_events(), 0u);
         EXPECT_TRUE(w.told().empty());
       }},
      {"a shortcut that is no shortcut at all",
       nullptr,
       {{"shortcut", "Hyper+Nothing"}},
       "Couldn't use Hyper+Nothing: ",
       {"Alt+Space", "Control+Alt+KeyT"},
       [](World& w, const Json& before) { EXPECT_EQ(w.stored(), before); }},
      {"a login item that cannot be written",
       [](World& w) { w.s.autostart->fail_with("couldn't write ~/.config/autostart/mivona.desktop: Permission denied"); },
       {{"launchAtLogin", false}, {"shortcut", "Control+Alt+KeyD"}, {"sounds", false}, {"appearance", "dark"}},
       "couldn't write ~/.config/autostart/mivona.desktop: Permission denied",
       {"Control+Alt+KeyD", "Control+Alt+KeyT"},
       [](World& w, const Json& before) {
         // Reported once, and the rest is saved with the login item as it stands.
         Json stored = w.stored();
         // The old value stays in the record, so it doesn't claim a login item state that was
         // never reached.
         EXPECT_EQ(stored["launchAtLogin"], before["launchAtLogin"]);
         EXPECT_EQ(stored["sounds"], false);
         EXPECT_EQ(stored["shortcut"], "Control+Alt+KeyD");
         EXPECT_EQ(w.appearance_events(), 1u);
       }},
      {"settings that cannot be written",
       [](World& w) { w.s.settings.file()->fail_writes("disk full"); },
       {{"shortcut", "Control+Alt+KeyD"}, {"appearance", "dark"}, {"shareUsage", false}},
       "",  // the store's outer message, whatever it words
       {"Control+Alt+KeyD", "Control+Alt+KeyT"},
       [](World& w, const Json& before) {
         // The record is the old one, yet the new shortcut, appearance and sharing remain in
         // force: a failed write doesn't undo the effects before it.
         EXPECT_EQ(w.stored(), before);
         EXPECT_EQ(w.appearance_events(), 1u);
         EXPECT_EQ(w.told(), (std::vector<std::string>{"sharing off"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Calling an empty std::function would throw, and one case has nothing to arrange.
    if (c.arrange) c.arrange(w);
    Json before = w.stored();
    auto answer = w.call("save_settings", {{"settings", w.with(c.changes)}});
    ASSERT_EQ(answer.index(), 2u);
    // Only the beginning is compared, because the rest of the message may come from the layer that
    // failed.
    EXPECT_EQ(error_of(answer).substr(0, c.answer.size()), c.answer);
    EXPECT_EQ(w.registered(), c.registered);
    c.check(w, before);
  }
}

TEST(SaveSettings, AFailedLoginItemDoesNotFailTheSavesThatFollow) {
  World w;
  w.s.autostart->fail_with("read-only file system");
  ASSERT_EQ(error_of(w.call("save_settings", {{"settings", w.with({{"launchAtLogin", false}})}})), "read-only file system");
  // The page shows the login item in force again; the next change saves without an error.
  ASSERT_TRUE(is_null(w.call("save_settings", {{"settings", w.with({{"sounds", false}})}})));
  EXPECT_EQ(w.stored()["sounds"], false);
  // Still the one call from the first save. The second record carries the stored launchAtLogin,
  // which the failure left unchanged, so autostart isn't asked again.
  EXPECT_EQ(w.s.autostart->calls().size(), 1u);
}

TEST(SaveSettings, ARecordThatDoesNotReadIsAnArgumentErrorAndChangesNothing) {
  World w;
  Json before = w.stored();
  auto keys = w.s.keys->log().size();
  // One field with an unknown value is enough to refuse the whole record. It is read before any
  // shortcut is touched, as the unchanged key log shows.
  auto a = w.call("save_settings", {{"settings", w.with({{"insertion", "sideways"}})}});
  // rfind with position 0 tests for a prefix, which leaves the wording of the reason open.
  EXPECT_EQ(error_of(a).rfind("invalid args `settings` for command `save_settings`: ", 0), 0u) << error_of(a);
  EXPECT_EQ(w.stored(), before);
  EXPECT_EQ(w.s.keys->log().size(), keys);
  EXPECT_EQ(error_of(w.call("save_settings")),
            "invalid args `settings` for command `save_settings`: command save_settings missing required key settings");
}

TEST(FinishOnboarding, WithTheStoredShortcutRegistersNothingAndStillSetsLoginItemAndOnboarded) {
  World w;
  // The shortcut is the one World has already registered, so finishing with the same keys should
  // add nothing to the key log.
  w.s.settings.set({{"shortcut", "Alt+Space"}, {"onboarded", false}, {"launchAtLogin", true}});
  auto keys = w.s.keys->log().size();
  ASSERT_TRUE(is_null(w.call("finish_onboarding", {{"launchAtLogin", true}, {"shortcut", "Alt+Space"}})));
  EXPECT_EQ(w.s.keys->log().size(), keys);
  EXPECT_EQ(w.s.autostart->calls(), (std::vector<std::string>{"enable"}));
  EXPECT_EQ(w.stored()["onboarded"], true);
  // The event carries the login choice that was passed in.
  EXPECT_EQ(w.told(), (std::vector<std::string>{R"(onboarding finished {"launch_at_login":true})"}));
  auto calls = w.tray->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "text:settings"), calls.end());
}

TEST(FinishOnboarding, FailureTable) {
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    std::string answer;
    std::vector<std::string> registered;
  };
  // A refused shortcut leaves the old ones registered. In the other two cases the new shortcut
  // stays registered although the record keeps the old one. Unlike save_settings, a failed login
  // item here means that nothing is stored.
  const std::vector<Case> cases = {
      {"a shortcut another program holds", [](World& w) { w.s.keys->refuse(key("Super+KeyD")); },
       "Couldn't use that shortcut: ", {"Alt+Space", "Control+Alt+KeyT"}},
      {"a login item that cannot be written", [](World& w) { w.s.autostart->fail_with("no autostart folder"); },
       "no autostart folder", {"Control+Alt+KeyT", "Super+KeyD"}},
      {"settings that cannot be written", [](World& w) { w.s.settings.file()->fail_writes("disk full"); }, "",
       {"Control+Alt+KeyT", "Super+KeyD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // World starts out onboarded, so onboarded is set to false again; otherwise an unchanged
    // record couldn't show that onboarding wasn't recorded.
    w.s.settings.set({{"shortcut", "Alt+Space"}, {"transcribeShortcut", "Control+Alt+KeyT"}, {"onboarded", false}});
    c.arrange(w);
    Json before = w.stored();
    auto a = w.call("finish_onboarding", {{"launchAtLogin", false}, {"shortcut", "Super+KeyD"}});
    ASSERT_EQ(a.index(), 2u);
    EXPECT_EQ(error_of(a).substr(0, c.answer.size()), c.answer);
    EXPECT_EQ(w.stored(), before) << "onboarding not recorded";
    EXPECT_EQ(w.registered(), c.registered);
    // The event for finished onboarding must not be sent when a step has failed.
    EXPECT_TRUE(w.told().empty());
  }
}

TEST(CheckShortcut, NamesWhoElseUsesTheKeysAndNeverFails) {
  World w;
  w.s.bindings->set({DesktopBinding{key("Super+Space"), "Switch to next input source"}});
  auto owner = w.call("check_shortcut", {{"accelerator", "Super+Space"}});
  ASSERT_EQ(owner.index(), 0u);
  EXPECT_EQ(std::get<0>(owner), "the desktop's shortcut for “Switch to next input source”");
  EXPECT_TRUE(is_null(w.call("check_shortcut", {{"accelerator", "Control+Alt+KeyJ"}})));
  // Text that isn't a shortcut gets the same null as free keys, so null doesn't mean that the keys
  // can be registered.
  EXPECT_TRUE(is_null(w.call("check_shortcut", {{"accelerator", "not a shortcut"}})));
  EXPECT_EQ(w.registered(), (std::vector<std::string>{"Alt+Space", "Control+Alt+KeyT"})) << "it registers nothing";
}

TEST(SuspendAndResume, ReleaseEveryShortcutAndBringTheStoredOnesBack) {
  World w;
  ASSERT_TRUE(is_null(w.call("suspend_shortcut")));
  EXPECT_TRUE(w.registered().empty());
  ASSERT_TRUE(is_null(w.call("resume_shortcut")));
  EXPECT_EQ(w.registered(), (std::vector<std::string>{"Alt+Space", "Control+Alt+KeyT"}));

  // The refusal is set while Alt+Space is held, so it is the suspend and resume that follow which
  // run into it.
  w.s.keys->refuse(key("Alt+Space"));
  ASSERT_TRUE(is_null(w.call("suspend_shortcut")));
  auto a = w.call("resume_shortcut");
  ASSERT_EQ(a.index(), 2u);
  EXPECT_FALSE(error_of(a).empty());
  // Only Alt+Space was refused, but Control+Alt+KeyT isn't registered either: a failed resume
  // leaves no shortcut behind.
  EXPECT_TRUE(w.registered().empty());
}

}  // namespace
