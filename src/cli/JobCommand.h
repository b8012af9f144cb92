// Jobs on the command line: `job create` (the engineer's) and `job inspect`.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

struct JobCommandRequest {
  // create
  std::string out;
  std::string bundle;
  std::string name;
  std::string lot;
  std::optional<int> quota;
  std::string quotaScope = "line";
  int lease = 10;
  std::string target = "auto";
  int address = 1;
  bool queryFirst = false;
  std::string validUntil;
  std::vector<std::string> stations;
  bool operatorRequired = false;
  std::string signKey;
  // inspect
  std::string file;
  std::vector<std::string> jobKeys;
  // both: the firmware keys the bundle inside is checked against
  std::vector<std::string> trustedKeys;
  bool json = false;
};

struct JobCommands {
  CLI::App* job;
  CLI::App* create;
  CLI::App* inspect;
};

JobCommands AddJobCommand(CLI::App& cli, JobCommandRequest& request);
int RunJobCommand(const JobCommands& commands, const JobCommandRequest& request);
