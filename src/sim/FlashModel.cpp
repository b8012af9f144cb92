/*
 * Holds one processor's flash as a byte array that starts out erased and is filled by half-page
 * writes. The two trailer readers look for a version at fixed places in it. They first require a
 * stored half page and the identity text, so a memory without that text gives no version.
 */
#include "sim/FlashModel.h"

#include <algorithm>
#include <cstring>

namespace {

// The rows must keep the order of SimProcessor, whose values index this table.
const ProcessorInfo PROCESSORS[PROC_COUNT] = {
    {"atmega", "atmega.bin", 0x8000},  // ATmega32: 32 KiB
    {"dsp", "dsp.bin", 0xC000},        // the DSP image fills 48 KiB
    {"arm", "arm.bin", 0x8000},        // the ARM image needs 29,648 bytes
};

// Where the images keep their version: length of the image and the offsets
// counted back from its end (the identity string shows that a trailer is there).
constexpr size_t ATMEGA_IMAGE_LENGTH = 0x7000;
// Counted back from 0x7000, not from the end of the 0x8000 memory: the version starts at 0x6FEE
// and the identity at 0x6FF1.
constexpr size_t ATMEGA_VERSION_BACK = 18;
constexpr size_t ATMEGA_IDENTITY_BACK = 15;
constexpr char ATMEGA_IDENTITY_PREFIX[] = "ATMega32";

constexpr size_t DSP_IMAGE_LENGTH = 0xC000;
constexpr size_t DSP_VERSION_BACK = 4;
constexpr size_t DSP_IDENTITY_BACK = 19;
constexpr char DSP_IDENTITY_PREFIX[] = "DSP28";

bool HoldsText(const std::vector<uint8_t>& bytes, size_t offset, const char* text) {
  const size_t size = std::strlen(text);
  // The bounds test comes first; it also makes the DSP lookup return false on a 0x8000 memory,
  // which ends before the DSP trailer.
  return offset + size <= bytes.size() && std::memcmp(bytes.data() + offset, text, size) == 0;
}

}  // namespace

const ProcessorInfo& GetProcessorInfo(SimProcessor processor) { return PROCESSORS[processor]; }

FlashModel::FlashModel(SimProcessor processor)
    : m_processor(processor), m_bytes(PROCESSORS[processor].flashSize, FLASH_ERASED) {}

void FlashModel::Erase() {
  std::fill(m_bytes.begin(), m_bytes.end(), FLASH_ERASED);
  m_programmed = false;
}

int FlashModel::WriteHalfPage(uint16_t page, uint8_t half, const uint8_t* data) {
  const size_t offset = size_t{page} * 2 * HALF_PAGE_BYTES + (half ? HALF_PAGE_BYTES : 0);
  // Page 255, half 1 starts at 255 * 128 + 64 = 32704 and just fits a 0x8000 memory; page 256 is
  // refused there.
  if (half > 1 || offset + HALF_PAGE_BYTES > m_bytes.size()) return FLASH_OUT_OF_RANGE;
  // Replaces what is there, so a half page can be written again without an erase.
  std::memcpy(m_bytes.data() + offset, data, HALF_PAGE_BYTES);
  m_programmed = true;
  return FLASH_WRITTEN;
}

std::optional<std::array<uint8_t, 3>> ReadAtmegaTrailerVersion(const FlashModel& flash) {
  const std::vector<uint8_t>& bytes = flash.Bytes();
  if (!flash.Programmed() ||
      !HoldsText(bytes, ATMEGA_IMAGE_LENGTH - ATMEGA_IDENTITY_BACK, ATMEGA_IDENTITY_PREFIX)) {
    return std::nullopt;
  }
  const uint8_t* v = bytes.data() + ATMEGA_IMAGE_LENGTH - ATMEGA_VERSION_BACK;
  return std::array<uint8_t, 3>{v[0], v[1], v[2]};
}

std::optional<DspVersion> ReadDspTrailerVersion(const FlashModel& flash) {
  const std::vector<uint8_t>& bytes = flash.Bytes();
  if (!flash.Programmed() ||
      !HoldsText(bytes, DSP_IMAGE_LENGTH - DSP_IDENTITY_BACK, DSP_IDENTITY_PREFIX)) {
    return std::nullopt;
  }
  const uint8_t* v = bytes.data() + DSP_IMAGE_LENGTH - DSP_VERSION_BACK;
  return DspVersion{v[0], v[1], static_cast<char>(v[2])};
}
