// Global shortcuts on the X server: real key grabs driven by XTest key events.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "core/settings.hpp"
#include "core/setup.hpp"
#include "core/shortcuts.hpp"
#include "loop_app.hpp"
#include "program_run.hpp"
#include "platform/shortcuts/linux/x11_shortcuts.hpp"
#include "platform/store/fake/fake_store.hpp"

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

ps::HotKey key(const char* accelerator) { return *ps::parse(accelerator); }

using Keyboard = desktop_test::UserKeys;

struct Events {
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(ps::HotKey k, ps::KeyState s) {
    std::lock_guard l(mutex);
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
  void drop(const std::vector<std::string>& these) {
    std::lock_guard l(mutex);
    std::erase_if(seen, [&](const std::string& e) { return std::find(these.begin(), these.end(), e) != these.end(); });
  }
};

std::string press(const char* a) { return "press " + std::to_string(key(a).id()); }
std::string release(const char* a) { return "release " + std::to_string(key(a).id()); }

class GlobalShortcutsX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_test::open_gdk()) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(kb.ok());
    shortcuts = std::make_unique<X11Shortcuts>();
    shortcuts->set_handler([this](ps::HotKey k, ps::KeyState s) { events.add(k, s); });
  }
  void TearDown() override { shortcuts.reset(); }

  // Every key sent so far has been handled once this returns: a sentinel combination tapped
  // after them comes back last, as the X server hands a client its events in order. The
  // sentinel's own events are dropped.
  void settle() {
    const ps::HotKey sentinel = key("Control+Shift+F12");
    ASSERT_TRUE(shortcuts->register_key(sentinel));
    kb.chord({XK_Control_L, XK_Shift_L}, XK_F12);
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
  settle();
  EXPECT_EQ(events.get(), (std::vector<std::string>{press("Alt+Space"), release("Alt+Space")}));
}

TEST_F(GlobalShortcutsX11, HeldKeyThatAutoRepeatsGivesOnePressAndOneRelease) {
  // A short repeat delay so the hold repeats within the test.
  XkbSetAutoRepeatRate(kb.display(), XkbUseCoreKbd, 150, 30);
  XAutoRepeatOn(kb.display());
  XSync(kb.display(), False);
  ASSERT_TRUE(shortcuts->register_key(key("Alt+Space")));
  kb.down(XK_Alt_L);
  kb.down(XK_space);
  // Held until the server has repeated it.
  EXPECT_TRUE(pump_until([&] { return shortcuts->raw_presses() > 1; }, std::chrono::seconds(10)))
      << "the X server didn't auto-repeat the held key";
  kb.up(XK_space);
  kb.up(XK_Alt_L);
  settle();
  EXPECT_EQ(events.get(), (std::vector<std::string>{press("Alt+Space"), release("Alt+Space")}));
}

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
  for (KeySym lock : {XK_Num_Lock, XK_Caps_Lock}) {
    kb.tap(lock);  // on
    kb.down(XK_Control_L);
    kb.down(XK_Alt_L);
    kb.tap(XK_t);
    kb.up(XK_Alt_L);
    kb.up(XK_Control_L);
    kb.tap(lock);  // off again
  }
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
  settle();
  EXPECT_TRUE(events.get().empty());
}

TEST_F(GlobalShortcutsX11, CombinationHeldByAnotherProgramIsRefused) {
  Display* other = kb.display();
  KeyCode y = XKeysymToKeycode(other, XK_y);
  XGrabKey(other, y, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  auto r = shortcuts->register_key(key("Control+Alt+Y"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "another program already uses that key combination");
  EXPECT_FALSE(shortcuts->is_registered(key("Control+Alt+Y")));
  XUngrabKey(other, y, ControlMask | Mod1Mask, DefaultRootWindow(other));
  XSync(other, False);
  EXPECT_TRUE(shortcuts->register_key(key("Control+Alt+Y")));
}

// The whole route: settings, registration and the handler, with the dictation controller's
// and the recordings' entry points recorded.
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

  std::vector<std::string> actions;
  bool dictating = false;
  setup::Hooks hooks;
  hooks.dictation_press = [&](platform::App& a) {
    actions.push_back("press");
    dictating = true;
    shortcuts::set_cancel_enabled(a, true);
  };
  hooks.dictation_release = [&](platform::App&) { actions.push_back("release"); };
  hooks.dictation_cancel = [&](platform::App& a) {
    actions.push_back("cancel");
    dictating = false;
    shortcuts::set_cancel_enabled(a, false);
  };
  hooks.dictation_active = [&](platform::App&) { return dictating; };
  hooks.recordings_shortcut = [&](platform::App&) { actions.push_back("transcribe"); };
  auto x11 = std::make_shared<X11Shortcuts>();
  app.facilities().install<platform::shortcuts::GlobalShortcuts>(x11);
  setup::install(app, hooks);
  ASSERT_TRUE(shortcuts::register_shortcuts(app, settings::load(app)));

  // Escape isn't grabbed before a dictation: it reaches nobody (no "cancel" below).
  EXPECT_FALSE(x11->is_registered(shortcuts::cancel_key()));
  kb.tap(XK_Escape);

  kb.down(XK_Alt_L);
  kb.down(XK_space);
  ASSERT_TRUE(pump_until([&] { return x11->is_registered(shortcuts::cancel_key()); }));
  kb.up(XK_space);
  kb.up(XK_Alt_L);
  ASSERT_TRUE(pump_until([&] { return actions.size() >= 2; }));
  kb.tap(XK_Escape);
  ASSERT_TRUE(pump_until([&] { return actions.size() >= 3; }));
  ASSERT_TRUE(pump_until([&] { return !x11->is_registered(shortcuts::cancel_key()); }));
  kb.down(XK_Control_L);
  kb.down(XK_Alt_L);
  kb.tap(XK_t);
  kb.up(XK_Alt_L);
  kb.up(XK_Control_L);
  // A last dictation press and release come back after everything sent before them.
  kb.down(XK_Alt_L);
  kb.tap(XK_space);
  kb.up(XK_Alt_L);
  ASSERT_TRUE(pump_until([&] { return actions.size() >= 6; }));
  EXPECT_EQ(actions, (std::vector<std::string>{"press", "release", "cancel", "transcribe", "press", "release"}));
}

}  // namespace
