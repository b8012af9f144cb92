// The checks the doctor runs on a port, in order: each adds its findings;
// the name and the device end the examination when nothing further can be
// seen.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "doctor/PortExam.h"
#include "doctor/SysInfo.h"
#include "serial/LinkCost.h"
#include "serial/SerialDevice.h"

namespace fs = std::filesystem;

namespace {

// USB adapters that brltty's udev rules take for braille displays.
struct ClaimedAdapter {
  const char* vendor;
  const char* product;
  const char* chip;
};
constexpr ClaimedAdapter kBrlttyClaims[] = {
    {"1a86", "7523", "CH340"},  {"10c4", "ea60", "CP210x"}, {"10c4", "ea80", "CP2110"},
    {"0403", "6001", "FT232R"}, {"0403", "6010", "FT2232"},
};
constexpr const char* kBrlttyPrograms[] = {"/usr/bin/brltty", "/bin/brltty", "/usr/sbin/brltty"};

// Above this an adapter's latency timer slows the page exchange.
constexpr int kLatencyLimitMs = 2;

std::string PermissionText(mode_t mode) {
  std::string text = S_ISCHR(mode) ? "c" : S_ISBLK(mode) ? "b" : S_ISDIR(mode) ? "d" : "-";
  const char* letters = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) text += (mode & (0400 >> bit)) ? letters[bit] : '-';
  return text;
}

const char* FileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  return "not a character device";
}

