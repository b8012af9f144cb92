// What the simulated device counts: the host's frames, taken and refused,
// its own replies, the faults that fired, wire bytes and timings.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "sim/FlashModel.h"

inline constexpr int64_t SIM_NEVER = std::numeric_limits<int64_t>::max();

// Byte accounting: outside any stage, or in the stage of a processor.
inline constexpr int ACCOUNT_IDLE = 0;
inline constexpr int ACCOUNT_COUNT = 1 + PROC_COUNT;
inline constexpr int AccountOf(SimProcessor processor) { return 1 + processor; }
const char* AccountName(int account);

struct SimCounts {
  // Host frames taken, by message.
  uint64_t search = 0, programMode = 0, ack = 0, pageData = 0, endMarker = 0, statusRequest = 0,
           otherType = 0;
  // Host frames refused, by cause.
  uint64_t badChecksum = 0, badEscape = 0, badHeader = 0, badAddress = 0, badLength = 0;
  uint64_t repeatedAnswers = 0, otherPageAnswers = 0, unexpectedPageData = 0, ignoredBusy = 0;
  uint64_t ignoredRefused = 0;  // frames after a refusal, before the next search
  uint64_t ignoredAbsent = 0;   // frames while no unit sits in the fixture
  uint64_t strayBytes = 0;
  // Replies sent.
  uint64_t modeReplies = 0, modeRequests = 0, pageRequests = 0, statusReports = 0, ioReports = 0;
  // Faults that fired.
  uint64_t dropped = 0, corrupted = 0, noiseBytes = 0, silenced = 0, restarts = 0, stalls = 0,
           refusals = 0, lostEnds = 0;
  bool hungUp = false;
  // Per processor.
  uint64_t halfPagesWritten[PROC_COUNT] = {};
  uint64_t outOfRangeWrites[PROC_COUNT] = {};  // half pages past the flash model
  uint64_t outOfRangeData[PROC_COUNT] = {};    // ... of which not all 0xFF
  uint64_t stagesBegun[PROC_COUNT] = {};
  uint64_t stagesCompleted[PROC_COUNT] = {};
  // Wire bytes by account.
  uint64_t bytesIn[ACCOUNT_COUNT] = {};
  uint64_t bytesOut[ACCOUNT_COUNT] = {};
  uint64_t runs = 0;
  // Units that appeared (plugged in, or arrived in the fixture) and left.
  uint64_t unitsArrived = 0, unitsLeft = 0;
  // Last byte of a page request written -> first byte of the next page
  // answer received, in microseconds.
  std::vector<int64_t> turnaroundUs;
  // How late the last byte of each chunk left, against its time on the line.
  std::vector<int64_t> lineLateUs;
};
