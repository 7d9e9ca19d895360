/*
 * Reads and writes RIFF/WAVE audio over raw file descriptors. Reading starts in locate, which
 * walks the chunks to a Layout; Reader then streams the data range through to_floats, while data
 * and samples only report where the samples lie and how many there are. Writing starts with a
 * header for zero samples, appends after it, and goes back to fill in the sizes in finish; repair
 * does that from the file's length when finish never ran. Numbers are taken apart and put together
 * byte by byte in little-endian order, whatever the host's own order is.
 */
#include "base/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/files.hpp"

namespace mivona::wav {

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// What a size field holds when the size doesn't fit: "read to the end of the file".
constexpr uint32_t kToEnd = 0xFFFFFFFF;

// Opens a file inside a recording directory the one safe way (never a link, a FIFO or a
// device); -1 with errno set when it can't.
int open_in(const fs::path& file, int flags) {
  auto fd = mivona::files::open_regular(file, flags, 0600);
  // The callers report failures through errno, so an error that carries no system code becomes
  // EINVAL instead of whatever errno held before.
  if (!fd) errno = fd.error().os_error().value_or(EINVAL);
  return fd ? *fd : -1;
}

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t u32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Closes its descriptor when the scope ends, whichever return is taken. Setting fd to -1 hands the
// descriptor on to another owner.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes the body of the format chunk. What it lets through has at least one channel and a sample
// width of whole bytes, and the callers rely on that when they divide by channels * (bits / 8).
Result<Format> parse_fmt(const std::vector<uint8_t>& b) {
  if (b.size() < 16) return Error("its format chunk is too short");
  uint16_t tag = u16(&b[0]);
  Format f;
  f.channels = u16(&b[2]);
  f.sample_rate = u32(&b[4]);
  f.bits = u16(&b[14]);
  if (tag == kFormatExtensible) {
    // The sub-format's first two bytes are the plain format tag.
    if (b.size() < 26) return Error("its format chunk is too short");
    tag = u16(&b[24]);
  }
  if (tag == kFormatPcm && (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32)) {
    f.encoding = Encoding::pcm;
  } else if (tag == kFormatFloat && (f.bits == 32 || f.bits == 64)) {
    f.encoding = Encoding::ieee_float;
  } else {
    return mivona::err("unsupported sample format {} with {} bits", tag, f.bits);
  }
  if (f.channels == 0) return Error("it has no channels");
  if (f.sample_rate == 0) return Error("its sample rate is 0");
  return f;
}

// `read_at` over a file descriptor.
ReadAt reading(int fd) {
  // The descriptor is captured as a number, not owned, so it must stay open for as long as the
  // function is used. The buffer shrinks to what was read, which is how locate notices the end of
  // the file.
  return [fd](uint64_t offset, size_t count) -> Result<std::vector<uint8_t>> {
    std::vector<uint8_t> b(count);
    auto got = read_at(fd, b.data(), count, offset);
    if (!got) return std::move(got).error();
    b.resize(*got);
    return b;
  };
}

// One ::write may take only part of the data, so this goes on until all of it is out. After a
// failure, some of the data may already be in the file.
Status write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return mivona::ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading

Result<Layout> locate(const ReadAt& read_at, uint64_t file_bytes) {
  auto head = read_at(0, 12);
  if (!head) return std::move(head).error();
  if (head->size() < 12 || std::memcmp(head->data(), "RIFF", 4) != 0 || std::memcmp(head->data() + 8, "WAVE", 4) != 0)
    return Error("not a WAV file");
  std::optional<Format> format;
  // The walk starts behind "RIFF", its size and "WAVE"; that size is not looked at. The position
  // is 64 bits wide so that adding a 32-bit chunk size can't wrap it, and every round moves it on
  // by at least 8 bytes, so the walk ends.
  uint64_t at = 12;
  while (at + 8 <= file_bytes) {
    auto chunk = read_at(at, 8);
    if (!chunk) return std::move(chunk).error();
    if (chunk->size() < 8) break;
    uint32_t size = u32(chunk->data() + 4);
    uint64_t body = at + 8;
    if (std::memcmp(chunk->data(), "fmt ", 4) == 0) {
      // parse_fmt looks no further than byte 26, so a format chunk that states a huge size doesn't
      // lead to a huge buffer.
      auto b = read_at(body, std::min<uint32_t>(size, 64));
      if (!b) return std::move(b).error();
      auto f = parse_fmt(*b);
      if (!f) return std::move(f).error();
      format = *f;
    } else if (std::memcmp(chunk->data(), "data", 4) == 0) {
      if (!format) return Error("its data comes before its format");
      // Can't go below zero: the loop condition has shown that the 8 header bytes fit in the file.
      uint64_t available = file_bytes - body;
      // The unfinished-size rule: the samples run to the end of the file.
      uint64_t bytes = (size == 0 || size == kToEnd || size > available) ? available : size;
      // Bytes of one sample for every channel. 16-bit stereo has frames of 4 bytes, so 1003 bytes
      // of data are cut to 1000 below.
      uint64_t frame = uint64_t(format->channels) * (format->bits / 8);
      Layout layout;
      layout.format = *format;
      layout.data_offset = body;
      layout.data_bytes = bytes / frame * frame;
      layout.stated_bytes = size;
      return layout;
    }
    at = body + size + (size & 1);  // chunks are padded to an even size
  }
  return Error("it has no audio data");
}

Result<Layout> locate(int fd, uint64_t file_bytes) { return locate(reading(fd), file_bytes); }

// `out` needs room for byte_count / width floats; bytes at the end that don't fill a sample are
// ignored.
size_t to_floats(const Format& f, const uint8_t* p, size_t byte_count, float* out) {
  size_t width = f.bits / 8;
  size_t n = byte_count / width;
  for (size_t i = 0; i < n; ++i, p += width) {
    float v = 0;
    if (f.encoding == Encoding::ieee_float) {
      if (width == 4) {
        uint32_t bits = u32(p);
        std::memcpy(&v, &bits, 4);
      } else {
        uint64_t bits = uint64_t(u32(p)) | uint64_t(u32(p + 4)) << 32;
        double d;
        std::memcpy(&d, &bits, 8);
        v = static_cast<float>(d);
      }
    } else if (width == 1) {
      // 8-bit samples are unsigned with silence at 128: 0 becomes -1 and 255 becomes 127/128.
      v = (int(p[0]) - 128) / 128.0f;
    } else if (width == 2) {
      v = static_cast<int16_t>(u16(p)) / 32768.0f;
    } else if (width == 3) {
      // The three bytes go to the top of a 32-bit word, so that the shift back by 8 carries the
      // sign: FF FF FF becomes -1, not 16777215.
      int32_t s = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
      v = static_cast<float>(s / 8388608.0);
    } else {
      v = static_cast<float>(static_cast<int32_t>(u32(p)) / 2147483648.0);
    }
    out[i] = v;
  }
  return n;
}

Result<std::unique_ptr<Reader>> Reader::open(const fs::path& path) {
  int fd = open_in(path, O_RDONLY);
  if (fd < 0) return Error::from_errno(errno);
  return adopt(fd);
}

Result<std::unique_ptr<Reader>> Reader::adopt(int fd) {
  // Owns the descriptor until a Reader can take it, so each failure below closes it.
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
  auto layout = locate(fd, uint64_t(st.st_size));
  if (!layout) return std::move(layout).error();
  // locate reads with pread and leaves the file position alone. It is set once here, and read()
  // then relies on ::read moving it along.
  if (::lseek(fd, off_t(layout->data_offset), SEEK_SET) < 0) return Error::from_errno(errno);
  closer.fd = -1;
  return std::unique_ptr<Reader>(new Reader(fd, *layout));
}

Reader::~Reader() { ::close(fd_); }

uint64_t Reader::frames() const {
  return layout_.data_bytes / (uint64_t(layout_.format.channels) * (layout_.format.bits / 8));
}

Result<size_t> Reader::read(float* out, size_t count) {
  size_t width = layout_.format.bits / 8;
  uint64_t left = layout_.data_bytes - done_;
  // Stops at the end of the data chunk, so that chunks behind it aren't taken for audio. With 100
  // bytes left, a request for 80 samples of 16 bits gives min(100, 160) = 100 bytes, which is 50
  // samples.
  size_t want = static_cast<size_t>(std::min<uint64_t>(left, uint64_t(count) * width));
  if (want == 0) return size_t{0};
  bytes_.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd_, bytes_.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno(errno);
    if (n == 0) return Error("the file ended before its data");  // shrunk since it was opened
    got += size_t(n);
  }
  done_ += want;
  return to_floats(layout_.format, bytes_.data(), want, out);
}

