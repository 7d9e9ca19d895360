/*
 * Plays the part of a microphone and reads and writes the WAV data that goes with it. Host,
 * devices and streams hold one Shared record, and a stream's play puts its callbacks there, where
 * deliver, raise_error and the feed thread find them. The most recent play owns the record, which
 * a generation number settles. The lower half makes sine tones, encodes float samples into a
 * chosen format and converts them to and from WAV files.
 */
#include "platform/microphone/fake/fake_microphone.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

namespace platform::microphone::fake {

// Held through shared_ptr by the host, its devices and their streams, so a stream can outlive the
// host it came from.
struct FakeHost::Shared {
  mutable std::mutex mutex;
  std::condition_variable cv;
  FakeOptions options;
  // The playing stream's callbacks; empty while none plays. Callbacks run under `mutex`, so
  // a stream that unregisters itself gets no callback afterwards.
  DataCallback data;
  ErrorCallback error;
  // Number of the latest successful play(). A stream compares it with its own number to learn
  // whether it is still the one playing.
  uint64_t generation = 0;
  // False while a feed is under way. It starts true, so wait_fed returns at once when nothing has
  // played.
  bool fed = true;
  // Counts successful builds, not streams alive: destroying a stream doesn't lower it.
  int built = 0;
};

namespace {

class FakeStream : public Stream {
 public:
  FakeStream(std::shared_ptr<FakeHost::Shared> shared, DataCallback data, ErrorCallback error)
      : shared_(std::move(shared)), data_(std::move(data)), error_(std::move(error)) {}

  ~FakeStream() override {
    {
      std::lock_guard l(shared_->mutex);
      stop_ = true;
      // A stream that never played has number 0, and one that was replaced has an older number;
      // neither may unhook the callbacks of the current stream. If A played as 1 and B as 2,
      // destroying A leaves B receiving. Setting fed releases a wait_fed whose feed was cut short.
      if (generation_ && shared_->generation == generation_) {
        shared_->data = nullptr;
        shared_->error = nullptr;
        shared_->fed = true;
      }
      shared_->cv.notify_all();
    }
    // Joined after the lock is let go, because the feed thread needs the same mutex to see stop_
    // and leave.
    if (feeder_.joinable()) feeder_.join();
  }

  mivona::Status play() override {
    std::unique_lock l(shared_->mutex);
    if (shared_->options.play_error) return mivona::Error(*shared_->options.play_error);
    // Taken after the error check, so a play that fails leaves the stream playing before it in
    // place.
    generation_ = ++shared_->generation;
    shared_->data = data_;
    shared_->error = error_;
    // A copy, so set_options can replace the options while the feed plays.
    std::vector<uint8_t> feed = shared_->options.feed;
    if (feed.empty()) return {};
    shared_->fed = false;
    size_t bytes = format_bytes(shared_->options.config.format);
    // Counted in samples over all channels, not frames. A feed of 1000 samples with buffer_samples
    // 300 arrives as 300, 300, 300 and 100; with 0 it arrives as one buffer of 1000.
    size_t per_buffer = shared_->options.buffer_samples ? shared_->options.buffer_samples : feed.size() / bytes;
    l.unlock();
    feeder_ = std::thread([this, feed = std::move(feed), bytes, per_buffer] {
      size_t total = feed.size() / bytes;
      for (size_t at = 0; at < total; at += per_buffer) {
        // Locked anew for each buffer, so deliver, a new play or the destructor can get in between
        // two of them.
        std::lock_guard g(shared_->mutex);
        // Past this check the shared callback is still this stream's own. A stopped or replaced
        // feed leaves fed alone, since that now belongs to the destructor or the newer stream.
        if (stop_ || shared_->generation != generation_) return;
        size_t n = std::min(per_buffer, total - at);
        shared_->data(feed.data() + at * bytes, n);
      }
      std::lock_guard g(shared_->mutex);
      if (shared_->generation == generation_) shared_->fed = true;
      shared_->cv.notify_all();
    });
    return {};
  }

