#include "core/cleanup.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/json_read.hpp"
#include "base/quitting.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/commands.hpp"
#include "core/helpers.hpp"
#include "core/process.hpp"
#include "core/settings.hpp"
#include "platform/accessibility/accessibility.hpp"

namespace cleanup {
namespace {

namespace jr = mivona::json_read;
using mivona::Error;
using Deadline = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

auto logger() { return mivona::log::target("cleanup"); }

// The longest reply line read; longer ones are skipped as odd (replies echo at most a
// request's text, which kMaxRequestLine bounds).
constexpr size_t kMaxReplyLine = 2 * imp::kMaxRequestLine;

// ---- the reader's channel -------------------------------------------------------------

struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Json> values;
  bool closed = false;    // the reader stopped
  bool receiver_gone = false;
};

void read_replies(process::Fd out, std::shared_ptr<Channel> channel) {
  std::string line;
  bool oversize = false;
  auto handle = [&] {
    if (oversize) {
      logger()->warn("cleanup helper said something odd (a line over {} bytes)", kMaxReplyLine);
    } else if (!mivona::text::is_valid_utf8(line)) {
      return false;  // the helper always writes UTF-8: something is badly wrong
    } else if (auto value = mivona::parse_json(line); !value) {
      logger()->warn("cleanup helper said something odd ({}, {} bytes)", value.error().full(), line.size());
    } else {
      std::lock_guard lock(channel->mutex);
      if (channel->receiver_gone) return false;
      channel->values.push_back(std::move(*value));
      channel->cv.notify_all();
    }
    line.clear();
    oversize = false;
    return true;
  };
  char buffer[8192];
  bool going = true;
  while (going) {
    auto n = out.read_some(buffer);
    if (!n || *n == 0) break;
    std::string_view chunk(buffer, *n);
    while (going && !chunk.empty()) {
      size_t lf = chunk.find('\n');
      std::string_view head = chunk.substr(0, lf);
      if (!oversize && line.size() + head.size() > kMaxReplyLine) {
        oversize = true;
        line.clear();
      }
      if (!oversize) line.append(head);
      if (lf == std::string_view::npos) break;
      going = handle();
      chunk.remove_prefix(lf + 1);
    }
  }
  out.close();
  std::lock_guard lock(channel->mutex);
  channel->closed = true;
  channel->cv.notify_all();
}

Result<Json> not_answered() { return Error("cleanup helper didn't answer"); }

}  // namespace

// ---- one running helper ----------------------------------------------------------------

class Helper {
 public:
  static Result<std::unique_ptr<Helper>> spawn(App& app) {
    auto program = helpers::path(app, "mivona-cleanup");
    if (!program) return std::move(program).error();
    auto child = process::Child::start(*program, {}, {.in = process::Stdio::pipe, .out = process::Stdio::pipe});
    if (!child) return std::move(child).error().context(fmt::format("couldn't start {}", program->string()));
    return std::unique_ptr<Helper>(new Helper(std::move(*child)));
  }

  // Ends the helper: a healthy one gets its input closed and a moment to finish; a failed
  // one (stalled, confused or gone) is killed at once. Either way it is reaped, and its
  // reader thread is joined.
  void end(bool failed) {
    child_.input().close();
    {
      std::lock_guard lock(channel_->mutex);
      channel_->receiver_gone = true;
    }
    if (failed || !child_.wait_for(2s)) child_.kill();
    if (reader_.joinable()) reader_.join();
  }

  ~Helper() { end(false); }

  Result<Json> request(Json request, Deadline deadline, mivona::Clock& clock) {
    const uint64_t id = next_id_++;
    request["id"] = id;
    if (auto written = child_.input().write_all(imp::request_line(request)); !written)
      return std::move(written).error().context("couldn't write to the cleanup helper");
    mivona::quitting::Wake at_quit(channel_->cv, channel_->mutex);
    std::unique_lock lock(channel_->mutex);
    for (;;) {
      while (!channel_->values.empty()) {
        Json value = std::move(channel_->values.front());
        channel_->values.pop_front();
        const Json* got = jr::find(value, "id");
        // The reader parses a non-negative integer as unsigned.
        if (got && got->is_number_unsigned() && got->get<uint64_t>() == id) return value;
        // A reply to an earlier request, or no id at all: not ours.
      }
      if (channel_->closed || mivona::quitting::begun()) return not_answered();
      auto left = deadline - clock.now();
      if (left <= std::chrono::steady_clock::duration::zero()) return not_answered();
      channel_->cv.wait_for(lock, left);
    }
  }

