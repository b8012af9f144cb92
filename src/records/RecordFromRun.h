// Filling a unit's record from its run: what the device said, what was sent
// (with the hash of each image), and where and by whom.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "firmware/FirmwareSet.h"
#include "programming/ProgrammingRun.h"
#include "records/UnitRecord.h"

struct UnitContext {
  std::string unitId;
  std::optional<std::string> serial;  // the unit's scanned label
  std::string recordPath;  // the sequence file sits beside it; "" for no seq
  std::vector<float> turnaroundsMs;
  std::string port;
  std::string devicePath;  // what the name led to
  // Taken when the unit's run starts (TakeDeviceFacts), so that a unit
  // pulled out during its run still has them.
  bool deviceFactsTaken = false;
  std::string device;  // the resolved node
  std::string byPath;
  std::string usbSerial;
  std::string adapter;  // USB manufacturer and product
  std::optional<int> latencyTimerMs;
  std::string target;     // auto, atmega or dsp
  double startEpoch = 0;  // wall-clock start, seconds since the epoch
  double durationSeconds = 0;
  std::optional<RecordVersions> before;
  bool passed = false;
  std::string reason;
  std::string operatorName;
  std::string station;           // "" for the host name
  std::optional<RecordJob> job;  // the job and lease the unit ran under
};

// Reads the device's node, by-path name, USB serial number, adapter and
// latency timer now.
void TakeDeviceFacts(UnitContext& context);

// This computer's name, the default station name.
std::string HostName();

// Takes the unit's seq from the sequence file beside the record (0 when it
// cannot be taken: the record itself is what must not be lost).
UnitRecord BuildUnitRecord(const RunFacts& facts, const FirmwareSet& firmware,
                           const UnitContext& context);

// The versions of a status query's report, for `before`.
std::optional<RecordVersions> BeforeVersions(const RunFacts& facts);

// The device's report as the record's `after` fields; facts.hasReport must hold.
RecordReport ReportFields(const RunFacts& facts);

// The user name of this process, for a record without --operator.
std::string CurrentUserName();

// Seconds since the epoch, now.
double EpochNow();
