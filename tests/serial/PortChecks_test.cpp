// What the loader opens: only a character device of the tty class, checked
// before any open, so a ports-folder link to /dev/null, /dev/zero (class mem)
// or anything else is never opened. And which pseudo-terminal is the
// simulated device: the one whose other end qx4400-sim holds.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "FakeProc.h"
#include "SerialTestSupport.h"
#include "doctor/SysInfo.h"
#include "serial/PortNames.h"
#include "serial/SerialDevice.h"
#include "serial/SerialPort.h"

using namespace serialtest;
namespace fs = std::filesystem;

namespace {

TEST(PortCheckTest, OnlyTerminalsAreOpenedAndNothingElseIsTouched) {
  Watchdog watchdog{std::chrono::seconds(60)};
  PortsFolder folder;
  Pty pty;
  TempDir dir;
  const std::string file = dir.path + "/file", fifo = dir.path + "/fifo";
  std::ofstream(file) << "x";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    int com;
    std::string target;
    int error;            // of CheckTerminalNode; 0: a terminal
    const char* problem;  // part of TerminalNodeProblem
  };
  const Row rows[] = {
      {1, "/dev/null", ENOTTY, "a character device (1:3) of class mem, not a terminal"},
      {2, "/dev/zero", ENOTTY, "a character device (1:5) of class mem, not a terminal"},
      {3, file, ENOTTY, "a regular file, not a terminal"},
      {4, dir.path, ENOTTY, "a folder, not a terminal"},
      {5, fifo, ENOTTY, "a named pipe, not a terminal"},
      {6, dir.path + "/gone", ENOENT, "No such file or directory"},
      {7, pty.path, 0, ""},
  };
  for (const Row& row : rows) folder.Link(row.com, row.target);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const std::string entry = folder.path + "/COM" + std::to_string(row.com);
    EXPECT_EQ(CheckTerminalNode(entry.c_str(), "/sys"), row.error);
    EXPECT_THAT(TerminalNodeProblem(entry, "/sys"), ::testing::HasSubstr(row.problem));
    const char* step = "";
    errno = 0;
    const int fd = OpenDevice(entry.c_str(), &step);
    if (row.error == 0) {
      EXPECT_GE(fd, 0) << std::strerror(errno);
      if (fd >= 0) CloseDevice(fd);
      continue;
    }
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, row.error);
    // Refused by the check that comes before open(), not by isatty after it.
    EXPECT_STREQ(step, kStepTerminalNode);
  }

  // Listed: only the terminal. Opened by a port: a refusal that says why.
  const std::vector<PortInfo> listed = ListablePorts(CurrentPortMap());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "COM7");
  UiLoop ui;
  TestObserver observer(ui);
  CSerialPort port(CurrentPortMap());
  const LinkResult refused = port.OpenLine(&observer, "COM2");
  EXPECT_FALSE(refused.Ok());
  EXPECT_EQ(refused.error, ENOTTY);
  EXPECT_EQ(refused.step, kStepTerminalNode);
  EXPECT_EQ(refused.text, "COM2 (" + folder.path + "/COM2): a character device (1:5) of class " +
                              "mem, not a terminal");
}

// The class comes from sysfs under the root the doctor's tests use too: a
// tree that calls 1:3 a terminal lets /dev/null through to isatty, which
// refuses it after opening.
TEST(PortCheckTest, TheClassIsReadUnderTheSysfsRoot) {
  TempDir sys;
  const fs::path mem = fs::path(sys.path) / "class/mem", tty = fs::path(sys.path) / "class/tty";
  fs::create_directories(mem);
  fs::create_directories(tty);
  fs::create_directories(fs::path(sys.path) / "dev/char/1:3");
  fs::create_directories(fs::path(sys.path) / "dev/char/1:5");
  fs::create_symlink(tty, fs::path(sys.path) / "dev/char/1:3/subsystem");
  fs::create_symlink(mem, fs::path(sys.path) / "dev/char/1:5/subsystem");

  EXPECT_EQ(CheckTerminalNode("/dev/null", sys.path.c_str()), 0);
  EXPECT_EQ(CheckTerminalNode("/dev/zero", sys.path.c_str()), ENOTTY);
  EXPECT_EQ(CheckTerminalNode("/dev/full", sys.path.c_str()), ENOTTY);  // not in the tree

  setenv("QX4400_SYSFS_ROOT", sys.path.c_str(), 1);
  const char* step = "";
  EXPECT_EQ(OpenDevice("/dev/null", &step), -1);
  EXPECT_STREQ(step, "isatty");
  EXPECT_EQ(OpenDevice("/dev/zero", &step), -1);
  EXPECT_STREQ(step, kStepTerminalNode);
  unsetenv("QX4400_SYSFS_ROOT");
}

// --- the simulated device ---------------------------------------------------

TEST(SimulatedDeviceTest, OnlyAPseudoTerminalWhoseOtherEndTheSimulatorHolds) {
  Pty pty;
  struct Row {
    const char* name;
    std::vector<std::pair<int, std::string>> masters;  // pid, command
    bool simulated;
  };
  const Row rows[] = {
      {"simulator", {{4242, "qx4400-sim"}}, true},
      {"bridged by socat", {{4343, "socat"}}, false},
      {"simulator and a bridge", {{4242, "qx4400-sim"}, {4343, "ser2net"}}, false},
      {"nobody", {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeProc proc;
    for (const auto& [pid, command] : row.masters)
      ASSERT_TRUE(proc.AddMaster(pid, command, pty.path));
    EXPECT_EQ(IsSimulatedDevice(pty.path, proc.Root()), row.simulated);
  }
  FakeProc simulator;
  ASSERT_TRUE(simulator.AddMaster(4242, "qx4400-sim", pty.path));
  EXPECT_FALSE(IsSimulatedDevice("/dev/null", simulator.Root()));
  Pty other;
  EXPECT_FALSE(IsSimulatedDevice(other.path, simulator.Root()));  // another index

  // The real /proc: this test holds the master, and it is no simulator.
  EXPECT_FALSE(IsSimulatedDevice(pty.path, "/proc"));
  struct stat st {};
  ASSERT_EQ(stat(pty.path.c_str(), &st), 0);
  const int index = static_cast<int>(minor(st.st_rdev));
  std::vector<ProcessInfo> masters = FindPtyMasters("/proc", std::vector<int>{index})[index];
  ASSERT_EQ(masters.size(), 1u);
  EXPECT_EQ(masters[0].pid, getpid());
}

// Many ports checked in one walk through the processes: each path keeps its
// own verdict, in order, whatever the others are.
TEST(SimulatedDeviceTest, SeveralPathsInOneWalkKeepTheirOwnVerdicts) {
  Pty simulated, bridged, second;
  FakeProc proc;
  ASSERT_TRUE(proc.AddMaster(4242, "qx4400-sim", simulated.path));
  ASSERT_TRUE(proc.AddMaster(4343, "socat", bridged.path));
  ASSERT_TRUE(proc.AddMaster(4444, "qx4400-sim", second.path));
  const std::vector<bool> verdicts = AreSimulatedDevices(
      {simulated.path, bridged.path, "/dev/null", second.path, "/nonexistent", simulated.path},
      proc.Root());
  EXPECT_EQ(verdicts, (std::vector<bool>{true, false, false, true, false, true}));
  EXPECT_TRUE(AreSimulatedDevices({}, proc.Root()).empty());
}

}  // namespace
