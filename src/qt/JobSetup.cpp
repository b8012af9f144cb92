#include "qt/JobSetup.h"

#include "records/RecordFromRun.h"
#include "serial/TerminalText.h"

void AddJobOptions(CLI::App* command, JobArguments& arguments) {
  command->add_option("--job", arguments.job,
                      "run this released job (.qxjob): its firmware, target, address and quota");
  command->add_option("--job-key", arguments.jobKeys,
                      "also trust this minisign public key (.pub) for --job (repeatable)");
  command->add_option("--station-name", arguments.stationName,
                      "this station's name in the record and for its quota leases (default: the "
                      "host name)");
}

const std::vector<std::string>& JobFixedOptions() {
  static const std::vector<std::string> options{"--target", "--address", "--firmware",
                                                "--query-first", "--allow-unsigned"};
  return options;
}

std::string JobFixedOptionRefusal(const CLI::App& command) {
  for (const std::string& option : JobFixedOptions())
    if (command.get_option_no_throw(option) != nullptr && command.count(option) > 0)
      return "the job fixes " + option;
  return "";
}

std::string StationNameOr(const std::string& given) { return given.empty() ? HostName() : given; }

LoadedJob LoadJobFor(const JobArguments& arguments, const std::vector<std::string>& trustedKeys,
                     const std::string& operatorName, const std::string& database,
                     const std::string& recordPath) {
  LoadedJob loaded;
  loaded.verdict = LoadTrustedJob({arguments.job, arguments.jobKeys, trustedKeys});
  if (!loaded.verdict.ok) {
    loaded.error = loaded.verdict.line;
    return loaded;
  }
  const JobPlace place{StationNameOr(arguments.stationName), operatorName, !database.empty(),
                       JobTimeNow(), !recordPath.empty()};
  if (const std::string refusal = JobPlaceRefusal(loaded.verdict.job, place); !refusal.empty())
    loaded.error = "job " + TerminalText(arguments.job) + ": " + refusal;
  return loaded;
}

LoadedJob LoadCommandJob(const CLI::App& command, const JobArguments& arguments,
                         const std::vector<std::string>& trustedKeys,
                         const std::string& operatorName, const std::string& database,
                         const std::string& recordPath,
                         const std::function<void(const std::string&)>& warn) {
  LoadedJob loaded;
  loaded.error = JobFixedOptionRefusal(command);
  if (!loaded.error.empty()) return loaded;
  loaded = LoadJobFor(arguments, trustedKeys, operatorName, database, recordPath);
  for (const std::string& problem : loaded.verdict.keyProblems) warn(problem);
  return loaded;
}

void ApplyJob(const JobVerdict& verdict, const std::string& stationName, StationOptions& options) {
  const Job& job = verdict.job;
  options.target = TargetFromWord(job.target).value_or(Target::Automatic);
  options.address = job.address;
  options.queryFirst = job.queryFirst;
  options.firmware = verdict.bundle.firmware;
  options.stationName = StationNameOr(stationName);
  options.job = RecordJob{job.jobId, job.name, job.lot, verdict.jobSha256, ""};
  options.serials = {job.serial.required, job.serial.pattern, job.serial.rework};
  options.leaseStore = nullptr;
  if (!job.quota) return;
  options.quotaView = {JobTitle(job), TerminalText(job.name), *job.quota};
  options.leaseSize = job.lease;
  const std::string station = options.stationName;
  if (job.quotaScope == QuotaScope::Line) {
    const std::string database = options.database;
    const JobRow row{job.jobId, job.name, job.lot, verdict.jobSha256, job.quota, job.lease};
    options.leaseStore = [database, row, station] {
      return DatabaseLeases(database, row, station);
    };
  } else {
    const std::string path = CounterFilePath(options.recordPath, job.jobId);
    const std::string jobId = job.jobId;
    const std::optional<int> quota = job.quota;
    options.leaseStore = [path, jobId, quota, station] {
      return CounterFileLeases(path, jobId, quota, station);
    };
  }
}
