/*
 * Names a serial device in ways that outlast a replug, by reading links under /dev and attributes
 * under sysfs. Each lookup first follows the given path to its node, so a link and the node it
 * leads to give the same answer; the sysfs lookups then use the node's last path component as the
 * terminal's name. What cannot be found comes back as an empty string or no value.
 */
#include "serial/DeviceLinks.h"

#include <filesystem>
#include <fstream>

#include "serial/PortNames.h"

namespace fs = std::filesystem;

std::string ResolvedDevice(const std::string& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved.string();
}

std::string ByPathName(const std::string& devicePath, const std::string& devRoot) {
  const std::string device = ResolvedDevice(devicePath);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(devRoot) / "serial" / "by-path", ec)) {
    std::error_code linkError;
    const fs::path target = fs::canonical(entry.path(), linkError);
    if (!linkError && target == device) return entry.path().string();
  }
  return "";
}

std::string UsbSerialNumber(const std::string& devicePath, const std::string& sysfsRoot) {
  const std::string name = fs::path(ResolvedDevice(devicePath)).filename().string();
  std::error_code ec;
  // The class entry is made of links, so it is made canonical first: parent_path() cuts text, and
  // only on the real path does each cut lead to the parent device.
  fs::path dir = fs::canonical(fs::path(sysfsRoot) / "class" / "tty" / name / "device", ec);
  // Up from the interface to the USB device, which carries idVendor.
  for (int depth = 0; !ec && depth < 4 && dir.has_parent_path(); ++depth, dir = dir.parent_path()) {
    if (!fs::exists(dir / "idVendor")) continue;
    std::ifstream in(dir / "serial");
    std::string serial;
    // An adapter without a serial file leaves the string empty, which is the answer for no serial
    // number.
    std::getline(in, serial);
    return serial;
  }
  return "";
}

std::string UsbAdapterName(const std::string& devicePath, const std::string& sysfsRoot) {
  const std::string name = fs::path(ResolvedDevice(devicePath)).filename().string();
  UsbAdapter usb;
  if (name.empty() || !FindUsbAdapter(sysfsRoot + "/class/tty/" + name, sysfsRoot, usb)) return "";
  std::string text = usb.manufacturer;
  if (!usb.name.empty()) text += (text.empty() ? "" : " ") + usb.name;
  return text.empty() ? usb.vendor + ":" + usb.product : text;
}

std::optional<int> AdapterLatencyMs(const std::string& devicePath, const std::string& sysfsRoot) {
  const std::string name = fs::path(ResolvedDevice(devicePath)).filename().string();
  if (name.empty()) return std::nullopt;
  std::ifstream in(fs::path(sysfsRoot) / "class" / "tty" / name / "device" / "latency_timer");
  int ms = 0;
  if (!(in >> ms) || ms < 0) return std::nullopt;
  return ms;
}
