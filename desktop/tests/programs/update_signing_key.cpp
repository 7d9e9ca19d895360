// Makes the minisign key pair of the update cycle's test program, at build time: the public
// half as a header that program is compiled with, the secret half in a file of its own that
// only the tests read to sign the releases they offer.
// Usage: update_signing_key <header> <secret key file>
#include <cstdio>
#include <fstream>

#include "../fixtures/minisign_key.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: update_signing_key <header> <secret key file>\n");
    return 2;
  }
  testing_minisign::SigningKey key;
  randombytes_buf(key.key_id.data(), key.key_id.size());
  if (!key.save(argv[2])) {
    std::fprintf(stderr, "update_signing_key: couldn't write %s\n", argv[2]);
    return 1;
  }
  std::ofstream header(argv[1], std::ios::trunc);
  header << "// Made by update_signing_key: the public half of the test programs' update-signing key.\n"
         << "#pragma once\n"
         << "#define MIVONA_UPDATE_TEST_PUBKEY \"" << key.pubkey() << "\"\n";
  if (!header) {
    std::fprintf(stderr, "update_signing_key: couldn't write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
