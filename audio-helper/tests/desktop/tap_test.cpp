// tap against the real sound server: two players into the null output, one of them excluded by
// its pid, different tones; the tap's 16 kHz stream holds the included tones and not the
// excluded one, follows a player that starts later, and ends with status 0 when its input
// closes or on SIGTERM.
#include <gtest/gtest.h>

#include "audio-helper/tests/desktop/media_files.hpp"
#include "audio-helper/tests/desktop/sound_server.hpp"

namespace {

using helper_test::Child;
using helper_test::kHelper;
using helper_test::tone_power;

size_t samples_in(const std::string& bytes) { return bytes.size() / sizeof(float); }

// The last `n` whole samples of the stream so far.
std::vector<float> last_samples(const std::string& bytes, size_t n) {
  size_t whole = samples_in(bytes);
  n = std::min(n, whole);
  std::vector<float> out(n);
  std::memcpy(out.data(), bytes.data() + (whole - n) * sizeof(float), n * sizeof(float));
  return out;
}

std::vector<float> samples(const std::string& bytes, size_t from, size_t n) {
  std::vector<float> out(n);
  std::memcpy(out.data(), bytes.data() + from * sizeof(float), n * sizeof(float));
  return out;
}

// Whether the latest half second of the stream holds a tone at `hz`.
bool has_tone(const std::string& bytes, double hz) {
  auto s = last_samples(bytes, 8000);
  return s.size() == 8000 && tone_power(s.data(), s.size(), hz) > 0.01;
}

struct TapOnSoundServer : ::testing::Test {
  wav_files::Folder dir;
  // A player of a 48 kHz tone into the null output, playing for longer than any test runs.
  std::unique_ptr<Child> play(int hz) {
    auto path = dir / (std::to_string(hz) + ".wav");
    wav_files::write(path, wav_files::bytes({.rate = 48000}, helper_test::tone(hz, 60, 48000)));
    return std::make_unique<Child>(std::vector<std::string>{helper_test::program("paplay"), "-d", "spk", path});
  }
  // Waits until `player` plays into the server.
  bool playing(Child& player) {
    return helper_test::eventually([&] {
      auto r = helper_test::run({helper_test::program("pactl"), "list", "sink-inputs"});
      return r.out.find("application.process.id = \"" + std::to_string(player.pid()) + "\"") != std::string::npos;
    });
  }
};

TEST_F(TapOnSoundServer, StreamHoldsIncludedTonesNotTheExcludedOneAndFollowsNewPlayers) {
  SKIP_WITHOUT_SOUND_SERVER();
  auto excluded = play(440);
  auto included = play(1000);
  ASSERT_TRUE(playing(*excluded) && playing(*included));

  Child tap({kHelper, "tap", std::to_string(::getpid()), std::to_string(excluded->pid())});
  // The server renders ahead in blocks of its own choosing: the tone shows up once the first
  // block arrives. Tones are found at their frequency when read as 16 kHz samples, so the
  // stream's rate is 16 kHz.
  EXPECT_TRUE(tap.out_until([](const std::string& out) { return has_tone(out, 1000); })) << tap.err();

  // A player that starts while the tap runs is taken up.
  auto later = play(1500);
  ASSERT_TRUE(playing(*later));
  EXPECT_TRUE(tap.out_until([](const std::string& out) { return has_tone(out, 1500); })) << tap.err();

  // The excluded player was never heard, from the first sample to the last.
  std::string all = tap.out();
  for (size_t at = 0; at + 8000 <= samples_in(all); at += 8000) {
    auto s = samples(all, at, 8000);
    // A captured 440 Hz player gives about 0.06; the onsets of the other tones leak far less.
    EXPECT_LT(tone_power(s.data(), s.size(), 440), 1e-3) << "at sample " << at;
  }

  tap.close_input();
  EXPECT_EQ(tap.wait_for(std::chrono::seconds(10)), std::optional<int>(0));
  EXPECT_EQ(tap.err(), "");
}

TEST_F(TapOnSoundServer, EndsWithStatusZeroOnSigtermAndOnInputClosedAtOnce) {
  SKIP_WITHOUT_SOUND_SERVER();
  auto player = play(1000);
  ASSERT_TRUE(playing(*player));
  {
    Child tap({kHelper, "tap", std::to_string(::getpid())});
    ASSERT_TRUE(tap.out_until([](const std::string& out) { return samples_in(out) >= 1600; })) << tap.err();
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait_for(std::chrono::seconds(10)), std::optional<int>(0));
  }
  {
    Child tap({kHelper, "tap"});
    tap.close_input();
    EXPECT_EQ(tap.wait_for(std::chrono::seconds(10)), std::optional<int>(0));
    EXPECT_EQ(tap.err(), "");
  }
}

TEST(TapWithoutSoundServer, FailsWithTheTapLineAndWritesNoSamples) {
  auto r = helper_test::run({kHelper, "tap", "1"}, {"PULSE_SERVER=unix:/nonexistent/mivona-test-socket"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mivona-audio: couldn't create the system audio tap (is the sound server running?)\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
