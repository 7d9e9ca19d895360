// The real mivona-desktop under the test display: the set-up's steps in order, the first
// run's settings, the main window shown or kept hidden, quitting from the application menu
// with and without a tray, the shortcut keys reaching the dictation entry points, and SIGTERM
// ending it with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "program_run.hpp"
#include "status_notifier_watcher.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProgram = fs::path(MIVONA_BINARY_DIR) / "desktop" / "mivona-desktop";

using desktop_test::eventually;
using desktop_test::Program;

// What the program logs when the session ends it (SIGTERM here), and when the application
// menu's Quit ends it.
constexpr const char* kSessionEnds = "logging out, restarting or shutting down";
constexpr const char* kQuitEnds = "no tray shows the program, so Quit ends it";

std::string read(const fs::path& p) { return desktop_test::read_text(p); }

// The test's own connection to the display: windows by name.
class Display_ {
 public:
  Display_() : dpy_(XOpenDisplay(nullptr)) {}
  ~Display_() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_; }

  // The viewable top-level window of that exact name, or 0.
  ::Window viewable(const std::string& name) {
    // Windows come and go while the tree is read; errors about vanished ones are ignored.
    XSync(dpy_, False);
    auto previous = XSetErrorHandler(+[](::Display*, XErrorEvent*) { return 0; });
    ::Window found = find(name);
    XSync(dpy_, False);
    XSetErrorHandler(previous);
    return found;
  }

 private:
  ::Window find(const std::string& name) {
    ::Window root_return, parent, *children = nullptr;
    unsigned n = 0;
    ::Window found = 0;
    XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_return, &parent, &children, &n);
    for (unsigned i = 0; i < n && !found; ++i) {
      char* title = nullptr;
      if (XFetchName(dpy_, children[i], &title) && title) {
        XWindowAttributes attrs;
        if (name == title && XGetWindowAttributes(dpy_, children[i], &attrs) && attrs.map_state == IsViewable)
          found = children[i];
        XFree(title);
      }
    }
    if (children) XFree(children);
    return found;
  }

 public:
  // Takes a screenshot of the screen into `png` and answers how many colours the window shows.
  int colours(::Window w, const std::string& png) {
    XWindowAttributes attrs;
    ::Window child;
    int x = 0, y = 0;
    if (!XGetWindowAttributes(dpy_, w, &attrs)) return 0;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
    if (std::system(("import -window root '" + png + "' 2>/dev/null").c_str()) != 0) return 0;
    std::string cmd = "convert '" + png + "' -crop " + std::to_string(attrs.width) + "x" + std::to_string(attrs.height) +
                      "+" + std::to_string(x) + "+" + std::to_string(y) + " +repage -unique-colors -format '%w' info:";
    FILE* out = ::popen(cmd.c_str(), "r");
    if (!out) return 0;
    int n = 0;
    if (std::fscanf(out, "%d", &n) != 1) n = 0;
    ::pclose(out);
    return n;
  }
  // Asks the window to close as a window manager's close button does.
  void close(::Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XSync(dpy_, False);
  }
  void focus(::Window w) {
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
 private:
  ::Display* dpy_;
};

class MivonaProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "no program at " << kProgram;
    if (!x.ok()) GTEST_SKIP() << "no X display";
  }
  Display_ x;
  desktop_test::UserKeys keys;
};

