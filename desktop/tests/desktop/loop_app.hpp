// An application handle whose main thread is the test's own GTK main loop: posted work runs
// from g_idle sources, so back ends that need the GTK thread (X11 key grabs) are driven
// exactly as the program drives them. It has no windows.
#pragma once

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/app/app.hpp"

namespace desktop_test {

class LoopApp : public platform::App {
 public:
  LoopApp() : main_(std::this_thread::get_id()) {}
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  void post_main(std::function<void()> fn) override {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  mivona::Runtime& runtime() override { return runtime_; }
  platform::Window* window(std::string_view) override { return nullptr; }
  void emit_all(std::string_view, const mivona::Json&) override {}
  platform::Paths paths() const override { return paths_; }
  std::vector<platform::Monitor> monitors() const override { return {}; }
  void exit(int) override {}
  void set_command_handler(platform::CommandHandler) override {}
  void set_window_event_handler(std::function<void(platform::Window&, platform::WindowEvent)>) override {}
  int run(std::function<void(platform::RunEvent)>) override { return 0; }
  void set_paths(platform::Paths p) { paths_ = std::move(p); }

 private:
  std::thread::id main_;
  mivona::Runtime runtime_{1};
  platform::Paths paths_;
};

// Runs the GTK main loop until `done` holds or the time is up; answers `done()`.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

inline void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

// Opens GTK on the X11 display once per test program.
inline bool open_gdk() {
  static bool ok = [] {
    gdk_set_allowed_backends("x11");
    return gtk_init_check(nullptr, nullptr) == TRUE;
  }();
  return ok;
}

}  // namespace desktop_test
