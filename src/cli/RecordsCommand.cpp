#include "cli/RecordsCommand.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/CliView.h"
#include "qt/CommandLine.h"
#include "qt/SignalWatch.h"
#include "records/Database.h"
#include "records/Outbox.h"
#include "records/RecordFromRun.h"
#include "records/Sender.h"
#include "records/Serials.h"
#include "records/Summary.h"
#include "records/UnitRecord.h"
#include "serial/TerminalText.h"

namespace {

void Fail(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  std::fflush(stderr);
}

// A signal ends a command that waits for the database with its own exit code.
int Interrupted() {
  const int signo = CaughtSignal();
  std::fprintf(stderr, "interrupted by %s\n", SignalName(signo));
  std::fflush(stderr);
  return ExitCodeForSignal(signo);
}

int InitDb(const RecordsRequest& request) {
  Database database(request.database);
  database.SetStopFd(SignalStopFd());
  std::string error = database.Connect();
  if (error.empty() && !request.rolesOnly) error = database.Exec(SchemaSql());
  if (error.empty()) error = database.Exec(RolesSql());
  if (CaughtSignal() != 0) return Interrupted();
  if (!error.empty()) {
    Fail(database.Name() + ": " + error);
    return EXIT_RUN_FAILED;
  }
  if (!request.rolesOnly)
    std::printf("%s: the units table and its views are ready\n", database.Name().c_str());
  std::printf("%s: the roles qx4400_station and qx4400_reader are ready\n",
              database.Name().c_str());
  return EXIT_RUN_OK;
}

int Push(const RecordsRequest& request) {
  if (access(request.record.c_str(), R_OK) != 0) {
    Fail(TerminalText(request.record) + ": " + std::strerror(errno));
    return EXIT_RUN_FAILED;
  }
  Database database(request.database);
  database.SetStopFd(SignalStopFd());
  PushOptions options;
  options.stopFd = SignalStopFd();
  options.skipRefused = request.skipRefused;
  const PushResult result = PushOutbox(request.record, database, options);
  if (CaughtSignal() != 0) {
    std::fprintf(stderr, "%s\n", WaitingText(result.waiting).c_str());
    return Interrupted();
  }
  const std::string file = TerminalText(request.record);
  if (!result.notice.empty()) std::fprintf(stderr, "%s\n", result.notice.c_str());
  std::printf("%s: %zu sent\n", file.c_str(), result.sent);
  if (result.alreadyThere > 0)
    std::printf("%s: %zu already in the database\n", file.c_str(), result.alreadyThere);
  std::fflush(stdout);
  for (const std::string& text : RefusalTexts(request.record, result)) Fail(text);
  if (!result.error.empty()) Fail(database.Name() + ": " + result.error);
  const bool stillRefused = result.refused + result.conflicts > result.movedAside;
  if (result.error.empty() && !stillRefused) return EXIT_RUN_OK;
  if (stillRefused && result.error.empty())
    std::fprintf(stderr,
                 "%s: refused lines are tried again on the next push; fix them, or move them to "
                 "%s with --skip-refused\n",
                 file.c_str(), TerminalText(OutboxRefusedPath(request.record)).c_str());
  std::fprintf(stderr, "%s\n", WaitingText(result.waiting).c_str());
  return EXIT_RUN_FAILED;
}

// The records of one file, or "" and the error.
std::string ReadRecordFile(const std::string& path, std::vector<nlohmann::ordered_json>& records) {
  const OutboxRead read = ReadOutbox(path, 0);
  if (read.error != 0) return read.text;
  if (read.inode == 0) return TerminalText(path) + ": no such file";
  for (const OutboxLine& line : read.lines)
    if (!line.record.is_null()) records.push_back(line.record);
  return "";
}

// --since or --until as people write it; false (and said) when it is no time.
bool ReadWhen(const char* option, const std::string& text, std::optional<double>& when) {
  if (text.empty()) return true;
  when = ParseWhen(text, EpochNow());
  if (when) return true;
  Fail(std::string(option) +
       " takes a local date or time (2027-01-01, \"2027-01-01 18:30\"), a UTC time "
       "(2027-01-01T17:30:00Z), today, yesterday, or a span back from now (8h, 30m, 2d), not \"" +
       TerminalText(text) + "\"");
  return false;
}

// The records of `files`, or with none those `fetch` takes from the
// database; -1, or the exit code of a failure (said).
int LoadRecords(
    const std::vector<std::string>& files, const std::string& conninfo,
    const std::function<std::string(Database&, std::vector<nlohmann::ordered_json>&)>& fetch,
    std::vector<nlohmann::ordered_json>& records) {
  if (!files.empty()) {
    for (const std::string& path : files)
      if (const std::string error = ReadRecordFile(path, records); !error.empty()) {
        Fail(error);
        return EXIT_RUN_FAILED;
      }
    return -1;
  }
  Database database(conninfo);
  database.SetStopFd(SignalStopFd());
  std::string error = database.Connect();
  if (error.empty()) error = fetch(database, records);
  if (CaughtSignal() != 0) return Interrupted();
  if (!error.empty()) {
    Fail(database.Name() + ": " + error);
    return EXIT_RUN_FAILED;
  }
  return -1;
}

int ShowUnit(const RecordsRequest& request) {
  std::vector<nlohmann::ordered_json> records;
  if (const int failed = LoadRecords(
          request.records, request.database,
          [&](Database& database, std::vector<nlohmann::ordered_json>& into) {
            return database.FetchUnit(request.unit, into);
          },
          records);
      failed >= 0)
    return failed;
  const std::vector<nlohmann::ordered_json> attempts = UnitAttempts(records, request.unit);
  if (request.json)
    std::printf("%s\n", AttemptsJson(request.unit, attempts)
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                            .c_str());
  else
    std::printf("%s", AttemptsTable(request.unit, attempts).c_str());
  std::fflush(stdout);
  return attempts.empty() ? EXIT_RUN_FAILED : EXIT_RUN_OK;
}

int ShowSummary(const RecordsRequest& request) {
  SummaryFilter filter;
  filter.station = request.station;
  if (!ReadWhen("--since", request.since, filter.since) ||
      !ReadWhen("--until", request.until, filter.until))
    return EXIT_USAGE;
  const std::optional<double> since = filter.since;
  std::vector<nlohmann::ordered_json> records;  // a file's
  const std::vector<std::string> files = request.record.empty()
                                             ? std::vector<std::string>{}
                                             : std::vector<std::string>{request.record};
  // The database's records are summed up as they arrive, never held; its
  // primary key makes each one a unit of its own.
  Summariser summariser(filter, files.empty());
  if (const int failed = LoadRecords(
          files, request.database,
          [&](Database& database, std::vector<nlohmann::ordered_json>&) {
            return database.FetchEach(
                since ? IsoUtc(*since) : "",
                [&](nlohmann::ordered_json&& record) { summariser.Add(record); });
          },
          records);
      failed >= 0)
    return failed;
  for (const nlohmann::ordered_json& record : records) summariser.Add(record);
  // The times as taken, in UTC, so that a local time typed is seen as read.
  if (!request.json && (filter.since || filter.until))
    std::printf("units started %s%s%s%s\n", filter.since ? "from " : "",
                filter.since ? IsoUtc(*filter.since).c_str() : "", filter.until ? " until " : "",
                filter.until ? IsoUtc(*filter.until).c_str() : "");
  const Summary summary = summariser.Finish();
  if (request.json)
    std::printf("%s\n", SummaryJson(summary)
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                            .c_str());
  else
    std::printf("%s", SummaryTable(summary).c_str());
  return EXIT_RUN_OK;
}

}  // namespace

