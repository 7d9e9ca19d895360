// WAV files made byte by byte for the tests, and a private folder for them.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace wav_files {

// The defaults make a mono 16-bit PCM file at 16 kHz. Tests name the fields they change in
// designated initializers, which have to follow the order of declaration, so moving a field can
// break them.
struct Shape {
  uint16_t tag = 1;  // 1 PCM, 3 float, 0xFFFE extensible
  // Written only when tag is 0xFFFE.
  uint16_t sub_tag = 1;
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t bits = 16;
  std::optional<uint32_t> data_size;  // what the header says; the real size when absent
  // Ids are written as they stand, so each has to be four characters long; bytes() adds the size
  // and the padding.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> chunks_before_data;  // besides "fmt "
};

// Appends the low `bytes` bytes of v, lowest first: put(b, 0x1234, 2) adds 34 12.
inline void put(std::vector<uint8_t>& b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A file's bytes holding `samples` (interleaved) in the shape's encoding.
inline std::vector<uint8_t> bytes(const Shape& s, const std::vector<float>& samples) {
  std::vector<uint8_t> data;
  for (float v : samples) {
    if (s.tag == 3 || (s.tag == 0xFFFE && s.sub_tag == 3)) {
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      put(data, bits, 4);
    } else if (s.bits == 16) {
      // Full scale is 32767, so that 1.0 fits; 0.5 becomes 16383, a rounding the tests' tolerances
      // allow for.
      put(data, uint16_t(int16_t(v * 32767)), 2);
    } else if (s.bits == 24) {
      put(data, uint32_t(int32_t(v * 8388607)), 3);
    } else if (s.bits == 8) {
      // 8-bit samples are unsigned around 128: 0 is stored as 128 and -1.0 as 1.
      put(data, uint8_t(int(v * 127) + 128), 1);
    } else {
      // The product is taken in double because a float can't hold 2147483647: it would round up,
      // and 1.0 would overflow the int32_t.
      put(data, uint32_t(int32_t(double(v) * 2147483647.0)), 4);
    }
  }
  std::vector<uint8_t> fmt;
  put(fmt, s.tag, 2);
  put(fmt, s.channels, 2);
  put(fmt, s.rate, 4);
  put(fmt, uint64_t(s.rate) * s.channels * s.bits / 8, 4);
  put(fmt, s.channels * s.bits / 8, 2);
  put(fmt, s.bits, 2);
  if (s.tag == 0xFFFE) {
    // The extension's fields bring the sub-format to byte 24 of the chunk (16 + 2 + 2 + 4).
    put(fmt, 22, 2);
    put(fmt, s.bits, 2);
    put(fmt, 0, 4);
    put(fmt, s.sub_tag, 2);
    for (int i = 0; i < 14; ++i) fmt.push_back(0);
  }
  std::vector<uint8_t> body = {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  put(body, fmt.size(), 4);
  body.insert(body.end(), fmt.begin(), fmt.end());
  for (const auto& [id, content] : s.chunks_before_data) {
    body.insert(body.end(), id.begin(), id.end());
    put(body, content.size(), 4);
    body.insert(body.end(), content.begin(), content.end());
    // The padding byte isn't counted in the chunk's stated size.
    if (content.size() & 1) body.push_back(0);
  }
  body.insert(body.end(), {'d', 'a', 't', 'a'});
  // Only the stated size changes with data_size; the samples are written in full either way.
  put(body, s.data_size.value_or(uint32_t(data.size())), 4);
  body.insert(body.end(), data.begin(), data.end());
  std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
  put(file, body.size(), 4);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// Replaces what the file held, so cases can reuse one path; the stream closes at the end of the
// statement, before anyone reads the file.
inline void write(const std::filesystem::path& p, const std::vector<uint8_t>& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A private folder, removed with its contents at the end of the test.
struct Folder {
  std::filesystem::path path;
  Folder() {
    // mkdtemp writes the final name over the X's, so it needs a string it can change.
    std::string t = (std::filesystem::temp_directory_path() / "mivona-audio-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Folder() {
    // With an error code remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

}  // namespace wav_files
