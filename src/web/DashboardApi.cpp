/*
 * Turns API requests into SQL whose result is already the JSON text to send, and lends out the
 * database connections they run on. Each answer function checks the request, builds one statement
 * and passes it to FromQuery, which hands on the database's text or a 503. Values from a request
 * travel as numbered parameters; only fixed text and checked numbers are joined into the SQL.
 * ReaderPool::With runs such a function on a borrowed connection, opening it when needed, and
 * takes it back afterwards. Stop makes the pool refuse further work and signals its descriptor.
 */
#include "web/DashboardApi.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <regex>

namespace {

// ISO 8601 in UTC with milliseconds, as every time in the answers reads.
constexpr const char* kIso = "to_char(%s AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";

// The argument may be any SQL expression, such as now() or a date_trunc call. It is pasted in as
// it stands, so it must never hold text from a request.
std::string Iso(const std::string& column) {
  std::string out = kIso;
  out.replace(out.find("%s"), 2, column);
  return out;
}

const std::string kSerial = "serial";

// The aliases become the JSON keys. The time alias is formatted text and hides the real column in
// a plain ORDER BY, which is why UnitsAnswer sorts by units.time.
std::string UnitColumns() {
  return "unit_id, " + Iso("time") + " AS time, station, port, identity, " + kSerial +
         " AS serial, job_id AS job, lot, result, reason, duration_s";
}

// Callers pass fixed wording and do not echo the request. A plain dump throws on invalid UTF-8, so
// echoed input would need the replace handler used in FromQuery.
HttpResponse BadRequest(const std::string& text) {
  nlohmann::json body = {{"error", text}};
  return HttpResponse::Json(body.dump(), 400);
}

// The statement must give a single text value that is itself JSON, as it is sent on unparsed. An
// empty value becomes null, so that the body stays valid JSON.
HttpResponse FromQuery(Database& database, const std::string& sql,
                       const std::vector<std::string>& params) {
  std::string value;
  const std::string error = database.QueryText(sql, params, value);
  if (!error.empty()) {
    nlohmann::json body = {{"error", "the database: " + error}};
    return HttpResponse::Json(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                              503);
  }
  return HttpResponse::Json(value.empty() ? "null" : value);
}

// Numbered parameters for the conditions a request names.
struct Conditions {
  std::vector<std::string> params;
  std::string where;
  // Each ? in the condition becomes the number of the value just added. With since and then lot
  // given, where reads " WHERE time >= $1::timestamptz AND lot = $2" and params holds the two
  // values in that order.
  void Add(const std::string& condition, const std::string& value) {
    params.push_back(value);
    std::string text = condition;
    const std::string number = "$" + std::to_string(params.size());
    for (auto at = text.find('?'); at != std::string::npos; at = text.find('?', at))
      text.replace(at, 1, number);
    where += (where.empty() ? " WHERE " : " AND ") + text;
  }
};

// Decides whether UnitAnswer may cast the key to uuid; the cast of any other text would fail the
// whole query.
bool IsUuid(const std::string& text) {
  static const std::regex uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return std::regex_match(text, uuid);
}

}  // namespace

// A date alone is enough, and seconds, fraction and zone are optional. The whole text must match.
// Without a zone, the database reads the time in its session's time zone.
std::string CheckSince(const std::string& since) {
  static const std::regex iso(
      R"(\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2}(:\d{2}(\.\d{1,6})?)?(Z|[+-]\d{2}(:?\d{2})?)?)?)");
  if (std::regex_match(since, iso)) return "";
  return "since: expected an ISO 8601 time such as 2027-01-01T08:00:00Z";
}

