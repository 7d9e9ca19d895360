/*
 * Checks how dictated text reaches another program: typed in small chunks, or put on the clipboard
 * and pasted with Control+V, with Return pressed on request. The tests run the paste module
 * against a fake clipboard and keyboard, and Desk replaces its pauses and its background restore
 * job with recorded, immediate ones. insert_text has to write the clipboard before any key is
 * pressed and may start the restore after the keys have worked. The restore then puts the earlier
 * contents back if the clipboard still holds the pasted text.
 */
#include "core/paste.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/clipboard/fake/fake_clipboard.hpp"
#include "platform/keyboard/fake/fake_keyboard.hpp"

namespace {

using namespace std::chrono_literals;
using platform::clipboard::ClipboardContents;
using platform::clipboard::ClipboardFormat;
using platform::fake::FakeApp;
using platform::clipboard::fake::FakeClipboard;
using platform::keyboard::fake::FakeKeyboard;

// Installs fresh fakes in the application's facility record and runs the restore job inline.
struct Desk : ::testing::Test {
  // The app shares these two objects with the fixture, so tests can script failures and read
  // results through them. A test that makes a new one has to install it again.
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();
  FakeApp app;
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void()> during_restore_pause;  // what "the user" does while the restore waits
  int restore_jobs = 0;
  paste::imp::Pacing pacing;

  void SetUp() override {
    app.facilities().install<platform::clipboard::Clipboard>(clipboard);
    app.facilities().install<platform::keyboard::Keyboard>(keyboard);
    // Notes the length without waiting. The restore's pause is recognised by its 400 ms, so the
    // hook runs at exactly that point; with another length there it would not run at all.
    pacing.sleep = [this](std::chrono::milliseconds d) {
      pauses.push_back(d);
      if (d == 400ms && during_restore_pause) during_restore_pause();
    };
    // Runs the job on the spot, so by the time insert_text returns, the restore is over and the
    // clipboard can be checked.
    pacing.start_restore = [this](std::function<void()> job) {
      ++restore_jobs;
      job();
    };
  }
};

// The chunk limit counts UTF-16 units, not bytes or characters: the waving hand used below is four
// bytes, one character and two units.
size_t utf16_units(const std::string& s) { return mivona::text::to_utf16(s).size(); }

TEST(PasteChunks, NeverSplitACharacterAndHoldAtMostTwentyUnits) {
  const std::string wave = "\xF0\x9F\x91\x8B";  // U+1F44B, two UTF-16 units
  struct Case {
    std::string name, text;
    std::vector<size_t> unit_sizes;
  };
  // In the straddling case 19 letters leave room for one unit, but the pair needs two. The first
  // chunk closes at 19 and the next holds the pair and "b", 3 units. The mixed text has 6 + 2 + 5
  // = 13 units and stays whole.
  std::vector<Case> cases = {
      {"empty text", "", {}},
      {"45 units", std::string(45, 'a'), {20, 20, 5}},
      {"exactly 20", std::string(20, 'a'), {20}},
      {"pair straddling the cut moves whole", std::string(19, 'a') + wave + "b", {19, 3}},
      {"pair right after a full chunk", std::string(20, 'a') + wave, {20, 2}},
      {"ten pairs fill one chunk", [&] { std::string s; for (int i = 0; i < 10; ++i) s += wave; return s; }(), {20}},
      {"mixed text", "h\xC3\xA9llo " + wave + " \xE2\x80\x94 ok", {13}},
  };
  for (const Case& c : cases) {
    auto chunks = paste::imp::chunks(c.text);
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& chunk : chunks) {
      sizes.push_back(utf16_units(chunk));
      joined += chunk;
      // A chunk that starts or ends inside a pair would decode to U+FFFD.
      EXPECT_EQ(mivona::text::decode(chunk).find(U'\uFFFD'), std::u32string::npos) << c.name;
    }
    EXPECT_EQ(sizes, c.unit_sizes) << c.name;
    // The joined chunks must give back the text exactly, so nothing is lost or repeated at a cut.
    EXPECT_EQ(joined, c.text) << c.name;
  }
}