bool Contains(const std::vector<gid_t>& groups, gid_t gid) {
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

std::string PidList(const std::vector<ProcessInfo>& processes) {
  std::string text;
  for (const ProcessInfo& p : processes) {
    if (!text.empty()) text += ", ";
    text += "pid " + std::to_string(p.pid) + " (" + p.command + ")";
  }
  return text;
}

// One of our own loaders: ending it mid-run leaves the device half-written,
// so it is never told to be killed.
bool IsLoader(const ProcessInfo& process) {
  return process.command == "qx4400-cli" || process.command == "qx4400-loader" ||
         process.command == "qx4400-station";
}

std::string PidNumbers(const std::vector<ProcessInfo>& processes) {
  std::string text;
  for (const ProcessInfo& p : processes) {
    text += ' ';
    text += std::to_string(p.pid);
  }
  return text;
}

// One port under examination: what the checks share, gathered once.
class Exam {
 public:
  Exam(const PortNode& node, const PortMap& map, const DoctorRoots& roots)
      : node(node), map(map), roots(roots) {
    report.port = node.port;
    report.device = node.device;
  }

  void Add(Level level, std::string text, std::string fix = "") {
    report.findings.push_back({check, level, PrintableText(text), PrintableText(fix)});
  }

  std::string Where() const { return node.entry.empty() ? node.port : node.entry; }

  const std::vector<ProcessInfo>& Processes() {
    if (!m_processes) m_processes = ListProcesses(roots.proc);
    return *m_processes;
  }

  // Other processes with the device open; a pseudo-terminal's master side is
  // kept apart: a simulated device keeps the line open by design.
  const Holders& Openers() {
    if (m_holders) return *m_holders;
    Holders holders = FindHolders(roots.proc, node.st.st_rdev, PtyIndex(node.st));
    std::erase_if(holders.processes, [&](const ProcessInfo& p) {
      return std::any_of(holders.masters.begin(), holders.masters.end(),
                         [&](const ProcessInfo& m) { return m.pid == p.pid; });
    });
    m_holders = std::move(holders);
    return *m_holders;
  }

  const PortNode& node;
  const PortMap& map;
  const DoctorRoots& roots;
  PortReport report;
  const char* check = "";  // the check that runs, which names its findings
  UdevInfo udev;           // what CheckUdev found

 private:
  std::optional<std::vector<ProcessInfo>> m_processes;
  std::optional<Holders> m_holders;
};

bool CheckName(Exam& exam) {
  const PortNode& n = exam.node;
  if (n.path.empty()) {
    if (n.port.empty() || (n.port.front() != '/' && ComNumber(n.port) == 0)) {
      exam.Add(Level::Fail, n.port + " is not a port name",
               "name a port COM1..COM256 or give a device path such as /dev/ttyUSB0");
      return false;
    }
    const std::string folder =
        exam.map.folder.empty() ? "~/.config/qx4400-loader/ports" : exam.map.folder;
    exam.Add(Level::Fail, n.port + " maps to no device",
             "link it to its device in the ports folder: ln -s /dev/ttyUSB0 " + folder + "/COM" +
                 std::to_string(ComNumber(n.port)));
    return false;
  }
  const bool viaFolder = !n.entry.empty();
  if (n.exists) {
    if (viaFolder && !n.linkText.empty())
      exam.Add(Level::Ok, n.port + " is the ports folder entry " + n.entry + " -> " + n.linkText);
    else if (viaFolder)
      exam.Add(Level::Ok, n.port + " is the ports folder entry " + n.entry);
    else if (n.port.front() != '/')
      exam.Add(Level::Ok, n.port + " is " + n.path + " (fixed table)");
    return true;
  }
  const std::string cause =
      n.statError == ENOENT ? "" : " (" + std::string(std::strerror(n.statError)) + ")";
  if (viaFolder && !n.linkText.empty())
    exam.Add(Level::Fail,
             "the ports folder entry " + n.entry + " leads to " + n.linkText +
                 ", which does not exist" + cause,
             "plug the device in, or point the entry at it: ln -sfn /dev/ttyUSB0 " + n.entry);
  else if (viaFolder)
    exam.Add(Level::Fail, "the ports folder entry " + n.entry + ": " + std::strerror(n.statError),
             "make the entry a link to the device: ln -sfn /dev/ttyUSB0 " + n.entry);
  else if (n.port.front() != '/')
    exam.Add(
        Level::Fail, n.port + " is " + n.path + " (fixed table), which does not exist" + cause,
        "plug the adapter in, or use the name " + Quoted("qx4400-cli ports") + " lists for it");
  else
    exam.Add(Level::Fail, n.path + " does not exist" + cause,
             "plug the adapter in, or name a device " + Quoted("qx4400-cli ports") + " lists");
  return false;
}

bool CheckDevice(Exam& exam) {
  const PortNode& n = exam.node;
  const std::string fix = "point " + exam.Where() + " at the serial device (" +
                          Quoted("qx4400-cli ports") + " lists the ports that open)";
  if (!S_ISCHR(n.st.st_mode)) {
    exam.Add(Level::Fail, n.device + " is " + FileKind(n.st.st_mode) + ", not a serial device",
             fix);
    return false;
  }
  if (n.ttyDir.empty()) {
    if (n.pty) {
      exam.Add(Level::Ok, "a pseudo-terminal");
      return true;
    }
    exam.Add(Level::Fail,
             n.device + " is a character device (" + std::to_string(major(n.st.st_rdev)) + ":" +
                 std::to_string(minor(n.st.st_rdev)) + ") that is no terminal, not a serial device",
             fix);
    return false;
  }
  std::string text = n.ttyName;
  if (n.usb) {
    const UsbAdapter& a = n.adapter;
    text += ": USB " + a.vendor + ":" + a.product;
    std::string name = a.manufacturer;
    if (!a.name.empty()) name += (name.empty() ? "" : " ") + a.name;
    if (!name.empty()) text += ", " + name;
    text += a.serial.empty() ? ", no serial number" : ", serial " + a.serial;
  } else {
    const std::string type = ReadFirstLine(fs::path(n.ttyDir) / "type");
    if (type == "0") {
      exam.Add(Level::Fail, n.ttyName + " has no UART behind it: the port exists only as a name",
               fix);
      return false;
    }
    const std::string description = PortDescription("/dev/" + n.ttyName, exam.roots.sysfs);
    if (!description.empty()) text += ": " + description;
  }
  if (!n.driver.empty()) text += "; driver " + n.driver;
  exam.Add(Level::Ok, text);
  return true;
}

bool CheckNames(Exam& exam) {
  if (exam.node.ttyName.empty()) return true;
  std::string names;
  for (const char* kind : {"by-id", "by-path"}) {
    std::error_code ec;
    const fs::path dir = fs::path(exam.roots.dev) / "serial" / kind;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const fs::path target = fs::read_symlink(entry.path(), ec);
      if (ec || target.filename() != exam.node.ttyName) continue;
      if (!names.empty()) names += ", ";
      names += "/dev/serial/" + std::string(kind) + "/" + entry.path().filename().string();
    }
  }
  if (!names.empty()) exam.Add(Level::Ok, "also known as " + names);
  return true;
}

