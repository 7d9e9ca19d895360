#include "core/ime.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "core/commands.hpp"
#include "core/ime_setup.hpp"
#include "core/settings.hpp"
#include "core/setup.hpp"
#include "platform/display/screen_space.hpp"
#include "platform/input_sources/input_sources.hpp"
#include "platform/keyboard/keyboard.hpp"

namespace ime {

namespace fs = std::filesystem;
using mivona::Error;
using mivona::Json;
using mivona::Result;
using mivona::Status;
using platform::input_sources::InputSources;
using namespace std::chrono_literals;

std::string_view name(ImeStatus status) {
  switch (status) {
    case ImeStatus::disabled: return "disabled";
    case ImeStatus::enabled: return "enabled";
    case ImeStatus::unavailable: return "unavailable";
  }
  return "unavailable";
}

namespace imp {
namespace {

auto log() { return mivona::log::target("ime::imp"); }

constexpr const char* kProgram = "MivonaIME";
// The three files of the input method, compared and copied in this order.
constexpr const char* kFiles[] = {"MivonaIME", "mivona-ime.xml", "mivona-ime.png"};
constexpr auto kWriteTimeout = 500ms;
constexpr auto kReplyWait = 500ms;
constexpr auto kBeginFor = 1500ms;
constexpr auto kNudgeAfter = 250ms;
constexpr auto kAttemptPause = 40ms;
constexpr auto kOldEngineWait = 2s;
constexpr auto kRegisterWait = 2s;
constexpr auto kPoll = 50ms;
// A hold-to-talk dictation may last this long.
constexpr auto kShortcutHold = std::chrono::minutes(10);
// A line from the engine longer than this ends the conversation, as it does on the engine's side.
constexpr size_t kLineCap = size_t(1) << 20;
constexpr const char* kNoField = "no active text field";
// How long a field may take to have the input focus back after a shortcut's key went up.
constexpr auto kFocusBackWait = 500ms;

std::shared_ptr<mivona::Clock> clock_of(App& app) {
  auto* e = app.try_state<Endpoint>();
  return e && e->clock ? e->clock : mivona::Clock::system();
}

// The programs that may serve the socket: the user's installed copy, or the bundled one, which
// the IBus daemon starts itself where the input method's description is installed system-wide.
std::vector<fs::path> engine_programs(App& app) {
  auto* e = app.try_state<Endpoint>();
  if (e && !e->engine.empty()) return {e->engine};
  return {installed_path(app) / kProgram, bundled_path(app) / kProgram};
}

fs::path own_program() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

// A connected socket, or the connection's error. A path that doesn't fit is refused, not cut.
Result<int> connect_to(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path)
    return mivona::err("the socket path {} is too long for a socket address", path.native());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::from_errno(errno, "socket");
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Error e = Error::from_errno(errno, "connecting to the input method");
    close(fd);
    return e;
  }
  return fd;
}

bool answers(const fs::path& path) {
  auto fd = connect_to(path);
  if (fd) close(*fd);
  return fd.ok();
}

// The engine on the other end must be our user's, running one of our programs.
Status check_peer(int fd, const std::vector<fs::path>& programs) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Error::from_errno(errno, "reading the input method's credentials");
  struct stat exe {};
  std::string link = "/proc/" + std::to_string(cred.pid) + "/exe";
  if (cred.uid == geteuid() && stat(link.c_str(), &exe) == 0)
    for (const fs::path& program : programs)
      if (struct stat want {}; stat(program.c_str(), &want) == 0 && exe.st_dev == want.st_dev && exe.st_ino == want.st_ino)
        return mivona::ok();
  return Error("the control socket isn't served by Mivona's input method");
}

// Presses and releases Shift, which makes a freshly selected input method notice the field.
void nudge(App& app) {
  auto keyboard = app.facility<platform::keyboard::Keyboard>();
  if (!keyboard) return;
  auto synth = keyboard->synthesizer();
  if (!synth) return;
  (void)(*synth)->press(platform::keyboard::Key::shift);
  (void)(*synth)->release(platform::keyboard::Key::shift);
}