TEST_F(Desk, TypeTextTypesEachChunkThenPausesTwoMilliseconds) {
  std::string text = std::string(20, 'x') + "yz";
  ASSERT_TRUE(paste::imp::type_text(app, text, pacing));
  // The text source is opened once for the whole text, not for each chunk.
  EXPECT_EQ(keyboard->actions(), (std::vector<std::string>{"text source", "type " + std::string(20, 'x'), "type yz"}));
  // Two chunks give two pauses, so there is one after the last chunk as well.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{2ms, 2ms}));
}

TEST_F(Desk, TypeTextOfEmptyTextTypesNothingAndSucceeds) {
  ASSERT_TRUE(paste::imp::type_text(app, "", pacing));
  EXPECT_TRUE(keyboard->typed().empty());
}

TEST_F(Desk, TypeTextStopsAtTheFirstFailedChunkKeepingWhatWasTyped) {
  std::string first(20, 'a'), second(20, 'b'), third = "c";
  // Failures are set by the action's text, so the first chunk still goes through. The third must
  // not be tried, or the typed text would have a gap in the middle.
  keyboard->fail_action("type " + second, "the X server refused a typed key");
  auto typed = paste::imp::type_text(app, first + second + third, pacing);
  ASSERT_FALSE(typed);
  // outer() is the general message alone; full() adds the cause after a colon.
  EXPECT_EQ(typed.error().outer(), "couldn't create key event");
  EXPECT_EQ(typed.error().full(), "couldn't create key event: the X server refused a typed key");
  EXPECT_EQ(keyboard->typed(), std::vector<std::string>{first});
}

TEST_F(Desk, TypeTextWithoutEventSourceFails) {
  keyboard->fail_text_source("couldn't open the X display");
  auto typed = paste::imp::type_text(app, "hi", pacing);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().outer(), "no event source");
  // An app with no keyboard at all must give the same error as one whose source can't be opened,
  // instead of using a null pointer.
  app.facilities().install<platform::keyboard::Keyboard>(nullptr);
  EXPECT_EQ(paste::imp::type_text(app, "hi", pacing).error().outer(), "no event source");
}

TEST_F(Desk, SendPastePressesControlClicksVAndAlwaysReleasesControl) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> failures;  // action, message
    bool no_synthesizer;
    std::vector<std::string> actions;
    std::string error;  // empty: success
  };
  // The fake leaves a failed action out of its list, so "click V" is missing where the click
  // fails. Once Control is down its release is tried even after a failed click, since the key
  // would otherwise stay pressed. After a failed press there is nothing to release.
  std::vector<Case> cases = {
      {"all keys work", {}, false, {"synthesizer", "press Control", "click V", "release Control"}, ""},
      {"failed click still releases", {{"click V", "click failed"}}, false,
       {"synthesizer", "press Control", "release Control"}, "click failed"},
      {"failed release", {{"release Control", "release failed"}}, false,
       {"synthesizer", "press Control", "click V"}, "release failed"},
      {"release error wins over click error", {{"click V", "click failed"}, {"release Control", "release failed"}},
       false, {"synthesizer", "press Control"}, "release failed"},
      {"failed press clicks nothing", {{"press Control", "press failed"}}, false, {"synthesizer"}, "press failed"},
      {"no synthesizer", {}, true, {}, "couldn't open the X display"},
  };
  for (const Case& c : cases) {
    // A new keyboard for each case, so failures set for one case don't reach the next.
    keyboard = std::make_shared<FakeKeyboard>();
    app.facilities().install<platform::keyboard::Keyboard>(keyboard);
    for (auto& [action, message] : c.failures) keyboard->fail_action(action, message);
    if (c.no_synthesizer) keyboard->fail_synthesizer("couldn't open the X display");
    auto sent = paste::send_paste(app);
    EXPECT_EQ(keyboard->actions(), c.actions) << c.name;
    if (c.error.empty()) EXPECT_TRUE(sent) << c.name;
    else EXPECT_EQ(sent ? std::string("success") : sent.error().outer(), c.error) << c.name;
  }
}

// Contents with two formats and no text, to show that the restore isn't limited to text.
ClipboardContents image_contents() {
  ClipboardContents c;
  c.formats.push_back(ClipboardFormat{"image/png", 8, {0x89, 'P', 'N', 'G'}});
  c.formats.push_back(ClipboardFormat{"image/bmp", 8, {'B', 'M'}});
  return c;
}

