// CheckBundleBytes on arbitrary bytes, unsigned bundles allowed so that the
// checks past the signature are reached: no crash, no read out of bounds,
// every refusal a line naming the bundle, and a bundle that loads gives a
// set whose carried images all loaded.
#include <string>

#include "FuzzCheck.h"
#include "bundle/Bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const BundleVerdict verdict = CheckBundleBytes("fuzz.qxfw", bytes, {}, true);
  if (!verdict.ok) {
    FUZZ_CHECK(verdict.firmware == nullptr);
    FUZZ_CHECK(verdict.line == "firmware bundle fuzz.qxfw: " + verdict.reason);
    return 0;
  }
  FUZZ_CHECK(verdict.firmware != nullptr);
  FUZZ_CHECK(verdict.firmware->Source().origin == FirmwareOrigin::Unsigned);
  for (const DecodedImage& image : verdict.firmware->Images())
    FUZZ_CHECK(image.absent || image.result == 0);
  return 0;
}
