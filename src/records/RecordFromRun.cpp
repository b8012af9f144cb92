/*
 * Joins what a run found out (device report, images sent, resends) with what the caller knows
 * (names, times, outcome) into one unit record. BuildUnitRecord does the joining and fills gaps
 * with the host name, the process's user and device facts read on the spot. With a record path it
 * also takes a sequence number through NextSeq, so it should run once per unit.
 */
#include "records/RecordFromRun.h"

#include <pwd.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "Version.h"
#include "serial/LinuxFacts.h"

namespace {

// The hash covers the image's stated length, cut to the bytes held: of 100 bytes, length 80 hashes
// 80 and length 120 hashes 100. A zero or negative length hashes no bytes, which still gives a
// digest.
std::string Sha256(const DecodedImage& image) {
  const auto length = static_cast<size_t>(std::min<size_t>(
      image.bytes.size(), image.length > 0 ? static_cast<size_t>(image.length) : 0));
  // A repeated sodium_init returns 1, so just a negative result gives up; the record is then built
  // with an empty hash.
  if (sodium_init() < 0) return "";
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, image.bytes.data(), static_cast<unsigned long long>(length));
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}


}  // namespace

void TakeDeviceFacts(UnitContext& context) {
  const LinuxRoots roots = LinuxRootsFromEnvironment();
  context.device = ResolvedDevice(context.devicePath);
  context.byPath = ByPathName(context.devicePath, roots.dev);
  context.usbSerial = UsbSerialNumber(context.devicePath, roots.sysfs);
  context.adapter = UsbAdapterName(context.devicePath, roots.sysfs);
  context.latencyTimerMs = AdapterLatencyMs(context.devicePath, roots.sysfs);
  context.deviceFactsTaken = true;
}

std::optional<RecordVersions> BeforeVersions(const RunFacts& facts) {
  if (!facts.hasReport) return std::nullopt;
  const ReportedVersions versions = VersionsOf(facts.report);
  return RecordVersions{versions.atmega.Text(), versions.dspArm.Text()};
}

RecordReport ReportFields(const RunFacts& facts) {
  const ReportedVersions versions = VersionsOf(facts.report);
  return RecordReport{versions.atmega.Text(), versions.dspArm.Text(), facts.report.voltage,
                      facts.report.tuning};
}

std::string HostName() {
  // The zeroed buffer and the byte held back keep the name terminated even when gethostname cuts a
  // long one.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

UnitRecord BuildUnitRecord(const RunFacts& facts, const FirmwareSet& firmware,
                           const UnitContext& context) {
  UnitRecord record;
  record.unitId = context.unitId;
  record.serial = context.serial;
  // Settled before the seq below, since the sequence file's path is made from this name.
  record.station = context.station.empty() ? HostName() : context.station;
  record.job = context.job;
  if (!context.recordPath.empty())
    record.seq = NextSeq(SeqFilePath(context.recordPath, record.station)).seq;
  record.time = IsoUtc(context.startEpoch);
  record.port = context.port;
  // The context is const, so facts not taken at the run's start are read into a copy.
  UnitContext now = context;
  if (!now.deviceFactsTaken) TakeDeviceFacts(now);
  record.device = now.device;
  record.byPath = now.byPath;
  record.usbSerial = now.usbSerial;
  record.identity = facts.identity;
  record.generation = facts.generation;
  record.address = facts.address;
  record.target = context.target;
  record.before = context.before;
  // A null pointer or an image without info adds neither an entry nor an expected version.
  for (const DecodedImage* image : {facts.sentAtmega, facts.sentDspArm}) {
    if (image == nullptr || image->info == nullptr) continue;
    const std::string version = RecordedVersion(*image).Text();
    (image->info->processor == Processor::ATmega ? record.expected.atmega
                                                 : record.expected.dspArm) = version;
    record.images.push_back({ProcessorName(image->info->processor), version,
                             static_cast<size_t>(std::max(image->length, 0)), Sha256(*image)});
  }
  if (facts.hasReport) record.after = ReportFields(facts);
  record.resends = facts.resends;
  record.passed = context.passed;
  record.reason = context.passed ? "" : context.reason;
  record.durationSeconds = context.durationSeconds;
  record.operatorName = context.operatorName.empty() ? CurrentUserName() : context.operatorName;
  record.loader = kProgramVersion;
  record.firmware = FirmwareOriginName(firmware.Source().origin);
  if (firmware.FromBundle())
    record.bundle = RecordBundle{firmware.Source().release, firmware.Source().manifestSha256,
                                 firmware.Source().keyId};
  // This replaces the whole link, so the adapter and latency must be set after it.
  record.link = LinkFigures(context.turnaroundsMs, facts.resends);
  record.link.adapter = now.adapter;
  record.link.latencyTimerMs = now.latencyTimerMs;
  return record;
}

std::string CurrentUserName() {
  // The effective user's account name comes first, then USER; with neither, the user id stands in
  // as digits.
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr)
    return pw->pw_name;
  if (const char* user = getenv("USER")) return user;
  return std::to_string(geteuid());
}

double EpochNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}
