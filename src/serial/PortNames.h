// The names COM1 to COM256 on Linux: which device each stands for, and what
// the system knows about that device.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "serial/LinuxFacts.h"

inline constexpr int COM_NUMBER_MAX = 256;

// Where names are looked up: a folder of COMn entries (symbolic links to
// devices), then, unless the folder is exclusive, the fixed default table.
struct PortMap {
  std::string folder;  // empty: no folder
  bool useDefaultTable = true;
};

// The map chosen by the environment: $QX4400_PORTS_DIR alone when set, else
// $XDG_CONFIG_HOME/qx4400-loader/ports (default ~/.config/...) and the table.
// Null stands for an unset variable.
PortMap PortMapFor(const char* portsDir, const char* xdgConfigHome, const char* home);
PortMap CurrentPortMap();

// 1..256 for "COMn" (any case, no leading zeros), else 0.
int ComNumber(std::string_view name);

// The path to open for COMn, or "" when the number maps to nothing. A folder
// entry counts even when its link leads nowhere: that port is absent.
std::string ComDevicePath(int number, const PortMap& map);

// The path to open for a port name: "COMn", or an absolute device path as
// the command line takes it. "" when the name maps to nothing.
std::string PortDevicePath(std::string_view name, const PortMap& map);

// What sysfs under `sysfsRoot` tells about the terminal at `devicePath`: for
// a USB adapter its manufacturer, product, VID:PID and serial number; for a
// ttyS port its UART; "pseudo-terminal" for /dev/pts; "" when nothing is known.
std::string PortDescription(const std::string& devicePath, const std::string& sysfsRoot = "/sys");

// Text read from sysfs, /proc or a file name as one terminal-safe line
// (TerminalText): it cannot break a line of output or steer the terminal.
std::string PrintableText(std::string_view text);

struct PortInfo {
  int number = 0;
  std::string name;         // "COMn"
  std::string devicePath;   // the device a folder link leads to, or the table's path
  std::string description;  // PortDescription, possibly ""
};

// Every port 1..256 that can be opened now exactly as CSerialPort::Open
// opens it (each is closed at once), in ascending order.
std::vector<PortInfo> ListablePorts(const PortMap& map, const std::string& sysfsRoot = "/sys");

// Tooltip of a listed port: the device path and, when known, the description
// on a second line.
std::string PortToolTip(const PortInfo& port);
