/*
 * Wraps POSIX calls for writing messages, writing whole buffers and opening files. fail and
 * log_line build their text with the same function, so their lines look alike. The descriptors
 * that create_fresh and open_input return are plain integers, which the caller must close or hand
 * on to an owner.
 */
#include "audio-helper/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"

namespace helper::io {

namespace {
std::string line(std::string_view message) {
  std::string text = "mivona-audio: ";
  text.append(message);
  text.push_back('\n');
  return text;
}
}  // namespace

void fail(std::string_view message) {
  std::string text = line(message);
  // One write, so that the line arrives whole even when other threads are still running.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  ::_exit(1);
}

void log_line(std::string_view message) {
  std::string text = line(message);
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

bool write_all(int fd, const void* data, size_t count) {
  auto* p = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t n = ::write(fd, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write advances by what was taken: if 60 of 100 bytes went out, the next round offers
    // the remaining 40.
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

mivona::Result<int> create_fresh(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return mivona::Error::from_errno(errno, "couldn't replace the old file");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return mivona::Error::from_errno(errno);
  return fd;
}

mivona::Result<int> open_input(const std::string& path) {
  auto fd = mivona::files::open_regular(path, O_RDONLY);
  if (fd) return *fd;
  // With no system error to pass on, the refusal is reported as one about the file's type.
  if (auto e = fd.error().os_error()) return mivona::Error::from_errno(*e);
  return mivona::Error("not a regular file");
}

}  // namespace helper::io
