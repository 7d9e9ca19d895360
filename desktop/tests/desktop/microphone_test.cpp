// Capture through a real PulseAudio server: the desktop session's default source is the
// monitor of the null sink "spk", so whatever plays into "spk" is what the microphone hears.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/audio.hpp"
#include "platform/microphone/fake/fake_microphone.hpp"
#include "platform/microphone/linux/pulse_microphone.hpp"
#include "platform/sound/linux/pulse_sound.hpp"
#include "tests/unit/desktop_dictation_fixture.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct Chunks : audio::Sink {
  struct Seen {
    std::mutex m;
    std::vector<size_t> sizes;
    std::vector<float> levels;
  };
  std::shared_ptr<Seen> seen;
  explicit Chunks(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
  void audio(std::vector<float> s) override {
    std::lock_guard l(seen->m);
    seen->sizes.push_back(s.size());
  }
  void level(float rms) override {
    std::lock_guard l(seen->m);
    seen->levels.push_back(rms);
  }
};

// Writes a 16-bit stereo WAV of a tone.
std::filesystem::path tone_wav(uint32_t rate, double seconds) {
  namespace fake = platform::microphone::fake;
  auto path = std::filesystem::temp_directory_path() / fmt::format("mivona-tone-{}.wav", ::getpid());
  EXPECT_TRUE(fake::write_wav(path, fake::tone(440, 0.5, rate, seconds, 2), rate, 2).ok());
  return path;
}

// Runs a program by absolute path and waits for it.
int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::shared_ptr<platform::microphone::Host> host_or_skip() {
  auto host = platform::microphone::pulse::host("mivona-tests");
  return host;
}

TEST(PulseMicrophone, DefaultSourceIsTheNullSinkMonitorAtItsOwnRate) {
  auto host = host_or_skip();
  auto device = host->default_input_device();
  if (!device) GTEST_SKIP() << "no PulseAudio server in this session";
  auto config = device->default_input_config();
  ASSERT_TRUE(config.ok()) << config.error().full();
  EXPECT_GT(config->sample_rate, 0u);
  EXPECT_GE(config->channels, 1u);
}

TEST(PulseMicrophone, PlayedToneArrivesInHundredMillisecondChunksResampledToSixteenKilohertz) {
  auto host = host_or_skip();
  auto device = host->default_input_device();
  if (!device) GTEST_SKIP() << "no PulseAudio server in this session";
  auto config = device->default_input_config();
  ASSERT_TRUE(config.ok());
  const uint32_t rate = config->sample_rate;

  auto seen = std::make_shared<Chunks::Seen>();
  auto capture = audio::Recording::start(*host, std::make_unique<Chunks>(seen));
  ASSERT_TRUE(capture.ok()) << capture.error().full();
  auto wav = tone_wav(rate, 1.5);
  EXPECT_EQ(run({"/usr/bin/paplay", "--device=spk", wav.string()}), 0);
  // The capture ran all the while the tone played (paplay returns once it has been played),
  // so at least its 1.5 s arrive, however late the monitor hands them over.
  auto all_played = [&] {
    std::lock_guard l(seen->m);
    return seen->sizes.size() >= 15;
  };
  for (int i = 0; i < 100 && !all_played(); ++i) std::this_thread::sleep_for(100ms);
  capture->stop();
  std::filesystem::remove(wav);

  std::lock_guard l(seen->m);
  ASSERT_GE(seen->sizes.size(), 10u) << "1.5 s of tone in 100 ms chunks";
  ASSERT_EQ(seen->sizes.size(), seen->levels.size());
  // A chunk holds at least 100 ms at the device rate; the server hands over 20 ms fragments,
  // so every chunk but the last holds exactly 100 ms and gives 1,600 samples after the first.
  audio::Resampler expected(rate);
  std::vector<float> hundred_ms(rate / 10, 0.0f);
  EXPECT_EQ(seen->sizes[0], expected.process(hundred_ms).size());
  for (size_t i = 1; i + 1 < seen->sizes.size(); ++i) EXPECT_EQ(seen->sizes[i], expected.process(hundred_ms).size()) << i;
  // The tone was heard: its RMS is 0.5 / sqrt(2) on both channels, so on their mix too.
  float loudest = *std::max_element(seen->levels.begin(), seen->levels.end());
  EXPECT_NEAR(loudest, 0.3536f, 0.03f);
}

