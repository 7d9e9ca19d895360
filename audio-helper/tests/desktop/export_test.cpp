// export with the real AAC encoder: the mix decodes back to the longest track's length with
// each track where it belongs, the container is MPEG-4 audio, and every failure gives its
// exact line with the output left alone.
#include <gtest/gtest.h>

#include <fstream>

#include "audio-helper/tests/desktop/media_files.hpp"

namespace {

using helper_test::kHelper;
using helper_test::run;
using helper_test::tone;
using helper_test::tone_power;

// The samples go into the file unchanged, so they have to fit the shape: tone() makes 16000 values
// a second by default, and a stereo shape needs twice as many values for the same duration.
void write_track(const std::string& path, const std::vector<float>& samples, wav_files::Shape shape = {}) {
  wav_files::write(path, wav_files::bytes(shape, samples));
}

TEST(ExportFiles, MixDecodesBackToTheLongestTrackWithEachTrackInPlace) {
  wav_files::Folder dir;
  write_track(dir / "you.wav", tone(440, 10));
  write_track(dir / "others.wav", tone(1000, 4));
  auto r = run({kHelper, "export", dir / "out.m4a", dir / "you.wav", dir / "others.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Joining both streams checks in one go that a successful export prints nothing at all.
  EXPECT_EQ(r.out + r.err, "");
  // An MPEG-4 file opens with a four-byte box size, skipped here, then the box type "ftyp" and the
  // major brand "M4A " with its trailing space.
  EXPECT_EQ(wav_files::read(dir / "out.m4a").substr(4, 8), "ftypM4A ");

  ASSERT_EQ(run({kHelper, "decode", dir / "out.m4a", dir / "back.wav"}).status, 0);
  auto s = helper_test::wav_samples(dir / "back.wav");
  // 10 s at 16 kHz is 160000 samples; tracks laid end to end would give 14 s, or 224000.
  EXPECT_NEAR(double(s.size()), 160000.0, 1024.0);  // within one AAC frame
  // The expectation above doesn't stop the test, but the raw pointers below read up to sample
  // 112000, so a short result has to end it here.
  ASSERT_GT(s.size(), 150000u);
  // This window is the second from 1 s to 2 s. A clean tone of amplitude 0.5 has a power of about
  // 0.25, so 0.05 leaves room for what the codec changes.
  EXPECT_GT(tone_power(s.data() + 16000, 16000, 440), 0.05);    // both tracks in the first 4 s
  EXPECT_GT(tone_power(s.data() + 16000, 16000, 1000), 0.05);
  // Sample 96000 is 6 s in, well past sample 64000 where the 4 s track ends.
  EXPECT_GT(tone_power(s.data() + 96000, 16000, 440), 0.05);    // only the longer one after
  EXPECT_LT(tone_power(s.data() + 96000, 16000, 1000), 0.001);
}

TEST(ExportFiles, TrackLeftUnfinishedByACrashIsMixedToItsEnd) {
  wav_files::Folder dir;
  // The header claims the largest possible data size while only 3 s of samples follow, so the
  // expected 48000 samples can only come from the file's real length.
  write_track(dir / "you.wav", tone(440, 3), {.data_size = 0xFFFFFFFFu});
  ASSERT_EQ(run({kHelper, "export", dir / "out.m4a", dir / "you.wav"}).status, 0);
  ASSERT_EQ(run({kHelper, "decode", dir / "out.m4a", dir / "back.wav"}).status, 0);
  EXPECT_NEAR(double(helper_test::wav_samples(dir / "back.wav").size()), 48000.0, 1024.0);
}

TEST(ExportFiles, TracksWithoutFramesGiveAnEmptyFileAndSuccess) {
  wav_files::Folder dir;
  write_track(dir / "you.wav", {});
  write_track(dir / "others.wav", {});
  auto r = run({kHelper, "export", dir / "out.m4a", dir / "you.wav", dir / "others.wav"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "out.m4a"));
}

TEST(ExportFiles, FailuresGiveTheirExactLineAndLeaveTheOutputAlone) {
  struct Case {
    const char* name;
    // Tracks in command-line order. Two names are special to the loop: "missing.wav" is never
    // written and "notes.txt" gets plain text.
    std::vector<std::pair<std::string, wav_files::Shape>> tracks;
    std::string line;  // {dir} stands for the folder
  } cases[] = {
      {"stereo first", {{"a.wav", {.channels = 2}}, {"b.wav", {}}}, "expected mono WAVs"},
      {"stereo later", {{"a.wav", {}}, {"b.wav", {.channels = 2}}}, "expected mono WAVs"},
      {"16 and 48 kHz", {{"a.wav", {}}, {"b.wav", {.rate = 48000}}}, "tracks have different sample rates"},
      {"missing first", {{"missing.wav", {}}, {"b.wav", {}}}, "couldn't read {dir}/missing.wav: No such file or directory"},
      {"missing last", {{"a.wav", {}}, {"b.wav", {}}, {"missing.wav", {}}},
       "couldn't read {dir}/missing.wav: No such file or directory"},
      {"not a WAV", {{"a.wav", {}}, {"notes.txt", {}}}, "couldn't read {dir}/notes.txt: not a WAV file"},
  };
  for (const auto& c : cases) {
    wav_files::Folder dir;
    std::vector<std::string> argv = {kHelper, "export", dir / "out.m4a"};
    for (const auto& [name, shape] : c.tracks) {
      // The duration grows with the channel count so that each channel gets 0.1 s: stereo takes
      // 3200 values for 1600 frames. The temporary stream closes at the end of its statement, so
      // the text is on disk before the helper runs.
      if (name == "notes.txt") std::ofstream(dir / name) << "hello";
      else if (name != "missing.wav") write_track(dir / name, tone(440, 0.1 * shape.channels), shape);
      argv.push_back(dir / name);
    }
    // An earlier output with known content shows whether a failed export touched it.
    wav_files::write(dir / "out.m4a", {'o', 'l', 'd'});
    auto r = run(argv);
    std::string line = c.line;
    // The folder's path is known only at run time, so it replaces the five characters of "{dir}"
    // here.
    if (auto at = line.find("{dir}"); at != std::string::npos) line.replace(at, 5, dir.path.string());
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "mivona-audio: " + line + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(wav_files::read(dir / "out.m4a"), "old") << c.name;
  }
}

TEST(ExportFiles, OutputReplacesALinkNotItsTarget) {
  wav_files::Folder dir;
  write_track(dir / "you.wav", tone(440, 1));
  wav_files::write(dir / "victim", {'k', 'e', 'e', 'p'});
  std::filesystem::create_symlink(dir / "victim", dir / "out.m4a");
  ASSERT_EQ(run({kHelper, "export", dir / "out.m4a", dir / "you.wav"}).status, 0);
  EXPECT_EQ(wav_files::read(dir / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "out.m4a"));
}

}  // namespace
