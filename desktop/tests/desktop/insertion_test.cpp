// Text insertion against a real GTK application (the fixture program) under X: pasting with
// the clipboard put back, typing, Return.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/paste.hpp"
#include "desktop_session.hpp"
#include "program_run.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "platform/shortcuts/keys.hpp"
#include "platform/shortcuts/linux/x11_shortcuts.hpp"

namespace {

using namespace std::chrono_literals;
using desktop_test::Fixture;

// The restore thread of a paste, held until the test lets it go and reported once it ran, so
// the clipboard is read after the restore and not after a pause that might be too short.
class HeldRestore {
 public:
  // Covers a test that ends early at a failed ASSERT: a waiting restore thread is released even if
  // `run()` was never reached. The destructor doesn't wait for the job to finish.
  ~HeldRestore() { let_go(); }

  // Takes the default pacing and changes two things: the delay before the restore drops to zero,
  // and the restore's thread starts here, so `run()` alone decides when the job goes ahead. The
  // returned value points back to this object, which must outlive the paste it is given to.
  paste::imp::Pacing pacing() {
    auto p = paste::imp::default_pacing();
    p.before_restore = 0ms;
    p.start_restore = [this](std::function<void()> job) {
      started_ = true;
      // The detached thread holds its own copies of the future and the shared promise, so it can
      // finish after this object is gone. One object serves one paste, as the `ran` promise can be
      // fulfilled only once.
      std::thread([go = go_future_, ran = ran_, job = std::move(job)] {
        go.wait();
        job();
        ran->set_value();
      }).detach();
    };
    return p;
  }
  bool started() const { return started_; }
  // Lets the restore run and answers whether it ran.
  bool run() {
    let_go();
    // If no restore was ever started, nothing fulfils the promise and this answers false after the
    // full ten seconds.
    return ran_future_.wait_for(10s) == std::future_status::ready;
  }

 private:
  // A promise throws when set a second time, so the flag lets the destructor follow `run()`
  // harmlessly.
  void let_go() {
    if (!let_go_) go_.set_value();
    let_go_ = true;
  }
  // Declaration order matters: each future is taken from the promise declared before it.
  std::promise<void> go_;
  std::shared_future<void> go_future_ = go_.get_future().share();
  std::shared_ptr<std::promise<void>> ran_ = std::make_shared<std::promise<void>>();
  std::future<void> ran_future_ = ran_->get_future();
  std::atomic<bool> started_{false};
  bool let_go_ = false;
};

struct Insertion : ::testing::Test {
  std::unique_ptr<Fixture> fixture;
  void SetUp() override {
    desktop_test::install_facilities();
    fixture = std::make_unique<Fixture>(MIVONA_FIXTURE_DIR "/insertion_fixture");
    ASSERT_TRUE(fixture->expect("ready", 10s)) << "the fixture program didn't start";
    // Keys go to whichever widget has the focus, so no test starts before the entry reports that
    // it has it.
    ASSERT_TRUE(fixture->expect("focused Entry"));
  }
  void TearDown() override { fixture.reset(); }

  void copy(const std::string& text) {
    fixture->send("copy " + text);
    // Waiting for the answer makes sure the fixture's copy comes before whatever the test does
    // next.
    ASSERT_TRUE(fixture->expect("copied"));
  }
  std::string fixture_clipboard() {
    fixture->send("clipboard");
    // The answer keeps its "clipboard " prefix, which the expected strings include; silence
    // becomes text that matches none of them.
    return fixture->expect("clipboard").value_or("no answer");
  }
};

TEST_F(Insertion, PasteReachesTheFocusedEntryAndTheEarlierTextComesBack) {
  copy("before");
  HeldRestore restore;
  ASSERT_TRUE(paste::imp::insert_text(desktop_test::main_loop_app(), "pasted text", true, restore.pacing()));
  EXPECT_EQ(fixture->expect("entry "), "entry pasted text");
  ASSERT_TRUE(restore.run());
  EXPECT_EQ(fixture_clipboard(), "clipboard before");
  // Reads the clipboard from this process too, so the restored text is checked from both sides.
  auto ours = desktop_test::main_loop_app().facility<platform::clipboard::Clipboard>()->read_text();
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, "before");
}

TEST_F(Insertion, PasteWithoutRestoreLeavesTheDictationOnTheClipboard) {
  copy("before");
  HeldRestore restore;
  ASSERT_TRUE(paste::imp::insert_text(desktop_test::main_loop_app(), "kept", false, restore.pacing()));
  EXPECT_EQ(fixture->expect("entry "), "entry kept");
  EXPECT_FALSE(restore.started()) << "a restore was started without being asked for";
  EXPECT_EQ(fixture_clipboard(), "clipboard kept");
}

TEST_F(Insertion, SomethingCopiedRightAfterThePasteIsNotOverwritten) {
  copy("before");
  HeldRestore restore;
  ASSERT_TRUE(paste::imp::insert_text(desktop_test::main_loop_app(), "pasted", true, restore.pacing()));
  ASSERT_EQ(fixture->expect("entry "), "entry pasted");
  // The held restore fixes the order: paste, then the new copy, then the restore job, which still
  // runs but must leave the newer text alone.
  copy("copied meanwhile");
  ASSERT_TRUE(restore.run());
  EXPECT_EQ(fixture_clipboard(), "clipboard copied meanwhile");
}