bool CheckAccess(Exam& exam) {
  const PortNode& n = exam.node;
  const UserInfo user = CurrentUser();
  const std::string who = user.name.empty() ? "uid " + std::to_string(user.uid) : user.name;
  const std::string group = GroupName(n.st.st_gid);
  const std::string node = PermissionText(n.st.st_mode) + " " + UserName(n.st.st_uid) + ":" + group;
  const bool aclGrants = AclGrantsUser(ReadAccessList(n.path), user.uid);
  const bool groupMayUse = (n.st.st_mode & 060) == 060;
  if (faccessat(AT_FDCWD, n.path.c_str(), R_OK | W_OK, AT_EACCESS) == 0) {
    std::string how = user.uid == 0             ? ""
                      : user.uid == n.st.st_uid ? "as its owner"
                      : aclGrants               ? "through an access list entry (uaccess)"
                      : Contains(user.groups, n.st.st_gid) && groupMayUse
                          ? "through the " + group + " group"
                          : "";
    exam.Add(Level::Ok,
             node + "; " + who + " may read and write it" + (how.empty() ? "" : " " + how));
    return true;
  }
  const int error = errno;
  if (error != EACCES && error != EPERM) {
    exam.Add(Level::Fail, node + "; " + std::strerror(error), "");
    return true;
  }
  const std::string text = "permission denied: " + node + ", ";
  const std::string rule = "the udev rule from " + EmitUdevCommand(exam.node.port);
  const std::string owner = UserName(n.st.st_uid);
  if (!groupMayUse && n.pty) {
    // Its owner made it; a group bit would help nobody outside the group.
    exam.Add(Level::Fail, text + "and only its owner " + owner + " may use it",
             "run the program that made it (such as qx4400-sim) as " + who + ", or the loader as " +
                 owner + ", or sudo chown " + who + " " + n.device);
  } else if (!groupMayUse && !n.usb && !Contains(user.groups, n.st.st_gid)) {
    exam.Add(Level::Fail, text + "and only its owner " + owner + " may use it",
             "sudo chown " + who + " " + n.device +
                 " for now; for good, a udev rule that sets OWNER or GROUP and MODE=\"0660\"");
  } else if (!groupMayUse) {
    exam.Add(Level::Fail, text + "and its group may not read and write it",
             n.usb ? "install " + rule + " (it gives the group and the user at the screen access)"
                   : "sudo chmod g+rw " + n.device +
                         " for now; for good, a udev rule that sets MODE=\"0660\"");
  } else if (Contains(user.groups, n.st.st_gid)) {
    exam.Add(Level::Fail, text + "though " + who + " is in the " + group + " group",
             "look for a read-only mount or a security module that refuses it");
  } else if (Contains(user.databaseGroups, n.st.st_gid)) {
    exam.Add(Level::Fail,
             text + "and " + who + " is in the " + group + " group only after a new login",
             "log out and in again (or start a shell with it: newgrp " + group + ")");
  } else {
    std::string fix = "sudo usermod -aG " + group + " $USER, then log in again";
    if (n.usb) fix += "; or " + rule;
    exam.Add(Level::Fail, text + "and " + who + " is not in the " + group + " group", fix);
  }
  return true;
}

bool CheckLock(Exam& exam) {
  const std::vector<pid_t> pids =
      FindFlockHolders(exam.roots.proc, exam.node.st.st_dev, exam.node.st.st_ino);
  if (pids.empty()) {
    exam.Add(Level::Ok, "nobody holds its lock");
    return true;
  }
  std::vector<ProcessInfo> lockers;
  for (pid_t pid : pids) lockers.push_back({pid, ProcessCommand(exam.roots.proc, pid)});
  const bool gone = std::all_of(lockers.begin(), lockers.end(),
                                [](const ProcessInfo& p) { return p.command.empty(); });
  if (gone && !exam.Openers().processes.empty()) {
    // The lock lives on in a descriptor the locker handed to its children.
    exam.Add(
        Level::Fail,
        "its lock (flock), taken by pid " + std::to_string(pids.front()) +
            " (gone), is still held by " + PidList(exam.Openers().processes),
        "end " +
            std::string(exam.Openers().processes.size() == 1 ? "that program" : "those programs") +
            " first (kill" + PidNumbers(exam.Openers().processes) + ")");
    return true;
  }
  for (ProcessInfo& p : lockers)
    if (p.command.empty()) p.command = "gone";
  if (IsLoader(lockers.front())) {
    exam.Add(Level::Fail, PidList(lockers) + " holds its lock (flock)" + kLoaderBusy,
             kWaitForLoader);
    return true;
  }
  exam.Add(Level::Fail, PidList(lockers) + " holds its lock (flock)",
           "end that program first (kill" + PidNumbers({lockers.front()}) + ")");
  return true;
}

