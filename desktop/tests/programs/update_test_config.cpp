// The configuration of the update cycle's test program: mivona-desktop with nothing changed but
// its update settings. Its update-signing key is the one made in the build tree for the tests
// (update_signing_key); the address of the loopback feed and the authority of its certificate
// come from the environment the test starts it with. A program that took these from its
// environment would install whatever anyone able to set them signed, so this one is never
// installed: a test copies it into a temporary install of its own. Built twice: as the
// program's own version and, with MIVONA_UPDATE_TEST_NEWER, as the newer release a test offers.
#include <cstdlib>
#include <string>

#include "config/config.hpp"
#include "update_signing_key.hpp"

namespace config {

namespace {

std::string version_text() {
  std::string version(kVersion);
#ifdef MIVONA_UPDATE_TEST_NEWER
  // The next minor version; the tests name it by the same rule.
  if (auto v = parse_semver(kVersion)) version = std::to_string(v->major) + "." + std::to_string(v->minor + 1) + ".0";
#endif
  return version;
}

}  // namespace

mivona::Result<Context> inner() {
  static const std::string version = version_text();
  Inputs inputs;
  inputs.version_text = version;
  inputs.assets = embedded_assets();
  inputs.update_pubkey = MIVONA_UPDATE_TEST_PUBKEY;
  if (const char* base = std::getenv("MIVONA_UPDATE_TEST_BASE")) inputs.update_base = base;
  if (const char* ca = std::getenv("MIVONA_UPDATE_TEST_CA")) inputs.update_ca_file = ca;
  return build(inputs);
}

}  // namespace config
