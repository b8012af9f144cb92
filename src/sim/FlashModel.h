// Flash memories of the simulated device's processors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

enum SimProcessor { PROC_ATMEGA = 0, PROC_DSP = 1, PROC_ARM = 2, PROC_COUNT = 3 };

struct ProcessorInfo {
  const char* name;      // key in the summary and in progress lines
  const char* dumpFile;  // file name under --dump
  size_t flashSize;
};

const ProcessorInfo& GetProcessorInfo(SimProcessor processor);

inline constexpr int HALF_PAGE_BYTES = 64;
inline constexpr uint8_t FLASH_ERASED = 0xFF;

// Result of a half-page write.
inline constexpr int FLASH_WRITTEN = 0;
inline constexpr int FLASH_OUT_OF_RANGE = -1;

class FlashModel {
 public:
  explicit FlashModel(SimProcessor processor);

  void Erase();
  // Stores 64 bytes of page `page`, half `half`; a half page past the end of
  // the memory is refused and stores nothing.
  int WriteHalfPage(uint16_t page, uint8_t half, const uint8_t* data);

  SimProcessor Processor() const { return m_processor; }
  const std::vector<uint8_t>& Bytes() const { return m_bytes; }
  bool Programmed() const { return m_programmed; }

 private:
  SimProcessor m_processor;
  std::vector<uint8_t> m_bytes;
  bool m_programmed = false;
};

// Version recorded in the trailer of an ATmega image (three numbers) when the
// model holds one.
std::optional<std::array<uint8_t, 3>> ReadAtmegaTrailerVersion(const FlashModel& flash);
// Version recorded in the trailer of a DSP image: two numbers and a letter.
struct DspVersion {
  uint8_t major;
  uint8_t minor;
  char letter;
};
std::optional<DspVersion> ReadDspTrailerVersion(const FlashModel& flash);
