// What Linux tells about terminals, against small fake trees: first lines,
// the roots the environment redirects, pseudo-terminal numbers, the USB
// device's strings, and hot-plug as the window and the station see it.
#include "serial/LinuxFacts.h"

#include <gmock/gmock.h>
#include <poll.h>
#include <sys/file.h>

#include <fstream>

#include "SerialTestSupport.h"
#include "serial/PortWatcher.h"

using namespace serialtest;
namespace fs = std::filesystem;

namespace {

class FakeTree : public TempDir {
 public:
  void File(const std::string& rel, const std::string& text) {
    fs::create_directories((fs::path(path) / rel).parent_path());
    std::ofstream(fs::path(path) / rel, std::ios::binary) << text;
  }
  void Link(const std::string& rel, const std::string& target) {
    fs::create_directories((fs::path(path) / rel).parent_path());
    fs::create_symlink(target, fs::path(path) / rel);
  }
  std::string At(const std::string& rel) const { return (fs::path(path) / rel).string(); }
};

TEST(FirstLineTest, TheFirstLineWithoutTrailingBlanksRawOrTerminalSafe) {
  FakeTree tree;
  struct Row {
    const char* content;  // nullptr: no such file
    const char* raw;
    const char* safe;
  };
  const Row rows[] = {
      {"16\n", "16", "16"},
      {"FT232R USB UART \t\r\nsecond line\n", "FT232R USB UART", "FT232R USB UART"},
      {"  lead kept\n", "  lead kept", "  lead kept"},
      {"\x1b[2Jowned\n", "\x1b[2Jowned", "\\x1b[2Jowned"},
      {"no line end", "no line end", "no line end"},
      {"\n", "", ""},
      {nullptr, "", ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    const std::string file = "attr" + std::to_string(n++);
    if (row.content != nullptr) tree.File(file, row.content);
    EXPECT_EQ(ReadRawFirstLine(tree.At(file)), row.raw) << file;
    EXPECT_EQ(ReadFirstLine(tree.At(file)), row.safe) << file;
  }
}

TEST(LinuxRootsTest, EachVariableRedirectsItsRootAndSysfsOrUdevReadsUdevFiles) {
  const char* const variables[] = {"QX4400_SYSFS_ROOT", "QX4400_DEV_ROOT", "QX4400_PROC_ROOT",
                                   "QX4400_UDEV_DATA_ROOT", "QX4400_SYSTEM_ROOT"};
  struct Row {
    const char* values[5];  // in the order of `variables`; nullptr: unset
    LinuxRoots expected;
  };
  const Row rows[] = {
      {{nullptr, nullptr, nullptr, nullptr, nullptr}, {}},
      {{"/t/sys", nullptr, nullptr, nullptr, nullptr},
       {"/t/sys", "/dev", "/proc", "/run/udev/data", "", true}},
      {{nullptr, "/t/dev", "/t/proc", nullptr, "/t"},
       {"/sys", "/t/dev", "/t/proc", "/run/udev/data", "/t", false}},
      {{nullptr, nullptr, nullptr, "/t/udev", nullptr},
       {"/sys", "/dev", "/proc", "/t/udev", "", true}},
      // A blank variable counts as unset.
      {{"", "", "", "", ""}, {}},
  };
  for (const Row& row : rows) {
    for (size_t i = 0; i < std::size(variables); ++i) {
      if (row.values[i] != nullptr)
        setenv(variables[i], row.values[i], 1);
      else
        unsetenv(variables[i]);
    }
    const LinuxRoots roots = LinuxRootsFromEnvironment();
    const std::string label = row.expected.sysfs + " " + row.expected.dev;
    EXPECT_EQ(roots.sysfs, row.expected.sysfs) << label;
    EXPECT_EQ(roots.dev, row.expected.dev) << label;
    EXPECT_EQ(roots.proc, row.expected.proc) << label;
    EXPECT_EQ(roots.udevData, row.expected.udevData) << label;
    EXPECT_EQ(roots.system, row.expected.system) << label;
    EXPECT_EQ(roots.udevFiles, row.expected.udevFiles) << label;
    EXPECT_EQ(SysfsRootFromEnvironment(), row.expected.sysfs) << label;
  }
  for (const char* variable : variables) unsetenv(variable);
}

TEST(PtyIndexTest, OnlyPseudoTerminalSlavesHaveANumber) {
  Pty pty;
  TempDir dir;
  const std::string file = dir.path + "/file";
  std::ofstream(file) << "x";
  const std::string slaveNumber = fs::path(pty.path).filename().string();
  const struct {
    std::string path;
    int index;
  } rows[] = {
      {pty.path, std::stoi(slaveNumber)},
      {"/dev/ptmx", -1},  // the master's multiplexer is no slave
      {"/dev/null", -1},
      {file, -1},
      {dir.path, -1},
  };
  for (const auto& row : rows) {
    struct stat st {};
    ASSERT_EQ(stat(row.path.c_str(), &st), 0) << row.path;
    EXPECT_EQ(PtyIndex(st), row.index) << row.path;
    EXPECT_EQ(PseudoTerminalMajor(st.st_rdev), row.index >= 0 && S_ISCHR(st.st_mode)) << row.path;
  }
}

// A USB adapter three levels above its terminal, with strings it made up.
TEST(UsbAdapterTest, TheUsbDeviceIsFoundAboveTheTerminalAndItsStringsAreMadeSafe) {
  FakeTree sys;
  const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1/1-2";
  sys.File(usb + "/idVendor", "0403\n");
  sys.File(usb + "/idProduct", "6001\n");
  sys.File(usb + "/manufacturer", "FTDI\n");
  sys.File(usb + "/product", "FT232R\x1b]0;owned\x07\n");
  sys.File(usb + "/serial", "A5\x1b[2A\n");
  sys.File(usb + "/1-2:1.0/ttyUSB0/tty/ttyUSB0/dev", "188:0\n");
  sys.Link("class/tty/ttyUSB0/device", "../../../" + usb + "/1-2:1.0/ttyUSB0");
  sys.File(usb + "/1-2:1.0/ttyUSB0/latency_timer", "16\n");
  // A terminal with no USB device above it.
  sys.File("devices/platform/serial8250/tty/ttyS0/type", "4\n");
  sys.Link("class/tty/ttyS0/device", "../../../devices/platform/serial8250");

  const std::optional<UsbAdapter> adapter = UsbAdapterOf("/dev/ttyUSB0", sys.path);
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->vendor, "0403");
  EXPECT_EQ(adapter->product, "6001");
  EXPECT_EQ(adapter->name, "FT232R\\x1b]0;owned\\x07");
  EXPECT_EQ(adapter->serial, "A5\\x1b[2A");
  EXPECT_EQ(adapter->rawSerial, "A5\x1b[2A");
  EXPECT_EQ(fs::path(adapter->dir).filename(), "1-2");

  const struct {
    const char* device;
    std::string serial;
    std::string adapter;
    std::optional<int> latencyMs;
  } rows[] = {
      {"/dev/ttyUSB0", "A5\\x1b[2A", "FTDI FT232R\\x1b]0;owned\\x07", 16},
      {"/dev/ttyS0", "", "", std::nullopt},
      {"/dev/ttyACM7", "", "", std::nullopt},  // sysfs does not know it
  };
  for (const auto& row : rows) {
    EXPECT_EQ(UsbSerialNumber(row.device, sys.path), row.serial) << row.device;
    EXPECT_EQ(UsbAdapterName(row.device, sys.path), row.adapter) << row.device;
    EXPECT_EQ(AdapterLatencyMs(row.device, sys.path), row.latencyMs) << row.device;
  }
}

TEST(ByPathNameTest, TheByPathEntryThatLeadsToTheDevice) {
  Pty a, b;
  FakeTree dev;
  dev.Link("serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", a.path);
  dev.Link("serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0", "/nowhere");
  EXPECT_EQ(ByPathName(a.path, dev.path),
            dev.At("serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"));
  EXPECT_EQ(ByPathName(b.path, dev.path), "");
  EXPECT_EQ(ByPathName(a.path, dev.At("none")), "");
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 5000) == 1 && (p.revents & POLLIN) != 0;
}

