/*
 * Drives the window logic on a fake shell and checks what becomes visible, what the task bar shows
 * and what the pages are told. Most tests build a ProgramSetup, run the call under test through
 * on_main so that it happens on the main thread, and then read the fake windows, the shell, the
 * tray record and the sent events. Commands go through a real command table with a fake responder
 * that holds the answer. The pending section belongs to the process and not to one program, so
 * tests that need it empty take it once before they begin.
 */
#include "core/app_window.hpp"

#include <gtest/gtest.h>

#include "core/commands.hpp"
#include "core/debug.hpp"
#include "core/tray.hpp"
#include "platform/tray/fake/fake_tray.hpp"
#include "program_setup_fixture.hpp"

namespace {

using platform::fake::FakeWindow;
using platform::shell::Presence;
using platform::shell::Theme;
using program_setup_test::ProgramSetup;

// The pointer is dereferenced and cast without a check, so the label must name a window the set-up
// has created.
FakeWindow& win(ProgramSetup& s, const char* label) { return static_cast<FakeWindow&>(*s.app.window(label)); }

// Sends a command as a page would and waits for its answer. The tests below read index 0 of the
// answer as the result and index 2 as the error text. Without args the command gets an empty
// object.
platform::Responder::Answer call(ProgramSetup& s, commands::Table& table, std::string name, std::string window,
                                 mivona::Json args = mivona::Json::object()) {
  // Shared, because the invocation is moved into the table while this function still needs the
  // responder to wait on.
  auto reply = std::make_shared<platform::fake::FakeResponder>();
  platform::Invocation inv{std::move(name), std::move(window), std::move(args), {}, reply};
  s.on_main([&] { table.handle(s.app, std::move(inv)); });
  return reply->wait();
}

TEST(MainWindow, ShowBringsTheWindowAndTheTaskBarEntryQuitHidesBoth) {
  ProgramSetup s;
  s.on_main([&] { app_window::show(s.app); });
  EXPECT_TRUE(win(s, "main").is_visible());
  // The order counts: the window is shown before it takes the focus.
  EXPECT_EQ(win(s, "main").calls(), (std::vector<std::string>{"show", "focus"}));
  EXPECT_EQ(s.shell->presence(), Presence::regular);
  EXPECT_EQ(s.shell->calls().back(), "unminimize main");

  s.on_main([&] { app_window::quit(s.app); });
  EXPECT_FALSE(win(s, "main").is_visible());
  EXPECT_EQ(s.shell->presence(), Presence::accessory);
}

TEST(MainWindow, ShowFromAnotherThreadIsDeliveredToTheMainThread) {
  ProgramSetup s;
  std::thread([&] { app_window::show(s.app); }).join();
  // join() ensures that show has returned, and flush() then lets the main thread work through what
  // was handed to it. Without the flush the check could run too early.
  s.app.flush();
  EXPECT_TRUE(win(s, "main").is_visible());
}

// Quit hides the window while a tray shows the program (its menu brings the window back and
// quits for good); where no tray area shows it, Quit is the only way out and ends the program.
TEST(MainWindow, ApplicationMenuQuitHidesWhereATrayShowsTheProgramAndEndsItElsewhere) {
  // ends is the expected outcome. An icon that was created but has no host to show it counts the
  // same as no icon.
  struct Case {
    const char* desktop;
    bool tray_created;
    bool host;
    bool ends;
  };
  const Case cases[] = {
      {"a tray host shows the icon", true, true, false},
      {"no tray host (stock GNOME)", true, false, true},
      {"no tray icon at all", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    ProgramSetup s(false);
    auto tray = std::make_shared<platform::tray::fake::FakeTray>();
    tray->set_host(c.host);
    // The set-up makes the icon when the program has a tray facility.
    s.app.facilities().install<platform::tray::Tray>(c.tray_created ? tray : nullptr);
    ASSERT_TRUE(s.on_main([&] { return setup::setup_app(s.app); }));
    // Visible before Quit, so that finding it hidden afterwards is the work of Quit.
    ASSERT_TRUE(win(s, "main").is_visible());
    s.on_main([&] { s.shell->activate("app_quit"); });
    if (c.ends) {
      // The exit status is empty while the program runs and 0 once it has ended, so the remaining
      // checks apply just to the case that goes on.
      EXPECT_EQ(s.app.exit_status(), 0);
      continue;
    }
    EXPECT_FALSE(s.app.exit_status());
    EXPECT_FALSE(win(s, "main").is_visible());
    EXPECT_EQ(s.shell->presence(), Presence::accessory);
  }
}

TEST(MainWindow, ApplicationMenuLibraryAndSettingsShowTheWindow) {
  ProgramSetup s;
  ASSERT_TRUE(s.on_main([&] { return setup::setup_app(s.app); }));
  // Hides the window first, otherwise the menu item would have nothing to prove.
  s.on_main([&] { app_window::quit(s.app); });
  ASSERT_FALSE(win(s, "main").is_visible());
  s.on_main([&] { s.shell->activate("app_library"); });
  EXPECT_TRUE(win(s, "main").is_visible());
  s.on_main([&] { s.shell->activate("app_settings"); });
  // The section goes out twice: as an event for a page that is listening, and as a pending value
  // that a page can fetch later.
  EXPECT_EQ(s.app.events_named("navigate").back().payload, "settings");
  EXPECT_EQ(app_window::take_section(), "settings");
}

TEST(MainWindow, MenuHoldsTheProgramsItemsInOrder) {
  ProgramSetup s;
  auto bar = app_window::menu(s.app);
  ASSERT_TRUE(bar);
  ASSERT_EQ(bar->size(), 3u);
  EXPECT_EQ((*bar)[0].title, "Mivona");
  EXPECT_EQ((*bar)[1].title, "Edit");
  EXPECT_EQ((*bar)[2].title, "Window");
  // Flattens the menus in order and leaves out entries with another role, so what remains are the
  // entries that carry an id of their own.
  std::vector<std::string> ids;
  for (const auto& sub : *bar)
    for (const auto& item : sub.items)
      if (item.role == platform::shell::Role::item) ids.push_back(item.id + " " + item.text + " " + item.accelerator);
  EXPECT_EQ(ids, (std::vector<std::string>{"app_settings Settings… CmdOrCtrl+,", "app_quit Quit Mivona CmdOrCtrl+Q",
                                           "app_library Mivona CmdOrCtrl+0"}));
}

TEST(WindowClose, EachWindowClosesTheWayItShould) {
  // Presence follows the main window and not the one being closed. Closing the indicator while the
  // main window is up leaves the task bar entry, whereas closing the meeting prompt with no main
  // window leaves none.
  struct Case {
    const char* label;
    bool main_visible_before;
    Presence presence_after;
    std::vector<std::string> actions;  // tray and dictation side effects
  };
  const Case cases[] = {
      {"main", true, Presence::accessory, {"tray status Finish setup to start dictating"}},
      {"indicator", true, Presence::regular, {"tray status Finish setup to start dictating"}},
      {"meeting-prompt", false, Presence::accessory, {"tray status Finish setup to start dictating"}},
      {"engine", true, Presence::regular, {"tray status Finish setup to start dictating"}},
  };
  for (const auto& c : cases) {
    ProgramSetup s;
    if (c.main_visible_before) s.on_main([&] { app_window::show(s.app); });
    // Shown directly on the fake, so the check for a hidden window below cannot pass just because
    // it was never up.
    win(s, c.label).show();
    // True tells the caller that the close was dealt with here: the window is hidden instead.
    bool prevented = s.on_main([&] {
      return app_window::on_window_event(s.app, *s.app.window(c.label), app_window::WindowEvent::close_requested);
    });
    EXPECT_TRUE(prevented) << c.label;
    EXPECT_FALSE(win(s, c.label).is_visible()) << c.label;
    EXPECT_EQ(s.shell->presence(), c.presence_after) << c.label;
    EXPECT_EQ(s.recorded({"tray "}), c.actions) << c.label;
  }
}

TEST(WindowClose, ClosingTheDebugWindowStopsCaptureAndLeavesTheMainWindow) {
  ProgramSetup s;
  // debug::set and debug::events work on this state, so it has to be in place before they are
  // called.
  s.app.manage(std::make_shared<debug::Debug>());
  s.on_main([&] { app_window::show(s.app); });
  s.on_main([&] { debug::set(s.app, true); });
  debug::event(s.app, "dictation", "started");
  // One recorded event proves that capture was on, which gives the empty list further down its
  // meaning.
  ASSERT_EQ(debug::events(s.app).size(), 1u);
  s.on_main([&] {
    app_window::on_window_event(s.app, *s.app.window("debug"), app_window::WindowEvent::close_requested);
  });
  EXPECT_FALSE(s.app.state<debug::Debug>().capture);
  EXPECT_TRUE(debug::events(s.app).empty());
  EXPECT_FALSE(win(s, "debug").is_visible());
  EXPECT_TRUE(win(s, "main").is_visible());
  EXPECT_EQ(s.shell->presence(), Presence::regular);
  EXPECT_EQ(s.recorded({"tray "}), (std::vector<std::string>{"tray debug on", "tray debug off"}));
  // Other window events change nothing.
  EXPECT_FALSE(app_window::on_window_event(s.app, *s.app.window("main"), app_window::WindowEvent::other));
}

TEST(Sections, OnlyTheLatestPendingSectionIsTakenOnce) {
  ProgramSetup s;
  (void)app_window::take_section();
  // Nothing is taken between the two requests, so "settings" replaces "history" as the pending
  // section. Both still send their navigate event, hence the two events below.
  s.on_main([&] {
    app_window::show_section(s.app, "history");
    app_window::show_section(s.app, "settings");
  });
  EXPECT_EQ(app_window::take_section(), "settings");
  // Taking the section also clears it.
  EXPECT_EQ(app_window::take_section(), std::nullopt);
  auto nav = s.app.events_named("navigate");
  ASSERT_EQ(nav.size(), 2u);
  EXPECT_EQ(nav[1].target, "main");
  EXPECT_TRUE(win(s, "main").is_visible());
}

TEST(Appearance, SetsBothWindowsThemesAndTellsEveryPage) {
  ProgramSetup s;
  s.on_main([&] { app_window::apply_appearance(s.app, "dark"); });
  EXPECT_EQ(s.shell->theme("main"), Theme::dark);
  EXPECT_EQ(s.shell->theme("debug"), Theme::dark);
  // "auto" hands the choice back to the desktop, which the shell knows as Theme::system.
  s.on_main([&] { app_window::apply_appearance(s.app, "auto"); });
  EXPECT_EQ(s.shell->theme("main"), Theme::system);
  EXPECT_EQ(s.shell->theme("debug"), Theme::system);
  // The indicator was given no theme at all, which is different from being given the system one.
  EXPECT_FALSE(s.shell->theme("indicator"));
  auto ev = s.app.events_named("appearance");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].target, "*");
  EXPECT_EQ(ev[1].payload, "auto");
}

