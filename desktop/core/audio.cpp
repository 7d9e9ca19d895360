#include "core/audio.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>

#include "base/log.hpp"

namespace audio {

using platform::microphone::SampleFormat;

// The capture channel: an unbounded multi-producer queue of chunks and the stop signal. The
// audio callback pushes without taking a lock or waiting (a linked list with an atomic head);
// only the capture thread pops and sleeps on an atomic counter when it finds nothing.
class Queue {
 public:
  // A chunk of mono samples at the device rate, or the stop signal.
  struct Message {
    bool stop = false;
    bool hand_over = false;  // with stop: the sink goes before the microphone is closed
    std::vector<float> samples;
  };

  Queue() : head_(&stub_), tail_(&stub_) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() {
    while (pop()) {
    }
  }

  void push(Message m) {
    auto* node = new Node{{nullptr}, std::move(m)};
    Node* prev = head_.exchange(node, std::memory_order_acq_rel);
    prev->next.store(node, std::memory_order_release);
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_one();
  }

  // Counted senders: when the last one is gone, receive() reports the end.
  void add_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }
  void drop_sender() {
    senders_.fetch_sub(1, std::memory_order_acq_rel);
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_one();
  }

  // Blocks for the next message; none when every sender is gone and nothing is queued.
  std::optional<Message> receive() {
    for (;;) {
      uint32_t seen = signal_.load(std::memory_order_acquire);
      if (auto m = pop()) return m;
      if (senders_.load(std::memory_order_acquire) == 0) return pop();
      signal_.wait(seen, std::memory_order_acquire);
    }
  }

  // A waiter for the end of the audio (see Recording::end_audio), told once by handed_over().
  std::shared_future<void> wait_for_hand_over() {
    std::lock_guard l(hand_over_mutex_);
    if (!hand_over_) {
      hand_over_.emplace();
      hand_over_future_ = hand_over_->get_future().share();
      if (handed_) hand_over_->set_value();
    }
    return hand_over_future_;
  }
  void handed_over() {
    std::lock_guard l(hand_over_mutex_);
    if (handed_) return;
    handed_ = true;
    if (hand_over_) hand_over_->set_value();
  }

  // Takes one queued message without waiting (single consumer).
  std::optional<Message> pop() {
    Node* tail = tail_;
    Node* next = tail->next.load(std::memory_order_acquire);
    if (!next) return std::nullopt;
    tail_ = next;
    Message m = std::move(next->message);
    if (tail != &stub_) delete tail;
    return m;
  }

 private:
  struct Node {
    std::atomic<Node*> next;
    Message message;
  };
  Node stub_{{nullptr}, {}};
  std::atomic<Node*> head_;
  Node* tail_;
  std::atomic<uint32_t> signal_{0};
  std::atomic<int> senders_{0};
  std::mutex hand_over_mutex_;
  std::optional<std::promise<void>> hand_over_;
  std::shared_future<void> hand_over_future_;
  bool handed_ = false;
};

namespace {

// A sending end of the queue held by a closure; counts as a sender while it lives.
struct Sender {
  explicit Sender(std::shared_ptr<Queue> q) : queue(std::move(q)) { queue->add_sender(); }
  ~Sender() { queue->drop_sender(); }
  Sender(const Sender&) = delete;
  std::shared_ptr<Queue> queue;
};

template <class T, class F>
void mix(const void* data, size_t samples, uint16_t channels, std::vector<float>& out, F convert) {
  const auto* in = static_cast<const uint8_t*>(data);
  const float inv = 1.0f / float(channels);
  size_t frames = samples / channels;
  size_t rest = samples % channels;
  out.resize(frames + (rest ? 1 : 0));
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (uint16_t c = 0; c < channels; ++c) {
      T v;
      std::memcpy(&v, in + (f * channels + c) * sizeof(T), sizeof(T));
      sum += convert(v);
    }
    out[f] = channels == 1 ? sum : sum * inv;
  }
  if (rest) {
    float sum = 0;
    for (size_t c = 0; c < rest; ++c) {
      T v;
      std::memcpy(&v, in + (frames * channels + c) * sizeof(T), sizeof(T));
      sum += convert(v);
    }
    out[frames] = sum * inv;
  }
}

}  // namespace

