#include "serial/DeviceLinks.h"

#include <filesystem>
#include <fstream>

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
  fs::path dir = fs::canonical(fs::path(sysfsRoot) / "class" / "tty" / name / "device", ec);
  // Up from the interface to the USB device, which carries idVendor.
  for (int depth = 0; !ec && depth < 4 && dir.has_parent_path(); ++depth, dir = dir.parent_path()) {
    if (!fs::exists(dir / "idVendor")) continue;
    std::ifstream in(dir / "serial");
    std::string serial;
    std::getline(in, serial);
    return serial;
  }
  return "";
}
