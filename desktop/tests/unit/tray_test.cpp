// The tray's icon, texts and enabled states against a fake tray, following a table of
// dictation, recording, shortcut and set-up states; the menu's actions; the message cut.
#include "core/tray.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.hpp"
#include "core/app_window.hpp"
#include "core/debug.hpp"
#include "core/recording_sessions.hpp"
#include "core/shortcuts.hpp"
#include "core/tray_icons.hpp"
#include "platform/clipboard/fake/fake_clipboard.hpp"
#include "platform/tray/fake/fake_tray.hpp"
#include "program_setup_fixture.hpp"

namespace {

using dictation::Status;
using platform::tray::fake::FakeTray;
using program_setup_test::key;
using program_setup_test::ProgramSetup;

// A fake tray that also checks that every change arrives on the main thread.
class MainThreadTray : public FakeTray {
 public:
  explicit MainThreadTray(platform::App& app) : app_(app) {}
  // Each override only notes a call from the wrong thread and still passes it on, so a test sees
  // both the flag and the change itself.
  mivona::Status set_text(std::string_view item, std::string_view text) override {
    if (!app_.on_main_thread()) off_main = true;
    return FakeTray::set_text(item, text);
  }
  mivona::Status set_icon(std::span<const uint8_t> png) override {
    if (!app_.on_main_thread()) off_main = true;
    return FakeTray::set_icon(png);
  }
  // Atomic because an override may set it from any thread while the test thread reads it. Nothing
  // resets it, so one stray call during a test is enough to show.
  std::atomic<bool> off_main{false};

 private:
  platform::App& app_;
};

// A running recording as a table writes it: its kind ("meeting" or "note") and title.
struct RunningRecording {
  std::string kind;
  std::string title;
};

// A kind other than "note" counts as a meeting, so a misspelt kind in a table gives a meeting and
// not an error. The title fills both the first and the last value of an entry.
recordings::RecordingStatus status_of(const std::vector<RunningRecording>& running) {
  recordings::RecordingStatus status;
  for (const auto& r : running)
    status.active.push_back({r.title, r.kind == "note" ? recordings::Kind::note : recordings::Kind::meeting, r.title});
  return status;
}

// A program with its tray up, and helpers that drive the tray on the main thread and read it back
// from the fake. The tests read right after a helper returns, so on_main has to have run its
// lambda by then.
struct World {
  ProgramSetup s;
  std::shared_ptr<MainThreadTray> tray = std::make_shared<MainThreadTray>(s.app);

