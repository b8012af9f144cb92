// Bad input from the user and the system: every option of qx4400-cli with
// out-of-range, empty and garbage values; a ports folder with links that
// lead nowhere, to things that are not terminals, and names past COM256; a
// port the user may not open. Nothing crashes, every refusal says why, and
// nothing that is not a serial device is ever written to.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ReliabilitySupport.h"
#include "firmware/FirmwareSet.h"

namespace {

// Counts the openings of a file by anyone, through any link.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    m_ok = m_fd >= 0 && inotify_add_watch(m_fd, path.c_str(), IN_OPEN) >= 0;
  }
  ~OpenCounter() {
    if (m_fd >= 0) close(m_fd);
  }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  bool Ok() const { return m_ok; }
  int Opens() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(m_fd, buffer, sizeof buffer)) > 0;)
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if (event->mask & IN_OPEN) ++m_opens;
        p += sizeof(inotify_event) + event->len;
      }
    return m_opens;
  }

 private:
  int m_fd;
  bool m_ok = false;
  int m_opens = 0;
};

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct Refusal {
  std::vector<std::string> args;
  const char* says;  // standard error names the problem with these words
};

TEST(BadInput, EveryOptionRefusesOutOfRangeEmptyAndGarbageValues) {
  e2e::CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  // COM1 leads to a pipe: whatever a refused command wrote would show at
  // its other end. (The start-up's port listing may open it, and leaves it
  // as it is no terminal.)
  const std::string fifo = scratch.Path() + "/com1-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(fifo, scratch.PortLink("COM1"));
  const int fifoReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifoReader, 0);

  const std::string longName(5000, 'A');
  const std::vector<Refusal> refusals = {
      {{}, "subcommand"},
      {{"flash"}, "subcommand"},
      {{"ports", "extra"}, "not expected"},
      {{"program"}, "--port is required"},
      {{"program", "--port"}, "--port"},
      {{"program", "--port", ""}, "COM1..COM256"},
      {{"program", "--port", "COM0"}, "COM1..COM256"},
      {{"program", "--port", "COM257"}, "COM1..COM256"},
      {{"program", "--port", "COM4294967297"}, "COM1..COM256"},
      {{"program", "--port", "COM01"}, "COM1..COM256"},
      {{"program", "--port", "COM 1"}, "COM1..COM256"},
      {{"program", "--port", "COM1x"}, "COM1..COM256"},
      {{"program", "--port", "relative/COM1"}, "COM1..COM256"},
      {{"program", "--port", "\xff\xfe\x01"}, "COM1..COM256"},
      {{"program", "--port", longName}, "COM1..COM256"},
      // Several ports are one run each; the same port twice is refused.
      {{"program", "--port", "COM1", "--port", "COM1"}, "--port COM1 is named twice"},
      {{"status", "--port", "COM1", "--address", "-1"},
       "--address: enter an integer between 0 and 255"},
      {{"program", "--port", "COM1", "--address", "256"},
       "--address: enter an integer between 0 and 255"},
      {{"program", "--port", "COM1", "--address", "2147483648"}, "--address: enter an integer"},
      {{"program", "--port", "COM1", "--address", "99999999999999999999"},
       "--address: enter an integer"},
      {{"program", "--port", "COM1", "--address", ""},
       "--address: enter an integer between 0 and 255"},
      {{"program", "--port", "COM1", "--address", "abc"},
       "--address: enter an integer between 0 and 255"},
      {{"program", "--port", "COM1", "--address", "0x10"},
       "--address: enter an integer between 0 and 255"},
      {{"program", "--port", "COM1", "--address", "1.5"},
       "--address: enter an integer between 0 and 255"},
      {{"program", "--port", "COM1", "--address"}, "--address"},
      {{"program", "--port", "COM1", "--target", ""}, "--target"},
      {{"program", "--port", "COM1", "--target", "ATMEGA"}, "--target"},
      {{"program", "--port", "COM1", "--target", "both"}, "--target"},
      {{"program", "--port", "COM1", "--target"}, "--target"},
      {{"status", "--port", "COM1", "--target", "dsp"}, "unknown option --target"},
      {{"program", "--port", "COM1", "--baud", "9600"}, "unknown option --baud"},
      {{"program", "--port", "COM1", "--json=maybe"}, "--json"},
      {{"status", "--port", "COM1", "--quiet=maybe"}, "--quiet"},
  };
  std::vector<rel::TimedRun> runs(refusals.size());
  rel::RunPool(refusals.size(), 4, [&](size_t i) {
    runs[i] =
        rel::RunTimedCli(refusals[i].args, scratch.Path() + "/refusal-" + std::to_string(i), 20000);
  });

  for (size_t i = 0; i < refusals.size(); ++i) {
    std::string command;
    for (const std::string& a : refusals[i].args) command += " [" + a.substr(0, 40) + "]";
    SCOPED_TRACE("qx4400-cli" + command + ": " + runs[i].Describe());
    EXPECT_EQ(runs[i].result.signal, 0);
    EXPECT_FALSE(runs[i].result.timedOut);
    EXPECT_EQ(runs[i].result.exitCode, 2);
    EXPECT_NE(runs[i].result.err.find(refusals[i].says), std::string::npos);
  }
  char byte = 0;
  EXPECT_LE(read(fifoReader, &byte, 1), 0) << "a refused command wrote to the port";
  close(fifoReader);
}