bool DatabaseOptionValid(const std::string& database, bool insecure) {
  if (database.empty()) return true;
  if (const std::string error = CheckConnInfo(database); !error.empty()) {
    Fail(error);
    return false;
  }
  const std::string refusal = TrustRefusal(database);
  if (refusal.empty()) return true;
  if (!insecure) {
    Fail(refusal);
    return false;
  }
  std::fprintf(stderr, "%s\n", InsecureWarning(database).c_str());
  std::fflush(stderr);
  return true;
}

RecordsCommands AddRecordsCommand(CLI::App& cli, RecordsRequest& request) {
  RecordsCommands c;
  c.records = cli.add_subcommand(
      "records", "The central record store: create its schema, send record files, summarise");
  c.records->require_subcommand(1);
  c.initDb = c.records->add_subcommand(
      "init-db",
      "Create the units table, its indexes, the yield views and what the line dashboard reads "
      "(safe to run again; an older store is upgraded in place)");
  c.push = c.records->add_subcommand("push",
                                     "Send whatever of a record file is not yet in the database");
  c.summary = c.records->add_subcommand(
      "summary",
      "Units, pass rate, units per hour, failures by reason, port and operator, "
      "and the link figures per port");
  for (CLI::App* sub : {c.initDb, c.push})
    AddInsecureFlag(
        sub,
        sub->add_option(
               "--database", request.database,
               "PostgreSQL connection string or URI (password from ~/.pgpass or PGPASSWORD)")
            ->required(),
        request.databaseInsecure);
  c.initDb->add_flag("--roles-only", request.rolesOnly,
                     "only create or update the roles qx4400_station (what a station's sender "
                     "needs) and qx4400_reader (read only)");
  c.push->add_option("--record", request.record, "the record file (JSON Lines or CSV)")->required();
  c.push->add_flag("--skip-refused", request.skipRefused,
                   "move the lines the database refuses (and conflicts) to FILE.refused and go on");
  auto* record = c.summary->add_option("--record", request.record,
                                       "summarise this record file (JSON Lines or CSV)");
  auto* database = c.summary->add_option("--database", request.database, "summarise this database");
  record->excludes(database);
  AddInsecureFlag(c.summary, database, request.databaseInsecure);
  c.summary->add_option("--since", request.since,
                        "only units started at or after this time: local \"2027-01-01 18:30\" "
                        "or 2027-01-01, UTC 2027-01-01T17:30:00Z, today, yesterday, or 8h back");
  c.summary->add_option("--until", request.until,
                        "only units started before this time (as --since)");
  c.summary->add_option("--station", request.station, "only the units of this station");
  c.summary->add_flag("--json", request.json, "one JSON object");
  c.unit = c.records->add_subcommand(
      "unit", "Every attempt of one unit on every station, by its serial or a unit id");
  c.unit->add_option("SERIAL_OR_UNIT_ID", request.unit, "the unit's serial, or one unit id")
      ->required();
  auto* unitRecords = c.unit->add_option("--record", request.records,
                                         "read these record files (JSON Lines or CSV)");
  auto* unitDatabase = c.unit->add_option("--database", request.database, "read this database");
  unitRecords->excludes(unitDatabase);
  AddInsecureFlag(c.unit, unitDatabase, request.databaseInsecure);
  c.unit->add_flag("--json", request.json, "one JSON object");
  return c;
}