std::vector<float> to_mono(const void* data, size_t samples, SampleFormat format, uint16_t channels) {
  std::vector<float> out;
  if (channels == 0 || samples == 0) return out;
  switch (format) {
    case SampleFormat::i16:
      mix<int16_t>(data, samples, channels, out, [](int16_t s) { return float(s) / 32768.0f; });
      break;
    case SampleFormat::u16:
      mix<uint16_t>(data, samples, channels, out, [](uint16_t u) { return (float(u) - 32768.0f) / 32768.0f; });
      break;
    case SampleFormat::i32:
      mix<int32_t>(data, samples, channels, out, [](int32_t s) { return float(s) / 2147483648.0f; });
      break;
    case SampleFormat::f32: mix<float>(data, samples, channels, out, [](float s) { return s; }); break;
    default: break;
  }
  return out;
}

float rms(std::span<const float> chunk) {
  if (chunk.empty()) return 0;
  double sum = 0;
  for (float s : chunk) sum += double(s) * double(s);
  return static_cast<float>(std::sqrt(sum / double(chunk.size())));
}

Resampler::Resampler(uint32_t device_rate) : ratio_(double(device_rate) / 16000.0) {
  window_ = static_cast<size_t>(std::max(1.0, std::round(ratio_)));  // std::round: halves away from zero
}

std::vector<float> Resampler::process(std::span<const float> x) {
  if (ratio_ == 1.0) return {x.begin(), x.end()};
  pending_.insert(pending_.end(), x.begin(), x.end());
  const size_t d = pending_.size();
  if (d < window_) return {};
  const size_t k = d - window_ + 1;
  smooth_.resize(k);
  const float w = float(window_);
  for (size_t i = 0; i < k; ++i) {
    float sum = 0;
    for (size_t j = 0; j < window_; ++j) sum += pending_[i + j];
    smooth_[i] = sum / w;
  }
  std::vector<float> out;
  out.reserve(static_cast<size_t>(std::floor(double(k) / ratio_)) + 1);
  double p = position_;
  const double limit = double(k);
  while (p + 1 < limit) {
    auto j = static_cast<size_t>(std::floor(p));
    out.push_back(smooth_[j] + (smooth_[j + 1] - smooth_[j]) * static_cast<float>(p - double(j)));
    p += ratio_;
  }
  double q = std::floor(p);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(q));
  position_ = p - q;
  return out;
}

mivona::Result<Opened> open_stream(platform::microphone::Host& host, std::shared_ptr<Queue> queue) {
  auto device = host.default_input_device();
  if (!device) return mivona::Error("no microphone found");
  auto config = device->default_input_config();
  if (!config) return std::move(config).error().context("couldn't read microphone config");
  const auto format = config->format;
  switch (format) {
    case SampleFormat::i16:
    case SampleFormat::i32:
    case SampleFormat::u16:
    case SampleFormat::f32: break;
    default: return mivona::err("unsupported sample format {}", platform::microphone::format_name(format));
  }
  const uint16_t channels = config->channels;
  auto sender = std::make_shared<Sender>(std::move(queue));
  auto stream = device->build_input_stream(
      *config,
      [sender, format, channels](const void* data, size_t samples) {
        sender->queue->push({false, false, to_mono(data, samples, format, channels)});
      },
      [](const std::string& message) { mivona::log::target("audio")->error("audio stream error: {}", message); });
  if (!stream) return std::move(stream).error();
  if (auto started = (*stream)->play(); !started) return std::move(started).error().context("couldn't start microphone");
  return Opened{std::move(*stream), config->sample_rate};
}

