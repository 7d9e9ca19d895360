/*
 * Sends error events and crash records to a Sentry-style ingest over HTTP. A captured event is
 * completed, turned into an envelope and put on a bounded queue that the client's one detached
 * thread empties. A crash goes by way of the disk: the signal handler writes a plain-text record
 * into the outbox, and a later send_outbox parses it back into an Event, queues it and has the
 * file deleted once the ingest has answered. install has to come first, because the free functions
 * act on the client installed last and do nothing without one. The handlers share only g_crash
 * with the rest, filled at install and by the terminate handler.
 */
#include "core/crash_reports.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <typeinfo>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "core/http.hpp"

namespace crash_reports {
namespace {

namespace fs = std::filesystem;

auto log() { return mivona::log::target("crash_reports"); }

// More than this many unsent events, and new ones are dropped: a storm of errors must not
// grow the queue without end.
constexpr size_t kMaxQueued = 30;
// Crash records kept waiting in the outbox at most; older ones give way.
constexpr size_t kMaxRecords = 10;
// First line of a crash record: write_crash_record writes it and read_crash_record demands it
// exactly. Changing it makes send_outbox drop records still waiting from before as unreadable.
constexpr std::string_view kRecordMagic = "mivona-crash 1";

// Two 64-bit random numbers padded to 16 hex digits each give the 32 digits of an id. The
// generator isn't thread-safe, hence the lock.
std::string new_event_id() {
  static std::mutex mutex;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard l(mutex);
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

double now_seconds() { return static_cast<double>(mivona::Clock::system()->wall_ms()) / 1000.0; }

// Returns the rest of the first line that starts with key, without surrounding double quotes, or
// an empty string when the file or the key is missing. For example, VERSION_ID="22.04" gives
// 22.04.
std::string read_first_line(const char* path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

// Operating system and device: never the machine's name.
Json contexts() {
  // Built on first use and kept, so the files and uname are read once per process.
  static const Json value = [] {
    Json os = Json::object();
    os["name"] = "Linux";
    if (std::string v = read_first_line("/etc/os-release", "VERSION_ID="); !v.empty()) os["version"] = v;
    // The key has to stand at the start of the line, so "ID=" doesn't pick up the VERSION_ID line.
    if (std::string d = read_first_line("/etc/os-release", "ID="); !d.empty()) os["distribution"] = d;
    utsname u{};
    if (::uname(&u) == 0) os["kernel_version"] = u.release;
    Json device = Json::object();
    if (::uname(&u) == 0) device["arch"] = u.machine;
    Json c = Json::object();
    c["device"] = device;
    c["os"] = os;
    return c;
  }();
  return value;
}

std::string hex_addr(uint64_t v) { return fmt::format("0x{:x}", v); }

// ---- the process-wide crash handler's state: fixed buffers, written before any crash ----

struct CrashState {
  char dir[1024] = {};
  char release[256] = {};
  // Points at the caller's flag, which the signal handler reads at the moment of the crash, so a
  // changed setting counts at once. The flag must stay alive as long as the process; null means
  // that no record is written.
  const std::atomic<bool>* allowed = nullptr;
  // Goes from 0 to 1 once and never back: the first thread to crash writes the record, the others
  // wait.
  std::atomic<int> crashing{0};
  // Set only after both exception buffers are filled, so a handler that sees it true reads
  // finished text.
  std::atomic<bool> have_exception{false};
  char exception_type[256] = {};
  char exception_value[2048] = {};
  std::terminate_handler previous_terminate = nullptr;
};
CrashState g_crash;

// Async-signal-safe writing helpers: no allocation, no locks, no stdio.
void put(int fd, const char* s, size_t n) {
  // write may take only part of the bytes, so the loop goes on with the rest. An error ends it
  // silently, as a signal handler has nobody to tell.
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void put(int fd, const char* s) { put(fd, s, std::strlen(s)); }
// Writes v in decimal or hex into buf (at least 24 bytes), returns the length.
size_t format_uint(char* buf, uint64_t v, int base) {
  char tmp[24];
  size_t n = 0;
  // Digits come out lowest first and are turned round below: 255 in base 16 gives "ff". The do
  // loop makes 0 come out as "0". No NUL is added; callers that need a string write it at the
  // returned length.
  do {
    unsigned d = static_cast<unsigned>(v % static_cast<unsigned>(base));
    tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    v /= static_cast<unsigned>(base);
  } while (v != 0 && n < sizeof tmp);
  for (size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  return n;
}
void put_uint(int fd, uint64_t v, int base = 10) {
  char buf[24];
  put(fd, buf, format_uint(buf, v, base));
}
// Appends s to dst (capacity cap, NUL kept); returns the new length.
size_t append(char* dst, size_t len, size_t cap, const char* s) {
  while (*s && len + 1 < cap) dst[len++] = *s++;
  dst[len] = 0;
  return len;
}

const char* signal_type(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}
const char* signal_text(int sig) {
  switch (sig) {
    case SIGSEGV: return "Segmentation fault";
    case SIGBUS: return "Bus error";
    case SIGILL: return "Illegal instruction";
    case SIGFPE: return "Floating point exception";
    case SIGABRT: return "Aborted";
    default: return "Fatal signal";
  }
}

// Keep signal_type and signal_text in step with this list: a signal added only here would be
// reported as "signal" and "Fatal signal".
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void write_crash_record(int signal_number);

// Writes the record if the flag allows it, then lets the process die of the same signal. Waiting
// threads never return from here, so they can't end the process while the record is half written.
void on_fatal_signal(int sig, siginfo_t*, void*) {
  if (g_crash.crashing.exchange(1) == 0) {
    if (g_crash.allowed && g_crash.allowed->load()) write_crash_record(sig);
  } else {
    // Another thread is writing the record; it ends the process.
    for (;;) ::pause();
  }
  // The default action is restored before the signal is raised again; otherwise this handler would
  // be entered a second time. The signal is blocked while its handler runs, so the raised one
  // takes effect on return and the process ends with the original signal as its cause.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

// An uncaught exception: keep its type and text for the record, then abort as the runtime
// would; the SIGABRT handler writes the record.
void on_terminate() {
  // Null when terminate was called with no exception in flight; the record then describes a plain
  // SIGABRT.
  if (auto e = std::current_exception()) {
    std::string type = "exception";
    if (const std::type_info* t = abi::__cxa_current_exception_type()) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
      // Falls back to the mangled name when demangling fails. The demangled text is allocated with
      // malloc, so it is copied before the free below.
      type = status == 0 && demangled ? demangled : t->name();
      std::free(demangled);
    }
    std::string what;
    try {
      // Throwing it again is how the text is reached: an exception_ptr can't be inspected
      // directly.
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
      what = "an exception that is not a std::exception";
    }
    // The record is read line by line, so a line break would cut the value short, and a following
    // line reading "frames" would pass for a section mark.
    std::replace(what.begin(), what.end(), '\n', ' ');
    std::snprintf(g_crash.exception_type, sizeof g_crash.exception_type, "%s", type.c_str());
    std::snprintf(g_crash.exception_value, sizeof g_crash.exception_value, "%s", what.c_str());
    g_crash.have_exception = true;
  }
  std::abort();
}

void install_crash_handlers(const Options& o) {
  // These fields are set at each install that catches crashes, so the latest outbox, release and
  // flag apply, while the handlers below are registered only once.
  const std::string dir = o.outbox.string();
  std::snprintf(g_crash.dir, sizeof g_crash.dir, "%s", dir.c_str());
  std::snprintf(g_crash.release, sizeof g_crash.release, "%s", o.release.c_str());
  g_crash.allowed = o.capture_crashes;
  // backtrace() loads its unwinder on first use, which allocates: do it now, not in a handler.
  void* warm[4];
  (void)::backtrace(warm, 4);

  static std::once_flag once;
  std::call_once(once, [] {
    // A crash from running out of stack needs a stack of its own to be handled on.
    static std::vector<char> alt(size_t{64} << 10);
    stack_t ss{};
    ss.ss_sp = alt.data();
    ss.ss_size = alt.size();
    ::sigaltstack(&ss, nullptr);
    for (int sig : kSignals) {
      struct sigaction sa {};
      sa.sa_sigaction = on_fatal_signal;
      // SA_ONSTACK is what makes the handler use the alternate stack; without it a stack overflow
      // would leave no room to run it.
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      ::sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
    g_crash.previous_terminate = std::set_terminate(on_terminate);
  });
}

// ---- the client ----

struct Queued {
  std::string body;           // the envelope
  // Empty for events captured live, which have no file behind them.
  fs::path record;            // the crash record to delete once the ingest answered
};

}  // namespace

// One report address with its queue, breadcrumbs and user. The mutex guards those three and the
// two worker flags; options_ and dsn_ don't change after construction and are read without it.
class Client {
 public:
  explicit Client(Options o) : options_(std::move(o)) {
    if (!options_.dsn.empty()) {
      // A bad address is no error for the caller: dsn_ stays empty, capture then does nothing and
      // send_outbox only deletes.
      if (auto d = parse_dsn(options_.dsn)) dsn_ = std::move(*d);
      else log()->info("crash reports: the report address is unusable, nothing will be sent: {}", d.error().full());
    }
  }

  const Options& options() const { return options_; }
  bool sends() const { return dsn_.has_value(); }

  void capture(Event event) {
    if (!dsn_) return;
    if (event.event_id.empty()) event.event_id = new_event_id();
    if (event.timestamp == 0) event.timestamp = now_seconds();
    if (!event.release) event.release = options_.release;
    {
      std::lock_guard l(mutex_);
      // The client's breadcrumbs go in front of those the event brought along, and the user set on
      // the client fills in only where the event has none.
      event.breadcrumbs.insert(event.breadcrumbs.begin(), crumbs_.begin(), crumbs_.end());
      if (!event.user_id) event.user_id = user_;
    }
    // The hook may change the event or return false to drop it. It runs without the mutex held, so
    // it may itself add a breadcrumb or set the user without a deadlock.
    if (options_.before_send && !options_.before_send(event)) return;
    enqueue({envelope(event, options_), {}});
  }

  void add_breadcrumb(Breadcrumb crumb) {
    if (crumb.timestamp == 0) crumb.timestamp = now_seconds();
    if (options_.before_breadcrumb && !options_.before_breadcrumb(crumb)) return;
    std::lock_guard l(mutex_);
    crumbs_.push_back(std::move(crumb));
    while (crumbs_.size() > options_.max_breadcrumbs) crumbs_.pop_front();
  }

  void set_user(std::optional<std::string> id) {
    std::lock_guard l(mutex_);
    user_ = std::move(id);
  }

  // Turns waiting crash records into queued events. When reports aren't allowed or there is no
  // usable address, the records are deleted unsent. A record that is queued keeps its file until
  // send gets an answer.
  void send_outbox(bool allowed) {
    if (options_.outbox.empty()) return;
    std::error_code ec;
    std::vector<fs::path> records;
    for (const auto& entry : fs::directory_iterator(options_.outbox, ec)) {
      const auto& p = entry.path();
      if (p.extension() == ".crash") records.push_back(p);
      else if (p.extension() == ".part") fs::remove(p, ec);  // a record whose writer died with it
    }
    // Names start with the time in seconds, so name order puts the oldest first and the loop
    // removes from the front: of 12 records the first 2 go.
    std::sort(records.begin(), records.end());
    while (records.size() > kMaxRecords) {
      fs::remove(records.front(), ec);
      records.erase(records.begin());
    }
    for (const auto& p : records) {
      if (!allowed || !dsn_) {
        fs::remove(p, ec);
        continue;
      }
      auto text = mivona::files::read_all(p);
      auto event = text ? read_crash_record(*text) : Result<Event>(text.error());
      if (!event) {
        log()->debug("crash reports: dropping an unreadable crash record: {}", event.error().full());
        fs::remove(p, ec);
        continue;
      }
      // The record's own release comes first, because the program may have been updated between
      // the crash and this run.
      if (!event->release) event->release = options_.release;
      if (options_.before_send && !options_.before_send(*event)) {
        fs::remove(p, ec);
        continue;
      }
      enqueue({envelope(*event, options_), p});
    }
  }

  // Blocks until nothing is queued or being sent. That doesn't mean delivery, since failed reports
  // leave the queue too, and there is no time limit of its own.
  void flush() {
    std::unique_lock l(mutex_);
    idle_.wait(l, [&] { return queue_.empty() && !sending_; });
  }

 private:
  void enqueue(Queued q) {
    std::lock_guard l(mutex_);
    // The report being sent has already left the queue and doesn't count. A crash record turned
    // away here keeps its file, so a later send_outbox can queue it again.
    if (queue_.size() >= kMaxQueued) return;
    queue_.push_back(std::move(q));
    if (!worker_started_) {
      worker_started_ = true;
      // The client lives as long as the process (install keeps it), so the thread may too.
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_one();
  }

  void run() {
    for (;;) {
      Queued q;
      {
        std::unique_lock l(mutex_);
        wake_.wait(l, [&] { return !queue_.empty(); });
        q = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop; otherwise flush could see an empty queue and no
        // sending while a report is still in hand.
        sending_ = true;
      }
      // Sent without the lock, so capture and add_breadcrumb don't wait for an upload that may
      // take up to 30 seconds.
      send(q);
      {
        std::lock_guard l(mutex_);
        sending_ = false;
      }
      idle_.notify_all();
    }
  }

  void send(const Queued& q) {
    http::Client client;
    client.user_agent = "mivona-crash-reports/1";
    client.total_timeout = std::chrono::seconds(30);
    http::Request request;
    request.method = "POST";
    request.url = dsn_->envelope_url();
    request.headers.push_back({"Content-Type", "application/x-sentry-envelope"});
    request.headers.push_back(
        {"X-Sentry-Auth",
         fmt::format("Sentry sentry_version=7, sentry_client=mivona-crash-reports/1, sentry_key={}", dsn_->public_key),
         true});
    request.body = q.body;
    auto reply = http::send(client, request);
    // Only a reply of the ingest settles a crash record: a refusal (4xx) won't get better.
    const bool answered = reply && !reply->cut_short && reply->status >= 200 && reply->status < 500;
    // A failed send isn't tried again here. A live event is lost, while a crash record's file
    // stays for a later send_outbox: status 503 or a time-out keeps it, 200 or 403 deletes it.
    if (!answered) {
      log()->debug("crash reports: couldn't send a report");
      return;
    }
    if (!q.record.empty()) {
      std::error_code ec;
      fs::remove(q.record, ec);
    }
  }

  Options options_;
  std::optional<Dsn> dsn_;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<Queued> queue_;
  bool sending_ = false;
  bool worker_started_ = false;
  std::deque<Breadcrumb> crumbs_;
  std::optional<std::string> user_;
};

namespace {

// Guards the list of clients below.
std::mutex g_client_mutex;
// Every client ever installed stays alive: its thread may still be sending.
std::vector<std::shared_ptr<Client>>* g_clients = new std::vector<std::shared_ptr<Client>>();

// Hands out a shared pointer so that the lock is released before the client is used; a flush on it
// would otherwise block the other callers.
std::shared_ptr<Client> current() {
  std::lock_guard l(g_client_mutex);
  return g_clients->empty() ? nullptr : g_clients->back();
}

}  // namespace

// Splits the address into key, origin and project. The slash is looked for after the "@", so those
// of the scheme don't count, and everything behind it must be the project number.
Result<Dsn> parse_dsn(std::string_view text) {
  const size_t scheme_end = text.find("://");
  const size_t at = text.find('@');
  if (scheme_end == std::string_view::npos || at == std::string_view::npos || at < scheme_end)
    return Error("the report address isn't of the form https://{key}@{host}/{project}");
  const size_t slash = text.find('/', at);
  if (slash == std::string_view::npos || slash + 1 >= text.size())
    return Error("the report address names no project");
  Dsn d;
  // The "@" can't fall inside "://", so past the check above it lies at least three characters
  // after scheme_end and the length can't go below zero.
  d.public_key = std::string(text.substr(scheme_end + 3, at - scheme_end - 3));
  // An older form has a second part behind the key: "abc:xyz" keeps only "abc".
  if (size_t colon = d.public_key.find(':'); colon != std::string::npos) d.public_key.resize(colon);
  d.origin = std::string(text.substr(0, scheme_end + 3)) + std::string(text.substr(at + 1, slash - at - 1));
  d.project_id = std::string(text.substr(slash + 1));
  while (!d.project_id.empty() && d.project_id.back() == '/') d.project_id.pop_back();
  if (d.public_key.empty() || d.project_id.empty() || d.project_id.find_first_not_of("0123456789") != std::string::npos)
    return Error("the report address needs a key and a numeric project");
  // The origin goes through the HTTP module's own check here, so an address it refuses fails at
  // install and not at each send.
  if (auto ok = http::check_address(d.origin + "/"); !ok) return std::move(ok).error();
  return d;
}

// Builds the event's JSON in the ingest's field names. Empty or absent parts are mostly left out,
// and the event's own release wins over the one in the options.
Json to_json(const Event& e, const Options& o) {
  Json j = Json::object();
  j["event_id"] = e.event_id;
  j["timestamp"] = e.timestamp;
  j["platform"] = "native";
  j["level"] = e.level;
  if (!e.logger.empty()) j["logger"] = e.logger;
  j["release"] = e.release ? *e.release : o.release;
  j["environment"] = o.environment;
  if (e.message) j["message"] = Json{{"formatted", *e.message}};
  if (!e.exceptions.empty()) {
    Json values = Json::array();
    for (const auto& x : e.exceptions) {
      Json v = Json::object();
      v["type"] = x.type;
      v["value"] = x.value;
      if (!x.mechanism.empty()) v["mechanism"] = Json{{"type", x.mechanism}, {"handled", x.handled}};
      if (!x.frames.empty()) {
        Json frames = Json::array();
        for (const auto& f : x.frames) {
          Json fj = Json::object();
          fj["instruction_addr"] = f.instruction_addr;
          if (!f.function.empty()) fj["function"] = f.function;
          if (!f.package.empty()) fj["package"] = f.package;
          frames.push_back(std::move(fj));
        }
        v["stacktrace"] = Json{{"frames", std::move(frames)}};
      }
      values.push_back(std::move(v));
    }
    j["exception"] = Json{{"values", std::move(values)}};
  }
  if (!e.breadcrumbs.empty()) {
    Json values = Json::array();
    for (const auto& b : e.breadcrumbs) {
      Json bj = Json::object();
      bj["timestamp"] = b.timestamp;
      bj["type"] = b.type;
      if (!b.category.empty()) bj["category"] = b.category;
      bj["level"] = b.level;
      bj["message"] = b.message;
      values.push_back(std::move(bj));
    }
    j["breadcrumbs"] = Json{{"values", std::move(values)}};
  }
  j["contexts"] = contexts();
  if (!e.tags.empty()) {
    Json tags = Json::object();
    for (const auto& [k, v] : e.tags) tags[k] = v;
    j["tags"] = std::move(tags);
  }
  if (!e.extra.empty()) j["extra"] = e.extra;
  if (e.user_id) j["user"] = Json{{"id", *e.user_id}};
  if (!e.images.empty()) {
    Json images = Json::array();
    for (const auto& i : e.images) {
      images.push_back(Json{{"type", "elf"},
                            {"code_file", i.code_file},
                            {"image_addr", hex_addr(i.image_addr)},
                            {"image_size", i.image_size}});
    }
    j["debug_meta"] = Json{{"images", std::move(images)}};
  }
  return j;
}

// Three lines: the envelope header, the item header and the event. The length counts the bytes of
// the dumped payload, so it has to be taken after bytes that aren't UTF-8 were replaced, as that
// can change the size.
std::string envelope(const Event& e, const Options& o) {
  const std::string payload = to_json(e, o).dump(-1, ' ', false, Json::error_handler_t::replace);
  Json header = Json{{"event_id", e.event_id}};
  Json item = Json{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

// Crashes are caught only with an outbox, a usable address and a private directory to write to;
// failing that, the client still sends captured events. Each call adds a client, and the newest
// becomes the current one.
std::shared_ptr<Client> install(Options options) {
  const bool catch_crashes = !options.outbox.empty() && !options.dsn.empty();
  // Copied, not moved, because the options are needed again below.
  auto client = std::make_shared<Client>(options);
  if (catch_crashes && client->sends()) {
    if (auto ok = mivona::files::ensure_private_dir(options.outbox); !ok) {
      log()->info("crash reports: crashes won't be caught: {}", ok.error().full());
    } else {
      install_crash_handlers(options);
    }
  }
  std::lock_guard l(g_client_mutex);
  g_clients->push_back(client);
  return client;
}

void capture(Event event) {
  if (auto c = current()) c->capture(std::move(event));
}

void add_breadcrumb(Breadcrumb crumb) {
  if (auto c = current()) c->add_breadcrumb(std::move(crumb));
}

void set_user(std::optional<std::string> id) {
  if (auto c = current()) c->set_user(std::move(id));
}

void send_outbox(bool allowed) {
  if (auto c = current()) c->send_outbox(allowed);
}

void flush() {
  if (auto c = current()) c->flush();
}

namespace {

// The crash record, written from the signal handler: async-signal-safe calls only (no
// allocation, no locks, no stdio). backtrace() is safe here once warmed up at install.
void write_crash_record(int sig) {
  // An empty directory means that there is no place for a record.
  if (g_crash.dir[0] == 0) return;
  // Holds the longest name: 1,023 characters of directory, 7 for "/crash-", two numbers of up to
  // 20 digits, a dash and a suffix of up to 6 make 1,077.
  char part[1200];
  char done[1200];
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char num[24];
  size_t n = append(part, 0, sizeof part, g_crash.dir);
  n = append(part, n, sizeof part, "/crash-");
  num[format_uint(num, static_cast<uint64_t>(now.tv_sec), 10)] = 0;
  n = append(part, n, sizeof part, num);
  n = append(part, n, sizeof part, "-");
  num[format_uint(num, static_cast<uint64_t>(::getpid()), 10)] = 0;
  n = append(part, n, sizeof part, num);
  // Copies the common stem with its NUL before the suffixes are added, so both names differ only
  // in their ending. The record is written as .part and renamed when complete, so send_outbox
  // never reads a half-written one as a .crash file.
  std::memcpy(done, part, n + 1);
  append(part, n, sizeof part, ".part");
  append(done, n, sizeof done, ".crash");

  // O_EXCL refuses a name that already exists, and mode 0600 keeps the record readable by its
  // owner only.
  int fd = ::open(part, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  put(fd, kRecordMagic.data(), kRecordMagic.size());
  put(fd, "\ntime ");
  put_uint(fd, static_cast<uint64_t>(now.tv_sec));
  put(fd, ".");
  put_uint(fd, static_cast<uint64_t>(now.tv_nsec / 1000000));
  put(fd, "\nrelease ");
  put(fd, g_crash.release);
  // A SIGABRT that came from on_terminate is reported as the exception that caused it, not as
  // "Aborted".
  if (g_crash.have_exception.load()) {
    put(fd, "\ntype ");
    put(fd, g_crash.exception_type);
    put(fd, "\nvalue ");
    put(fd, g_crash.exception_value);
    put(fd, "\nmechanism terminate");
  } else {
    put(fd, "\ntype ");
    put(fd, signal_type(sig));
    put(fd, "\nvalue ");
    put(fd, signal_text(sig));
    put(fd, "\nmechanism signalhandler");
  }
  put(fd, "\nframes\n");
  // A deeper stack loses its outermost calls, since the innermost 64 are kept.
  void* frames[64];
  int count = ::backtrace(frames, 64);
  for (int i = 0; i < count; ++i) {
    put(fd, "0x");
    put_uint(fd, reinterpret_cast<uintptr_t>(frames[i]), 16);
    put(fd, "\n");
  }
  // One line per frame in the order of the addresses above; the reader pairs the two lists by
  // position.
  put(fd, "symbols\n");
  ::backtrace_symbols_fd(frames, count, fd);
  put(fd, "maps\n");
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  // Without the memory map the record still holds its addresses, but the report gets no images.
  if (maps >= 0) {
    char buf[4096];
    for (;;) {
      ssize_t r = ::read(maps, buf, sizeof buf);
      if (r <= 0) break;
      put(fd, buf, static_cast<size_t>(r));
    }
    ::close(maps);
  }
  ::close(fd);
  ::rename(part, done);
}

}  // namespace

// Reads back what write_crash_record wrote: "key value" lines up to the first section mark, then
// one item per line in each section. Unknown keys are skipped, and a missing first line or type
// fails the whole record.
Result<Event> read_crash_record(std::string_view record) {
  std::istringstream in{std::string(record)};
  std::string line;
  if (!std::getline(in, line) || line != kRecordMagic) return Error("not a crash record");
  Event e;
  e.level = "fatal";
  Exception x;
  x.handled = false;
  enum class Section { head, frames, symbols, maps } section = Section::head;
  std::vector<uint64_t> addrs;
  std::vector<std::string> symbols;
  struct Mapping {
    uint64_t start, end;
    std::string path;
  };
  std::vector<Mapping> mappings;
  while (std::getline(in, line)) {
    if (line == "frames") { section = Section::frames; continue; }
    if (line == "symbols") { section = Section::symbols; continue; }
    if (line == "maps") { section = Section::maps; continue; }
    switch (section) {
      case Section::head: {
        // Splits at the first space only, so a value keeps its own spaces; a line without one is a
        // key with an empty value.
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "time") e.timestamp = std::strtod(value.c_str(), nullptr);
        else if (key == "release" && !value.empty()) e.release = value;
        else if (key == "type") x.type = value;
        else if (key == "value") x.value = value;
        else if (key == "mechanism") x.mechanism = value;
        break;
      }
      case Section::frames: addrs.push_back(std::strtoull(line.c_str(), nullptr, 16)); break;
      case Section::symbols: symbols.push_back(line); break;
      case Section::maps: {
        // "start-end perms offset dev inode path"
        unsigned long long start = 0, end = 0;
        char perms[8] = {};
        int path_at = 0;
        // Only the two addresses and the permissions count towards the result, hence 3. The
        // skipped fields and %n don't count; %n stores where the path begins.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %*s %*s %*s %n", &start, &end, perms, &path_at) < 3) break;
        std::string path = path_at > 0 ? line.substr(static_cast<size_t>(path_at)) : "";
        // Anonymous memory has no path and entries such as [heap] don't start with a slash, so
        // only mapped files remain.
        if (path.empty() || path.front() != '/') break;
        mappings.push_back({start, end, path});
        break;
      }
    }
  }
  if (x.type.empty()) return Error("the crash record names no crash");

  // One image per file: from its lowest mapping to its highest.
  std::map<std::string, Image> by_file;
  // A file is usually mapped in several pieces. Pieces at 0x1000-0x2000 and 0x3000-0x5000 become
  // one image at 0x1000 with size 0x4000.
  for (const auto& m : mappings) {
    auto [it, fresh] = by_file.try_emplace(m.path, Image{m.path, m.start, m.end - m.start});
    if (!fresh) {
      uint64_t lo = std::min(it->second.image_addr, m.start);
      uint64_t hi = std::max(it->second.image_addr + it->second.image_size, m.end);
      it->second.image_addr = lo;
      it->second.image_size = hi - lo;
    }
  }
  for (auto& [path, image] : by_file) e.images.push_back(image);
  std::sort(e.images.begin(), e.images.end(), [](const Image& a, const Image& b) { return a.image_addr < b.image_addr; });

  // backtrace gives the innermost call first; reports list the outermost first.
  for (size_t i = addrs.size(); i-- > 0;) {
    Frame f;
    f.instruction_addr = hex_addr(addrs[i]);
    for (const auto& image : e.images) {
      // The end is exclusive: an address equal to start plus size belongs to the next image, if
      // any.
      if (addrs[i] >= image.image_addr && addrs[i] < image.image_addr + image.image_size) f.package = image.code_file;
    }
    if (i < symbols.size()) {
      // "path(function+0x1a) [0x...]"
      const std::string& s = symbols[i];
      // The plus is looked for from the bracket on, so those in a path such as libstdc++.so.6
      // aren't taken for the offset. "path(+0x1a)" has no name between the two and leaves the
      // function empty.
      size_t open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
      if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
        std::string mangled = s.substr(open + 1, plus - open - 1);
        int status = 0;
        char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
        // Names that aren't mangled C++, such as plain C functions, fail to demangle and are kept
        // as they are.
        f.function = status == 0 && demangled ? demangled : mangled;
        std::free(demangled);
      }
    }
    x.frames.push_back(std::move(f));
  }
  e.exceptions.push_back(std::move(x));
  return e;
}

}  // namespace crash_reports
