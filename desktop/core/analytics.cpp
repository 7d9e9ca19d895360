/*
 * Sends usage events to the analytics endpoint and error reports to the crash reporter, both gated
 * by the one flag SHARING. An event goes from send, which picks the distinct id from WHO, through
 * imp::body to post on a runtime task. Error records from the log and errors from the window end
 * in crash_reports::capture, and the before_send hook replaces the home directory in them.
 * init_crash_reports installs the hooks; start then reads the sharing setting, loads or creates
 * the install id and sends the launch events. Until start has run, sharing is off and nothing goes
 * out.
 */
#include "core/analytics.hpp"

#include <glib.h>

#include <sodium.h>

#include <map>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "core/app_window.hpp"
#include "core/crash_reports.hpp"
#include "core/http.hpp"
#include "core/settings.hpp"
#include "core/source.hpp"

#ifndef MIVONA_ANALYTICS_URL
#define MIVONA_ANALYTICS_URL ""
#endif
#ifndef MIVONA_ANALYTICS_KEY
#define MIVONA_ANALYTICS_KEY ""
#endif
#ifndef MIVONA_CRASH_REPORT_DSN
#define MIVONA_CRASH_REPORT_DSN ""
#endif

namespace analytics {

// Off until start has read the setting. The crash reporter is handed this variable's address, so
// it must live as long as the process.
std::atomic<bool> SHARING{false};

namespace {

auto log() { return mivona::log::target("analytics"); }

constexpr size_t kMessageChars = 1'000;
constexpr size_t kStackChars = 8'000;

// The first `count` characters (Unicode scalar values) of a UTF-8 text.
std::string first_chars(std::string_view text, size_t count) {
  // Cutting happens on decoded characters, because a cut at a byte count could split one. The
  // result can therefore be longer in bytes than count, up to four times.
  std::u32string chars = mivona::text::decode(text);
  if (chars.size() > count) chars.resize(count);
  return mivona::text::encode(chars);
}

// HOME as text (invalid bytes as U+FFFD), or none when scrubbing can't apply.
std::optional<std::string> home_text() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  std::string text = mivona::text::encode(mivona::text::decode(home));
  // A home of "/" can't be scrubbed usefully: every slash would be replaced, turning "/usr/lib"
  // into "~usr~lib".
  if (text.size() <= 1) return std::nullopt;
  return text;
}

// Walks arrays and objects down to their strings and writes a string back only when it contains
// the home directory. This is what cleans the stack that report_error puts in an event's extra.
void scrub_json(mivona::Json& j, std::string_view home) {
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    if (s.find(home) == std::string::npos) return;
    scrub(s, home);
    j = s;
  } else if (j.is_structured()) {
    for (auto& v : j) scrub_json(v, home);
  }
}

bool before_send(crash_reports::Event& e) {
  // Checked here as well as in report_error, because log records reach capture through bridge
  // without a check of their own. Returning false drops the event.
  if (!SHARING.load()) return false;
  auto home = home_text();
  if (!home) return true;
  if (e.message) scrub(*e.message, *home);
  for (auto& x : e.exceptions) {
    scrub(x.value, *home);
    for (auto& f : x.frames) {
      scrub(f.package, *home);
      scrub(f.function, *home);
    }
  }
  for (auto& b : e.breadcrumbs) scrub(b.message, *home);
  for (auto& i : e.images) scrub(i.code_file, *home);
  scrub_json(e.extra, *home);
  return true;
}

// Refusing breadcrumbs while sharing is off means that warnings from that time can't turn up in a
// report made after it is switched on.
bool before_breadcrumb(crash_reports::Breadcrumb&) { return SHARING.load(); }

// Error records become reports, warnings breadcrumbs.
void bridge(spdlog::level::level_enum level, std::string_view target, std::string_view message) {
  // Critical records rank above err and are reported too; info and lower match neither branch and
  // go no further.
  if (level >= spdlog::level::err) {
    crash_reports::Event e;
    e.level = "error";
    e.logger = std::string(target);
    e.message = std::string(message);
    crash_reports::capture(std::move(e));
  } else if (level == spdlog::level::warn) {
    crash_reports::Breadcrumb b;
    b.type = "log";
    b.category = std::string(target);
    b.level = "warning";
    b.message = std::string(message);
    crash_reports::add_breadcrumb(std::move(b));
  }
}

// The window reports of the last minute.
struct Limit {
  std::mutex mutex;
  std::shared_ptr<mivona::Clock> clock = mivona::Clock::system();
  // Times of the accepted reports, oldest first, so expired ones can be dropped from the front
  // alone.
  std::deque<std::chrono::steady_clock::time_point> sent;

