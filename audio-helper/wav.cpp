/*
 * Reads WAV files of several encodings as floats and writes mono 16-bit ones at 16 kHz. Opening a
 * Reader has locate() walk the chunks for the format and the bounds of the samples; read() then
 * runs through them in order and to_floats() converts them. A Writer puts down a header that
 * states no data, appends samples, and writes the real sizes over it in finish(), so a file that
 * never got that far still reads to its end. Both own their descriptor and close it when
 * destroyed; until the object exists, the function that opens the file closes it on failure.
 */
#include "audio-helper/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "audio-helper/io.hpp"

namespace helper::wav {

using mivona::Error;
using mivona::Result;

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift: as an int, a top byte of 0x80 or more would be shifted
// into the sign bit.
uint32_t u32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put16(std::vector<uint8_t>& v, uint16_t x) { v.insert(v.end(), {uint8_t(x), uint8_t(x >> 8)}); }
void put32(std::vector<uint8_t>& v, uint32_t x) {
  v.insert(v.end(), {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)});
}

// A format that passes has at least one channel, a rate above 0 and samples of whole bytes.
// locate() and Reader divide by channels * (bits / 8) and rely on this. The chunk's own byte rate
// and frame size, bytes 8 to 13, are not looked at.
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
    // From here on the file is judged as if it had the plain tag, and an error names this tag too.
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

}  // namespace

// read_at may give fewer bytes than asked for at the end of the file, so lengths are checked
// before use. The walk ends at the first data chunk, which has to come after a format chunk.
Result<Layout> locate(const ReadAt& read_at, uint64_t file_bytes) {
  auto head = read_at(0, 12);
  if (!head) return std::move(head).error();
  if (head->size() < 12 || std::memcmp(head->data(), "RIFF", 4) != 0 || std::memcmp(head->data() + 8, "WAVE", 4) != 0)
    return Error("not a WAV file");
  std::optional<Format> format;
  uint64_t at = 12;
  // Room for a whole chunk header is required, so body never passes file_bytes and the subtraction
  // below can't wrap. Another chunk whose size runs past the file just ends the loop, as the
  // 64-bit sum doesn't wrap either.
  while (at + 8 <= file_bytes) {
    auto chunk = read_at(at, 8);
    if (!chunk) return std::move(chunk).error();
    if (chunk->size() < 8) break;
    uint32_t size = u32(chunk->data() + 4);
    uint64_t body = at + 8;
    if (std::memcmp(chunk->data(), "fmt ", 4) == 0) {
      // parse_fmt() needs 26 bytes at most; the cap keeps a damaged size from asking for
      // gigabytes.
      auto b = read_at(body, std::min<uint32_t>(size, 64));
      if (!b) return std::move(b).error();
      auto f = parse_fmt(*b);
      if (!f) return std::move(f).error();
      format = *f;
    } else if (std::memcmp(chunk->data(), "data", 4) == 0) {
      if (!format) return Error("its data comes before its format");
      uint64_t available = file_bytes - body;
      // A writer that never finished leaves 0 or 0xFFFFFFFF, or a size beyond the end of the
      // file: the samples run to the end of the file.
      uint64_t bytes = (size == 0 || size == 0xFFFFFFFFu || size > available) ? available : size;
      uint64_t frame = uint64_t(format->channels) * (format->bits / 8);
      Layout layout;
      layout.format = *format;
      layout.data_offset = body;
      // Cut down to whole frames: 1003 bytes of 16-bit stereo, at 4 bytes a frame, become 1000.
      layout.data_bytes = bytes / frame * frame;
      // The header's number as it stands, even where data_bytes was taken from the end of the
      // file.
      layout.stated_bytes = size;
      return layout;
    }
    at = body + size + (size & 1);  // chunks are padded to an even size
  }
  return Error("it has no audio data");
}

// Converts single samples, so channels stay interleaved. out needs room for byte_count / width
// values; bytes that don't fill a sample at the end are ignored.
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
      // 8-bit samples are unsigned: 0 gives -1.0, 128 gives 0 and 255 just under 1.
      v = (int(p[0]) - 128) / 128.0f;
    } else if (width == 2) {
      v = static_cast<int16_t>(u16(p)) / 32768.0f;
    } else if (width == 3) {
      // The three bytes go to the top of the word so that their sign bit becomes its sign bit, and
      // the shift back down spreads it: FF FF FF becomes 0xFFFFFF00, then -1.
      int32_t s = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
      v = static_cast<float>(s / 8388608.0);
    } else {
      // Divided in double, since a float can't hold every 32-bit integer; it is rounded only once,
      // at the end.
      v = static_cast<float>(static_cast<int32_t>(u32(p)) / 2147483648.0);
    }
    out[i] = v;
  }
  return n;
}

