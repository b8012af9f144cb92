// The four firmware images, decoded once and never changed afterwards, so
// that any number of runs in one process can share them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/Firmware.h"

// Loads `text` (a HEX text; anything before its first ':' is skipped) into
// image (FIRMWARE_IMAGE_SIZE bytes) for slot and checks its identity. Without
// a ':' nothing is touched and the result is HEX_NO_TEXT. Otherwise length
// ends as the largest record end seen, also after a failure. Returns 0 or a
// HEX_ result.
int LoadHexText(int slot, std::string_view text, uint8_t* image, int32_t& length);

// One slot's image as its load left it.
struct DecodedImage {
  int slot = 0;
  int result = HEX_NO_TEXT;    // 0 when the text loaded and carries its identity
  int32_t length = 0;          // the image's own length; the page loop ends there
  std::vector<uint8_t> bytes;  // FIRMWARE_IMAGE_SIZE bytes, 0xFF where no record wrote
  const ImageInfo* info = nullptr;
};

// A firmware version as the device's status report gives it: three parts;
// for the DSP/ARM the third is a character ('c' in 2.4.c).
struct FirmwareVersion {
  uint8_t parts[3] = {};
  bool letter = false;
  std::string Text() const;
  bool operator==(const FirmwareVersion&) const = default;
};

// The version an image records: the ATmega and DSP images in their trailers,
// the ARM image (which records none at a fixed place) as the catalogue names it.
FirmwareVersion RecordedVersion(const DecodedImage& image);

class FirmwareSet {
 public:
  // Decodes the texts of slots 135..138, in that order.
  explicit FirmwareSet(const std::array<std::string_view, 4>& texts);
  // Takes images as they are (tests give a device image of their own).
  explicit FirmwareSet(std::array<DecodedImage, 4> images) : m_images(std::move(images)) {}

  // The texts built into the program, decoded on first use.
  static const FirmwareSet& Builtin();

  // The image of a slot, or nullptr for a number that is no slot.
  const DecodedImage* Find(int slot) const;
  const std::array<DecodedImage, 4>& Images() const { return m_images; }
  // True for the stand-in texts of a test build: they must not reach a real
  // device without a word.
  bool StandIn() const { return m_standIn; }

 private:
  std::array<DecodedImage, 4> m_images;
  bool m_standIn = false;
};

// True when the program was built with the stand-in firmware texts.
bool BuiltinFirmwareIsStandIn();

// Said wherever the stand-in firmware shows.
inline constexpr const char* kTextStandIn = "stand-in firmware, for testing only";
