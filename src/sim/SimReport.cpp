#include "sim/SimReport.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

namespace {

struct CountName {
  const char* group;
  const char* name;
  uint64_t SimCounts::*member;
};

const CountName COUNTS[] = {
    {"frames", "search", &SimCounts::search},
    {"frames", "programMode", &SimCounts::programMode},
    {"frames", "ack", &SimCounts::ack},
    {"frames", "pageData", &SimCounts::pageData},
    {"frames", "endMarker", &SimCounts::endMarker},
    {"frames", "statusRequest", &SimCounts::statusRequest},
    {"frames", "otherType", &SimCounts::otherType},
    {"badFrames", "checksum", &SimCounts::badChecksum},
    {"badFrames", "escape", &SimCounts::badEscape},
    {"badFrames", "header", &SimCounts::badHeader},
    {"badFrames", "address", &SimCounts::badAddress},
    {"badFrames", "length", &SimCounts::badLength},
    {"answers", "repeated", &SimCounts::repeatedAnswers},
    {"answers", "otherPage", &SimCounts::otherPageAnswers},
    {"answers", "outsideStage", &SimCounts::unexpectedPageData},
    {"ignored", "whileProgramming", &SimCounts::ignoredBusy},
    {"ignored", "strayBytes", &SimCounts::strayBytes},
    {"ignored", "afterRefusal", &SimCounts::ignoredRefused},
    {"ignored", "whileAbsent", &SimCounts::ignoredAbsent},
    {"sent", "modeReply", &SimCounts::modeReplies},
    {"sent", "modeRequest", &SimCounts::modeRequests},
    {"sent", "pageRequest", &SimCounts::pageRequests},
    {"sent", "statusReport", &SimCounts::statusReports},
    {"sent", "ioReport", &SimCounts::ioReports},
    {"faults", "dropped", &SimCounts::dropped},
    {"faults", "corrupted", &SimCounts::corrupted},
    {"faults", "noiseBytes", &SimCounts::noiseBytes},
    {"faults", "silenced", &SimCounts::silenced},
    {"faults", "restarts", &SimCounts::restarts},
    {"faults", "stalls", &SimCounts::stalls},
    {"faults", "refusals", &SimCounts::refusals},
    {"faults", "lostEnds", &SimCounts::lostEnds},
    {"units", "arrived", &SimCounts::unitsArrived},
    {"units", "left", &SimCounts::unitsLeft},
};

struct ProcessorCount {
  const char* name;
  uint64_t (SimCounts::*member)[PROC_COUNT];
};

const ProcessorCount PROCESSOR_COUNTS[] = {
    {"halfPagesWritten", &SimCounts::halfPagesWritten},
    {"outOfRangeWrites", &SimCounts::outOfRangeWrites},
    {"outOfRangeData", &SimCounts::outOfRangeData},
    {"stagesBegun", &SimCounts::stagesBegun},
    {"stagesCompleted", &SimCounts::stagesCompleted},
};

int WriteFile(const std::string& path, const void* data, size_t size) {
  // Written beside and renamed, so that a reader never sees half a file.
  const std::string temporary = path + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return -errno;
  const bool written = std::fwrite(data, 1, size, file) == size;
  const int error = errno;
  if (std::fclose(file) != 0 || !written) return -(written ? errno : error);
  return std::rename(temporary.c_str(), path.c_str()) == 0 ? 0 : -errno;
}

double Milliseconds(int64_t us) { return static_cast<double>(us) / 1000.0; }

}  // namespace

int WriteFlashDump(const std::string& dir, const FlashModel& flash) {
  const std::vector<uint8_t>& bytes = flash.Bytes();
  return WriteFile(dir + "/" + GetProcessorInfo(flash.Processor()).dumpFile, bytes.data(),
                   bytes.size());
}

int64_t Percentile(std::vector<int64_t> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
  return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

nlohmann::json SummaryJson(const SimDevice& device, const SimOptions& options) {
  const SimCounts& counts = device.Counts();
  nlohmann::json summary;
  summary["generation"] = options.generation;
  summary["address"] = options.address;
  summary["identity"] = device.Identity();
  summary["seed"] = options.seed;
  summary["runs"] = counts.runs;
  summary["hungUp"] = counts.hungUp;
  for (const CountName& count : COUNTS) summary[count.group][count.name] = counts.*count.member;
  for (const ProcessorCount& count : PROCESSOR_COUNTS) {
    for (int p = 0; p < PROC_COUNT; ++p) {
      summary[count.name][GetProcessorInfo(static_cast<SimProcessor>(p)).name] =
          (counts.*count.member)[p];
    }
  }
  for (int account = 0; account < ACCOUNT_COUNT; ++account) {
    summary["wireBytes"][AccountName(account)] = {{"in", counts.bytesIn[account]},
                                                  {"out", counts.bytesOut[account]}};
  }
  summary["turnaroundMs"] = {{"count", counts.turnaroundUs.size()},
                             {"median", Milliseconds(Percentile(counts.turnaroundUs, 50))},
                             {"p99", Milliseconds(Percentile(counts.turnaroundUs, 99))}};
  summary["lineLateMs"] = {{"count", counts.lineLateUs.size()},
                           {"median", Milliseconds(Percentile(counts.lineLateUs, 50))},
                           {"p99", Milliseconds(Percentile(counts.lineLateUs, 99))}};
  return summary;
}

int WriteSummary(const std::string& dir, const SimDevice& device, const SimOptions& options) {
  const std::string text = SummaryJson(device, options).dump(2) + "\n";
  return WriteFile(dir + "/summary.json", text.data(), text.size());
}
