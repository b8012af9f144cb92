#include "records/Database.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "serial/TerminalText.h"

namespace {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The unit id the table keeps a record under: its own, or for a record from
// before unit ids one from its text (the same line always gets the same id).
#define QX_UNIT_ID(r) "COALESCE(NULLIF(" r "->>'unit_id', ''), md5(" r "::text))::uuid"

// Everything the table keeps apart is taken from the record itself, so a
// line is sent as it stands.
constexpr const char* kInsertSql = R"sql(
INSERT INTO units (unit_id, serial, time, station, seq, port, identity, generation, result, reason,
                   duration_s, operator, usb_serial, firmware, bundle_release,
                   atmega_before, dsp_arm_before, atmega_after, dsp_arm_after, job_id, lot,
                   lease_id, record)
SELECT )sql" QX_UNIT_ID("r") R"sql(,
       r->>'serial',
       (r->>'time')::timestamptz,
       COALESCE(r->>'station', ''),
       (r->>'seq')::bigint,
       r->>'port',
       r->>'identity',
       (r->>'generation')::integer,
       COALESCE(r->>'result', ''),
       r->>'reason',
       (r->>'duration_s')::double precision,
       r->>'operator',
       r->>'usb_serial',
       r->>'firmware',
       CASE jsonb_typeof(r->'bundle') WHEN 'object' THEN r->'bundle'->>'release'
                                      WHEN 'string' THEN r->>'bundle' END,
       r->'before'->>'atmega', r->'before'->>'dsp_arm',
       r->'after'->>'atmega', r->'after'->>'dsp_arm',
       r->'job'->>'job_id', r->'job'->>'lot', r->'job'->>'lease_id',
       r
FROM (SELECT $1::jsonb AS r) AS given
ON CONFLICT (unit_id) DO NOTHING
RETURNING 1
)sql";

// What is stored under a record's unit id, and whether it is that record.
constexpr const char* kStoredSql =
    "SELECT u.record::text, u.record = g.r FROM (SELECT $1::jsonb AS r) AS g "
    "JOIN units AS u ON u.unit_id = " QX_UNIT_ID("g.r");

#undef QX_UNIT_ID

struct ResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

struct OptionsFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsFree>;

// libpq's and the server's messages run over several indented lines and may
// carry anything; a terminal line takes one, shown and never obeyed.
std::string OneLine(const std::string& text) {
  std::string line;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    part.erase(0, part.find_first_not_of(" \t"));
    part.erase(part.find_last_not_of(" \t\r") + 1);
    if (!part.empty()) line += (line.empty() ? "" : "; ") + part;
    start = end + 1;
  }
  return TerminalText(line);
}

// A parse error of libpq quotes pieces of the string, which may be a
// password (a bad percent escape in a URI's user part): only an option's
// name is kept.
std::string WithoutQuotedValues(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t open = text.find('"', at);
    if (open == std::string::npos) {
      out += text.substr(at);
      break;
    }
    const size_t close = text.find('"', open + 1);
    if (close == std::string::npos) {
      out += text.substr(at, open - at) + "\"...\"";
      break;
    }
    const std::string quoted = text.substr(open + 1, close - open - 1);
    const bool name = !quoted.empty() &&
                      quoted.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
    out += text.substr(at, open - at) + "\"" + (name ? quoted : "...") + "\"";
    at = close + 1;
  }
  return out;
}

Options Parse(const std::string& conninfo, std::string* error = nullptr) {
  char* message = nullptr;
  Options options(PQconninfoParse(conninfo.c_str(), &message));
  if (!options && error != nullptr)
    *error = message != nullptr ? OneLine(WithoutQuotedValues(message)) : "out of memory";
  PQfreemem(message);
  return options;
}

std::string OptionValue(const PQconninfoOption* options, const char* keyword) {
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option)
    if (std::strcmp(option->keyword, keyword) == 0 && option->val != nullptr) return option->val;
  return "";
}