HttpResponse LineAnswer(Database& database) {
  // The age of each station's row is judged by the database's clock, not this computer's. The
  // limit is sent along as offline_after_s. json_agg gives NULL for no rows, so COALESCE turns an
  // empty table into an empty list.
  const std::string sql =
      "SELECT json_build_object('now', " + Iso("now()") +
      ", 'offline_after_s', " + std::to_string(kOfflineAfterSeconds) +
      ", 'stations', COALESCE((SELECT json_agg(json_build_object("
      "'name', name, 'host', host, 'version', version, 'job', job, 'lot', lot, "
      "'ports', ports, 'counters', counters, 'waiting', waiting, 'updated_at', " +
      Iso("updated_at") +
      ", 'online', now() - updated_at <= make_interval(secs => " +
      std::to_string(kOfflineAfterSeconds) + ")) ORDER BY name) FROM stations), '[]'::json))::text";
  return FromQuery(database, sql, {});
}

HttpResponse UnitsAnswer(Database& database, const HttpRequest& request) {
  Conditions conditions;
  if (const std::string since = request.Query("since"); !since.empty()) {
    if (const std::string refusal = CheckSince(since); !refusal.empty()) return BadRequest(refusal);
    conditions.Add("time >= ?::timestamptz", since);
  }
  if (const std::string station = request.Query("station"); !station.empty())
    conditions.Add("station = ?", station);
  if (const std::string lot = request.Query("lot"); !lot.empty())
    conditions.Add("lot = ?", lot);
  if (const std::string job = request.Query("job"); !job.empty())
    conditions.Add("job_id = ?", job);
  if (const std::string serial = request.Query("serial"); !serial.empty())
    conditions.Add(kSerial + " = ?", serial);
  const std::string result = request.Query("result");
  if (result == "pass") {
    // Written straight into where, without Add: the text is fixed, and a parameter that no
    // condition uses would upset the numbering.
    conditions.where += conditions.where.empty() ? " WHERE result = 'pass'" : " AND result = 'pass'";
  } else if (result == "fail") {
    // A unit stopped by the operator or a signal is no failure of its own.
    conditions.where += std::string(conditions.where.empty() ? " WHERE" : " AND") +
                        " result <> 'pass' AND reason IS DISTINCT FROM 'interrupted'";
  } else if (!result.empty()) {
    return BadRequest("result: expected pass or fail");
  }
  int limit = kDefaultUnitLimit;
  if (const std::string text = request.Query("limit"); !text.empty()) {
    // The length is checked before std::stoi, so a long row of digits cannot overflow it. Only
    // digits pass, which refuses signs and blanks and lets the number be joined into the SQL
    // below.
    if (text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) < 1 || std::stoi(text) > kMaxUnitLimit)
      return BadRequest("limit: expected a number from 1 to " + std::to_string(kMaxUnitLimit));
    limit = std::stoi(text);
  }
  // unit_id settles the order of units with the same time, so that the limit cuts at the same
  // place each time.
  const std::string sql = "SELECT COALESCE(json_agg(u), '[]'::json)::text FROM (SELECT " +
                          UnitColumns() + " FROM units" + conditions.where +
                          " ORDER BY units.time DESC, unit_id LIMIT " + std::to_string(limit) +
                          ") u";
  return FromQuery(database, sql, conditions.params);
}

HttpResponse UnitAnswer(Database& database, const std::string& key) {
  if (key.empty() || key.size() > 200) return BadRequest("expected a serial or a unit id");
  // A unit id finds its unit and every other try of the same serial.
  const std::string match =
      IsUuid(key) ? kSerial + " = NULLIF((SELECT " + kSerial +
                        " FROM units WHERE unit_id = $1::text::uuid), '') OR unit_id = "
                        "$1::text::uuid"
                  : kSerial + " = $1::text";
  // The inner query keeps the newest 200 tries; the outer one lists them oldest first. Both sort
  // by the formatted time, whose fixed width makes text order the order in time.
  const std::string sql =
      "SELECT json_build_object('key', $1::text, 'units', COALESCE(json_agg(u ORDER BY u.time), "
      "'[]'::json))::text FROM (SELECT " +
      UnitColumns() +
      ", operator, firmware, bundle_release, atmega_after, dsp_arm_after FROM units WHERE " +
      match + " ORDER BY time DESC LIMIT 200) u";
  return FromQuery(database, sql, {key});
}