Result<std::unique_ptr<Reader>> Reader::open(const std::string& path) {
  auto opened = io::open_input(path);
  if (!opened) return std::move(opened).error();
  int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Kept before close(), which may change errno.
    int e = errno;
    ::close(fd);
    return Error::from_errno(e);
  }
  // Loops over short reads, so fewer than count bytes come back only at the end of the file. pread
  // leaves the descriptor's position alone.
  ReadAt read_at = [fd](uint64_t offset, size_t count) -> Result<std::vector<uint8_t>> {
    std::vector<uint8_t> b(count);
    size_t got = 0;
    while (got < count) {
      ssize_t n = ::pread(fd, b.data() + got, count - got, off_t(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::from_errno(errno);
      if (n == 0) break;
      got += size_t(n);
    }
    b.resize(got);
    return b;
  };
  auto layout = locate(read_at, uint64_t(st.st_size));
  if (!layout) {
    ::close(fd);
    return std::move(layout).error();
  }
  // read() has no offset of its own and goes on from the descriptor's position, so that is set to
  // the first sample here.
  if (::lseek(fd, off_t(layout->data_offset), SEEK_SET) < 0) {
    int e = errno;
    ::close(fd);
    return Error::from_errno(e);
  }
  return std::unique_ptr<Reader>(new Reader(fd, *layout));
}

Reader::~Reader() { ::close(fd_); }

// Counts frames, whereas read() counts single samples: 4000 bytes of 16-bit stereo are 1000 frames
// but 2000 floats.
uint64_t Reader::frames() const {
  return layout_.data_bytes / (uint64_t(layout_.format.channels) * (layout_.format.bits / 8));
}

// Gives 0 at the end of the data or for a count of 0. Before the end it fills all it can, so fewer
// than count samples means that the data ran out.
Result<size_t> Reader::read(float* out, size_t count) {
  size_t width = layout_.format.bits / 8;
  uint64_t left = layout_.data_bytes - done_;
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

std::vector<uint8_t> pcm16_header(uint32_t sample_rate, uint64_t samples) {
  uint64_t data = samples * 2;
  // Past 4 GiB the sizes can't be written; readers then take the data to the end of the file.
  uint32_t data32 = data > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu : uint32_t(data);
  // 36 header bytes follow this field, which is why the limit above leaves room for them: the sum
  // can't wrap.
  uint32_t riff32 = data32 == 0xFFFFFFFFu ? 0xFFFFFFFFu : data32 + 36;
  std::vector<uint8_t> h;
  h.reserve(44);
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  put32(h, riff32);
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(h, 16);
  put16(h, kFormatPcm);
  put16(h, 1);
  put32(h, sample_rate);
  put32(h, sample_rate * 2);
  put16(h, 2);
  put16(h, 16);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  put32(h, data32);
  return h;
}

Result<std::unique_ptr<Writer>> Writer::create(const std::string& path) {
  auto fd = io::create_fresh(path);
  if (!fd) return std::move(fd).error();
  // Holds the place of the final header, which has the same 44 bytes.
  auto header = pcm16_header(16000, 0);
  if (!io::write_all(*fd, header.data(), header.size())) {
    int e = errno;
    ::close(*fd);
    return Error::from_errno(e);
  }
  return std::unique_ptr<Writer>(new Writer(*fd));
}

// Doesn't call finish(): without that call the header keeps its data size of 0, which locate()
// takes as running to the end of the file.
Writer::~Writer() { ::close(fd_); }

mivona::Status Writer::write(const int16_t* samples, size_t count) {
  std::vector<uint8_t> b(count * 2);
  for (size_t i = 0; i < count; ++i) {
    // Taken as unsigned for the split into bytes, low one first: -2 is written as FE FF.
    auto s = static_cast<uint16_t>(samples[i]);
    b[2 * i] = uint8_t(s);
    b[2 * i + 1] = uint8_t(s >> 8);
  }
  if (!io::write_all(fd_, b.data(), b.size())) return Error::from_errno(errno);
  samples_ += count;
  return {};
}

mivona::Status Writer::finish() {
  auto header = pcm16_header(16000, samples_);
  // Written at offset 0 without moving the position that write() appends at. Success is reported
  // only after fsync has passed the file on to the disk.
  if (::pwrite(fd_, header.data(), header.size(), 0) != ssize_t(header.size()) || ::fsync(fd_) != 0)
    return Error::from_errno(errno);
  return {};
}

}  // namespace helper::wav
