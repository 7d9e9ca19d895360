/*
 * Records from PulseAudio's default source. The host opens a connection and finds the source, the
 * device reports its format and builds a stream, and play connects that stream and waits until it
 * is ready. From then on the connection's event thread gathers the server's fragments and calls
 * back with periods of a fixed length. Device and streams share the Connection, and the last one
 * to let go stops the event thread, so that must not happen on the event thread itself.
 */
#include "platform/microphone/linux/pulse_microphone.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/log.hpp"

namespace platform::microphone::pulse {
namespace {

using mivona::Error;
using mivona::Result;

// One client connection with its own event thread. Every call into libpulse holds the
// thread's lock; callbacks run on that thread with the lock held.
class Connection {
 public:
  static Result<std::shared_ptr<Connection>> open(const std::string& name) {
    // Owned from the start, so the early returns below clean up through the destructor, which
    // copes with a missing loop or context.
    auto c = std::shared_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return Error("couldn't create the PulseAudio event loop");
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), name.c_str());
    if (!c->context_) return Error("couldn't create a PulseAudio context");
    pa_context_set_state_callback(
        c->context_, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        c->loop_);
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return Error(pa_strerror(pa_context_errno(c->context_))).context("couldn't connect to the sound server");
    // Until here no event thread runs, so the context could be set up without the lock.
    if (pa_threaded_mainloop_start(c->loop_) < 0) return Error("couldn't start the PulseAudio event loop");
    // Declared after c, so an early return unlocks before the destructor stops the thread.
    // Stopping with the lock held would deadlock.
    Lock lock(*c);
    for (;;) {
      pa_context_state_t state = pa_context_get_state(c->context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state))
        return Error(pa_strerror(pa_context_errno(c->context_))).context("couldn't connect to the sound server");
      // Gives up the lock while it sleeps and wakes on the state callback's signal. A wake-up
      // doesn't say what changed, so the state is read again.
      pa_threaded_mainloop_wait(c->loop_);
    }
    return c;
  }

  ~Connection() {
    // The thread is stopped first, so the context can be taken down without the lock. The loop is
    // freed last because the context works through its API.
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  // Keeps the loop pointer itself, so unlocking doesn't depend on the Connection reference.
  struct Lock {
    explicit Lock(Connection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  // Waits for an operation (lock held).
  void wait(pa_operation* op) {
    // Null means the request couldn't be started. Its callback won't run, and the caller sees that
    // from the result left unfilled. The callbacks passed to these requests must signal the loop,
    // or the wait below would sleep on.
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Lives on the asking thread's stack and is filled on the event thread, so the asker must wait for
// the operation before leaving its scope.
struct SourceQuery {
  pa_threaded_mainloop* loop;
  bool found = false;
  pa_sample_spec ss{};
  std::string description;
};

// None for formats without a counterpart here, such as the big-endian ones; theirs maps the same
// five pairs the other way.
std::optional<SampleFormat> ours(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE: return SampleFormat::i16;
    case PA_SAMPLE_S32LE: return SampleFormat::i32;
    case PA_SAMPLE_FLOAT32LE: return SampleFormat::f32;
    case PA_SAMPLE_U8: return SampleFormat::u8;
    case PA_SAMPLE_S24LE: return SampleFormat::i24;
    default: return std::nullopt;
  }
}

std::optional<pa_sample_format_t> theirs(SampleFormat f) {
  switch (f) {
    case SampleFormat::i16: return PA_SAMPLE_S16LE;
    case SampleFormat::i32: return PA_SAMPLE_S32LE;
    case SampleFormat::f32: return PA_SAMPLE_FLOAT32LE;
    case SampleFormat::u8: return PA_SAMPLE_U8;
    case SampleFormat::i24: return PA_SAMPLE_S24LE;
    default: return std::nullopt;
  }
}

class PulseStream : public Stream {
 public:
  // Takes over the caller's reference to stream and must be called with the connection's lock
  // held, since it sets callbacks on it.
  PulseStream(std::shared_ptr<Connection> conn, std::string source, pa_stream* stream, size_t frame_bytes,
              size_t sample_bytes, DataCallback data, ErrorCallback error)
      : conn_(std::move(conn)), source_(std::move(source)), stream_(stream), frame_bytes_(frame_bytes),
        sample_bytes_(sample_bytes), data_(std::move(data)), error_(std::move(error)) {
    const pa_sample_spec* ss = pa_stream_get_sample_spec(stream_);
    size_t chunk = ss->rate / 10;  // frames in 100 ms
    // At 48000 a chunk is 4800 frames and the period 960, or 3840 bytes for 16-bit stereo. At
    // 11025 the chunk is 1102 frames, which five doesn't divide, so the period is the whole chunk.
    // The minimum of one frame keeps the period above zero, without which the loop in take would
    // not end.
    period_bytes_ = (chunk % 5 == 0 && chunk ? chunk / 5 : std::max<size_t>(chunk, 1)) * frame_bytes_;
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
  }

  ~PulseStream() override {
    {
      Connection::Lock lock(*conn_);
      // Hands out the remainder on the destroying thread with the lock held, so whatever the data
      // callback uses must still exist.
      flush();
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      // Cleared before the disconnect, so the stream's own ending isn't reported as an error.
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      if (connected_) pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    conn_.reset();  // stops the event thread when this was the last user
  }

  mivona::Status play() override {
    Connection::Lock lock(*conn_);
    const pa_sample_spec* ss = pa_stream_get_sample_spec(stream_);
    pa_buffer_attr attr;
    // All ones leaves the choice to the server. The three fields on the next line concern
    // playback.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // Small fragments keep the 100 ms chunks of the capture close to real time; the server's
    // own default for recordings can be as long as two seconds.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20000, ss));
    // The source is named, so a default that changed since the device was looked up doesn't
    // redirect the recording.
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return Error(conn_->last_error());
    connected_ = true;
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return Error(conn_->last_error());
      pa_threaded_mainloop_wait(conn_->loop());
    }
    // Set last: a failure before this point is returned by play, a later one goes to the error
    // callback.
    ready_ = true;
    return {};
  }

 private:
  static void on_state(pa_stream*, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    // Wakes the loop in play, which waits for this state change.
    pa_threaded_mainloop_signal(s->conn_->loop(), 0);
    if (s->ready_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(s->stream_)) && s->error_)
      s->error_(s->conn_->last_error());
  }

  static void on_read(pa_stream* stream, size_t, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0) {
        if (s->error_) s->error_(s->conn_->last_error());
        return;
      }
      if (bytes == 0) return;  // nothing buffered after all
      // data == null is a hole in the stream: nothing to hand on.
      if (data) s->take(static_cast<const uint8_t*>(data), bytes);
      // The fragment is valid until it is dropped, which is why take copies it first. A hole is
      // dropped too, or the next peek would return it again.
      pa_stream_drop(stream);
    }
  }

  // The server hands over fragments of any length; like a sound card, the stream calls back
  // with whole periods of a fixed length (20 ms when 100 ms divides into five), so the
  // capture's 100 ms chunks hold exactly 100 ms.
  void take(const uint8_t* data, size_t bytes) {
    // With a period of 3840 bytes, a fragment of 3000 calls nothing back; a second one makes 6000,
    // which gives one period and leaves 2160 for later.
    pending_.insert(pending_.end(), data, data + bytes);
    size_t used = 0;
    while (pending_.size() - used >= period_bytes_) {
      // The count covers all channels: 3840 bytes of 16-bit samples are 1920.
      if (data_) data_(pending_.data() + used, period_bytes_ / sample_bytes_);
      used += period_bytes_;
    }
    // Erased once after the loop, so the rest is moved a single time however many periods went
    // out.
    pending_.erase(pending_.begin(), pending_.begin() + long(used));
  }

  // What is left at the end, as one shorter buffer of whole frames.
  void flush() {
    // With 4-byte frames, 2162 bytes left over give 2160; the broken frame is discarded.
    size_t whole = pending_.size() / frame_bytes_ * frame_bytes_;
    if (whole && data_) data_(pending_.data(), whole / sample_bytes_);
    pending_.clear();
  }

  std::shared_ptr<Connection> conn_;
  std::string source_;
  pa_stream* stream_;
  size_t frame_bytes_;
  size_t sample_bytes_;
  DataCallback data_;
  ErrorCallback error_;
  size_t period_bytes_ = 0;
  std::vector<uint8_t> pending_;
  bool connected_ = false;
  bool ready_ = false;
};