// Reads a whole file; none when it can't be read. The installed copy sits in the data folder
// and is never read through a link; the bundled one is the install's own.
std::optional<std::string> contents(const fs::path& file, bool bundled = false) {
  auto r = bundled ? mivona::files::read_system_file(file) : mivona::files::read_all(file);
  return r ? std::optional<std::string>(std::move(*r)) : std::nullopt;
}

class SocketSession final : public Session {
 public:
  SocketSession(App& app, int fd, std::shared_ptr<mivona::Clock> clock, platform::ScreenSpace space,
                std::function<void()> checkpoint)
      : app_(app), fd_(fd), clock_(std::move(clock)), space_(space), shared_(std::make_shared<Shared>()) {
    timeval tv{0, int(std::chrono::microseconds(kWriteTimeout).count())};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    reader_ = std::thread([this, checkpoint = std::move(checkpoint)] { read_lines(checkpoint); });
  }

  ~SocketSession() override {
    shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    close(fd_);
    if (previous) {
      auto restored = select(app_, *previous);
      if (restored) log()->debug("restored the previous input source");
      else log()->warn("couldn't restore input source: {:#}", restored.error());
    }
  }

  Result<Json> request(Json req) {
    if (dead_) return Error(std::string(kNoReply));
    {
      std::lock_guard l(shared_->mutex);
      shared_->replies.clear();  // stale replies to requests that gave up
    }
    const uint64_t seq = ++seq_;
    req["seq"] = seq;
    std::string line = req.dump() + "\n";
    for (std::string_view rest = line; !rest.empty();) {
      ssize_t n = send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return end(Error::from_errno(n < 0 ? errno : EPIPE, "writing to the input method"));
      rest.remove_prefix(size_t(n));
    }
    const auto deadline = clock_->deadline(kReplyWait);
    std::unique_lock l(shared_->mutex);
    for (;;) {
      while (!shared_->replies.empty()) {
        Json reply = std::move(shared_->replies.front());
        shared_->replies.pop_front();
        // A reply that names another request is a late one: never this request's answer.
        if (reply.is_object() && reply.contains("seq") && reply["seq"] != Json(seq)) continue;
        if (reply.is_object() && reply.value("ok", Json(false)) == Json(true)) return reply;
        if (reply.is_object() && reply.contains("error") && reply["error"].is_string())
          return Error(reply["error"].get<std::string>());
        return Error("input method refused");
      }
      if (shared_->ended) return end(Error(std::string(kNoReply)));
      // A reply that comes later is dropped by its seq; the session carries on.
      if (clock_->now() >= deadline) return Error(std::string(kNoReply));
      // Short waits, so that the session's clock (a test's, too) decides when time is up.
      shared_->cv.wait_for(l, 5ms);
    }
  }

  // A request that changes the field waits until the field has the input focus again (see
  // Session::begin), and is sent again, for a short while, as long as the engine answers that
  // no field has the focus: the application takes the focus back on its own time after the
  // shortcut's key went up. The engine changes nothing when it answers so.
  Result<Json> field_request(const Json& req) {
    if (auto sources = app_.facility<InputSources>()) (void)sources->wait_for_focus_back(kShortcutHold);
    const auto start = clock_->now();
    for (;;) {
      auto reply = request(req);
      if (reply || reply.error().full() != kNoField || clock_->now() - start >= kFocusBackWait) return reply;
      if (!clock_->sleep_for(kAttemptPause)) return reply;
    }
  }

  Result<Mark> mark(const std::string& text) override {
    auto reply = field_request(Json{{"op", "mark"}, {"text", text}});
    if (!reply) return std::move(reply).error();
    return Mark{to_screen(line(*reply)), before(*reply)};
  }

  Result<std::optional<std::string>> commit(const std::string& text) override {
    auto reply = field_request(Json{{"op", "commit"}, {"text", text}});
    if (!reply) return std::move(reply).error();
    if (reply->contains("type") && (*reply)["type"].is_string())
      return std::optional<std::string>((*reply)["type"].get<std::string>());
    return std::optional<std::string>();
  }

  Status cancel() override {
    auto reply = field_request(Json{{"op", "cancel"}});
    if (!reply) return std::move(reply).error();
    return mivona::ok();
  }

