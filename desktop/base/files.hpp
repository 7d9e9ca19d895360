// File helpers for the program's own stores: private directories, whole-file replacement
// that a crash can never leave half written, and keeping a copy of a file the program could
// not read before anything replaces it. Safe from any thread (each call works on its own
// file descriptors); callers serialise writes to one file themselves.
#pragma once

#include <sys/types.h>

#include <filesystem>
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

// Keeps what `file` holds now under "<file>.<tag>-<unix ms>" (a counter is added when that
// name is taken) and returns that path. The copy survives a later write_atomic of `file`.
Result<std::filesystem::path> keep_copy(const std::filesystem::path& file, std::string_view tag);

// Reads a whole file. The error carries the system's text.
Result<std::string> read_all(const std::filesystem::path& file);
// The same, opening with extra flags (O_NOFOLLOW for files that must not be links).
Result<std::string> read_all(const std::filesystem::path& file, int open_flags);

}  // namespace mivona::files
