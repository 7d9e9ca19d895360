#include "audio-helper/platform/sound/pulse/pulse_sound.hpp"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/app_identity.hpp"

namespace helper::platform::sound::pulse {
namespace {

using mivona::Error;
using mivona::Result;

std::string prop(const pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return v ? v : "";
}

std::optional<int64_t> pid_of(const pa_proplist* p) {
  std::string text = prop(p, PA_PROP_APPLICATION_PROCESS_ID);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(v);
}

// The Flatpak application id of a client: the one the desktop portal vouched for when the
// server is PipeWire, else the systemd scope Flatpak runs the process in.
std::string flatpak_id(const pa_proplist* p, std::optional<int64_t> pid) {
  std::string portal = prop(p, "pipewire.access.portal.app_id");
  if (!portal.empty()) return portal;
  if (!pid || *pid <= 0) return "";
  std::ifstream in("/proc/" + std::to_string(*pid) + "/cgroup");
  std::stringstream text;
  text << in.rdbuf();
  return mivona::app_identity::flatpak_id_from_cgroup(text.str());
}

// One client connection with its own event thread. Every call into libpulse holds the thread's
// lock; callbacks run on that thread with the lock held.
class Loop {
 public:
  explicit Loop(const std::string& name) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_) context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name.c_str());
  }
  ~Loop() {
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  struct Lock {
    explicit Lock(Loop& l) : loop(l.loop_) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  mivona::Status connect() {
    if (!loop_ || !context_) return Error("couldn't set up a sound server client");
    pa_context_set_state_callback(context_, &Loop::on_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return Error(last_error());
    if (pa_threaded_mainloop_start(loop_) < 0) return Error("couldn't start the sound server's event thread");
    Lock lock(*this);
    for (;;) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(state)) return Error(last_error());
      pa_threaded_mainloop_wait(loop_);
    }
  }

  // Waits for an operation to end (lock held). False when it couldn't be started or the
  // connection broke meanwhile.
  bool wait(pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done && alive_locked();
  }

  bool alive_locked() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
  std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  std::function<void()> on_lost;  // set once, before anything can fail

 private:
  static void on_state(pa_context* c, void* self) {
    auto* l = static_cast<Loop*>(self);
    l->signal();
    pa_context_state_t state = pa_context_get_state(c);
    if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && l->on_lost && !l->lost_) {
      l->lost_ = true;
      l->on_lost();
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool lost_ = false;
};

class PulseCapture : public Capture {
 public:
  PulseCapture(std::shared_ptr<Loop> loop, pa_stream* stream, SamplesCallback samples, EndedCallback ended)
      : loop_(std::move(loop)), stream_(stream), samples_(std::move(samples)), ended_(std::move(ended)) {
    pa_stream_set_read_callback(stream_, &PulseCapture::on_read, this);
    pa_stream_set_state_callback(stream_, &PulseCapture::on_state, this);
  }

  ~PulseCapture() override {
    Loop::Lock lock(*loop_);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (connected_) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // With the lock held (destroying takes it again: the lock is recursive).
  mivona::Status start(const std::string& source) {
    const pa_sample_spec* ss = pa_stream_get_sample_spec(stream_);
    pa_buffer_attr attr;
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // 20 ms fragments: the server's own default for recordings can be seconds long.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20000, ss));
    if (pa_stream_connect_record(stream_, source.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0)
      return Error(loop_->last_error());
    connected_ = true;
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return Error(loop_->last_error());
      pa_threaded_mainloop_wait(loop_->loop());
    }
    ready_ = true;
    return {};
  }

 private:
  static void on_state(pa_stream* s, void* self) {
    auto* c = static_cast<PulseCapture*>(self);
    c->loop_->signal();
    if (c->ready_ && !c->ended_once_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
      c->ended_once_ = true;
      if (c->ended_) c->ended_(c->loop_->last_error());
    }
  }

  static void on_read(pa_stream* s, size_t, void* self) {
    auto* c = static_cast<PulseCapture*>(self);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      c->take(static_cast<const uint8_t*>(data), bytes);
      pa_stream_drop(s);
    }
  }

  // A hole in the stream (no data) stands for silence of its length, so time stays aligned.
  void take(const uint8_t* data, size_t bytes) {
    size_t old = pending_.size();
    pending_.resize(old + bytes);
    if (data) std::memcpy(pending_.data() + old, data, bytes);
    else std::memset(pending_.data() + old, 0, bytes);
    size_t whole = pending_.size() / sizeof(float);
    if (whole == 0) return;
    floats_.resize(whole);
    std::memcpy(floats_.data(), pending_.data(), whole * sizeof(float));
    pending_.erase(pending_.begin(), pending_.begin() + long(whole * sizeof(float)));
    if (samples_) samples_(floats_.data(), whole);
  }

  std::shared_ptr<Loop> loop_;
  pa_stream* stream_;
  SamplesCallback samples_;
  EndedCallback ended_;
  std::vector<uint8_t> pending_;
  std::vector<float> floats_;
  bool connected_ = false;
  bool ready_ = false;
  bool ended_once_ = false;
};

class PulseConnection : public Connection {
 public:
  explicit PulseConnection(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}
  // The event thread may outlive this object for as long as a capture holds the loop: it must
  // no longer call back into it.
  ~PulseConnection() override {
    Loop::Lock lock(*loop_);
    pa_context_set_subscribe_callback(loop_->context(), nullptr, nullptr);
    loop_->on_lost = nullptr;
  }

  bool alive() override {
    Loop::Lock lock(*loop_);
    return loop_->alive_locked();
  }

  Result<std::vector<Recorder>> recorders() override {
    Loop::Lock lock(*loop_);
    std::map<uint32_t, bool> monitor_sources;  // source index → is the monitor of a sink
    auto q0 = query(monitor_sources);
    auto* op = pa_context_get_source_info_list(
        loop_->context(),
        [](pa_context*, const pa_source_info* i, int eol, void* user) {
          auto* q = static_cast<Query<std::map<uint32_t, bool>>*>(user);
          if (eol == 0 && i) q->out[i->index] = i->monitor_of_sink != PA_INVALID_INDEX;
          q->loop->signal();
        },
        &q0);
    if (!finish(op)) return Error(loop_->last_error()).context("couldn't list the sources");

    struct Row {
      Recorder r;
      uint32_t source;
    };
    std::vector<Row> rows;
    auto q1 = query(rows);
    op = pa_context_get_source_output_info_list(
        loop_->context(),
        [](pa_context*, const pa_source_output_info* i, int eol, void* user) {
          auto* q = static_cast<Query<std::vector<Row>>*>(user);
          if (eol == 0 && i) {
            Recorder r;
            r.pid = pid_of(i->proplist);
            r.corked = i->corked != 0;
            r.muted = i->mute != 0;
            r.application_id = prop(i->proplist, PA_PROP_APPLICATION_ID);
            r.binary = prop(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
            r.flatpak_id = flatpak_id(i->proplist, r.pid);
            q->out.push_back({std::move(r), i->source});
          }
          q->loop->signal();
        },
        &q1);
    if (!finish(op)) return Error(loop_->last_error()).context("couldn't list the recording streams");
    std::vector<Recorder> out;
    for (auto& row : rows) {
      auto it = monitor_sources.find(row.source);
      row.r.from_monitor = it != monitor_sources.end() && it->second;
      out.push_back(std::move(row.r));
    }
    return out;
  }

  mivona::Status has_output() override {
    Loop::Lock lock(*loop_);
    std::string default_sink;
    auto q2 = query(default_sink);
    auto* op = pa_context_get_server_info(
        loop_->context(),
        [](pa_context*, const pa_server_info* i, void* user) {
          auto* q = static_cast<Query<std::string>*>(user);
          if (i && i->default_sink_name) q->out = i->default_sink_name;
          q->loop->signal();
        },
        &q2);
    if (!finish(op) || default_sink.empty()) return Error("no output device");
    bool found = false;
    auto q3 = query(found);
    op = pa_context_get_sink_info_by_name(
        loop_->context(), default_sink.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* user) {
          auto* q = static_cast<Query<bool>*>(user);
          if (eol == 0 && i) q->out = true;
          q->loop->signal();
        },
        &q3);
    if (!finish(op) || !found) return Error("no output device");
    return {};
  }

  Result<std::vector<Player>> players() override {
    Loop::Lock lock(*loop_);
    return players_locked();
  }

  mivona::Status follow_players(std::function<void()> changed, std::function<void()> lost) override {
    return follow(PA_SUBSCRIPTION_MASK_SINK_INPUT, std::move(changed), std::move(lost), "the playing streams");
  }
  mivona::Status follow_recorders(std::function<void()> changed, std::function<void()> lost) override {
    return follow(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT, std::move(changed), std::move(lost), "the recording streams");
  }

 private:
  mivona::Status follow(pa_subscription_mask_t mask, std::function<void()> changed, std::function<void()> lost,
                        const char* what) {
    Loop::Lock lock(*loop_);
    changed_ = std::move(changed);
    loop_->on_lost = std::move(lost);
    pa_context_set_subscribe_callback(
        loop_->context(),
        [](pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
          auto* c = static_cast<PulseConnection*>(self);
          if (c->changed_) c->changed_();
        },
        this);
    bool ok = false;
    auto q4 = query(ok);
    auto* op = pa_context_subscribe(
        loop_->context(), mask,
        [](pa_context*, int success, void* user) {
          auto* q = static_cast<Query<bool>*>(user);
          q->out = success != 0;
          q->loop->signal();
        },
        &q4);
    if (!finish(op) || !ok) return Error(loop_->last_error()).context(std::string("couldn't follow ") + what);
    return {};
  }

 public:

  Result<std::unique_ptr<Capture>> capture(uint32_t index, SamplesCallback samples, EndedCallback ended) override {
    Loop::Lock lock(*loop_);
    // The stream is captured at the monitor of the output it plays on.
    uint32_t sink = PA_INVALID_INDEX;
    auto q5 = query(sink);
    auto* op = pa_context_get_sink_input_info(
        loop_->context(), index,
        [](pa_context*, const pa_sink_input_info* i, int eol, void* user) {
          auto* q = static_cast<Query<uint32_t>*>(user);
          if (eol == 0 && i) q->out = i->sink;
          q->loop->signal();
        },
        &q5);
    if (!finish(op) || sink == PA_INVALID_INDEX) return Error("the stream is gone");
    std::string monitor;
    auto q6 = query(monitor);
    op = pa_context_get_sink_info_by_index(
        loop_->context(), sink,
        [](pa_context*, const pa_sink_info* i, int eol, void* user) {
          auto* q = static_cast<Query<std::string>*>(user);
          if (eol == 0 && i && i->monitor_source_name) q->out = i->monitor_source_name;
          q->loop->signal();
        },
        &q6);
    if (!finish(op) || monitor.empty()) return Error("its output has no monitor");

    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, 16000, 1};
    pa_stream* stream = pa_stream_new(loop_->context(), "Meeting audio", &ss, nullptr);
    if (!stream) return Error(loop_->last_error());
    if (pa_stream_set_monitor_stream(stream, index) < 0) {
      pa_stream_unref(stream);
      return Error(loop_->last_error());
    }
    auto c = std::make_unique<PulseCapture>(loop_, stream, std::move(samples), std::move(ended));
    if (auto started = c->start(monitor); !started) return std::move(started).error();
    return std::unique_ptr<Capture>(std::move(c));
  }

 private:
  // A list query's results, filled by the callback on the event thread.
  template <class T>
  struct Query {
    Loop* loop;
    T& out;
  };
  // Lives on the caller's stack: the caller waits until the operation has ended, after which
  // the callback no longer runs.
  template <class T>
  Query<T> query(T& out) {
    return Query<T>{loop_.get(), out};
  }
  bool finish(pa_operation* op) { return loop_->wait(op); }

  Result<std::vector<Player>> players_locked() {
    std::vector<Player> out;
    auto q7 = query(out);
    auto* op = pa_context_get_sink_input_info_list(
        loop_->context(),
        [](pa_context*, const pa_sink_input_info* i, int eol, void* user) {
          auto* q = static_cast<Query<std::vector<Player>>*>(user);
          if (eol == 0 && i) {
            Player p;
            p.index = i->index;
            p.pid = pid_of(i->proplist);
            p.corked = i->corked != 0;
            p.from_client = i->client != PA_INVALID_INDEX;
            q->out.push_back(p);
          }
          q->loop->signal();
        },
        &q7);
    if (!finish(op)) return Error(loop_->last_error()).context("couldn't list the playing streams");
    return out;
  }

  std::shared_ptr<Loop> loop_;
  std::function<void()> changed_;
};

class PulseServer : public Server {
 public:
  Result<std::unique_ptr<Connection>> connect(const std::string& client_name) override {
    auto loop = std::make_shared<Loop>(client_name);
    if (auto s = loop->connect(); !s) return std::move(s).error().context("couldn't connect to the sound server");
    return std::unique_ptr<Connection>(std::make_unique<PulseConnection>(std::move(loop)));
  }
};

}  // namespace

std::shared_ptr<Server> server() { return std::make_shared<PulseServer>(); }

}  // namespace helper::platform::sound::pulse
