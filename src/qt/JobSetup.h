// A job on a command line or in a window: its options, the options it fixes,
// and the station's settings it gives. Every refusal comes before any port
// opens.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "job/Job.h"
#include "line/Station.h"

struct JobArguments {
  std::string job;  // "" for none
  std::vector<std::string> jobKeys;
  std::string stationName;  // "" for the host name
};

// Adds --job, --job-key and --station-name.
void AddJobOptions(CLI::App* command, JobArguments& arguments);

// The options a job fixes, as the command line spells them.
const std::vector<std::string>& JobFixedOptions();
// "the job fixes --target" for the first of them given on command; "".
std::string JobFixedOptionRefusal(const CLI::App& command);

// The station's name: the one given, else the host name.
std::string StationNameOr(const std::string& given);

struct LoadedJob {
  JobVerdict verdict;
  std::string error;  // the refusal naming the job; "" when it runs here
};
// The job checked, then where it is to run: this station, this operator, a
// database or none.
LoadedJob LoadJobFor(const JobArguments& arguments, const std::vector<std::string>& trustedKeys,
                     const std::string& operatorName, const std::string& database,
                     const std::string& recordPath);

// The job of a command line: refused first for an option it fixes, then
// checked as LoadJobFor does; each problem with a key goes to `warn`.
LoadedJob LoadCommandJob(const CLI::App& command, const JobArguments& arguments,
                         const std::vector<std::string>& trustedKeys,
                         const std::string& operatorName, const std::string& database,
                         const std::string& recordPath,
                         const std::function<void(const std::string&)>& warn);

// The station's settings from the job: target, address, query first, the
// bundle, the record's job and the quota's lease store.
void ApplyJob(const JobVerdict& verdict, const std::string& stationName, StationOptions& options);