// Given in the string, else from the environment variable libpq reads.
std::string WithDefault(const PQconninfoOption* options, const char* keyword, const char* env) {
  std::string value = OptionValue(options, keyword);
  if (value.empty())
    if (const char* fromEnv = std::getenv(env); fromEnv != nullptr) value = fromEnv;
  return value;
}

std::vector<std::string> CommaList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

bool LoopbackAddress(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

// An empty host is libpq's default, the Unix socket; a path or an abstract
// socket ("@name") is one too.
bool LocalHost(const std::string& host) {
  return host.empty() || host.front() == '/' || host.front() == '@' || host == "localhost" ||
         LoopbackAddress(host);
}

// Asks the server to end the statement under way, so that it lets go of
// what it waits for (a lock) now rather than at its own limit. PQcancel
// waits for the server without a limit of its own: it runs on a thread of
// its own and is waited for only up to `bound`.
void CancelWithin(PGconn* conn, std::chrono::milliseconds bound) {
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([cancel, done] {
    char error[256];
    PQcancel(cancel, error, sizeof error);
    PQfreeCancel(cancel);
    done->set_value();
  }).detach();
  finished.wait_for(bound);
}

constexpr auto kCancelBound = std::chrono::milliseconds(500);

}  // namespace

std::string RedactedConnInfo(const std::string& conninfo) {
  const Options options = Parse(conninfo);
  if (!options) return "(a connection string libpq cannot read)";
  std::string shown;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr || option->val[0] == '\0') continue;
    // Secrets by libpq's own mark ("*": password, sslpassword), and the name just in case.
    if (option->dispchar[0] == '*' || std::strstr(option->keyword, "password") != nullptr) continue;
    std::string value = TerminalText(option->val);
    if (value.find_first_of(" '\\") != std::string::npos || value.empty()) {
      std::string quoted = "'";
      for (const char c : value)
        quoted += (c == '\'' || c == '\\') ? std::string("\\") + c : std::string(1, c);
      value = quoted + "'";
    }
    shown += (shown.empty() ? "" : " ") + std::string(option->keyword) + "=" + value;
  }
  return shown;
}

std::string CheckConnInfo(const std::string& conninfo) {
  std::string error;
  const Options options = Parse(conninfo, &error);
  if (!options) return "--database is not a connection string: " + error;
  if (!OptionValue(options.get(), "password").empty())
    return "--database carries a password, which every user of this computer could read; put "
           "it in ~/.pgpass or PGPASSWORD instead";
  return "";
}

ConnTarget ConnTargetOf(const std::string& conninfo) {
  ConnTarget target;
  const Options options = Parse(conninfo);
  if (!options) return target;  // refused by CheckConnInfo before anyone asks
  target.sslmode = WithDefault(options.get(), "sslmode", "PGSSLMODE");
  // A service's file can name any host: only a checked certificate makes it safe.
  const std::string service = WithDefault(options.get(), "service", "PGSERVICE");
  const std::vector<std::string> hosts = CommaList(WithDefault(options.get(), "host", "PGHOST"));
  const std::vector<std::string> addresses =
      CommaList(WithDefault(options.get(), "hostaddr", "PGHOSTADDR"));
  const size_t count = std::max(hosts.size(), addresses.size());
  for (size_t i = 0; i < count; ++i) {
    const std::string host = i < hosts.size() ? hosts[i] : "";
    const std::string address = i < addresses.size() ? addresses[i] : "";
    // With an address, that is where libpq connects; the host only names the certificate.
    const bool local = address.empty() ? LocalHost(host) : LoopbackAddress(address);
    if (!local && target.local) {
      target.local = false;
      target.remoteHost = TerminalText(address.empty() ? host : address);
    }
  }
  if (!service.empty() && target.local) {
    target.local = false;
    target.remoteHost = "the service " + TerminalText(service);
  }
  return target;
}

