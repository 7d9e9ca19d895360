// The default microphone as the core sees it: a host that names the default input device,
// the device's own configuration, and an input stream that hands each buffer of interleaved
// samples, in the device's format, to a data callback on the audio system's thread.
// Linux back end: PulseAudio (platform/microphone/linux). Fake: platform/microphone/fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace platform::microphone {

enum class SampleFormat { i8, i16, i24, i32, u8, u16, u32, f32, f64 };

// "i16", "f32", ... as written in "unsupported sample format {}".
std::string_view format_name(SampleFormat format);
// Bytes per sample of a format (i24 is packed in three bytes).
size_t format_bytes(SampleFormat format);

struct Config {
  SampleFormat format = SampleFormat::f32;
  uint16_t channels = 1;
  uint32_t sample_rate = 16000;
};

// One buffer: `samples` interleaved samples (all channels together) in the stream's format.
// Runs on the audio system's thread; it must not block.
using DataCallback = std::function<void(const void* data, size_t samples)>;
// A failure while the stream runs; the stream keeps running.
using ErrorCallback = std::function<void(const std::string& message)>;

// A built input stream. Destroying it stops the callbacks before the destructor returns.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual mivona::Status play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string name() const = 0;
  virtual mivona::Result<Config> default_input_config() = 0;
  // Builds a stream with exactly this configuration; callbacks start with play().
  virtual mivona::Result<std::unique_ptr<Stream>> build_input_stream(const Config& config, DataCallback data,
                                                                    ErrorCallback error) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // The default input device, or null when there is none.
  virtual std::unique_ptr<Device> default_input_device() = 0;
};

}  // namespace platform::microphone
