// The four firmware images, decoded once and never changed afterwards, so
// that any number of runs in one process can share them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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

// A firmware version as the device's status report gives it: three parts;
// for the DSP/ARM the third is a character ('c' in 2.4.c).
struct FirmwareVersion {
  uint8_t parts[3] = {};
  bool letter = false;
  std::string Text() const;
  bool operator==(const FirmwareVersion&) const = default;
};

// Reads "1.5.7" (ATmega: three numbers 0..255) or "2.4.c" (DSP/ARM: two
// numbers and one printable character); nullopt for anything else.
std::optional<FirmwareVersion> ParseFirmwareVersion(std::string_view text, Processor processor);

// The format ParseFirmwareVersion takes for a processor, in words with an
// example, for a refusal to name.
std::string FirmwareVersionFormat(Processor processor);

// One slot's image as its load left it.
struct DecodedImage {
  int slot = 0;
  int result = HEX_NO_TEXT;    // 0 when the text loaded and carries its identity
  int32_t length = 0;          // the image's own length; the page loop ends there
  std::vector<uint8_t> bytes;  // FIRMWARE_IMAGE_SIZE bytes, 0xFF where no record wrote
  const ImageInfo* info = nullptr;
  // The version a bundle states for an image that records none (the ARM's).
  std::optional<FirmwareVersion> stated;
  // A slot a firmware bundle does not carry: a device that needs it is refused.
  bool absent = false;
};

// The version an image records: the ATmega and DSP images in their trailers,
// the ARM image (which records none at a fixed place) as its bundle states it
// or else as the catalogue names it.
FirmwareVersion RecordedVersion(const DecodedImage& image);

// Where a set of images came from; the record names it.
enum class FirmwareOrigin { StandIn, Maker, Bundle, Unsigned };

// "stand-in", "maker", "bundle" or "unsigned".
const char* FirmwareOriginName(FirmwareOrigin origin);

struct FirmwareSource {
  FirmwareOrigin origin = FirmwareOrigin::Maker;
  // For a bundle: its file, release, signing key (hex, as minisign prints
  // it; "" when unsigned) and the manifest's SHA-256.
  std::string path;
  std::string release;
  std::string keyId;
  std::string manifestSha256;
};

class FirmwareSet {
 public:
  // Decodes the texts of slots 135..138, in that order.
  explicit FirmwareSet(const std::array<std::string_view, 4>& texts);
  // Takes images as they are (tests give a device image of their own).
  explicit FirmwareSet(std::array<DecodedImage, 4> images, FirmwareSource source = {})
      : m_images(std::move(images)), m_source(std::move(source)) {}

  // The texts built into the program, decoded on first use.
  static const FirmwareSet& Builtin();

  // The image of a slot, or nullptr for a number that is no slot.
  const DecodedImage* Find(int slot) const;
  const std::array<DecodedImage, 4>& Images() const { return m_images; }
  // True for the stand-in texts of a test build and for an unsigned bundle:
  // they must not reach a real device without a word.
  bool StandIn() const {
    return m_source.origin == FirmwareOrigin::StandIn ||
           m_source.origin == FirmwareOrigin::Unsigned;
  }
  const FirmwareSource& Source() const { return m_source; }
  bool FromBundle() const {
    return m_source.origin == FirmwareOrigin::Bundle || m_source.origin == FirmwareOrigin::Unsigned;
  }
  // True when the set carries both images of a generation.
  bool CarriesGeneration(int generation) const;

 private:
  std::array<DecodedImage, 4> m_images;
  FirmwareSource m_source;
};

// The versions of a generation's images, ATmega first: "ATMega 1.5.7;   DSP 2.4.c".
std::string GenerationVersions(const FirmwareSet& firmware, int generation,
                               const char* separator = ";   ");

// The available versions in the start-up banner's layout, one block per
// generation the set carries ("QX4400:\r\n    ATMega 1.5.7;   DSP 2.4.c\r\n...");
// each line ends with lineEnd ("\n" for a terminal).
std::string FirmwareVersionsList(const FirmwareSet& firmware, const char* lineEnd = "\r\n");

// One line naming a bundle's release and key ("" for built-in firmware).
std::string FirmwareBundleLine(const FirmwareSet& firmware);

// True when the program was built with the stand-in firmware texts.
bool BuiltinFirmwareIsStandIn();

// Said wherever the stand-in firmware shows.
inline constexpr const char* kTextStandIn = "stand-in firmware, for testing only";
