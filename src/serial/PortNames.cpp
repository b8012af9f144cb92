#include "serial/PortNames.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "serial/SerialDevice.h"
#include "serial/TerminalText.h"

namespace fs = std::filesystem;

namespace {

// COM1-COM32 ttyS0-31, COM33-COM64 ttyUSB0-31, COM65-COM96 ttyACM0-31,
// COM97-COM128 ttyAMA0-31; higher numbers only through the folder.
struct DefaultRange {
  int first;
  const char* prefix;
};
constexpr DefaultRange kDefaultTable[] = {
    {1, "/dev/ttyS"}, {33, "/dev/ttyUSB"}, {65, "/dev/ttyACM"}, {97, "/dev/ttyAMA"}};
constexpr int kDefaultRangeLength = 32;

// UART types as the serial core numbers them in sysfs.
struct UartEntry {
  int type;
  const char* name;
};
constexpr UartEntry kUartTable[] = {
    {1, "8250"},   {2, "16450"},   {3, "16550"}, {4, "16550A"},   {5, "Cirrus"},
    {6, "16650"},  {7, "16650V2"}, {8, "16750"}, {9, "Startech"}, {10, "16C950"},
    {11, "16654"}, {12, "16850"},  {13, "RSA"},
};

bool Set(const char* value) { return value != nullptr && *value != '\0'; }

void AppendPart(std::string& text, const std::string& part, const char* separator) {
  if (part.empty()) return;
  if (!text.empty()) text += separator;
  text += part;
}

std::string UsbDescription(const fs::path& ttyDir, const fs::path& root) {
  UsbAdapter usb;
  if (!FindUsbAdapter(ttyDir.string(), root.string(), usb)) return "";
  std::string name;
  AppendPart(name, usb.manufacturer, " ");
  AppendPart(name, usb.name, " ");
  std::string text = name;
  AppendPart(text, "USB " + usb.vendor + ":" + usb.product, ", ");
  if (!usb.serial.empty()) AppendPart(text, "serial " + usb.serial, ", ");
  return text;
}

std::string UartDescription(const fs::path& ttyDir) {
  const std::string type = ReadFirstLine(ttyDir / "type");
  if (type.empty()) return "";
  const int number = std::atoi(type.c_str());
  if (number == 0) return "no UART";
  for (const UartEntry& e : kUartTable)
    if (e.type == number) return std::string(e.name) + " UART";
  return "UART type " + type;
}

}  // namespace

std::string PrintableText(std::string_view text) { return TerminalText(text); }

PortMap PortMapFor(const char* portsDir, const char* xdgConfigHome, const char* home) {
  if (Set(portsDir)) return {portsDir, false};
  if (Set(xdgConfigHome) && xdgConfigHome[0] == '/')
    return {std::string(xdgConfigHome) + "/qx4400-loader/ports", true};
  if (Set(home)) return {std::string(home) + "/.config/qx4400-loader/ports", true};
  return {"", true};
}

PortMap CurrentPortMap() {
  return PortMapFor(std::getenv("QX4400_PORTS_DIR"), std::getenv("XDG_CONFIG_HOME"),
                    std::getenv("HOME"));
}

int ComNumber(std::string_view name) {
  if (name.size() < 4 || name.size() > 6) return 0;
  for (size_t i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return 0;
  if (name[3] == '0') return 0;
  int number = 0;
  for (char c : name.substr(3)) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + (c - '0');
  }
  return number <= COM_NUMBER_MAX ? number : 0;
}

std::string ComDevicePath(int number, const PortMap& map) {
  if (number < 1 || number > COM_NUMBER_MAX) return "";
  if (!map.folder.empty()) {
    const std::string entry = map.folder + "/COM" + std::to_string(number);
    struct stat st {};
    if (lstat(entry.c_str(), &st) == 0) return entry;
  }
  if (!map.useDefaultTable) return "";
  for (const DefaultRange& r : kDefaultTable)
    if (number >= r.first && number < r.first + kDefaultRangeLength)
      return r.prefix + std::to_string(number - r.first);
  return "";
}

std::string PortDevicePath(std::string_view name, const PortMap& map) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  return ComDevicePath(ComNumber(name), map);
}

std::string PortDescription(const std::string& devicePath, const std::string& sysfsRoot) {
  if (devicePath.rfind("/dev/pts/", 0) == 0) return "pseudo-terminal";
  std::error_code ec;
  const fs::path root = fs::canonical(sysfsRoot, ec);
  if (ec) return "";
  const fs::path ttyDir = TtyDir(root.string(), fs::path(devicePath).filename().string());
  if (!fs::exists(ttyDir, ec)) return "";
  std::string text = UsbDescription(ttyDir, root);
  if (text.empty()) text = UartDescription(ttyDir);
  return text;
}

std::vector<PortInfo> ListablePorts(const PortMap& map, const std::string& sysfsRoot) {
  std::vector<PortInfo> ports;
  for (int n = 1; n <= COM_NUMBER_MAX; ++n) {
    const std::string path = ComDevicePath(n, map);
    if (path.empty()) continue;
    const int fd = OpenDevice(path.c_str());
    if (fd < 0) continue;
    CloseDevice(fd);
    PortInfo info;
    info.number = n;
    info.name = "COM" + std::to_string(n);
    info.devicePath = ResolvedDevice(path);
    info.description = PortDescription(info.devicePath, sysfsRoot);
    ports.push_back(std::move(info));
  }
  return ports;
}

std::string PortToolTip(const PortInfo& port) {
  return port.description.empty() ? port.devicePath : port.devicePath + "\n" + port.description;
}