 private:
  std::shared_ptr<FakeHost::Shared> shared_;
  DataCallback data_;
  ErrorCallback error_;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::thread feeder_;
};

class FakeDevice : public Device {
 public:
  explicit FakeDevice(std::shared_ptr<FakeHost::Shared> shared) : shared_(std::move(shared)) {}
  std::string name() const override {
    std::lock_guard l(shared_->mutex);
    return shared_->options.device_name;
  }
  mivona::Result<Config> default_input_config() override {
    std::lock_guard l(shared_->mutex);
    if (shared_->options.config_error) return mivona::Error(*shared_->options.config_error);
    return shared_->options.config;
  }
  // The requested configuration is not looked at: play() measures the feed by the format in the
  // options. Failures set for build_error don't count as built.
  mivona::Result<std::unique_ptr<Stream>> build_input_stream(const Config&, DataCallback data,
                                                            ErrorCallback error) override {
    {
      std::lock_guard l(shared_->mutex);
      if (shared_->options.build_error) return mivona::Error(*shared_->options.build_error);
      ++shared_->built;
    }
    return std::unique_ptr<Stream>(std::make_unique<FakeStream>(shared_, std::move(data), std::move(error)));
  }

 private:
  std::shared_ptr<FakeHost::Shared> shared_;
};

}  // namespace

FakeHost::FakeHost(FakeOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
}
FakeHost::~FakeHost() = default;

// Replaces the whole set. A stream already playing keeps its callbacks and its feed.
void FakeHost::set_options(FakeOptions options) {
  std::lock_guard l(shared_->mutex);
  shared_->options = std::move(options);
}

std::unique_ptr<Device> FakeHost::default_input_device() {
  {
    std::lock_guard l(shared_->mutex);
    if (!shared_->options.has_device) return nullptr;
  }
  return std::make_unique<FakeDevice>(shared_);
}

bool FakeHost::deliver(const void* data, size_t samples) {
  std::lock_guard l(shared_->mutex);
  if (!shared_->data) return false;
  // Runs on the caller's thread with the mutex held. The mutex isn't recursive, so the callback
  // must not call the host or destroy the stream.
  shared_->data(data, samples);
  return true;
}

bool FakeHost::deliver_f32(const std::vector<float>& interleaved) {
  return deliver(interleaved.data(), interleaved.size());
}

bool FakeHost::raise_error(const std::string& message) {
  std::lock_guard l(shared_->mutex);
  if (!shared_->error) return false;
  shared_->error(message);
  return true;
}

bool FakeHost::playing() const {
  std::lock_guard l(shared_->mutex);
  return static_cast<bool>(shared_->data);
}

void FakeHost::wait_fed() {
  std::unique_lock l(shared_->mutex);
  shared_->cv.wait(l, [&] { return shared_->fed; });
}

int FakeHost::streams_built() const {
  std::lock_guard l(shared_->mutex);
  return shared_->built;
}

std::vector<float> tone(double frequency, double amplitude, uint32_t rate, double seconds, uint16_t channels) {
  // Rounded, so a product just under a whole number doesn't lose a frame. Half a second at 16000
  // is 8000 frames, which on two channels gives 16000 samples.
  size_t frames = static_cast<size_t>(std::llround(seconds * rate));
  std::vector<float> out;
  out.reserve(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    auto v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * double(i) / rate));
    for (uint16_t c = 0; c < channels; ++c) out.push_back(v);
  }
  return out;
}

std::vector<uint8_t> encode(const std::vector<float>& samples, SampleFormat format) {
  size_t bytes = format_bytes(format);
  std::vector<uint8_t> out(samples.size() * bytes);
  // Copies the first bytes of v in the machine's own order. For i24, made in an int32_t, those are
  // the low bytes on a little-endian machine.
  auto put = [&](size_t i, const void* v) { std::memcpy(out.data() + i * bytes, v, bytes); };
  for (size_t i = 0; i < samples.size(); ++i) {
    // Clamped before scaling, so the casts below can't overflow. The scale is symmetric: as i16,
    // 1.0 gives 32767 and -1.0 gives -32767. Unsigned formats are shifted to their middle: as u8,
    // -1.0, 0 and 1.0 give 1, 128 and 255.
    double s = std::clamp(double(samples[i]), -1.0, 1.0);
    switch (format) {
      case SampleFormat::i8: { auto v = int8_t(std::lround(s * 127)); put(i, &v); break; }
      case SampleFormat::u8: { auto v = uint8_t(std::lround(s * 127) + 128); put(i, &v); break; }
      case SampleFormat::i16: { auto v = int16_t(std::lround(s * 32767)); put(i, &v); break; }
      case SampleFormat::u16: { auto v = uint16_t(std::lround(s * 32767) + 32768); put(i, &v); break; }
      case SampleFormat::i24: { auto v = int32_t(std::lround(s * 8388607)); put(i, &v); break; }
      case SampleFormat::i32: { auto v = int32_t(std::llround(s * 2147483647.0)); put(i, &v); break; }
      case SampleFormat::u32: { auto v = uint32_t(std::llround(s * 2147483647.0) + 2147483648LL); put(i, &v); break; }
      case SampleFormat::f32: { auto v = float(s); put(i, &v); break; }
      case SampleFormat::f64: { put(i, &s); break; }
    }
  }
  return out;
}