  explicit World(bool onboarded = true) {
    // The settings come first because the registration below loads its keys from them. An empty
    // transcribeShortcut leaves the voice note entry without a key in its text.
    s.settings.set({{"shortcut", "Alt+Space"}, {"transcribeShortcut", ""}, {"onboarded", onboarded}});
    // The set-up's tray step.
    s.on_main([&] {
      EXPECT_TRUE(shortcuts::register_shortcuts(s.app, settings::load(s.app)));
      EXPECT_TRUE(tray::create(s.app, *tray));
      tray::update(s.app, Status::idle());
      tray::refresh_recording(s.app, recording_sessions::status(s.app));
    });
  }
  // What the recordings and update modules were asked, from their log lines.
  std::vector<std::string> acted() {
    // Turns the log lines into short action names. Only four texts are asked for, so the last
    // branch can take what is left as the update check; a fifth text needs a branch of its own
    // above it.
    std::vector<std::string> out;
    for (const auto& l : s.recorded({"debug meeting recording asked for", "debug note recording asked for",
                                     "debug restart skipped", "info update check skipped"})) {
      if (l.starts_with("debug meeting")) out.push_back("toggle meeting");
      else if (l.starts_with("debug note")) out.push_back("toggle note");
      else if (l.starts_with("debug restart")) out.push_back("restart");
      else out.push_back("check");
    }
    return out;
  }
  // The recordings tell the tray what runs.
  void set_running(const std::vector<RunningRecording>& r) {
    s.on_main([&] { tray::refresh_recording(s.app, status_of(r)); });
  }
  void set_update(std::optional<updates::UpdateStatus> u) {
    s.on_main([&] { tray::refresh_update(s.app, u); });
  }
  void update(const Status& st) {
    s.on_main([&] { tray::update(s.app, st); });
  }
  std::string text(const char* id) { return tray->item(id).value().text; }
  bool enabled(const char* id) { return tray->item(id).value().enabled; }
  std::vector<uint8_t> icon() { return tray->icon(); }
  void click(const char* id) {
    s.on_main([&] { tray->click(id); });
  }
};

// The icons are arrays whose length is part of their type, while the fake hands back vectors; the
// copy makes them comparable.
template <size_t N>
std::vector<uint8_t> bytes(const std::array<uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

TEST(TrayMenu, IsCreatedWithItsFourteenEntriesInOrder) {
  World w;
  auto look = w.tray->created().value();
  EXPECT_EQ(look.id, "main");
  EXPECT_EQ(look.tooltip, "Mivona");
  EXPECT_EQ(look.title, "");
  EXPECT_TRUE(look.is_template);
  EXPECT_TRUE(look.menu_on_left_click);
  EXPECT_EQ(look.image, bytes(tray::icons::idle));
  // Every entry becomes one string, so a single comparison covers order, wording and state. Only a
  // check entry has a fifth field, as the debug row shows with its "unchecked".
  std::vector<std::string> rows;
  for (const auto& i : look.menu) {
    if (i.kind == platform::tray::Kind::separator) {
      rows.push_back("---");
      continue;
    }
    std::string row = i.id + "|" + i.text + "|" + i.accelerator + "|" + (i.enabled ? "on" : "off");
    if (i.kind == platform::tray::Kind::check) row += i.checked ? "|checked" : "|unchecked";
    rows.push_back(row);
  }
  // Eleven entries and three separators make the fourteen. The status line is off because nothing
  // records, and copy_last is off because no dictation has finished.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "status|Ready — hold Alt+Space to dictate||off",
                      "open|Open Mivona||on",
                      "---",
                      "toggle|Start Dictation||on",
                      "copy_last|Copy Last Dictation||off",
                      "history|Dictation History…||on",
                      "---",
                      "record_meeting|Record Meeting||on",
                      "record_note|Record Voice Note||on",
                      "---",
                      "settings|Settings…|CmdOrCtrl+,|on",
                      "debug|Debug Panel||on|unchecked",
                      "update|Check for Updates…||on",
                      "quit|Quit Mivona Completely||on",
                  }));
}

