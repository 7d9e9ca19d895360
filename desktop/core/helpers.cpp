#include "core/helpers.hpp"

namespace helpers {

mivona::Result<std::filesystem::path> path(platform::App& app, std::string_view name) {
  // The framework resolves the resource directory to the "resources" folder beside the
  // program (in the build tree, the build's own resources/ folder).
  std::filesystem::path dir = app.paths().resource_dir;
  if (dir.empty())
    return mivona::Error("the program's resource directory is unknown").context("couldn't find the helper programs");
  return dir / name;
}

}  // namespace helpers