// The argument is compared whole: neither a value after it nor one extra letter is accepted.
TEST(LaunchArguments, OnlyTheExactBackgroundArgumentCounts) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(app_window::launched_in_background(V{"/usr/bin/mivona-desktop", "--background"}));
  EXPECT_FALSE(app_window::launched_in_background(V{"/usr/bin/mivona-desktop"}));
  EXPECT_FALSE(app_window::launched_in_background(V{"/usr/bin/mivona-desktop", "--background=1"}));
  EXPECT_FALSE(app_window::launched_in_background(V{"/usr/bin/mivona-desktop", "--backgrounds"}));
  EXPECT_FALSE(app_window::launched_in_background());  // this test program has no such argument
}

// Tells whether the second install took effect by the exit status. The empty handler put in
// between leaves it unset, whereas the real one would set it to 0, as the next test shows.
TEST(SessionEnd, RunsTheExitPathOnceInstalled) {
  ProgramSetup s;
  EXPECT_FALSE(s.shell->end_session());
  s.on_main([&] { app_window::keep_menu_bar_app_on_quit(s.app); });
  s.shell->on_session_end([] {});  // someone else replaces it...
  s.on_main([&] { app_window::keep_menu_bar_app_on_quit(s.app); });
  s.shell->end_session();  // ...and the second install did nothing
  EXPECT_FALSE(s.app.exit_status());
}

