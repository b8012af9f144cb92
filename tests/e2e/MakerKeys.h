// A firmware maker's new key pair in files of the scratch folder, with the
// user's own trusted keys out of the way: only what a test trusts counts.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include "E2eSupport.h"
#include "bundle/Minisign.h"

namespace e2e {

struct MakerKeys {
  std::string secretKey;  // the files
  std::string publicKey;
  SecretKey secret;
};

// The scratch folder is the configuration home too (CScratch sets it), so
// no key of the user running the tests is trusted.
inline MakerKeys NewMakerKeys(CScratch& scratch) {
  const KeyPairFiles files = MakeKeyPair("");
  MakerKeys keys;
  keys.secretKey = scratch.Path() + "/maker.key";
  keys.publicKey = scratch.Path() + "/maker.pub";
  std::ofstream(keys.secretKey, std::ios::binary) << files.secretKey;
  std::ofstream(keys.publicKey, std::ios::binary) << files.publicKey;
  std::string error;
  keys.secret = *ParseSecretKey(files.secretKey, "", error);
  return keys;
}

}  // namespace e2e
