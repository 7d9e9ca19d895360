// decode and export on media files in memory: which failure line each failure gives, that a
// file that can't be read to its end fails, how tracks are mixed, and that outputs replace old
// files without ever writing through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "audio-helper/decode.hpp"
#include "audio-helper/export.hpp"
#include "audio-helper/platform/media/fake/fake_media.hpp"
#include "audio-helper/tests/unit/wav_files.hpp"
#include "base/wav.hpp"

namespace {

using helper::platform::media::fake::FakeFile;
using helper::platform::media::fake::FakeMedia;

// A failed open is recorded and gives an empty vector, so the caller's own comparison still runs.
// The buffer has one float per frame, which fits mono files only.
std::vector<float> read_wav(const std::string& path) {
  auto r = mivona::wav::Reader::open(path);
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return {};
  std::vector<float> out(size_t((*r)->frames()));
  auto n = (*r)->read(out.data(), out.size());
  EXPECT_TRUE(n.ok());
  return out;
}

TEST(Decode, WritesEveryDecodedSampleAsA16kMonoWav) {
  wav_files::Folder dir;
  FakeMedia media;
  // The empty chunk in the middle must not be taken for the end of the file, or the last sample
  // would be lost.
  media.files["in.mp3"] = FakeFile{.chunks = {{16384, -16384}, {}, {8192}}};
  ASSERT_TRUE(helper::decode::decode(media, "in.mp3", dir / "out.wav").ok());
  auto r = mivona::wav::Reader::open(dir / "out.wav");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->format().sample_rate, 16000u);
  EXPECT_EQ((*r)->format().channels, 1);
  EXPECT_EQ((*r)->format().bits, 16);
  // Samples are scaled by 32768, so 16384 becomes 0.5 and 8192 becomes 0.25. These fractions are
  // exact in binary, which is why plain equality works.
  EXPECT_EQ(read_wav(dir / "out.wav"), std::vector<float>({0.5f, -0.5f, 0.25f}));
}

// The last case hands out three good samples before its error, so decode has to report the error
// even though it already has something to write.
TEST(Decode, FailuresGiveTheirLineAndAFileCutShortIsNeverPassedOffAsWhole) {
  struct Case {
    const char* name;
    FakeFile file;
    const char* want;
  } cases[] = {
      {"no audio track", FakeFile{.has_audio = false}, "no audio track in in.m4a"},
      {"unreadable", FakeFile{.readable = false}, "couldn't read in.m4a: No such file or directory"},
      {"read fails part-way", FakeFile{.chunks = {{1, 2, 3}}, .error_after = "the file ends early"},
       "couldn't decode in.m4a: the file ends early"},
  };
  for (const auto& c : cases) {
    wav_files::Folder dir;
    FakeMedia media;
    // The input's name is only a key into the fake's files, while the output is a real path in the
    // test's folder.
    media.files["in.m4a"] = c.file;
    auto s = helper::decode::decode(media, "in.m4a", dir / "out.wav");
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().outer(), c.want) << c.name;
  }
}