namespace {

void process_chunk(std::vector<float>& chunk, Resampler& resampler, Sink& sink) {
  if (chunk.empty()) return;
  sink.level(rms(chunk));
  sink.audio(resampler.process(chunk));
  chunk.clear();
}

void capture(platform::microphone::Host& host, std::shared_ptr<Queue> queue, std::unique_ptr<Sink> sink,
             std::promise<std::optional<mivona::Error>>& started) {
  auto opened = open_stream(host, queue);
  if (!opened) {
    started.set_value(std::move(opened).error());
    sink.reset();
    return;
  }
  started.set_value(std::nullopt);
  Resampler resampler(opened->sample_rate);
  const size_t n = opened->sample_rate / 10;  // 100 ms at the device rate
  std::vector<float> chunk;
  chunk.reserve(2 * n);
  bool hand_over = false;
  while (auto m = queue->receive()) {
    if (m->stop) {
      hand_over = m->hand_over;
      break;
    }
    chunk.insert(chunk.end(), m->samples.begin(), m->samples.end());
    if (chunk.size() >= n) process_chunk(chunk, resampler, *sink);
  }
  // Ending the audio first: what came in up to now goes to the sink, which goes, and the
  // microphone is closed after (closing the connection to the sound server takes a while).
  if (hand_over) {
    while (auto m = queue->pop()) {
      if (!m->stop) chunk.insert(chunk.end(), m->samples.begin(), m->samples.end());
    }
    process_chunk(chunk, resampler, *sink);
    sink.reset();
    queue->handed_over();
  }
  opened->stream.reset();  // no callback after this
  while (auto m = queue->pop()) {
    if (sink) chunk.insert(chunk.end(), m->samples.begin(), m->samples.end());
  }
  if (sink) process_chunk(chunk, resampler, *sink);
  sink.reset();
}

}  // namespace

mivona::Result<Recording> Recording::start(platform::microphone::Host& host, std::unique_ptr<Sink> sink) {
  auto queue = std::make_shared<Queue>();
  queue->add_sender();  // the handle's own sending end, dropped by stop()
  auto started = std::make_shared<std::promise<std::optional<mivona::Error>>>();
  auto answer = started->get_future();
  std::thread thread([&host, queue, sink = std::move(sink), started]() mutable {
    try {
      capture(host, queue, std::move(sink), *started);
    } catch (const std::exception& e) {
      mivona::log::target("audio")->error("capture thread failed: {}", e.what());
    } catch (...) {
      mivona::log::target("audio")->error("capture thread failed");
    }
    queue->handed_over();  // however it ended, nothing more reaches the sink
  });
  std::optional<mivona::Error> failure;
  try {
    failure = answer.get();
  } catch (const std::future_error&) {
    failure = mivona::Error("audio thread exited before starting");
  }
  if (failure) {
    thread.join();
    queue->drop_sender();
    return std::move(*failure);
  }
  return Recording(std::move(queue), std::move(thread));
}

Recording::Recording(std::shared_ptr<Queue> queue, std::thread thread)
    : queue_(std::move(queue)), thread_(std::move(thread)) {}
Recording::Recording(Recording&&) noexcept = default;
Recording& Recording::operator=(Recording&& other) noexcept {
  if (this != &other) {
    stop();
    queue_ = std::move(other.queue_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

// A capture must end through stop(); a handle destroyed without it stops the capture rather
// than leaving a thread running into a sink nobody owns.
Recording::~Recording() { stop(); }

void Recording::end_audio() {
  if (!queue_) return;
  auto handed = queue_->wait_for_hand_over();
  queue_->push({true, true, {}});
  handed.wait();
}

void Recording::stop() {
  if (!queue_) return;
  queue_->push({true, false, {}});
  if (thread_.joinable()) thread_.join();
  queue_->drop_sender();
  queue_.reset();
}

}  // namespace audio
