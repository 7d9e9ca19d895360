// Usage analytics: the process-wide permission to share usage events (the shareUsage
// setting), the install id in "analytics.json", who the events are about, the launch report,
// and the sending of an event: one HTTPS request per event, dropped (never queued) while
// sharing is off, and never sent at all by a build without an analytics key.
//
// An event carries the install id, or the signed-in user's id, and never the computer's name.
//
// Threads: any. start on the main thread (the set-up step); the launch report has a thread of
// its own; each event is posted from the task runtime.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/account.hpp"
#include "platform/app/app.hpp"

namespace analytics {

// True while usage sharing is allowed; save_settings keeps it in step with shareUsage.
extern std::atomic<bool> SHARING;

// Reads or creates the install id, sets SHARING and starts the launch report; returns at once,
// never fails.
void start(platform::App& app);

// Sends one event with its properties; returns at once and reports nothing.
void send(std::string_view event, const mivona::Json& properties);

// Who the events are about: the signed-in user (with one "$identify" when the user changes),
// or the install id again after sign-out.
void identify(const std::optional<account::User>& user);

namespace imp {

// "analytics.json": {"installId", "lastVersion"}, compact, in this order.
struct State {
  std::string install_id;
  std::string last_version;
};
// A missing key reads as empty; unreadable or malformed text reads as none.
std::optional<State> parse_state(std::string_view text);
std::string state_text(const State& state);
// Replaced whole (temporary file, flushed, renamed), so that a write cut short leaves the
// previous install id in place rather than half a file.
mivona::Status save_state(const std::filesystem::path& file, const State& state);

// A random (version 4) UUID, lower-case and hyphenated.
std::string new_uuid();

// What the standard properties say about this computer: the system's version and the
// hardware's product name, empty when unknown.
struct Machine {
  std::string os_version;
  std::string device_model;
};
// os-release's VERSION_ID and the DMI product name (as the recordings' provenance reads it)
// under `root` ("/" on the real system).
Machine read_machine(const std::filesystem::path& root);

// The capture request's body: api_key, event, distinct_id and the properties with the standard
// ones written over the caller's (a caller value that isn't an object counts as {}).
mivona::Json body(std::string_view key, std::string_view event, std::string_view distinct_id,
                  const mivona::Json& properties, const Machine& machine);

// Where events go and with which key; an empty key sends nothing. The build's settings unless
// a test points them elsewhere.
struct Endpoint {
  std::string base;  // scheme and host, no trailing slash; events go to {base}/i/v0/e/
  std::string key;
};
Endpoint endpoint();
void use_endpoint(Endpoint endpoint);

// Hears every event handed to `send`, before anything decides whether it goes out (tests
// check what the program asked to send this way); null stops listening.
void observe(std::function<void(std::string_view event, const mivona::Json& properties)> listener);

// The ids held now, and a reset for tests.
struct Who {
  std::string install_id;
  std::optional<std::string> user_id;
};
Who who();
void reset_who(Who who);

// The launch report's events, in order: "app installed" or "app updated" when the version
// changed, then "app opened" with the settings and the background flag.
struct LaunchEvent {
  std::string event;
  mivona::Json properties;
};
std::vector<LaunchEvent> launch_events(platform::App& app, std::string_view last_version,
                                       std::string_view current_version);

}  // namespace imp

}  // namespace analytics