std::vector<std::string> Names(const std::vector<WatchedPort>& ports) {
  std::vector<std::string> names;
  for (const WatchedPort& port : ports) names.push_back(port.name);
  return names;
}

std::vector<std::string> Names(const std::vector<PortInfo>& ports) {
  std::vector<std::string> names;
  for (const PortInfo& port : ports) names.push_back(port.name);
  return names;
}

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One watcher on a ports folder: the station's scan and the window's list of
// ports that can be opened see the same changes.
class PortWatcherTest : public ::testing::Test {
 protected:
  PortsFolder folder;
  Pty com2, com3, other;
  PortWatcher::Clock::time_point t0 = PortWatcher::Clock::now();
  PortWatcher watcher{CurrentPortMap()};

  std::chrono::seconds Seconds(int n) const { return std::chrono::seconds(n); }
};

TEST_F(PortWatcherTest, TheDescriptorRingsAndBothViewsFollowTheFolder) {
  Watchdog watchdog{std::chrono::seconds(60)};
  ASSERT_GE(watcher.Fd(), 0);
  EXPECT_THAT(watcher.Scan(), IsEmpty());
  EXPECT_TRUE(watcher.Update({}, t0).Empty());

  folder.Link(3, com3.path);
  folder.Link(2, com2.path);
  folder.Link(9, "/nowhere");  // an entry that leads nowhere is no port
  ASSERT_TRUE(Readable(watcher.Fd()));
  watcher.Drain();
  EXPECT_THAT(Names(watcher.Scan()), ElementsAre("COM2", "COM3"));
  const PortListChange added = watcher.Update({}, t0);
  EXPECT_THAT(Names(added.added), ElementsAre("COM2", "COM3"));
  EXPECT_THAT(added.gone, IsEmpty());
  ASSERT_EQ(added.added.size(), 2u);
  EXPECT_EQ(added.added[0].devicePath, com2.path);
  EXPECT_EQ(added.added[0].description, "pseudo-terminal");
  EXPECT_TRUE(watcher.Update({"COM2", "COM3"}, t0).Empty());

  folder.Unlink(3);
  ASSERT_TRUE(Readable(watcher.Fd()));
  watcher.Drain();
  EXPECT_THAT(Names(watcher.Scan()), ElementsAre("COM2"));
  const PortListChange gone = watcher.Update({"COM2", "COM3"}, t0);
  EXPECT_THAT(gone.gone, ElementsAre("COM3"));
  EXPECT_THAT(gone.added, IsEmpty());
}

