// The recordings' track files: what the writer writes and where a reader finds the samples.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "base/wav.hpp"
#include "stores_support.hpp"
#include "wav_support.hpp"

namespace {

namespace fs = std::filesystem;
using stores_test::read_file;
using stores_test::write_file;
using wav_test::i16_at;
using wav_test::le32;
using wav_test::u32_at;
using wav_test::wav_bytes;

TEST(TrackFile, SamplesAreCutTowardZeroAndTheFinishedHeaderCountsThem) {
  stores_test::TempDir dir;
  auto wav = mivona::wav::Writer::create(dir.path() / "you.wav");
  ASSERT_TRUE(wav);
  EXPECT_EQ(fs::file_size(dir.path() / "you.wav"), 44u);
  ASSERT_TRUE((*wav)->write(std::vector<float>{1.5f, -2.0f, NAN, 0.25f, 0.5f, -1.0f}));
  // With the six above this makes 16000 samples, or 32000 data bytes. The file is then 32044
  // bytes, and the RIFF size, which leaves out the first 8, is 32036.
  ASSERT_TRUE((*wav)->write(std::vector<float>(16000 - 6, 0.0f)));
  ASSERT_TRUE((*wav)->finish());
  std::string bytes = read_file(dir.path() / "you.wav");
  ASSERT_EQ(bytes.size(), 32044u);
  EXPECT_EQ(u32_at(bytes, 4), 32036u);
  EXPECT_EQ(u32_at(bytes, 40), 32000u);
  const int16_t expected[] = {32767, -32767, 0, 8191, 16383, -32767};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(i16_at(bytes, 44 + 2 * i), expected[i]) << "sample " << i;
}

TEST(TrackFile, WhereTheSamplesLieIsFoundFromTheHeaderOrTheFileLength) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<uint64_t> samples;  // none: "no audio in the file"
  };
  std::vector<int16_t> three(3, 7);
  // A pad byte follows the 3 bytes and isn't counted in the chunk's size; a reader that forgot it
  // would look for the next chunk one byte early.
  std::string odd_list = "LIST" + le32(3) + "abc" + std::string(1, '\0');
  // A sample takes 2 bytes. The unfinished file has 3200 data bytes and a stray one, which gives
  // 1600; a size of 1000 is cut to the 6 bytes present, which gives 3.
  const Case cases[] = {
      {"finished", wav_bytes(6, three), 3},
      {"never finished: read to the end", wav_bytes(0, std::vector<int16_t>(1600, 1)) + "x", 1600},
      {"the long form: read to the end", wav_bytes(0xFFFFFFFF, three), 3},
      {"size past the end", wav_bytes(1000, three), 3},
      {"size shorter than the file", wav_bytes(2, three), 1},
      {"an odd chunk and its pad byte skipped", wav_bytes(6, three, odd_list), 3},
      {"only the RIFF header", "RIFF" + le32(0) + "WAVE", std::nullopt},
  };
  stores_test::TempDir dir;
  for (const auto& c : cases) {
    fs::path file = dir.path() / "t.wav";
    write_file(file, c.bytes);
    auto n = mivona::wav::samples(file);
    if (c.samples) {
      ASSERT_TRUE(n) << c.name << ": " << n.error().full();
      EXPECT_EQ(*n, *c.samples) << c.name;
    } else {
      ASSERT_FALSE(n) << c.name;
      EXPECT_EQ(n.error().outer(), "no audio in the file") << c.name;
    }
  }
}
}  // namespace
