// The input method: whether Mivona's input method is installed and selected on this system,
// its installation at start-up, and the session through which a dictation shows its live text
// as marked text in the focused field and commits the final text there.
//
//   auto begun = ime::imp::Session::begin(app, checkpoint);   // the dictation's output thread
//   (*begun).session->mark("live words");                       // the worker thread
//   (*begun).session->commit("Final words.");
//
// This system has no input method of Mivona's yet: `status` answers unavailable, `install` and
// `Session::begin` answer an error, and `take_over` selects nothing. A session stays a virtual
// class so that the dictation's tests can attach one of their own.
//
// Threads: status on any thread; install and take_over on the main thread (the set-up step);
// begin on the dictation's output thread; a session's calls on the dictation's worker thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/app/app.hpp"

namespace ime {

using platform::App;

// Whether the input method is listed and enabled by the system; written "disabled",
// "enabled" and "unavailable".
enum class ImeStatus { disabled, enabled, unavailable };
std::string_view name(ImeStatus status);

namespace imp {

// Unavailable when the system doesn't list the input method or the check can't be run.
ImeStatus status(App& app);

// Installs and registers the input method. An error means it can't be used here; the set-up
// logs it and goes on.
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

// A session in the focused field. Destroying it closes the connection and re-selects the
// input source that was current before it began.
class Session {
 public:
  struct Begun;
  // Opens a session in the focused field; `checkpoint` is called (on any thread) each time
  // the input method locks in the marked text because the user typed or clicked.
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