  std::optional<platform::Rect> to_screen(std::optional<platform::Rect> r) const {
    if (!r) return r;
    return space_.to_logical(r->x, r->y, r->width, r->height);
  }

  std::optional<std::string> previous;  // the source selected again when the session ends

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Json> replies;
    bool ended = false;
  };

  // A connection that failed or closed ends the session: nothing more goes to it.
  Error end(Error e) {
    dead_ = true;
    shutdown(fd_, SHUT_RDWR);
    return e;
  }

  void read_lines(const std::function<void()>& checkpoint) {
    std::string buffer;
    char chunk[8192];
    for (;;) {
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, size_t(n));
      size_t newline;
      while ((newline = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        take(line, checkpoint);
      }
      if (buffer.size() > kLineCap) {
        log()->warn("bad message from input method: a line longer than {} bytes", kLineCap);
        break;
      }
    }
    std::lock_guard l(shared_->mutex);
    shared_->ended = true;
    shared_->cv.notify_all();
  }

  void take(const std::string& line, const std::function<void()>& checkpoint) {
    auto parsed = mivona::parse_json(line);
    if (!parsed) {
      log()->warn("bad message from input method: {:#}", parsed.error());
      return;
    }
    Json& j = *parsed;
    if (j.is_object() && j.contains("event") && j["event"] == "checkpoint") {
      log()->debug("input method locked in the live text ({}, in {})", j.value("reason", Json()).dump(),
                   j.value("client", Json()).dump());
      if (checkpoint) checkpoint();
      return;
    }
    if (j.is_object() && j.contains("event") && j["event"] == "typing") {
      if (j.contains("typing") && j["typing"].is_boolean()) app_.emit_to("indicator", "typing", j["typing"]);
      return;
    }
    std::lock_guard l(shared_->mutex);
    shared_->replies.push_back(std::move(j));
    shared_->cv.notify_all();
  }

  App& app_;
  int fd_;
  std::shared_ptr<mivona::Clock> clock_;
  platform::ScreenSpace space_;
  std::shared_ptr<Shared> shared_;
  std::thread reader_;
  uint64_t seq_ = 0;
  bool dead_ = false;
};

// One attempt: connect, check the engine, say "begin".
Result<std::pair<std::optional<platform::Rect>, std::unique_ptr<SocketSession>>> attempt(
    App& app, const fs::path& socket, const std::function<void()>& checkpoint, platform::ScreenSpace space) {
  auto fd = connect_to(socket);
  if (!fd) return std::move(fd).error();
  if (auto checked = check_peer(*fd, engine_programs(app)); !checked) {
    close(*fd);
    return std::move(checked).error();
  }
  auto session = std::make_unique<SocketSession>(app, *fd, clock_of(app), space, checkpoint);
  auto reply = session->request(Json{{"op", "begin"}});
  if (!reply) return std::move(reply).error();
  auto at = session->to_screen(line(*reply));
  return std::make_pair(at, std::move(session));
}

}  // namespace

fs::path installed_path(App& app) { return app.paths().data_dir / "input-method"; }

fs::path bundled_path(App& app) { return app.paths().resource_dir / "MivonaIME"; }

Result<fs::path> socket_path(App& app) {
  if (auto* e = app.try_state<Endpoint>(); e && !e->socket.empty()) return e->socket;
  fs::path dir = app.paths().runtime_dir;
  if (dir.empty()) return Error("XDG_RUNTIME_DIR isn't set, so there is no private place for the input method's socket");
  fs::path path = dir / "io.mivona.ime.sock";
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path))
    return mivona::err("the socket path {} is too long for a socket address", path.native());
  return path;
}

void ensure_running(App& app) {
  auto socket = socket_path(app);
  if (!socket || answers(*socket)) return;
  auto sources = app.facility<InputSources>();
  fs::path program = installed_path(app) / kProgram;
  if (!sources || !fs::exists(program)) return;
  log()->debug("starting the input method");
  if (auto started = sources->start_engine(program, {"--client", own_program().native()}); !started)
    log()->debug("couldn't start the input method: {:#}", started.error());
}

