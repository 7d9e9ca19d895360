// Text insertion against a real GTK application (the fixture program) under X: pasting with
// the clipboard put back, typing, Return.
#include <gtest/gtest.h>

#include "core/paste.hpp"
#include "desktop_session.hpp"
#include "program_run.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "platform/shortcuts/keys.hpp"
#include "platform/shortcuts/linux/x11_shortcuts.hpp"

namespace {

using namespace std::chrono_literals;
using desktop_test::Fixture;

struct Insertion : ::testing::Test {
  std::unique_ptr<Fixture> fixture;
  void SetUp() override {
    desktop_test::install_facilities();
    fixture = std::make_unique<Fixture>(MIVONA_FIXTURE_DIR "/insertion_fixture");
    ASSERT_TRUE(fixture->expect("ready", 10s)) << "the fixture program didn't start";
    ASSERT_TRUE(fixture->expect("focused Entry"));
  }
  void TearDown() override { fixture.reset(); }

  void copy(const std::string& text) {
    fixture->send("copy " + text);
    ASSERT_TRUE(fixture->expect("copied"));
  }
  std::string fixture_clipboard() {
    fixture->send("clipboard");
    return fixture->expect("clipboard").value_or("no answer");
  }
};

TEST_F(Insertion, PasteReachesTheFocusedEntryAndTheEarlierTextComesBack) {
  copy("before");
  ASSERT_TRUE(paste::insert_text(desktop_test::main_loop_app(), "pasted text", true));
  EXPECT_EQ(fixture->expect("entry "), "entry pasted text");
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(fixture_clipboard(), "clipboard before");
  auto ours = desktop_test::main_loop_app().facility<platform::clipboard::Clipboard>()->read_text();
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, "before");
}

TEST_F(Insertion, PasteWithoutRestoreLeavesTheDictationOnTheClipboard) {
  copy("before");
  ASSERT_TRUE(paste::insert_text(desktop_test::main_loop_app(), "kept", false));
  EXPECT_EQ(fixture->expect("entry "), "entry kept");
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(fixture_clipboard(), "clipboard kept");
}

TEST_F(Insertion, SomethingCopiedRightAfterThePasteIsNotOverwritten) {
  copy("before");
  ASSERT_TRUE(paste::insert_text(desktop_test::main_loop_app(), "pasted", true));
  ASSERT_EQ(fixture->expect("entry "), "entry pasted");
  copy("copied meanwhile");
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(fixture_clipboard(), "clipboard copied meanwhile");
}

TEST_F(Insertion, AnImageOnTheClipboardComesBackAfterThePaste) {
  fixture->send("copy-image");
  ASSERT_TRUE(fixture->expect("copied"));
  ASSERT_TRUE(paste::insert_text(desktop_test::main_loop_app(), "caption", true));
  EXPECT_EQ(fixture->expect("entry "), "entry caption");
  std::this_thread::sleep_for(600ms);
  fixture->send("image");
  EXPECT_EQ(fixture->expect("image"), "image 8x6");
}

TEST_F(Insertion, TypedTextArrivesExactlyAsWritten) {
  const std::string text = "h\xC3\xA9llo \xF0\x9F\x91\x8B \xE2\x80\x94 ok";  // héllo 👋 — ok
  ASSERT_TRUE(paste::type_text(desktop_test::main_loop_app(), text));
  EXPECT_EQ(fixture->last("entry ", 1500ms), "entry " + text);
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
  EXPECT_EQ(fixture->last("entry ", 1000ms), "entry abc");
  user.up(XK_Shift_L);
}

// While the user holds one of our shortcuts the X server hands every key to us, so text typed
// then (words typed as they are spoken, during hold to talk) must wait for the key to go up.
TEST_F(Insertion, TypingWaitsUntilTheUserLetsGoOfOurShortcut) {
  namespace ps = platform::shortcuts;
  using platform::shortcuts::x11::X11Shortcuts;
  auto& app = desktop_test::main_loop_app();
  auto shortcuts = app.run_on_main([] {
    auto s = std::make_shared<X11Shortcuts>();
    s->set_handler([](ps::HotKey, ps::KeyState) {});
    return s;
  });
  ASSERT_TRUE(app.run_on_main([&] { return shortcuts->register_key(*ps::parse("Alt+Shift+K")).ok(); }));
  desktop_test::UserKeys user;
  ASSERT_TRUE(user.ok());
  user.down(XK_Shift_L);
  user.down(XK_Alt_L);
  user.down(XK_k);
  std::this_thread::sleep_for(200ms);  // the press reaches the shortcut back end

  auto typed = std::async(std::launch::async, [] { return paste::type_text(desktop_test::main_loop_app(), "after the hold").ok(); });
  EXPECT_EQ(typed.wait_for(700ms), std::future_status::timeout) << "typed while the shortcut was held";
  EXPECT_FALSE(fixture->last("entry ", 0ms));
  user.up(XK_k);
  user.up(XK_Alt_L);
  user.up(XK_Shift_L);
  ASSERT_EQ(typed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(typed.get());
  EXPECT_EQ(fixture->last("entry ", 1500ms), "entry after the hold");

  app.run_on_main([&] { (void)shortcuts->unregister_all(); shortcuts.reset(); });
}

TEST_F(Insertion, TypedNewlinesBreakLinesInATextView) {
  fixture->send("focus view");
  ASSERT_TRUE(fixture->expect("focused Notes"));
  ASSERT_TRUE(paste::type_text(desktop_test::main_loop_app(), "line one\nline two"));
  EXPECT_EQ(fixture->last("view ", 1500ms), "view line one\\nline two");
}

TEST_F(Insertion, PressReturnReachesTheApplication) {
  ASSERT_TRUE(paste::type_text(desktop_test::main_loop_app(), "submit me"));
  ASSERT_TRUE(paste::press_return(desktop_test::main_loop_app()));
  EXPECT_TRUE(fixture->expect("activate"));
}

}  // namespace