 private:
  explicit Helper(process::Child child) : child_(std::move(child)), channel_(std::make_shared<Channel>()) {
    reader_ = std::thread(read_replies, std::move(child_.output()), channel_);
  }
  process::Child child_;
  std::shared_ptr<Channel> channel_;
  std::thread reader_;
  uint64_t next_id_ = 1;
};

// ---- records -----------------------------------------------------------------------------

Json CleanupStatus::to_json() const {
  Json j{{"available", available}};
  if (reason) j["reason"] = *reason;
  return j;
}

Json Context::to_json() const {
  Json j = Json::object();
  mivona::put_optional(j, "app", app);
  mivona::put_optional(j, "window", window);
  mivona::put_optional(j, "before", before);
  mivona::put_optional(j, "after", after);
  mivona::put_optional(j, "vocabulary", vocabulary);
  return j;
}

Result<Context> Context::from_json(const Json& j) {
  static const Json null_value;
  std::array<const Json*, 5> values{&null_value, &null_value, &null_value, &null_value, &null_value};
  static constexpr std::array<const char*, 5> keys{"app", "window", "before", "after", "vocabulary"};
  if (j.is_array()) {
    if (j.size() != 5) return mivona::err("invalid length {}, expected a context of five values", j.size());
    for (size_t i = 0; i < 5; ++i) values[i] = &j[i];
  } else if (j.is_object()) {
    for (size_t i = 0; i < 5; ++i)
      if (const Json* v = jr::find(j, keys[i])) values[i] = v;
  } else {
    return jr::invalid_type(j, "a context");
  }
  Context c;
  std::optional<std::string>* texts[] = {&c.app, &c.window, &c.before, &c.after};
  for (size_t i = 0; i < 4; ++i) {
    auto r = jr::optional_string(*values[i]);
    if (!r) return std::move(r).error();
    *texts[i] = std::move(*r);
  }
  if (!values[4]->is_null()) {
    auto terms = jr::sequence<std::string>(*values[4], jr::string);
    if (!terms) return std::move(terms).error();
    c.vocabulary = std::move(*terms);
  }
  return c;
}

// ---- the shared state ----------------------------------------------------------------------

Cleanup::Cleanup(Timeouts timeouts, std::shared_ptr<mivona::Clock> clock)
    : timeouts_(timeouts), clock_(std::move(clock)) {}

Cleanup::~Cleanup() {
  std::lock_guard lock(helper_mutex_);
  helper_.reset();
}

std::optional<CleanupStatus> Cleanup::cached_status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void Cleanup::store_status(const CleanupStatus& status) {
  std::lock_guard lock(status_mutex_);
  status_ = status;
}

Result<Json> Cleanup::request(App& app, Json request, std::chrono::milliseconds timeout) {
  std::lock_guard lock(helper_mutex_);
  return locked_request(app, std::move(request), clock_->now() + timeout);
}

Result<Json> Cleanup::request_by(App& app, Json request, Deadline deadline) {
  std::unique_lock lock(helper_mutex_, std::defer_lock);
  auto left = deadline - clock_->now();
  if (left < std::chrono::steady_clock::duration::zero()) left = {};
  // Freed only at the deadline is as good as never: sending then would time out at once and
  // cost a healthy helper.
  if (!lock.try_lock_for(left) || clock_->now() >= deadline) return Error("cleanup helper is busy");
  return locked_request(app, std::move(request), deadline);
}

Result<Json> Cleanup::locked_request(App& app, Json request, Deadline deadline) {
  // The helper drops a line it can't read without a word, which would cost a whole
  // time-out and a new helper: never send one. (Ids and the typed records make every other
  // line valid; bytes that aren't UTF-8 are replaced when the line is written.)
  if (imp::request_line(request).size() + 32 > imp::kMaxRequestLine) return Error("the text is too long to clean up");
  if (!helper_) {
    auto spawned = Helper::spawn(app);
    if (!spawned) return std::move(spawned).error();
    helper_ = std::move(*spawned);
  }
  auto reply = helper_->request(std::move(request), deadline, *clock_);
  if (!reply) {
    helper_->end(true);
    helper_.reset();
  }
  return reply;
}

