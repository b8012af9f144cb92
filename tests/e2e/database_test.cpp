// The central store's connection from outside: a false or stuck server on
// 127.0.0.1, a database off this computer, and a real PostgreSQL with TLS on a
// certificate made in the test.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "E2eSupport.h"
#include "HttpClient.h"
#include "PgServer.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A server on 127.0.0.1 that speaks just enough of the protocol to play a
// false or stuck database: it declines TLS, takes the start-up message, then
// does what it was made for.
class FakeServer {
 public:
  enum class Mode { Silent, EscapeError, ClearTextPassword };

  explicit FakeServer(Mode mode) : m_mode(mode) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(m_listen, 4) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    m_port = ntohs(address.sin_port);
    m_stop = eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(m_stop, &one, sizeof one);
    if (m_thread.joinable()) m_thread.join();
    close(m_listen);
    close(m_stop);
  }

  int Port() const { return m_port; }
  std::string ConnInfo(const std::string& more = "") const {
    return "host=127.0.0.1 port=" + std::to_string(m_port) + " dbname=units user=line " + more;
  }
  int Startups() const { return m_startups; }
  bool PasswordSeen() const { return m_password; }

 private:
  // Reads exactly `size` bytes unless stopped or the peer went.
  bool Read(int fd, void* data, size_t size) {
    auto* at = static_cast<unsigned char*>(data);
    while (size > 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return false;
      const ssize_t n = read(fd, at, size);
      if (n <= 0) return false;
      at += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  static uint32_t Be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
  static void Send(int fd, char type, const std::string& body) {
    std::string message(1, type);
    const uint32_t length = htonl(static_cast<uint32_t>(body.size() + 4));
    message.append(reinterpret_cast<const char*>(&length), 4);
    message += body;
    [[maybe_unused]] const ssize_t n = write(fd, message.data(), message.size());
  }

  void Serve() {
    for (;;) {
      pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_stop, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
      const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Talk(fd);
      close(fd);
    }
  }

  void Talk(int fd) {
    for (;;) {  // TLS and GSS requests are declined; then the start-up message
      unsigned char head[8];
      if (!Read(fd, head, 8)) return;
      const uint32_t length = Be32(head), code = Be32(head + 4);
      if (length == 8 && (code == 80877103 || code == 80877104)) {
        [[maybe_unused]] const ssize_t n = write(fd, "N", 1);
        continue;
      }
      std::vector<unsigned char> rest(length > 8 ? length - 8 : 0);
      if (!Read(fd, rest.data(), rest.size())) return;
      break;
    }
    ++m_startups;
    if (m_mode == Mode::EscapeError) {
      Send(fd, 'E',
           std::string("SERROR\0VERROR\0C28000\0M", 22) +
               "\x1b]0;owned\x07\x1b[2J\r\nERROR: forged line\x9b"
               "31m\xc2\x9b"
               "1m" +
               std::string("\0\0", 2));
    } else if (m_mode == Mode::ClearTextPassword) {
      Send(fd, 'R', std::string("\0\0\0\3", 4));
      unsigned char type = 0;
      if (Read(fd, &type, 1) && type == 'p') m_password = true;
    }
    // Then silence until the client gives up.
    unsigned char ignored[256];
    while (Read(fd, ignored, 1)) {
    }
  }

  Mode m_mode;
  int m_listen = -1;
  int m_stop = -1;
  int m_port = 0;
  std::atomic<int> m_startups{0};
  std::atomic<bool> m_password{false};
  std::thread m_thread;
};

using e2e::CChild;
using e2e::ChildResult;
using e2e::CScratch;
using e2e::RunCli;
using e2e::ScopedEnv;

// Bounds for waiting, not timing checks.
constexpr int kEndMs = 20'000;

const std::string kOneRecord =
    R"({"unit_id":"00000000-0000-4000-8000-00000000000a","seq":1,"time":"2026-12-16T08:00:00Z","station":"line1","result":"pass"})"
    "\n";

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A server that takes the start-up message and says nothing more: a push
// ends at its limit, or at once on a signal, and its record waits.
TEST(FakeDatabase, ASilentServerEndsAtTheLimitOrTheSignal) {
  CScratch scratch;
  FakeServer fake(FakeServer::Mode::Silent);
  ASSERT_NE(fake.Port(), 0);
  const std::string record = scratch.Path() + "/units.jsonl";
  WriteFile(record, kOneRecord);
  {
    ScopedEnv limit("QX4400_DB_TIMEOUT_MS", "300");
    const ChildResult run = RunCli(
        scratch, {"records", "push", "--record", record, "--database", fake.ConnInfo()}, kEndMs);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("no answer within 300 ms"));
    EXPECT_THAT(run.err, HasSubstr("1 records waiting for the database"));
  }
  ScopedEnv limit("QX4400_DB_TIMEOUT_MS", "600000");  // only the signal can end it
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signo);
    const int startups = fake.Startups();
    CChild push;
    ASSERT_EQ(push.Start(e2e::kCliPath,
                         {"records", "push", "--record", record, "--database", fake.ConnInfo()},
                         scratch.NewPath("push")),
              0);
    const auto deadline = e2e::Deadline(kEndMs);
    while (fake.Startups() == startups && e2e::Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(fake.Startups(), startups);
    push.Signal(signo);
    const ChildResult ended = push.Wait(kEndMs);
    EXPECT_FALSE(ended.timedOut);
    EXPECT_EQ(ended.exitCode, 128 + signo) << ended.err;
    EXPECT_THAT(ended.err, HasSubstr("interrupted by SIG"));
    EXPECT_EQ(e2e::ReadText(record), kOneRecord);
  }
}