TEST(TrayMenu, FollowsTheStatusTable) {
  // Sixty is the longest message shown whole: in the last two rows these sixty stay as they are,
  // while a 61st character is replaced by an ellipsis.
  const std::string sixty(60, 'x');
  struct Case {
    const char* name;
    bool onboarded;
    bool shortcut_refused;
    std::vector<RunningRecording> running;
    Status status;
    std::string line;
    std::vector<uint8_t> icon;
    std::string toggle;
    bool toggle_enabled;
    // Follows the running recordings and not the text: before onboarding the line asks to finish
    // the set-up, yet it is enabled while a note runs. Listening turns it off even then.
    bool status_enabled;
    std::string settings;
  };
  const auto idle = bytes(tray::icons::idle), rec = bytes(tray::icons::recording), tr = bytes(tray::icons::transcribing);
  // Listening outranks a running recording in the line, and so does an unfinished set-up, but the
  // icon is the recording one in each of these cases. With Standup and Shopping List both running,
  // the line takes the second title in lower case. Done counts as ready again, so the line goes
  // back to a recording if one runs.
  const std::vector<Case> cases = {
      {"a fresh install before onboarding", false, false, {}, Status::idle(), "Finish setup to start dictating", idle,
       "Start Dictation", true, false, "Finish Setup…"},
      {"ready with the shortcut registered", true, false, {}, Status::idle(), "Ready — hold Alt+Space to dictate", idle,
       "Start Dictation", true, false, "Settings…"},
      {"the shortcut failed to register", true, true, {}, Status::idle(), "Ready — set a shortcut in Settings", idle,
       "Start Dictation", true, false, "Settings…"},
      {"a voice note runs", true, false, {{"meeting", "Standup"}, {"note", "Shopping List"}}, Status::idle(),
       "Recording shopping list — Show Transcript", rec, "Start Dictation", true, true, "Settings…"},
      {"a voice note runs before onboarding", false, false, {{"note", "Shopping List"}}, Status::idle(),
       "Finish setup to start dictating", rec, "Start Dictation", true, true, "Finish Setup…"},
      {"listening", true, false, {}, Status::recording(), "Listening… (Esc to cancel)", rec, "Finish Dictation", true,
       false, "Settings…"},
      {"listening with a note running", true, false, {{"note", "N"}}, Status::recording(), "Listening… (Esc to cancel)",
       rec, "Finish Dictation", true, false, "Settings…"},
      {"transcribing", true, false, {}, Status::transcribing(), "Transcribing…", tr, "Start Dictation", false, false,
       "Settings…"},
      {"done", true, false, {}, Status::done("Hello."), "Ready — hold Alt+Space to dictate", idle, "Start Dictation", true,
       false, "Settings…"},
      {"done while a meeting records", true, false, {{"meeting", "Weekly Sync"}}, Status::done("Hi."),
       "Recording weekly sync — Show Transcript", rec, "Start Dictation", true, true, "Settings…"},
      {"an error of 61 characters", true, false, {}, Status::error(sixty + "y"), "⚠︎ " + sixty + "…", idle,
       "Start Dictation", true, false, "Settings…"},
      {"an error of exactly 60 characters", true, false, {}, Status::error(sixty), "⚠︎ " + sixty, idle,
       "Start Dictation", true, false, "Settings…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World per row, because copy_last stays enabled once a dictation was done and would
    // carry over into later rows.
    World w(c.onboarded);
    if (c.shortcut_refused) {
      // The constructor has already registered Alt+Space, so the refusal takes effect only through
      // a second registration. Its result is dropped because failing is the point here.
      w.s.keys->refuse(key("Alt+Space"));
      w.s.on_main([&] { (void)shortcuts::register_shortcuts(w.s.app, settings::load(w.s.app)); });
    }
    // Recordings first, then the dictation status: the second call must keep what the first one
    // reported, or the rows with both would lose their recording line or icon.
    w.set_running(c.running);
    w.update(c.status);
    EXPECT_EQ(w.text("status"), c.line);
    EXPECT_EQ(w.icon(), c.icon);
    EXPECT_TRUE(w.tray->is_template());
    EXPECT_EQ(w.text("toggle"), c.toggle);
    EXPECT_EQ(w.enabled("toggle"), c.toggle_enabled);
    EXPECT_EQ(w.enabled("status"), c.status_enabled);
    EXPECT_EQ(w.text("settings"), c.settings);
    EXPECT_EQ(w.enabled("copy_last"), c.status.state == Status::State::done);
  }
}

TEST(TrayMenu, CopyLastStaysOffUntilTheFirstDoneThenStaysOn) {
  World w;
  for (const auto& st : {Status::recording(), Status::transcribing(), Status::error("x"), Status::idle()}) {
    w.update(st);
    EXPECT_FALSE(w.enabled("copy_last"));
  }
  w.update(Status::done("Hello."));
  // The last text outlives the status that brought it, so a new dictation or an error mustn't
  // switch the entry off.
  for (const auto& st : {Status::idle(), Status::recording(), Status::error("x"), Status::transcribing()}) {
    w.update(st);
    EXPECT_TRUE(w.enabled("copy_last"));
  }
}

TEST(TrayMenu, RecordingItemsFollowTheRunningRecordingsAndTheTranscribeShortcut) {
  World w;
  struct Case {
    std::string transcribe;
    std::vector<RunningRecording> running;
    std::string meeting, note;
  };
  // The transcribe shortcut stands after two spaces in the voice note entry only, and stays there
  // while the entry reads Stop. It is written in the label's own order: Super+Shift+Digit4 becomes
  // Shift+Super+4. A meeting and a note switch their entries independently.
  const std::vector<Case> cases = {
      {"", {}, "Record Meeting", "Record Voice Note"},
      {"Control+Alt+T", {}, "Record Meeting", "Record Voice Note  Ctrl+Alt+T"},
      {"Control+Alt+T", {{"meeting", "Sync"}}, "Stop Recording Meeting", "Record Voice Note  Ctrl+Alt+T"},
      {"Super+Shift+Digit4", {{"note", "N"}}, "Record Meeting", "Stop Voice Note  Shift+Super+4"},
      {"", {{"meeting", "A"}, {"note", "B"}}, "Stop Recording Meeting", "Stop Voice Note"},
  };
  for (const auto& c : cases) {
    // One World serves all rows, so each row sets both the shortcut and the recordings; after the
    // refresh that follows, the entry must show the shortcut just written.
    w.s.settings.set({{"shortcut", "Alt+Space"}, {"transcribeShortcut", c.transcribe}, {"onboarded", true}});
    w.set_running(c.running);
    EXPECT_EQ(w.text("record_meeting"), c.meeting);
    EXPECT_EQ(w.text("record_note"), c.note);
    // The status line followed the recordings too.
    EXPECT_EQ(w.enabled("status"), !c.running.empty());
  }
}

TEST(TrayMenu, UpdateItemFollowsTheUpdateCycle) {
  World w;
  struct Case {
    std::optional<updates::UpdateStatus> state;
    std::string text;
  };
  using K = updates::UpdateStatus::State;
  // No status, idle and failed all read as an offer to check, and the reason "offline" isn't put
  // into the menu. Only downloading and ready name the version.
  const std::vector<Case> cases = {
      {std::nullopt, "Check for Updates…"},
      {updates::UpdateStatus{K::checking, "", ""}, "Checking for Updates…"},
      {updates::UpdateStatus{K::downloading, "0.3.0", ""}, "Downloading 0.3.0…"},
      {updates::UpdateStatus{K::ready, "0.3.0", ""}, "Restart to Install 0.3.0"},
      {updates::UpdateStatus{K::idle, "", ""}, "Check for Updates…"},
      {updates::UpdateStatus{K::failed, "", "offline"}, "Check for Updates…"},
  };
  for (const auto& c : cases) {
    w.set_update(c.state);
    EXPECT_EQ(w.text("update"), c.text);
  }
  // This build doesn't update itself: the cycle's own status leaves the item as a check.
  w.s.on_main([&] { tray::refresh_update(w.s.app); });
  EXPECT_EQ(w.text("update"), "Check for Updates…");
}

TEST(TrayMenu, ChangesFromOtherThreadsAreCarriedOutOnTheMainThread) {
  World w;
  std::thread([&] { tray::update(w.s.app, Status::recording()); }).join();
  std::thread([&] { tray::refresh_recording(w.s.app, status_of({{"note", "N"}})); }).join();
  std::thread([&] { tray::refresh_update(w.s.app); }).join();
  // The flag alone would also stay false if no change had reached the tray, so the text below is
  // checked as well.
  EXPECT_FALSE(w.tray->off_main.load());
  EXPECT_EQ(w.text("record_note"), "Stop Voice Note");
}

TEST(TrayMenu, FailuresAfterCreationAreIgnoredAndAnUndecodableIconKeepsThePrevious) {
  World w;
  // Only this one image is refused. Recording is shown first, so the kept icon differs from the
  // one given at creation, and the text must still move on when its icon fails.
  w.tray->refuse_image(bytes(tray::icons::transcribing));
  w.update(Status::recording());
  w.update(Status::transcribing());
  EXPECT_EQ(w.icon(), bytes(tray::icons::recording));
  EXPECT_EQ(w.text("status"), "Transcribing…");
  // From here on changes to the fake fail. The calls below must return all the same, and the old
  // line staying in place shows that the failure took effect.
  w.tray->fail_from_now();
  w.update(Status::idle());
  w.s.on_main([&] { tray::refresh_recording(w.s.app, recording_sessions::status(w.s.app)); });
  EXPECT_EQ(w.text("status"), "Transcribing…");
}

TEST(TrayMenu, WithoutATrayTheRefreshesDoNothingAndACreationFailureIsReturned) {
  ProgramSetup s(false);
  // tray::create hasn't run in this test, so there is no menu for these four calls to change.
  s.on_main([&] {
    tray::update(s.app, Status::recording());
    tray::refresh_recording(s.app, status_of({{"note", "N"}}));
    tray::refresh_update(s.app);
    tray::set_debug_checked(s.app, true);
  });
  auto broken = std::make_shared<FakeTray>();
  broken->fail_from_now();
  s.on_main([&] {
    auto r = tray::create(s.app, *broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), "couldn't create the tray icon");
  });
  // A failed creation must leave no menu state behind, or later refreshes would work on a tray
  // that isn't there.
  EXPECT_EQ(s.app.try_state<tray::TrayMenu>(), nullptr);
  EXPECT_TRUE(s.tray->calls().empty());
}

