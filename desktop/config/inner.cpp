// The program's configuration builder: the embedded pages and the settings of this build.
#include "config/config.hpp"

#ifndef MIVONA_UPDATE_PUBKEY
#define MIVONA_UPDATE_PUBKEY ""
#endif
#ifndef MIVONA_UPDATE_BASE
#define MIVONA_UPDATE_BASE ""
#endif

namespace config {

mivona::Result<Context> inner() {
  Inputs inputs;
  inputs.assets = embedded_assets();
  inputs.update_pubkey = MIVONA_UPDATE_PUBKEY;
  inputs.update_base = MIVONA_UPDATE_BASE;
  return build(inputs);
}

}  // namespace config
