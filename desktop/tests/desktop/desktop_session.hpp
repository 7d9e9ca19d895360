// What the desktop tests of text insertion share: a GTK main loop on a thread of its own that
// plays the program's main thread (as the GTK application's gtk_main does), the Linux back ends
// installed in its facility record as the program installs them, and a runner for the GTK
// fixture program that reads what the fixture reports line by line.
#pragma once

#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loop_app.hpp"
#include "platform/app/app.hpp"
#include "platform/accessibility/accessibility.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "platform/keyboard/keyboard.hpp"
#include "platform/linux_backends.hpp"
#include "platform/windows/windows.hpp"

// Xlib last: it defines Status, which the headers above use as a type name.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

extern char** environ;

namespace desktop_test {

// The application handle of the tests: GTK's main loop runs on a thread started here, once per
// process, and keeps running until the process ends; that thread is the program's main thread,
// as gtk_main's thread is in the program, so the test's own thread can block on it.
inline LoopApp& main_loop_app() {
  static LoopApp* app = [] {
    std::promise<LoopApp*> started;
    auto ready = started.get_future();
    std::thread([&started] {
      open_gdk();
      auto* a = new LoopApp();  // never destroyed: gtk_main runs until exit
      started.set_value(a);
      gtk_main();
    }).detach();
    return ready.get();
  }();
  return *app;
}

// The Linux back ends, installed once per process as the program installs them.
inline void install_facilities() {
  static std::once_flag once;
  std::call_once(once, [] {
    LoopApp& app = main_loop_app();
    // The loop never ends, so the hop always runs.
    (void)app.run_on_main([&app] { platform::install_linux_backends(app, platform::AppConfig{}); });
    // The synthetic keyboard gives back the keycodes it borrowed when it goes, and the
    // accessibility thread ends: both go when the test program exits, as the program's go with
    // its application object (this one is never destroyed).
    static struct ReleaseAtExit {
      ~ReleaseAtExit() {
        platform::Facilities& f = main_loop_app().facilities();
        f.install<platform::keyboard::Keyboard>(nullptr);
        f.install<platform::clipboard::Clipboard>(nullptr);
        f.install<platform::accessibility::Accessibility>(nullptr);
        f.install<platform::windows::Windows>(nullptr);
      }
    } release;
  });
}

// The GTK fixture program, started with pipes on its standard input and output.
class Fixture {
 public:
  // `im_module`: the GTK input-method module the program uses ("ibus" talks to the desktop's
  // input method; the default keeps keys to themselves).
  explicit Fixture(const std::string& program, const std::string& im_module = "gtk-im-context-simple") {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    setenv("GTK_IM_MODULE", im_module.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    reader_ = std::thread([this, fd = out[0]] {
      FILE* from = fdopen(fd, "r");
      char* line = nullptr;
      size_t size = 0;
      ssize_t n;
      while ((n = getline(&line, &size, from)) > 0) {
        std::string text(line, static_cast<size_t>(n));
        while (!text.empty() && text.back() == '\n') text.pop_back();
        {
          std::lock_guard lock(mutex_);
          lines_.push_back(text);
          arrivals_.push_back(std::chrono::steady_clock::now());
        }
        cv_.notify_all();
      }
      free(line);
      fclose(from);
    });
  }

  ~Fixture() {
    send("quit");
    if (to_) fclose(to_);
    if (pid_ > 0) {
      for (int i = 0; i < 40; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }

  void send(const std::string& command) {
    if (!to_) return;
    std::fputs((command + "\n").c_str(), to_);
    std::fflush(to_);
  }

  // The first line not consumed yet that starts with `prefix`; lines before it are consumed.
  std::optional<std::string> expect(const std::string& prefix,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (next_ < lines_.size()) {
        const std::string& line = lines_[next_++];
        if (line.rfind(prefix, 0) == 0) {
          arrived_ = arrivals_[next_ - 1];
          return line;
        }
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && next_ >= lines_.size()) return std::nullopt;
    }
  }

  // Waits until the fixture reports exactly `line`; the lines before it are consumed. A field
  // reports each change, so this is the moment its whole text has arrived.
  bool reaches(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (next_ < lines_.size()) {
        if (lines_[next_++] == line) {
          arrived_ = arrivals_[next_ - 1];
          return true;
        }
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && next_ >= lines_.size()) return false;
    }
  }

  // When the line that `expect` returned last was read from the fixture.
  std::chrono::steady_clock::time_point arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

  // The latest line so far that starts with `prefix`, after waiting `settle` for more.
  std::optional<std::string> last(const std::string& prefix, std::chrono::milliseconds settle) {
    std::this_thread::sleep_for(settle);
    std::lock_guard lock(mutex_);
    std::optional<std::string> found;
    for (size_t i = next_; i < lines_.size(); ++i)
      if (lines_[i].rfind(prefix, 0) == 0) found = lines_[i];
    next_ = lines_.size();
    return found;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::deque<std::chrono::steady_clock::time_point> arrivals_;
  std::chrono::steady_clock::time_point arrived_;
  size_t next_ = 0;
};

}  // namespace desktop_test
