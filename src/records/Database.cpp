#include "records/Database.h"

#include <poll.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace {

using nlohmann::ordered_json;

// Everything the table keeps apart is taken from the record itself, so a
// line is sent as it stands. A record from before unit ids is given one
// from its own text: the same line always gets the same id.
constexpr const char* kInsertSql = R"sql(
INSERT INTO units (unit_id, time, station, seq, port, identity, generation, result, reason,
                   duration_s, operator, usb_serial, firmware, bundle_release,
                   atmega_before, dsp_arm_before, atmega_after, dsp_arm_after, record)
SELECT COALESCE(NULLIF(r->>'unit_id', ''), md5(r::text))::uuid,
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
       r
FROM (SELECT $1::jsonb AS r) AS given
ON CONFLICT (unit_id) DO NOTHING
)sql";

struct ResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

struct OptionsFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

// libpq's messages run over several indented lines; a terminal line takes one.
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
  return line;
}

// Takes "password=..." and "user:password@" out of any text that might echo
// a connection string.
std::string WithoutPassword(std::string text) {
  for (size_t at = 0; (at = text.find("password=", at)) != std::string::npos;) {
    size_t end = at + 9;
    if (end < text.size() && text[end] == '\'') {
      for (++end; end < text.size() && text[end] != '\''; ++end)
        if (text[end] == '\\') ++end;
      if (end < text.size()) ++end;
    } else {
      while (end < text.size() && text[end] != ' ' && text[end] != '&') ++end;
    }
    text.replace(at + 9, end - (at + 9), "***");
    at += 12;
  }
  const size_t scheme = text.find("://");
  if (scheme != std::string::npos) {
    const size_t authorityEnd = text.find_first_of("/?", scheme + 3);
    const size_t at = text.rfind('@', authorityEnd);
    if (at != std::string::npos && at > scheme) {
      const size_t colon = text.find(':', scheme + 3);
      if (colon != std::string::npos && colon < at) text.replace(colon, at - colon, ":***");
    }
  }
  return text;
}

}  // namespace

std::string RedactedConnInfo(const std::string& conninfo) { return WithoutPassword(conninfo); }

std::string CheckConnInfo(const std::string& conninfo) {
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsFree> options(PQconninfoParse(conninfo.c_str(), &error));
  if (!options) {
    std::string text = error != nullptr ? OneLine(error) : "out of memory";
    PQfreemem(error);
    return "--database \"" + RedactedConnInfo(conninfo) +
           "\" is not a connection string: " + WithoutPassword(text);
  }
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option)
    if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr &&
        option->val[0] != '\0')
      return "--database carries a password, which every user of this computer could read; put "
             "it in ~/.pgpass or PGPASSWORD instead";
  return "";
}

Database::Database(std::string conninfo) : m_conninfo(std::move(conninfo)) {}

Database::~Database() { Disconnect(); }

bool Database::Connected() const { return m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK; }

void Database::Disconnect() {
  if (m_conn != nullptr) PQfinish(m_conn);
  m_conn = nullptr;
}

std::string Database::Error(const char* what) const {
  const std::string text = m_conn != nullptr ? OneLine(PQerrorMessage(m_conn)) : "out of memory";
  return WithoutPassword(std::string(what) + text);
}

std::string Database::Connect(int stopFd, int timeoutSeconds) {
  if (Connected()) return "";
  Disconnect();
  const char* keywords[] = {"dbname", "application_name", nullptr};
  const char* values[] = {m_conninfo.c_str(), "qx4400-loader", nullptr};
  m_conn = PQconnectStartParams(keywords, values, 1);
  if (m_conn == nullptr) return "cannot connect: out of memory";
  if (PQstatus(m_conn) == CONNECTION_BAD) {
    const std::string text = Error("cannot connect: ");
    Disconnect();
    return text;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) {
      const std::string text = Error("cannot connect: ");
      Disconnect();
      return text;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      Disconnect();
      return "cannot connect: no answer within " + std::to_string(timeoutSeconds) + " s";
    }
    pollfd fds[2] = {{PQsocket(m_conn),
                      static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                     {stopFd, POLLIN, 0}};
    const int n = poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0 && errno != EINTR) {
      Disconnect();
      return std::string("cannot connect: ") + std::strerror(errno);
    }
    if (stopFd >= 0 && (fds[1].revents & POLLIN) != 0) {
      Disconnect();
      return "cannot connect: stopped";
    }
    if (n > 0) state = PQconnectPoll(m_conn);
  }
  // Our own texts say what went wrong; the server's notices would only clutter a terminal.
  PQsetNoticeProcessor(
      m_conn, [](void*, const char*) {}, nullptr);
  return "";
}

std::string Database::Exec(const std::string& sql) {
  if (!Connected()) return "not connected";
  Result result(PQexec(m_conn, sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return Error("");
  return "";
}

std::string Database::Insert(const std::vector<const ordered_json*>& records, bool* refused) {
  if (refused != nullptr) *refused = false;
  if (!Connected()) return "not connected";
  if (std::string error = Exec("BEGIN"); !error.empty()) return error;
  for (const ordered_json* record : records) {
    const std::string text = record->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    const char* params[] = {text.c_str()};
    Result result(PQexecParams(m_conn, kInsertSql, 1, nullptr, params, nullptr, nullptr, 0));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      const std::string error = Error("");
      const bool connected = Connected();
      if (connected) Result(PQexec(m_conn, "ROLLBACK"));
      if (refused != nullptr) *refused = connected && Connected();
      return error;
    }
  }
  Result commit(PQexec(m_conn, "COMMIT"));
  if (PQresultStatus(commit.get()) != PGRES_COMMAND_OK) return Error("");
  return "";
}

std::string Database::Fetch(const std::string& since, std::vector<ordered_json>& records) {
  if (!Connected()) return "not connected";
  const char* params[] = {since.empty() ? nullptr : since.c_str()};
  Result result(PQexecParams(
      m_conn,
      "SELECT record::text FROM units WHERE $1::timestamptz IS NULL OR time >= $1::timestamptz "
      "ORDER BY time, station, seq",
      1, nullptr, params, nullptr, nullptr, 0));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return Error("");
  const int rows = PQntuples(result.get());
  records.reserve(records.size() + static_cast<size_t>(rows));
  for (int row = 0; row < rows; ++row) {
    ordered_json record = ordered_json::parse(PQgetvalue(result.get(), row, 0), nullptr, false);
    if (!record.is_discarded()) records.push_back(std::move(record));
  }
  return "";
}