// Every kind of entry a ports folder may hold that is not a serial device.
class PortsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.Ok());
    WriteFile(regular, "left alone\n");
    std::filesystem::create_directory(directory);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& file : {beyond257, beyond1000, comZero, leadingZero})
      WriteFile(file, "");
    Link("COM1", "/nonexistent/ttyUSB9");
    Link("COM2", regular);
    Link("COM3", directory);
    Link("COM4", "/dev/null");
    Link("COM5", fifo);
    Link("COM257", beyond257);
    Link("COM1000", beyond1000);
    Link("COM0", comZero);
    Link("COM06", leadingZero);
  }
  void Link(const std::string& name, const std::string& to) {
    std::filesystem::create_symlink(to, scratch.PortLink(name));
  }

  e2e::CScratch scratch;
  const std::string regular = scratch.Path() + "/regular";
  const std::string directory = scratch.Path() + "/directory";
  const std::string fifo = scratch.Path() + "/fifo";
  const std::string beyond257 = scratch.Path() + "/beyond-257";
  const std::string beyond1000 = scratch.Path() + "/beyond-1000";
  const std::string comZero = scratch.Path() + "/com0";
  const std::string leadingZero = scratch.Path() + "/com06";
};

TEST_F(PortsFolder, OnlyTerminalsAreListedAndNothingElseIsOpenedOrWritten) {
  // The one real device: the simulated one, as COM6.
  e2e::CSim sim(scratch, "COM6");
  ASSERT_EQ(sim.Start({}), 0) << sim.Err();
  std::vector<std::unique_ptr<OpenCounter>> neverOpened;
  for (const std::string& file : {beyond257, beyond1000, comZero, leadingZero}) {
    neverOpened.push_back(std::make_unique<OpenCounter>(file));
    ASSERT_TRUE(neverOpened.back()->Ok());
  }
  // Whatever reaches the pipe's other end was written by the loader.
  const int fifoReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifoReader, 0);

  const e2e::ChildResult list = e2e::RunCli(scratch, {"ports"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(list.out.substr(0, list.out.find('\t')), "COM6");
  EXPECT_EQ(e2e::CountOf(list.out, "\n"), 1u) << list.out;

  struct Refused {
    const char* port;
    const char* cause;  // the CLI's line on standard error
  };
  const std::vector<Refused> refused = {
      {"COM1", "ports/COM1 leads to /nonexistent/ttyUSB9, which does not exist"},
      {"COM2", "not a serial device"},
      {"COM3", "not a serial device"},
      {"COM4", "not a serial device"},
      {"COM5", "not a serial device"},
      {"COM7", "COM7 maps to no device"},
  };
  for (const Refused& r : refused) {
    for (const char* command : {"program", "status"}) {
      // /dev/null is a character device and no pseudo-terminal: a test build
      // refuses to program it before opening anything.
      const bool standIn = BuiltinFirmwareIsStandIn() && std::string(r.port) == "COM4" &&
                           std::string(command) == "program";
      const e2e::ChildResult run = e2e::RunCli(scratch, {command, "--port", r.port});
      SCOPED_TRACE(std::string(command) + " --port " + r.port + ": " + run.err);
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.exitCode, 2);
      if (standIn) {
        EXPECT_NE(run.err.find("--allow-stand-in"), std::string::npos);
        continue;
      }
      EXPECT_NE(run.out.find(std::string(r.port) + " not available!"), std::string::npos)
          << run.out;
      EXPECT_NE(run.err.find(r.cause), std::string::npos);
    }
  }
  // An absolute path is taken as it is, and refused the same way.
  const e2e::ChildResult absolute = e2e::RunCli(scratch, {"program", "--port", regular});
  EXPECT_EQ(absolute.exitCode, 2) << absolute.err;
  EXPECT_NE(absolute.out.find(regular + " not available!"), std::string::npos) << absolute.out;

  for (auto& counter : neverOpened)
    EXPECT_EQ(counter->Opens(), 0) << "a name past COM256 was opened";
  char byte = 0;
  EXPECT_LE(read(fifoReader, &byte, 1), 0) << "bytes were written into a pipe";
  close(fifoReader);
  EXPECT_EQ(e2e::ReadText(regular), "left alone\n");
  sim.Stop();
}

