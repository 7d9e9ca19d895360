#include "core/analytics.hpp"

#include <glib.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "base/log.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "core/crash_reports.hpp"
#include "core/settings.hpp"

#ifndef MIVONA_CRASH_REPORT_DSN
#define MIVONA_CRASH_REPORT_DSN ""
#endif

namespace analytics {

std::atomic<bool> SHARING{false};

namespace {

auto log() { return mivona::log::target("analytics"); }

constexpr size_t kMessageChars = 1'000;
constexpr size_t kStackChars = 8'000;

// The first `count` characters (Unicode scalar values) of a UTF-8 text.
std::string first_chars(std::string_view text, size_t count) {
  std::u32string chars = mivona::text::decode(text);
  if (chars.size() > count) chars.resize(count);
  return mivona::text::encode(chars);
}

// HOME as text (invalid bytes as U+FFFD), or none when scrubbing can't apply.
std::optional<std::string> home_text() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  std::string text = mivona::text::encode(mivona::text::decode(home));
  if (text.size() <= 1) return std::nullopt;
  return text;
}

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

bool before_breadcrumb(crash_reports::Breadcrumb&) { return SHARING.load(); }

// Error records become reports, warnings breadcrumbs.
void bridge(spdlog::level::level_enum level, std::string_view target, std::string_view message) {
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
  std::deque<std::chrono::steady_clock::time_point> sent;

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
  static Limit* l = new Limit();
  return *l;
}

}  // namespace

void scrub(std::string& text, std::string_view home) {
  if (home.empty() || text.find(home) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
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
  o.capture_crashes = &SHARING;
  CrashReportsGuard guard{crash_reports::install(std::move(o))};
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
  limit().sent.clear();
}

}  // namespace imp

CrashReportsGuard init_crash_reports() { return imp::init_crash_reports(imp::build_settings()); }

void start(platform::App& app) { imp::start_sharing(settings::load(app).share_usage); }

void report_error(std::string_view message, const std::optional<std::string>& stack) {
  if (!SHARING.load()) return;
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

void send(std::string_view event, const mivona::Json& properties) {
  log()->debug("analytics: {} {} not sent (nothing sends usage events here yet)", event, properties.dump());
}

void register_commands(commands::Table& table) {
  table.add({"report_error", {"main"}, commands::Runs::sync, [](commands::Call& c) {
               COMMAND_ARG(std::string, message, c, "message");
               COMMAND_ARG(std::optional<std::string>, stack, c, "stack");
               report_error(message, stack);
               return commands::Reply::null();
             }});
}

}  // namespace analytics
