// The four built-in firmware images: slots, the catalogue and the identity
// check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr int IMAGE_DSP_V1 = 135;
inline constexpr int IMAGE_ATMEGA_V1 = 136;
inline constexpr int IMAGE_ARM_V2 = 137;
inline constexpr int IMAGE_ATMEGA_V2 = 138;

inline constexpr size_t FIRMWARE_IMAGE_SIZE = 0x41000;

// Load results.
// No ':', a text that ends inside a line, a line too long or not opened by ':'.
inline constexpr int HEX_NO_TEXT = -8;
// A checksum mismatch, or a character that is not a hex digit.
inline constexpr int HEX_BAD_CHECKSUM = -9;
// Type 3 or above 5, a bad end record, data outside the buffer or past its line.
inline constexpr int HEX_BAD_RECORD = -10;
inline constexpr int HEX_BAD_IDENTITY = -11;

enum class Processor { ATmega, DSP, ARM };

// "ATMega", "DSP" or "ARM", as the log and the record name them.
const char* ProcessorName(Processor processor);

// "QX4400" for generation 1, "QX4400 V2" for generation 2.
const char* GenerationName(int generation);

struct ImageInfo {
  int slot;
  Processor processor;
  int generation;             // 1 or 2
  std::string_view identity;  // the identity string, without NUL
  int windowFromEnd;          // the window starts at L - windowFromEnd
  int length;                 // image length of the built-in text
  std::string_view version;   // as the start-up banner names it
};

// "QX4400 V2: ARM": the log line when a device reply selects this image.
std::string ImageName(const ImageInfo& info);

// The catalogue, in slot order 135..138.
extern const ImageInfo kImageCatalogue[4];

// Returns the catalogue entry of a slot, or nullptr.
const ImageInfo* FindImage(int slot);

// The HEX text built into the program under a slot number; empty for a
// number with no text.
std::string_view BuiltinHexText(int slot);

// True when image (imageLength bytes) carries the identity string of slot in
// its window.
bool ImageCarriesIdentity(int slot, const uint8_t* image, int32_t imageLength);

// True when the window of `length` bytes at `offset` of image (of imageLength
// bytes), read as a text that ends at its first NUL or the window's end,
// equals `expected`. A window outside the image matches nothing.
bool WindowReads(const uint8_t* image, int32_t imageLength, int32_t offset, int length,
                 std::string_view expected);
