#include "firmware/FirmwareSet.h"

#include "firmware/HexLoader.h"

int LoadHexText(int slot, std::string_view text, uint8_t* image, int32_t& length) {
  const size_t start = text.find(':');
  if (image == nullptr || FindImage(slot) == nullptr || start == std::string_view::npos)
    return HEX_NO_TEXT;
  const int result = ReadHexRecords(slot, text.substr(start), image, length);
  if (result != 0) return result;
  return ImageCarriesIdentity(slot, image, length) ? 0 : HEX_BAD_IDENTITY;
}

FirmwareSet::FirmwareSet(const std::array<std::string_view, 4>& texts) {
  for (size_t i = 0; i < m_images.size(); ++i) {
    DecodedImage& image = m_images[i];
    image.slot = IMAGE_DSP_V1 + static_cast<int>(i);
    image.info = FindImage(image.slot);
    image.bytes.assign(FIRMWARE_IMAGE_SIZE, 0xFF);
    image.result = LoadHexText(image.slot, texts[i], image.bytes.data(), image.length);
  }
}

const FirmwareSet& FirmwareSet::Builtin() {
  static const FirmwareSet set({BuiltinHexText(IMAGE_DSP_V1), BuiltinHexText(IMAGE_ATMEGA_V1),
                                BuiltinHexText(IMAGE_ARM_V2), BuiltinHexText(IMAGE_ATMEGA_V2)});
  return set;
}

const DecodedImage* FirmwareSet::Find(int slot) const {
  for (const DecodedImage& image : m_images)
    if (image.slot == slot) return &image;
  return nullptr;
}