// ---- operations ------------------------------------------------------------------------------

CleanupStatus status(App& app) {
  Cleanup* state = app.try_state<Cleanup>();
  if (state) {
    if (auto cached = state->cached_status()) return *cached;
  }
  Result<Json> reply = state ? state->request(app, Json{{"op", "status"}}, state->timeouts().status)
                             : Result<Json>(Error("clean-up isn't set up"));
  if (!reply) {
    logger()->info("on-device cleanup unavailable: {:#}", reply.error());
    return {false, std::string(kNoHelper)};
  }
  CleanupStatus s;
  if (const Json* a = jr::find(*reply, "available"); a && a->is_boolean()) s.available = a->get<bool>();
  if (const Json* r = jr::find(*reply, "reason"); r && r->is_string()) s.reason = r->get<std::string>();
  state->store_status(s);
  if (!s.available) logger()->info("on-device cleanup unavailable: {}", s.reason.value_or("no reason given"));
  app.emit_all("cleanup-status", s.to_json());
  return s;
}

std::vector<std::string> routes(App& app) {
  settings::Settings s = settings::load(app);
  if (s.cleanup == settings::CleanupMode::Off || s.insertion == settings::Insertion::Typing) return {};
  if (status(app).available) return {"apple"};
  return {};
}

std::string off_reason(App& app) {
  if (settings::load(app).cleanup == settings::CleanupMode::Off) return "turned off in Settings";
  if (auto reason = status(app).reason) return *reason;
  return "no model available";
}

void prewarm(App& app) {
  if (routes(app).empty()) return;
  try {
    std::thread([&app] {
      Cleanup* state = app.try_state<Cleanup>();
      if (!state) return;
      if (auto r = state->request(app, Json{{"op", "prewarm"}}, state->timeouts().prewarm); !r)
        logger()->warn("couldn't prewarm cleanup: {:#}", r.error());
    }).detach();
  } catch (const std::system_error& e) {
    logger()->warn("couldn't prewarm cleanup: {}", e.what());
  }
}

Result<std::string> refine(App& app, const std::string& text, const std::optional<Context>& context) {
  Cleanup* state = app.try_state<Cleanup>();
  if (!state) return Error("clean-up isn't set up");
  const auto start = state->clock().now();
  Json request{{"op", "refine"}, {"text", text}, {"context", context ? context->to_json() : Json(nullptr)}};
  auto reply = state->request_by(app, std::move(request), start + state->timeouts().refine);
  if (!reply) return std::move(reply).error();
  if (const Json* e = jr::find(*reply, "error"); e && e->is_string()) return Error(e->get<std::string>());
  const Json* cleaned = jr::find(*reply, "text");
  if (!cleaned || !cleaned->is_string()) return Error("no text in reply");
  logger()->debug("cleaned up {} chars in {} ms", mivona::text::char_count(text),
                  std::chrono::duration_cast<std::chrono::milliseconds>(state->clock().now() - start).count());
  return cleaned->get<std::string>();
}

std::optional<std::string> title(App& app, const std::string& text) {
  if (!status(app).available) return std::nullopt;
  Cleanup* state = app.try_state<Cleanup>();
  if (!state) return std::nullopt;
  auto reply = state->request(app, Json{{"op", "title"}, {"text", text}}, state->timeouts().title);
  if (!reply) {
    logger()->info("no title for the recording: {:#}", reply.error());
    return std::nullopt;
  }
  const Json* t = jr::find(*reply, "text");
  if (!t || !t->is_string()) {
    const Json* e = jr::find(*reply, "error");
    logger()->info("no title for the recording: {}", e ? e->dump(-1, ' ', false, Json::error_handler_t::replace) : "null");
    return std::nullopt;
  }
  // Cut by characters, so a long title never ends in half a UTF-8 sequence.
  std::u32string chars = mivona::text::decode(t->get<std::string>());
  if (chars.size() > 200) chars.resize(200);
  return std::string(mivona::text::trim(mivona::text::encode(chars)));
}

