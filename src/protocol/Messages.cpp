#include "protocol/Messages.h"

#include <algorithm>
#include <cstring>

namespace {

// A TYPE_PROGRAM message: its command code (payload byte 0) and the payload
// length of its layout. Readers accept a longer payload, never a shorter one.
struct ProgramLayout {
  uint8_t command;
  uint8_t length;
};
constexpr ProgramLayout kSearch{CMD_SEARCH, 1};
constexpr ProgramLayout kModeReply{CMD_MODE_REPLY, 2};  // command, at least one identity byte
constexpr ProgramLayout kPageData{CMD_PAGE_DATA, 4 + PAGE_DATA_BYTES};
constexpr ProgramLayout kPageRequest{CMD_PAGE_REQUEST, 4};
constexpr ProgramLayout kModeRequest{CMD_MODE_REQUEST, 1};
constexpr ProgramLayout kProgramMode{CMD_PROGRAM_MODE, 2};

// An ASCII report: its type and the data bytes of its layout.
struct ReportLayout {
  uint8_t type;
  int dataBytes;
};
constexpr ReportLayout kStatusReport{TYPE_STATUS_REPORT, 9};
constexpr ReportLayout kIoReport{TYPE_IO_REPORT, 1};

LinkFrame Header(uint8_t destination, uint8_t source, uint8_t type, uint8_t length, uint8_t aux) {
  LinkFrame frame{};
  frame.destination = destination;
  frame.source = source;
  frame.type = type;
  frame.length = length;
  frame.aux = aux;
  return frame;
}

LinkFrame Program(uint8_t destination, uint8_t source, const ProgramLayout& layout,
                  uint8_t aux = 0) {
  LinkFrame frame = Header(destination, source, TYPE_PROGRAM, layout.length, aux);
  frame.payload[0] = layout.command;
  return frame;
}

bool IsProgram(const LinkFrame& frame, const ProgramLayout& layout) {
  return frame.type == TYPE_PROGRAM && frame.length >= layout.length &&
         frame.payload[0] == layout.command;
}

// The data bytes of a decoded ASCII frame: they follow `type`.
const uint8_t* ReportData(const LinkFrame& frame) { return FrameBytes(frame) + 3; }

bool IsReport(const LinkFrame& frame, int dataCount, const ReportLayout& layout) {
  return frame.type == layout.type && dataCount >= layout.dataBytes;
}

void PutPage(uint8_t* at, uint16_t page) {
  at[0] = static_cast<uint8_t>(page & 0xFF);
  at[1] = static_cast<uint8_t>(page >> 8);
}

uint16_t GetPage(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

}  // namespace

LinkFrame BuildSearch(uint8_t address) { return Program(address, HOST_ADDRESS, kSearch); }

LinkFrame BuildProgramMode(uint8_t address) {
  LinkFrame frame = Program(address, HOST_ADDRESS, kProgramMode);
  frame.payload[1] = 0x01;
  return frame;
}

LinkFrame BuildAck(uint8_t address, uint8_t aux) {
  return Header(address, HOST_ADDRESS, TYPE_ACK, 0, aux);
}

LinkFrame BuildPageData(uint8_t address, uint8_t aux, uint16_t page, uint8_t half,
                        const uint8_t (&data)[PAGE_DATA_BYTES]) {
  LinkFrame frame = Program(address, HOST_ADDRESS, kPageData, aux);
  PutPage(frame.payload + 1, page);
  frame.payload[3] = half;
  std::memcpy(frame.payload + 4, data, PAGE_DATA_BYTES);
  return frame;
}

LinkFrame BuildStatusRequest(uint8_t address) {
  return Header(address, HOST_ADDRESS, TYPE_STATUS_REQUEST, 0, 0);
}

LinkFrame BuildModeReply(uint8_t source, const std::string& identity) {
  // Room for the command code and the NUL.
  const size_t text = std::min(identity.size(), LINK_MAX_PAYLOAD - 2);
  LinkFrame frame = Program(HOST_ADDRESS, source, kModeReply);
  frame.length = static_cast<uint8_t>(text + 2);
  std::memcpy(frame.payload + 1, identity.data(), text);
  frame.payload[1 + text] = 0;
  return frame;
}

LinkFrame BuildPageRequest(uint8_t source, uint16_t page, uint8_t half) {
  LinkFrame frame = Program(HOST_ADDRESS, source, kPageRequest);
  PutPage(frame.payload + 1, page);
  frame.payload[3] = half;
  return frame;
}

LinkFrame BuildModeRequest(uint8_t source) { return Program(HOST_ADDRESS, source, kModeRequest); }

LinkFrame BuildStatusReport(uint8_t source, const StatusReport& report) {
  LinkFrame frame = Header(HOST_ADDRESS, source, kStatusReport.type,
                           static_cast<uint8_t>(kStatusReport.dataBytes), 0);
  const uint8_t data[] = {report.atmega[0],
                          report.atmega[1],
                          report.atmega[2],
                          report.dsp[0],
                          report.dsp[1],
                          static_cast<uint8_t>(report.dspLetter),
                          static_cast<uint8_t>(report.voltage >> 8),
                          static_cast<uint8_t>(report.voltage & 0xFF),
                          report.tuning};
  static_assert(sizeof(data) == static_cast<size_t>(kStatusReport.dataBytes));
  std::memcpy(frame.payload, data, sizeof(data));
  return frame;
}

LinkFrame BuildIoReport(uint8_t source, uint8_t bits) {
  LinkFrame frame = Header(HOST_ADDRESS, source, kIoReport.type, 1, 0);
  frame.payload[0] = bits;
  return frame;
}

bool ReadModeReply(const LinkFrame& frame, uint8_t& source, std::string& identity) {
  if (!IsProgram(frame, kModeReply)) return false;
  const uint8_t* text = frame.payload + 1;
  const uint8_t* end = frame.payload + std::min<size_t>(frame.length, LINK_MAX_PAYLOAD);
  source = frame.source;
  identity.assign(text, std::find(text, end, 0));
  return true;
}

bool ReadPageRequest(const LinkFrame& frame, uint16_t& page, uint8_t& half) {
  if (!IsProgram(frame, kPageRequest)) return false;
  page = GetPage(frame.payload + 1);
  half = frame.payload[3];
  return true;
}

bool ReadModeRequest(const LinkFrame& frame) { return IsProgram(frame, kModeRequest); }

bool ReadStatusReport(const LinkFrame& frame, int dataCount, StatusReport& report) {
  if (!IsReport(frame, dataCount, kStatusReport)) return false;
  const uint8_t* d = ReportData(frame);
  report.atmega[0] = d[0];
  report.atmega[1] = d[1];
  report.atmega[2] = d[2];
  report.dsp[0] = d[3];
  report.dsp[1] = d[4];
  report.dspLetter = static_cast<char>(d[5]);
  report.voltage = static_cast<uint16_t>(d[6] << 8 | d[7]);
  report.tuning = d[8];
  return true;
}

bool ReadIoReport(const LinkFrame& frame, int dataCount, uint8_t& bits) {
  if (!IsReport(frame, dataCount, kIoReport)) return false;
  bits = ReportData(frame)[0];
  return true;
}

bool ReadPageData(const LinkFrame& frame, PageData& page) {
  if (!IsProgram(frame, kPageData)) return false;
  page.page = GetPage(frame.payload + 1);
  page.half = frame.payload[3];
  std::memcpy(page.data, frame.payload + 4, PAGE_DATA_BYTES);
  return true;
}