int RunRecords(const RecordsCommands& c, const RecordsRequest& request) {
  if (!DatabaseOptionValid(request.database, request.databaseInsecure)) return EXIT_USAGE;
  if (c.initDb->parsed()) return InitDb(request);
  if (c.push->parsed()) return Push(request);
  if (c.unit->parsed()) {
    if (request.records.empty() && request.database.empty()) {
      Fail("records unit needs --record FILE... or --database URL");
      return EXIT_USAGE;
    }
    return ShowUnit(request);
  }
  if (request.record.empty() && request.database.empty()) {
    Fail("records summary needs --record FILE or --database URL");
    return EXIT_USAGE;
  }
  return ShowSummary(request);
}

void PushAfterProgram(const std::string& record, const std::string& database, int stopFd) {
  Database db(database);
  db.SetStopFd(stopFd);
  // The whole hand-off within one limit: the unit's result is what counts here.
  db.SetDeadline(std::chrono::steady_clock::now() + DatabaseTimeLimit());
  const PushResult result = PushOutbox(record, db, {stopFd, false, nullptr});
  for (const std::string& text : RefusalTexts(record, result)) Fail(text);
  if (result.error.empty() && result.waiting == 0) return;
  std::fprintf(stderr,
               "%s: %s\n%s; qx4400-cli records push --record %s --database \"%s\" sends them\n",
               db.Name().c_str(), result.error.c_str(), WaitingText(result.waiting).c_str(),
               record.c_str(), db.Name().c_str());
  std::fflush(stderr);
}
