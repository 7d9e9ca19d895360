// A microphone for tests: a host whose device, configuration and failures are set by the
// test, and whose playing stream receives buffers either from the test (deliver, on the
// caller's thread standing in for the audio thread) or from a prepared feed that a thread of
// its own plays once, buffer by buffer, when the stream starts. Thread-safe.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/microphone/microphone.hpp"

namespace platform::microphone::fake {

struct FakeOptions {
  bool has_device = true;
  std::string device_name = "fake microphone";
  std::optional<std::string> config_error;
  Config config{SampleFormat::f32, 1, 16000};
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  // Interleaved samples in the configured format, played once after play() in buffers of
  // `buffer_samples` interleaved samples (0: one buffer).
  std::vector<uint8_t> feed;
  size_t buffer_samples = 0;
};

class FakeHost : public Host {
 public:
  explicit FakeHost(FakeOptions options = {});
  ~FakeHost() override;
  void set_options(FakeOptions options);

  std::unique_ptr<Device> default_input_device() override;

  // Hands one buffer to the playing stream; false when no stream plays.
  bool deliver(const void* data, size_t samples);
  bool deliver_f32(const std::vector<float>& interleaved);
  // Reports an error through the playing stream's error callback.
  bool raise_error(const std::string& message);
  bool playing() const;
  // Waits until the feed of the playing stream has been delivered whole.
  void wait_fed();
  int streams_built() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Interleaved samples of a sine tone, the same on every channel.
std::vector<float> tone(double frequency, double amplitude, uint32_t rate, double seconds, uint16_t channels = 1);
// Encodes float samples in a sample format (integers scaled and clamped).
std::vector<uint8_t> encode(const std::vector<float>& samples, SampleFormat format);

struct WavData {
  Config config;
  std::vector<uint8_t> samples;  // interleaved, in config.format
};
// Reads a PCM (8, 16, 24, 32-bit) or 32-bit float WAV file.
mivona::Result<WavData> read_wav(const std::filesystem::path& path);
// Writes interleaved float samples as a 16-bit PCM WAV file.
mivona::Status write_wav(const std::filesystem::path& path, const std::vector<float>& interleaved, uint32_t rate,
                         uint16_t channels);

}  // namespace platform::microphone::fake
