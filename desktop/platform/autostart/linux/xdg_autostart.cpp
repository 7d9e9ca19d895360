/*
 * Writes and removes the desktop entry that starts the program at login. enable() builds the text
 * with entry_text(), which quotes the program path through exec_argument(), writes it to a
 * temporary file and renames that to entry_path(). disable() unlinks the same path and
 * is_enabled() looks for it, so the file itself is the on/off state. mutex_ keeps these three from
 * overlapping, which matters because each enable() uses the same temporary name.
 */
#include "platform/autostart/linux/xdg_autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace platform::autostart::xdg {

std::string exec_argument(const std::string& arg) {
  // Desktop Entry Specification: an argument with reserved characters is double-quoted, and
  // inside the quotes ", `, $ and \ take a backslash; "%" is written "%%". The value is then
  // a string whose own escapes turn "\\" back into "\", so every backslash is doubled again.
  static const std::string kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument is quoted too, or it would vanish from the line. For a$b the first pass
  // gives "a\$b", quotes included, and the second "a\\$b"; 100% holds nothing reserved and becomes
  // plain 100%%.
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string field;
  if (quote) field += '"';
  for (char c : arg) {
    if (c == '%') {
      field += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) field += '\\';
    field += c;
  }
  if (quote) field += '"';
  std::string value;
  for (char c : field) {
    if (c == '\\') value += "\\\\";
    else if (c == '\n') value += "\\n";
    else if (c == '\t') value += "\\t";
    else value += c;
  }
  return value;
}

std::filesystem::path own_program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty path stands for failure; enable() refuses to write an entry for it.
  return ec ? std::filesystem::path() : p;
}

XdgAutostart::XdgAutostart(std::filesystem::path config_dir, std::filesystem::path program)
    : config_dir_(std::move(config_dir)), program_(std::move(program)) {}

// Takes no lock: enable() and the others call it with mutex_ held, and a std::mutex can't be
// locked twice by one thread.
std::filesystem::path XdgAutostart::entry_path() const {
  return config_dir_ / "autostart" / "io.mivona.desktop.desktop";
}

std::string XdgAutostart::entry_text() const {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Mivona\n"
         "Comment=On-device dictation and voice notes\n"
         "Exec=" + exec_argument(program_.string()) + " --background\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

mivona::Status XdgAutostart::enable() {
  std::lock_guard l(mutex_);
  if (config_dir_.empty()) return mivona::Error("no configuration directory for the login item");
  if (program_.empty()) return mivona::Error("couldn't find the program's own path for the login item");
  std::error_code ec;
  std::filesystem::create_directories(entry_path().parent_path(), ec);
  if (ec) return mivona::Error(ec.message()).context("couldn't create " + entry_path().parent_path().string());
  std::string text = entry_text();
  // In the entry's own directory, so that rename() stays on one filesystem and replaces an older
  // entry in one step.
  std::string tmp = entry_path().string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return mivona::Error::from_errno(errno, "couldn't write the login item");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() and unlink() may change errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return mivona::Error::from_errno(e, "couldn't write the login item");
    }
    done += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so the final name isn't given to text that has yet to
  // reach the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return mivona::Error::from_errno(e, "couldn't write the login item");
  }
  if (::rename(tmp.c_str(), entry_path().c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return mivona::Error::from_errno(e, "couldn't write the login item");
  }
  return mivona::ok();
}

mivona::Status XdgAutostart::disable() {
  std::lock_guard l(mutex_);
  if (::unlink(entry_path().c_str()) != 0 && errno != ENOENT)
    return mivona::Error::from_errno(errno, "couldn't remove the login item");
  return mivona::ok();
}

bool XdgAutostart::is_enabled() const {
  std::lock_guard l(mutex_);
  std::error_code ec;
  // With ec, a lookup that fails gives false instead of an exception.
  return std::filesystem::exists(entry_path(), ec);
}

}  // namespace platform::autostart::xdg