// ---- commands ---------------------------------------------------------------------------------

namespace {

template <class F>
auto on_blocking_pool(App& app, F f) -> std::invoke_result_t<F> {
  try {
    return app.runtime().run_blocking(std::move(f));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

void register_commands(commands::Table& table) {
  using commands::Call;
  using commands::Reply;

  table.add({"cleanup_text", {"engine"}, commands::Runs::async, [](Call& c) {
               COMMAND_ARG(std::string, text, c, "text");
               std::optional<Context> context;
               // "context" may be left out or null; anything else must read as a context.
               if (auto j = c.arg<Json>("context"); j && !j->is_null()) {
                 auto read = Context::from_json(*j);
                 if (!read) return Reply::error(c.arg_error("context", read.error().full()).outer());
                 context = std::move(*read);
               }
               App& app = c.app();
               Result<std::string> cleaned = on_blocking_pool(
                   app, [&app, text = std::move(text), context = std::move(context)] { return refine(app, text, context); });
               if (!cleaned) return Reply::error(cleaned.error(), commands::ErrorForm::full);
               return Reply::json(*cleaned);
             }});

  table.add({"cleanup_status", {"main"}, commands::Runs::async, [](Call& c) {
               App& app = c.app();
               Result<CleanupStatus> s = on_blocking_pool(app, [&app] { return Result<CleanupStatus>(status(app)); });
               if (!s) return Reply::error(s.error(), commands::ErrorForm::full);
               return Reply::json(s->to_json());
             }});
}

// ---- the text around the caret ----------------------------------------------------------------

namespace imp {

std::optional<std::string> tail(std::string_view text, size_t n) {
  std::u32string chars = mivona::text::decode(text);
  if (chars.size() > n) chars.erase(0, chars.size() - n);
  std::string out = mivona::text::encode(chars);
  if (mivona::text::trim(out).empty()) return std::nullopt;
  return out;
}

std::string request_line(const Json& request) {
  // nlohmann's plain json keeps object keys sorted, at every level.
  nlohmann::json sorted = request;
  std::string line = sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

std::optional<Context> read(App& app) {
  namespace ax = platform::accessibility;
  auto acc = app.facility<ax::Accessibility>();
  if (!acc) return std::nullopt;
  // An application that doesn't answer costs at most this per call.
  const ax::Timeout t{100};
  auto focused = acc->focused_element(t);
  auto window = acc->active_window(t);
  std::optional<ax::ElementRef> application;
  if (focused) application = acc->application_of(*focused, t);
  if (!application && window) application = acc->application_of(*window, t);
  if (!application) return std::nullopt;

  Context c;
  c.app = acc->name(*application, t);
  if (window) {
    if (auto title = acc->name(*window, t); title && !title->empty()) c.window = std::move(*title);
  }
  if (!focused) return c;
  if (acc->role(*focused, t) == ax::Role::password_text) return c;
  auto value = acc->text(*focused, t);
  auto selection = value ? acc->selection(*focused, t) : std::nullopt;
  if (!value || !selection) return c;

  // Offsets count characters; the text is cut by characters, never inside a UTF-8 sequence.
  const std::u32string chars = mivona::text::decode(*value);
  const int64_t n = static_cast<int64_t>(chars.size());
  const int64_t start = std::clamp<int64_t>(selection->start, 0, n);
  const int64_t end = std::min(start + std::max<int64_t>(selection->end - selection->start, 0), n);
  const std::string before = mivona::text::encode(std::u32string_view(chars).substr(0, static_cast<size_t>(start)));
  const std::u32string_view after_chars = std::u32string_view(chars).substr(static_cast<size_t>(end));
  auto first = [&](size_t count) -> std::optional<std::string> {
    std::string start = mivona::text::encode(after_chars.substr(0, count));
    if (mivona::text::trim(start).empty()) return std::nullopt;
    return start;
  };
  c.before = tail(before, 600);
  c.after = first(200);
  c.nearby = tail(before, 15'000).value_or("") + first(5'000).value_or("");
  return c;
}

}  // namespace imp

}  // namespace cleanup