// A server's error text is shown on one line, never obeyed.
TEST(FakeDatabase, AServersEscapeSequencesAreShownNotObeyed) {
  CScratch scratch;
  FakeServer fake(FakeServer::Mode::EscapeError);
  const std::string record = scratch.Path() + "/units.jsonl";
  WriteFile(record, kOneRecord);
  const ChildResult run = RunCli(
      scratch, {"records", "push", "--record", record, "--database", fake.ConnInfo()}, kEndMs);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("\\x1b]0;owned\\x07\\x1b[2J; ERROR: forged line"));
  EXPECT_EQ(e2e::ObeyedByte(run.err), "") << run.err;
  EXPECT_EQ(run.err.find("\xc2\x9b"), std::string::npos);
  for (const std::string& line : e2e::TextLines(run.err))
    EXPECT_EQ(line.rfind("ERROR: forged", 0), std::string::npos) << line;
}

// Asked for a clear-text password by a server that has no certificate: with
// sslmode=verify-full the password never leaves.
TEST(FakeDatabase, AClearTextPasswordRequestGetsNoPasswordWhenVerified) {
  CScratch scratch;
  FakeServer fake(FakeServer::Mode::ClearTextPassword);
  const std::string record = scratch.Path() + "/units.jsonl";
  WriteFile(record, kOneRecord);
  ScopedEnv password("PGPASSWORD", "s3cret-pw");
  const ChildResult run =
      RunCli(scratch,
             {"records", "push", "--record", record, "--database",
              fake.ConnInfo("sslmode=verify-full sslrootcert=" + scratch.Path() + "/none.crt")},
             kEndMs);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("SSL"));
  EXPECT_EQ(fake.Startups(), 0);
  EXPECT_FALSE(fake.PasswordSeen());
  EXPECT_THAT(run.err + run.out, Not(HasSubstr("s3cret-pw")));
}

// Off this computer without a checked certificate: refused before any
// connection (192.0.2.1 is never reached: the refusal comes first).
TEST(DatabaseTrust, ARemoteDatabaseNeedsVerifyFullOrTheInsecureFlag) {
  CScratch scratch;
  const std::string record = scratch.Path() + "/units.jsonl";
  WriteFile(record, kOneRecord);
  const std::string remote = "host=192.0.2.1 dbname=qx user=line connect_timeout=1";
  const std::vector<std::vector<std::string>> commands = {
      {"records", "push", "--record", record, "--database", remote},
      {"records", "init-db", "--database", remote},
      {"records", "summary", "--database", remote},
      {"program", "--port", "COM1", "--record", record, "--database", remote},
      {"station", "--port", "COM1", "--record", record, "--database", remote},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const ChildResult run = RunCli(scratch, args, kEndMs);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(e2e::TextLines(run.err).size(), 1u) << run.err;
    EXPECT_THAT(run.err, HasSubstr("192.0.2.1"));
    EXPECT_THAT(run.err, HasSubstr("sslmode=verify-full"));
    EXPECT_THAT(run.err, HasSubstr("README, \"Database security\""));
  }
  // The station's window refuses it before it opens (no display needed to say so).
  CChild window;
  ASSERT_EQ(window.Start(QX_STATION_PATH, {"--record", record, "--database", remote, "--arm"},
                         scratch.NewPath("window")),
            0);
  const ChildResult refused = window.Wait(kEndMs);
  EXPECT_EQ(refused.exitCode, 2) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("qx4400-station: --database reaches 192.0.2.1 over the "
                                     "network without sslmode=verify-full"));
  EXPECT_EQ(e2e::ReadText(record), kOneRecord);
  // Allowed on purpose: said once, and the command goes on (to a record
  // file that is not there, so nothing connects).
  const ChildResult insecure =
      RunCli(scratch,
             {"records", "push", "--record", scratch.Path() + "/missing.jsonl", "--database",
              remote, "--database-insecure"},
             kEndMs);
  EXPECT_EQ(insecure.exitCode, 1) << insecure.err;
  EXPECT_EQ(e2e::CountOf(insecure.err,
                         "warning: --database-insecure: 192.0.2.1 is reached "
                         "without checking the server's certificate"),
            1u)
      << insecure.err;
  EXPECT_THAT(insecure.err, HasSubstr("missing.jsonl: No such file"));
}

