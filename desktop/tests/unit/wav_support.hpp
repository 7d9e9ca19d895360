// Bytes of WAV files for the tests of track files: little-endian fields, and files of our
// header form with any "data" size.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace wav_test {

inline uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}
inline int16_t i16_at(const std::string& bytes, size_t at) {
  return static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}
inline std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
inline std::vector<float> floats_of(const std::vector<uint8_t>& bytes) {
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// A WAV of our header form with `data_size` in its header and these 16-bit samples after it.
inline std::string wav_bytes(uint32_t data_size, const std::vector<int16_t>& samples, std::string extra_chunk = {}) {
  std::string s = "RIFF" + le32(0) + "WAVE" + extra_chunk + "fmt " + le32(16);
  s += std::string("\x01\x00\x01\x00", 4) + le32(16000) + le32(32000) + std::string("\x02\x00\x10\x00", 4);
  s += "data" + le32(data_size);
  for (int16_t v : samples) s += std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
  return s;
}

}  // namespace wav_test
