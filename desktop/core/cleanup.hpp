// Clean-up: the language-model pass that tidies a dictation's text and names recordings,
// run by the helper program "mivona-cleanup", and whether it can run here.
//
//   cleanup::status(app);                     // cached once the helper has answered
//   cleanup::refine(app, text, context);      // the cleaned text, or an error
//   cleanup::title(app, transcript);          // a recording's title, or none
//
// The module owns the helper process: it starts it on the first request, writes one JSON
// request per line to its standard input, matches the reply lines on its standard output by
// id, and applies a time limit per kind of request. After any failed request the helper is
// killed and reaped and the next request starts a fresh one. Requests run one at a time.
//
// This system has no on-device language model, so the helper reports itself unavailable and
// `routes` is empty: dictations are inserted as transcribed.
//
// It also reads the text around the caret (`imp::read`) through the accessibility facility.
//
// Threads: any. Blocking calls (`status` on first use, `refine`, `title`, `Cleanup::request`)
// belong on the blocking pool or a plain thread; each helper has one reader thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/app/app.hpp"

namespace commands {
class Table;
}

namespace cleanup {

using mivona::Json;
using mivona::Result;
using platform::App;

// Whether clean-up can run here; {"available": false, "reason": "..."} ("reason" left out
// when there is none). Emitted as event `cleanup-status` to every window when the helper's
// answer is stored.
struct CleanupStatus {
  bool available = false;
  std::optional<std::string> reason;
  Json to_json() const;
  friend bool operator==(const CleanupStatus&, const CleanupStatus&) = default;
};

// What the clean-up may know about where the text goes. `nearby`, a wider stretch of the
// field's text for vocabulary learning, is never written to JSON.
struct Context {
  std::optional<std::string> app;
  std::optional<std::string> window;
  std::optional<std::string> before;  // up to 600 characters before the selection
  std::optional<std::string> after;   // up to 200 characters after it
  std::optional<std::vector<std::string>> vocabulary;
  std::optional<std::string> nearby;

  // The five keys in this order, absent ones left out ({} when nothing is set).
  Json to_json() const;
  // An object whose five keys are optional (null counts as absent, other keys ignored), or
  // an array of the five values in order; `nearby` stays absent.
  static Result<Context> from_json(const Json& j);
  friend bool operator==(const Context&, const Context&) = default;
};

// How long each kind of request may take. The refine limit counts from the call, waiting
// for the helper included, and stays below the engine page's 4,000 ms route limit: the page
// never gives up on a clean-up the core is still working on, so a late answer can't reach a
// later dictation and the helper is free when the next one asks.
struct Timeouts {
  std::chrono::milliseconds status{5'000};
  std::chrono::milliseconds prewarm{5'000};
  std::chrono::milliseconds refine{3'500};
  std::chrono::milliseconds title{20'000};
};

// The reason given when the helper can't be reached at all.
inline constexpr std::string_view kNoHelper = "Needs the clean-up helper and an on-device language model on this computer.";

class Helper;

// The shared state (registered at start-up): the status cache and the helper slot.
class Cleanup {
 public:
  explicit Cleanup(Timeouts timeouts = {}, std::shared_ptr<mivona::Clock> clock = mivona::Clock::system());
  // Closes a running helper's input, waits briefly for it to end, kills it if it doesn't
  // and reaps it.
  ~Cleanup();
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  // Sends one request (an object without "id") and returns the helper's reply. Waits for
  // the helper without limit, then up to `timeout` for the reply. A helper is started when
  // none runs; after any failure it is killed, reaped and forgotten.
  Result<Json> request(App& app, Json request, std::chrono::milliseconds timeout);
  // Same, but everything, waiting for the helper included, ends by `deadline`; when the
  // helper isn't free by then the request fails with "cleanup helper is busy" unsent.
  Result<Json> request_by(App& app, Json request, std::chrono::steady_clock::time_point deadline);

  const Timeouts& timeouts() const { return timeouts_; }
  mivona::Clock& clock() { return *clock_; }

  std::optional<CleanupStatus> cached_status() const;
  void store_status(const CleanupStatus& status);

 private:
  Result<Json> locked_request(App& app, Json request, std::chrono::steady_clock::time_point deadline);
  Timeouts timeouts_;
  std::shared_ptr<mivona::Clock> clock_;
  mutable std::mutex status_mutex_;
  std::optional<CleanupStatus> status_;
  std::timed_mutex helper_mutex_;
  std::unique_ptr<Helper> helper_;
};

// Never fails; may wait for the helper on the first call. A failure answers unavailable with
// kNoHelper and is not cached; the helper's answer is cached for the life of the process.
CleanupStatus status(App& app);
// The clean-up routes a dictation may take: ["apple"] when the settings allow clean-up
// (`cleanup` on, insertion not typing) and the model is available; else none.
std::vector<std::string> routes(App& app);
// Why clean-up is off: turned off in the settings, the status's reason, or no model.
std::string off_reason(App& app);
// When routes exist, asks the helper on a plain thread to prepare a session; returns at once.
void prewarm(App& app);
// The cleaned text; fails with the helper's error text, a time-out or "no text in reply".
Result<std::string> refine(App& app, const std::string& text, const std::optional<Context>& context);
// A recording's title: the reply cut to its first 200 characters and trimmed; none when the
// model is unavailable or the request failed (logged).
std::optional<std::string> title(App& app, const std::string& text);

// `cleanup_text` (engine page) and `cleanup_status` (main window).
void register_commands(commands::Table& table);

namespace imp {

// The text around the caret of the focused field, as far as it can be read; none when no
// application has the focus. Never reads a password field's text.
std::optional<Context> read(App& app);
// The last n characters (Unicode scalar values) of a text; none when they are empty or
// only white space.
std::optional<std::string> tail(std::string_view text, size_t n);
// A request as the helper reads it: compact JSON, the keys of every object in ascending
// order, bytes that aren't UTF-8 replaced, ending in a line feed.
std::string request_line(const Json& request);
// Longest request line sent: the helper drops longer lines unanswered.
inline constexpr size_t kMaxRequestLine = 16u << 20;

}  // namespace imp

}  // namespace cleanup
