// Media files for the decode and export tests, made at test time: tones in any container by
// the fixture maker (the FFmpeg libraries), WAV tracks byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audio-helper/tests/desktop/helper_process.hpp"
#include "audio-helper/tests/unit/wav_files.hpp"
#include "base/wav.hpp"

namespace helper_test {

// A file of `seconds` of tones (one audio stream per frequency), or fails the test.
inline void make_media(const std::string& path, double seconds, int rate, int channels, std::vector<int> hz,
                       bool video = false) {
  std::vector<std::string> argv = {kFixtureMaker, path, std::to_string(seconds), std::to_string(rate),
                                   std::to_string(channels)};
  for (int h : hz) argv.push_back(std::to_string(h));
  if (video) argv.push_back("--video");
  auto r = run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

// A tone's samples.
inline std::vector<float> tone(double hz, double seconds, int rate = 16000, float amplitude = 0.5f) {
  std::vector<float> s(size_t(seconds * rate));
  for (size_t i = 0; i < s.size(); ++i) s[i] = amplitude * float(std::sin(2 * M_PI * hz * double(i) / rate));
  return s;
}

// All samples of a WAV file as floats, or fails the test.
inline std::vector<float> wav_samples(const std::string& path) {
  auto r = mivona::wav::Reader::open(path);
  EXPECT_TRUE(r.ok()) << path << ": " << (r.ok() ? "" : r.error().full());
  if (!r.ok()) return {};
  std::vector<float> out(size_t((*r)->frames()));
  auto n = (*r)->read(out.data(), out.size());
  EXPECT_TRUE(n.ok());
  return out;
}

}  // namespace helper_test
