// Microphone capture: the default input device is read at its own rate, mixed to mono, cut
// into 100 ms chunks, resampled to 16 kHz and handed to a sink. Each running capture owns one
// plain thread (the capture thread); the device's callback runs on the audio system's thread
// and only converts, mixes and queues. start() and stop() are called from the thread that
// owns the capture (the main thread for a dictation, a task thread for a recording).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "platform/microphone/microphone.hpp"

namespace audio {

// What a capture delivers to. Owned by the capture thread from start to the end of the
// capture and destroyed there (destroying a dictation stream or a track finishes its WAV).
class Sink {
 public:
  virtual ~Sink() = default;
  // 16 kHz mono samples of one chunk, possibly none; on the capture thread.
  virtual void audio(std::vector<float> samples) = 0;
  // The chunk's root-mean-square level before resampling, called before audio().
  virtual void level(float rms) { (void)rms; }
};

// The rate converter of one capture: a box filter as wide as the rate ratio, then linear
// interpolation at the ratio's step. State carries across calls, so a stream processed in
// chunks gives as many samples as the whole stream at once, equal to float rounding.
class Resampler {
 public:
  explicit Resampler(uint32_t device_rate);
  std::vector<float> process(std::span<const float> x);

  double ratio() const { return ratio_; }
  size_t window() const { return window_; }
  double position() const { return position_; }
  size_t pending() const { return pending_.size(); }

 private:
  std::vector<float> pending_;
  std::vector<float> smooth_;  // scratch, reused across calls
  double ratio_;
  size_t window_;
  double position_ = 0;
};

// One device buffer of interleaved samples in `format` to mono f32: each frame's samples are
// summed and divided by the channel count (a trailing partial frame too). Formats other than
// i16, u16, i32 and f32 give nothing.
std::vector<float> to_mono(const void* data, size_t samples, platform::microphone::SampleFormat format,
                           uint16_t channels);

// Root-mean-square level of a chunk (0 for none).
float rms(std::span<const float> chunk);

class Queue;

// The running input stream of a capture and the device's sample rate.
struct Opened {
  std::unique_ptr<platform::microphone::Stream> stream;
  uint32_t sample_rate = 0;
};

// Opens and starts the default input device with its own configuration; each callback's
// mono samples go to `queue` as one chunk. Fails with "no microphone found", "couldn't read
// microphone config: ...", "unsupported sample format {}", the audio layer's own build error,
// or "couldn't start microphone: ...".
mivona::Result<Opened> open_stream(platform::microphone::Host& host, std::shared_ptr<Queue> queue);

// The handle of one running capture. A capture ends only through stop(); every owner calls it.
class Recording {
 public:
  // Starts capturing into the sink; blocks until the capture thread has opened and started
  // the microphone, or failed. `host` is used only while starting.
  static mivona::Result<Recording> start(platform::microphone::Host& host, std::unique_ptr<Sink> sink);

  Recording(Recording&&) noexcept;
  Recording& operator=(Recording&&) noexcept;
  ~Recording();

  // Ends the capture and waits for the capture thread: every captured sample has reached the
  // sink and the sink is destroyed when this returns. Never fails.
  void stop();
  // Ends the capture's audio sooner: every sample captured so far has reached the sink and the
  // sink is destroyed when this returns, while the microphone may still be closing; stop()
  // waits for that (and must still be called). Never fails.
  void end_audio();

 private:
  Recording(std::shared_ptr<Queue> queue, std::thread thread);
  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

}  // namespace audio