ClipboardContents rich_text_contents() {
  ClipboardContents c = FakeClipboard::text_contents("old");
  c.formats.push_back(ClipboardFormat{"text/html", 8, {'<', 'b', '>', 'o', 'l', 'd'}});
  return c;
}

TEST_F(Desk, InsertTextRestoresTheEarlierClipboardOnlyWhenItStillHoldsThePaste) {
  struct Case {
    std::string name;
    bool restore;
    std::optional<ClipboardContents> before;  // none: the clipboard was empty
    std::optional<std::string> copied_meanwhile;
    ClipboardContents after;
    int restore_jobs;
  };
  // An empty clipboard leaves nothing to put back, so no job starts and the dictation stays. The
  // last two cases show that the restore goes by the text: another copy made in the pause is kept,
  // while a copy of the same words can't be told from the paste and is replaced.
  std::vector<Case> cases = {
      {"restore off keeps the dictation", false, FakeClipboard::text_contents("old"), {},
       FakeClipboard::text_contents("dictated"), 0},
      {"earlier text comes back", true, FakeClipboard::text_contents("old"), {}, FakeClipboard::text_contents("old"), 1},
      {"rich text comes back with every format", true, rich_text_contents(), {}, rich_text_contents(), 1},
      {"an image comes back", true, image_contents(), {}, image_contents(), 1},
      {"an empty clipboard keeps the dictation", true, {}, {}, FakeClipboard::text_contents("dictated"), 0},
      {"a copy within the pause stays", true, FakeClipboard::text_contents("old"), "copied later",
       FakeClipboard::text_contents("copied later"), 1},
      {"copying the same text again still restores", true, FakeClipboard::text_contents("old"), "dictated",
       FakeClipboard::text_contents("old"), 1},
  };
  for (const Case& c : cases) {
    clipboard->set(c.before.value_or(ClipboardContents{}));
    keyboard->clear();
    pauses.clear();
    restore_jobs = 0;
    // The hook refers to the current case, so it is cleared before the next one sets its own or
    // goes without.
    during_restore_pause = nullptr;
    if (c.copied_meanwhile) during_restore_pause = [&] { clipboard->set_text(*c.copied_meanwhile); };

    auto inserted = paste::imp::insert_text(app, "dictated", c.restore, pacing);
    ASSERT_TRUE(inserted) << c.name << ": " << inserted.error().full();
    EXPECT_EQ(clipboard->contents(), c.after) << c.name;
    EXPECT_EQ(restore_jobs, c.restore_jobs) << c.name;
    EXPECT_EQ(keyboard->actions(),
              (std::vector<std::string>{"synthesizer", "press Control", "click V", "release Control"}))
        << c.name;
    // The 30 ms pause belongs to every paste; the 400 ms one is added just when a restore job
    // runs.
    std::vector<std::chrono::milliseconds> expected_pauses{30ms};
    if (c.restore_jobs) expected_pauses.push_back(400ms);
    EXPECT_EQ(pauses, expected_pauses) << c.name;
  }
}

TEST_F(Desk, InsertTextPastesOnTheMainThread) {
  bool on_main = false;
  // Notes which thread asks for the key synthesizer and then behaves like the ordinary fake. The
  // flag starts as false, so the test also fails if nobody asks.
  struct Probe : FakeKeyboard {
    FakeApp* app;
    bool* on_main;
    mivona::Result<std::unique_ptr<platform::keyboard::KeySynthesizer>> synthesizer() override {
      *on_main = app->on_main_thread();
      return FakeKeyboard::synthesizer();
    }
  };
  auto probe = std::make_shared<Probe>();
  probe->app = &app;
  probe->on_main = &on_main;
  app.facilities().install<platform::keyboard::Keyboard>(probe);
  ASSERT_TRUE(paste::imp::insert_text(app, "x", false, pacing));
  EXPECT_TRUE(on_main);
}

TEST_F(Desk, InsertTextThatCantWriteTheClipboardPressesNoKeys) {
  clipboard->set_text("old");
  // The write fails before any key is sent. Pressing Control+V anyway would paste the old contents
  // into the user's text.
  clipboard->fail_writes("couldn't take over the clipboard");
  auto inserted = paste::imp::insert_text(app, "dictated", true, pacing);
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().outer(), "couldn't take over the clipboard");
  EXPECT_TRUE(keyboard->actions().empty());
  EXPECT_EQ(restore_jobs, 0);
}

