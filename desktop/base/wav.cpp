#include "base/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"

namespace mivona::wav {

namespace fs = std::filesystem;

namespace {

// Opens a file inside a recording directory the one safe way (never a link, a FIFO or a
// device); -1 with errno set when it can't.
int open_in(const fs::path& file, int flags) {
  auto fd = mivona::files::open_regular(file, flags, 0600);
  if (!fd) errno = fd.error().os_error().value_or(EINVAL);
  return fd ? *fd : -1;
}

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Sizes of audio past what the u32 fields hold (about 37 hours) are written as 0xFFFFFFFF,
// "read to the end of the file", never as a wrapped or cut size.
constexpr uint32_t kToEnd = 0xFFFFFFFF;
uint32_t data_size(uint64_t bytes) {
  return bytes > uint64_t{kToEnd} - 36 ? kToEnd : static_cast<uint32_t>(bytes);
}

std::array<uint8_t, 44> wav_header(uint32_t data_bytes) {
  std::array<uint8_t, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, data_bytes == kToEnd ? kToEnd : 36 + data_bytes);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);  // PCM
  put_u16(h.data() + 22, 1);  // mono
  put_u32(h.data() + 24, kRate);
  put_u32(h.data() + 28, kRate * 2);
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_bytes);
  return h;
}

uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

Result<std::unique_ptr<Writer>> Writer::create(const fs::path& file) {
  int fd = open_in(file, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return Error::from_errno(errno, fmt::format("creating {}", file.string()));
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    int e = errno;
    ::close(fd);
    return Error::from_errno(e, fmt::format("creating {}", file.string()));
  }
  auto header = wav_header(0);
  if (std::fwrite(header.data(), 1, header.size(), f) != header.size() || std::fflush(f) != 0) {
    int e = errno;
    std::fclose(f);
    return Error::from_errno(e, fmt::format("writing {}", file.string()));
  }
  return std::unique_ptr<Writer>(new Writer(f));
}

Writer::~Writer() { (void)finish(); }

Status Writer::write(std::span<const float> samples) {
  if (!file_) return Error("the audio file is already finished");
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    float s = std::isfinite(samples[i]) ? std::clamp(samples[i], -1.0f, 1.0f) : 0.0f;
    auto v = static_cast<int16_t>(s * 32767.0f);  // toward zero: -32768 is never written
    put_u16(bytes.data() + 2 * i, static_cast<uint16_t>(v));
  }
  // Flushed per chunk: after a crash the file holds everything recorded so far.
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size() || std::fflush(file_) != 0)
    return Error::from_errno(errno, "writing audio");
  samples_ += samples.size();
  return mivona::ok();
}

Status Writer::finish() {
  if (!file_) return mivona::ok();
  std::FILE* f = std::exchange(file_, nullptr);
  auto header = wav_header(data_size(samples_ * 2));
  Status st;
  if (std::fflush(f) != 0 || std::fseek(f, 0, SEEK_SET) != 0 ||
      std::fwrite(header.data(), 1, header.size(), f) != header.size() || std::fflush(f) != 0)
    st = Error::from_errno(errno, "writing the audio header");
  if (std::fclose(f) != 0 && st) st = Error::from_errno(errno, "closing the audio file");
  return st;
}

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
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  uint64_t offset = 12;
  for (;;) {
    uint8_t head[8];
    auto got = read_at(fd, head, sizeof head, offset);
    if (!got) return std::move(got).error().context("no audio in the file");
    if (*got < sizeof head) return Error("no audio in the file");
    const uint32_t size = get_u32(head + 4);
    if (std::memcmp(head, "data", 4) == 0) {
      const uint64_t rest = length - offset - 8;  // offset + 8 <= length: 8 bytes were read there
      const uint64_t bytes = size == 0 || size == kToEnd || size > rest ? rest : size;
      return Data{offset + 8, bytes / 2};
    }
    offset += 8 + uint64_t{size} + (size & 1);
  }
}

Result<uint64_t> samples(const fs::path& file) {
  auto fd = open_read(file);
  if (!fd) return std::move(fd).error();
  FdCloser closer{*fd};
  auto found = data(*fd);
  if (!found) return std::move(found).error();
  return found->samples;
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
      get_u32(head + 40) != 0)
    return mivona::ok();
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno, fmt::format("reading {}", file.string()));
  const uint64_t bytes = (static_cast<uint64_t>(st.st_size) - 44) / 2 * 2;
  auto header = wav_header(data_size(bytes));
  if (::pwrite(fd, header.data() + 4, 4, 4) != 4 || ::pwrite(fd, header.data() + 40, 4, 40) != 4)
    return Error::from_errno(errno, fmt::format("writing {}", file.string()));
  return mivona::ok();
}

}  // namespace mivona::wav