class PulseDevice : public Device {
 public:
  PulseDevice(std::shared_ptr<Connection> conn, std::string source, std::string description)
      : conn_(std::move(conn)), source_(std::move(source)), description_(std::move(description)) {}

  std::string name() const override { return description_.empty() ? source_ : description_; }

  Result<Config> default_input_config() override {
    Connection::Lock lock(*conn_);
    SourceQuery q{conn_->loop()};
    conn_->wait(pa_context_get_source_info_by_name(conn_->context(), source_.c_str(), &on_source, &q));
    // Covers a source that was removed as well as a request that couldn't be started.
    if (!q.found) return Error(fmt::format("the source {} is gone", source_));
    Config config;
    config.sample_rate = q.ss.rate;
    config.channels = q.ss.channels;
    // The server converts for us, so a source in a format we don't read (24-bit, A-law,
    // big-endian) is read as 32-bit float at its own rate and channel count.
    auto f = ours(q.ss.format);
    // ours also recognises u8 and i24, but both are turned into f32 here. build_input_stream still
    // accepts them from a caller that asks.
    config.format = f && *f != SampleFormat::u8 && *f != SampleFormat::i24 ? *f : SampleFormat::f32;
    return config;
  }

  Result<std::unique_ptr<Stream>> build_input_stream(const Config& config, DataCallback data,
                                                    ErrorCallback error) override {
    auto format = theirs(config.format);
    if (!format) return Error(fmt::format("PulseAudio can't record {} samples", format_name(config.format)));
    pa_sample_spec ss{*format, config.sample_rate, static_cast<uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&ss)) return Error("invalid sample format");
    pa_channel_map map;
    // Extending gives a map even for channel counts without a standard layout, by using auxiliary
    // positions for the extra channels.
    pa_channel_map_init_extend(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);
    Connection::Lock lock(*conn_);
    pa_stream* stream = pa_stream_new(conn_->context(), "Dictation", &ss, &map);
    if (!stream) return Error(conn_->last_error());
    size_t sample_bytes = pa_sample_size(&ss);
    // From here the PulseStream owns stream and releases it. It also shares the connection, so it
    // can outlive this device.
    return std::unique_ptr<Stream>(std::make_unique<PulseStream>(conn_, source_, stream, pa_frame_size(&ss),
                                                                 sample_bytes, std::move(data), std::move(error)));
  }

 private:
  static void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* q = static_cast<SourceQuery*>(user);
    // The callback comes once with the source and again to mark the end, or with an error and no
    // source. Just the entry is stored, its description copied because info is valid during the
    // call alone.
    if (eol == 0 && info) {
      q->found = true;
      q->ss = info->sample_spec;
      q->description = info->description ? info->description : "";
    }
    pa_threaded_mainloop_signal(q->loop, 0);
  }

  std::shared_ptr<Connection> conn_;
  std::string source_;
  std::string description_;
};

