// What the tests that run the real mivona-desktop share: one run of the program with a home of
// its own (data, configuration, log file), and a second X client that presses keys with XTest
// as a user at the keyboard would.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "core/process.hpp"

// Xlib last: it defines Status, which the headers above use as a type name. Every X header
// that declares with it comes here, before the name is taken back (and given again for them
// when an earlier header already took it back).
#ifndef Status
#define Status int
#endif
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

extern char** environ;

namespace desktop_test {

// A whole file, or "" when it can't be read.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a command line prints on standard output, trailing newlines and spaces removed ("" when it
// can't run).
inline std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Polls `done` every 50 ms until it holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// One run of the program with a home of its own and its log (debug level) in a file. The
// destructor ends it with SIGTERM, or SIGKILL when that doesn't end it in time.
class Program {
 public:
  Program() {
    std::string t = (std::filesystem::temp_directory_path() / "mivona-program-XXXXXX").string();
    home_ = ::mkdtemp(t.data());
    log_ = home_ / "stderr.log";
  }
  ~Program() {
    child_.reset();  // SIGTERM, and SIGKILL when that doesn't end it in time; reaped
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_dir() const { return home_ / ".local/share" / std::string(config::kIdentifier); }
  std::filesystem::path config_dir() const { return home_ / ".config"; }
  std::string log() const { return read_text(log_); }
  pid_t pid() const { return child_ && !ended_ ? child_->pid() : -1; }
  // Runs this copy of the program instead of the build's (for a copy with helpers of its own
  // beside it).
  void set_program(std::filesystem::path program) { program_ = std::move(program); }

  // Starts the program with these arguments and extra environment ("NAME=value", in place of
  // an inherited value of that name).
  void start(std::vector<std::string> args = {}, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> drop{"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "MIVONA_LOG="};
    for (const auto& e : extra_env)
      if (size_t eq = e.find('='); eq != std::string::npos) drop.push_back(e.substr(0, eq + 1));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      for (const auto& d : drop)
        if (v.rfind(d, 0) == 0) v.clear();
      if (!v.empty()) env.push_back(v);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("XDG_DATA_HOME=" + (home_ / ".local/share").string());
    env.push_back("XDG_CONFIG_HOME=" + config_dir().string());
    env.push_back("MIVONA_LOG=debug");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const std::string program = program_.empty() ? MIVONA_BINARY_DIR "/desktop/mivona-desktop" : program_.string();
    auto child = process::Child::start(program, args,
                                       {.in = process::Stdio::inherit,
                                        .out = process::Stdio::null,
                                        .err = process::Stdio::append,
                                        .err_file = log_,
                                        .env = env,
                                        .grace = std::chrono::seconds(10)});
    if (child) child_.emplace(std::move(*child));
    ended_ = !child;  // a program started again after it ended is a new process of ours
  }

  bool logged(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }
  size_t count(const std::string& text) const {
    std::string all = log();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // The log's lines that contain `text`, in order.
  std::vector<std::string> lines(const std::string& text) const {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

  // Sends the signal and answers the exit status (-1 when it didn't end in time, or had
  // already ended before the signal).
  int stop(int sig) {
    if (!running()) return -1;
    child_->signal(sig);
    return wait_exit(std::chrono::seconds(10));
  }
  // Waits for the program to end by itself and answers its exit status (-1 when it still runs
  // after `limit`).
  int wait_exit(std::chrono::milliseconds limit) {
    if (!child_) return -1;
    auto exit = child_->wait_for(limit);
    if (!exit) return -1;
    ended_ = true;
    return exit->signal ? 128 + exit->signal : exit->code;
  }
  // Whether it still runs; once it ended, its status is kept for wait_exit (the process is
  // reaped once, so its id is never signalled after it could have been reused).
  bool running() {
    if (!child_ || child_->try_wait()) {
      ended_ = child_.has_value();
      return false;
    }
    return true;
  }

 private:
  std::filesystem::path home_;
  std::filesystem::path log_;
  std::filesystem::path program_;
  std::optional<process::Child> child_;
  bool ended_ = false;  // reaped: its id is no longer ours
};

// A second X client that presses keys with XTest, as a user at the keyboard would.
class UserKeys {
 public:
  UserKeys() : dpy_(XOpenDisplay(nullptr)) {}
  ~UserKeys() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  UserKeys(const UserKeys&) = delete;
  UserKeys& operator=(const UserKeys&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  ::Display* display() const { return dpy_; }

  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down ? True : False, CurrentTime);
    XSync(dpy_, False);
  }
  void down(KeySym sym) { key(sym, true); }
  void up(KeySym sym) { key(sym, false); }
  void tap(KeySym sym) {
    down(sym);
    up(sym);
  }
  // The modifiers down in order, the key tapped, the modifiers up in reverse order.
  void chord(std::vector<KeySym> mods, KeySym k) {
    for (auto m : mods) down(m);
    tap(k);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) up(*it);
  }

 private:
  ::Display* dpy_;
};

}  // namespace desktop_test
