// Where the doctor looks, and which ports it looks at.
#include "doctor/PortDoctor.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "doctor/PortExam.h"

namespace fs = std::filesystem;

const char* LevelName(Level level) {
  switch (level) {
    case Level::Ok:
      return "ok";
    case Level::Warn:
      return "warn";
    case Level::Fail:
      return "fail";
  }
  return "";
}

std::vector<std::string> DoctorPortNames(const PortMap& map, const DoctorRoots& roots) {
  std::vector<std::string> names;
  std::set<dev_t> devices;  // reached by a name already
  for (int n = 1; n <= COM_NUMBER_MAX; ++n) {
    const std::string name = "COM" + std::to_string(n);
    const std::string path = ComDevicePath(n, map);
    if (path.empty()) continue;
    struct stat st {};
    const bool folderEntry = !map.folder.empty() && path.rfind(map.folder + "/", 0) == 0;
    if (stat(path.c_str(), &st) != 0) {
      if (folderEntry) names.push_back(name);  // a broken entry is worth a look
      continue;
    }
    if (S_ISCHR(st.st_mode)) {
      // Built-in port names without a UART behind them are only noise.
      const std::string type =
          ReadFirstLine(TtyDir(roots.sysfs, fs::path(path).filename().string()) / "type");
      if (!folderEntry && type == "0") continue;
      devices.insert(st.st_rdev);
    } else if (!folderEntry) {
      continue;
    }
    names.push_back(name);
  }
  if (!map.useDefaultTable) return names;
  std::error_code ec;
  std::vector<std::string> usb;
  for (const auto& entry : fs::directory_iterator(TtyClassDir(roots.sysfs), ec)) {
    UsbAdapter adapter;
    if (!FindUsbAdapter(entry.path().string(), roots.sysfs, adapter)) continue;
    const std::string node = (fs::path(roots.dev) / entry.path().filename()).string();
    struct stat st {};
    if (stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || devices.count(st.st_rdev)) continue;
    usb.push_back(node);
  }
  std::sort(usb.begin(), usb.end());
  names.insert(names.end(), usb.begin(), usb.end());
  return names;
}

PortReport DiagnosePort(const std::string& port, const PortMap& map, const DoctorRoots& roots,
                        bool open) {
  return RunChecks(InspectPort(port, map, roots), map, roots, open);
}