Status select(App& app, const std::string& source) {
  auto sources = app.facility<InputSources>();
  if (!sources) return Error("this desktop has no input sources");
  auto done = app.run_on_main([&] { return sources->select(source); });
  if (!done) return std::move(done).error();
  if (!*done) return std::move(*done).error();
  return mivona::ok();
}

Status open_settings(App& app) {
  auto sources = app.facility<InputSources>();
  if (!sources) return Error("this desktop has no input-method settings");
  return sources->open_settings();
}

std::optional<platform::Rect> line(const Json& reply) {
  if (!reply.is_object() || !reply.contains("line")) return std::nullopt;
  const Json& l = reply["line"];
  if (!l.is_array() || l.size() != 4) return std::nullopt;
  for (const Json& n : l)
    if (!n.is_number()) return std::nullopt;
  return platform::Rect{l[0].get<double>(), l[1].get<double>(), l[2].get<double>(), l[3].get<double>()};
}

std::optional<std::string> before(const Json& reply) {
  if (!reply.is_object() || !reply.contains("before")) return std::nullopt;
  const Json& b = reply["before"];
  return b.is_string() ? b.get<std::string>() : std::string();
}

ImeStatus status(App& app) {
  auto sources = app.facility<InputSources>();
  if (!sources) return ImeStatus::unavailable;
  auto answer = app.run_on_main([&] {
    auto listed = sources->listed(std::string(kEngine));
    if (!listed || !*listed) return ImeStatus::unavailable;
    auto enabled = sources->enabled(std::string(kEngine));
    if (!enabled) return ImeStatus::unavailable;
    return *enabled ? ImeStatus::enabled : ImeStatus::disabled;
  });
  return answer ? *answer : ImeStatus::unavailable;
}

bool take_over(App& app) {
  auto sources = app.facility<InputSources>();
  if (!sources) return false;
  auto answer = app.run_on_main([&] {
    const std::string engine(kEngine);
    auto listed = sources->listed(engine);
    auto enabled = sources->enabled(engine);
    auto current = sources->current();
    if (!listed || !*listed || !enabled || !*enabled || !current || !sources->is_keyboard_layout(*current))
      return false;
    return sources->select(engine).ok();
  });
  return answer && *answer;
}

Status install(App& app) {
  const fs::path bundled = bundled_path(app), installed = installed_path(app);
  std::error_code ec;
  if (!fs::is_directory(bundled, ec)) return mivona::err("input method missing from the app bundle: {}", bundled.native());
  auto sources = app.facility<InputSources>();
  if (!sources) return Error("this desktop has no input sources");
  auto clock = clock_of(app);

  bool differs = false;
  for (const char* file : kFiles)
    if (contents(installed / file) != contents(bundled / file, true)) differs = true;
  if (differs) {
    MIVONA_TRY_CTX(mivona::files::ensure_private_dir(installed), "couldn't copy the input method");
    // File by file, each written beside the old one and renamed over it: a failed copy leaves
    // the old input method, never none.
    for (const char* file : kFiles) {
      auto bytes = mivona::files::read_system_file(bundled / file);
      if (!bytes) return std::move(bytes).error().context("couldn't copy the input method");
      MIVONA_TRY_CTX(mivona::files::write_atomic(installed / file, *bytes, file == std::string_view(kProgram) ? 0700 : 0600),
                     "couldn't copy the input method");
    }
    // The old engine keeps running its replaced program until it is stopped.
    if (auto socket = socket_path(app)) {
      if (auto fd = connect_to(*socket)) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(*fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid()) {
          if (auto stopped = sources->stop_engine(cred.pid, installed / kProgram); !stopped)
            log()->warn("couldn't stop the old input method: {:#}", stopped.error());
        }
        close(*fd);
        const auto start = clock->now();
        while (answers(*socket) && clock->now() - start < kOldEngineWait && clock->sleep_for(kPoll)) {
        }
      }
    }
  }

  ensure_running(app);
  // The engine registers itself with the input-method bus when it starts.
  const auto start = clock->now();
  for (;;) {
    // The input-method bus is asked on the main thread; the waits between happen here.
    auto asked = app.run_on_main([&] { return sources->listed(std::string(kEngine)); });
    if (!asked) return std::move(asked).error().context("couldn't register the input method");
    auto listed = std::move(*asked);
    if (!listed) return std::move(listed).error().context("couldn't register the input method");
    if (*listed) return mivona::ok();
    if (clock->now() - start >= kRegisterWait || !clock->sleep_for(kPoll))
      return Error("couldn't register the input method");
  }
}