// A CA and a server certificate for localhost and 127.0.0.1 in `dir`
// (ca.crt, server.crt, server.key), and a second CA that signed nothing.
bool MakeCertificates(const std::string& dir) {
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  WriteFile(dir + "/san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  const std::string script =
      "cd '" + dir + "' && openssl req -x509" + ec +
      " -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca && openssl req -x509" + ec +
      " -keyout other.key -out other.crt -days 2 -subj /CN=other-ca && openssl req" + ec +
      " -keyout server.key -out server.csr -subj /CN=localhost && openssl x509 -req -in "
      "server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile "
      "san.ext && chmod 600 server.key";
  return std::system(("(" + script + ") >openssl.log 2>&1").c_str()) == 0;
}

// The whole TLS set-up as the README shows it: a certificate, hostssl with
// scram-sha-256, the password in a 0600 pass file, the server checked with
// sslmode=verify-full against the line's root certificate.
TEST(DatabaseTls, AVerifiedServerTakesTheRecordsAndAnUnknownOneIsRefused) {
  CScratch scratch;
  PgServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  const std::string data = server.DataDir();
  ASSERT_TRUE(MakeCertificates(data)) << e2e::ReadText(data + "/openssl.log");
  ASSERT_TRUE(server.GiveToServer(data + "/server.key"));
  WriteFile(data + "/pg_hba.conf",
            "local all all trust\nhostssl all all 127.0.0.1/32 scram-sha-256\n");
  const int port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  server.ListenOnLoopback(port);
  for (const char* setting : {"ssl=on", "ssl_cert_file=server.crt", "ssl_key_file=server.key",
                              "password_encryption=scram-sha-256"})
    server.AddSetting(setting);
  ASSERT_TRUE(server.Start()) << e2e::ReadText(server.Dir() + "/server.log");
  const std::string admin = server.NewDatabase("central");
  ASSERT_EQ(RunCli(scratch, {"records", "init-db", "--database", admin}).exitCode, 0);
  server.Query("central", "CREATE ROLE line1 LOGIN PASSWORD 'pw-line1' IN ROLE qx4400_station");

  const std::string passFile = scratch.Path() + "/pgpass";
  WriteFile(passFile, "localhost:" + std::to_string(port) + ":central:line1:pw-line1\n");
  chmod(passFile.c_str(), 0600);
  ScopedEnv pass("PGPASSFILE", passFile);
  const std::string record = scratch.Path() + "/units.jsonl";
  WriteFile(record, kOneRecord);
  const auto over = [&](const std::string& rootCert) {
    return "host=localhost port=" + std::to_string(port) +
           " dbname=central user=line1 sslmode=verify-full sslrootcert=" + data + "/" + rootCert;
  };
  const ChildResult unknown =
      RunCli(scratch, {"records", "push", "--record", record, "--database", over("other.crt")});
  EXPECT_EQ(unknown.exitCode, 1) << unknown.err;
  EXPECT_THAT(unknown.err, HasSubstr("certificate verify failed"));
  EXPECT_EQ(server.Query("central", "SELECT count(*) FROM units"), std::vector<std::string>{"0"});

  // The server takes nothing but TLS from the network.
  const ChildResult plain = RunCli(scratch, {"records", "push", "--record", record, "--database",
                                             "host=localhost port=" + std::to_string(port) +
                                                 " dbname=central user=line1 "
                                                 "sslmode=disable"});
  EXPECT_EQ(plain.exitCode, 1) << plain.err;
  EXPECT_THAT(plain.err, HasSubstr("no encryption"));
  const ChildResult verified =
      RunCli(scratch, {"records", "push", "--record", record, "--database", over("ca.crt")});
  EXPECT_EQ(verified.exitCode, 0) << verified.err;
  EXPECT_EQ(server.Query("central", "SELECT station FROM units"),
            std::vector<std::string>{"line1"});
}

}  // namespace
