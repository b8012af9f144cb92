#include <algorithm>

#include "firmware/Firmware.h"

const ImageInfo kImageCatalogue[4] = {
    {IMAGE_DSP_V1, Processor::DSP, 1, "DSP28     VANTO", 19, 49152, "2.4.c"},
    {IMAGE_ATMEGA_V1, Processor::ATmega, 1, "ATMega32  VANTO", 15, 28672, "1.5.7"},
    {IMAGE_ARM_V2, Processor::ARM, 2, "DSP28     VANTO V2", 43, 29648, "2.0.5"},
    {IMAGE_ATMEGA_V2, Processor::ATmega, 2, "ATMega32 VANTO2", 15, 28672, "2.0.1"},
};

const char* ProcessorName(Processor processor) {
  switch (processor) {
    case Processor::ATmega:
      return "ATMega";
    case Processor::DSP:
      return "DSP";
    case Processor::ARM:
      return "ARM";
  }
  return "";
}

const char* GenerationName(int generation) { return generation == 1 ? "QX4400" : "QX4400 V2"; }

std::string ImageName(const ImageInfo& info) {
  return std::string(GenerationName(info.generation)) + ": " + ProcessorName(info.processor);
}

const ImageInfo* FindImage(int slot) {
  const auto* it = std::find_if(std::begin(kImageCatalogue), std::end(kImageCatalogue),
                                [slot](const ImageInfo& info) { return info.slot == slot; });
  return it == std::end(kImageCatalogue) ? nullptr : it;
}

bool WindowReads(const uint8_t* image, int32_t imageLength, int32_t offset, int length,
                 std::string_view expected) {
  if (image == nullptr || offset < 0 || length < 0 || imageLength < 0 ||
      static_cast<int64_t>(offset) + length > imageLength ||
      static_cast<size_t>(imageLength) > FIRMWARE_IMAGE_SIZE)
    return false;
  const auto* begin = image + offset;
  const auto* end = std::find(begin, begin + length, uint8_t{0});
  return std::equal(begin, end, expected.begin(), expected.end(),
                    [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
}

bool ImageCarriesIdentity(int slot, const uint8_t* image, int32_t imageLength) {
  const ImageInfo* info = FindImage(slot);
  if (info == nullptr) return false;
  return WindowReads(image, imageLength, imageLength - info->windowFromEnd,
                     static_cast<int>(info->identity.size()), info->identity);
}