TEST(SessionEnd, EndsTheProcessWithStatusZero) {
  ProgramSetup s;
  s.on_main([&] { app_window::keep_menu_bar_app_on_quit(s.app); });
  ASSERT_TRUE(s.shell->end_session());
  EXPECT_EQ(s.app.exit_status(), 0);
}

TEST(WindowCommands, OpenUrlAcceptsOnlyHttpsLinks) {
  ProgramSetup s;
  commands::Table table;
  app_window::register_commands(table);
  struct Case {
    const char* url;
    bool opened;
  };
  const Case cases[] = {
      {"https://mivona.io/help", true}, {"https://", true},        {"http://mivona.io", false},
      {"HTTPS://mivona.io", false},     {"https:/mivona.io", false}, {"", false},
      {"javascript:alert(1)", false},   {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    // The list of opened links grows across the rows, so a refusal is checked against the count
    // just before it.
    auto before = s.launcher->opened().size();
    auto a = call(s, table, "open_url", "main", {{"url", c.url}});
    if (c.opened) {
      EXPECT_EQ(a.index(), 0u) << c.url;
      EXPECT_EQ(s.launcher->opened().back(), std::string("uri ") + c.url);
    } else {
      ASSERT_EQ(a.index(), 2u) << c.url;
      EXPECT_EQ(std::get<2>(a), "only https links can be opened");
      EXPECT_EQ(s.launcher->opened().size(), before) << c.url;
    }
  }
  // The launcher's own error text must reach the page unchanged.
  s.launcher->fail_with("No application is registered as handling this file");
  auto a = call(s, table, "open_url", "main", {{"url", "https://mivona.io"}});
  ASSERT_EQ(a.index(), 2u);
  EXPECT_EQ(std::get<2>(a), "No application is registered as handling this file");
  // The launcher is still set to fail, but the missing key is reported instead.
  auto missing = call(s, table, "open_url", "main");
  EXPECT_EQ(std::get<2>(missing), "invalid args `url` for command `open_url`: command open_url missing required key url");
}

TEST(WindowCommands, SectionAndOpenAppCommands) {
  ProgramSetup s;
  commands::Table table;
  app_window::register_commands(table);
  (void)app_window::take_section();
  // With nothing pending the command still succeeds, and its result is null.
  EXPECT_EQ(std::get<0>(call(s, table, "take_section", "main")), nullptr);
  call(s, table, "open_section", "main", {{"section", "history"}});
  EXPECT_EQ(std::get<0>(call(s, table, "take_section", "main")), "history");
  EXPECT_EQ(std::get<0>(call(s, table, "take_section", "main")), nullptr);
  s.on_main([&] { app_window::quit(s.app); });
  // Sent from the indicator, yet it is the main window that comes up.
  call(s, table, "open_app", "indicator");
  EXPECT_TRUE(win(s, "main").is_visible());
}

}  // namespace