class PulseHost : public Host {
 public:
  explicit PulseHost(std::string name) : name_(std::move(name)) {}

  std::unique_ptr<Device> default_input_device() override {
    auto conn = Connection::open(name_);
    // Having no sound server counts as having no microphone: the caller gets null and the reason
    // goes to the debug log.
    if (!conn) {
      mivona::log::target("audio")->debug("no sound server: {:#}", conn.error());
      return nullptr;
    }
    struct Query {
      pa_threaded_mainloop* loop;
      std::string source;
    } q{(*conn)->loop(), {}};
    SourceQuery sq{(*conn)->loop()};
    {
      Connection::Lock lock(**conn);
      (*conn)->wait(pa_context_get_server_info(
          (*conn)->context(),
          [](pa_context*, const pa_server_info* info, void* user) {
            auto* q = static_cast<Query*>(user);
            // Copied, since info doesn't outlast the callback.
            if (info && info->default_source_name) q->source = info->default_source_name;
            pa_threaded_mainloop_signal(q->loop, 0);
          },
          &q));
      // The lock belongs to the inner block, so it is released before conn goes and stops the
      // event thread.
      if (q.source.empty()) return nullptr;
      (*conn)->wait(pa_context_get_source_info_by_name(
          (*conn)->context(), q.source.c_str(),
          [](pa_context*, const pa_source_info* info, int eol, void* user) {
            auto* s = static_cast<SourceQuery*>(user);
            if (eol == 0 && info) {
              s->found = true;
              // Just the description is kept; the sample format is asked for again in
              // default_input_config.
              s->description = info->description ? info->description : "";
            }
            pa_threaded_mainloop_signal(s->loop, 0);
          },
          &sq));
    }
    if (!sq.found) return nullptr;
    // The device takes over the connection, so each call to this method that finds a microphone
    // gives a device with an event thread of its own.
    return std::make_unique<PulseDevice>(std::move(*conn), q.source, sq.description);
  }

 private:
  std::string name_;
};

}  // namespace

// Doesn't connect yet: the name is kept and given to the server when a device is asked for.
std::shared_ptr<Host> host(std::string application_name) {
  return std::make_shared<PulseHost>(std::move(application_name));
}

}  // namespace platform::microphone::pulse
