#include "doctor/SysInfo.h"

#include <dirent.h>
#include <grp.h>
#include <libudev.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "serial/LinuxFacts.h"
#include "serial/PortNames.h"

namespace {

// Tags and permission bits of a POSIX access list entry.
constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclReadWrite = 0x04 | 0x02;
constexpr uint32_t kAclVersion = 2;

bool ParsePid(const char* name, pid_t& pid) {
  if (*name == '\0') return false;
  long value = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
    if (value > 1'000'000'000) return false;
  }
  pid = static_cast<pid_t>(value);
  return true;
}

template <typename Fn>
void ForEachPid(const std::string& procRoot, Fn&& fn) {
  DIR* dir = opendir(procRoot.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    pid_t pid = 0;
    if (ParsePid(entry->d_name, pid)) fn(pid);
  }
  closedir(dir);
}

uint32_t LittleEndian(std::string_view bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i)
    value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

// /dev/ptmx; its descriptors say which pseudo-terminal they are the master of.
const dev_t kPtmx = makedev(5, 2);

int MasterIndex(const std::string& fdinfo) {
  std::ifstream in(fdinfo);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("tty-index:", 0) == 0) return std::atoi(line.c_str() + 10);
  return -1;
}

void AddGroup(std::vector<gid_t>& groups, gid_t gid) {
  if (std::find(groups.begin(), groups.end(), gid) == groups.end()) groups.push_back(gid);
}

}  // namespace

std::string ProcessCommand(const std::string& procRoot, pid_t pid) {
  return ReadFirstLine(procRoot + "/" + std::to_string(pid) + "/comm");
}

std::vector<ProcessInfo> ListProcesses(const std::string& procRoot) {
  std::vector<ProcessInfo> processes;
  ForEachPid(procRoot, [&](pid_t pid) {
    std::string command = ProcessCommand(procRoot, pid);
    if (!command.empty()) processes.push_back({pid, std::move(command)});
  });
  return processes;
}

Holders FindHolders(const std::string& procRoot, dev_t rdev, int ptyIndex) {
  Holders holders;
  const pid_t self = getpid();
  ForEachPid(procRoot, [&](pid_t pid) {
    if (pid == self) return;
    const std::string processDir = procRoot + "/" + std::to_string(pid);
    DIR* dir = opendir((processDir + "/fd").c_str());
    if (dir == nullptr) {
      if (errno == EACCES || errno == EPERM) ++holders.hidden;
      return;
    }
    bool holds = false;
    bool master = false;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      struct stat st {};
      // The descriptor's own file, whatever name it was opened under.
      if (fstatat(dirfd(dir), entry->d_name, &st, 0) != 0 || !S_ISCHR(st.st_mode)) continue;
      if (st.st_rdev == rdev) holds = true;
      if (ptyIndex >= 0 && st.st_rdev == kPtmx && !master)
        master = MasterIndex(processDir + "/fdinfo/" + entry->d_name) == ptyIndex;
    }
    closedir(dir);
    if (!holds) return;
    const ProcessInfo info{pid, ProcessCommand(procRoot, pid)};
    holders.processes.push_back(info);
    if (master) holders.masters.push_back(info);
  });
  return holders;
}

std::map<int, std::vector<ProcessInfo>> FindPtyMasters(const std::string& procRoot,
                                                       const std::vector<int>& ptyIndexes) {
  std::map<int, std::vector<ProcessInfo>> masters;
  if (ptyIndexes.empty()) return masters;
  ForEachPid(procRoot, [&](pid_t pid) {
    const std::string processDir = procRoot + "/" + std::to_string(pid);
    DIR* dir = opendir((processDir + "/fd").c_str());
    if (dir == nullptr) return;
    std::vector<int> held;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      struct stat st {};
      if (fstatat(dirfd(dir), entry->d_name, &st, 0) != 0 || !S_ISCHR(st.st_mode) ||
          st.st_rdev != kPtmx)
        continue;
      const int index = MasterIndex(processDir + "/fdinfo/" + entry->d_name);
      if (std::find(ptyIndexes.begin(), ptyIndexes.end(), index) != ptyIndexes.end() &&
          std::find(held.begin(), held.end(), index) == held.end())
        held.push_back(index);
    }
    closedir(dir);
    if (held.empty()) return;
    const ProcessInfo info{pid, ProcessCommand(procRoot, pid)};
    for (int index : held) masters[index].push_back(info);
  });
  return masters;
}

