/*
 * Drives the shortcut code through a faked program: key comparison, conflict lookup, the choice of
 * free defaults, registration, routing of presses, the Escape cancel key and the login item. The
 * fixture's fakes hold the state: bindings plays the desktop's own shortcuts, keys holds what is
 * registered and delivers presses, and autostart stands for the login facility. Registration and
 * key presses run on the main thread through on_main, while cancel requests may come from another
 * thread and take effect once the app is flushed. Routing is checked through recorded journal
 * lines.
 */
#include "core/shortcuts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "program_setup_fixture.hpp"

namespace {

using platform::shortcuts::KeyState;
using platform::shortcuts::fake::describe;
using program_setup_test::key;
using program_setup_test::ProgramSetup;

// The journal lines that show where a shortcut went: the handler's own lines, the transcribe
// shortcut's and the dictation's cancel.
const std::vector<std::string> kRouted = {"debug dictation shortcut", "info transcribe shortcut",
                                          "info dictation cancelled"};

// Sorted, so a comparison says which keys are held and doesn't depend on the order they were
// registered in.
std::vector<std::string> registered(ProgramSetup& s) {
  std::vector<std::string> out;
  for (auto k : s.keys->registered()) out.push_back(describe(k));
  std::sort(out.begin(), out.end());
  return out;
}

// Spelling and modifier order don't count: "Option+T" and "Alt+KeyT" are the same keys. Text that
// doesn't parse, or a key outside the table, equals nothing, not even itself, so "F21" against
// "F21" is false while "F20" against "F20" is true.
TEST(ShortcutSame, ComparesPressedKeysAndOnlyKeysOfTheTable) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"Shift+Alt+Space", "Alt+Shift+Space", true},
      {"Option+T", "Alt+KeyT", true},
      {"Control+Alt+T", "Control+Alt+Y", false},
      {"Control+Alt+T", "Control+Alt+Shift+T", false},
      {"Control+Numpad1", "Control+Numpad1", false},  // outside the table: never the same
      {"Alt+Space", "not a shortcut", false},
      {"", "", false},
      {"F20", "F20", true},
      {"F21", "F21", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shortcuts::same(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// The owner's text quotes the binding's description. A binding with an empty description still
// blocks its keys, and is then called the desktop's own shortcut, as Super+D shows.
TEST(ShortcutConflict, NamesTheDesktopBindingThatHoldsTheKeys) {
  ProgramSetup s;
  s.bindings->set({{key("Alt+Space"), "Activate the window menu"},
                   {key("Control+Alt+T"), "Terminal"},
                   {key("Super+Space"), "Switch to next input source"},
                   {key("Control+Shift+Super+Digit4"), "Save a screenshot of an area to Pictures"},
                   {key("Control+Numpad1"), "Custom shortcut"},
                   {key("Super+KeyD"), ""}});
  struct Case {
    const char* accelerator;
    std::optional<std::string> owner;
  };
  // Accelerators are matched by keys and not by text: "Super+Control+Shift+4" finds the binding
  // set as "Control+Shift+Super+Digit4". Text that doesn't parse gives no owner rather than an
  // error.
  const Case cases[] = {
      {"Alt+Space", "the desktop's shortcut for “Activate the window menu”"},
      {"Option+Space", "the desktop's shortcut for “Activate the window menu”"},
      {"Ctrl+Alt+KeyT", "the desktop's shortcut for “Terminal”"},
      {"Super+Space", "the desktop's shortcut for “Switch to next input source”"},
      {"Super+Control+Shift+4", "the desktop's shortcut for “Save a screenshot of an area to Pictures”"},
      {"Super+D", "the desktop's own shortcut"},
      {"Alt+Shift+Space", std::nullopt},
      {"Control+Alt+Y", std::nullopt},
      {"Control+Numpad1", std::nullopt},  // outside the table: never a conflict
      {"nonsense", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shortcuts::conflict(s.app, c.accelerator), c.owner) << c.accelerator;
}

TEST(ShortcutConflict, NamesTheDevelopmentBuildsShortcuts) {
  // The process id keeps test processes that run at the same time out of each other's directories.
  auto dir = std::filesystem::temp_directory_path() / ("mivona-shortcuts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "io.mivona.desktop");
  std::filesystem::create_directories(dir / "io.mivona.desktop.dev");
  ProgramSetup s;
  // The app gets only its own directory. The other build's settings are found in the sibling whose
  // name ends in ".dev", which is why both are created under one parent.
  s.app.set_paths({dir / "io.mivona.desktop", {}, {}, {}});
  // Opening the stream truncates the file, so each call replaces the earlier settings, and the
  // temporary closes it before the next check reads it.
  auto write = [&](const std::string& text) {
    std::ofstream(dir / "io.mivona.desktop.dev" / "settings.json") << text;
  };
  write(R"({"settings": {"shortcut": "Alt+Space", "transcribeShortcut": "Control+Alt+T"}})");
  EXPECT_EQ(shortcuts::conflict(s.app, "Option+Space"), "Mivona Dev's dictation");
  EXPECT_EQ(shortcuts::conflict(s.app, "Control+Alt+T"), "Mivona Dev's transcribe");
  EXPECT_EQ(shortcuts::conflict(s.app, "Control+Alt+Y"), std::nullopt);
  // A desktop binding is consulted first.
  s.bindings->set({{key("Alt+Space"), "Activate the window menu"}});
  EXPECT_EQ(shortcuts::conflict(s.app, "Alt+Space"), "the desktop's shortcut for “Activate the window menu”");
  // With the desktop's Alt+Space still set, the lookup would stop there and the broken files below
  // would never decide the result.
  s.bindings->set({});
  // Text that isn't JSON, settings that aren't an object, a shortcut that isn't a string and a
  // missing settings key all count as no conflict.
  for (const char* broken : {"not json", R"({"settings": 3})", R"({"settings": {"shortcut": 5}})", "{}"}) {
    write(broken);
    EXPECT_EQ(shortcuts::conflict(s.app, "Alt+Space"), std::nullopt) << broken;
  }
  std::filesystem::remove_all(dir);
}

// Taking away one candidate after another shows their order: Alt+Space, Alt+Shift+Space,
// Control+Alt+Space, Super+Shift+Space. With all four taken the first comes back, so a caller gets
// a shortcut in any case, but not necessarily a free one.
TEST(ShortcutChoice, FirstFreeSkipsTakenCandidates) {
  ProgramSetup s;
  EXPECT_EQ(shortcuts::first_free(s.app), "Alt+Space");
  s.bindings->set({{key("Super+Space"), "a"}});  // the desktop's Super+Space doesn't matter
  EXPECT_EQ(shortcuts::first_free(s.app), "Alt+Space");
  s.bindings->set({{key("Alt+Space"), "a"}});
  EXPECT_EQ(shortcuts::first_free(s.app), "Alt+Shift+Space");
  s.bindings->set({{key("Alt+Space"), "a"}, {key("Alt+Shift+Space"), "b"}, {key("Control+Alt+Space"), "c"}});
  EXPECT_EQ(shortcuts::first_free(s.app), "Super+Shift+Space");
  s.bindings->set({{key("Alt+Space"), "a"}, {key("Alt+Shift+Space"), "b"}, {key("Control+Alt+Space"), "c"},
                   {key("Super+Shift+Space"), "d"}});
  EXPECT_EQ(shortcuts::first_free(s.app), "Alt+Space");
}

// Control+Alt+T opens a terminal on many desktops, also where its binding can't be read: it is
// never suggested.
TEST(ShortcutChoice, FirstFreeTranscribeAvoidsTheTerminalKeysAndTheDictationKeys) {
  // The second argument is the dictation shortcut, which counts as taken even though no desktop
  // binding holds it. The candidates run Alt+Shift+T, Control+Alt+Y, Control+Alt+Shift+T.
  ProgramSetup s;
  EXPECT_EQ(shortcuts::first_free_transcribe(s.app, "Alt+Space"), "Alt+Shift+T");
  EXPECT_EQ(shortcuts::first_free_transcribe(s.app, "Alt+Shift+T"), "Control+Alt+Y");
  // The dictation keys are compared as keys: "Shift+Option+KeyT" rules out "Alt+Shift+T" just as
  // the plain spelling does.
  EXPECT_EQ(shortcuts::first_free_transcribe(s.app, "Shift+Option+KeyT"), "Control+Alt+Y");
  s.bindings->set({{key("Alt+Shift+T"), "a"}});
  EXPECT_EQ(shortcuts::first_free_transcribe(s.app, "Alt+Space"), "Control+Alt+Y");
  s.bindings->set({{key("Alt+Shift+T"), "a"}, {key("Control+Alt+Y"), "b"}});
  EXPECT_EQ(shortcuts::first_free_transcribe(s.app, "Alt+Space"), "Control+Alt+Shift+T");
  // With all three taken the first candidate is returned again, as in first_free.
  s.bindings->set({{key("Alt+Shift+T"), "a"}, {key("Control+Alt+Y"), "b"}, {key("Control+Alt+Shift+T"), "c"}});
  EXPECT_EQ(shortcuts::first_free_transcribe(s.app, "Alt+Space"), "Alt+Shift+T");
}

TEST(ShortcutRegistration, RegistersDictationAndTranscribeFromTheRecord) {
  ProgramSetup s;
  struct Case {
    shortcuts::Bindings bindings;
    std::vector<std::string> registered;
  };
  const Case cases[] = {
      {{"Alt+Space", ""}, {"Alt+Space"}},
      {{"Alt+Space", "Control+Alt+T"}, {"Alt+Space", "Control+Alt+KeyT"}},
      {{"Alt+Space", "Option+Space"}, {"Alt+Space"}},  // the same keys aren't registered twice
      {{"Alt+Space", "Alt+Bogus"}, {"Alt+Space"}},     // a bad transcribe shortcut is only logged
  };
  // One program serves all the cases, so each registration must also drop the one before it: the
  // third case expects Alt+Space alone right after the second registered two shortcuts.
  for (const auto& c : cases) {
    auto r = s.on_main([&] { return shortcuts::register_shortcuts(s.app, c.bindings); });
    EXPECT_TRUE(r) << c.bindings.shortcut << " / " << c.bindings.transcribe;
    EXPECT_EQ(registered(s), c.registered) << c.bindings.shortcut << " / " << c.bindings.transcribe;
  }
}

// The dictation shortcut must parse before anything is dropped. Were the old keys released first,
// a typing mistake would leave the user with no shortcut at all.
TEST(ShortcutRegistration, UnparsableDictationShortcutLeavesRegistrationsAlone) {
  ProgramSetup s;
  ASSERT_TRUE(s.on_main([&] { return shortcuts::register_shortcuts(s.app, shortcuts::Bindings{"Alt+Space", "Control+Alt+T"}); }));
  auto r = s.on_main([&] { return shortcuts::register_shortcuts(s.app, shortcuts::Bindings{"Alt+Nope", ""}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(registered(s), (std::vector<std::string>{"Alt+Space", "Control+Alt+KeyT"}));
}

TEST(ShortcutRegistration, FailedReplacementRestoresThePreviousShortcuts) {
  ProgramSetup s;
  ASSERT_TRUE(s.on_main([&] { return shortcuts::register_shortcuts(s.app, shortcuts::Bindings{"Alt+Space", "Control+Alt+T"}); }));
  // The shortcut parses but its registration is refused, so the failure comes at a later point
  // than in the test above.
  s.keys->refuse(key("Super+Shift+Space"));
  auto r = s.on_main([&] {
    // The wanted pair comes first, then the pair to go back to. Swapping them would still compile,
    // as both have the same type.
    return shortcuts::replace_shortcuts(s.app, {"Super+Shift+Space", "Control+Alt+T"}, {"Alt+Space", "Control+Alt+T"});
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().outer().find("already taken"), std::string::npos) << r.error().full();
  EXPECT_EQ(registered(s), (std::vector<std::string>{"Alt+Space", "Control+Alt+KeyT"}));
  // The restored dictation shortcut still reaches the controller.
  s.on_main([&] { s.keys->press(key("Alt+Space")); });
  EXPECT_EQ(s.recorded(kRouted), (std::vector<std::string>{"debug dictation shortcut pressed"}));
}

// Dictation reacts to both press and release, while transcribe and cancel leave a line for the
// press only: six key events give four lines.
TEST(ShortcutHandler, RoutesEachShortcutToItsAction) {
  ProgramSetup s;
  s.settings.set({{"shortcut", "Alt+Space"}, {"transcribeShortcut", "Control+Alt+T"}});
  ASSERT_TRUE(s.on_main([&] { return shortcuts::register_shortcuts(s.app, shortcuts::Bindings{"Alt+Space", "Control+Alt+T"}); }));
  // Escape is only held while a dictation runs, so this has to come before the cancel key is
  // enabled.
  s.set_dictating(true);
  s.on_main([&] { shortcuts::set_cancel_enabled(s.app, true); });
  s.on_main([&] {
    s.keys->press(key("Alt+Space"));
    s.keys->release(key("Alt+Space"));
    s.keys->press(key("Control+Alt+T"));
    s.keys->release(key("Control+Alt+T"));
    s.keys->press(key("Escape"));
    s.keys->release(key("Escape"));
  });
  EXPECT_EQ(s.recorded(kRouted), (std::vector<std::string>{"debug dictation shortcut pressed",
                                                          "debug dictation shortcut released",
                                                          "info transcribe shortcut pressed", "info dictation cancelled"}));
}

// Both settings name the same keys, so there is one registration and the press has to go to one
// action. Transcribe wins, and the dictation lines stay absent for press and release alike.
TEST(ShortcutHandler, TranscribeShortcutWithTheDictationKeysGoesToRecordings) {
  ProgramSetup s;
  s.settings.set({{"shortcut", "Alt+Space"}, {"transcribeShortcut", "Option+Space"}});
  ASSERT_TRUE(s.on_main([&] { return shortcuts::register_shortcuts(s.app, shortcuts::Bindings{"Alt+Space", "Option+Space"}); }));
  s.on_main([&] {
    s.keys->press(key("Alt+Space"));
    s.keys->release(key("Alt+Space"));
  });
  EXPECT_EQ(s.recorded(kRouted), (std::vector<std::string>{"info transcribe shortcut pressed"}));
}

// The cancel key is Escape alone. A dictation shortcut of Shift+Escape must be matched with its
// modifier, or pressing it would cancel instead of dictate.
TEST(ShortcutHandler, EscapeWithAModifierIsNotTheCancelShortcut) {
  ProgramSetup s;
  s.settings.set({{"shortcut", "Shift+Escape"}});
  ASSERT_TRUE(s.on_main([&] { return shortcuts::register_shortcuts(s.app, shortcuts::Bindings{"Shift+Escape", ""}); }));
  s.on_main([&] {
    s.keys->press(key("Shift+Escape"));
    s.keys->release(key("Shift+Escape"));
  });
  EXPECT_EQ(s.recorded(kRouted),
            (std::vector<std::string>{"debug dictation shortcut pressed", "debug dictation shortcut released"}));
}

// A request only queues work for the main thread. When that work runs, Escape ends up registered
// only if the latest request asked for it and a dictation is still running, so stale requests
// can't keep the key from other programs.
TEST(CancelShortcut, EscapeFollowsTheLatestRequestAndTheDictation) {
  ProgramSetup s;
  auto esc = shortcuts::cancel_key();
  // A short dictation: its end is requested before the start's registration ran.
  s.set_dictating(true);
  shortcuts::set_cancel_enabled(s.app, true);
  s.set_dictating(false);
  shortcuts::set_cancel_enabled(s.app, false);
  // Both queued requests run here, after the dictation has ended, so neither may leave Escape
  // registered.
  s.app.flush();
  EXPECT_FALSE(s.keys->is_registered(esc));

  // The start request arrives late, after the dictation already ended.
  shortcuts::set_cancel_enabled(s.app, true);
  s.app.flush();
  EXPECT_FALSE(s.keys->is_registered(esc)) << "Escape grabbed with no dictation running";

  s.set_dictating(true);
  shortcuts::set_cancel_enabled(s.app, true);
  s.app.flush();
  EXPECT_TRUE(s.keys->is_registered(esc));

  // A dictation that ended without asking to drop Escape: the next Escape press drops it.
  s.set_dictating(false);
  s.on_main([&] { s.keys->press(esc); });
  EXPECT_FALSE(s.keys->is_registered(esc));
}

// Each of the 8 threads alternates between on and off 50 times, and odd threads start with off, so
// 200 requests of each kind interleave in an unpredictable order. Only the final state is checked.
TEST(CancelShortcut, RacingRequestsFromManyThreadsEndUnregistered) {
  ProgramSetup s;
  s.set_dictating(true);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 50; ++n) shortcuts::set_cancel_enabled(s.app, (n + i) % 2 == 0);
    });
  // The threads must be done before the last request is made, otherwise one of theirs could be the
  // latest.
  for (auto& t : threads) t.join();
  s.set_dictating(false);
  shortcuts::set_cancel_enabled(s.app, false);
  s.app.flush();
  EXPECT_FALSE(s.keys->is_registered(shortcuts::cancel_key()));
}

TEST(LoginItem, FollowsTheRequestAndReportsTheFacilitysError) {
  ProgramSetup s;
  EXPECT_TRUE(shortcuts::set_launch_at_login(s.app, true));
  EXPECT_TRUE(s.autostart->is_enabled());
  EXPECT_TRUE(shortcuts::set_launch_at_login(s.app, false));
  EXPECT_FALSE(s.autostart->is_enabled());
  s.autostart->fail_with("permission denied");
  auto r = shortcuts::set_launch_at_login(s.app, true);
  ASSERT_FALSE(r);
  // The facility's message arrives unchanged, with no context put in front of it.
  EXPECT_EQ(r.error().full(), "permission denied");
}

}  // namespace
