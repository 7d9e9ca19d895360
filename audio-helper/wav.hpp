// WAV files: reading a track's samples as floats (the recordings' tracks, any PCM or float
// layout) and writing the 16-bit mono 16 kHz file that `decode` produces.
//
// Reading walks the RIFF chunks to "data" instead of assuming a 44-byte header. A "data" size
// of 0 or 0xFFFFFFFF, or one beyond the end of the file, is what a writer that never finished
// leaves behind (a crash during a recording): such a chunk is read to the end of the file, in
// whole frames.
//
// Used by the verbs on the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace helper::wav {

enum class Encoding { pcm, ieee_float };

struct Format {
  Encoding encoding = Encoding::pcm;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits = 0;  // per sample: 8, 16, 24 or 32 for pcm; 32 or 64 for float
};

// Where the samples are: the format and the byte range of the data chunk.
struct Layout {
  Format format;
  uint64_t data_offset = 0;
  uint64_t data_bytes = 0;  // whole frames only
  uint32_t stated_bytes = 0;  // the "data" size as the header gives it
};

// Bytes of the file from an offset: at most `count`, fewer at the end of the file; fails on a
// read error.
using ReadAt = std::function<mivona::Result<std::vector<uint8_t>>(uint64_t offset, size_t count)>;

// Finds the format and the samples of a file of `file_bytes` bytes.
mivona::Result<Layout> locate(const ReadAt& read_at, uint64_t file_bytes);

// A WAV file opened for reading, positioned at its first sample.
class Reader {
 public:
  static mivona::Result<std::unique_ptr<Reader>> open(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const Format& format() const { return layout_.format; }
  uint64_t frames() const;
  // Up to `count` samples (interleaved when there are several channels) as floats in -1..1;
  // 0 at the end of the data.
  mivona::Result<size_t> read(float* out, size_t count);

 private:
  Reader(int fd, Layout layout) : fd_(fd), layout_(layout) {}
  int fd_;
  Layout layout_;
  uint64_t done_ = 0;  // bytes of the data chunk read so far
  std::vector<uint8_t> bytes_;
};

// The 16-bit, mono, 16,000 Hz file that `decode` writes. An existing file at the path is
// replaced; the new one is created afresh (never through a symbolic link, never over a file
// that appears in between) with mode 0600.
class Writer {
 public:
  static mivona::Result<std::unique_ptr<Writer>> create(const std::string& path);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  mivona::Status write(const int16_t* samples, size_t count);
  // Writes the final sizes into the header.
  mivona::Status finish();

 private:
  explicit Writer(int fd) : fd_(fd) {}
  int fd_;
  uint64_t samples_ = 0;
};

// The 44-byte header of a 16-bit mono PCM file holding `samples` samples at `sample_rate`.
std::vector<uint8_t> pcm16_header(uint32_t sample_rate, uint64_t samples);

// Samples of `format` in `bytes` converted to floats in -1..1 (as many as whole samples fit).
size_t to_floats(const Format& format, const uint8_t* bytes, size_t byte_count, float* out);

}  // namespace helper::wav