// pread may return less than asked before the end of the file, so only a return of 0 counts as the
// end. A short count is a success, and the callers compare it with what they need.
Result<size_t> read_at(int fd, uint8_t* out, size_t size, uint64_t offset) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno, "reading audio");
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<int> open_read(const fs::path& file) {
  int fd = open_in(file, O_RDONLY);
  if (fd < 0) return Error::from_errno(errno, fmt::format("opening {}", file.string()));
  return fd;
}

Result<Data> data(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno, "reading audio");
  auto layout = locate(fd, static_cast<uint64_t>(st.st_size));
  if (!layout) return std::move(layout).error().context("no audio in the file");
  // The count is in frames, which for a track of one channel is the number of samples.
  const uint64_t frame = uint64_t(layout->format.channels) * (layout->format.bits / 8);
  return Data{layout->data_offset, layout->data_bytes / frame};
}

Result<uint64_t> samples(const fs::path& file) {
  auto fd = open_read(file);
  if (!fd) return std::move(fd).error();
  FdCloser closer{*fd};
  auto found = data(*fd);
  if (!found) return std::move(found).error();
  return found->samples;
}

// ---------------------------------------------------------------------------------------------
// Writing

std::array<uint8_t, 44> pcm16_header(uint32_t sample_rate, uint64_t samples) {
  // Two bytes for each sample: 16000 samples make 32000 data bytes and a RIFF size of 32036, the
  // whole file less its first 8 bytes.
  const uint64_t bytes = samples * 2;
  // Past 4 GiB the sizes can't be written; readers then take the data to the end of the file.
  const uint32_t data_bytes = bytes > uint64_t{kToEnd} - 36 ? kToEnd : static_cast<uint32_t>(bytes);
  std::array<uint8_t, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, data_bytes == kToEnd ? kToEnd : 36 + data_bytes);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, kFormatPcm);
  put_u16(h.data() + 22, 1);  // mono
  put_u32(h.data() + 24, sample_rate);
  put_u32(h.data() + 28, sample_rate * 2);
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_bytes);
  return h;
}