std::string TrustRefusal(const std::string& conninfo) {
  const ConnTarget target = ConnTargetOf(conninfo);
  if (target.local || target.verified()) return "";
  return "--database reaches " + target.remoteHost +
         " over the network without sslmode=verify-full, so anyone answering at that address "
         "could take the password and the records: add sslmode=verify-full and sslrootcert=FILE "
         "(README, \"" +
         kDatabaseSecuritySection + "\"), or --database-insecure for a lab";
}

std::string DatabaseRefusal(const std::string& conninfo, bool insecure) {
  std::string refusal = CheckConnInfo(conninfo);
  if (refusal.empty() && !insecure) refusal = TrustRefusal(conninfo);
  return refusal;
}

std::string InsecureWarning(const std::string& conninfo) {
  const ConnTarget target = ConnTargetOf(conninfo);
  return "warning: --database-insecure: " + target.remoteHost +
         " is reached without checking the server's certificate (sslmode=" +
         (target.sslmode.empty() ? std::string("prefer") : TerminalText(target.sslmode)) + ")";
}

std::chrono::milliseconds DatabaseTimeLimit() {
  if (const char* text = std::getenv("QX4400_DB_TIMEOUT_MS"); text != nullptr) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value > 0 && value <= 3'600'000)
      return std::chrono::milliseconds(value);
  }
  return std::chrono::seconds(10);
}

struct Database::Reply {
  Result result;      // the last result, or the first that failed
  std::string error;  // "" or the error, one line
  std::string sqlstate;
  bool DataError() const {
    return sqlstate.size() == 5 &&
           (sqlstate.compare(0, 2, "22") == 0 || sqlstate.compare(0, 2, "23") == 0);
  }
};

Database::Database(std::string conninfo) : m_conninfo(std::move(conninfo)) {}

Database::~Database() { Disconnect(); }

bool Database::Connected() const { return m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK; }

void Database::Disconnect() {
  if (m_conn != nullptr) PQfinish(m_conn);
  m_conn = nullptr;
}

std::string Database::Error(const char* what) const {
  return std::string(what) +
         (m_conn != nullptr ? OneLine(PQerrorMessage(m_conn)) : "out of memory");
}

Clock::time_point Database::DeadlineFrom(std::chrono::milliseconds limit) const {
  const Clock::time_point own = Clock::now() + limit;
  return m_deadline && *m_deadline < own ? *m_deadline : own;
}

// A wait that ended without the server: stopped, or poll's own error.
std::string Database::WhyNot(Waited waited) {
  return waited == Waited::Stopped ? "stopped" : std::string("poll: ") + std::strerror(errno);
}

Database::Waited Database::Wait(short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Waited::TimedOut;
    pollfd fds[2] = {{PQsocket(m_conn), events, 0}, {m_stopFd, POLLIN, 0}};
    const int n = poll(fds, m_stopFd >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Waited::Failed;
    if (m_stopFd >= 0 && (fds[1].revents & POLLIN) != 0) return Waited::Stopped;
    if (n > 0) return Waited::Ready;
  }
}

