// COM names on Linux: the map from the environment, the folder and the
// default table; sysfs descriptions from small fake trees; the port list.
#include "serial/PortNames.h"

#include <fstream>
#include <optional>

#include "FakeView.h"
#include "SerialTestSupport.h"
#include "app/VelProgrammerDlg.h"
#include "serial/LinuxFacts.h"

using namespace serialtest;
namespace fs = std::filesystem;

namespace {

TEST(PortMapTest, TheEnvironmentChoosesTheFolderAndWhetherTheTableCounts) {
  struct Row {
    const char* portsDir;
    const char* xdgConfigHome;
    const char* home;
    std::string folder;
    bool useDefaultTable;
  };
  const Row rows[] = {
      {"/p", "/x", "/h", "/p", false},
      {"", "/x", "/h", "/x/qx4400-loader/ports", true},
      {nullptr, "relative", "/h", "/h/.config/qx4400-loader/ports", true},
      {nullptr, nullptr, nullptr, "", true},
  };
  for (const Row& row : rows) {
    const PortMap map = PortMapFor(row.portsDir, row.xdgConfigHome, row.home);
    EXPECT_EQ(map.folder, row.folder);
    EXPECT_EQ(map.useDefaultTable, row.useDefaultTable) << row.folder;
  }
}

TEST(PortMapTest, NamesMapThroughTheFolderFirstThenTheDefaultTable) {
  TempDir dir;
  fs::create_symlink("/dev/null", fs::path(dir.path) / "COM3");
  fs::create_symlink("/nowhere", fs::path(dir.path) / "COM200");
  const std::string com3 = dir.path + "/COM3", com200 = dir.path + "/COM200";
  const PortMap withTable{dir.path, true}, folderOnly{dir.path, false};
  struct Row {
    const char* name;
    std::string withTable;
    std::string folderOnly;
  };
  const Row rows[] = {
      {"COM3", com3, com3},
      {"com3", com3, com3},
      {"COM200", com200, com200},
      {"COM1", "/dev/ttyS0", ""},
      {"COM32", "/dev/ttyS31", ""},
      {"COM33", "/dev/ttyUSB0", ""},
      {"COM65", "/dev/ttyACM0", ""},
      {"COM97", "/dev/ttyAMA0", ""},
      {"COM128", "/dev/ttyAMA31", ""},
      {"COM129", "", ""},
      {"COM257", "", ""},
      {"COM03", "", ""},
      {"COM0", "", ""},
      {"COM", "", ""},
      {"COM1x", "", ""},
      {"LPT1", "", ""},
      {"/dev/pts/7", "/dev/pts/7", "/dev/pts/7"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(PortDevicePath(row.name, withTable), row.withTable) << row.name;
    EXPECT_EQ(PortDevicePath(row.name, folderOnly), row.folderOnly) << row.name;
  }
}

// A small sysfs: files with their contents, and links.
class FakeSysfs : public TempDir {
 public:
  void File(const std::string& rel, const std::string& text) {
    fs::create_directories((fs::path(path) / rel).parent_path());
    std::ofstream(fs::path(path) / rel) << text << "\n";
  }
  void Dir(const std::string& rel) { fs::create_directories(fs::path(path) / rel); }
  void Link(const std::string& rel, const std::string& target) {
    fs::create_directories((fs::path(path) / rel).parent_path());
    fs::create_symlink(target, fs::path(path) / rel);
  }
};

TEST(PortDescriptionTest, DescriptionsComeFromSysfs) {
  FakeSysfs sys;
  // USB devices with their attributes; an empty value is left out.
  struct Usb {
    std::string dir, vendor, product, manufacturer, name, serial;
  };
  const Usb usbDevices[] = {
      {"devices/pci0000:00/usb1/1-1", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI"},
      {"devices/pci0000:00/usb2/2-1", "2341", "0043", "Arduino", "Uno", ""},
      // Strings a device makes up: shown, never obeyed by the terminal.
      {"devices/pci0000:00/usb3/3-1", "1a86", "7523", "\x1b]0;owned\x07QinHeng\tLtd",
       "\xc2\x9b"
       "2J\x9b"
       "CH340",
       "\x1b[2A"},
  };
  for (const Usb& u : usbDevices) {
    const std::pair<const char*, const std::string&> attributes[] = {
        {"idVendor", u.vendor},
        {"idProduct", u.product},
        {"manufacturer", u.manufacturer},
        {"product", u.name},
        {"serial", u.serial}};
    for (const auto& [file, value] : attributes)
      if (!value.empty()) sys.File(u.dir + "/" + file, value);
  }
  // A usb-serial tty hangs two levels below its USB device; a CDC tty's
  // device is the interface itself.
  sys.Dir(usbDevices[0].dir + "/1-1:1.0/ttyUSB0");
  sys.Link("class/tty/ttyUSB0/device", "../../../" + usbDevices[0].dir + "/1-1:1.0/ttyUSB0");
  sys.Dir(usbDevices[2].dir + "/3-1:1.0/ttyUSB1");
  sys.Link("class/tty/ttyUSB1/device", "../../../" + usbDevices[2].dir + "/3-1:1.0/ttyUSB1");
  sys.Dir(usbDevices[1].dir + "/2-1:1.0");
  sys.Link("class/tty/ttyACM0/device", "../../../" + usbDevices[1].dir + "/2-1:1.0");
  // Built-in ports: one without a UART, one with.
  sys.Dir("devices/platform/serial8250");
  sys.File("class/tty/ttyS3/type", "0");
  sys.Link("class/tty/ttyS3/device", "../../../devices/platform/serial8250");
  sys.File("class/tty/ttyS0/type", "4");
  sys.Link("class/tty/ttyS0/device", "../../../devices/platform/serial8250");

  const std::pair<const char*, const char*> rows[] = {
      {"/dev/ttyUSB0", "FTDI FT232R USB UART, USB 0403:6001, serial A50285BI"},
      {"/dev/ttyACM0", "Arduino Uno, USB 2341:0043"},
      {"/dev/ttyUSB1",
       "\\x1b]0;owned\\x07QinHeng\\x09Ltd \\x9b2J\xEF\xBF\xBD"
       "CH340, USB 1a86:7523, serial "
       "\\x1b[2A"},
      {"/dev/ttyS3", "no UART"},
      {"/dev/ttyS0", "16550A UART"},
      {"/dev/pts/4", "pseudo-terminal"},
      {"/dev/ttyAMA0", ""},
  };
  for (const auto& [device, description] : rows)
    EXPECT_EQ(PortDescription(device, sys.path), description) << device;

  // What a unit's record names of its line: the adapter and its latency timer.
  sys.File(usbDevices[0].dir + "/1-1:1.0/ttyUSB0/latency_timer", "16");
  const struct {
    const char* device;
    const char* adapter;
    std::optional<int> latencyMs;
  } links[] = {
      {"/dev/ttyUSB0", "FTDI FT232R USB UART", 16},
      {"/dev/ttyACM0", "Arduino Uno", std::nullopt},
      {"/dev/ttyS0", "", std::nullopt},
      {"/dev/pts/4", "", std::nullopt},
  };
  for (const auto& link : links) {
    EXPECT_EQ(UsbAdapterName(link.device, sys.path), link.adapter) << link.device;
    EXPECT_EQ(AdapterLatencyMs(link.device, sys.path), link.latencyMs) << link.device;
  }
}

TEST(PortListTest, ListsTheOpenablePortsInNumericOrderUpToCom256) {
  Watchdog watchdog{std::chrono::seconds(60)};
  PortsFolder folder;
  Pty com1, com3, com12, com257;
  folder.Link(12, com12.path);
  folder.Link(3, com3.path);
  folder.Link(1, com1.path);
  folder.Link(257, com257.path);
  folder.Link(5, "/dev/nonexistent");
  TempDir notATerminal;
  const std::string file = notATerminal.path + "/file";
  std::ofstream(file) << "x";
  folder.Link(7, file);

  const std::vector<PortInfo> ports = ListablePorts(CurrentPortMap());
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].number, 1);
  EXPECT_EQ(ports[1].name, "COM3");
  EXPECT_EQ(ports[2].devicePath, com12.path);

  // The window's list shows them with their tooltips and chooses none.
  FakeView view;
  VirtualTimers timers;
  ManualUiThread ui;
  CVelProgrammerDlg dlg{view, timers, ui, DialogSetup{CurrentPortMap(), nullptr, nullptr, true}};
  EXPECT_EQ(dlg.RefreshPortList(), -1);
  EXPECT_EQ(view.items, (std::vector<std::string>{"COM1", "COM3", "COM12"}));
  EXPECT_EQ(view.tips[0], com1.path + "\npseudo-terminal");
  EXPECT_EQ(view.tips[2], com12.path + "\npseudo-terminal");
  EXPECT_EQ(view.tips[2], PortToolTip(ports[2]));
  EXPECT_EQ(view.curSel, -1);
}

}  // namespace
