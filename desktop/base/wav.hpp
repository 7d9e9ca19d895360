// The recordings' track files: 16-bit PCM, mono, 16 kHz WAV with a 44-byte header.
//
// A writer flushes every chunk, so after a crash the file holds everything recorded so far;
// only the header's sizes are missing then. The unfinished-size rule says how such a file is
// read: a "data" size of 0, of 0xFFFFFFFF or larger than the file (a header never finished, or
// a file past 4 GiB) is read to the file's end, in whole samples. A writer marks audio past
// what the 32-bit fields hold (about 37 hours) as 0xFFFFFFFF, never as a wrapped size.
//
// Files are opened without following a link in their place. Each writer, reader and repair
// works on its own file descriptor: safe from any thread, one thread per writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>

#include "base/error.hpp"

namespace mivona::wav {

// The sample rate of every track.
inline constexpr uint32_t kRate = 16000;

// A track file being written.
class Writer {
 public:
  // Creates or truncates `file` (mode 0600) and writes the header of an empty track.
  static Result<std::unique_ptr<Writer>> create(const std::filesystem::path& file);
  ~Writer();
  // Appends the samples, limited to -1 ... 1, as 16-bit integers.
  Status write(std::span<const float> samples);
  // Writes the sizes into the header and closes the file; later calls do nothing.
  Status finish();
  uint64_t samples() const { return samples_; }

 private:
  explicit Writer(std::FILE* file) : file_(file) {}
  std::FILE* file_;
  uint64_t samples_ = 0;
};

// Where the samples of an open WAV file lie, by the unfinished-size rule. Fails with "no
// audio in the file" when no "data" chunk comes before the end.
struct Data {
  uint64_t offset = 0;
  uint64_t samples = 0;
};
Result<Data> data(int fd);
// The number of samples of a track file.
Result<uint64_t> samples(const std::filesystem::path& file);

// Opens a track file for reading; the caller closes the descriptor.
Result<int> open_read(const std::filesystem::path& file);
// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
Result<size_t> read_at(int fd, uint8_t* out, size_t size, uint64_t offset);

// Writes the sizes of a track file whose header was never finished, from its length. A file
// of another shape, or one whose header is finished, is left as it is.
Status repair(const std::filesystem::path& file);

}  // namespace mivona::wav