TEST(TrayMenuActions, EachItemDoesItsAction) {
  World w;
  auto clipboard = std::make_shared<platform::clipboard::fake::FakeClipboard>();
  w.s.app.facilities().install<platform::clipboard::Clipboard>(clipboard);
  w.s.app.manage(std::make_shared<debug::Debug>());

  w.click("record_meeting");
  w.click("record_note");
  EXPECT_EQ(w.acted(), (std::vector<std::string>{"toggle meeting", "toggle note"}));

  w.click("history");
  EXPECT_EQ(app_window::take_section(), "history");
  w.click("settings");
  EXPECT_EQ(app_window::take_section(), "settings");
  auto navigations = w.s.app.events_named("navigate");
  ASSERT_EQ(navigations.size(), 2u);
  EXPECT_EQ(navigations[0].payload, "history");
  EXPECT_EQ(navigations[0].target, "main");

  w.click("open");
  w.s.app.flush();
  auto shown = w.s.app.window("main");
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->is_visible());

  w.click("debug");
  EXPECT_TRUE(w.s.app.state<debug::Debug>().capture.load());
  w.click("debug");
  EXPECT_FALSE(w.s.app.state<debug::Debug>().capture.load());

  // Without a dictation controller there is no last dictation: nothing is copied.
  w.s.app.manage(std::shared_ptr<dictation::Dictation>());
  w.click("copy_last");
  EXPECT_TRUE(clipboard->writes().empty());
  auto d = std::make_shared<dictation::Dictation>();
  w.s.app.manage(d);
  w.click("copy_last");
  EXPECT_TRUE(clipboard->writes().empty());
  dictation::Probe::set_last(*d, "See you on Thursday.");
  w.click("copy_last");
  EXPECT_EQ(clipboard->writes(), (std::vector<std::string>{"text:See you on Thursday."}));
  // No expectation follows the failing write: it is enough that the click returns and the test
  // goes on.
  clipboard->fail_writes("no clipboard owner");
  w.click("copy_last");

  // One entry has two actions, chosen by the update status: ready restarts, idle checks.
  w.set_update(updates::UpdateStatus{updates::UpdateStatus::State::ready, "0.3.0", ""});
  w.click("update");
  w.set_update(updates::UpdateStatus{updates::UpdateStatus::State::idle, "", ""});
  w.click("update");
  // The log lines may arrive after the click has returned, so this waits for the fourth one, at
  // most 6000 times 10 ms, which is a minute. The comparison below fails if it doesn't come.
  for (int i = 0; i < 6000 && w.acted().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(w.acted(), (std::vector<std::string>{"toggle meeting", "toggle note", "restart", "check"}));

  // An unknown id must do nothing. The empty exit status also shows that no click before this one
  // ended the program.
  w.click("bogus");
  EXPECT_FALSE(w.s.app.exit_status());
  w.click("quit");
  EXPECT_EQ(w.s.app.exit_status(), 0);
}

