// How the helper reports and writes: the one failure line, log lines while a verb runs, whole
// writes to a file descriptor, and output files created afresh.
// Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace helper::io {

// Writes "mivona-audio: ", the message and a line feed to standard error in one write, then
// ends the process with status 1 without any clean-up.
[[noreturn]] void fail(std::string_view message);

// The same line as fail() writes, without ending the process: a note about a verb that goes on
// (the main program logs these lines).
void log_line(std::string_view message);

// Writes all `count` bytes, retrying short writes and interruptions. False on an error (errno
// tells which).
bool write_all(int fd, const void* data, size_t count);

// Replaces the file at `path` with a new empty one, mode 0600, opened for reading and writing.
// The old file is removed first (a missing one is fine); the new one is created with O_EXCL and
// O_NOFOLLOW, so a symbolic link or a file put there in between is never written through.
mivona::Result<int> create_fresh(const std::string& path);

// Opens an input file the program handed over, for reading, the data folder's one way
// (mivona::files::open_regular): never through a symbolic link, never blocking on a FIFO or a
// device, only a regular file. The error is the system's text ("No such file or directory",
// "Is a directory", "Too many levels of symbolic links") or "not a regular file".
mivona::Result<int> open_input(const std::string& path);

}  // namespace helper::io
