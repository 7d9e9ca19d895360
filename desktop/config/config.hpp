// The application configuration compiled into the program: identity and package
// information, the five window declarations, the capability (which windows may use the
// framework), the plug-in settings and the embedded pages. build() assembles it once at
// start-up, on the configuration thread (see lib::run); nothing here is read from disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/app/app_config.hpp"
#include "config/assets.hpp"

namespace config {

inline constexpr std::string_view kProductName = "Mivona";
inline constexpr std::string_view kVersion = "0.2.0";
// A development build keeps its settings and data apart from the installed program's.
#ifdef MIVONA_DEVELOPMENT_BUILD
inline constexpr std::string_view kIdentifier = "io.mivona.desktop.dev";
#else
inline constexpr std::string_view kIdentifier = "io.mivona.desktop";
#endif
inline constexpr std::string_view kPackageName = "mivona-desktop";
inline constexpr std::string_view kDescription = "Mivona for desktop";

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release part, empty when absent
  std::string build;  // build metadata, empty when absent
};
// Semantic Versioning 2.0.0; fails with a description of the first fault.
mivona::Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Context {
  platform::AppConfig app;
  PackageInfo package;
  mivona::Json plugins;            // {"updater": {"endpoints", "pubkey", "requireSignedVersion"}}
  std::string update_base;         // the update download base; empty: none
  std::string update_ca_file;      // an authority the feed's certificate may come from; empty: the system's
  std::vector<std::string> icons;  // for packaging only
};

// The window declarations in the order the framework creates them.
std::vector<platform::WindowConfig> windows();

struct Inputs {
  std::string_view version_text = kVersion;
  config::assets::Table assets;  // the embedded pages
  std::string update_pubkey;       // a build setting; empty in builds without one
  std::string update_base;         // a build setting, https; empty in builds without one
  // Only the test program of the update cycle sets it (its loopback feed's own authority); the
  // program itself trusts the system's authorities alone.
  std::string update_ca_file;
};

// Assembles the configuration. Fails on a version text that isn't a semantic version, an
// update key of the wrong form, an update download base that isn't an https address, or a
// capability window label that isn't a valid pattern.
mivona::Result<Context> build(const Inputs& inputs);

// The builder the program runs: build() with the embedded pages and the build's settings.
// Defined beside the generated asset table (it links the table in).
mivona::Result<Context> inner();

// The generated table of embedded pages.
config::assets::Table embedded_assets();

}  // namespace config