Result<Session::Begun> Session::begin(App& app, std::function<void()> checkpoint) {
  if (auto opener = app.facility<Opener>()) return opener->begin(app, std::move(checkpoint));
  auto socket = socket_path(app);
  if (!socket) return std::move(socket).error();
  ensure_running(app);
  const bool keep = settings::load(app).keep_input_method;
  auto sources = app.facility<InputSources>();
  if (!sources) return Error("input method not enabled");
  // While the dictation's shortcut is held, its key grab has taken the input focus from the
  // field it was pressed in: the input method selected then would serve no field.
  (void)sources->wait_for_focus_back(kShortcutHold);

  struct Taken {
    std::string current;
    bool already = false, keep_layout = false;
    platform::ScreenSpace space;
  };
  auto taken = app.run_on_main([&]() -> Result<Taken> {
    const std::string engine(kEngine);
    auto listed = sources->listed(engine);
    auto enabled = sources->enabled(engine);
    if (!listed || !*listed || !enabled || !*enabled) return Error("input method not enabled");
    Taken t;
    t.current = sources->current().value_or("");
    t.keep_layout = keep && sources->is_keyboard_layout(t.current);
    if (auto selected = sources->select(engine); !selected) return std::move(selected).error();
    t.already = t.current == engine;
    t.space = platform::ScreenSpace::from_monitors(app.monitors());
    return t;
  });
  if (!taken) return std::move(taken).error();
  if (!*taken) return std::move(*taken).error();
  const Taken t = std::move(**taken);
  // With no source selected before there is nothing to go back to.
  const bool keep_selected = t.already || t.keep_layout || t.current.empty();

  auto clock = clock_of(app);
  const auto start = clock->now();
  int nudges = 0;
  bool reselected = false;
  Error last("input method didn't attach");
  for (;;) {
    const auto elapsed = clock->now() - start;
    if (elapsed >= kBeginFor) {
      if (!keep_selected) (void)select(app, t.current);
      return last;
    }
    auto attached = attempt(app, *socket, checkpoint, t.space);
    if (attached) {
      log()->debug("input method attached after {:.1f}ms (already selected: {})",
                   std::chrono::duration<double, std::milli>(clock->now() - start).count(), t.already);
      auto& [at, session] = *attached;
      if (!keep_selected) session->previous = t.current;
      return Begun{at, std::move(session)};
    }
    last = std::move(attached).error();
    // The daemon tells the first engine it makes for a newly started input method of a focus
    // without saying whose, and that engine serves no field; selected again, the input method
    // gets a new engine that is told.
    if (!reselected && last.full() == kNoField && !t.already && !t.current.empty()) {
      reselected = true;
      (void)app.run_on_main([&] {
        (void)sources->select(t.current);
        return sources->select(std::string(kEngine));
      });
    }
    if (nudges < 2 && clock->now() - start >= (nudges + 1) * kNudgeAfter) {
      nudge(app);
      ++nudges;
    }
    if (!clock->sleep_for(kAttemptPause)) {  // the program is ending
      if (!keep_selected) (void)select(app, t.current);
      return last;
    }
  }
}

}  // namespace imp

void register_commands(commands::Table& table) {
  using commands::Call;
  using commands::Reply;
  table.add({"open_keyboard_settings", {"main"}, commands::Runs::sync, [](Call& c) {
               // Answers null whether or not the settings could be opened.
               if (auto opened = imp::open_settings(c.app()); !opened)
                 imp::log()->warn("couldn't open the input-method settings: {:#}", opened.error());
               return Reply::null();
             }});
  table.add({"enable_input_method", {"main"}, commands::Runs::async, [](Call& c) {
               Status s = ime_setup::enable(c.app());
               setup::refresh(c.app(), true);
               return s ? Reply::null() : Reply::error(s.error(), commands::ErrorForm::full);
             }});
}

}  // namespace ime