mivona::Status write_wav(const std::filesystem::path& path, const std::vector<float>& interleaved, uint32_t rate,
                         uint16_t channels) {
  const std::vector<uint8_t> pcm = encode(interleaved, SampleFormat::i16);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The bytes after this field: 4 for WAVE, 24 for the format chunk, 8 for the data header, then
  // the samples. One second of mono at 16000 has 32000 bytes of samples, so 32036 is written.
  u32(uint32_t(36 + pcm.size()));
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(uint16_t(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(uint32_t(pcm.size()));
  // 16-bit samples make an even number of bytes, so the data chunk needs no padding byte.
  out.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size()));
  // Closing flushes what is still buffered, so a write that fails this late is seen by the check
  // below.
  out.close();
  if (!out) return mivona::err("couldn't write {}", path.string());
  return mivona::ok();
}

mivona::Result<WavData> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return mivona::err("couldn't open {}", path.string());
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Neither reader checks its range: the size conditions below must cover the offsets read.
  auto u16 = [&](size_t at) { return uint16_t(file[at] | file[at + 1] << 8); };
  auto u32 = [&](size_t at) { return uint32_t(u16(at) | uint32_t(u16(at + 2)) << 16); };
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0)
    return mivona::err("{} is not a WAV file", path.string());
  WavData wav;
  bool have_format = false;
  for (size_t at = 12; at + 8 <= file.size();) {
    uint32_t size = u32(at + 4);
    size_t body = at + 8;
    // A chunk that claims more than the file holds is cut to what is there, so a recording that
    // broke off can still be read.
    if (body + size > file.size()) size = uint32_t(file.size() - body);
    // The 16 bytes cover the fields up to bits at offset 14. A shorter format chunk is skipped
    // like an unknown one.
    if (std::memcmp(file.data() + at, "fmt ", 4) == 0 && size >= 16) {
      uint16_t tag = u16(body), bits = u16(body + 14);
      wav.config.channels = u16(body + 2);
      wav.config.sample_rate = u32(body + 4);
      if (tag == 0xFFFE && size >= 26) tag = u16(body + 24);  // extensible: the sub-format
      if (tag == 3 && bits == 32) wav.config.format = SampleFormat::f32;
      else if (tag == 1 && bits == 8) wav.config.format = SampleFormat::u8;
      else if (tag == 1 && bits == 16) wav.config.format = SampleFormat::i16;
      else if (tag == 1 && bits == 24) wav.config.format = SampleFormat::i24;
      else if (tag == 1 && bits == 32) wav.config.format = SampleFormat::i32;
      else return mivona::err("{}: unsupported WAV encoding {} with {} bits", path.string(), tag, bits);
      have_format = true;
    } else if (std::memcmp(file.data() + at, "data", 4) == 0) {
      if (!have_format) return mivona::err("{}: data before format", path.string());
      // The size of one sample of one channel. A broken sample at the end is dropped: 1001 bytes
      // of 16-bit data give 1000.
      size_t frame = format_bytes(wav.config.format);
      wav.samples.assign(file.begin() + long(body), file.begin() + long(body + size / frame * frame));
      return wav;
    }
    // Chunks start at even offsets, so one of 5 bytes is followed by a padding byte and takes 6.
    at = body + size + (size & 1);
  }
  return mivona::err("{}: no audio data", path.string());
}

}  // namespace platform::microphone::fake
