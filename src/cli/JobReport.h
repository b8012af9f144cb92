// The job's side of `records`: `job-release` gives a dead station's lease
// back, `job-report` says what the line built for a job, signed on demand.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

struct JobRecordsRequest {
  std::string lease;
  std::string database;
  bool databaseInsecure = false;
  bool yes = false;
  std::string job;
  std::vector<std::string> records;
  bool json = false;
  std::string signKey;
  std::string out;
};

struct JobRecordsCommands {
  CLI::App* release;
  CLI::App* report;
};

JobRecordsCommands AddJobRecordsCommands(CLI::App* records, JobRecordsRequest& request);
// The exit code, or -1 when neither command was given.
int RunJobRecords(const JobRecordsCommands& commands, const JobRecordsRequest& request);
