#include "firmware/FirmwareSet.h"

#include "firmware/HexLoader.h"
#include "serial/TerminalText.h"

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
    builtin.m_source.origin =
        BuiltinFirmwareIsStandIn() ? FirmwareOrigin::StandIn : FirmwareOrigin::Maker;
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
  } else if (image.stated) {
    return *image.stated;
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

std::optional<FirmwareVersion> ParseFirmwareVersion(std::string_view text, Processor processor) {
  FirmwareVersion version;
  version.letter = processor != Processor::ATmega;
  size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    if (part == 2 && version.letter) {
      if (at >= text.size() || text[at] <= ' ' || text[at] > '~' || text[at] == '.')
        return std::nullopt;
      version.parts[2] = static_cast<uint8_t>(text[at++]);
      break;
    }
    unsigned value = 0;
    const size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - first < 3)
      value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    if (at == first || value > 255 || (text[first] == '0' && at - first > 1)) return std::nullopt;
    version.parts[part] = static_cast<uint8_t>(value);
  }
  if (at != text.size()) return std::nullopt;
  return version;
}

std::string FirmwareVersionFormat(Processor processor) {
  switch (processor) {
    case Processor::ATmega:
      return "MAJOR.MINOR.PATCH: three numbers 0 to 255, e.g. 1.5.8";
    case Processor::DSP:
      return "MAJOR.MINOR.LETTER: two numbers 0 to 255 and one character as the device reports "
             "it, e.g. 2.4.d";
    case Processor::ARM:
      return "MAJOR.MINOR.LETTER: two numbers 0 to 255 and one character as the device reports "
             "it (a digit too), e.g. 2.0.6";
  }
  return "";
}

const char* FirmwareOriginName(FirmwareOrigin origin) {
  switch (origin) {
    case FirmwareOrigin::StandIn:
      return "stand-in";
    case FirmwareOrigin::Maker:
      return "maker";
    case FirmwareOrigin::Bundle:
      return "bundle";
    case FirmwareOrigin::Unsigned:
      return "unsigned";
  }
  return "maker";
}

bool FirmwareSet::CarriesGeneration(int generation) const {
  bool any = false;
  for (const DecodedImage& image : m_images) {
    if (image.info == nullptr || image.info->generation != generation) continue;
    if (image.absent) return false;
    any = true;
  }
  return any;
}

std::string GenerationVersions(const FirmwareSet& firmware, int generation, const char* separator) {
  std::string text;
  // ATmega first, as the built-in banner lists them.
  for (bool atmega : {true, false})
    for (const DecodedImage& image : firmware.Images()) {
      if (image.info == nullptr || image.info->generation != generation ||
          (image.info->processor == Processor::ATmega) != atmega)
        continue;
      if (!text.empty()) text += separator;
      text +=
          std::string(ProcessorName(image.info->processor)) + " " + RecordedVersion(image).Text();
    }
  return text;
}

std::string FirmwareVersionsList(const FirmwareSet& firmware, const char* lineEnd) {
  std::string text;
  for (int generation : {1, 2}) {
    if (!firmware.CarriesGeneration(generation)) continue;
    if (!text.empty()) text += lineEnd;
    text += std::string(GenerationName(generation)) + ":" + lineEnd + "    " +
            GenerationVersions(firmware, generation) + lineEnd;
  }
  return text;
}

std::string FirmwareBundleLine(const FirmwareSet& firmware) {
  const FirmwareSource& source = firmware.Source();
  // The release is the bundle's text: one line, shown and never obeyed.
  const std::string release = TerminalText(source.release);
  if (source.origin == FirmwareOrigin::Bundle)
    return "Firmware bundle " + release + ", signed by key " + TerminalText(source.keyId) + ".";
  if (source.origin == FirmwareOrigin::Unsigned)
    return "Firmware bundle " + release +
           ", unsigned: for development only, treated as stand-in firmware.";
  return "";
}
