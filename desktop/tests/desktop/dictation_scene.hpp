// The scene of a whole dictation on this desktop, shared by the end-to-end tests and the road
// benchmark: the real mivona-desktop with a data directory of its own (onboarding done, a small
// recogniser model set that reads every utterance as the one word "world", fetched through the
// program's own download path from a loopback server), the GTK fixture program with its entry
// focused, spoken words in a WAV file for the null sink (whose monitor is the default source),
// and the dictation shortcut Alt+Space pressed and released with XTest.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../fixtures/loopback_server.hpp"
#include "../fixtures/recogniser/models.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "core/settings.hpp"
#include "desktop_session.hpp"
#include "platform/input_sources/linux/ibus_input_sources.hpp"
#include "program_run.hpp"

namespace dictation_scene {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using desktop_test::read_text;

inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The dictation shortcut Alt+Space and Escape, as a user's keyboard would send them.
class Keys : public desktop_test::UserKeys {
 public:
  void press_shortcut() {
    down(XK_Alt_L);
    down(XK_space);
  }
  void release_shortcut() {
    up(XK_space);
    up(XK_Alt_L);
  }
  void tap_shortcut() {
    press_shortcut();
    std::this_thread::sleep_for(60ms);
    release_shortcut();
  }
  void escape() { tap(XK_Escape); }
};

// A top-level window of the X server as a test sees it: where it stands and whether it shows.
struct XWindow {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

// The top-level window with this title (no window manager reparents them here), or none.
inline std::optional<XWindow> window_titled(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  std::optional<XWindow> found;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(d, children[i], &name) && name) {
        if (title == name) {
          XWindowAttributes a;
          if (XGetWindowAttributes(d, children[i], &a))
            found = XWindow{a.x, a.y, a.width, a.height, a.map_state == IsViewable};
        }
        XFree(name);
      }
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return found;
}

// The window that holds the keyboard focus.
inline unsigned long input_focus() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  Window w = 0;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  XCloseDisplay(d);
  return w;
}

// A screenshot of the whole screen into the build's screenshots folder, for a person to look at.
inline bool screenshot(const std::string& name) {
  fs::path dir = fs::path(MIVONA_BINARY_DIR) / "screenshots";
  fs::create_directories(dir);
  return std::system(("import -window root '" + (dir / (name + ".png")).string() + "' 2>/dev/null").c_str()) == 0;
}

struct Options {
  bool onboarded = true;
  std::string insertion = "floating";  // the insertion setting
  // Extra environment for the program, "NAME=value" (for example to keep its engine page from
  // starting).
  std::vector<std::string> env;
  // Waits for the engine page to attach with its voice-activity model and the speech model to
  // be ready before the scene is used.
  bool wait_for_engine = true;
  // The clean-up helper put beside a copy of the program in place of the build's (none: the
  // build's program and helpers).
  std::optional<fs::path> cleanup_helper;
  // More settings, over the scene's own ("meetingDetection": "auto", say).
  mivona::Json settings = mivona::Json::object();
  // The desktop's input method in use, as on a usual desktop: the fixture and the program run
  // GTK's IBus module, the user has Mivona's input method among their sources (next to the
  // keyboard layout "xkb:us::eng", which is selected) and the fixture's entry holds the input
  // focus. The engine the program starts is stopped with the scene.
  bool input_method = false;
};

// The keyboard layout a scene with the input method types with before a dictation.
inline const std::string kLayout = "xkb:us::eng";

// The engine (the global engine of the session's IBus daemon), as its command line tells.
inline std::string ibus_engine() { return desktop_test::output_of("ibus engine 2>/dev/null"); }

class Scene {
 public:
  testing_http::LoopbackServer server;
  std::unique_ptr<desktop_test::Fixture> fixture;
  std::unique_ptr<desktop_test::Program> program = std::make_unique<desktop_test::Program>();
  const fs::path data = program->data_dir();
  const fs::path speech = program->home() / "speech.wav";
  Keys keys;
  std::string problem;  // why start() failed

  ~Scene() {
    // The input method's engine outlives the program, as it does on a user's desktop; the
    // scene's goes first, while its program file is still there to check it by.
    if (input_method_) stop_engine();
    program.reset();
    fixture.reset();
  }

