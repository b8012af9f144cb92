// Inspecting a port: where its name leads and what sysfs knows of the node.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "doctor/PortExam.h"

namespace fs = std::filesystem;

namespace {

std::string FindTtyDir(const PortNode& node, const DoctorRoots& roots) {
  std::error_code ec;
  // By device number first: the node may have any name.
  const fs::path byNumber =
      fs::path(roots.sysfs) / "dev" / "char" /
      (std::to_string(major(node.st.st_rdev)) + ":" + std::to_string(minor(node.st.st_rdev)));
  if (fs::exists(byNumber, ec) && fs::canonical(byNumber / "subsystem", ec).filename() == "tty" &&
      !ec)
    return byNumber.string();
  for (const fs::path& name :
       {fs::path(node.device).filename(), fs::canonical(node.path, ec).filename()}) {
    if (name.empty()) continue;
    const fs::path dir = TtyDir(roots.sysfs, name);
    if (fs::exists(dir, ec)) return dir.string();
  }
  return "";
}

}  // namespace

std::string Quoted(const std::string& command) { return "`" + command + "`"; }

std::string EmitUdevCommand(const std::string& port) {
  return Quoted("qx4400-cli doctor --emit-udev --port " + port);
}

PortNode InspectPort(const std::string& port, const PortMap& map, const DoctorRoots& roots) {
  PortNode node;
  node.port = port;
  node.path = PortDevicePath(port, map);
  if (node.path.empty()) return node;
  node.device = node.path;
  if (port.front() != '/' && !map.folder.empty() && node.path.rfind(map.folder + "/", 0) == 0) {
    node.entry = node.path;
    std::error_code ec;
    const fs::path target = fs::read_symlink(node.entry, ec);
    if (!ec) {
      node.linkText = PrintableText(target.string());
      node.device = (target.is_absolute() ? target : fs::path(map.folder) / target)
                        .lexically_normal()
                        .string();
    }
  }
  if (stat(node.path.c_str(), &node.st) != 0) {
    node.statError = errno;
    return node;
  }
  node.exists = true;
  if (!S_ISCHR(node.st.st_mode)) return node;
  node.pty = PtyIndex(node.st) >= 0;
  node.ttyDir = FindTtyDir(node, roots);
  if (node.ttyDir.empty()) return node;
  std::error_code ec;
  node.ttyName = PrintableText(fs::canonical(node.ttyDir, ec).filename().string());
  if (ec) node.ttyName = PrintableText(fs::path(node.ttyDir).filename().string());
  node.driver = PrintableText(
      fs::canonical(fs::path(node.ttyDir) / "device" / "driver", ec).filename().string());
  if (ec) node.driver.clear();
  node.usb = FindUsbAdapter(node.ttyDir, roots.sysfs, node.adapter);
  return node;
}