// Run as a user outside the terminal's group, the way a user who was never
// added to dialout meets a real port.
TEST(BadInput, PortWithoutPermissionNamesTheCauseAndTheDialoutGroup) {
  const char* setpriv = "/usr/bin/setpriv";
  if (geteuid() != 0 || access(setpriv, X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to run the loader as another user";
  e2e::CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  e2e::CSim sim(scratch, "COM1");
  ASSERT_EQ(sim.Start({}), 0) << sim.Err();
  // As a serial device comes: the dialout group may use it.
  const group* dialout = getgrnam("dialout");
  ASSERT_NE(dialout, nullptr);
  ASSERT_EQ(chown(sim.SlavePath().c_str(), 0, dialout->gr_gid), 0);
  ASSERT_EQ(chmod(sim.SlavePath().c_str(), 0660), 0);
  // The user may read the ports folder, just not the device.
  for (const std::string& dir : {scratch.Path(), scratch.PortsDir()})
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);

  // The simulator runs as root: this user cannot see from /proc that it holds
  // the line's other end, so the line counts as real and needs consent.
  e2e::CChild cli;
  ASSERT_EQ(cli.Start(setpriv,
                      {"--reuid=65534", "--regid=65534", "--clear-groups", "--", e2e::kCliPath,
                       "program", "--port", "COM1", "--allow-stand-in"},
                      scratch.NewPath("cli")),
            0);
  const e2e::ChildResult run = cli.Wait(e2e::kCliTimeoutMs);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_NE(run.out.find("COM1 not available!"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("permission denied"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("dialout"), std::string::npos) << run.err;

  // Nothing reached the device, and its owner can still use it.
  const e2e::ChildResult owner = e2e::RunCli(scratch, {"status", "--port", "COM1"});
  EXPECT_EQ(owner.exitCode, 0) << owner.err;
  const e2e::CSim::Result stopped = sim.Stop();
  EXPECT_EQ(e2e::Count(stopped.summary, "frames", "search"), 0);
  EXPECT_EQ(e2e::Count(stopped.summary, "frames", "statusRequest"), 1);
}

}  // namespace