  // Sets everything up; false (with `problem` saying why) when a part didn't come up.
  bool start(const Options& options = {}) {
    fs::create_directories(data);
    if (!keys.ok()) return fail("no X display for synthetic keys");

    // The model files, served under their repository names with their real digests.
    const fs::path set = recogniser_fixtures::set("one-word");
    mivona::Json files = mivona::Json::array();
    for (auto [local, remote] : {std::pair{"encoder.onnx", "encoder-model.int8.onnx"},
                               std::pair{"decoder.onnx", "decoder_joint-model.int8.onnx"},
                               std::pair{"vocab.txt", "vocab.txt"}, std::pair{"nemo128.onnx", "nemo128.onnx"}}) {
      std::string body = read_text(set / local);
      auto digest = download::sha256_file(set / local);
      if (!digest) return fail(digest.error().full());
      testing_http::Route route;
      route.body = body;
      route.chunk = 64 * 1024;
      route.pause = 0us;
      server.route(std::string("/files/") + remote, std::move(route));
      files.push_back({{"local", local}, {"remote", remote}, {"size", body.size()}, {"sha256", *digest}});
    }
    const fs::path source = program->home() / "model-source.json";
    std::ofstream(source) << mivona::Json{{"base_url", server.url() + "/files"}, {"files", files}}.dump();

    mivona::Json settings = {{"onboarded", options.onboarded},
                             {"sounds", false},
                             {"shortcut", "Alt+Space"},
                             {"insertion", options.insertion},
                             // Stored by this version already: no migration moves "in place" away.
                             {"migrated", settings::MIGRATIONS}};
    settings.update(options.settings);
    std::ofstream(data / "settings.json") << mivona::Json{{"settings", settings}}.dump();

    if (!run("espeak-ng -s 150 -w '" + speech.string() + "' 'hello there, this is a dictation test'"))
      return fail("espeak-ng couldn't write the speech");

    std::string stand_in;  // the context the IBus daemon focuses while no field has the focus
    if (options.input_method) {
      if (!std::getenv("MIVONA_IBUS")) return fail("this desktop session runs no IBus daemon");
      input_method_ = true;
      if (!run("ibus engine " + kLayout) || ibus_engine() != kLayout) return fail("couldn't select " + kLayout);
      // The program has a configuration folder of its own, which the session's settings
      // daemon doesn't read from: its settings live in a key file there.
      fs::create_directories(program->config_dir() / "glib-2.0" / "settings");
      std::ofstream(program->config_dir() / "glib-2.0" / "settings" / "keyfile")
          << "[desktop/ibus/general]\npreload-engines=['" << kLayout << "', 'mivona']\n";
      stand_in = desktop_test::ibus_focused_context();
    }

    fixture = std::make_unique<desktop_test::Fixture>(MIVONA_FIXTURE_DIR "/insertion_fixture",
                                                      options.input_method ? "ibus" : "gtk-im-context-simple");
    if (!fixture->expect("ready", 10s)) return fail("the fixture program didn't start");
    if (!fixture->expect("focused Entry")) return fail("the fixture's entry didn't take the focus");
    // GTK's IBus module connects to the daemon on its own time; the entry's input context has
    // the focus once the daemon no longer focuses its stand-in.
    if (options.input_method && !desktop_test::eventually([&] {
          auto now = desktop_test::ibus_focused_context();
          return !now.empty() && now != stand_in;
        }, 10s))
      return fail("the fixture's entry never held the input method's focus");
    fixture->send("copy clipboard before");
    if (!fixture->expect("copied")) return fail("the fixture couldn't set the clipboard");

    if (options.cleanup_helper) {
      // The program finds its helpers in "resources" beside its own file.
      const fs::path copy = program->home() / "install";
      fs::create_directories(copy / "resources");
      std::error_code ec;
      fs::create_hard_link(MIVONA_BINARY_DIR "/desktop/mivona-desktop", copy / "mivona-desktop", ec);
      if (ec) fs::copy_file(MIVONA_BINARY_DIR "/desktop/mivona-desktop", copy / "mivona-desktop", ec);
      if (ec) return fail("couldn't copy the program: " + ec.message());
      fs::create_symlink(*options.cleanup_helper, copy / "resources" / "mivona-cleanup", ec);
      if (ec) return fail("couldn't place the clean-up helper: " + ec.message());
      // The build's other helpers stay as they are.
      for (const auto& helper : fs::directory_iterator(MIVONA_BINARY_DIR "/desktop/resources", ec))
        if (helper.path().filename() != "mivona-cleanup")
          fs::create_symlink(helper.path(), copy / "resources" / helper.path().filename(), ec);
      program->set_program(copy / "mivona-desktop");
    }

    auto env = options.env;
    env.push_back("MIVONA_MODEL_SOURCE=" + source.string());
    env.push_back(std::string("GTK_IM_MODULE=") + (options.input_method ? "ibus" : "gtk-im-context-simple"));
    if (options.input_method) {
      env.push_back("GSETTINGS_BACKEND=keyfile");
      // Its home has no address file of the session's daemon either.
      env.push_back("IBUS_ADDRESS=" + desktop_test::output_of("ibus address"));
    }
    program->start({"--background"}, env);
    if (options.wait_for_engine) {
      if (!program->logged("speech engine attached", 60s)) return fail("the engine page didn't attach");
      // The page attaches before its voice-activity model is loaded; speech is cut and
      // transcribed while it is spoken from then on (before, it waits in its stream).
      if (!program->logged("engine: voice-activity model ready", 60s))
        return fail("the engine page's voice-activity model didn't load");
      if (!program->logged("speech model ready", 60s)) return fail("the speech model didn't get ready");
    }
    fixture->send("focus entry");
    fixture->expect("focused Entry", 2s);
    return true;
  }

