// Microphone capture: conversion and mixing, the 16 kHz resampler (chunk counts, length and
// tone amplitude over a table of device rates), and the capture thread with a fake microphone.
#include "core/audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include "platform/microphone/fake/fake_microphone.hpp"

namespace {

using platform::microphone::Config;
using platform::microphone::SampleFormat;
using platform::microphone::fake::encode;
using platform::microphone::fake::FakeHost;
using platform::microphone::fake::FakeOptions;
using platform::microphone::fake::tone;

// Runs equal chunks through one resampler and keeps just the output sizes. Using the same object
// throughout is the point, as samples left over from one chunk count towards the next.
std::vector<size_t> chunk_counts(uint32_t rate, size_t chunk, int chunks) {
  audio::Resampler r(rate);
  std::vector<size_t> out;
  std::vector<float> x(chunk, 0.25f);
  for (int i = 0; i < chunks; ++i) out.push_back(r.process(x).size());
  return out;
}

TEST(Resampler, ChunkCountsCarrySamplesAcrossChunks) {
  // At 48 kHz the window and the step are both 3. The first 4800 samples give 4798 averages, and
  // reading at 0, 3, 6 and so on, each with a right-hand neighbour, ends at 4794 after 1599
  // values. The three samples kept back make the next chunk 4803 long, which yields the full 1600.
  EXPECT_EQ(chunk_counts(48000, 4800, 4), (std::vector<size_t>{1599, 1600, 1600, 1600}));
  EXPECT_EQ(chunk_counts(44100, 4410, 4), (std::vector<size_t>{1599, 1600, 1600, 1600}));
  EXPECT_EQ(chunk_counts(8000, 800, 3), (std::vector<size_t>{1598, 1600, 1600}));
  // At 16 kHz there is no neighbour to wait for, so the first chunk is not short.
  EXPECT_EQ(chunk_counts(16000, 1600, 2), (std::vector<size_t>{1600, 1600}));
}

TEST(Resampler, WindowIsTheNearestWholeRatio) {
  // The window is the rate divided by 16,000, rounded, and at least 1. So 22050 gives 1.38 and a
  // window of 1, 24000 gives 1.5 and a window of 2, and 8000 gives 0.5, which is raised to 1.
  struct Case {
    uint32_t rate;
    size_t window;
  };
  for (auto c : {Case{8000, 1}, Case{16000, 1}, Case{22050, 1}, Case{24000, 2}, Case{44100, 3}, Case{48000, 3},
                 Case{96000, 6}})
    EXPECT_EQ(audio::Resampler(c.rate).window(), c.window) << c.rate;
  audio::Resampler r(48000);
  (void)r.process(std::vector<float>(4800, 0));
  EXPECT_EQ(r.pending(), 3u);  // three input samples carried over
  audio::Resampler q(44100);
  (void)q.process(std::vector<float>(4410, 0));
  EXPECT_NEAR(q.position() + double(q.pending()), 0, 10);  // stays bounded
  // 44100 / 16000, the distance in input samples between two output samples.
  EXPECT_DOUBLE_EQ(q.ratio(), 2.75625);
}

TEST(Resampler, SixteenKilohertzPassesSamplesThroughUnchanged) {
  audio::Resampler r(16000);
  std::vector<float> x{0.1f, -0.2f, 0.3f};
  EXPECT_EQ(r.process(x), x);
  EXPECT_EQ(r.pending(), 0u);
}

// The read position carries across chunks as a fraction, so values agree to rounding.
TEST(Resampler, ChunkedOutputMatchesWholeOutput) {
  auto x = tone(997, 0.8, 44100, 1.0);
  audio::Resampler whole(44100), chunked(44100);
  auto expected = whole.process(x);
  std::vector<float> got;
  // 1234 does not divide 44100, so the chunk edges fall at uneven places and the last chunk has
  // just 910 samples. The min keeps subspan inside x.
  for (size_t at = 0; at < x.size(); at += 1234) {
    auto part = chunked.process(std::span<const float>(x).subspan(at, std::min<size_t>(1234, x.size() - at)));
    got.insert(got.end(), part.begin(), part.end());
  }
  // Must stop the test on a mismatch, because the loop below indexes both vectors by the same
  // count.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-5) << i;
}

TEST(Resampler, SmoothingAveragesTheWindowThenInterpolates) {
  audio::Resampler r(48000);  // window 3, step 3
  auto out = r.process(std::vector<float>{3, 6, 9, 0, 0, 0, 3, 3, 3});
  // smoothed: 6, 5, 3, 0, 1, 2, 3; read at 0 and 3 (6 needs a seventh neighbour)
  EXPECT_EQ(out, (std::vector<float>{6, 0}));
  audio::Resampler slow(8000);  // window 1, step 0.5
  // Reads at 0, 0.5, 1 and 1.5. The last lies halfway between 1 and 0 and gives 0.5. Position 2
  // has no right-hand neighbour yet and waits for more input.
  EXPECT_EQ(slow.process(std::vector<float>{0, 1, 0}), (std::vector<float>{0, 0.5f, 1, 0.5f}));
}

// One second of a 440 Hz tone at each device rate: about 16,000 samples come out and the tone
// keeps its amplitude (the box filter barely touches 440 Hz).
TEST(Resampler, RateTableKeepsLengthAndToneAmplitude) {
  for (uint32_t rate : {8000u, 16000u, 22050u, 44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    auto x = tone(440, 0.5, rate, 1.0);
    audio::Resampler r(rate);
    std::vector<float> out;
    // Steps of 100 ms, for example 2205 samples at 22050 Hz.
    for (size_t at = 0; at < x.size(); at += rate / 10) {
      auto part = r.process(std::span<const float>(x).subspan(at, std::min<size_t>(rate / 10, x.size() - at)));
      out.insert(out.end(), part.begin(), part.end());
    }
    // A few samples stay inside the resampler at the end, so the output may fall just short of
    // 16,000 but must not exceed it.
    EXPECT_GE(out.size(), 15990u);
    EXPECT_LE(out.size(), 16000u);
    float peak = 0;
    double energy = 0;
    // Leaves out the first 100 samples, 6.25 ms, and the mean below divides by the same reduced
    // count.
    for (size_t i = 100; i < out.size(); ++i) {
      peak = std::max(peak, std::abs(out[i]));
      energy += double(out[i]) * out[i];
    }
    double rms = std::sqrt(energy / double(out.size() - 100));
    EXPECT_GT(peak, 0.485f);
    // Averaging and interpolating cannot raise a peak above the input's 0.5, so the margin is just
    // for rounding.
    EXPECT_LE(peak, 0.5001f);
    // The RMS of a sine is its amplitude divided by the square root of 2, here about 0.354.
    EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.006);
  }
}

TEST(ToMono, ConvertsEachFormatToUnitRange) {
  struct Case {
    SampleFormat format;
    std::vector<uint8_t> bytes;
    std::vector<float> want;
  };
  // Writes each value low byte first: 16384 is 0x4000 and becomes 00 40, and -32768 becomes 00 80.
  auto le16 = [](std::initializer_list<int> v) {
    std::vector<uint8_t> b;
    for (int x : v) {
      b.push_back(uint8_t(x & 0xFF));
      b.push_back(uint8_t((x >> 8) & 0xFF));
    }
    return b;
  };
  std::vector<uint8_t> i32(8);
  // Full scale is 2^31, so INT32_MIN maps to -1 and 2^30 to 0.5.
  int32_t lo = INT32_MIN, hi = 1 << 30;
  std::memcpy(i32.data(), &lo, 4);
  std::memcpy(i32.data() + 4, &hi, 4);
  // Unsigned samples are centred on 32768: 49152 lies 16384 above it, and 16384 / 32768 is 0.5.
  for (const auto& c : {Case{SampleFormat::i16, le16({-32768, 16384}), {-1.0f, 0.5f}},
                        Case{SampleFormat::u16, le16({0, 32768, 49152}), {-1.0f, 0.0f, 0.5f}},
                        Case{SampleFormat::i32, i32, {-1.0f, 0.5f}},
                        Case{SampleFormat::f32, encode({0.25f, -0.75f}, SampleFormat::f32), {0.25f, -0.75f}}}) {
    // to_mono takes a count of samples, not of bytes or frames. Four bytes of i16 make n equal to
    // 2.
    size_t n = c.bytes.size() / platform::microphone::format_bytes(c.format);
    EXPECT_EQ(audio::to_mono(c.bytes.data(), n, c.format, 1), c.want) << format_name(c.format);
  }
}

TEST(ToMono, AveragesChannelsAndDividesAPartialFrameByTheChannelCount) {
  // The pairs average to 0.5, 0.5 and 0, the last because its channels cancel out.
  std::vector<float> stereo{1, 0, 0.5f, 0.5f, -1, 1};
  EXPECT_EQ(audio::to_mono(stereo.data(), stereo.size(), SampleFormat::f32, 2), (std::vector<float>{0.5f, 0.5f, 0}));
  std::vector<float> three{0.3f, 0.3f, 0.3f, 0.6f, 0.3f};  // one frame and two samples of the next
  // Samples of an unfinished frame are not dropped but still yield one value.
  auto mono = audio::to_mono(three.data(), three.size(), SampleFormat::f32, 3);
  ASSERT_EQ(mono.size(), 2u);
  EXPECT_FLOAT_EQ(mono[0], 0.3f);
  EXPECT_FLOAT_EQ(mono[1], 0.3f);  // (0.6 + 0.3) / 3
}

// A sink that records what the capture thread hands it.
struct Recorded {
  // Guards the fields below, which the capture thread writes and the test thread reads.
  std::mutex m;
  std::vector<std::string> calls;  // "level", "audio N"
  std::vector<float> samples;
  std::vector<float> levels;
  // The test hands the sink away as a unique_ptr, so this flag, set by the sink's destructor, is
  // how it learns that the sink was let go.
  bool destroyed = false;
};

// Keeps its findings in a shared Recorded, which the test still holds after the sink is gone.
struct TestSink : audio::Sink {
  std::shared_ptr<Recorded> r;
  explicit TestSink(std::shared_ptr<Recorded> r) : r(std::move(r)) {}
  ~TestSink() override {
    std::lock_guard l(r->m);
    r->destroyed = true;
  }
  void audio(std::vector<float> s) override {
    std::lock_guard l(r->m);
    r->calls.push_back(fmt::format("audio {}", s.size()));
    r->samples.insert(r->samples.end(), s.begin(), s.end());
  }
  void level(float rms) override {
    std::lock_guard l(r->m);
    r->calls.push_back("level");
    r->levels.push_back(rms);
  }
};

TEST(Capture, StartFailuresCarryTheirTexts) {
  struct Case {
    FakeOptions options;
    std::string text;
  };
  // Starts from the default options and applies one change, so each row fails for a single reason.
  auto with = [](auto change) {
    FakeOptions o;
    change(o);
    return o;
  };
  // The config and play errors get a prefix saying what failed, whereas a build error is passed on
  // as it stands.
  std::vector<Case> cases{
      {with([](FakeOptions& o) { o.has_device = false; }), "no microphone found"},
      {with([](FakeOptions& o) { o.config_error = "device busy"; }), "couldn't read microphone config: device busy"},
      {with([](FakeOptions& o) { o.config.format = SampleFormat::u8; }), "unsupported sample format u8"},
      {with([](FakeOptions& o) { o.config.format = SampleFormat::i24; }), "unsupported sample format i24"},
      {with([](FakeOptions& o) { o.build_error = "stream rejected"; }), "stream rejected"},
      {with([](FakeOptions& o) { o.play_error = "suspended"; }), "couldn't start microphone: suspended"},
  };
  for (auto& c : cases) {
    FakeHost host(c.options);
    auto rec = std::make_shared<Recorded>();
    auto started = audio::Recording::start(host, std::make_unique<TestSink>(rec));
    ASSERT_FALSE(started.ok()) << c.text;
    EXPECT_EQ(started.error().full(), c.text);
    std::lock_guard l(rec->m);
    EXPECT_TRUE(rec->destroyed) << "the sink is destroyed when the start fails";
    EXPECT_TRUE(rec->calls.empty());
  }
}

TEST(Capture, StereoFortyEightKilohertzDeliversHundredMillisecondChunks) {
  FakeOptions o;
  o.config = Config{SampleFormat::i16, 2, 48000};
  FakeHost host(o);
  auto rec = std::make_shared<Recorded>();
  auto started = audio::Recording::start(host, std::make_unique<TestSink>(rec));
  ASSERT_TRUE(started.ok()) << started.error().full();
  // 20 ms at 48 kHz in stereo is 960 frames or 1920 samples of two bytes each, so bytes.size() / 2
  // below is the sample count.
  auto bytes = encode(tone(440, 0.5, 48000, 0.02, 2), SampleFormat::i16);  // 20 ms buffers
  // 16 buffers of 20 ms make 320 ms, which is three whole chunks and 20 ms over.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(host.deliver(bytes.data(), bytes.size() / 2));
  // Must come before the lock. stop() has the rest delivered and the sink destroyed, and both take
  // the same mutex, so holding it here would block them.
  started->stop();
  std::lock_guard l(rec->m);
  EXPECT_TRUE(rec->destroyed);
  // Three whole chunks of 100 ms and the last 20 ms, each level before its samples.
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"level", "audio 1599", "level", "audio 1600", "level", "audio 1600",
                                                  "level", "audio 320"}));
  // The level is the RMS of the chunk, so a tone of amplitude 0.5 reads about 0.354.
  EXPECT_NEAR(rec->levels[0], 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_FALSE(host.playing());
}

