// The desktop framework on GTK 3 + WebKitGTK 4.1: one GtkApplication (a second launch of
// the program activates the first, which reports reopen), the declared windows with one web
// view each, the application protocol that serves the embedded pages, and the command
// bridge (script messages with replies for JSON calls, POST requests for raw byte bodies,
// JavaScript evaluation for events and channel messages, in send order).
//
// The hidden engine window's web view lives in a GtkOffscreenWindow: a web view in a window
// that is never shown is throttled by WebKit, an offscreen one is not.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/app/app.hpp"
#include "platform/app/app_config.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GInputStream GInputStream;

namespace platform::gtk {

struct Options {
  // Register as the one instance of the application id; off in tests that start many.
  bool unique = true;
  // Program name and arguments as the program got them (argv[0] first).
  std::vector<std::string> args;
  // Data directory; empty means $XDG_DATA_HOME/<identifier>.
  std::string data_dir;
};

class GtkApp : public App {
 public:
  GtkApp(AppConfig config, Options options = {});
  ~GtkApp() override;

  bool on_main_thread() const override;
  void post_main(std::function<void()> fn) override;
  mivona::Runtime& runtime() override;
  Window* window(std::string_view label) override;
  void emit_all(std::string_view event, const Json& payload) override;
  Paths paths() const override;
  std::vector<Monitor> monitors() const override;
  std::optional<std::pair<double, double>> pointer() const override;
  void exit(int status) override;
  void set_command_handler(CommandHandler handler) override;
  void set_window_event_handler(std::function<void(Window&, WindowEvent)> handler) override;
  int run(std::function<void(RunEvent)> on_event) override;

  const AppConfig& config() const;

  // The GTK window of a label, for other GTK back ends (the shell); null for the engine
  // window (offscreen) and unknown labels, and before the loop started. Main thread only.
  GtkWindow* native_window(std::string_view label) const;

  // For tests: runs a script in a window's page (main thread only); the result arrives as
  // its JSON text, or an error text starting with "error: ".
  void evaluate(std::string_view label, const std::string& script, std::function<void(std::string)> done);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Reads a raw request body to its end and drops the caller's reference to its stream (null
// gives no bytes). WebKit hands out a new stream for every request, and it keeps the page's
// whole body alive for as long as it lives.
Bytes take_request_body(GInputStream* stream);

}  // namespace platform::gtk
