// File helpers for the program's own stores: private directories, whole-file replacement
// that a crash can never leave half written, keeping a copy of a file the program could not
// read before anything replaces it, and the one way to open a file by a path under the data
// folder (or a file handed to a helper): never through a symbolic link, never blocking on a
// FIFO or a device, only a regular file, and read with a bound on its size. Safe from any thread (each call works on its own
// file descriptors); callers serialise writes to one file themselves.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mivona::files {

// Creates `dir` and its missing ancestors with mode 0700. The leaf is the program's own
// directory, so an existing one is tightened to 0700; existing ancestors are left alone.
Status ensure_private_dir(const std::filesystem::path& dir);

// Replaces `file` with `contents`: a temporary file in the same directory is written,
// flushed to disk, given `mode` and renamed over `file`; the directory is flushed too.
// On failure the old file is untouched and the temporary file is removed.
Status write_atomic(const std::filesystem::path& file, std::string_view contents, mode_t mode = 0600);

// The same for contents too large to hold at once: `write` fills the temporary file `temp`
// (beside `file`, named by the caller, created exclusively as open_regular does), which is then
// flushed and renamed over `file`; on failure it is removed and `file` is untouched.
Status write_atomic_streamed(const std::filesystem::path& file, const std::filesystem::path& temp,
                             const std::function<Status(int fd)>& write, mode_t mode = 0600);

// Keeps what `file` holds now under "<file>.<tag>-<unix ms>" (a counter is added when that
// name is taken) and returns that path. The copy survives a later write_atomic of `file`.
Result<std::filesystem::path> keep_copy(const std::filesystem::path& file, std::string_view tag);

// The most a whole-file read takes unless its caller names a bound of its own: the stores,
// records and logs the program keeps are far smaller (a settings file is a few kilobytes, a
// long meeting's transcript a few megabytes), and a file past it is no file the program wrote.
inline constexpr size_t kMaxReadSize = size_t{64} << 20;

// Opens `file` with open(2)'s `flags` (and `mode` when it creates it) without following a
// symbolic link in its place and without blocking, and keeps it only when it is a regular
// file; the descriptor is then blocking again and close-on-exec. Anything else fails with
// the path and the reason ("... is not a regular file"), the system's text for the rest
// (a link fails with ELOOP). The caller closes the descriptor.
Result<int> open_regular(const std::filesystem::path& file, int flags, mode_t mode = 0600);

// Reads a whole regular file opened as open_regular does; a file larger than `max_bytes`
// fails ("... is larger than N bytes"). The error carries the system's text.
Result<std::string> read_all(const std::filesystem::path& file, size_t max_bytes = kMaxReadSize);

// The same for a file of the system's (/etc/os-release, /proc/self/cmdline, word lists):
// links are followed, the rest holds.
Result<std::string> read_system_file(const std::filesystem::path& file, size_t max_bytes = kMaxReadSize);

}  // namespace mivona::files