TEST(Decode, ReplacesAnOldOutputAndNeverWritesThroughALink) {
  wav_files::Folder dir;
  FakeMedia media;
  media.files["in.mp3"] = FakeFile{.chunks = {{100}}};
  wav_files::write(dir / "victim", {'k', 'e', 'e', 'p'});
  std::filesystem::create_symlink(dir / "victim", dir / "out.wav");
  ASSERT_TRUE(helper::decode::decode(media, "in.mp3", dir / "out.wav").ok());
  EXPECT_EQ(wav_files::read(dir / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "out.wav"));
  EXPECT_EQ(read_wav(dir / "out.wav").size(), 1u);
  // The replaced file must be readable and writable by its owner alone; the mask keeps just the
  // permission bits of the mode.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "out.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Inputs that hand out their samples in reads of a given size, then end or fail.
struct ScriptedInput : helper::mix::Input {
  std::vector<float> samples;
  // The most samples one read returns, however many the caller asks for.
  size_t chunk;
  // Given in place of the end of input, once every sample has been handed out.
  std::optional<std::string> error_at_end;
  size_t at = 0;
  ScriptedInput(std::vector<float> s, size_t p, std::optional<std::string> e = std::nullopt)
      : samples(std::move(s)), chunk(p), error_at_end(std::move(e)) {}
  // Zero means the end. An input of four samples with a chunk of 3 answers large requests with 3,
  // 1 and then 0, so a caller can't take a short read for the end.
  mivona::Result<size_t> read(float* out, size_t count) override {
    if (at == samples.size()) {
      if (error_at_end) return mivona::Error(*error_at_end);
      return size_t{0};
    }
    size_t n = std::min({count, chunk, samples.size() - at});
    std::copy_n(samples.begin() + long(at), n, out);
    at += n;
    return n;
  }
};

struct Collected : helper::mix::Output {
  std::vector<float> samples;
  // The size of each write in order, kept so that a test can check the mix goes out in blocks of
  // limited size.
  std::vector<size_t> writes;
  mivona::Status write(const float* s, size_t n) override {
    samples.insert(samples.end(), s, s + n);
    writes.push_back(n);
    return {};
  }
};

TEST(ExportMix, SumsAlignedTracksClampsAndRunsAsLongAsTheLongest) {
  constexpr size_t B = helper::mix::kBlockFrames;
  struct Case {
    const char* name;
    std::vector<std::pair<std::vector<float>, size_t>> inputs;  // samples, read size
    std::vector<float> want_head;                              // the first samples of the mix
    size_t want_length;
  } cases[] = {
      {"lengths differ", {{std::vector<float>(B + 10, 0.25f), B}, {std::vector<float>(4, 0.5f), B}},
       {0.75f, 0.75f, 0.75f, 0.75f, 0.25f}, B + 10},
      {"beyond full scale is limited", {{{0.9f, -0.9f, 0.5f}, B}, {{0.9f, -0.9f, -0.75f}, B}}, {1.0f, -1.0f, -0.25f}, 3},
      // Short reads must not shift one track against the other.
      {"short reads", {{{0.1f, 0.2f, 0.3f, 0.4f}, 1}, {{0.1f, 0.2f, 0.3f, 0.4f}, 3}}, {0.2f, 0.4f, 0.6f, 0.8f}, 4},
      {"nothing at all", {{{}, B}, {{}, B}}, {}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<helper::mix::Input>> inputs;
    std::vector<std::string> paths;
    for (const auto& [samples, chunk] : c.inputs) {
      inputs.push_back(std::make_unique<ScriptedInput>(samples, chunk));
      // Names run parallel to the inputs, t0.wav, t1.wav and so on, since mix takes both lists and
      // matches them by position.
      paths.push_back("t" + std::to_string(paths.size()) + ".wav");
    }
    Collected out;
    ASSERT_TRUE(helper::mix::mix(inputs, paths, out, "out.m4a").ok()) << c.name;
    EXPECT_EQ(out.samples.size(), c.want_length) << c.name;
    // Sums such as 0.1f + 0.2f are rounded, so the comparison allows a few units in the last
    // place.
    for (size_t i = 0; i < c.want_head.size(); ++i) EXPECT_FLOAT_EQ(out.samples[i], c.want_head[i]) << c.name << " #" << i;
    for (size_t n : out.writes) EXPECT_LE(n, B) << c.name;
  }
}

TEST(ExportMix, ReadErrorOnOneTrackFailsTheExport) {
  std::vector<std::unique_ptr<helper::mix::Input>> inputs;
  inputs.push_back(std::make_unique<ScriptedInput>(std::vector<float>(100, 0.1f), 50));
  // This track fails after 10 samples while the other still has 90 to give. The mix must not treat
  // the failure as an early end, and the line must name the second path, not the first.
  inputs.push_back(std::make_unique<ScriptedInput>(std::vector<float>(10, 0.1f), 50, "Input/output error"));
  Collected out;
  auto s = helper::mix::mix(inputs, {"you.wav", "others.wav"}, out, "out.m4a");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().outer(), "couldn't read others.wav: Input/output error");
}

TEST(Export, InputChecksGiveTheirLinesBeforeTheOutputIsTouched) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, wav_files::Shape>> inputs;  // name, shape; "missing.wav" is never written
    const char* want;
  } cases[] = {
      {"stereo first", {{"a.wav", {.channels = 2}}, {"b.wav", {}}}, "expected mono WAVs"},
      {"stereo later", {{"a.wav", {}}, {"b.wav", {.channels = 2}}}, "expected mono WAVs"},
      {"rates differ", {{"a.wav", {}}, {"b.wav", {.rate = 48000}}}, "tracks have different sample rates"},
      {"missing in second place", {{"a.wav", {}}, {"missing.wav", {}}}, "couldn't read {dir}/missing.wav: No such file or directory"},
  };
  for (const auto& c : cases) {
    wav_files::Folder dir;
    std::vector<std::string> paths;
    for (const auto& [name, shape] : c.inputs) {
      // Eight frames whatever the shape: a stereo file gets 16 values.
      if (name != "missing.wav") wav_files::write(dir / name, wav_files::bytes(shape, std::vector<float>(8 * shape.channels, 0.1f)));
      paths.push_back(dir / name);
    }
    // The old output must survive each failed check, so the inputs have to be checked before the
    // output is replaced.
    wav_files::write(dir / "out.m4a", {'o', 'l', 'd'});
    FakeMedia media;
    auto s = helper::mix::export_tracks(media, dir / "out.m4a", paths);
    ASSERT_FALSE(s.ok()) << c.name;
    std::string want = c.want;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.path.string());
    EXPECT_EQ(s.error().outer(), want) << c.name;
    EXPECT_EQ(wav_files::read(dir / "out.m4a"), "old") << c.name;
  }
}