std::string Database::Connect(int stopFd, int timeoutSeconds) {
  if (Connected()) return "";
  Disconnect();
  if (stopFd >= 0) m_stopFd = stopFd;
  const std::chrono::milliseconds limit =
      timeoutSeconds > 0 ? std::chrono::seconds(timeoutSeconds) : m_limit;
  const std::string userTimeout = std::to_string(limit.count());
  // Before dbname, so that the connection string can say otherwise: TCP
  // keepalives notice a peer that died without a word.
  const char* keywords[] = {
      "keepalives",       "keepalives_idle", "keepalives_interval", "keepalives_count",
      "tcp_user_timeout", "dbname",          "application_name",    nullptr};
  const char* values[] = {
      "1", "5", "2", "3", userTimeout.c_str(), m_conninfo.c_str(), "qx4400-loader", nullptr};
  m_conn = PQconnectStartParams(keywords, values, 1);
  if (m_conn == nullptr) return "cannot connect: out of memory";
  if (PQstatus(m_conn) == CONNECTION_BAD) {
    const std::string text = Error("cannot connect: ");
    Disconnect();
    return text;
  }
  const Clock::time_point deadline = DeadlineFrom(limit);
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) {
      const std::string text = Error("cannot connect: ");
      Disconnect();
      return text;
    }
    const Waited waited =
        Wait(static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), deadline);
    if (waited != Waited::Ready) {
      const std::string why = waited == Waited::TimedOut
                                  ? "no answer within " + std::to_string(limit.count()) + " ms"
                                  : WhyNot(waited);
      Disconnect();
      return "cannot connect: " + why;
    }
    state = PQconnectPoll(m_conn);
  }
  // Our own texts say what went wrong; the server's notices would only clutter a terminal.
  PQsetNoticeProcessor(
      m_conn, [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(m_conn, 1) != 0) {
    const std::string text = Error("cannot connect: ");
    Disconnect();
    return text;
  }
  // The server ends a statement that waits too (a lock), before the client's own limit.
  const std::string limitSql = "SET statement_timeout = " + std::to_string(m_limit.count());
  if (Reply set = Run(limitSql.c_str()); !set.error.empty()) {
    Disconnect();
    return "cannot connect: " + set.error;
  }
  return "";
}

Database::Reply Database::Run(const char* sql, const std::vector<const char*>& params,
                              bool oneStatement, const RowHandler* eachRow) {
  Reply reply;
  if (!Connected()) {
    reply.error = "not connected";
    return reply;
  }
  const int sent = params.empty() && !oneStatement
                       ? PQsendQuery(m_conn, sql)
                       : PQsendQueryParams(m_conn, sql, static_cast<int>(params.size()), nullptr,
                                           params.data(), nullptr, nullptr, 0);
  if (sent == 0) {
    reply.error = Error("");
    Disconnect();
    return reply;
  }
  // Row by row: a large answer is never held whole, here or in libpq.
  if (eachRow != nullptr) PQsetSingleRowMode(m_conn);
  // The server's own limit ends a statement first; the client's, a bit
  // later, ends a wait for a server that says nothing at all.
  Clock::time_point deadline = DeadlineFrom(m_limit + m_limit / 4);
  const auto giveUp = [&](Waited why) {
    reply.result.reset();
    reply.sqlstate.clear();
    reply.error = why == Waited::TimedOut ? "the database did not answer within " +
                                                std::to_string(m_limit.count()) + " ms"
                                          : WhyNot(why);
    // The statement may still run: cancelled, and the connection dropped,
    // which ends its transaction.
    CancelWithin(m_conn, kCancelBound);
    Disconnect();
  };
  for (;;) {
    const int flushed = PQflush(m_conn);
    if (flushed < 0) {
      reply.error = Error("");
      Disconnect();
      return reply;
    }
    if (flushed == 0 && PQisBusy(m_conn) == 0) {
      PGresult* next = PQgetResult(m_conn);
      if (next == nullptr) break;
      const ExecStatusType status = PQresultStatus(next);
      if (status == PGRES_SINGLE_TUPLE) {
        if (reply.error.empty()) (*eachRow)(next);
        PQclear(next);
        // Rows coming is no silence: the wait for the next starts again.
        deadline = DeadlineFrom(m_limit + m_limit / 4);
        continue;
      }
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
        if (reply.error.empty()) {
          const char* state = PQresultErrorField(next, PG_DIAG_SQLSTATE);
          reply.sqlstate = state != nullptr ? state : "";
          reply.error = OneLine(PQresultErrorMessage(next));
          if (reply.error.empty()) reply.error = Error("");
          reply.result.reset(next);
        } else {
          PQclear(next);
        }
      } else if (reply.error.empty()) {
        reply.result.reset(next);
      } else {
        PQclear(next);
      }
      continue;
    }
    const Waited waited = Wait(static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), deadline);
    if (waited != Waited::Ready) {
      giveUp(waited);
      return reply;
    }
    if (PQconsumeInput(m_conn) == 0) {
      reply.result.reset();
      reply.error = Error("");
      Disconnect();
      return reply;
    }
  }
  if (!reply.error.empty() && PQstatus(m_conn) != CONNECTION_OK) Disconnect();
  return reply;
}

