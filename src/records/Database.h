// The central store on PostgreSQL, through libpq: connecting (with a way to
// give up at once), the schema, inserting records and reading them back.
#pragma once

#include <libpq-fe.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The schema as committed in schema.sql; safe to run again.
const char* SchemaSql();

// A connection string or URI fit to show: any password taken out.
std::string RedactedConnInfo(const std::string& conninfo);

// "" for a connection string libpq can read and that carries no password (a
// password belongs in ~/.pgpass or PGPASSWORD, not on a command line where
// every user can see it); else what is wrong with it.
std::string CheckConnInfo(const std::string& conninfo);

class Database {
 public:
  explicit Database(std::string conninfo);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Connects unless connected; "" or the error. Gives up when `stopFd`
  // becomes readable, or after `timeoutSeconds`.
  std::string Connect(int stopFd = -1, int timeoutSeconds = 10);
  bool Connected() const;
  void Disconnect();
  // What the connection string names, fit to show.
  std::string Name() const { return RedactedConnInfo(m_conninfo); }

  // Runs SQL text (several statements); "" or the error.
  std::string Exec(const std::string& sql);

  // Inserts the records in one transaction; a unit already there is left
  // alone. "" or the error; `refused` says the database refused the data
  // itself (the connection is fine), so one record at a time tells which.
  std::string Insert(const std::vector<const nlohmann::ordered_json*>& records,
                     bool* refused = nullptr);

  // The records from `since` (ISO 8601, UTC) on, oldest first.
  std::string Fetch(const std::string& since, std::vector<nlohmann::ordered_json>& records);

 private:
  std::string Error(const char* what) const;
  std::string m_conninfo;
  PGconn* m_conn = nullptr;
};