bool CheckHolders(Exam& exam) {
  const Holders& holders = exam.Openers();
  if (!holders.masters.empty())
    exam.Add(Level::Ok, PidList(holders.masters) + " holds the other end of the pseudo-terminal");
  if (holders.processes.empty()) {
    if (!holders.masters.empty() && holders.hidden == 0) return true;
    std::string text = "no other process has it open";
    if (holders.hidden > 0)
      text += " (the descriptors of " + std::to_string(holders.hidden) +
              " processes of other users cannot be seen; run it as root to see them)";
    exam.Add(Level::Ok, text);
    return true;
  }
  // The loader still opens it unless the lock or the exclusive flag keeps
  // it out, but two readers take each other's bytes.
  const ProcessInfo& first = holders.processes.front();
  const bool one = holders.processes.size() == 1;
  const std::string pids = PidNumbers(holders.processes);
  std::string fix =
      std::string(one ? "close that program" : "close those programs") + " (kill" + pids + ")";
  if (first.command == "ModemManager")
    fix =
        "ModemManager is probing it: wait a few seconds; keep it away with the udev rule "
        "from " +
        EmitUdevCommand(exam.node.port);
  else if (first.command == "brltty")
    fix =
        "brltty took it for a braille display: sudo apt remove brltty, if no braille "
        "display is used";
  else if (IsLoader(first))
    fix = kWaitForLoader;
  exam.Add(Level::Warn,
           PidList(holders.processes) + (one ? " has" : " have") + " it open" +
               (IsLoader(first) ? kLoaderBusy : ""),
           fix);
  return true;
}

bool CheckUdev(Exam& exam) {
  if (exam.node.ttyDir.empty()) return true;  // not in sysfs, so not udev's (pseudo-terminals)
  std::optional<std::string> files;
  if (exam.roots.udevFiles) files = exam.roots.udevData;
  exam.udev = ReadUdevInfo(exam.node.st.st_rdev, files);
  std::error_code ec;
  if (!fs::is_directory(exam.roots.udevData, ec))  // containers, rescue systems
    exam.Add(Level::Ok, "udev does not run here (no " + exam.roots.udevData + ")");
  else if (exam.udev.initialized)
    exam.Add(Level::Ok, "udev has set it up");
  else
    exam.Add(Level::Warn, "udev has not set it up (yet): its group and mode may still change",
             "wait a moment and look again; if it stays so, check " +
                 Quoted("systemctl status systemd-udevd"));
  return true;
}

bool CheckModemManager(Exam& exam) {
  const bool running =
      std::any_of(exam.Processes().begin(), exam.Processes().end(),
                  [](const ProcessInfo& p) { return p.command == "ModemManager"; });
  if (!running) {
    exam.Add(Level::Ok, "ModemManager does not run");
    return true;
  }
  const auto ignore = exam.udev.properties.find("ID_MM_DEVICE_IGNORE");
  if (ignore != exam.udev.properties.end() && ignore->second == "1") {
    exam.Add(Level::Ok, "ModemManager runs; it leaves this device alone (ID_MM_DEVICE_IGNORE)");
  } else if (!exam.node.usb) {
    exam.Add(Level::Ok, "ModemManager runs; it probes USB adapters, not this port");
  } else {
    exam.Add(Level::Warn,
             "ModemManager runs and may probe this adapter when it is plugged in, sending it modem "
             "commands (no ID_MM_DEVICE_IGNORE)",
             "install the udev rule from " + EmitUdevCommand(exam.node.port) +
                 ", or if no modem is used: sudo systemctl disable --now ModemManager");
  }
  return true;
}

bool CheckBrltty(Exam& exam) {
  if (!exam.node.usb) return true;
  const ClaimedAdapter* claim = nullptr;
  for (const ClaimedAdapter& c : kBrlttyClaims)
    if (exam.node.adapter.vendor == c.vendor && exam.node.adapter.product == c.product) claim = &c;
  if (claim == nullptr) return true;
  const bool running = std::any_of(exam.Processes().begin(), exam.Processes().end(),
                                   [](const ProcessInfo& p) { return p.command == "brltty"; });
  bool installed = false;
  for (const char* program : kBrlttyPrograms)
    installed = installed || access((exam.roots.system + program).c_str(), F_OK) == 0;
  const std::string ids =
      std::string(claim->vendor) + ":" + claim->product + " (" + claim->chip + ")";
  if (!running && !installed) {
    exam.Add(Level::Ok,
             "brltty, which takes USB " + ids + " adapters for braille displays, is not installed");
    return true;
  }
  exam.Add(Level::Warn,
           std::string("brltty is ") + (running ? "running" : "installed") + " and takes USB " +
               ids + " adapters for braille displays: it may take the port as soon as it appears",
           "if no braille display is used: sudo apt remove brltty; else comment out the line for " +
               std::string(claim->vendor) + "/" + claim->product +
               " in /usr/lib/udev/rules.d/*brltty*.rules");
  return true;
}