std::string Database::Exec(const std::string& sql) { return Run(sql.c_str()).error; }

std::string Database::QueryText(const std::string& sql, const std::vector<std::string>& params,
                                std::string& value) {
  value.clear();
  std::vector<const char*> texts;
  texts.reserve(params.size());
  for (const auto& param : params) texts.push_back(param.c_str());
  // Always one statement, parameters or not: nothing runs past the first.
  Reply reply = Run(sql.c_str(), texts, true);
  if (!reply.error.empty()) return reply.error;
  if (reply.result && PQntuples(reply.result.get()) > 0 && PQnfields(reply.result.get()) > 0 &&
      PQgetisnull(reply.result.get(), 0, 0) == 0)
    value = PQgetvalue(reply.result.get(), 0, 0);
  return "";
}

std::string Database::Listen(const std::string& channel) {
  for (unsigned char c : channel) {
    if (!std::isalnum(c) && c != '_') return "not a channel name";
  }
  if (channel.empty()) return "not a channel name";
  return Run(("LISTEN " + channel).c_str()).error;
}

std::string Database::WaitNotifications(std::chrono::milliseconds wait,
                                        std::vector<std::string>& payloads) {
  if (!Connected()) return "not connected";
  const Clock::time_point deadline = DeadlineFrom(wait);
  for (;;) {
    if (PQconsumeInput(m_conn) == 0) {
      const std::string error = Error("");
      Disconnect();
      return error;
    }
    bool any = false;
    while (PGnotify* notify = PQnotifies(m_conn)) {
      payloads.emplace_back(notify->extra != nullptr ? notify->extra : "");
      PQfreemem(notify);
      any = true;
    }
    if (any) return "";
    const Waited waited = Wait(POLLIN, deadline);
    if (waited == Waited::TimedOut) return "";
    if (waited != Waited::Ready) {
      Disconnect();
      return WhyNot(waited);
    }
  }
}

std::string Database::Query(const std::string& sql, const std::vector<std::string>& params,
                            std::vector<std::vector<std::string>>& rows) {
  rows.clear();
  std::vector<const char*> values;
  for (const std::string& param : params) values.push_back(param.c_str());
  Reply reply = Run(sql.c_str(), values, true);
  if (!reply.error.empty()) return reply.error;
  PGresult* result = reply.result.get();
  if (result == nullptr) return "";
  for (int row = 0; row < PQntuples(result); ++row) {
    std::vector<std::string>& cells = rows.emplace_back();
    for (int column = 0; column < PQnfields(result); ++column)
      cells.emplace_back(PQgetvalue(result, row, column));
  }
  return "";
}

InsertOutcome Database::Abandon(std::string error) {
  if (Connected()) Run("ROLLBACK");
  InsertOutcome outcome;
  outcome.error = std::move(error);
  return outcome;
}

