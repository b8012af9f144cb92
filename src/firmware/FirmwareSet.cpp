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
  static const FirmwareSet set = [] {
    FirmwareSet builtin({BuiltinHexText(IMAGE_DSP_V1), BuiltinHexText(IMAGE_ATMEGA_V1),
                         BuiltinHexText(IMAGE_ARM_V2), BuiltinHexText(IMAGE_ATMEGA_V2)});
    builtin.m_standIn = BuiltinFirmwareIsStandIn();
    return builtin;
  }();
  return set;
}

const DecodedImage* FirmwareSet::Find(int slot) const {
  for (const DecodedImage& image : m_images)
    if (image.slot == slot) return &image;
  return nullptr;
}

std::string FirmwareVersion::Text() const {
  std::string text = std::to_string(parts[0]) + "." + std::to_string(parts[1]) + ".";
  if (letter)
    text += static_cast<char>(parts[2]);
  else
    text += std::to_string(parts[2]);
  return text;
}

FirmwareVersion RecordedVersion(const DecodedImage& image) {
  FirmwareVersion version;
  const auto at = [&](int back) {
    const int32_t offset = image.length - back;
    return offset >= 0 && static_cast<size_t>(offset) < image.bytes.size()
               ? image.bytes[static_cast<size_t>(offset)]
               : uint8_t{0};
  };
  const Processor processor = image.info != nullptr ? image.info->processor : Processor::ATmega;
  if (processor == Processor::ATmega) {
    version.parts[0] = at(18), version.parts[1] = at(17), version.parts[2] = at(16);
  } else if (processor == Processor::DSP) {
    version.parts[0] = at(4), version.parts[1] = at(3), version.parts[2] = at(2);
    version.letter = true;
  } else {
    // "2.0.5": numbers, then the third part as the character the device reports.
    const std::string_view text = image.info->version;
    unsigned major = 0, minor = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] != '.'; ++i)
      major = major * 10 + static_cast<unsigned>(text[i] - '0');
    for (++i; i < text.size() && text[i] != '.'; ++i)
      minor = minor * 10 + static_cast<unsigned>(text[i] - '0');
    version.parts[0] = static_cast<uint8_t>(major), version.parts[1] = static_cast<uint8_t>(minor);
    version.parts[2] = i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) : 0;
    version.letter = true;
  }
  return version;
}
