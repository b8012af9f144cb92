// The message catalogue: one builder per message a side sends, one reader per
// message a side receives. Readers return false for a frame that is not the
// message or is shorter than its layout; such a frame must not be acted on.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/LinkFrame.h"

inline constexpr int PAGE_DATA_BYTES = 64;

// Host to device.
LinkFrame BuildSearch(uint8_t address);
LinkFrame BuildProgramMode(uint8_t address);
LinkFrame BuildAck(uint8_t address, uint8_t aux);
LinkFrame BuildPageData(uint8_t address, uint8_t aux, uint16_t page, uint8_t half,
                        const uint8_t (&data)[PAGE_DATA_BYTES]);
LinkFrame BuildStatusRequest(uint8_t address);

// Device to host.
LinkFrame BuildModeReply(uint8_t source, const std::string& identity);
LinkFrame BuildPageRequest(uint8_t source, uint16_t page, uint8_t half);
LinkFrame BuildModeRequest(uint8_t source);
struct StatusReport {
  uint8_t atmega[3];  // major, minor, patch
  uint8_t dsp[2];     // major, minor
  char dspLetter;     // third part of the DSP/ARM version, shown as a character
  uint16_t voltage;
  uint8_t tuning;
};
LinkFrame BuildStatusReport(uint8_t source, const StatusReport& report);
LinkFrame BuildIoReport(uint8_t source, uint8_t bits);

// Readers of binary replies (decoded by DecodeBinaryFrame). A mode reply
// needs one byte after its command code, a page request four payload bytes.
// The identity text ends at its first NUL or at the end of the payload.
bool ReadModeReply(const LinkFrame& frame, uint8_t& source, std::string& identity);
bool ReadPageRequest(const LinkFrame& frame, uint16_t& page, uint8_t& half);
bool ReadModeRequest(const LinkFrame& frame);

// Readers of ASCII reports (decoded by DecodeAsciiFrame: the data bytes follow
// `type`); dataCount is the number of data bytes the decoder stored. A status
// report needs nine data bytes, an input/output report one.
bool ReadStatusReport(const LinkFrame& frame, int dataCount, StatusReport& report);
bool ReadIoReport(const LinkFrame& frame, int dataCount, uint8_t& bits);

// Readers the device uses for host messages.
struct PageData {
  uint16_t page;
  uint8_t half;
  uint8_t data[PAGE_DATA_BYTES];
};
bool ReadPageData(const LinkFrame& frame, PageData& page);