bool CheckLatency(Exam& exam) {
  if (exam.node.ttyDir.empty()) return true;
  const fs::path file = fs::path(exam.node.ttyDir) / "device" / "latency_timer";
  const std::string value = ReadFirstLine(file);
  if (value.empty()) return true;
  const int ms = std::atoi(value.c_str());
  if (ms <= kLatencyLimitMs) {
    exam.Add(Level::Ok, "the adapter's latency timer is " + value + " ms");
    return true;
  }
  const long seconds = std::lround(LinkCostSeconds(LatencyTimerDelayMs(ms)));
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  const std::string sysPath = ec ? file.string() : real.string();
  exam.Add(Level::Warn,
           "the adapter's latency timer is " + value + " ms: it holds back every answer up to " +
               value + " ms, about " + std::to_string(seconds) +
               " s more per unit in an Automatic Update",
           "the loader asks for 1 ms while it has the port open; for other programs too: the udev "
           "rule "
           "from " +
               EmitUdevCommand(exam.node.port) + ", or until the next plug-in: echo 1 | sudo tee " +
               sysPath);
  return true;
}

bool CheckOpen(Exam& exam) {
  const char* step = "";
  const int fd = OpenDevice(exam.node.path.c_str(), &step);
  if (fd < 0) {
    const int error = errno;
    std::string why;
    std::string fix = "see the findings above";
    if (error == EBUSY) {
      why = ": another program has it open with the exclusive flag (TIOCEXCL)";
      fix = "end the program that has it open (run as root to see it above)";
    } else if (error == EWOULDBLOCK && std::strcmp(step, "flock") == 0) {
      why = ": another program holds its lock";
      fix = "end the program that holds it";
    } else if (error == ENOTTY) {
      why = ": not a terminal";
    }
    exam.Add(Level::Fail,
             std::string("opening as the loader does failed at ") + step + ": " +
                 std::strerror(error) + why,
             fix);
    return true;
  }
  termios state{};
  int error = tcgetattr(fd, &state) == 0 ? 0 : errno;
  if (error == 0) error = BuildLineSettings(kLoaderLine, state);
  if (error == 0) error = ApplyLineSettings(fd, state);
  const bool lowLatency = RequestLowLatency(fd);
  if (lowLatency) RestoreLatency(fd);
  CloseDevice(fd);
  if (error != 0) {
    exam.Add(Level::Fail,
             std::string("opened and locked, but the driver does not take 115200 8N1: ") +
                 std::strerror(error),
             "use an adapter whose driver supports 115200 baud, 8N1");
    return true;
  }
  exam.Add(Level::Ok,
           std::string("opened as the loader does (read-write, locked, exclusive, 115200 8N1) and "
                       "closed; low latency ") +
               (lowLatency ? "taken" : "not offered by the driver, or already on"));
  return true;
}

// A check returns false when nothing further can be seen.
struct CheckRow {
  const char* name;  // the check its findings name
  bool (*run)(Exam& exam);
  bool opens;  // only when asked to open the port as the loader does
};

constexpr CheckRow kChecks[] = {
    {"name", CheckName, false},     {"device", CheckDevice, false},
    {"names", CheckNames, false},   {"access", CheckAccess, false},
    {"lock", CheckLock, false},     {"holders", CheckHolders, false},
    {"udev", CheckUdev, false},     {"modemmanager", CheckModemManager, false},
    {"brltty", CheckBrltty, false}, {"latency", CheckLatency, false},
    {"open", CheckOpen, true},
};

}  // namespace

PortReport RunChecks(const PortNode& node, const PortMap& map, const DoctorRoots& roots,
                     bool open) {
  Exam exam(node, map, roots);
  for (const CheckRow& row : kChecks) {
    if (row.opens && !open) continue;
    exam.check = row.name;
    if (!row.run(exam)) break;
  }
  return exam.report;
}