TEST(Capture, StopBeforeHundredMillisecondsStillDeliversTheShortChunk) {
  FakeHost host;
  auto rec = std::make_shared<Recorded>();
  auto started = audio::Recording::start(host, std::make_unique<TestSink>(rec));
  ASSERT_TRUE(started.ok());
  // 480 samples go in and 480 come out, so the default fake microphone already runs at 16 kHz in
  // mono. They last 30 ms, well below a whole chunk.
  ASSERT_TRUE(host.deliver_f32(std::vector<float>(480, 0.1f)));
  started->stop();
  std::lock_guard l(rec->m);
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"level", "audio 480"}));
}

// Ending the audio hands everything captured so far to the sink and lets the sink go before
// the microphone is closed; stop() closes it after. Either end alone, or both twice, is fine.
TEST(Capture, EndingTheAudioFirstLeavesTheMicrophoneToStop) {
  FakeHost host;
  auto rec = std::make_shared<Recorded>();
  auto started = audio::Recording::start(host, std::make_unique<TestSink>(rec));
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(host.deliver_f32(std::vector<float>(1600, 0.1f)));
  // 25 ms that do not fill a chunk. They reach the sink because end_audio() hands over what is
  // left.
  ASSERT_TRUE(host.deliver_f32(std::vector<float>(400, 0.1f)));
  started->end_audio();
  {
    // Held just inside this block, so the mutex is free again when the calls below end the
    // recording a second time.
    std::lock_guard l(rec->m);
    EXPECT_EQ(rec->calls, (std::vector<std::string>{"level", "audio 1600", "level", "audio 400"}));
    EXPECT_TRUE(rec->destroyed);
  }
  started->end_audio();
  started->stop();
  started->stop();
  EXPECT_FALSE(host.playing());
  std::lock_guard l(rec->m);
  // 1600 + 400: ending twice delivered nothing twice.
  EXPECT_EQ(rec->samples.size(), 2000u);
}

