// ParseSignature on arbitrary text, as a bundle's manifest.json.minisig may
// hold it: a signature or a short reason, never both; a signature read is
// checked against a key without a crash, and never verifies a message that
// its key did not sign.
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "bundle/Minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto signature = ParseSignature(text, error);
  if (!signature) {
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(error.find('\n') == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(signature->trustedComment.find('\n') == std::string::npos);
  // A key of the signature's own id, but not the signer's key.
  PublicKey key;
  key.id = signature->keyId;
  key.key.fill(0x42);
  FUZZ_CHECK(!VerifySignature(*signature, key, "manifest").empty());
  return 0;
}
