// LoadHexText on arbitrary text, with every image slot and the numbers next
// to them: a result from the loader's list, the length within the buffer, a
// success only for an image that carries its slot's identity, and a number
// that names no slot touches nothing.
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "firmware/Firmware.h"
#include "firmware/FirmwareSet.h"

namespace {

constexpr int kSlots[] = {IMAGE_DSP_V1 - 1, IMAGE_DSP_V1,    IMAGE_ATMEGA_V1,
                          IMAGE_ARM_V2,     IMAGE_ATMEGA_V2, IMAGE_ATMEGA_V2 + 1};
constexpr int32_t kLengthBefore = -12345;
constexpr uint8_t kBufferBefore = 0x5A;

bool KnownResult(int result) {
  return result == 0 || result == HEX_NO_TEXT || result == HEX_BAD_CHECKSUM ||
         result == HEX_BAD_RECORD || result == HEX_BAD_IDENTITY;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> image(FIRMWARE_IMAGE_SIZE);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int slot : kSlots) {
    image[0] = kBufferBefore;
    int32_t length = kLengthBefore;
    const int result = LoadHexText(slot, text, image.data(), length);
    FUZZ_CHECK(KnownResult(result));
    if (FindImage(slot) == nullptr) {
      FUZZ_CHECK(result == HEX_NO_TEXT);
      FUZZ_CHECK(image[0] == kBufferBefore && length == kLengthBefore);
      continue;
    }
    if (text.find(':') == std::string_view::npos) {
      FUZZ_CHECK(result == HEX_NO_TEXT && length == kLengthBefore);
      continue;
    }
    FUZZ_CHECK(length >= 0 && static_cast<size_t>(length) <= FIRMWARE_IMAGE_SIZE);
    if (result == 0) FUZZ_CHECK(ImageCarriesIdentity(slot, image.data(), length));
  }
  return 0;
}
