// Global shortcuts on the X server: real key grabs driven by XTest key events.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "core/history.hpp"
#include "core/model.hpp"
#include "core/pipeline.hpp"
#include "core/settings.hpp"
#include "core/setup.hpp"
#include "core/shortcuts.hpp"
#include "loop_app.hpp"
#include "program_run.hpp"
#include "platform/shortcuts/linux/x11_shortcuts.hpp"
#include "platform/microphone/fake/fake_microphone.hpp"
#include "platform/permissions/fake/fake_permissions.hpp"
#include "platform/store/fake/fake_store.hpp"
#include "tests/unit/fake_clock.hpp"
#include "tests/unit/program_setup_fixture.hpp"

// Xlib's macros (None, Bool, Status, ...) come last so they clash with nothing above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace {

namespace ps = platform::shortcuts;
using desktop_test::pump_until;
using platform::shortcuts::x11::X11Shortcuts;

// The parse result is dereferenced without a check, so pass only accelerators that are known to
// parse.
ps::HotKey key(const char* accelerator) { return *ps::parse(accelerator); }

using Keyboard = desktop_test::UserKeys;

// Logs the handler's calls as text, so a whole sequence can be compared in one expectation. Each
// method takes the mutex and get() hands out a copy, so a test can look at the log while the
// handler adds to it, whichever thread that runs on.
struct Events {
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(ps::HotKey k, ps::KeyState s) {
    std::lock_guard l(mutex);
    // The text must stay equal to what press() and release() below build, as the expectations
    // compare whole strings.
    seen.push_back(std::string(s == ps::KeyState::pressed ? "press " : "release ") + std::to_string(k.id()));
  }
  size_t size() {
    std::lock_guard l(mutex);
    return seen.size();
  }
  std::vector<std::string> get() {
    std::lock_guard l(mutex);
    return seen;
  }
  // Removes each entry equal to one of the given texts, wherever it stands in the log, not just
  // the newest.
  void drop(const std::vector<std::string>& these) {
    std::lock_guard l(mutex);
    std::erase_if(seen, [&](const std::string& e) { return std::find(these.begin(), these.end(), e) != these.end(); });
  }
};

std::string press(const char* a) { return "press " + std::to_string(key(a).id()); }
std::string release(const char* a) { return "release " + std::to_string(key(a).id()); }

class GlobalShortcutsX11 : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, but TearDown still runs,
  // then with a null pointer, which reset() accepts.
  void SetUp() override {
    if (!desktop_test::open_gdk()) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(kb.ok());
    shortcuts = std::make_unique<X11Shortcuts>();
    // The handler holds a pointer to the fixture, so the shortcuts have to be gone before the
    // fixture is.
    shortcuts->set_handler([this](ps::HotKey k, ps::KeyState s) { events.add(k, s); });
  }
  void TearDown() override { shortcuts.reset(); }

  // Every key sent so far has been handled once this returns: a sentinel combination tapped
  // after them comes back last, as the X server hands a client its events in order. The
  // sentinel's own events are dropped.
  void settle() {
    // No test may register this combination for itself: settle() would unregister it and remove
    // its events from the log.
    const ps::HotKey sentinel = key("Control+Shift+F12");
    ASSERT_TRUE(shortcuts->register_key(sentinel));
    kb.chord({XK_Control_L, XK_Shift_L}, XK_F12);
    // Looks at the newest entry alone, which must be the sentinel's release, so all keys have to
    // be sent before settle() is called. A failing ASSERT in here leaves settle() but not the test
    // that called it.
    ASSERT_TRUE(pump_until([&] {
      auto seen = events.get();
      return !seen.empty() && seen.back() == release("Control+Shift+F12");
    }));
    ASSERT_TRUE(shortcuts->unregister_key(sentinel));
    events.drop({press("Control+Shift+F12"), release("Control+Shift+F12")});
  }

  Keyboard kb;
  Events events;
  std::unique_ptr<X11Shortcuts> shortcuts;
};

TEST_F(GlobalShortcutsX11, OnePressAndOneReleasePerTap) {
  ASSERT_TRUE(shortcuts->register_key(key("Alt+Space")));
  kb.down(XK_Alt_L);
  kb.tap(XK_space);
  kb.up(XK_Alt_L);
  // Waiting for two events would end before a surplus third could show up; settle() lets any extra
  // one arrive first.
  settle();
  EXPECT_EQ(events.get(), (std::vector<std::string>{press("Alt+Space"), release("Alt+Space")}));
}