namespace {

std::string Field(const ordered_json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || found->is_null()) return "?";
  return TerminalText(found->is_string()
                          ? found->get<std::string>()
                          : found->dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

std::string Version(const ordered_json& record) {
  return "station " + Field(record, "station") + " at " + Field(record, "time") + ", " +
         Field(record, "result");
}

}  // namespace

InsertOutcome Database::InsertRecords(const std::vector<const ordered_json*>& records) {
  InsertOutcome outcome;
  if (!Connected()) {
    outcome.error = "not connected";
    return outcome;
  }
  if (Reply begin = Run("BEGIN; SAVEPOINT record"); !begin.error.empty())
    return Abandon(begin.error);
  for (const ordered_json* record : records) {
    const std::string text = record->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    InsertVerdict verdict;
    Reply inserted = Run(kInsertSql, {text.c_str()});
    if (!inserted.error.empty()) {
      if (!inserted.DataError() || !Connected()) return Abandon(inserted.error);
      if (Reply back = Run("ROLLBACK TO SAVEPOINT record"); !back.error.empty())
        return Abandon(back.error);
      verdict.kind = InsertVerdict::Kind::Refused;
      verdict.reason = inserted.error;
      outcome.verdicts.push_back(std::move(verdict));
      continue;
    }
    if (PQntuples(inserted.result.get()) == 0) {
      Reply stored = Run(kStoredSql, {text.c_str()});
      if (!stored.error.empty()) return Abandon(stored.error);
      // None found: another sender's insert of it went in between.
      const bool same = PQntuples(stored.result.get()) == 0 ||
                        std::strcmp(PQgetvalue(stored.result.get(), 0, 1), "t") == 0;
      if (same) {
        verdict.kind = InsertVerdict::Kind::AlreadyThere;
      } else {
        verdict.kind = InsertVerdict::Kind::Conflict;
        verdict.stored = ordered_json::parse(PQgetvalue(stored.result.get(), 0, 0), nullptr, false);
        if (verdict.stored.is_discarded()) verdict.stored = nullptr;
        verdict.reason = "unit " + Field(*record, "unit_id") + " is stored from " +
                         (verdict.stored.is_object() ? Version(verdict.stored) : "?") +
                         "; this record says " + Version(*record);
      }
    }
    if (Reply next = Run("RELEASE SAVEPOINT record; SAVEPOINT record"); !next.error.empty())
      return Abandon(next.error);
    outcome.verdicts.push_back(std::move(verdict));
  }
  if (Reply commit = Run("COMMIT"); !commit.error.empty()) return Abandon(commit.error);
  return outcome;
}

std::string Database::FetchEach(const std::string& since, const RecordHandler& each) {
  // A whole store takes longer than any one statement may: the server's
  // limit is lifted for this one, and the client's, for a server that falls
  // silent, holds between rows.
  if (const std::string error = Exec("SET statement_timeout = 0"); !error.empty()) return error;
  const char* params[] = {since.empty() ? nullptr : since.c_str()};
  const std::string error = EachRecord(
      "SELECT record::text FROM units WHERE $1::timestamptz IS NULL OR time >= $1::timestamptz "
      "ORDER BY time, station, seq",
      {params[0]}, each);
  if (!error.empty()) return error;
  return Exec("SET statement_timeout = " + std::to_string(m_limit.count()));
}

std::string Database::FetchSerial(const std::string& serial, std::vector<ordered_json>& records) {
  return Records("SELECT record::text FROM units WHERE serial = $1 ORDER BY time, station, seq",
                 {serial.c_str()}, records);
}

std::string Database::FetchUnit(const std::string& key, std::vector<ordered_json>& records) {
  // The id compared as text: a key that is no UUID is no error.
  return Records(
      "SELECT record::text FROM units WHERE serial = $1 OR unit_id::text = lower($1) "
      "OR serial = (SELECT serial FROM units WHERE unit_id::text = lower($1)) "
      "ORDER BY time, station, seq",
      {key.c_str()}, records);
}

std::string Database::Records(const char* sql, const std::vector<const char*>& params,
                              std::vector<ordered_json>& records) {
  return EachRecord(sql, params,
                    [&](ordered_json&& record) { records.push_back(std::move(record)); });
}

std::string Database::EachRecord(const char* sql, const std::vector<const char*>& params,
                                 const RecordHandler& each) {
  const RowHandler row = [&](const PGresult* result) {
    ordered_json record = ordered_json::parse(PQgetvalue(result, 0, 0), nullptr, false);
    if (!record.is_discarded()) each(std::move(record));
  };
  return Run(sql, params, true, &row).error;
}
