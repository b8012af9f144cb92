// A throwaway PostgreSQL 15 server for tests: initdb in a temporary folder,
// listening on a Unix socket in that folder only, stopped and removed at the
// end. The server refuses to run as root, so under root (CI) it runs as the
// postgres user that Debian's package makes, in a folder that user owns.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Spawn.h"

class PgServer {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

  PgServer() {
    std::string pattern = "/tmp/qx4400-pg.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      m_error = "mkdtemp failed";
      return;
    }
    m_dir = pattern;
    m_dataDir = m_dir + "/data";
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("postgres");
      if (pw == nullptr) {
        m_error = "no postgres user to run the server as";
        return;
      }
      m_uid = pw->pw_uid;
      m_gid = pw->pw_gid;
      if (chown(m_dir.c_str(), m_uid, m_gid) != 0) {
        m_error = "cannot give " + m_dir + " to postgres";
        return;
      }
    }
    const int rc = RunToEnd({std::string(kBin) + "/initdb", "-D", m_dir + "/data", "-A", "trust",
                             "-U", "postgres", "--no-sync", "-E", "UTF8", "--locale=C.UTF-8"},
                            m_dir + "/initdb.log");
    if (rc != 0) m_error = "initdb failed, see " + m_dir + "/initdb.log";
  }

  ~PgServer() {
    Stop();
    std::error_code ignored;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
  }
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  bool Ok() const { return m_error.empty(); }
  const std::string& Error() const { return m_error; }
  const std::string& Dir() const { return m_dir; }
  bool Running() const { return m_pid > 0; }
  const std::string& DataDir() const { return m_dataDir; }

  // More server settings ("ssl=on"), taken at the next start; they win over
  // the defaults below.
  void AddSetting(const std::string& setting) { m_settings.push_back(setting); }
  // Listens on 127.0.0.1 at this port too (the Unix socket takes its number).
  void ListenOnLoopback(int port) {
    m_port = port;
    AddSetting("listen_addresses=127.0.0.1");
    AddSetting("port=" + std::to_string(port));
  }
  int Port() const { return m_port; }
  // Hands a file to the user the server runs as (a key it must own).
  bool GiveToServer(const std::string& path) const {
    return m_uid == 0 || chown(path.c_str(), m_uid, m_gid) == 0;
  }

  // Starts the server and waits until it takes connections.
  bool Start() {
    if (!Ok()) return false;
    if (m_pid > 0) return true;
    std::vector<std::string> args = {std::string(kBin) + "/postgres",
                                     "-D",
                                     m_dir + "/data",
                                     "-k",
                                     m_dir,
                                     "-c",
                                     "listen_addresses=",
                                     "-c",
                                     "fsync=off",
                                     "-c",
                                     "full_page_writes=off",
                                     "-c",
                                     "synchronous_commit=off",
                                     "-c",
                                     "shared_buffers=16MB",
                                     "-c",
                                     "max_connections=30"};
    for (const std::string& setting : m_settings) args.insert(args.end(), {"-c", setting});
    m_pid = Spawn(std::move(args), m_dir + "/server.log");
    if (m_pid <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::string probe = ConnInfo("postgres") + " connect_timeout=5";
    while (PQping(probe.c_str()) != PQPING_OK) {
      if (std::chrono::steady_clock::now() > deadline || waitpid(m_pid, nullptr, WNOHANG) != 0) {
        Stop();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // A fast shutdown: sessions are ended, as when a server goes down.
  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGINT);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

  // Connection string for a database of this server (no password: trust).
  std::string ConnInfo(const std::string& database) const {
    return "host=" + m_dir + (m_port != 0 ? " port=" + std::to_string(m_port) : "") +
           " dbname=" + database + " user=postgres";
  }

  // Runs SQL and returns the first column of every row; an error as "ERROR: ...".
  std::vector<std::string> Query(const std::string& database, const std::string& sql) const {
    std::vector<std::string> rows;
    PGconn* conn = PQconnectdb((ConnInfo(database) + " connect_timeout=10").c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
      rows.push_back(std::string("ERROR: ") + PQerrorMessage(conn));
      PQfinish(conn);
      return rows;
    }
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(result); ++i) rows.push_back(PQgetvalue(result, i, 0));
    } else if (status != PGRES_COMMAND_OK) {
      rows.push_back(std::string("ERROR: ") + PQerrorMessage(conn));
    }
    PQclear(result);
    PQfinish(conn);
    return rows;
  }

  // A new empty database; its connection string.
  // The database a ConnInfo names.
  static std::string Dbname(const std::string& conninfo) {
    const size_t at = conninfo.find("dbname=") + 7;
    return conninfo.substr(at, conninfo.find(' ', at) - at);
  }

  std::string NewDatabase(const std::string& name) {
    Query("postgres", "CREATE DATABASE " + name);
    return ConnInfo(name);
  }

 private:
  // As the postgres user when root; the child's output goes to `log`.
  pid_t Spawn(std::vector<std::string> args, const std::string& log) const {
    if (m_uid != 0) {
      args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid),
                                 "--regid=" + std::to_string(m_gid), "--clear-groups", "--"});
    }
    SpawnOptions launch;
    launch.args = std::move(args);
    launch.outPath = log;
    launch.append = true;
    launch.workDir = m_dir;
    pid_t pid = -1;
    SpawnChild(std::move(launch), pid);
    return pid;
  }

  int RunToEnd(std::vector<std::string> args, const std::string& log) const {
    const pid_t pid = Spawn(std::move(args), log);
    if (pid <= 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  std::string m_dir;
  std::string m_dataDir;
  std::string m_error;
  std::vector<std::string> m_settings;
  int m_port = 0;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  pid_t m_pid = -1;
};

// A second session kept open, for what it holds (a lock in a transaction)
// until it ends.
class PgSession {
 public:
  PgSession(const std::string& conninfo, const std::string& sql) {
    m_conn = PQconnectdb(conninfo.c_str());
    PGresult* result = PQexec(m_conn, sql.c_str());
    m_ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
  }
  ~PgSession() { PQfinish(m_conn); }
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;
  bool Ok() const { return m_ok; }

 private:
  PGconn* m_conn = nullptr;
  bool m_ok = false;
};

// A test suite whose tests share one server, started once for the suite and
// stopped after it; each test makes its own database on it.
class PgSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new PgServer; }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  inline static PgServer* server = nullptr;
};