std::vector<bool> AreSimulatedDevices(const std::vector<std::string>& paths,
                                      const std::string& procRoot) {
  std::vector<int> indexes;
  for (const std::string& path : paths) {
    struct stat st {};
    indexes.push_back(stat(path.c_str(), &st) == 0 ? PtyIndex(st) : -1);
  }
  std::vector<int> wanted;
  for (int index : indexes)
    if (index >= 0) wanted.push_back(index);
  const auto masters = FindPtyMasters(procRoot, wanted);
  std::vector<bool> simulated;
  for (int index : indexes) {
    const auto found = index >= 0 ? masters.find(index) : masters.end();
    simulated.push_back(
        found != masters.end() &&
        std::all_of(found->second.begin(), found->second.end(),
                    [](const ProcessInfo& p) { return p.command == kSimulatorCommand; }));
  }
  return simulated;
}

bool IsSimulatedDevice(const std::string& path, const std::string& procRoot) {
  return AreSimulatedDevices({path}, procRoot).front();
}

std::vector<pid_t> FindFlockHolders(const std::string& procRoot, dev_t fsDevice, ino_t inode) {
  // "1: FLOCK  ADVISORY  WRITE 4711 00:19:7 0 EOF"; waiters carry "->"
  // after the number. The device is major:minor in hex.
  std::vector<pid_t> pids;
  std::ifstream in(procRoot + "/locks");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string number, type, mode, access, pidText, file;
    fields >> number >> type;
    if (type != "FLOCK") continue;
    fields >> mode >> access >> pidText >> file;
    unsigned major = 0, minor = 0;
    unsigned long long ino = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &ino) != 3) continue;
    if (makedev(major, minor) != fsDevice || ino != inode) continue;
    pid_t pid = 0;
    if (ParsePid(pidText.c_str(), pid) && std::find(pids.begin(), pids.end(), pid) == pids.end())
      pids.push_back(pid);
  }
  return pids;
}

bool AclGrantsUser(std::string_view xattr, uid_t uid) {
  if (xattr.size() < 4 || LittleEndian(xattr, 0, 4) != kAclVersion) return false;
  bool userEntry = false;
  uint16_t userPerm = 0;
  uint16_t mask = kAclReadWrite;
  for (size_t at = 4; at + 8 <= xattr.size(); at += 8) {
    const auto tag = static_cast<uint16_t>(LittleEndian(xattr, at, 2));
    const auto perm = static_cast<uint16_t>(LittleEndian(xattr, at + 2, 2));
    const uint32_t id = LittleEndian(xattr, at + 4, 4);
    if (tag == kAclUser && id == uid) {
      userEntry = true;
      userPerm = perm;
    } else if (tag == kAclMask) {
      mask = perm;
    }
  }
  return userEntry && (userPerm & mask & kAclReadWrite) == kAclReadWrite;
}

std::string ReadAccessList(const std::string& path) {
  char buffer[1024];
  const ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

UserInfo CurrentUser() {
  UserInfo user;
  user.uid = geteuid();
  const gid_t gid = getegid();
  AddGroup(user.groups, gid);
  const int count = getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) AddGroup(user.groups, groups[static_cast<size_t>(i)]);
  }
  const passwd* pw = getpwuid(user.uid);
  if (pw == nullptr) return user;
  user.name = pw->pw_name;
  const gid_t primary = pw->pw_gid;
  int n = 32;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  while (getgrouplist(user.name.c_str(), primary, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n) + 16);
    n = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(n));
  for (gid_t g : groups) AddGroup(user.databaseGroups, g);
  return user;
}

std::string UserName(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw ? PrintableText(pw->pw_name) : std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  const group* gr = getgrgid(gid);
  return gr ? PrintableText(gr->gr_name) : std::to_string(gid);
}

UdevInfo ReadUdevInfo(dev_t rdev, const std::optional<std::string>& dataRoot) {
  UdevInfo info;
  if (dataRoot) {
    std::ifstream in(*dataRoot + "/c" + std::to_string(major(rdev)) + ":" +
                     std::to_string(minor(rdev)));
    if (!in) return info;
    info.known = info.initialized = true;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("E:", 0) != 0) continue;
      const size_t eq = line.find('=');
      if (eq != std::string::npos) info.properties[line.substr(2, eq - 2)] = line.substr(eq + 1);
    }
    return info;
  }
  std::unique_ptr<udev, decltype(&udev_unref)> context(udev_new(), udev_unref);
  if (!context) return info;
  std::unique_ptr<udev_device, decltype(&udev_device_unref)> device(
      udev_device_new_from_devnum(context.get(), 'c', rdev), udev_device_unref);
  if (!device) return info;
  info.known = true;
  info.initialized = udev_device_get_is_initialized(device.get()) > 0;
  for (udev_list_entry* e = udev_device_get_properties_list_entry(device.get()); e != nullptr;
       e = udev_list_entry_get_next(e)) {
    const char* value = udev_list_entry_get_value(e);
    info.properties[udev_list_entry_get_name(e)] = value ? value : "";
  }
  return info;
}
