// The crash-report client: events (an error with its exceptions, stack frames, breadcrumbs,
// tags and extra data) sent as envelopes to the ingest endpoint that a DSN names
// ("https://{public key}@{host}/{project}"), from a background thread so that capturing never
// waits for the network. It also catches the process's own death (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT, an uncaught exception): the signal handler writes a crash record into an
// outbox folder with async-signal-safe calls only, and the next start turns each record into
// an event and sends it (`send_outbox`).
//
//   auto client = crash_reports::install(options);  // process-wide, kept for good
//   crash_reports::capture(event);                   // any thread; filtered, then queued
//
// What leaves the machine is decided by the options' filters (the program's sharing switch
// and its scrubbing live in the analytics module). The client never fills in the machine's
// name. Threads: any; one background thread sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace crash_reports {

using mivona::Error;
using mivona::Json;
using mivona::Result;
using mivona::Status;

struct Dsn {
  std::string public_key;
  std::string origin;      // scheme://host[:port]
  std::string project_id;
  std::string envelope_url() const { return origin + "/api/" + project_id + "/envelope/"; }
};
// Refuses anything but "{https|http}://{key}@{host}/{project}", and http off this computer.
Result<Dsn> parse_dsn(std::string_view text);

struct Frame {
  std::string instruction_addr;  // "0x..."
  std::string function;          // empty when unknown
  std::string package;           // the image (program or library) holding the address
};

struct Exception {
  std::string type;
  std::string value;
  std::string mechanism;  // empty: none; "signalhandler", "terminate"
  bool handled = true;
  std::vector<Frame> frames;  // the outermost call first
};

struct Breadcrumb {
  double timestamp = 0;  // seconds since the Unix epoch
  std::string type = "default";
  std::string category;
  std::string level = "info";
  std::string message;
};

struct Image {
  std::string code_file;
  uint64_t image_addr = 0;
  uint64_t image_size = 0;
};

struct Event {
  std::string event_id;  // 32 lower-case hex digits; filled by capture when empty
  double timestamp = 0;  // filled by capture when 0
  std::string level = "error";  // "fatal", "error", "warning", "info"
  std::string logger;
  std::optional<std::string> message;
  std::vector<Exception> exceptions;
  std::vector<Breadcrumb> breadcrumbs;  // the scope's, added by capture
  std::vector<Image> images;
  std::map<std::string, std::string> tags;
  Json extra = Json::object();
  std::optional<std::string> user_id;  // the scope's, added by capture
  std::optional<std::string> release;  // the client's when absent
};

struct Options {
  std::string dsn;  // empty: nothing is ever sent
  std::string release;
  std::string environment = "production";
  // Runs on every event just before it is queued, scope added; false drops it.
  std::function<bool(Event&)> before_send;
  // Runs on every breadcrumb as it is recorded; false drops it.
  std::function<bool(Breadcrumb&)> before_breadcrumb;
  size_t max_breadcrumbs = 100;
  // Where crash records wait for the next start; empty: the process's death is not caught.
  std::filesystem::path outbox;
  // Read by the crash handler: a crash while it is false writes nothing.
  const std::atomic<bool>* capture_crashes = nullptr;
};

// The JSON of an event as the ingest reads it.
Json to_json(const Event& event, const Options& options);
// The envelope around one event.
std::string envelope(const Event& event, const Options& options);

class Client;

// Builds the process-wide client (replacing an earlier one, whose queue is still sent) and,
// with an outbox, installs the crash handlers. A DSN that doesn't parse sends nothing and is
// logged. Never fails.
std::shared_ptr<Client> install(Options options);

// The process-wide client's operations; without one they do nothing.
void capture(Event event);
void add_breadcrumb(Breadcrumb crumb);
void set_user(std::optional<std::string> id);
// Sends the crash records of the outbox (when `allowed`) or deletes them (when not). A record
// is deleted once the ingest has answered it; one that couldn't be sent waits for the next
// start. Returns at once; the sending happens on the background thread.
void send_outbox(bool allowed);
// Waits until everything queued so far has been sent or given up (for tests and benchmarks).
void flush();

// A crash record turned into an event: what `send_outbox` sends. Fails on a record that
// isn't one.
Result<Event> read_crash_record(std::string_view record);

}  // namespace crash_reports