HttpResponse YieldAnswer(Database& database, const HttpRequest& request) {
  // The key as grouped, and as shown (hours are grouped first, then written).
  static const std::vector<std::pair<std::string, std::string>> groups = {
      {"station", "station"},
      {"lot", "lot"},
      {"job", "job"},
      {"hour", "hour"},
  };
  const std::string by = request.Query("by").empty() ? "station" : request.Query("by");
  // Only a name from the list sets column, which is joined into the SQL; anything else leaves it
  // empty and is refused.
  std::string column;
  for (const auto& [name, grouped] : groups)
    if (name == by) column = grouped;
  if (column.empty()) return BadRequest("by: expected station, lot, job or hour");
  const std::string shown = by == "hour" ? Iso("key") : "key";
  std::string since = request.Query("since");
  if (!since.empty()) {
    if (const std::string refusal = CheckSince(since); !refusal.empty()) return BadRequest(refusal);
  }
  // The roll-up counts whole hours: a time within an hour takes all of it.
  // Hour by hour covers at most kMaxHourDays before the newest hour: the
  // answer's since says where it starts.
  std::string from = since.empty() ? "date_trunc('hour', now() - interval '24 hours')"
                                   : "date_trunc('hour', $1::timestamptz)";
  // greatest skips NULL in PostgreSQL, so an empty unit_hours leaves the start as it was.
  if (by == "hour")
    from = "greatest(" + from + ", (SELECT max(hour) FROM unit_hours) - interval '" +
           std::to_string(kMaxHourDays) + " days')";
  // With 40 units, 37 passed, 38 first tries and 36 first passes, failed is 3, pass_rate 0.9250
  // and first_pass_yield 0.9474. The cast to numeric avoids whole-number division, and NULLIF
  // makes a rate over zero units null instead of an error.
  const auto figures = [](const std::string& units, const std::string& passed,
                          const std::string& tries, const std::string& firstPassed) {
    return "'units', " + units + ", 'passed', " + passed + ", 'failed', " + units + " - " +
           passed + ", 'pass_rate', round(" + passed + "::numeric / NULLIF(" + units +
           ", 0), 4), 'first_tries', " + tries + ", 'first_passed', " + firstPassed +
           ", 'first_pass_yield', round(" + firstPassed + "::numeric / NULLIF(" + tries +
           ", 0), 4)";
  };
  // The total adds up the groups' counts and works out its rates from those sums, so large groups
  // weigh more than small ones. Hours are sorted by the timestamp in key, not by the text shown.
  const std::string sql =
      "WITH g AS (SELECT " + column +
      " AS key, sum(units)::bigint AS units, sum(passed)::bigint AS passed, "
      "sum(first_tries)::bigint AS tries, sum(first_passed)::bigint AS first_passed "
      "FROM unit_hours WHERE hour >= " + from +
      " GROUP BY 1), t AS (SELECT COALESCE(sum(units), 0)::bigint AS units, "
      "COALESCE(sum(passed), 0)::bigint AS passed, COALESCE(sum(tries), 0)::bigint AS tries, "
      "COALESCE(sum(first_passed), 0)::bigint AS first_passed FROM g) "
      "SELECT json_build_object('by', '" + by + "', 'since', " + Iso(from) +
      ", 'groups', COALESCE((SELECT json_agg(json_build_object('key', " + shown + ", " +
      figures("units", "passed", "tries", "first_passed") +
      ") ORDER BY key) FROM g), '[]'::json), 'total', (SELECT json_build_object(" +
      figures("units", "passed", "tries", "first_passed") + ") FROM t))::text";
  // The parameter list must match the SQL: without since there is no $1, and PostgreSQL refuses a
  // surplus value.
  return FromQuery(database, sql, since.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{since});
}

