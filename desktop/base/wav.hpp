// WAV files, the one reader and writer of the program and its audio helper: the recordings'
// tracks (16-bit PCM, mono, 16 kHz, a 44-byte header) written while they record, read back for
// the engine page and for export, repaired after a crash, and the files the helper decodes.
//
// A writer writes every chunk through to the file, so after a crash the file holds everything
// recorded so far; only the header's sizes are missing then. The unfinished-size rule says how
// such a file is read: a "data" size of 0, of 0xFFFFFFFF or larger than the rest of the file
// (a header never finished, or a file past 4 GiB) is read to the file's end, in whole frames. A
// writer marks audio past what the 32-bit fields hold (about 37 hours) as 0xFFFFFFFF, never as
// a wrapped size. Readers walk the RIFF chunks to "data" instead of assuming a 44-byte header.
//
// Each writer, reader and repair works on its own file descriptor: safe from any thread, one
// thread per writer or reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace mivona::wav {

// The sample rate of every track.
inline constexpr uint32_t kRate = 16000;

// ---------------------------------------------------------------------------------------------
// Reading

enum class Encoding { pcm, ieee_float };

struct Format {
  Encoding encoding = Encoding::pcm;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits = 0;  // per sample: 8, 16, 24 or 32 for pcm; 32 or 64 for float
};

// Where the samples are: the format and the byte range of the data chunk, by the
// unfinished-size rule.
struct Layout {
  Format format;
  uint64_t data_offset = 0;
  uint64_t data_bytes = 0;    // whole frames only
  uint32_t stated_bytes = 0;  // the "data" size as the header gives it
};

// Bytes of the file from an offset: at most `count`, fewer at the end of the file; fails on a
// read error.
using ReadAt = std::function<Result<std::vector<uint8_t>>(uint64_t offset, size_t count)>;

// Finds the format and the samples of a file of `file_bytes` bytes. Fails with "not a WAV
// file", "its data comes before its format", "it has no audio data" or the format's fault.
Result<Layout> locate(const ReadAt& read_at, uint64_t file_bytes);
// The same for an open file of `file_bytes` bytes, read with pread(2) (its offset stays).
Result<Layout> locate(int fd, uint64_t file_bytes);

// Samples of `format` in `bytes` converted to floats in -1..1 (as many as whole samples fit).
size_t to_floats(const Format& format, const uint8_t* bytes, size_t byte_count, float* out);

// A WAV file of any PCM or float layout opened for reading, positioned at its first sample.
class Reader {
 public:
  // Opens `path` the data folder's one way (never through a link, only a regular file); the
  // error is the system's text.
  static Result<std::unique_ptr<Reader>> open(const std::filesystem::path& path);
  // Takes a file the caller opened for reading and owns it from here, closed on failure too.
  static Result<std::unique_ptr<Reader>> adopt(int fd);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const Format& format() const { return layout_.format; }
  uint64_t frames() const;
  // Up to `count` samples (interleaved when there are several channels) as floats in -1..1;
  // 0 at the end of the data.
  Result<size_t> read(float* out, size_t count);

 private:
  Reader(int fd, Layout layout) : fd_(fd), layout_(layout) {}
  int fd_;
  Layout layout_;
  uint64_t done_ = 0;  // bytes of the data chunk read so far
  std::vector<uint8_t> bytes_;
};

// A track file opened with `open_read`: where its samples lie. Fails with "no audio in the
// file" (the reason as its cause) when `locate` finds none.
struct Data {
  uint64_t offset = 0;
  uint64_t samples = 0;
};
Result<Data> data(int fd);
// The number of samples of a track file.
Result<uint64_t> samples(const std::filesystem::path& file);

// Opens a track file for reading, never through a link in its place; the caller closes the
// descriptor.
Result<int> open_read(const std::filesystem::path& file);
// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
Result<size_t> read_at(int fd, uint8_t* out, size_t size, uint64_t offset);

// ---------------------------------------------------------------------------------------------
// Writing

// The 44-byte header of a 16-bit mono PCM file holding `samples` samples at `sample_rate`.
std::array<uint8_t, 44> pcm16_header(uint32_t sample_rate, uint64_t samples);

// A 16-bit, mono, 16 kHz file being written.
class Writer {
 public:
  // Creates or truncates `file` (mode 0600, never through a link in its place).
  static Result<std::unique_ptr<Writer>> create(const std::filesystem::path& file);
  // Takes a file the caller opened for writing (and reading), empty, and owns it from here.
  static Result<std::unique_ptr<Writer>> adopt(int fd);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends the samples, limited to -1 ... 1, as 16-bit integers.
  Status write(std::span<const float> samples);
  Status write(std::span<const int16_t> samples);
  // Writes the sizes into the header, on disk too when `durable`, and closes the file; later
  // calls (and the destructor) do nothing.
  Status finish(bool durable = false);
  uint64_t samples() const { return samples_; }

 private:
  explicit Writer(int fd) : fd_(fd) {}
  Status append(const uint8_t* bytes, size_t size);
  int fd_;
  uint64_t samples_ = 0;
};

// Writes the sizes of a track file whose header was never finished, from its length. A file
// of another shape, or one whose header is finished, is left as it is.
Status repair(const std::filesystem::path& file);

}  // namespace mivona::wav