  // A sliding minute, not a fixed one. With a limit of 3 and reports at 0, 10 and 20 s, one at 30
  // s is refused and one at 60 s passes, as the first has just expired. Refused reports aren't
  // recorded, so a steady flood doesn't lengthen the wait.
  bool take() {
    std::lock_guard l(mutex);
    const auto now = clock->now();
    while (!sent.empty() && now - sent.front() >= std::chrono::minutes(1)) sent.pop_front();
    if (sent.size() >= kWindowReportsPerMinute) return false;
    sent.push_back(now);
    return true;
  }
};
Limit& limit() {
  // Never freed, so a report made while statics are being destroyed still finds it.
  static Limit* l = new Limit();
  return *l;
}

}  // namespace

void scrub(std::string& text, std::string_view home) {
  // The empty test is needed for the loop below: an empty home matches everywhere and pos would
  // never advance.
  if (home.empty() || text.find(home) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // Copies the text between matches and puts one "~" for each match. With home "/home/u",
  // "/home/u/a:/home/u/b" becomes "~/a:~/b"; the last append adds what follows the final match.
  for (size_t hit; (hit = text.find(home, pos)) != std::string::npos; pos = hit + home.size()) {
    out.append(text, pos, hit - pos);
    out += '~';
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

namespace imp {

CrashReportSettings build_settings() {
  CrashReportSettings s;
  s.dsn = MIVONA_CRASH_REPORT_DSN;
  // The identifier differs in a development build, so its reports wait in a folder of their own.
  s.outbox = std::filesystem::path(g_get_user_data_dir()) / std::string(config::kIdentifier) / "crash-reports";
  return s;
}

CrashReportsGuard init_crash_reports(const CrashReportSettings& settings) {
  mivona::log::init();
  crash_reports::Options o;
  o.dsn = settings.dsn;
  o.release = fmt::format("{}@{}", config::kPackageName, config::kVersion);
  o.environment = "production";
  o.before_send = before_send;
  o.before_breadcrumb = before_breadcrumb;
  o.outbox = settings.outbox;
  // Passed as a pointer so that the reporter sees later changes of the setting, not the value at
  // install time.
  o.capture_crashes = &SHARING;
  CrashReportsGuard guard{crash_reports::install(std::move(o))};
  // The bridge is set last: it calls capture and add_breadcrumb, so the reporter has to be
  // installed first.
  mivona::log::set_bridge(bridge);
  return guard;
}

void start_sharing(bool share_usage) {
  SHARING = share_usage;
  crash_reports::send_outbox(share_usage);
}

void use_clock(std::shared_ptr<mivona::Clock> clock) {
  std::lock_guard l(limit().mutex);
  limit().clock = std::move(clock);
  // Recorded times belong to the old clock and can't be compared with the new one's.
  limit().sent.clear();
}

}  // namespace imp

CrashReportsGuard init_crash_reports() { return imp::init_crash_reports(imp::build_settings()); }

void report_error(std::string_view message, const std::optional<std::string>& stack) {
  if (!SHARING.load()) return;
  // Taken after the sharing test, so reports made while sharing is off use up none of the
  // allowance. The drop is logged at debug level, which bridge ignores, so it can't cause a report
  // itself.
  if (!limit().take()) {
    log()->debug("analytics: a window error report over the limit was dropped");
    return;
  }
  crash_reports::Exception x;
  x.type = "WindowError";
  x.value = first_chars(message, kMessageChars);
  crash_reports::Event e;
  e.level = "error";
  e.exceptions.push_back(std::move(x));
  if (stack) e.extra["stack"] = first_chars(*stack, kStackChars);
  e.tags["source"] = "window";
  crash_reports::capture(std::move(e));
}

void register_commands(commands::Table& table) {
  table.add({"report_error", {"main"}, commands::Runs::sync, [](commands::Call& c) {
               COMMAND_ARG(std::string, message, c, "message");
               COMMAND_ARG(std::optional<std::string>, stack, c, "stack");
               report_error(message, stack);
               return commands::Reply::null();
             }});
}

namespace {

using mivona::Json;

auto logger() { return mivona::log::target("analytics"); }

constexpr std::string_view kFileName = "analytics.json";

// Guards WHO. Don't hold it while calling send, which locks it again.
std::mutex WHO_MUTEX;
imp::Who WHO;

// The task runtime events are posted from; set by start. Before it, an event has no distinct
// id and is dropped anyway.
std::atomic<mivona::Runtime*> RUNTIME{nullptr};

std::mutex ENDPOINT_MUTEX;
std::optional<imp::Endpoint> ENDPOINT_OVERRIDE;

// The system's version as os-release gives it.
std::string os_version(const std::filesystem::path& root) {
  for (const char* rel : {"etc/os-release", "usr/lib/os-release"}) {
    // The first file that can be read decides, even when it has no VERSION_ID; the second is tried
    // only if the first can't be read.
    if (auto text = mivona::files::read_system_file(root / rel)) return source::imp::env_value(*text, "VERSION_ID");
  }
  return {};
}

// This computer's description, worked out once (the recordings' provenance shares it).
const imp::Machine& machine() {
  // Worked out on the first call, with other threads waiting until it is done. That call reads
  // system files, which is why start makes it from a task.
  static const imp::Machine m{os_version("/"), source::this_computer().model};
  return m;
}

// The same value with every object's keys in ascending byte order: a free value the core
// assembles is written that way, whatever order its parts were put together in.
Json sorted(const Json& v) {
  // Arrays keep their order and only their elements are sorted inside. {"b": 1, "a": {"d": 2, "c":
  // 3}} becomes {"a": {"c": 3, "d": 2}, "b": 1}.
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted(e));
    return out;
  }
  if (!v.is_object()) return v;
  // Holds pointers into v, so members are copied just once, when the result is built.
  std::map<std::string, const Json*> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys[it.key()] = &it.value();
  Json out = Json::object();
  for (const auto& [k, e] : keys) out[k] = sorted(*e);
  return out;
}

// Blocks for up to the account client's time limit, so it belongs on a runtime task. A failed
// event is logged and dropped, with no retry.
void post(const imp::Endpoint& to, const Json& body) {
  http::Request request{.method = "POST", .url = to.base + "/i/v0/e/"};
  http::set_json_body(request, body);
  auto reply = http::send(account::client(), request);
  if (!reply) {
    logger()->debug("analytics: couldn't send an event: {}", reply.error().full());
  } else if (reply->status < 200 || reply->status > 299) {
    logger()->debug("analytics: couldn't send an event: {}", fmt::format("status {}", reply->status));
  }
}

}  // namespace

namespace imp {

// Text that isn't a JSON object gives none; a missing or mistyped member just stays empty. An
// empty install id makes start create a new one, and an empty last version counts as a first
// launch.
std::optional<State> parse_state(std::string_view text) {
  auto parsed = mivona::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  State s;
  if (auto it = j.find("installId"); it != j.end() && it->is_string()) s.install_id = it->get<std::string>();
  if (auto it = j.find("lastVersion"); it != j.end() && it->is_string()) s.last_version = it->get<std::string>();
  return s;
}

std::string state_text(const State& state) {
  Json j = Json::object();
  j["installId"] = state.install_id;
  j["lastVersion"] = state.last_version;
  return j.dump();
}

mivona::Status save_state(const std::filesystem::path& file, const State& state) {
  return mivona::files::write_atomic(file, state_text(state));
}

std::string new_uuid() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Fixes the bits the UUID format reserves and leaves the rest random: 0xa7 in byte 6 becomes
  // 0x47, and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

// Reads afresh on each call and from any root directory, unlike machine(), which keeps its answer
// for "/".
Machine read_machine(const std::filesystem::path& root) {
  return {os_version(root), source::imp::describe(root).model};
}

Json body(std::string_view key, std::string_view event, std::string_view distinct_id, const Json& properties,
          const Machine& machine) {
  // Properties that aren't an object are treated as none. The members below are set afterwards, so
  // they win over a caller's member of the same name.
  Json props = properties.is_object() ? properties : Json::object();
  props["$lib"] = "mivona-desktop";
  props["$app_version"] = std::string(config::kVersion);
  props["$os"] = "Linux";
  props["$os_version"] = machine.os_version;
  props["$device_model"] = machine.device_model;
  props["platform"] = "desktop";
  Json b = Json::object();
  b["api_key"] = std::string(key);
  b["event"] = std::string(event);
  b["distinct_id"] = std::string(distinct_id);
  b["properties"] = std::move(props);
  return sorted(b);
}

Endpoint endpoint() {
  // Returns a copy, so the lock isn't held while an event is being sent.
  std::lock_guard l(ENDPOINT_MUTEX);
  if (ENDPOINT_OVERRIDE) return *ENDPOINT_OVERRIDE;
  return {MIVONA_ANALYTICS_URL, MIVONA_ANALYTICS_KEY};
}

void use_endpoint(Endpoint e) {
  std::lock_guard l(ENDPOINT_MUTEX);
  ENDPOINT_OVERRIDE = std::move(e);
}

Who who() {
  std::lock_guard l(WHO_MUTEX);
  return WHO;
}

void reset_who(Who w) {
  std::lock_guard l(WHO_MUTEX);
  WHO = std::move(w);
}

std::vector<LaunchEvent> launch_events(platform::App& app, std::string_view last_version,
                                       std::string_view current_version) {
  std::vector<LaunchEvent> out;
  // An empty last version means no earlier launch was recorded. With "0.1.0" recorded and "0.2.0"
  // running, the list is "app updated" with from_version "0.1.0", then "app opened"; with equal
  // versions it is "app opened" alone.
  if (last_version.empty()) out.push_back({"app installed", Json::object()});
  else if (last_version != current_version)
    out.push_back({"app updated", Json{{"from_version", std::string(last_version)}}});
  const settings::Settings s = settings::load(app);
  Json opened = Json::object();
  opened["onboarded"] = s.onboarded;
  opened["insertion"] = std::string(settings::name(s.insertion));
  opened["meeting_detection"] = std::string(settings::name(s.meeting_detection));
  opened["cleanup"] = std::string(settings::name(s.cleanup));
  opened["appearance"] = std::string(settings::name(s.appearance));
  opened["update_channel"] = std::string(settings::name(s.update_channel));
  opened["launch_at_login"] = s.launch_at_login;
  opened["background"] = app_window::launched_in_background(app);
  out.push_back({"app opened", std::move(opened)});
  return out;
}

}  // namespace imp

void start(platform::App& app) {
  // Set before any event is sent, since send drops events while there is no runtime to post them
  // from.
  RUNTIME = &app.runtime();
  imp::start_sharing(settings::load(app).share_usage);
  const std::filesystem::path dir = app.paths().data_dir;
  imp::State state;
  if (!dir.empty()) {
    if (auto text = mivona::files::read_all(dir / kFileName))
      if (auto s = imp::parse_state(*text)) state = *s;
  }
  // Copied before the state takes the current version, because launch_events compares the two.
  const std::string last_version = state.last_version;
  if (state.install_id.empty()) state.install_id = imp::new_uuid();
  state.last_version = std::string(config::kVersion);
  if (!dir.empty()) {
    // A failed save isn't fatal: the id still serves this run, but a fresh one was then never
    // stored and the next launch creates another. The same holds without a data directory.
    if (auto r = imp::save_state(dir / kFileName, state); !r)
      logger()->info("analytics: couldn't save the install id: {}", r.error().full());
  }
  {
    std::lock_guard l(WHO_MUTEX);
    // Only the install id is set, not the whole record, so a user id that identify has already
    // stored survives.
    WHO.install_id = state.install_id;
  }
  auto events = imp::launch_events(app, last_version, config::kVersion);
  // On a task thread, so that start-up never waits for the machine description or a send;
  // the runtime drains its tasks before the application goes, so no send outlives it.
  app.runtime().spawn([events = std::move(events)] {
    for (const auto& e : events) send(e.event, e.properties);
  });
}

void send(std::string_view event, const Json& properties) {
  // What the program asked to send, whatever happens to it next; events carry no secrets.
  logger()->debug("analytics: event {} {}", event, properties.dump());
  if (!SHARING) {
    logger()->debug("analytics: {} not sent: usage sharing is off", event);
    return;
  }
  std::string distinct_id;
  {
    std::lock_guard l(WHO_MUTEX);
    // The user id wins while someone is signed in. It is copied so that the lock ends before the
    // body is built.
    distinct_id = WHO.user_id ? *WHO.user_id : WHO.install_id;
  }
  if (distinct_id.empty()) return;
  imp::Endpoint to = imp::endpoint();
  if (to.key.empty() || to.base.empty()) return;
  // Built on the calling thread, so the event holds the properties as they were at the call; only
  // the request itself moves to a task.
  Json b = imp::body(to.key, event, distinct_id, properties, machine());
  if (mivona::Runtime* runtime = RUNTIME.load()) runtime->spawn([to = std::move(to), b = std::move(b)] { post(to, b); });
}

void identify(const std::optional<account::User>& user) {
  std::string install_id;
  {
    std::lock_guard l(WHO_MUTEX);
    if (user) {
      // remember runs at the start-up check and at each sign-in, so the same user can arrive
      // again; a second $identify isn't sent.
      if (WHO.user_id == user->id) return;
      WHO.user_id = user->id;
      crash_reports::set_user(user->id);
      install_id = WHO.install_id;
    } else {
      // Signing out sends no event. Later events fall back to the install id.
      if (!WHO.user_id) return;
      WHO.user_id.reset();
      crash_reports::set_user(std::nullopt);
      return;
    }
  }
  Json set = Json::object();
  set["plan"] = user->plan ? Json(*user->plan) : Json(nullptr);
  set["has_desktop"] = true;
  // Sent after the lock is released, as send takes it too, and after user_id is set: the event
  // then carries the user id as its distinct id and the install id as the anonymous one, which
  // ties the two together.
  send("$identify", Json{{"$anon_distinct_id", install_id}, {"$set", std::move(set)}});
}

}  // namespace analytics
