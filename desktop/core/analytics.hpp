// Usage sharing, crash reports and logging: the process-wide permission to share usage
// (the shareUsage setting), the crash-report client's set-up with its filters (nothing leaves
// the machine while sharing is off; the home folder's path is scrubbed out of what does), the
// bridge that turns error log records into reports and warnings into breadcrumbs, the pages'
// own error reports, and the sending of a usage event.
//
// Nothing sends usage events from this system yet: `send` drops the event with a debug line.
//
// Threads: any. init_crash_reports runs first of all, on the main thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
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
// outbox (or deletes them when sharing is off); returns at once, never fails.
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

}  // namespace imp

}  // namespace analytics
