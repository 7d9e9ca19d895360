/*
 * Reads, replaces and preserves whole files through POSIX descriptors, reporting failures as
 * values. Both atomic writers fill a temporary file and hand its descriptor to finish_atomic,
 * which closes it and then renames or removes the file. Both readers open through open_checked and
 * pass the descriptor to read_opened, which closes it. keep_copy has to run before a replacement,
 * because it gives the current contents a second name by hard link or, failing that, by copying
 * them. No state is shared between calls.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <system_error>
#include <vector>

namespace mivona::files {
namespace fs = std::filesystem;

namespace {

// A write may take fewer bytes than asked, so the view is trimmed by what went out and the rest is
// tried again: of 10 bytes with 4 taken, 6 remain. The descriptor stays open on failure, for the
// caller to close.
Status write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

void sync_dir(const fs::path& dir) {
  // The parent of a bare name such as notes.txt is an empty path, which open refuses, so the
  // current directory stands in for it.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Status copy_file_contents(const fs::path& from, const fs::path& to) {
  auto data = read_all(from);
  if (!data) return std::move(data).error();
  // With O_EXCL an existing target fails with EEXIST, which keep_copy answers by trying its next
  // name. The unlink further down therefore removes a file this call created.
  auto opened = open_regular(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!opened) return std::move(opened).error().context(fmt::format("creating {}", to.string()));
  int fd = *opened;
  auto st = write_fd(fd, *data);
  if (st && ::fsync(fd) != 0) st = Error::from_errno(errno);
  ::close(fd);
  if (!st) ::unlink(to.c_str());
  return st;
}

// The end of an atomic write whose contents went into `fd` (open on `temp`) with status `st`:
// flushed, closed and renamed over `file`, the folder flushed; on any failure the temporary
// file goes.
Status finish_atomic(int fd, Status st, const fs::path& temp, const fs::path& file) {
  // The contents must be on disk before the rename, or a crash could leave the final name on
  // incomplete data. The first error is the one kept, and the descriptor is closed whatever the
  // status.
  if (st && ::fsync(fd) != 0) st = Error::from_errno(errno);
  if (::close(fd) != 0 && st) st = Error::from_errno(errno);
  if (st && ::rename(temp.c_str(), file.c_str()) != 0) st = Error::from_errno(errno);
  if (!st) {
    ::unlink(temp.c_str());
    return std::move(st).context(fmt::format("writing {}", file.string()));
  }
  sync_dir(file.parent_path());
  return ok();
}

}  // namespace

Status ensure_private_dir(const fs::path& dir) {
  if (dir.empty()) return Error("no directory given");
  // Create the missing ancestors one by one so each new one gets 0700.
  std::vector<fs::path> missing;
  // Walks from the leaf up to the nearest existing ancestor. For /a/b/c with only /a present,
  // missing becomes /a/b/c, /a/b, and the loop below goes through it backwards so that each parent
  // exists before its child.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return err("{} is not a directory", p.string());
      break;
    }
    if (errno != ENOENT) return Error::from_errno(errno, fmt::format("checking {}", p.string()));
    missing.push_back(p);
    // The root is its own parent, so without this the walk would not end there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is fine: another process may have made the directory since the check, or a trailing
    // slash put the same directory in the list twice. The stat below looks at the leaf again.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::from_errno(errno, fmt::format("creating {}", it->string()));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error::from_errno(errno, fmt::format("checking {}", dir.string()));
  // Masking with 0700 drops the group and other bits and keeps the owner's, so 0755 becomes 0700.
  // A directory owned by another user is left as it is.
  if ((st.st_mode & 0077) != 0 && st.st_uid == ::geteuid()) ::chmod(dir.c_str(), st.st_mode & 0700);
  return ok();
}

Status write_atomic(const fs::path& file, std::string_view contents, mode_t mode) {
  // The temporary file sits beside the target because rename can't cross file systems. mkostemp
  // overwrites the X's in place, so tmpl holds the real name afterwards.
  std::string tmpl = (file.parent_path() / fmt::format(".{}.XXXXXX", file.filename().string())).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno, fmt::format("creating a temporary file beside {}", file.string()));
  Status st = write_fd(fd, contents);
  // mkostemp creates the file as 0600; fchmod then sets the exact mode, which the umask doesn't
  // reduce.
  if (st && ::fchmod(fd, mode) != 0) st = Error::from_errno(errno);
  return finish_atomic(fd, std::move(st), tmpl, file);
}

Status write_atomic_streamed(const fs::path& file, const fs::path& temp, const std::function<Status(int fd)>& write,
                             mode_t mode) {
  auto opened = open_regular(temp, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!opened) return std::move(opened).error();
  // The callback must leave the descriptor open, since finish_atomic still flushes and closes it.
  return finish_atomic(*opened, write(*opened), temp, file);
}

Result<fs::path> keep_copy(const fs::path& file, std::string_view tag) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Copies made in the same millisecond get -1, -2 and so on up to -999 after the time, then the
  // call gives up.
  for (int n = 0; n < 1000; ++n) {
    std::string name = fmt::format("{}.{}-{}", file.filename().string(), tag, ms);
    if (n > 0) name += fmt::format("-{}", n);
    fs::path target = file.parent_path() / name;
    // A hard link keeps the old contents once the original name is replaced; fall back to
    // a copy where links are not supported.
    if (::link(file.c_str(), target.c_str()) == 0) {
      sync_dir(file.parent_path());
      return target;
    }
    int e = errno;
    if (e == EEXIST) continue;
    // With the source gone a copy would fail as well, so this is reported at once.
    if (e == ENOENT) return Error::from_errno(e, fmt::format("keeping a copy of {}", file.string()));
    auto copied = copy_file_contents(file, target);
    if (copied) {
      sync_dir(file.parent_path());
      return target;
    }
    if (copied.error().os_error() == EEXIST) continue;
    return std::move(copied).error().context(fmt::format("keeping a copy of {}", file.string()));
  }
  return err("keeping a copy of {}: no free name", file.string());
}

namespace {

Result<int> open_checked(const fs::path& file, int flags, mode_t mode) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is checked on the descriptor, not the
  // path, so the file checked is the file returned.
  int fd = ::open(file.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return Error::from_errno(errno, fmt::format("opening {}", file.string()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return Error::from_errno(e, fmt::format("checking {}", file.string()));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR, fmt::format("opening {}", file.string()));
    return err("{} is not a regular file", file.string());
  }
  int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return Error::from_errno(e, fmt::format("opening {}", file.string()));
  }
  return fd;
}

Result<std::string> read_fd(int fd, const fs::path& file, size_t max_bytes) {
  auto too_large = [&] { return err("{} is larger than {} bytes", file.string(), max_bytes); };
  struct stat st {};
  // This refuses a large file before reading it. The loop below still counts, because files under
  // /proc report size 0 and a file can grow while it is read. Exactly max_bytes is accepted.
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno, fmt::format("reading {}", file.string()));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) return too_large();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> read_opened(Result<int> fd, const fs::path& file, size_t max_bytes) {
  // A reader names the file it reads in its own words; the system's reason is what follows.
  if (!fd) {
    if (auto e = fd.error().os_error()) return Error::from_errno(*e);
    return std::move(fd).error();
  }
  auto text = read_fd(*fd, file, max_bytes);
  ::close(*fd);
  return text;
}

}  // namespace

Result<int> open_regular(const fs::path& file, int flags, mode_t mode) {
  return open_checked(file, flags | O_NOFOLLOW, mode);
}

Result<std::string> read_all(const fs::path& file, size_t max_bytes) {
  return read_opened(open_regular(file, O_RDONLY), file, max_bytes);
}

Result<std::string> read_system_file(const fs::path& file, size_t max_bytes) {
  return read_opened(open_checked(file, O_RDONLY, 0), file, max_bytes);
}

}  // namespace mivona::files
