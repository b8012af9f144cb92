// LoadHexText on arbitrary text, with every image slot and the numbers next
// to them: a result from the loader's list, the length within the buffer, a
// success only for an image that carries its slot's identity, and a number
// that names no slot touches nothing.
#include <string_view>

#include "FuzzDialog.h"
#include "firmware/Firmware.h"

namespace {

constexpr int kSlots[] = {IMAGE_DSP_V1 - 1, IMAGE_DSP_V1,    IMAGE_ATMEGA_V1,
                          IMAGE_ARM_V2,     IMAGE_ATMEGA_V2, IMAGE_ATMEGA_V2 + 1};

bool KnownResult(int result) {
  return result == 0 || result == HEX_NO_TEXT || result == HEX_BAD_CHECKSUM ||
         result == HEX_BAD_RECORD || result == HEX_BAD_IDENTITY;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzDialog d;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int slot : kSlots) {
    const uint8_t* imageBefore = d.dlg.m_pImage;
    const int32_t lengthBefore = d.dlg.m_nImageLength;
    const int result = d.dlg.LoadHexText(slot, text);
    FUZZ_CHECK(KnownResult(result));
    if (FindImage(slot) == nullptr) {
      FUZZ_CHECK(result == HEX_NO_TEXT);
      FUZZ_CHECK(d.dlg.m_pImage == imageBefore && d.dlg.m_nImageLength == lengthBefore);
      continue;
    }
    FUZZ_CHECK(d.dlg.m_nImageLength >= 0 &&
               static_cast<size_t>(d.dlg.m_nImageLength) <= FIRMWARE_IMAGE_SIZE);
    if (result == 0) {
      FUZZ_CHECK(d.dlg.m_pImage == FirmwareImage(slot));
      FUZZ_CHECK(ImageCarriesIdentity(slot, d.dlg.m_pImage, d.dlg.m_nImageLength));
    }
  }
  return 0;
}
