// Reading tracks' WAV files: chunks walked to the data, the encodings read as floats, and the
// files a crash left unfinished read to their end. Writing the decoded file's header.
#include <gtest/gtest.h>

#include "audio-helper/tests/unit/wav_files.hpp"
#include "base/wav.hpp"

namespace {

using mivona::wav::Reader;

// Reads until a read gives 0 samples. With the eleven samples of the layout test the reads are 7,
// then 4, then 0.
std::vector<float> read_all(Reader& r) {
  std::vector<float> out, buf(7);  // an odd size, so reads end mid-way through the data
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    EXPECT_TRUE(n.ok());
    // Returns by hand after a failed read, as the ASSERT macros can't be used in a function that
    // returns a value.
    if (!n.ok() || *n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + long(*n));
  }
}

TEST(WavReading, SamplesAreFoundAndReadInEveryLayout) {
  std::vector<float> samples = {0.0f, 0.5f, -0.5f, 0.25f, -1.0f, 0.75f, 0.125f, -0.125f, 0.0f, 0.5f, -0.25f};
  struct Case {
    const char* name;
    wav_files::Shape shape;
    // Integer formats get about two of their own steps at 8 and 16 bits, since 0.5 is stored as
    // 16383 rather than 16384. Float files keep the exact bits, so their tolerance is 0.
    float tolerance;
  } cases[] = {
      {"16-bit", {}, 1.0f / 16000},
      {"8-bit", {.bits = 8}, 1.0f / 64},
      {"24-bit", {.bits = 24}, 1e-6f},
      {"32-bit", {.bits = 32}, 1e-6f},
      {"float", {.tag = 3, .bits = 32}, 0},
      {"extensible float", {.tag = 0xFFFE, .sub_tag = 3, .bits = 32}, 0},
      {"a list chunk and an odd-sized chunk before the data",
       {.chunks_before_data = {{"LIST", std::vector<uint8_t>(30, 'x')}, {"junk", std::vector<uint8_t>(5, 0)}}},
       1.0f / 16000},
  };
  wav_files::Folder dir;
  for (const auto& c : cases) {
    auto path = dir / "t.wav";
    wav_files::write(path, wav_files::bytes(c.shape, samples));
    auto r = Reader::open(path);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full();
    EXPECT_EQ((*r)->format().channels, 1) << c.name;
    EXPECT_EQ((*r)->format().sample_rate, 16000u) << c.name;
    // Frames equal samples only because each case is mono.
    EXPECT_EQ((*r)->frames(), samples.size()) << c.name;
    auto got = read_all(**r);
    ASSERT_EQ(got.size(), samples.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], samples[i], c.tolerance) << c.name << " #" << i;
  }
}

TEST(WavReading, UnfinishedFilesAreReadToTheirEnd) {
  // 1001 samples make 2002 bytes, far below the 1,000,000 that one case states.
  std::vector<float> samples(1001, 0.25f);
  struct Case {
    const char* name;
    uint32_t stated;
  } cases[] = {
      {"size never written", 0},
      {"size left at its maximum", 0xFFFFFFFFu},
      {"size beyond the end of the file", 1'000'000},
  };
  wav_files::Folder dir;
  for (const auto& c : cases) {
    auto path = dir / "t.wav";
    auto b = wav_files::bytes({.data_size = c.stated}, samples);
    b.push_back(0x12);  // half a sample at the end, as a crash mid-write leaves it
    wav_files::write(path, b);
    auto r = Reader::open(path);
    ASSERT_TRUE(r.ok()) << c.name;
    // 2003 bytes follow the header whatever size it states: 1001 whole samples, with the odd last
    // byte left out.
    EXPECT_EQ(read_all(**r).size(), samples.size()) << c.name;
  }
}

TEST(WavReading, FilesThatAreNotTracksFailWithAReason) {
  wav_files::Folder dir;
  // A complete file without samples is 44 bytes: 12 of RIFF header, 24 of format chunk and 8 of
  // data chunk header. Cutting it at 36 therefore removes exactly the data chunk.
  auto whole = wav_files::bytes({}, {});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* want;
  } cases[] = {
      {"text", {'h', 'e', 'l', 'l', 'o'}, "not a WAV file"},
      {"no data chunk", std::vector<uint8_t>(whole.begin(), whole.begin() + 36),
       "it has no audio data"},
      {"an encoding we don't read", wav_files::bytes({.tag = 2}, {0.0f}), "unsupported sample format 2 with 16 bits"},
  };
  for (const auto& c : cases) {
    wav_files::write(dir / "t.wav", c.bytes);
    auto r = Reader::open(dir / "t.wav");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().full(), c.want) << c.name;
  }
  // Failures of the file system come through in the system's own words, and a directory is already
  // refused by open().
  EXPECT_EQ(Reader::open(dir / "missing.wav").error().full(), "No such file or directory");
  EXPECT_EQ(Reader::open(dir.path.string()).error().full(), "Is a directory");
}

TEST(WavWriting, HeaderStatesTheSizesAndMarksOversizedDataAsReadToTheEnd) {
  auto h = mivona::wav::pcm16_header(16000, 10);
  ASSERT_EQ(h.size(), 44u);
  // Holds h by reference, so after h is assigned again below it reads the second header.
  auto u32 = [&](size_t at) { return uint32_t(h[at]) | uint32_t(h[at + 1]) << 8 | uint32_t(h[at + 2]) << 16 | uint32_t(h[at + 3]) << 24; };
  // Ten samples are 20 bytes of data, and 36 header bytes follow the RIFF size field: 56.
  EXPECT_EQ(u32(4), 56u);
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(u32(40), 20u);
  // 3,000,000,000 samples take 6,000,000,000 bytes, more than 32 bits can state. Both sizes have
  // to become the maximum, not the wrapped remainder.
  h = mivona::wav::pcm16_header(16000, 3'000'000'000ull);
  EXPECT_EQ(u32(4), 0xFFFFFFFFu);
  EXPECT_EQ(u32(40), 0xFFFFFFFFu);
}

}  // namespace
