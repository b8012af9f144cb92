// The dashboard's read-only JSON API over the central store. Each answer is
// built by the database itself (one statement, text parameters only) and
// handed on as it comes.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "records/Database.h"
#include "web/HttpServer.h"

// A station whose row is older than this is shown offline.
inline constexpr int kOfflineAfterSeconds = 10;
inline constexpr int kDefaultUnitLimit = 100;
inline constexpr int kMaxUnitLimit = 1000;
// How far /api/yield?by=hour reaches back from the newest hour.
inline constexpr int kMaxHourDays = 31;

// What the store holds beyond the units and stations tables.
struct StoreFacts {
  bool jobs = false;  // a jobs table with lot and quota
};

// The answers, on one connection (the caller owns and bounds it).
HttpResponse LineAnswer(Database& database);
HttpResponse UnitsAnswer(Database& database, const HttpRequest& request);
HttpResponse UnitAnswer(Database& database, const std::string& key);
HttpResponse YieldAnswer(Database& database, const HttpRequest& request);
HttpResponse LotsAnswer(Database& database, const StoreFacts& facts);
StoreFacts ReadStoreFacts(Database& database);

// A time the API takes: ISO 8601 (2027-01-01, 2027-01-01T08:00:00Z, with
// fractions or an offset). "" when it is one, else the refusal.
std::string CheckSince(const std::string& since);

// A few read-only connections shared by the HTTP threads; each query waits
// for a free one, and every call is bounded and given up on Stop.
class ReaderPool {
 public:
  ReaderPool(std::string conninfo, size_t size);
  ~ReaderPool();
  // Runs `work` on a connected, read-only connection; 503 when there is none.
  HttpResponse With(const std::function<HttpResponse(Database&)>& work);
  void Stop();
  int StopFd() const { return m_stopFd; }

 private:
  std::string m_conninfo;
  int m_stopFd = -1;
  std::mutex m_mutex;
  std::condition_variable m_free;
  std::vector<std::unique_ptr<Database>> m_idle;
  size_t m_size;
  size_t m_made = 0;
  bool m_stopped = false;
};

// The session settings of every reader connection: read-only, and a
// statement limit of its own.
inline constexpr const char* kReaderSessionSql =
    "SET default_transaction_read_only = on; SET statement_timeout = '5s'";