// Both tracks are 48 kHz, which tells a rate taken from the tracks apart from a fixed 16 kHz.
TEST(Export, MixesTheTracksAtTheFirstTracksRateAnd32kbit) {
  wav_files::Folder dir;
  wav_files::write(dir / "you.wav", wav_files::bytes({.rate = 48000}, std::vector<float>(20000, 0.25f)));
  // The header gives a data size of 0 although five samples follow. They still have to be mixed
  // in, as the checks on samples 4 and 5 show.
  wav_files::write(dir / "others.wav", wav_files::bytes({.rate = 48000, .data_size = 0}, std::vector<float>(5, 0.25f)));
  FakeMedia media;
  ASSERT_TRUE(helper::mix::export_tracks(media, dir / "out.m4a", {dir / "you.wav", dir / "others.wav"}).ok());
  const auto& e = media.encoded[dir / "out.m4a"];
  EXPECT_TRUE(e.finished);
  EXPECT_EQ(e.sample_rate, 48000u);
  EXPECT_EQ(e.bit_rate, 32000u);
  ASSERT_EQ(e.samples.size(), 20000u);
  // Sample 4 is the last one both tracks have, 0.25 + 0.25; from sample 5 on only the longer track
  // is left.
  EXPECT_NEAR(e.samples[4], 0.5f, 1e-3);
  EXPECT_NEAR(e.samples[5], 0.25f, 1e-3);
}

TEST(Export, WriteFailureNamesTheOutput) {
  wav_files::Folder dir;
  wav_files::write(dir / "you.wav", wav_files::bytes({}, std::vector<float>(10, 0.25f)));
  FakeMedia media;
  // Makes the fake encoder's writes fail with this text, which has to end up behind the output's
  // path in the error line.
  media.fail_writes_with = "No space left on device";
  auto s = helper::mix::export_tracks(media, dir / "out.m4a", {dir / "you.wav"});
  ASSERT_FALSE(s.ok());
  // The slash binds tighter than the plus, so the path is joined first and then put into the
  // message.
  EXPECT_EQ(s.error().outer(), "couldn't write " + dir / "out.m4a" + ": No space left on device");
}

}  // namespace
