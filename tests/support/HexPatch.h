// Changes bytes of a firmware image inside its HEX text, keeping every
// record's checksum right, so tests get images that differ from the built-in
// ones (another version, other code) and still load. Made for the layouts of
// the built-in texts: no segment records; the DSP's addresses count words.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "firmware/Firmware.h"
#include "firmware/FirmwareSet.h"

namespace hexpatch {

inline unsigned Pair(const std::string& text, size_t at) {
  return static_cast<unsigned>(std::stoul(text.substr(at, 2), nullptr, 16));
}

inline void PutPair(std::string& text, size_t at, unsigned value) {
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02X", value & 0xFF);
  text[at] = digits[0];
  text[at + 1] = digits[1];
}

// Sets the image byte at offset to value; false when no data record covers it.
inline bool PatchByte(std::string& text, int slot, uint32_t offset, uint8_t value) {
  const uint32_t scale = slot == IMAGE_DSP_V1 ? 2 : 1;
  for (size_t line = text.find(':'); line != std::string::npos; line = text.find(':', line + 1)) {
    const unsigned count = Pair(text, line + 1);
    const uint32_t start = (Pair(text, line + 3) << 8 | Pair(text, line + 5)) * scale;
    if (Pair(text, line + 7) != 0 || offset < start || offset >= start + count) continue;
    const size_t at = line + 9 + 2 * (offset - start);
    const unsigned old = Pair(text, at);
    PutPair(text, at, value);
    const size_t sumAt = line + 9 + 2 * count;
    PutPair(text, sumAt, Pair(text, sumAt) + old - value);
    return true;
  }
  return false;
}

// The built-in text of slot with another version in its trailer (ATmega:
// three numbers; DSP: two numbers and a letter) or, for the ARM, which
// records none, with other code bytes.
inline std::string TextWithVersion(int slot, uint8_t a, uint8_t b, uint8_t c) {
  std::string text(BuiltinHexText(slot));
  const ImageInfo* info = FindImage(slot);
  const uint32_t length = static_cast<uint32_t>(info->length);
  if (info->processor == Processor::ATmega) {
    PatchByte(text, slot, length - 18, a), PatchByte(text, slot, length - 17, b);
    PatchByte(text, slot, length - 16, c);
  } else if (info->processor == Processor::DSP) {
    PatchByte(text, slot, length - 4, a), PatchByte(text, slot, length - 3, b);
    PatchByte(text, slot, length - 2, c);
  } else {
    PatchByte(text, slot, 0x100, a), PatchByte(text, slot, 0x101, b);
    PatchByte(text, slot, 0x102, c);
  }
  return text;
}

}  // namespace hexpatch