TEST_F(Desk, InsertTextWithUnreadableClipboardStillPastesWithoutRestoring) {
  clipboard->set_text("old");
  // With the earlier contents unreadable there is nothing to restore, but that must not keep the
  // dictation from being pasted.
  clipboard->fail_reads("the clipboard's owner didn't answer");
  ASSERT_TRUE(paste::imp::insert_text(app, "dictated", true, pacing));
  // Ends the scripted read failure before the clipboard is inspected.
  clipboard->fail_reads(std::nullopt);
  EXPECT_EQ(clipboard->contents(), FakeClipboard::text_contents("dictated"));
  EXPECT_EQ(restore_jobs, 0);
}

TEST_F(Desk, InsertTextWithoutClipboardFails) {
  app.facilities().install<platform::clipboard::Clipboard>(nullptr);
  auto inserted = paste::imp::insert_text(app, "dictated", true, pacing);
  ASSERT_FALSE(inserted);
  EXPECT_TRUE(keyboard->actions().empty());
}

TEST_F(Desk, FailedPasteKeysLeaveTheDictationOnTheClipboard) {
  clipboard->set_text("old");
  // No restore is started after failed keys, so the dictation stays on the clipboard and can still
  // be pasted by hand.
  keyboard->fail_action("click V", "couldn't press the V key");
  auto inserted = paste::imp::insert_text(app, "dictated", true, pacing);
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().outer(), "couldn't press the V key");
  EXPECT_EQ(clipboard->contents(), FakeClipboard::text_contents("dictated"));
  EXPECT_EQ(restore_jobs, 0);
}

// A main loop that throws away what is posted to it, as one that is shutting down does.
struct DroppingApp : FakeApp {
  // The task is destroyed without having run, so whoever waits for its result has to notice that
  // none will come.
  void post_main(std::function<void()>) override {}
};

TEST_F(Desk, KeyTasksDroppedByTheMainLoopAreReported) {
  DroppingApp dropping;
  dropping.facilities().install<platform::clipboard::Clipboard>(clipboard);
  dropping.facilities().install<platform::keyboard::Keyboard>(keyboard);
  clipboard->set_text("old");
  // The clipboard is available here and just the key task is lost. The error must name the drop,
  // and no restore may follow a paste that never happened.
  auto inserted = paste::imp::insert_text(dropping, "dictated", true, pacing);
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().outer(), "paste was dropped");
  EXPECT_EQ(restore_jobs, 0);
  auto returned = paste::imp::press_return(dropping, pacing);
  ASSERT_FALSE(returned);
  EXPECT_EQ(returned.error().outer(), "Return was dropped");
  EXPECT_TRUE(keyboard->actions().empty());
}

TEST_F(Desk, PressReturnWaitsThenClicksReturn) {
  ASSERT_TRUE(paste::imp::press_return(app, pacing));
  // The pause comes from the same Pacing, so it is recorded here and costs the test no time.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{100ms});
  EXPECT_EQ(keyboard->actions(), (std::vector<std::string>{"synthesizer", "click Return"}));

  keyboard->fail_action("click Return", "couldn't press the Return key");
  auto returned = paste::imp::press_return(app, pacing);
  ASSERT_FALSE(returned);
  EXPECT_EQ(returned.error().outer(), "couldn't press the Return key");
}

TEST(PasteRestore, PutsBackOnlyWhileThePasteIsStillThere) {
  FakeClipboard clipboard;
  // The job holds the pasted text to compare with and the contents to put back. restore() is
  // called directly, without the pause before it.
  paste::imp::RestoreJob job{"dictated", image_contents()};
  clipboard.set_text("dictated ");  // one byte more is another text
  paste::imp::restore(job, clipboard);
  EXPECT_EQ(clipboard.contents(), FakeClipboard::text_contents("dictated "));
  // The text replaces the image on the clipboard, so the image found at the end must have come
  // from the job.
  clipboard.set(image_contents());
  clipboard.set_text("dictated");
  paste::imp::restore(job, clipboard);
  EXPECT_EQ(clipboard.contents(), image_contents());
}

}  // namespace
