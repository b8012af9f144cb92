// The central store on PostgreSQL, through libpq: connecting, the schema,
// inserting records and reading them back. Every call is bounded in time and
// gives up at once when the stop descriptor becomes readable; every error
// text it returns is one line, safe to show on a terminal.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The schema as committed in schema.sql; safe to run again.
const char* SchemaSql();
// The two roles without login (`qx4400_station`, `qx4400_reader`) and their
// rights on the schema's tables and views; safe to run again.
const char* RolesSql();

// A connection string or URI fit to show: only the fields libpq parses out
// of it, never a password, whatever its spelling.
std::string RedactedConnInfo(const std::string& conninfo);

// "" for a connection string libpq can read and that carries no password (a
// password belongs in ~/.pgpass or PGPASSWORD, not on a command line where
// every user can see it); else what is wrong with it.
std::string CheckConnInfo(const std::string& conninfo);

// Where a connection string leads, as libpq would read it (with PGHOST,
// PGHOSTADDR and PGSSLMODE as defaults).
struct ConnTarget {
  bool local = true;       // every host a Unix socket or a loopback address
  std::string remoteHost;  // the first host that is neither, fit to show
  std::string sslmode;     // "" for libpq's default
  bool verified() const { return sslmode == "verify-full"; }
};
ConnTarget ConnTargetOf(const std::string& conninfo);

// The README section that explains the refusals below.
inline constexpr const char* kDatabaseSecuritySection = "Database security";

// "" when the connection may be made: every host local, or the server's
// certificate checked (sslmode=verify-full). Else the refusal, one line.
std::string TrustRefusal(const std::string& conninfo);
// Why a --database is refused before any connection: not a connection
// string, or off this computer unchecked (unless `insecure`); "" when fine.
std::string DatabaseRefusal(const std::string& conninfo, bool insecure);
// The warning that --database-insecure lets such a connection through.
std::string InsecureWarning(const std::string& conninfo);

// The time limit of each database call: QX4400_DB_TIMEOUT_MS (tests and
// slow links), else 10 s.
std::chrono::milliseconds DatabaseTimeLimit();

// One record's fate in an insert.
struct InsertVerdict {
  enum class Kind { Stored, AlreadyThere, Conflict, Refused };
  Kind kind = Kind::Stored;
  std::string reason;  // Refused: the database's text (SQLSTATE class 22 or 23, sanitised);
                       // Conflict: both versions' station, time and result, in one line
  nlohmann::ordered_json stored;  // Conflict: the record already in the table
};

struct InsertOutcome {
  // Non-empty: the database cannot take records now (privilege, missing table
  // or column, read-only, shutting down, connection lost, a time limit,
  // stopped). Nothing was stored and the caller moves nothing.
  std::string error;
  std::vector<InsertVerdict> verdicts;  // one per record, in order, when error is empty
};

class Database {
 public:
  explicit Database(std::string conninfo);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Every call gives up ("stopped") once this descriptor is readable; set
  // once, before use. -1: none.
  void SetStopFd(int fd) { m_stopFd = fd; }
  // Each call's own limit (DatabaseTimeLimit() unless set).
  void SetTimeLimit(std::chrono::milliseconds limit) { m_limit = limit; }
  // No call runs past this moment, whatever its own limit.
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { m_deadline = deadline; }

  // Connects unless connected; "" or the error. Gives up when `stopFd` (or
  // the one set) becomes readable, or after `timeoutSeconds` (0: the limit).
  std::string Connect(int stopFd = -1, int timeoutSeconds = 0);
  bool Connected() const;
  void Disconnect();
  // What the connection string names, fit to show.
  std::string Name() const { return RedactedConnInfo(m_conninfo); }

  // Runs SQL text (several statements); "" or the error.
  std::string Exec(const std::string& sql);
  // One statement with text parameters; `value` is the first column of its
  // first row ("" when there is none or it is null). For SQL that builds its
  // answer (JSON) in the server. "" or the error.
  std::string QueryText(const std::string& sql, const std::vector<std::string>& params,
                        std::string& value);

  // LISTEN on a channel (a plain identifier); "" or the error.
  std::string Listen(const std::string& channel);
  // Waits up to `wait` for notifications and appends their payloads; a
  // timeout is no error. "" or the error (the connection is then dropped).
  std::string WaitNotifications(std::chrono::milliseconds wait, std::vector<std::string>& payloads);
  // One statement with text parameters; its rows as texts (NULL as ""). ""
  // or the error.
  std::string Query(const std::string& sql, const std::vector<std::string>& params,
                    std::vector<std::vector<std::string>>& rows);

  // All records in one transaction (a savepoint per record). AlreadyThere:
  // the unit_id is stored with the same record (jsonb equality).
  InsertOutcome InsertRecords(const std::vector<const nlohmann::ordered_json*>& records);

  // Takes each record of a fetch as it arrives.
  using RecordHandler = std::function<void(nlohmann::ordered_json&&)>;
  // The records from `since` (ISO 8601, UTC) on, oldest first, each handed
  // over as it arrives and then let go: a large store
  // is never held whole, and its statement may take longer than one's
  // limit as long as rows keep coming. "" or the error (some records may
  // have come first).
  std::string FetchEach(const std::string& since, const RecordHandler& each);
  // The records of one serial, oldest first.
  std::string FetchSerial(const std::string& serial, std::vector<nlohmann::ordered_json>& records);
  // The records of one unit: those of the serial `key`, else the one whose
  // unit_id is `key` and those of its serial, oldest first.
  std::string FetchUnit(const std::string& key, std::vector<nlohmann::ordered_json>& records);

 private:
  struct Reply;
  // Sends one query (with text parameters) and waits for all of its results.
  // Without parameters, several statements may run unless `oneStatement`.
  // With `eachRow`, the rows go to it one at a time and the reply holds none.
  using RowHandler = std::function<void(const PGresult*)>;
  Reply Run(const char* sql, const std::vector<const char*>& params = {}, bool oneStatement = false,
            const RowHandler* eachRow = nullptr);
  // Runs a query whose one column is a record's text; appends the records.
  std::string Records(const char* sql, const std::vector<const char*>& params,
                      std::vector<nlohmann::ordered_json>& records);
  // The same, each record to `each` as it arrives.
  std::string EachRecord(const char* sql, const std::vector<const char*>& params,
                         const RecordHandler& each);
  enum class Waited { Ready, TimedOut, Stopped, Failed };
  // Waits until the socket is ready for `events` (Failed: errno says why).
  Waited Wait(short events, std::chrono::steady_clock::time_point deadline);
  static std::string WhyNot(Waited waited);
  std::chrono::steady_clock::time_point DeadlineFrom(std::chrono::milliseconds limit) const;
  std::string Error(const char* what) const;
  InsertOutcome Abandon(std::string error);

  std::string m_conninfo;
  PGconn* m_conn = nullptr;
  int m_stopFd = -1;
  std::chrono::milliseconds m_limit = DatabaseTimeLimit();
  std::optional<std::chrono::steady_clock::time_point> m_deadline;
};
