// The real mivona-desktop under the test display: the set-up's steps in order, the first
// run's settings, the main window shown or kept hidden, quitting from the application menu,
// the shortcut keys reaching the dictation entry points, and SIGTERM ending it with status 0.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProgram = fs::path(MIVONA_BINARY_DIR) / "desktop" / "mivona-desktop";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One run of the program with a home of its own, its log in a file.
class Program {
 public:
  Program() {
    std::string t = (fs::temp_directory_path() / "mivona-program-XXXXXX").string();
    home_ = ::mkdtemp(t.data());
    log_ = home_ / "stderr.log";
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  fs::path data_dir() const { return home_ / ".local/share/io.mivona.desktop"; }
  fs::path config_dir() const { return home_ / ".config"; }
  std::string log() const { return read(log_); }

  void start(std::vector<std::string> args = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      for (const char* drop : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "MIVONA_LOG="})
        if (v.rfind(drop, 0) == 0) v.clear();
      if (!v.empty()) env.push_back(v);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("XDG_DATA_HOME=" + (home_ / ".local/share").string());
    env.push_back("XDG_CONFIG_HOME=" + config_dir().string());
    env.push_back("MIVONA_LOG=debug");
    std::vector<std::string> argv{kProgram.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid_, kProgram.c_str(), &fa, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  bool logged(const std::string& text, std::chrono::milliseconds limit = 15s) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }
  size_t count(const std::string& text) const {
    std::string all = log();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  // Sends the signal and answers the exit status (-1 when it didn't end in time).
  int stop(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 10s);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  fs::path home_;
  fs::path log_;
  pid_t pid_ = -1;
};

// The test's own connection to the display: windows by name, keys through XTest.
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
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down, CurrentTime);
    XSync(dpy_, False);
  }
  void chord(std::vector<KeySym> mods, KeySym k) {
    for (auto m : mods) key(m, true);
    key(k, true);
    key(k, false);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) key(*it, false);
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

TEST_F(MivonaProgram, ApplicationMenuQuitOnlyHidesTheWindow) {
  Program p;
  p.start();
  ASSERT_TRUE(eventually([&] { return x.viewable("Mivona") != 0; })) << p.log();
  ::Window w = x.viewable("Mivona");
  // Keep a picture of the main window for a person to look at, once its page has drawn.
  fs::create_directories(fs::path(MIVONA_BINARY_DIR) / "screenshots");
  std::string shot = (fs::path(MIVONA_BINARY_DIR) / "screenshots" / "main-window.png").string();
  EXPECT_TRUE(eventually([&] { return x.colours(w, shot) >= 8; }, 40s)) << "the main window shows no page";
  x.focus(w);
  std::this_thread::sleep_for(200ms);
  x.chord({XK_Control_L}, XK_q);
  EXPECT_TRUE(eventually([&] { return x.viewable("Mivona") == 0; })) << "Ctrl+Q didn't hide the main window";
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p.running()) << "Ctrl+Q ended the program";
  EXPECT_EQ(p.stop(SIGTERM), 0);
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
  x.key(XK_Control_L, true);
  x.key(XK_Alt_L, true);
  x.key(XK_j, true);
  std::this_thread::sleep_for(900ms);  // long enough for the key to auto-repeat
  x.key(XK_j, false);
  x.key(XK_Alt_L, false);
  x.key(XK_Control_L, false);
  ASSERT_TRUE(p.logged("dictation shortcut released")) << p.log();
  x.chord({XK_Control_L, XK_Alt_L}, XK_k);
  ASSERT_TRUE(p.logged("transcribe shortcut pressed")) << p.log();
  std::this_thread::sleep_for(300ms);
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
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p.running()) << "closing the window ended the program";
  EXPECT_EQ(p.stop(SIGTERM), 0);
}

TEST_F(MivonaProgram, EnginePageStartsItsSpeechEngineInTheOffscreenWindow) {
  Program p;
  p.start();
  // The page attaches its channel only after the voice-activity model ran once in WebAssembly.
  ASSERT_TRUE(p.logged("speech engine attached", 60s)) << p.log();
  EXPECT_EQ(p.count("speech engine failed to start"), 0u) << p.log();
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
