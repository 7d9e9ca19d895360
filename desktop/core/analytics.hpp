// Usage sharing, crash reports and logging: the process-wide permission to share usage
// (the shareUsage setting), the crash-report client's set-up with its filters (nothing leaves
// the machine while sharing is off; the home folder's path is scrubbed out of what does), the
// bridge that turns error log records into reports and warnings into breadcrumbs, the pages'
// own error reports, and the sending of a usage event.
//
// Usage events: the install id in "analytics.json", who the events are about, the launch
// report, and one HTTPS request per event, dropped (never queued) while sharing is off and never
// sent by a build without an analytics key. An event never carries the computer's name.
//
// Threads: any. init_crash_reports runs first of all, on the main thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "core/account.hpp"
#include "core/commands.hpp"
#include "platform/app/app.hpp"

namespace crash_reports {
class Client;
}

namespace analytics {

// True while usage sharing is allowed; starts false, set by `start` from the settings and by
// save_settings. Read from any thread (the crash handler too).
extern std::atomic<bool> SHARING;

// Keeps the crash-report client for the life of the process.
struct CrashReportsGuard {
  std::shared_ptr<crash_reports::Client> client;
};

// Installs the logger (filter from MIVONA_LOG, default "mivona_desktop_lib=info") with its
// bridge to crash reports, and the crash-report client with the build's report address
// (empty in builds without one: then nothing is ever sent) and the outbox for crashes in the
// data folder. The first call of the program.
CrashReportsGuard init_crash_reports();

// Sets SHARING from the settings, then sends the crashes of earlier runs that wait in the
// outbox (or deletes them when sharing is off); reads or creates the install id and starts the
// launch report. Returns at once, never fails.
void start(platform::App& app);

// One crash report for an uncaught error of a page (type "WindowError", its message cut to
// 1,000 characters, the stack to 8,000, tag source=window). Nothing while sharing is off, and
// at most kWindowReportsPerMinute in any minute: a page stuck in an error loop sends no more.
void report_error(std::string_view message, const std::optional<std::string>& stack);
inline constexpr size_t kWindowReportsPerMinute = 10;

// Replaces every occurrence of `home` in `text` with "~" (no copy when there is none).
void scrub(std::string& text, std::string_view home);

// Sends one event with its properties; returns at once and reports nothing.
void send(std::string_view event, const mivona::Json& properties);

// Who the events are about: the signed-in user (with one "$identify" when the user changes),
// or the install id again after sign-out.
void identify(const std::optional<account::User>& user);

// `report_error`.
void register_commands(commands::Table& table);

namespace imp {

struct CrashReportSettings {
  std::string dsn;                 // the report address; empty: nothing is sent
  std::filesystem::path outbox;    // where crashes wait for the next start; empty: not caught
};
// The build's address and the outbox in the data folder.
CrashReportSettings build_settings();
CrashReportsGuard init_crash_reports(const CrashReportSettings& settings);
// What `start` does once it has read the setting.
void start_sharing(bool share_usage);
// The clock of report_error's rate limit (the system's unless a test sets one).
void use_clock(std::shared_ptr<mivona::Clock> clock);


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