std::vector<std::string> setup_steps(const std::string& log) {
  std::vector<std::string> steps;
  std::regex line(R"(set-up: ([^\n(]*[^\n( ]))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    steps.push_back((*it)[1]);
  return steps;
}

TEST_F(MivonaProgram, FirstStartRunsTheSetUpInOrderAndEndsOnSigterm) {
  Program p;
  p.start();
  ASSERT_TRUE(p.logged("set-up: login item")) << p.log();
  EXPECT_EQ(setup_steps(p.log()),
            (std::vector<std::string>{"activation policy", "application menu", "speech model",
                                      "settings: first run, migration, transcribe shortcut", "appearance",
                                      "shortcuts", "tray", "update cycle", "analytics", "account",
                                      "meeting detection", "input method", "indicator", "hint", "main window title",
                                      "engine web view", "device description", "quit handling", "clean-up status",
                                      "main window", "login item"}));
  // The first run stored the first free shortcuts.
  auto stored = mivona::parse_json(read(p.data_dir() / "settings.json"));
  ASSERT_TRUE(stored) << read(p.data_dir() / "settings.json");
  const auto& s = (*stored)["settings"];
  EXPECT_TRUE(s["shortcut"].is_string() && !s["shortcut"].get<std::string>().empty());
  EXPECT_TRUE(s["transcribeShortcut"].is_string() && !s["transcribeShortcut"].get<std::string>().empty());
  EXPECT_TRUE(p.logged("new install; dictation shortcut " + s["shortcut"].get<std::string>()));
  EXPECT_TRUE(p.logged("transcribe shortcut " + s["transcribeShortcut"].get<std::string>()));
  // Set-up is incomplete: the window shows. launchAtLogin is on: the login item exists.
  EXPECT_TRUE(eventually([&] { return x.viewable("Mivona") != 0; }));
  EXPECT_TRUE(eventually([&] { return fs::exists(p.config_dir() / "autostart" / "io.mivona.desktop.desktop"); }));
  EXPECT_EQ(p.stop(SIGTERM), 0) << p.log();
}

// The program still ran its main loop until the end: SIGTERM reached its answer to the
// session ending, which logs, runs the exit path and ends with status 0.
void expect_running_until_sigterm(Program& p) {
  EXPECT_EQ(p.stop(SIGTERM), 0) << p.log();
  EXPECT_EQ(p.count(kSessionEnds), 1u) << p.log();
}

// Ctrl+Q (the application menu's Quit) with the main window focused. Where a tray shows the
// program it only hides the window and the program stays in the tray; where no tray does (the
// test session has no tray host, like stock GNOME) Quit is the way out and ends the program.
TEST_F(MivonaProgram, ApplicationMenuQuitHidesWhereATrayShowsTheProgramAndEndsItElsewhere) {
  for (bool tray_host : {true, false}) {
    SCOPED_TRACE(tray_host ? "a tray host" : "no tray host");
    std::optional<desktop_test::StatusNotifierWatcher> host;
    if (tray_host) {
      host.emplace();
      ASSERT_TRUE(host->serving());
    }
    Program p;
    p.start();
    if (tray_host) {
      ASSERT_TRUE(eventually([&] { return !host->items().empty(); }, 30s)) << p.log();
    }
    ASSERT_TRUE(eventually([&] { return x.viewable("Mivona") != 0; })) << p.log();
    ::Window w = x.viewable("Mivona");
    // Keep a picture of the main window for a person to look at, once its page has drawn.
    fs::create_directories(fs::path(MIVONA_BINARY_DIR) / "screenshots");
    std::string shot = (fs::path(MIVONA_BINARY_DIR) / "screenshots" / "main-window.png").string();
    EXPECT_TRUE(eventually([&] { return x.colours(w, shot) >= 8; }, 40s)) << "the main window shows no page";
    // The focus is set before the keys are sent, on the server that orders both.
    x.focus(w);
    keys.chord({XK_Control_L}, XK_q);
    if (tray_host) {
      EXPECT_TRUE(eventually([&] { return x.viewable("Mivona") == 0; })) << "Ctrl+Q didn't hide the main window";
      // Quit decides before the window goes: had it chosen to end the program, it would have
      // said so by now.
      EXPECT_EQ(p.count(kQuitEnds), 0u) << "Ctrl+Q ended the program\n" << p.log();
      expect_running_until_sigterm(p);
    } else {
      EXPECT_EQ(p.wait_exit(15s), 0) << "Ctrl+Q didn't end the program\n" << p.log();
      EXPECT_EQ(p.count(kQuitEnds), 1u) << p.log();
      EXPECT_EQ(p.count(kSessionEnds), 0u) << p.log();
    }
  }
}

TEST_F(MivonaProgram, ShortcutKeysReachTheDictationEntryPointsOnce) {
  Program p;
  fs::create_directories(p.data_dir());
  {
    std::ofstream(p.data_dir() / "settings.json")
        << R"({"settings": {"shortcut": "Control+Alt+KeyJ", "transcribeShortcut": "Control+Alt+KeyK", "migrated": 1}})";
  }
  p.start();
  ASSERT_TRUE(p.logged("set-up: login item")) << p.log();
  keys.key(XK_Control_L, true);
  keys.key(XK_Alt_L, true);
  keys.key(XK_j, true);
  std::this_thread::sleep_for(900ms);  // long enough for the key to auto-repeat
  keys.key(XK_j, false);
  keys.key(XK_Alt_L, false);
  keys.key(XK_Control_L, false);
  ASSERT_TRUE(p.logged("dictation shortcut released")) << p.log();
  keys.chord({XK_Control_L, XK_Alt_L}, XK_k);
  // The transcribe press came after the rest: once it is logged, so is everything before it.
  ASSERT_TRUE(p.logged("transcribe shortcut pressed")) << p.log();
  EXPECT_EQ(p.count("dictation shortcut pressed"), 1u) << p.log();
  EXPECT_EQ(p.count("dictation shortcut released"), 1u) << p.log();
  EXPECT_EQ(p.count("transcribe shortcut pressed"), 1u) << p.log();
  EXPECT_EQ(p.stop(SIGTERM), 0);
}

TEST_F(MivonaProgram, ClosingTheMainWindowHidesIt) {
  Program p;
  p.start();
  ASSERT_TRUE(eventually([&] { return x.viewable("Mivona") != 0; })) << p.log();
  x.close(x.viewable("Mivona"));
  EXPECT_TRUE(eventually([&] { return x.viewable("Mivona") == 0; })) << "the close button didn't hide the window";
  expect_running_until_sigterm(p);
}

// Where no tray can bring the window back, starting the program again does: the second start
// hands over to the running one and ends.
TEST_F(MivonaProgram, StartingItAgainBringsTheHiddenWindowBack) {
  Program p;
  p.start();
  ASSERT_TRUE(eventually([&] { return x.viewable("Mivona") != 0; })) << p.log();
  x.close(x.viewable("Mivona"));
  ASSERT_TRUE(eventually([&] { return x.viewable("Mivona") == 0; })) << p.log();
  Program again;
  again.start();
  EXPECT_EQ(again.wait_exit(15s), 0) << again.log();
  EXPECT_TRUE(eventually([&] { return x.viewable("Mivona") != 0; })) << "the window stayed hidden\n" << p.log();
  expect_running_until_sigterm(p);
}

TEST_F(MivonaProgram, EnginePageStartsItsSpeechEngineInTheOffscreenWindow) {
  Program p;
  p.start();
  // The page attaches its channel first, then says when its voice-activity model has run once
  // in WebAssembly.
  ASSERT_TRUE(p.logged("speech engine attached", 60s)) << p.log();
  ASSERT_TRUE(p.logged("engine: voice-activity model ready", 60s)) << p.log();
  EXPECT_EQ(p.count("speech engine failed to start"), 0u) << p.log();
  EXPECT_EQ(p.count("voice-activity model failed to load"), 0u) << p.log();
  EXPECT_EQ(p.count("speech engine attached"), 1u) << p.log();
  EXPECT_EQ(p.stop(SIGTERM), 0) << p.log();
}

TEST_F(MivonaProgram, LoginLaunchWithIncompleteSetUpShowsTheWindow) {
  Program p;
  p.start({"--background"});
  ASSERT_TRUE(p.logged("set-up: main window")) << p.log();
  EXPECT_TRUE(eventually([&] { return x.viewable("Mivona") != 0; }));
  EXPECT_EQ(p.stop(SIGTERM), 0);
}

}  // namespace