TEST(PulseSound, ThemeSoundsPlayIntoTheDefaultSink) {
  for (const char* name : {"Tink", "Pop", "Basso"})
    EXPECT_FALSE(platform::sound::pulse::theme_file(name).empty()) << name;
  EXPECT_TRUE(platform::sound::pulse::theme_file("../../etc/passwd").empty());
  EXPECT_TRUE(platform::sound::pulse::theme_file("no-such-sound").empty());

  auto host = host_or_skip();
  if (!host->default_input_device()) GTEST_SKIP() << "no PulseAudio server in this session";
  auto seen = std::make_shared<Chunks::Seen>();
  auto capture = audio::Recording::start(*host, std::make_unique<Chunks>(seen));
  ASSERT_TRUE(capture.ok());
  auto player = platform::sound::pulse::player("mivona-tests");
  ASSERT_TRUE(player->play("Basso").ok());
  EXPECT_FALSE(player->play("no-such-sound").ok());
  // The sound plays on the player's own thread; wait until the microphone heard it.
  auto heard = [&] {
    std::lock_guard l(seen->m);
    return !seen->levels.empty() && *std::max_element(seen->levels.begin(), seen->levels.end()) > 0.01f;
  };
  for (int i = 0; i < 50 && !heard(); ++i) std::this_thread::sleep_for(100ms);
  capture->stop();
  EXPECT_TRUE(heard()) << "the sound was not heard";
}

}  // namespace

// A whole dictation on the real microphone: the press streams the monitor's audio to the
// engine page as stream-0 frames of 16 kHz samples, the release stops capture and sends "stop".
namespace {

struct RealMicrophone : testing_dictation::Fixture {
  void SetUp() override {
    Fixture::SetUp();
    auto host = platform::microphone::pulse::host("mivona-tests");
    if (!host->default_input_device()) GTEST_SKIP() << "no PulseAudio server in this session";
    app.facilities().install<platform::microphone::Host>(host);  // the real back end in the fake's place
  }
};

TEST_F(RealMicrophone, DictationStreamsTheMicrophoneToTheEngineAsSixteenKilohertzFrames) {
  dictation::on_press(app);
  ASSERT_EQ(phase(), dictation::Phase::recording);
  auto wav = tone_wav(44100, 1.0);
  EXPECT_EQ(run({"/usr/bin/paplay", "--device=spk", wav.string()}), 0);
  std::filesystem::remove(wav);
  size_t frames = 0, samples = 0;
  auto count_frames = [&] {
    frames = samples = 0;
    for (const auto& line : traffic()) {
      unsigned stream = 0;
      size_t n = 0;
      if (std::sscanf(line.c_str(), "frame %u %zu", &stream, &n) == 2) {
        EXPECT_EQ(stream, 0u);
        ++frames;
        samples += n;
      }
    }
  };
  // Capture ran all the while the tone played, so its second reaches the engine however late
  // the monitor hands it over; the release comes after it.
  EXPECT_TRUE(eventually([&] {
    count_frames();
    return samples >= 15000;
  }));
  clock->advance(1500ms);
  dictation::on_release(app);
  ASSERT_TRUE(eventually([&] { return !messages_of("stop").empty(); }));
  count_frames();
  EXPECT_GE(frames, 9u);
  EXPECT_GE(samples, 15000u) << "about a second of 16 kHz audio";
  EXPECT_EQ(traffic().back(), R"({"type":"stop","id":0,"cleanup":false})");
  EXPECT_EQ(player->played().front(), "Tink");
}

}  // namespace