TEST_F(GlobalShortcutsX11, HeldKeyThatAutoRepeatsGivesOnePressAndOneRelease) {
  // A short repeat delay so the hold repeats within the test.
  XkbSetAutoRepeatRate(kb.display(), XkbUseCoreKbd, 150, 30);
  XAutoRepeatOn(kb.display());
  // Waits until the server has processed both repeat settings, so they are in force before the key
  // goes down.
  XSync(kb.display(), False);
  ASSERT_TRUE(shortcuts->register_key(key("Alt+Space")));
  kb.down(XK_Alt_L);
  kb.down(XK_space);
  // Held until the server has repeated it.
  EXPECT_TRUE(pump_until([&] { return shortcuts->raw_presses() > 1; }, std::chrono::seconds(10)))
      << "the X server didn't auto-repeat the held key";
  // As the wait above is an EXPECT, a failed wait still reaches these releases and leaves no key
  // held down on the server.
  kb.up(XK_space);
  kb.up(XK_Alt_L);
  settle();
  // raw_presses() went past 1, yet the handler must have seen a single press: the repeats are
  // counted but not passed on.
  EXPECT_EQ(events.get(), (std::vector<std::string>{press("Alt+Space"), release("Alt+Space")}));
}

// Alt is already up when Space goes up, so the release no longer carries the registered modifiers.
// X keeps a key grab active until the grabbed key itself is released, whatever the modifiers do,
// so the event still arrives and must be matched to the hold.
TEST_F(GlobalShortcutsX11, ReleasingTheModifierFirstStillEndsTheHold) {
  ASSERT_TRUE(shortcuts->register_key(key("Alt+Space")));
  kb.down(XK_Alt_L);
  kb.down(XK_space);
  kb.up(XK_Alt_L);
  kb.up(XK_space);
  ASSERT_TRUE(pump_until([&] { return events.size() >= 2; }));
  EXPECT_EQ(events.get(), (std::vector<std::string>{press("Alt+Space"), release("Alt+Space")}));
}

TEST_F(GlobalShortcutsX11, WorksWithNumLockAndCapsLockOn) {
  ASSERT_TRUE(shortcuts->register_key(key("Control+Alt+T")));
  // X counts the locks as modifiers and matches a grab's modifiers exactly, so a grab for
  // Control+Alt alone would miss the key while a lock is on. Each lock is tried by itself.
  for (KeySym lock : {XK_Num_Lock, XK_Caps_Lock}) {
    kb.tap(lock);  // on
    kb.down(XK_Control_L);
    kb.down(XK_Alt_L);
    kb.tap(XK_t);
    kb.up(XK_Alt_L);
    kb.up(XK_Control_L);
    // The lock state lives in the server, so a lock left on would carry over into the next round
    // and into later tests.
    kb.tap(lock);  // off again
  }
  // Two locks with one press and one release each make four events.
  ASSERT_TRUE(pump_until([&] { return events.size() >= 4; }));
  EXPECT_EQ(events.get(), (std::vector<std::string>{press("Control+Alt+T"), release("Control+Alt+T"),
                                                    press("Control+Alt+T"), release("Control+Alt+T")}));
}

TEST_F(GlobalShortcutsX11, OtherModifiersAndUnregisteredKeysAreNotDelivered) {
  ASSERT_TRUE(shortcuts->register_key(key("Alt+Space")));
  kb.down(XK_Control_L);
  kb.down(XK_Alt_L);
  kb.tap(XK_space);  // Control+Alt+Space isn't registered
  kb.up(XK_Alt_L);
  kb.up(XK_Control_L);
  kb.tap(XK_space);
  ASSERT_TRUE(shortcuts->unregister_key(key("Alt+Space")));
  EXPECT_FALSE(shortcuts->is_registered(key("Alt+Space")));
  kb.down(XK_Alt_L);
  kb.tap(XK_space);
  kb.up(XK_Alt_L);
  // Silence proves something only once every key sent has been handled, hence the sentinel before
  // the check for an empty log.
  settle();
  EXPECT_TRUE(events.get().empty());
}

