// What the system knows about a device node and the processes around it,
// read from /proc, the group database, extended attributes and udev. Every
// folder is passed in, so tests read small fake trees.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ProcessInfo {
  pid_t pid = 0;
  std::string command;  // comm, printable
};

// Every process under `procRoot` with its command name.
std::vector<ProcessInfo> ListProcesses(const std::string& procRoot);

// The command name of one process; "" when it is gone.
std::string ProcessCommand(const std::string& procRoot, pid_t pid);

struct Holders {
  std::vector<ProcessInfo> processes;  // other processes with the device open
  std::vector<ProcessInfo> masters;    // of those, the ones holding the pseudo-terminal's other end
  int hidden = 0;                      // processes whose descriptors could not be read
};

// Processes other than this one with a descriptor on the character device
// `rdev`, found through <procRoot>/<pid>/fd. For pseudo-terminal `ptyIndex`
// (-1: none), those that also hold its master count as its other end.
Holders FindHolders(const std::string& procRoot, dev_t rdev, int ptyIndex = -1);

// Processes that hold the master (the other end) of each pseudo-terminal
// in `ptyIndexes`, found through <procRoot>/<pid>/fd and fdinfo in one walk
// through the processes; this one too. Indexes nobody holds are left out.
std::map<int, std::vector<ProcessInfo>> FindPtyMasters(const std::string& procRoot,
                                                       const std::vector<int>& ptyIndexes);

// The command name of the simulated device.
inline constexpr const char* kSimulatorCommand = "qx4400-sim";

// True when path is the slave side of a pseudo-terminal whose other end only
// qx4400-sim holds: a simulated device. A pseudo-terminal bridged to a real
// line (socat, ser2net) is a real line.
bool IsSimulatedDevice(const std::string& path, const std::string& procRoot);
// The same for several paths, with one walk through the processes.
std::vector<bool> AreSimulatedDevices(const std::vector<std::string>& paths,
                                      const std::string& procRoot);

// Processes holding a flock on the file with this filesystem device and
// inode, as <procRoot>/locks lists them.
std::vector<pid_t> FindFlockHolders(const std::string& procRoot, dev_t fsDevice, ino_t inode);

// Whether the POSIX access list in a system.posix_acl_access value gives
// `uid` read and write access through an entry of its own (as uaccess
// does), after the mask.
bool AclGrantsUser(std::string_view xattr, uid_t uid);

// The value of the node's system.posix_acl_access attribute; "" when none.
std::string ReadAccessList(const std::string& path);

// The calling process's identity, and the groups the group database gives
// its user (what a new login would have).
struct UserInfo {
  uid_t uid = 0;
  std::string name;                   // "" when the user has no entry
  std::vector<gid_t> groups;          // effective group and supplementary groups now
  std::vector<gid_t> databaseGroups;  // after a new login
};
UserInfo CurrentUser();

std::string UserName(uid_t uid);
std::string GroupName(gid_t gid);

// What udev knows about a character device.
struct UdevInfo {
  bool known = false;        // udev has a record of the device
  bool initialized = false;  // its rules have run
  std::map<std::string, std::string> properties;
};

// Through libudev, or from the database file <dataRoot>/c<major>:<minor>
// when `dataRoot` is given (its "E:KEY=VALUE" lines).
UdevInfo ReadUdevInfo(dev_t rdev, const std::optional<std::string>& dataRoot);
