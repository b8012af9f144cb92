// ParsePublicKey on arbitrary text, as a trusted-key file may hold it: a key
// or a short reason, never both; a key read never verifies a signature that
// another key made.
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "bundle/Minisign.h"

namespace {

struct Signed {
  Signature signature;
};

const Signed& OtherKeysSignature() {
  static const Signed made = [] {
    std::string error;
    const auto secret = ParseSecretKey(MakeKeyPair("").secretKey, "", error);
    FUZZ_CHECK(secret.has_value());
    const auto signature = ParseSignature(SignMessage(*secret, "m", "c"), error);
    FUZZ_CHECK(signature.has_value());
    return Signed{*signature};
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto key = ParsePublicKey(text, error);
  if (!key) {
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(error.find('\n') == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(!KeyIdHex(key->id).empty());
  // The other key signed "m", never "x": no key read makes that signature fit.
  FUZZ_CHECK(!VerifySignature(OtherKeysSignature().signature, *key, "x").empty());
  return 0;
}
