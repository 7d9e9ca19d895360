// Where the helper programs that ship with the program live ("mivona-audio",
// "mivona-cleanup"). Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "platform/app/app.hpp"

namespace helpers {

// The program's resource directory joined with the helper's file name. Fails only when the
// resource directory is unknown; whether the file exists is the caller's concern.
mivona::Result<std::filesystem::path> path(platform::App& app, std::string_view name);

}  // namespace helpers
