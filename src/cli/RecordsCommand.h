// qx4400-cli records (init-db, push, summary) and the --database option of
// program and station.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "qt/CommandLine.h"  // AddDatabaseOption

struct RecordsRequest {
  std::string record;
  std::string database;
  bool databaseInsecure = false;
  bool rolesOnly = false;
  std::string since;
  std::string until;
  std::string station;
  std::vector<std::string> records;  // records unit: --record FILE...
  std::string unit;                  // records unit: SERIAL_OR_UNIT_ID
  bool json = false;
  bool skipRefused = false;
};

struct RecordsCommands {
  CLI::App* records = nullptr;
  CLI::App* initDb = nullptr;
  CLI::App* push = nullptr;
  CLI::App* summary = nullptr;
  CLI::App* unit = nullptr;
};

RecordsCommands AddRecordsCommand(CLI::App& cli, RecordsRequest& request);
int RunRecords(const RecordsCommands& commands, const RecordsRequest& request);

// True when the option is empty or fine; else says why on standard error. A
// connection off this computer needs sslmode=verify-full, or `insecure`
// (which is said once on standard error).
bool DatabaseOptionValid(const std::string& database, bool insecure);

// After a one-shot program: sends what waits, or says on standard error how
// many records wait and how to send them. Bounded by the database's time
// limit; gives up when `stopFd` becomes readable. Never changes the exit code.
void PushAfterProgram(const std::string& record, const std::string& database, int stopFd);