Result<std::unique_ptr<Writer>> Writer::create(const fs::path& file) {
  int fd = open_in(file, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return Error::from_errno(errno, fmt::format("creating {}", file.string()));
  // A header for zero samples reserves the first 44 bytes, so finish can fill in the sizes without
  // moving any audio.
  auto header = pcm16_header(kRate, 0);
  if (auto written = write_all(fd, header.data(), header.size()); !written) {
    ::close(fd);
    return std::move(written).error().context(fmt::format("writing {}", file.string()));
  }
  return std::unique_ptr<Writer>(new Writer(fd));
}

// The header goes to the current file position but finish rewrites it at offset 0, so the
// descriptor must stand at the start of an empty file. It is closed on failure too.
Result<std::unique_ptr<Writer>> Writer::adopt(int fd) {
  auto header = pcm16_header(kRate, 0);
  if (auto written = write_all(fd, header.data(), header.size()); !written) {
    ::close(fd);
    return std::move(written).error();
  }
  return std::unique_ptr<Writer>(new Writer(fd));
}

// The outcome is dropped here, so a caller that must know whether the sizes were written calls
// finish itself.
Writer::~Writer() { (void)finish(); }

Status Writer::append(const uint8_t* bytes, size_t size) {
  if (fd_ < 0) return Error("the audio file is already finished");
  // Written through per chunk: after a crash the file holds everything recorded so far.
  if (auto written = write_all(fd_, bytes, size); !written) return std::move(written).error().context("writing audio");
  // Counts only after the whole chunk went out, because finish derives the header's sizes from
  // this number.
  samples_ += size / 2;
  return mivona::ok();
}

Status Writer::write(std::span<const float> samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Values that aren't finite become silence and the rest are limited, because casting a float
    // outside the int16_t range is undefined. 2.0 gives 32767 and 0.5 gives 16383.
    float s = std::isfinite(samples[i]) ? std::clamp(samples[i], -1.0f, 1.0f) : 0.0f;
    auto v = static_cast<int16_t>(s * 32767.0f);  // toward zero: -32768 is never written
    put_u16(bytes.data() + 2 * i, static_cast<uint16_t>(v));
  }
  return append(bytes.data(), bytes.size());
}

Status Writer::write(std::span<const int16_t> samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) put_u16(bytes.data() + 2 * i, static_cast<uint16_t>(samples[i]));
  return append(bytes.data(), bytes.size());
}

Status Writer::finish(bool durable) {
  if (fd_ < 0) return mivona::ok();
  // Marks the writer as finished before anything can fail, so a second call or the destructor
  // doesn't close the descriptor again.
  const int fd = std::exchange(fd_, -1);
  auto header = pcm16_header(kRate, samples_);
  Status st;
  // Writes at offset 0 wherever the appends have moved the position. The fsync comes after it so
  // that it covers the sizes as well as the samples.
  if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
      (durable && ::fsync(fd) != 0))
    st = Error::from_errno(errno, "writing the audio header");
  // Closes the file even when the header failed, and keeps the first error.
  if (::close(fd) != 0 && st) st = Error::from_errno(errno, "closing the audio file");
  return st;
}

Status repair(const fs::path& file) {
  int fd = open_in(file, O_RDWR);
  if (fd < 0) return Error::from_errno(errno, fmt::format("opening {}", file.string()));
  FdCloser closer{fd};
  uint8_t head[44];
  auto got = read_at(fd, head, sizeof head, 0);
  if (!got) return std::move(got).error();
  // Only our own header form is rewritten; a file of another shape is left as it is.
  if (*got < sizeof head || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 36, "data", 4) != 0 ||
      u32(head + 40) != 0)
    return mivona::ok();
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno, fmt::format("reading {}", file.string()));
  // At least 44 bytes were read above, so this can't go below zero. Half a sample at the end isn't
  // counted: 32045 bytes give 32001 / 2 = 16000 samples.
  const uint64_t samples = (static_cast<uint64_t>(st.st_size) - 44) / 2;
  auto header = pcm16_header(kRate, samples);
  // Only the two size fields are replaced; the rest of the header stays as the file has it.
  if (::pwrite(fd, header.data() + 4, 4, 4) != 4 || ::pwrite(fd, header.data() + 40, 4, 40) != 4)
    return Error::from_errno(errno, fmt::format("writing {}", file.string()));
  return mivona::ok();
}

}  // namespace mivona::wav