TEST(TrayMenuActions, TheDebugCheckMarkFollowsDebugCapture) {
  World w;
  w.s.on_main([&] { tray::set_debug_checked(w.s.app, true); });
  EXPECT_TRUE(w.tray->item("debug")->checked);
  w.s.on_main([&] { tray::set_debug_checked(w.s.app, false); });
  EXPECT_FALSE(w.tray->item("debug")->checked);
}

TEST(ShortcutLabel, WritesAcceleratorsAsTheDesktopWritesThem) {
  // Modifiers come out in the order Ctrl, Alt, Shift, Super, each once, whatever their order, case
  // or alias: CommandOrControl+Meta+Cmd+Super+Command leaves Ctrl+Super. From the key, a leading
  // Key is stripped as often as it occurs and then Digit, so KeyKeyDigit1 gives 1, but DigitKey2
  // gives Key2 because Key isn't looked for again.
  const std::pair<const char*, const char*> cases[] = {
      {"Alt+Space", "Alt+Space"},
      {"Control+Alt+T", "Ctrl+Alt+T"},
      {"Alt+Control+KeyT", "Ctrl+Alt+T"},
      {"Shift+Alt+Space", "Alt+Shift+Space"},
      {"Super+Shift+KeyD", "Shift+Super+D"},
      {"Shift+Super+Alt+Control+Digit5", "Ctrl+Alt+Shift+Super+5"},
      {"control+OPTION+KeyA", "Ctrl+Alt+A"},
      {"CmdOrCtrl+Shift+Digit5", "Ctrl+Shift+5"},
      {"CommandOrControl+Meta+Cmd+Super+Command", "Ctrl+Super"},
      {"Ctrl+KeyKeyDigit1", "Ctrl+1"},
      {"Shift+DigitKey2", "Shift+Key2"},
      {"Control+Backquote", "Ctrl+Backquote"},
      {"F5", "F5"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tray::shortcut_label(in), out) << in;
}

TEST(CutMessage, CutsAtSixtyCharactersWithoutSplittingACharacterOrAGrapheme) {
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The limit counts code points, neither bytes nor visible characters, and the ellipsis comes on
  // top of it. A cut inside a character made of several code points moves back to its start: after
  // 59 letters a flag, which has two, would end at 61 and is dropped; after 58 it ends at 60 and
  // stays. A character longer than the whole limit can't be dropped that way, so e with 70 accents
  // keeps 59 of them. Each invalid byte here becomes one U+FFFD.
  const std::vector<Case> cases = {
      {"short", "Microphone unavailable", "Microphone unavailable"},
      {"exactly sixty", repeat("a", 60), repeat("a", 60)},
      {"sixty-one", repeat("a", 61), repeat("a", 60) + "…"},
      {"two-byte letters", repeat("é", 61), repeat("é", 60) + "…"},
      {"three-byte letters", repeat("日", 70), repeat("日", 60) + "…"},
      {"four-byte emoji", repeat("😀", 61), repeat("😀", 60) + "…"},
      {"sixty emoji are whole", repeat("😀", 60), repeat("😀", 60)},
      {"an accent would be cut from its letter", repeat("a", 59) + "e\u0301xyz", repeat("a", 59) + "…"},
      {"a family emoji across the limit", repeat("a", 58) + "👩\u200D👩\u200D👧 end",
       repeat("a", 58) + "…"},
      {"a flag across the limit", repeat("a", 59) + "🇫🇷 Paris", repeat("a", 59) + "…"},
      {"a flag that fits", repeat("a", 58) + "🇫🇷 Paris", repeat("a", 58) + "🇫🇷…"},
      {"a skin tone across the limit", repeat("a", 59) + "👍🏽!", repeat("a", 59) + "…"},
      {"CR LF across the limit", repeat("a", 59) + "\r\nmore", repeat("a", 59) + "…"},
      {"a letter with sixty accents", "e" + repeat("\u0301", 70), "e" + repeat("\u0301", 59) + "…"},
      {"invalid bytes", std::string("bad \xff\xfe bytes"), "bad \uFFFD\uFFFD bytes"},
  };
  for (const auto& c : cases) {
    std::string got = tray::cut_message(c.in);
    EXPECT_EQ(got, c.out) << c.name;
    EXPECT_TRUE(mivona::text::is_valid_utf8(got)) << c.name;
  }
  // Any cut of any text stays valid UTF-8 and never exceeds the limit.
  std::string mixed = "Zoë 日本 😀👩\u200D👩\u200D👧 🇫🇷 e\u0301 ";
  // n % 7 shifts the text by up to six letters and n / 7 + 1 repeats it 1 to 29 times, so the cut
  // falls at different places in the sequences; n = 15 gives one x and three copies.
  for (size_t n = 0; n < 200; ++n) {
    std::string in = repeat("x", n % 7) + repeat(mixed, n / 7 + 1);
    std::string got = tray::cut_message(in);
    ASSERT_TRUE(mivona::text::is_valid_utf8(got)) << n;
    ASSERT_LE(mivona::text::char_count(got), 61u) << n;
  }
}

}  // namespace
