// The scene of a whole dictation on this desktop, shared by the end-to-end tests and the road
// benchmark: the real mivona-desktop with a data directory of its own (onboarding done, a small
// recogniser model set that reads every utterance as the one word "world", fetched through the
// program's own download path from a loopback server), the GTK fixture program with its entry
// focused, spoken words in a WAV file for the null sink (whose monitor is the default source),
// and the dictation shortcut Alt+Space pressed and released with XTest.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../fixtures/loopback_server.hpp"
#include "../fixtures/recogniser/models.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "desktop_session.hpp"

namespace dictation_scene {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The program, started with its own data directory, extra environment and its log in a file;
// ended with SIGTERM (SIGKILL after 5 s) by process id.
class Program {
 public:
  Program(const fs::path& data_home, const fs::path& log, std::vector<std::pair<std::string, std::string>> env) {
    pid_ = fork();
    if (pid_ == 0) {
      setenv("XDG_DATA_HOME", data_home.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (data_home.parent_path() / "config").c_str(), 1);
      setenv("MIVONA_LOG", "mivona_desktop_lib=debug", 1);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      FILE* out = std::freopen(log.c_str(), "w", stderr);
      (void)out;
      const char* program = MIVONA_BINARY_DIR "/desktop/mivona-desktop";
      execl(program, program, "--background", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Program() { stop(); }

  // Ends the program; its exit status, or -1 when it had to be killed.
  int stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
      }
      std::this_thread::sleep_for(50ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return status_ = -1;
  }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Synthetic keys through XTest, as a user's keyboard would send them.
class Keys {
 public:
  Keys() : display_(XOpenDisplay(nullptr)) {}
  ~Keys() {
    if (display_) XCloseDisplay(display_);
  }
  explicit operator bool() const { return display_ != nullptr; }

  void press_shortcut() {
    key(XK_Alt_L, true);
    key(XK_space, true);
  }
  void release_shortcut() {
    key(XK_space, false);
    key(XK_Alt_L, false);
  }
  void tap_shortcut() {
    press_shortcut();
    std::this_thread::sleep_for(60ms);
    release_shortcut();
  }
  void escape() {
    key(XK_Escape, true);
    key(XK_Escape, false);
  }

 private:
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  Display* display_;
};

struct Options {
  bool onboarded = true;
  std::string insertion = "floating";  // the insertion setting
  // Extra environment for the program (for example to keep its engine page from starting).
  std::vector<std::pair<std::string, std::string>> env;
  // Waits for the engine page to attach and the model to be ready before the scene is used.
  bool wait_for_engine = true;
};

class Scene {
 public:
  fs::path home;
  fs::path data;
  fs::path log;
  fs::path speech;
  testing_http::LoopbackServer server;
  std::unique_ptr<desktop_test::Fixture> fixture;
  std::unique_ptr<Program> program;
  Keys keys;
  std::string problem;  // why start() failed

  ~Scene() {
    program.reset();
    fixture.reset();
    std::error_code ec;
    if (!home.empty()) fs::remove_all(home, ec);
  }

  // Sets everything up; false (with `problem` saying why) when a part didn't come up.
  bool start(const Options& options = {}) {
    char tmpl[] = "/tmp/mivona-dictation.XXXXXX";
    if (!mkdtemp(tmpl)) return fail("no temporary directory");
    home = tmpl;
    data = home / "share" / std::string(config::kIdentifier);
    log = home / "program.log";
    speech = home / "speech.wav";
    fs::create_directories(data);
    if (!keys) return fail("no X display for synthetic keys");

    // The model files, served under their repository names with their real digests.
    const fs::path set = recogniser_fixtures::set("one-word");
    mivona::Json files = mivona::Json::array();
    for (auto [local, remote] : {std::pair{"encoder.onnx", "encoder-model.int8.onnx"},
                               std::pair{"decoder.onnx", "decoder_joint-model.int8.onnx"},
                               std::pair{"vocab.txt", "vocab.txt"}, std::pair{"nemo128.onnx", "nemo128.onnx"}}) {
      std::string body = read_file(set / local);
      auto digest = download::sha256_file(set / local);
      if (!digest) return fail(digest.error().full());
      testing_http::Route route;
      route.body = body;
      route.chunk = 64 * 1024;
      route.pause = 0us;
      server.route(std::string("/files/") + remote, std::move(route));
      files.push_back({{"local", local}, {"remote", remote}, {"size", body.size()}, {"sha256", *digest}});
    }
    const fs::path source = home / "model-source.json";
    std::ofstream(source) << mivona::Json{{"base_url", server.url() + "/files"}, {"files", files}}.dump();

    mivona::Json settings = {{"onboarded", options.onboarded},
                             {"sounds", false},
                             {"shortcut", "Alt+Space"},
                             {"insertion", options.insertion}};
    std::ofstream(data / "settings.json") << mivona::Json{{"settings", settings}}.dump();

    if (!run("espeak-ng -s 150 -w '" + speech.string() + "' 'hello there, this is a dictation test'"))
      return fail("espeak-ng couldn't write the speech");

    fixture = std::make_unique<desktop_test::Fixture>(MIVONA_FIXTURE_DIR "/insertion_fixture");
    if (!fixture->expect("ready", 10s)) return fail("the fixture program didn't start");
    if (!fixture->expect("focused Entry")) return fail("the fixture's entry didn't take the focus");
    fixture->send("copy clipboard before");
    if (!fixture->expect("copied")) return fail("the fixture couldn't set the clipboard");

    auto env = options.env;
    env.emplace_back("MIVONA_MODEL_SOURCE", source.string());
    program = std::make_unique<Program>(home / "share", log, env);
    if (options.wait_for_engine) {
      if (!wait_for_log("speech engine attached", 60s)) return fail("the engine page didn't attach");
      if (!wait_for_log("speech model ready", 60s)) return fail("the speech model didn't get ready");
    }
    fixture->send("focus entry");
    fixture->expect("focused Entry", 2s);
    return true;
  }

  bool wait_for_log(const std::string& text, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (read_file(log).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The program's log lines that contain `text`, in order.
  std::vector<std::string> log_lines(const std::string& text) const {
    std::vector<std::string> out;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

  // The states of the dictation status events, in the order the program sent them.
  std::vector<std::string> status_states() const {
    std::vector<std::string> out;
    const std::string marker = "dictation status ";
    for (const auto& line : log_lines(marker)) {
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
      std::istringstream in(read_file(data / "history.jsonl"));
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

 private:
  bool fail(std::string why) {
    problem = std::move(why);
    if (!log.empty() && fs::exists(log)) problem += "\nprogram log:\n" + read_file(log);
    return false;
  }
};

}  // namespace dictation_scene