TEST_F(PortWatcherTest, APortThatRefusesIsTriedAgainOnlyWhileFreshOrWhenItsDeviceChanges) {
  Watchdog watchdog{std::chrono::seconds(60)};
  folder.Link(3, com3.path);
  const int held = open(com3.path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(watcher.Update({}, t0).Empty());              // in use: refused
  EXPECT_THAT(Names(watcher.Scan()), ElementsAre("COM3"));  // there all the same
  flock(held, LOCK_UN);

  // Within its first moments a refusal may be udev's group still coming.
  EXPECT_THAT(Names(watcher.Update({}, t0 + Seconds(1)).added), ElementsAre("COM3"));
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(watcher.Update({}, t0 + Seconds(2)).Empty());  // refused anew, fresh again
  flock(held, LOCK_UN);
  EXPECT_TRUE(watcher.Update({}, t0 + Seconds(5)).Empty());  // past fresh: not tried
  folder.Link(3, other.path);                                // another device behind the name
  EXPECT_THAT(Names(watcher.Update({}, t0 + Seconds(6)).added), ElementsAre("COM3"));
  close(held);
}

TEST_F(PortWatcherTest, PortsThereButNotListedWhenSeededAreNotTriedUntilTheirDeviceChanges) {
  Watchdog watchdog{std::chrono::seconds(60)};
  folder.Link(2, com2.path);
  folder.Link(3, com3.path);
  watcher.Seed({"COM2"}, t0);
  EXPECT_TRUE(watcher.Update({"COM2"}, t0).Empty());
  folder.Link(3, other.path);
  EXPECT_THAT(Names(watcher.Update({"COM2"}, t0).added), ElementsAre("COM3"));
}

}  // namespace