HttpResponse LotsAnswer(Database& database, const StoreFacts& facts) {
  // Each lot's passed units against its job's quota (when the store has jobs).
  const std::string quota =
      facts.jobs ? "(SELECT sum(quota)::bigint FROM jobs j WHERE j.lot = l.lot)" : "NULL::bigint";
  const std::string job =
      facts.jobs ? "COALESCE((SELECT min(name) FROM jobs j WHERE j.lot = l.lot), min(NULLIF(job, '')))"
                 : "min(NULLIF(job, ''))";
  // Units without a lot are left out. Where a lot has several job names, min picks one, so the
  // answer does not vary between calls.
  const std::string sql =
      "SELECT COALESCE(json_agg(json_build_object('lot', lot, 'job', job, 'units', units, "
      "'passed', passed, 'quota', quota) ORDER BY lot), '[]'::json)::text FROM (SELECT l.lot, " +
      job + " AS job, sum(units)::bigint AS units, sum(passed)::bigint AS passed, " + quota +
      " AS quota FROM unit_hours l WHERE l.lot <> '' GROUP BY l.lot) x";
  return FromQuery(database, sql, {});
}

StoreFacts ReadStoreFacts(Database& database) {
  StoreFacts facts;
  std::string value;
  // Both columns must be there, so a jobs table lacking either counts as none. PostgreSQL writes
  // true as t; a failed query leaves the default.
  if (database.QueryText("SELECT count(*) = 2 FROM information_schema.columns WHERE table_name = "
                         "'jobs' AND table_schema = current_schema() AND column_name IN "
                         "('lot', 'quota')",
                         {}, value)
          .empty())
    facts.jobs = value == "t";
  return facts;
}

// Opens no connection yet; With makes them one by one, up to size.
ReaderPool::ReaderPool(std::string conninfo, size_t size)
    : m_conninfo(std::move(conninfo)), m_size(size) {
  m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ReaderPool::~ReaderPool() {
  Stop();
  // The connections were given m_stopFd, so they go before it is closed.
  m_idle.clear();
  if (m_stopFd >= 0) close(m_stopFd);
}

// m_stopped is set under the mutex so that a waiter in With cannot miss it between its check and
// its sleep. The pool never reads the descriptor, so it stays readable for every connection that
// watches it. Later calls return at once.
void ReaderPool::Stop() {
  {
    std::lock_guard lock(m_mutex);
    if (m_stopped) return;
    m_stopped = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(m_stopFd, &one, sizeof one);
  m_free.notify_all();
}

// The lock is held only to take and to return a connection, so a slow connect or query does not
// hold up other requests. At most m_size connections are ever made, and one is put back even after
// an error, as the next borrower checks Connected again.
HttpResponse ReaderPool::With(const std::function<HttpResponse(Database&)>& work) {
  std::unique_ptr<Database> database;
  {
    std::unique_lock lock(m_mutex);
    const bool got = m_free.wait_for(lock, DatabaseTimeLimit(), [&] {
      return m_stopped || !m_idle.empty() || m_made < m_size;
    });
    // After Stop, work is refused even if a connection is idle.
    if (m_stopped || !got) {
      return HttpResponse::Json("{\"error\":\"the database is busy\"}", 503);
    }
    if (!m_idle.empty()) {
      database = std::move(m_idle.back());
      m_idle.pop_back();
    } else {
      database = std::make_unique<Database>(m_conninfo);
      database->SetStopFd(m_stopFd);
      ++m_made;
    }
  }
  HttpResponse response;
  std::string error;
  if (!database->Connected()) {
    error = database->Connect();
    // Session settings end with their connection, so they are sent again after each new Connect.
    if (error.empty()) error = database->Exec(kReaderSessionSql);
  }
  if (error.empty()) {
    response = work(*database);
  } else {
    nlohmann::json body = {{"error", "the database: " + error}};
    response = HttpResponse::Json(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 503);
  }
  {
    std::lock_guard lock(m_mutex);
    m_idle.push_back(std::move(database));
  }
  // One connection came back, so one waiter is enough to wake.
  m_free.notify_one();
  return response;
}