TEST_F(Insertion, AnImageOnTheClipboardComesBackAfterThePaste) {
  fixture->send("copy-image");
  ASSERT_TRUE(fixture->expect("copied"));
  HeldRestore restore;
  ASSERT_TRUE(paste::imp::insert_text(desktop_test::main_loop_app(), "caption", true, restore.pacing()));
  EXPECT_EQ(fixture->expect("entry "), "entry caption");
  ASSERT_TRUE(restore.run());
  fixture->send("image");
  // Only the picture's dimensions are compared, not its pixels.
  EXPECT_EQ(fixture->expect("image"), "image 8x6");
}

TEST_F(Insertion, TypedTextArrivesExactlyAsWritten) {
  // Covers UTF-8 characters of two bytes (é), four (👋) and three (—) beside plain ASCII.
  const std::string text = "h\xC3\xA9llo \xF0\x9F\x91\x8B \xE2\x80\x94 ok";  // héllo 👋 — ok
  ASSERT_TRUE(paste::type_text(desktop_test::main_loop_app(), text));
  EXPECT_TRUE(fixture->reaches("entry " + text));
  // With no waiting time, this looks for a further entry report beyond the one that matched.
  EXPECT_FALSE(fixture->last("entry ", 0ms)) << "more than the text arrived";
}

TEST_F(Insertion, TypingIgnoresModifierKeysTheUserHolds) {
  // Shift held down (as during a shortcut) would otherwise turn "abc" into "ABC".
  auto keyboard = desktop_test::main_loop_app().facility<platform::keyboard::Keyboard>();
  auto synth = keyboard->synthesizer();
  ASSERT_TRUE(synth);
  desktop_test::UserKeys user;
  ASSERT_TRUE(user.ok());
  user.down(XK_Shift_L);
  ASSERT_TRUE(paste::type_text(desktop_test::main_loop_app(), "abc"));
  EXPECT_TRUE(fixture->reaches("entry abc"));
  EXPECT_FALSE(fixture->last("entry ", 0ms)) << "more than the text arrived";
  user.up(XK_Shift_L);
}

// While the user holds one of our shortcuts the X server hands every key to us, so text typed
// then (words typed as they are spoken, during hold to talk) must wait for the key to go up.
TEST_F(Insertion, TypingWaitsUntilTheUserLetsGoOfOurShortcut) {
  namespace ps = platform::shortcuts;
  using platform::shortcuts::x11::X11Shortcuts;
  auto& app = desktop_test::main_loop_app();
  // Shared with the handler, which keeps its own reference, and atomic because the handler and
  // this polling test may run on different threads.
  auto held = std::make_shared<std::atomic<bool>>(false);
  // Key grabs belong to the GTK thread, so the shortcuts are created, registered and dropped
  // through `run_on_main`.
  auto shortcuts = app.run_on_main([held] {
    auto s = std::make_shared<X11Shortcuts>();
    s->set_handler([held](ps::HotKey, ps::KeyState state) { *held = state == ps::KeyState::pressed; });
    return s;
  }).value();
  ASSERT_TRUE(app.run_on_main([&] { return shortcuts->register_key(*ps::parse("Alt+Shift+K")).ok(); }).value_or(false));
  desktop_test::UserKeys user;
  ASSERT_TRUE(user.ok());
  // Modifiers go down first, so that K completes Alt+Shift+K.
  user.down(XK_Shift_L);
  user.down(XK_Alt_L);
  user.down(XK_k);
  ASSERT_TRUE(desktop_test::eventually([&] { return held->load(); }, 5s)) << "the press didn't reach the shortcut";

  // Typing is expected to block until the keys are released, and this thread has to release them,
  // so it runs on another one.
  auto typed = std::async(std::launch::async, [] { return paste::type_text(desktop_test::main_loop_app(), "after the hold").ok(); });
  // The timeout is the passing result: after 700 ms the call must still be waiting, and the next
  // check confirms that no text has arrived.
  EXPECT_EQ(typed.wait_for(700ms), std::future_status::timeout) << "typed while the shortcut was held";
  EXPECT_FALSE(fixture->last("entry ", 0ms));
  user.up(XK_k);
  user.up(XK_Alt_L);
  user.up(XK_Shift_L);
  ASSERT_EQ(typed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(typed.get());
  EXPECT_TRUE(fixture->reaches("entry after the hold"));
  EXPECT_FALSE(fixture->last("entry ", 0ms)) << "more than the text arrived";

  EXPECT_TRUE(app.run_on_main([&] { (void)shortcuts->unregister_all(); shortcuts.reset(); }));
}

TEST_F(Insertion, TypedNewlinesBreakLinesInATextView) {
  fixture->send("focus view");
  // Without this wait the text could still land in the entry, which has the focus after `SetUp`.
  ASSERT_TRUE(fixture->expect("focused Notes"));
  ASSERT_TRUE(paste::type_text(desktop_test::main_loop_app(), "line one\nline two"));
  // The typed text holds a real newline, while the fixture reports it as a backslash and an "n",
  // which keeps the report on one line.
  EXPECT_TRUE(fixture->reaches("view line one\\nline two"));
  EXPECT_FALSE(fixture->last("view ", 0ms)) << "more than the text arrived";
}

TEST_F(Insertion, PressReturnReachesTheApplication) {
  ASSERT_TRUE(paste::type_text(desktop_test::main_loop_app(), "submit me"));
  ASSERT_TRUE(paste::press_return(desktop_test::main_loop_app()));
  EXPECT_TRUE(fixture->expect("activate"));
}

}  // namespace