TEST(Capture, StopWithNothingCapturedCallsTheSinkNever) {
  FakeHost host;
  auto rec = std::make_shared<Recorded>();
  auto started = audio::Recording::start(host, std::make_unique<TestSink>(rec));
  ASSERT_TRUE(started.ok());
  started->stop();
  std::lock_guard l(rec->m);
  // Not even a level or an empty chunk is sent when no samples came in.
  EXPECT_TRUE(rec->calls.empty());
  EXPECT_TRUE(rec->destroyed);
}

TEST(Capture, StreamErrorsAreLoggedAndCaptureGoesOn) {
  FakeHost host;
  auto rec = std::make_shared<Recorded>();
  auto started = audio::Recording::start(host, std::make_unique<TestSink>(rec));
  ASSERT_TRUE(started.ok());
  // True means that the stream had an error handler to take it. The full chunk sent afterwards
  // shows that capture is still running.
  EXPECT_TRUE(host.raise_error("buffer overrun"));
  ASSERT_TRUE(host.deliver_f32(std::vector<float>(1600, 0.1f)));
  started->stop();
  std::lock_guard l(rec->m);
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"level", "audio 1600"}));
}

TEST(Capture, FedFromAWavFileEveryCapturedSampleArrivesBeforeStopReturns) {
  // A generated tone written as a 44.1 kHz mono WAV, read back and played by the fake device.
  auto path = std::filesystem::temp_directory_path() / fmt::format("mivona-capture-{}.wav", ::getpid());
  // The process id in the name keeps test programs running side by side from writing over each
  // other's file.
  ASSERT_TRUE(platform::microphone::fake::write_wav(path, tone(440, 0.5, 44100, 1.0), 44100, 1).ok());
  auto wav = platform::microphone::fake::read_wav(path);
  // Removed before the result is checked, so a failed read does not leave the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(wav.ok()) << wav.error().full();
  EXPECT_EQ(wav->config.sample_rate, 44100u);
  FakeOptions o;
  o.config = wav->config;
  o.feed = wav->samples;
  // Buffers of 1024 do not line up with the 4410 samples in 100 ms, so chunks have to be cut in
  // the middle of a buffer.
  o.buffer_samples = 1024;
  FakeHost host(o);
  auto rec = std::make_shared<Recorded>();
  auto started = audio::Recording::start(host, std::make_unique<TestSink>(rec));
  ASSERT_TRUE(started.ok());
  // Waits until the device has played the whole file, because stopping sooner would cut the tone
  // short.
  host.wait_fed();
  started->stop();
  std::lock_guard l(rec->m);
  audio::Resampler whole(44100);
  // wav->samples holds raw bytes, two for each sample.
  auto mono = audio::to_mono(wav->samples.data(), wav->samples.size() / 2, SampleFormat::i16, 1);
  // Resampling chunk by chunk must give as many samples as resampling in one piece. A chunk lost
  // at the stop would show here.
  EXPECT_EQ(rec->samples.size(), whole.process(mono).size());
  // Each audio call has a level call before it, so the total is even.
  EXPECT_EQ(rec->calls.size() % 2, 0u);
}

}  // namespace