TEST_F(GlobalShortcutsX11, CombinationHeldByAnotherProgramIsRefused) {
  // The keyboard's own X connection plays the other program: X refuses a key grab when a different
  // client already holds the same one.
  Display* other = kb.display();
  KeyCode y = XKeysymToKeycode(other, XK_y);
  XGrabKey(other, y, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  // Requests on two connections have no set order, so the grab must have reached the server before
  // the registration below tries the same keys.
  XSync(other, False);
  auto r = shortcuts->register_key(key("Control+Alt+Y"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "another program already uses that key combination");
  EXPECT_FALSE(shortcuts->is_registered(key("Control+Alt+Y")));
  XUngrabKey(other, y, ControlMask | Mod1Mask, DefaultRootWindow(other));
  XSync(other, False);
  // The refusal must leave nothing behind: with the other grab gone, the same call succeeds.
  EXPECT_TRUE(shortcuts->register_key(key("Control+Alt+Y")));
}

// The whole route: settings, registration and the handler, reaching the real dictation
// controller and the recordings, as their log lines show.
TEST(ShortcutRouting, KeysReachTheDictationControllerAndRecordings) {
  if (!desktop_test::open_gdk()) GTEST_SKIP() << "no X display";
  Keyboard kb;
  desktop_test::LoopApp app;
  auto stores = std::make_shared<platform::store::fake::FakeStores>();
  app.facilities().install<platform::store::Stores>(stores);
  settings::Settings record;
  record.shortcut = "Alt+Space";
  record.transcribe_shortcut = "Control+Alt+T";
  ASSERT_TRUE(settings::save(app, record));

  // The real dictation controller, whose start needs a complete set-up and an engine page; a
  // clock that never moves keeps every press a tap, so the dictation stays hands-free.
  program_setup_test::Journal journal;
  program_setup_test::JournalLog log(journal, {"", "dictation"});
  program_setup_test::Threads threads;
  auto permissions = std::make_shared<platform::permissions::fake::FakePermissions>();
  record.onboarded = true;
  ASSERT_TRUE(settings::save(app, record));
  app.manage(std::make_shared<model::Model>(model::ModelStatus::ready()));
  app.facilities().install<platform::microphone::Host>(std::make_shared<platform::microphone::fake::FakeHost>());
  app.manage(std::make_shared<pipeline::Pipeline>());
  pipeline::attach(app, std::make_shared<platform::fake::FakeChannel>());
  app.manage(std::make_shared<history::History>());
  app.manage(std::make_shared<dictation::Dictation>(std::make_shared<testing_time::FakeClock>(), threads.spawner()));
  // Reads the whole journal again on each call, so the counts waited for below add up over the
  // test: 2 after the tap, 3 after Escape, 4 after the transcribe key, 6 at the end.
  auto actions_seen = [&] {
    std::vector<std::string> out;
    for (const auto& l : journal.lines()) {
      // Whole lines are compared, so a reworded log message makes the waits below run out.
      if (l == "debug dictation shortcut pressed") out.push_back("press");
      else if (l == "debug dictation shortcut released") out.push_back("release");
      else if (l == "info dictation cancelled") out.push_back("cancel");
      else if (l == "info transcribe shortcut pressed") out.push_back("transcribe");
    }
    return out;
  };
  // The test keeps its own pointer to the object the app uses, to ask which keys are registered at
  // any moment.
  auto x11 = std::make_shared<X11Shortcuts>();
  app.facilities().install<platform::shortcuts::GlobalShortcuts>(x11);
  app.facilities().install<platform::permissions::SystemPermissions>(permissions);
  setup::install(app);
  ASSERT_TRUE(shortcuts::register_shortcuts(app, settings::load(app)));

  // Escape isn't grabbed before a dictation: it reaches nobody (no "cancel" below).
  EXPECT_FALSE(x11->is_registered(shortcuts::cancel_key()));
  kb.tap(XK_Escape);

  kb.down(XK_Alt_L);
  kb.down(XK_space);
  // The combination is still held here: the press alone must start the dictation and register
  // Escape.
  ASSERT_TRUE(pump_until([&] { return x11->is_registered(shortcuts::cancel_key()); }));
  kb.up(XK_space);
  kb.up(XK_Alt_L);
  // Both lines must be in the journal before Escape is sent, which fixes the order of the final
  // comparison.
  ASSERT_TRUE(pump_until([&] { return actions_seen().size() >= 2; }));
  kb.tap(XK_Escape);
  ASSERT_TRUE(pump_until([&] { return actions_seen().size() >= 3; }));
  // The end of the dictation has to give Escape back to the other programs.
  ASSERT_TRUE(pump_until([&] { return !x11->is_registered(shortcuts::cancel_key()); }));
  kb.down(XK_Control_L);
  kb.down(XK_Alt_L);
  kb.tap(XK_t);
  kb.up(XK_Alt_L);
  kb.up(XK_Control_L);
  ASSERT_TRUE(pump_until([&] { return actions_seen().size() >= 4; }));
  // A last dictation press and release come back after everything sent before them.
  kb.down(XK_Alt_L);
  kb.tap(XK_space);
  kb.up(XK_Alt_L);
  ASSERT_TRUE(pump_until([&] { return actions_seen().size() >= 6; }));
  EXPECT_EQ(actions_seen(), (std::vector<std::string>{"press", "release", "cancel", "transcribe", "press", "release"}));
  dictation::cancel(app);  // the last press started a dictation
  // The controller's threads are joined before it is shut down and before the app and the fakes go
  // out of scope.
  threads.join_all();
  app.state<dictation::Dictation>().shutdown();
}

}  // namespace
