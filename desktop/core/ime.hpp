// The input method: whether Mivona's input method is installed and selected on this system,
// its installation at start-up, and the session through which a dictation shows its live text
// as marked text in the focused field and commits the final text there.
//
//   auto begun = ime::imp::Session::begin(app, checkpoint);   // the dictation's output thread
//   (*begun).session->mark("live words");                       // the worker thread
//   (*begun).session->commit("Final words.");
//
// The input method is MivonaIME, an IBus engine ("mivona") that the program installs for the
// user, starts and drives over its control socket in $XDG_RUNTIME_DIR, one connection per
// dictation. Each end checks the other: the engine serves only this program of our user, and
// the session talks only to the installed engine of our user. Every request carries a
// sequence number that the engine echoes, so a late reply is never taken for the answer to a
// later request: a request that got no reply in time fails, and the session carries on. A
// session stays a virtual class so that the dictation's tests can attach one of their own.
//
// Threads: status on any thread; install and take_over on any thread (the set-up step runs them
// as a task of the runtime, so their waits never hold the pages up);
// begin on the dictation's output thread; a session's calls on the dictation's worker thread,
// while its own reader thread sorts the engine's lines into replies and broadcasts. Every
// input-source call runs on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/app/app.hpp"

namespace commands {
class Table;
}

namespace ime {

using platform::App;

// Whether the input method is listed and enabled by the system; written "disabled",
// "enabled" and "unavailable".
enum class ImeStatus { disabled, enabled, unavailable };
std::string_view name(ImeStatus status);

// The commands open_keyboard_settings and enable_input_method.
void register_commands(commands::Table& table);

namespace imp {

// The input method's engine name, as the input sources list it.
inline constexpr std::string_view kEngine = "mivona";

// Where the session finds the engine and the clock its waits keep. The program registers none
// and gets the defaults; a test registers its own (a socket in a private directory, the
// program that serves it) before anything begins.
struct Endpoint {
  std::filesystem::path socket;          // empty: socket_path
  std::filesystem::path engine;          // the program that must serve it; empty: the installed or the bundled one
  std::shared_ptr<mivona::Clock> clock;  // null: the system's
};

// The installed copy: the folder "input-method" in the application data directory.
std::filesystem::path installed_path(App& app);
// The application's copy: the folder "MivonaIME" among the program's resources.
std::filesystem::path bundled_path(App& app);
// The control socket in the user's runtime directory; an error when there is none, or when
// the path doesn't fit a socket address.
mivona::Result<std::filesystem::path> socket_path(App& app);
// Starts the installed engine when its socket doesn't answer; failures show at the next
// connection.
void ensure_running(App& app);
// Selects an input source (on the main thread).
mivona::Status select(App& app, const std::string& source);
// Opens the desktop's input-method settings; an error when there are none.
mivona::Status open_settings(App& app);

// A reply's "line": exactly four numbers, in the engine's pixels; anything else is none.
std::optional<platform::Rect> line(const mivona::Json& reply);
// A first mark's "before": absent (no key), empty (null or not a string), or the text.
std::optional<std::string> before(const mivona::Json& reply);

// Unavailable when the system doesn't list the input method or the check can't be run.
ImeStatus status(App& app);

// Installs the input method for the user when the installed copy differs from the
// application's (each file copied beside its old one and renamed over it, so a failed copy
// never leaves the user without one), stops the old engine, starts the engine and confirms
// that the input-method bus lists it. An error means it can't be used here; the set-up logs
// it and goes on.
mivona::Status install(App& app);

// Selects Mivona's input method as the current input source (only after `install` succeeded
// and with the keepInputMethod setting on). True when it was selected.
bool take_over(App& app);

// The answer of showing marked text: the caret line when the input method reported it, and
// the text before the composition (present only on the first mark of a composition; null
// read as empty).
struct Mark {
  std::optional<platform::Rect> line;
  std::optional<std::string> before;
};

// A request's error when the engine didn't reply in time, or has closed the connection.
inline constexpr std::string_view kNoReply = "input method didn't reply";

// A session in the focused field. Destroying it closes the connection and re-selects the
// input source that was current before it began.
class Session {
 public:
  struct Begun;
  // Opens a session in the focused field; `checkpoint` is called (on any thread) each time
  // the input method locks in the marked text because the user typed or clicked. Waits while
  // a key of a global shortcut is held (its grab keeps the input focus from the field), and so
  // do the session's requests.
  static mivona::Result<Begun> begin(App& app, std::function<void()> checkpoint);

  virtual ~Session() = default;
  virtual mivona::Result<Mark> mark(const std::string& text) = 0;
  // Inserts the text and ends the composition; a text comes back when the application takes
  // typed keys only, and the caller must type it.
  virtual mivona::Result<std::optional<std::string>> commit(const std::string& text) = 0;
  // Clears the marked text.
  virtual mivona::Status cancel() = 0;
};

struct Session::Begun {
  std::optional<platform::Rect> line;  // the caret line, when the input method reported it
  std::unique_ptr<Session> session;
};

// Where sessions open. `Session::begin` asks the opener registered among the application's
// facilities when there is one (the dictation's tests register a scripted input method this
// way), else the input method itself.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual mivona::Result<Session::Begun> begin(App& app, std::function<void()> checkpoint) = 0;
};

}  // namespace imp
}  // namespace ime