  // The states of the dictation status events, in the order the program sent them.
  std::vector<std::string> status_states() const {
    std::vector<std::string> out;
    const std::string marker = "dictation status ";
    for (const auto& line : program->lines(marker)) {
      auto j = mivona::Json::parse(line.substr(line.find(marker) + marker.size()), nullptr, false);
      if (j.is_object()) out.push_back(j.value("state", ""));
    }
    return out;
  }

  // The history's entries, once at least `count` are written.
  std::vector<mivona::Json> history(size_t count, std::chrono::seconds limit) const {
    std::vector<mivona::Json> out;
    auto deadline = Clock::now() + limit;
    do {
      out.clear();
      std::istringstream in(read_text(data / "history.jsonl"));
      for (std::string line; std::getline(in, line);) {
        auto j = mivona::Json::parse(line, nullptr, false);
        if (j.is_object()) out.push_back(std::move(j));
      }
      if (out.size() >= count) break;
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < deadline);
    return out;
  }

  std::string clipboard() {
    fixture->send("clipboard");
    auto line = fixture->expect("clipboard ", 5s);
    return line ? line->substr(std::string("clipboard ").size()) : "no answer";
  }

  // Plays the speech into the null sink and waits until it has been played.
  bool speak() { return run("paplay --device=spk '" + speech.string() + "'"); }

  // One hold-to-talk dictation of the speech into the emptied entry: the shortcut is held
  // while the speech plays. Answers the moment of the release once the recognised text is in
  // the entry, or none (with `problem` saying why).
  std::optional<Clock::time_point> hold_to_talk(std::chrono::seconds limit = 30s) {
    fixture->send("set-entry ");
    fixture->expect("entry", 2s);
    keys.press_shortcut();
    std::this_thread::sleep_for(300ms);
    if (!speak()) return fail_with("paplay failed");
    std::this_thread::sleep_for(300ms);
    const auto released = Clock::now();
    keys.release_shortcut();
    auto entry = fixture->expect("entry ", limit);
    if (!entry || entry->find("orld") == std::string::npos) return fail_with("no text arrived: " + entry.value_or("nothing"));
    return released;
  }

 private:
  bool input_method_ = false;

  // Stops the engine that serves the control socket when it runs the program's installed copy,
  // and waits until the socket no longer answers: a later engine leaves the socket to one that
  // still answers.
  void stop_engine() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime) return;
    const fs::path socket = fs::path(runtime) / "io.mivona.ime.sock";
    auto peer = [&]() -> pid_t {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
      ucred cred{};
      socklen_t len = sizeof cred;
      bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
      if (fd >= 0) ::close(fd);
      return connected ? cred.pid : 0;
    };
    const pid_t pid = peer();
    if (pid <= 0) return;
    platform::input_sources::ibus::IbusInputSources sources;
    if (!sources.stop_engine(pid, data / "input-method" / "MivonaIME")) return;
    desktop_test::eventually([&] { return peer() == 0; }, 5s);
  }

  bool fail(std::string why) {
    problem = std::move(why);
    problem += "\nprogram log:\n" + program->log();
    return false;
  }
  std::nullopt_t fail_with(std::string why) {
    problem = std::move(why);
    return std::nullopt;
  }
};

}  // namespace dictation_scene
