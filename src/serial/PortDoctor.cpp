/*
 * Finds what keeps the loader from using a serial port and reports it as findings, each with a
 * level, a text and often a fix. Inspect gathers a Node first: where the name leads, what stat
 * says, what sysfs knows. Doctor runs its checks over that Node in a fixed order, because some
 * leave results in members that later ones read. DiagnosePort returns the whole report,
 * OpenFailureVerdict reduces it to one sentence, and UdevRules writes rules from the same Node.
 * The port is opened in CheckOpen alone, when the caller asks for it.
 */
#include "serial/PortDoctor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "serial/SerialDevice.h"
#include "serial/SysInfo.h"

namespace fs = std::filesystem;

namespace {

// USB adapters that brltty's udev rules take for braille displays.
struct ClaimedAdapter {
  // Both ids are compared as text with what sysfs gives, so they keep its spelling: four
  // lower-case hex digits with leading zeros, "0403" and not "403".
  const char* vendor;
  const char* product;
  const char* chip;
};
constexpr ClaimedAdapter kBrlttyClaims[] = {
    {"1a86", "7523", "CH340"},  {"10c4", "ea60", "CP210x"}, {"10c4", "ea80", "CP2110"},
    {"0403", "6001", "FT232R"}, {"0403", "6010", "FT2232"},
};
// Absolute paths, since CheckBrltty puts the system root directly in front of them.
constexpr const char* kBrlttyPrograms[] = {"/usr/bin/brltty", "/bin/brltty", "/usr/sbin/brltty"};

// Above this an adapter's latency timer slows the page exchange.
constexpr int kLatencyLimitMs = 2;
// Request and answer pairs of an Automatic Update: each may wait for the timer once.
constexpr int kExchangesPerRun = 1200;

// Pseudo-terminal slaves: majors 136 to 143; sysfs knows nothing of them.
constexpr unsigned kPtyMajorFirst = 136;
constexpr unsigned kPtyMajorLast = 143;

// The number in front matters: udev takes rules files in the order of their names, and the uaccess
// tag must be set before 73-seat-late.rules acts on it.
constexpr const char* kRulesFile = "/etc/udev/rules.d/70-qx4400-loader.rules";
// Must stay free of line breaks: UdevRules and UdevRuleTemplate put it behind a "#", and anything
// after a break would be read as a rule.
constexpr const char* kReloadUdev =
    "sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=tty "
    "--action=change";

// Gives "" for a missing file as well as for an empty one; callers take that as "no such
// attribute". Trailing blanks go first, so that comparisons such as type == "0" hold.
std::string ReadFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return PrintableText(line);
}

std::string Quoted(const std::string& command) { return "`" + command + "`"; }

std::string EmitUdevCommand(const std::string& port) {
  return Quoted("qx4400-cli doctor --emit-udev --port " + port);
}

std::string ModeText(mode_t mode) {
  std::string text = S_ISCHR(mode) ? "c" : S_ISBLK(mode) ? "b" : S_ISDIR(mode) ? "d" : "-";
  const char* letters = "rwxrwxrwx";
  // The mask moves from the owner's read bit down to the execute bit for others, in step with the
  // letters: a character device with mode 0660 becomes "crw-rw----".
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

// Two processes give "pid 41 (cat), pid 57 (screen)"; an empty list gives "".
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

// Appended word for word to texts that name a loader, because WithClause searches for exactly this
// string to find the end of the sentence before it.
constexpr const char* kLoaderBusy = ": a loader, so a programming run may be in progress";
constexpr const char* kWaitForLoader =
    "wait for its run to end (stopping it half-way leaves the device half-written), or choose "
    "another port";

// `text` with `clause` added to its sentence, before the note on a loader.
std::string WithClause(std::string text, const std::string& clause) {
  // "pid 41 (cat) has it open" simply gets the clause at its end. With a loader's note behind it,
  // the clause goes before the colon, so the note still closes the sentence.
  const size_t note = text.find(kLoaderBusy);
  text.insert(note == std::string::npos ? text.size() : note, clause);
  return text;
}

// Each number brings its own leading space, so the result is appended straight to "kill": 41 and
// 57 make "kill 41 57".
std::string PidNumbers(const std::vector<ProcessInfo>& processes) {
  std::string text;
  for (const ProcessInfo& p : processes) {
    text += ' ';
    text += std::to_string(p.pid);
  }
  return text;
}

// Only characters that cannot end a udev rule's string or add a key.
std::string RuleSafe(std::string_view text, char replacement) {
  // Replaces one character by one, so the length stays the same. The caller picks the replacement
  // by use: '?' in a match, where udev lets it stand for one character, and '_' in a file name.
  std::string out(text);
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = replacement;
  return out;
}

// Where a name leads, and what is there.
struct Node {
  std::string port;
  std::string path;      // what the loader opens; "" when the name maps to nothing
  std::string entry;     // the ports folder entry the name maps through
  std::string linkText;  // what that entry's link says
  std::string device;    // the node: the entry's target made absolute, or `path`
  // False whenever stat fails, not just for a missing file; statError then holds the errno.
  bool exists = false;
  int statError = 0;
  // Filled in only when exists is true. CheckName ends the run otherwise, so the checks after it
  // may read it freely.
  struct stat st {};
  bool pty = false;
  std::string ttyDir;  // the terminal's folder in sysfs; "" when unknown
  // The kernel's name, such as ttyUSB0, whatever name the user gave; "" when ttyDir is.
  std::string ttyName;
  bool usb = false;
  UsbAdapter adapter;
  std::string driver;
};

// Returns the terminal's sysfs folder, or "" when sysfs has none, as for a pseudo-terminal. Reads
// node.st, so stat must have succeeded before.
std::string FindTtyDir(const Node& node, const DoctorRoots& roots) {
  std::error_code ec;
  // By device number first: the node may have any name.
  const fs::path byNumber =
      fs::path(roots.sysfs) / "dev" / "char" /
      (std::to_string(major(node.st.st_rdev)) + ":" + std::to_string(minor(node.st.st_rdev)));
  // Character devices of other kinds are listed by number too; the subsystem link tells whether
  // this one is a terminal.
  if (fs::exists(byNumber, ec) && fs::canonical(byNumber / "subsystem", ec).filename() == "tty" &&
      !ec)
    return byNumber.string();
  // Falls back to names: first that of the link's target, then that of the node at the end of all
  // links. A path that cannot be resolved yields an empty name and is passed over.
  for (const fs::path& name :
       {fs::path(node.device).filename(), fs::canonical(node.path, ec).filename()}) {
    if (name.empty()) continue;
    const fs::path dir = fs::path(roots.sysfs) / "class" / "tty" / name;
    if (fs::exists(dir, ec)) return dir.string();
  }
  return "";
}

// Fills the Node step by step and returns early at the first step that leads nowhere. The fields
// after that step keep their defaults, and the checks read those defaults as "unknown": an empty
// path, exists false, an empty ttyDir.
Node Inspect(const std::string& port, const PortMap& map, const DoctorRoots& roots) {
  Node node;
  node.port = port;
  node.path = PortDevicePath(port, map);
  if (node.path.empty()) return node;
  node.device = node.path;
  // A COM name that maps into the ports folder, as opposed to one from the fixed table or a path
  // given directly. The "/" after the folder keeps a neighbour with a longer name from matching.
  if (port.front() != '/' && !map.folder.empty() && node.path.rfind(map.folder + "/", 0) == 0) {
    node.entry = node.path;
    std::error_code ec;
    const fs::path target = fs::read_symlink(node.entry, ec);
    if (!ec) {
      node.linkText = PrintableText(target.string());
      // A relative link counts from the folder it lies in: "../dev/ttyS0" in /home/ports becomes
      // /home/dev/ttyS0. Just this one link is followed, so the report shows what the entry says,
      // even if it leads on to another link.
      node.device = (target.is_absolute() ? target : fs::path(map.folder) / target)
                        .lexically_normal()
                        .string();
    }
  }
  // stat follows links, so a dangling entry fails here with ENOENT although the entry itself is
  // there.
  if (stat(node.path.c_str(), &node.st) != 0) {
    node.statError = errno;
    return node;
  }
  node.exists = true;
  if (!S_ISCHR(node.st.st_mode)) return node;
  const unsigned devMajor = major(node.st.st_rdev);
  node.pty = devMajor >= kPtyMajorFirst && devMajor <= kPtyMajorLast;
  node.ttyDir = FindTtyDir(node, roots);
  if (node.ttyDir.empty()) return node;
  std::error_code ec;
  // ttyDir may be the entry by number, such as dev/char/188:0; its canonical path ends in the
  // kernel's name for the terminal. If it cannot be resolved, the folder's own last component has
  // to do.
  node.ttyName = PrintableText(fs::canonical(node.ttyDir, ec).filename().string());
  if (ec) node.ttyName = PrintableText(fs::path(node.ttyDir).filename().string());
  node.driver = PrintableText(
      fs::canonical(fs::path(node.ttyDir) / "device" / "driver", ec).filename().string());
  if (ec) node.driver.clear();
  node.usb = FindUsbAdapter(node.ttyDir, roots.sysfs, node.adapter);
  return node;
}

// Runs the checks on one Node and collects their findings in m_report. Meant for a single Run: the
// findings are appended, so a second call would list them twice.
class Doctor {
 public:
  Doctor(const Node& node, const PortMap& map, const DoctorRoots& roots)
      : m_node(node), m_map(map), m_roots(roots) {
    m_report.port = node.port;
    m_report.device = node.device;
  }

  PortReport Run(bool open) {
    // Without an existing terminal the remaining checks have nothing to look at, so the report
    // ends with the failure just added.
    if (!CheckName() || !CheckDevice()) return m_report;
    CheckNames();
    CheckAccess();
    const std::vector<ProcessInfo> processes = ListProcesses(m_roots.proc);
    // Must come before CheckLock, which uses m_holders to explain a lock whose taker is gone. In
    // the same way CheckUdev must precede CheckModemManager, which reads m_udev.
    ScanHolders();
    CheckLock();
    CheckHolders();
    CheckUdev();
    CheckModemManager(processes);
    CheckBrltty(processes);
    CheckLatency();
    // Last, after the holders and locks have been listed, so the doctor's own opening has no part
    // in those findings.
    if (open) CheckOpen();
    return m_report;
  }

 private:
  void Add(const char* check, Level level, std::string text, std::string fix = "") {
    // Every finding passes through here, so text taken from devices, links and process names goes
    // through PrintableText before it is stored.
    m_report.findings.push_back({check, level, PrintableText(text), PrintableText(fix)});
  }

  // What the user would have to change: the ports folder entry where there is one, else the name
  // as given.
  std::string Where() const { return m_node.entry.empty() ? m_node.port : m_node.entry; }

  // Says how the name was understood and returns true when something exists at its end. A device
  // path that exists adds no finding, as there is no mapping to explain.
  bool CheckName() {
    const Node& n = m_node;
    if (n.path.empty()) {
      // Two failures share the empty path: a text that is no COM name at all, for which ComNumber
      // gives 0, and a valid COM name that nothing is linked to. The second gets a ready ln
      // command instead of a lesson on names.
      if (n.port.empty() || (n.port.front() != '/' && ComNumber(n.port) == 0)) {
        Add("name", Level::Fail, n.port + " is not a port name",
            "name a port COM1..COM256 or give a device path such as /dev/ttyUSB0");
        return false;
      }
      const std::string folder =
          m_map.folder.empty() ? "~/.config/qx4400-loader/ports" : m_map.folder;
      Add("name", Level::Fail, n.port + " maps to no device",
          "link it to its device in the ports folder: ln -s /dev/ttyUSB0 " + folder + "/COM" +
              std::to_string(ComNumber(n.port)));
      return false;
    }
    const bool viaFolder = !n.entry.empty();
    if (n.exists) {
      if (viaFolder && !n.linkText.empty())
        Add("name", Level::Ok,
            n.port + " is the ports folder entry " + n.entry + " -> " + n.linkText);
      else if (viaFolder)
        Add("name", Level::Ok, n.port + " is the ports folder entry " + n.entry);
      else if (n.port.front() != '/')
        Add("name", Level::Ok, n.port + " is " + n.path + " (fixed table)");
      return true;
    }
    // ENOENT adds nothing to "does not exist"; another errno is appended in brackets.
    const std::string cause =
        n.statError == ENOENT ? "" : " (" + std::string(std::strerror(n.statError)) + ")";
    // linkText is empty when the entry could not be read as a link, so there is no target to name;
    // the fix then is to make it one.
    if (viaFolder && !n.linkText.empty())
      Add("name", Level::Fail,
          "the ports folder entry " + n.entry + " leads to " + n.linkText +
              ", which does not exist" + cause,
          "plug the device in, or point the entry at it: ln -sfn /dev/ttyUSB0 " + n.entry);
    else if (viaFolder)
      Add("name", Level::Fail,
          "the ports folder entry " + n.entry + ": " + std::strerror(n.statError),
          "make the entry a link to the device: ln -sfn /dev/ttyUSB0 " + n.entry);
    else if (n.port.front() != '/')
      Add("name", Level::Fail,
          n.port + " is " + n.path + " (fixed table), which does not exist" + cause,
          "plug the adapter in, or use the name " + Quoted("qx4400-cli ports") + " lists for it");
    else
      Add("name", Level::Fail, n.path + " does not exist" + cause,
          "plug the adapter in, or name a device " + Quoted("qx4400-cli ports") + " lists");
    return false;
  }

  // Returns false, with a Fail finding, when the node can be no serial line. Otherwise it adds one
  // Ok finding that identifies the hardware.
  bool CheckDevice() {
    const Node& n = m_node;
    const std::string fix = "point " + Where() + " at the serial device (" +
                            Quoted("qx4400-cli ports") + " lists the ports that open)";
    if (!S_ISCHR(n.st.st_mode)) {
      Add("device", Level::Fail,
          n.device + " is " + FileKind(n.st.st_mode) + ", not a serial device", fix);
      return false;
    }
    // sysfs has no folder for pseudo-terminals, so an empty ttyDir is normal for them and a
    // failure for any other character device.
    if (n.ttyDir.empty()) {
      if (n.pty) {
        Add("device", Level::Ok, "a pseudo-terminal");
        return true;
      }
      Add("device", Level::Fail,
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
      // The 8250-style drivers create port names in advance; type 0 marks one for which no chip
      // was found.
      const std::string type = ReadFirstLine(fs::path(n.ttyDir) / "type");
      if (type == "0") {
        Add("device", Level::Fail,
            n.ttyName + " has no UART behind it: the port exists only as a name", fix);
        return false;
      }
      // Asks by the kernel's name rather than the user's path, which may be a link with another
      // name.
      const std::string description = PortDescription("/dev/" + n.ttyName, m_roots.sysfs);
      if (!description.empty()) text += ": " + description;
    }
    if (!n.driver.empty()) text += "; driver " + n.driver;
    Add("device", Level::Ok, text);
    return true;
  }

  void CheckNames() {
    if (m_node.ttyName.empty()) return;
    std::string names;
    for (const char* kind : {"by-id", "by-path"}) {
      std::error_code ec;
      const fs::path dir = fs::path(m_roots.dev) / "serial" / kind;
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        // Compares just the last component of the link's text with the kernel's name:
        // "../../ttyUSB0" matches ttyUSB0. The links under dev need not resolve for that, which
        // also suits a redirected root.
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (ec || target.filename() != m_node.ttyName) continue;
        if (!names.empty()) names += ", ";
        names += "/dev/serial/" + std::string(kind) + "/" + entry.path().filename().string();
      }
    }
    if (!names.empty()) Add("names", Level::Ok, "also known as " + names);
  }

  // Lets the kernel decide whether the user may read and write the node, then works out the reason
  // from mode, owner, groups and access list. Exactly one finding is added: how access is granted,
  // or which obstacle stands in the way and how to remove it.
  void CheckAccess() {
    const Node& n = m_node;
    const UserInfo user = CurrentUser();
    const std::string who = user.name.empty() ? "uid " + std::to_string(user.uid) : user.name;
    const std::string group = GroupName(n.st.st_gid);
    const std::string node = ModeText(n.st.st_mode) + " " + UserName(n.st.st_uid) + ":" + group;
    const bool aclGrants = AclGrantsUser(ReadAccessList(n.path), user.uid);
    // Both bits are needed, as the loader reads and writes: 0660 passes, 0640 does not.
    const bool groupMayUse = (n.st.st_mode & 060) == 060;
    // AT_EACCESS asks for the effective ids, the ones an opening is judged by; plain access()
    // would use the real ids.
    if (faccessat(AT_FDCWD, n.path.c_str(), R_OK | W_OK, AT_EACCESS) == 0) {
      std::string how = user.uid == 0             ? ""
                        : user.uid == n.st.st_uid ? "as its owner"
                        : aclGrants               ? "through an access list entry (uaccess)"
                        : Contains(user.groups, n.st.st_gid) && groupMayUse
                            ? "through the " + group + " group"
                            : "";
      Add("access", Level::Ok,
          node + "; " + who + " may read and write it" + (how.empty() ? "" : " " + how));
      return;
    }
    // Saved at once, since building the texts below may change errno.
    const int error = errno;
    // Anything else, such as a read-only file system, is not a matter of groups and modes, so it
    // is shown as the system words it.
    if (error != EACCES && error != EPERM) {
      Add("access", Level::Fail, node + "; " + std::strerror(error), "");
      return;
    }
    const std::string text = "permission denied: " + node + ", ";
    const std::string rule = "the udev rule from " + EmitUdevCommand(m_node.port);
    const std::string owner = UserName(n.st.st_uid);
    if (!groupMayUse && n.pty) {
      // Its owner made it; a group bit would help nobody outside the group.
      Add("access", Level::Fail, text + "and only its owner " + owner + " may use it",
          "run the program that made it (such as qx4400-sim) as " + who + ", or the loader as " +
              owner + ", or sudo chown " + who + " " + n.device);
    } else if (!groupMayUse && !n.usb && !Contains(user.groups, n.st.st_gid)) {
      // Neither the group bits nor the user's groups help here, so the advice is to change the
      // owner. For a USB adapter the next branch offers the udev rule instead.
      Add("access", Level::Fail, text + "and only its owner " + owner + " may use it",
          "sudo chown " + who + " " + n.device +
              " for now; for good, a udev rule that sets OWNER or GROUP and MODE=\"0660\"");
    } else if (!groupMayUse) {
      // Reached for a USB adapter, or for another port whose group the user is already in; for the
      // latter, opening the mode to the group is enough.
      Add("access", Level::Fail, text + "and its group may not read and write it",
          n.usb ? "install " + rule + " (it gives the group and the user at the screen access)"
                : "sudo chmod g+rw " + n.device +
                      " for now; for good, a udev rule that sets MODE=\"0660\"");
    } else if (Contains(user.groups, n.st.st_gid)) {
      Add("access", Level::Fail, text + "though " + who + " is in the " + group + " group",
          "look for a read-only mount or a security module that refuses it");
    } else if (Contains(user.databaseGroups, n.st.st_gid)) {
      // The group database already lists the user, but the running session still has its old
      // groups, so another usermod would change nothing.
      Add("access", Level::Fail,
          text + "and " + who + " is in the " + group + " group only after a new login",
          "log out and in again (or start a shell with it: newgrp " + group + ")");
    } else {
      // The udev rule is offered as well for USB adapters, because its uaccess tag gives access
      // without membership in the group.
      std::string fix = "sudo usermod -aG " + group + " $USER, then log in again";
      if (n.usb) fix += "; or " + rule;
      Add("access", Level::Fail, text + "and " + who + " is not in the " + group + " group", fix);
    }
  }

  // flock belongs to the inode, so holders are looked up by the node's file system and inode
  // number, not by the device number that ScanHolders uses. A process that took the lock and has
  // ended shows up with an empty command. Needs ScanHolders to have run.
  void CheckLock() {
    const std::vector<pid_t> pids =
        FindFlockHolders(m_roots.proc, m_node.st.st_dev, m_node.st.st_ino);
    if (pids.empty()) {
      Add("lock", Level::Ok, "nobody holds its lock");
      return;
    }
    std::vector<ProcessInfo> lockers;
    for (pid_t pid : pids) lockers.push_back({pid, ProcessCommand(m_roots.proc, pid)});
    const bool gone = std::all_of(lockers.begin(), lockers.end(),
                                  [](const ProcessInfo& p) { return p.command.empty(); });
    if (gone && !m_holders.processes.empty()) {
      // The lock lives on in a descriptor the locker handed to its children.
      Add("lock", Level::Fail,
          "its lock (flock), taken by pid " + std::to_string(pids.front()) +
              " (gone), is still held by " + PidList(m_holders.processes),
          "end " +
              std::string(m_holders.processes.size() == 1 ? "that program" : "those programs") +
              " first (kill" + PidNumbers(m_holders.processes) + ")");
      return;
    }
    // Gives ended processes a readable entry in the list, as in "pid 41 (gone)".
    for (ProcessInfo& p : lockers)
      if (p.command.empty()) p.command = "gone";
    if (IsLoader(lockers.front())) {
      Add("lock", Level::Fail, PidList(lockers) + " holds its lock (flock)" + kLoaderBusy,
          kWaitForLoader);
      return;
    }
    Add("lock", Level::Fail, PidList(lockers) + " holds its lock (flock)",
        "end that program first (kill" + PidNumbers({lockers.front()}) + ")");
  }

  // Other processes with the device open; a pseudo-terminal's master side is
  // kept apart: a simulated device keeps the line open by design.
  void ScanHolders() {
    // Number of the pseudo-terminal, which is how its master side is recognised; each major covers
    // 256, so 137:2 is 2 + 256 * 1 = 258. -1 stands for a device that is no pseudo-terminal.
    const int ptyIndex = m_node.pty
                             ? static_cast<int>(minor(m_node.st.st_rdev)) +
                                   256 * static_cast<int>(major(m_node.st.st_rdev) - kPtyMajorFirst)
                             : -1;
    m_holders = FindHolders(m_roots.proc, m_node.st.st_rdev, ptyIndex);
    // A program that made the pseudo-terminal may keep the slave side open too. It counts as the
    // other end alone, or it would be reported as a rival reader.
    std::erase_if(m_holders.processes, [&](const ProcessInfo& p) {
      return std::any_of(m_holders.masters.begin(), m_holders.masters.end(),
                         [&](const ProcessInfo& m) { return m.pid == p.pid; });
    });
  }

  // Reports what ScanHolders found: masters as Ok, other processes as a warning. It is no failure,
  // since having the device open does not by itself keep the loader out.
  void CheckHolders() {
    const Holders& holders = m_holders;
    if (!holders.masters.empty())
      Add("holders", Level::Ok,
          PidList(holders.masters) + " holds the other end of the pseudo-terminal");
    if (holders.processes.empty()) {
      // The line on the master has said it all. With hidden processes the run goes on, so that the
      // gap in what could be seen is still mentioned.
      if (!holders.masters.empty() && holders.hidden == 0) return;
      std::string text = "no other process has it open";
      if (holders.hidden > 0)
        text += " (the descriptors of " + std::to_string(holders.hidden) +
                " processes of other users cannot be seen; run it as root to see them)";
      Add("holders", Level::Ok, text);
      return;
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
          EmitUdevCommand(m_node.port);
    else if (first.command == "brltty")
      fix =
          "brltty took it for a braille display: sudo apt remove brltty, if no braille "
          "display is used";
    else if (IsLoader(first))
      fix = kWaitForLoader;
    Add("holders", Level::Warn,
        PidList(holders.processes) + (one ? " has" : " have") + " it open" +
            (IsLoader(first) ? kLoaderBusy : ""),
        fix);
  }

  // Stores udev's record of the device in m_udev, which CheckModemManager reads next. The udev
  // data folder is handed on only when udevFiles is set.
  void CheckUdev() {
    if (m_node.ttyDir.empty()) return;  // not in sysfs, so not udev's (pseudo-terminals)
    std::optional<std::string> files;
    if (m_roots.udevFiles) files = m_roots.udevData;
    m_udev = ReadUdevInfo(m_node.st.st_rdev, files);
    std::error_code ec;
    // Asked first, because without udev the device can never be marked as initialized and the
    // warning below would send the user to a service that is not there.
    if (!fs::is_directory(m_roots.udevData, ec))  // containers, rescue systems
      Add("udev", Level::Ok, "udev does not run here (no " + m_roots.udevData + ")");
    else if (m_udev.initialized)
      Add("udev", Level::Ok, "udev has set it up");
    else
      Add("udev", Level::Warn, "udev has not set it up (yet): its group and mode may still change",
          "wait a moment and look again; if it stays so, check " +
              Quoted("systemctl status systemd-udevd"));
  }

  // Warns when ModemManager runs and nothing tells it to leave a USB adapter alone. The property
  // comes from m_udev, which stays empty for a device outside sysfs; such a device is not USB
  // either and gets the Ok finding.
  void CheckModemManager(const std::vector<ProcessInfo>& processes) {
    const bool running = std::any_of(processes.begin(), processes.end(), [](const ProcessInfo& p) {
      return p.command == "ModemManager";
    });
    if (!running) {
      Add("modemmanager", Level::Ok, "ModemManager does not run");
      return;
    }
    const auto ignore = m_udev.properties.find("ID_MM_DEVICE_IGNORE");
    // The same property and value that UdevRules writes, so installing those rules ends the
    // warning.
    if (ignore != m_udev.properties.end() && ignore->second == "1") {
      Add("modemmanager", Level::Ok,
          "ModemManager runs; it leaves this device alone (ID_MM_DEVICE_IGNORE)");
    } else if (!m_node.usb) {
      Add("modemmanager", Level::Ok, "ModemManager runs; it probes USB adapters, not this port");
    } else {
      Add("modemmanager", Level::Warn,
          "ModemManager runs and may probe this adapter when it is plugged in, sending it modem "
          "commands (no ID_MM_DEVICE_IGNORE)",
          "install the udev rule from " + EmitUdevCommand(m_node.port) +
              ", or if no modem is used: sudo systemctl disable --now ModemManager");
    }
  }

  void CheckBrltty(const std::vector<ProcessInfo>& processes) {
    if (!m_node.usb) return;
    const ClaimedAdapter* claim = nullptr;
    // Runs through the whole table without stopping; as no pair of ids occurs twice in it, there
    // is one match at most.
    for (const ClaimedAdapter& c : kBrlttyClaims)
      if (m_node.adapter.vendor == c.vendor && m_node.adapter.product == c.product) claim = &c;
    if (claim == nullptr) return;
    const bool running = std::any_of(processes.begin(), processes.end(),
                                     [](const ProcessInfo& p) { return p.command == "brltty"; });
    // An installed brltty counts even when it is not running, because its udev rules react when
    // the adapter is plugged in.
    bool installed = false;
    for (const char* program : kBrlttyPrograms)
      installed = installed || access((m_roots.system + program).c_str(), F_OK) == 0;
    const std::string ids =
        std::string(claim->vendor) + ":" + claim->product + " (" + claim->chip + ")";
    if (!running && !installed) {
      Add("brltty", Level::Ok,
          "brltty, which takes USB " + ids + " adapters for braille displays, is not installed");
      return;
    }
    Add("brltty", Level::Warn,
        std::string("brltty is ") + (running ? "running" : "installed") + " and takes USB " + ids +
            " adapters for braille displays: it may take the port as soon as it appears",
        "if no braille display is used: sudo apt remove brltty; else comment out the line for " +
            std::string(claim->vendor) + "/" + claim->product +
            " in /usr/lib/udev/rules.d/*brltty*.rules");
  }

  // Adapters without a latency_timer file get no finding at all.
  void CheckLatency() {
    if (m_node.ttyDir.empty()) return;
    const fs::path file = fs::path(m_node.ttyDir) / "device" / "latency_timer";
    const std::string value = ReadFirstLine(file);
    if (value.empty()) return;
    const int ms = std::atoi(value.c_str());
    if (ms <= kLatencyLimitMs) {
      Add("latency", Level::Ok, "the adapter's latency timer is " + value + " ms");
      return;
    }
    // Worst case in whole seconds, with each exchange waiting a full period; the 500 rounds to the
    // nearest. At 16 ms: (16 * 1200 + 500) / 1000 = 19 s.
    const int seconds = (ms * kExchangesPerRun + 500) / 1000;
    std::error_code ec;
    // ttyDir may lead through links; the command shown to the user gets the real path where it can
    // be resolved.
    const fs::path real = fs::canonical(file, ec);
    const std::string sysPath = ec ? file.string() : real.string();
    Add("latency", Level::Warn,
        "the adapter's latency timer is " + value + " ms: it holds back every answer up to " +
            value + " ms, some " + std::to_string(seconds) + " s in an Automatic Update",
        "the loader asks for 1 ms while it has the port open; for other programs too: the udev "
        "rule "
        "from " +
            EmitUdevCommand(m_node.port) + ", or until the next plug-in: echo 1 | sudo tee " +
            sysPath);
  }

  // Opens the port with the loader's own functions, so what fails here fails there too. It also
  // tries the line settings and low latency, then closes the port again.
  void CheckOpen() {
    const char* step = "";
    const int fd = OpenDevice(m_node.path.c_str(), &step);
    if (fd < 0) {
      // Saved before anything else can change it; the step names the call that it came from.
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
      Add("open", Level::Fail,
          std::string("opening as the loader does failed at ") + step + ": " +
              std::strerror(error) + why,
          fix);
      return;
    }
    termios state{};
    // Each step runs only if the ones before it went through, so error keeps the first failure.
    // The settings are built on the state the driver reported, not on an empty one.
    int error = tcgetattr(fd, &state) == 0 ? 0 : errno;
    if (error == 0) error = BuildLineSettings(kLoaderLine, state);
    if (error == 0) error = ApplyLineSettings(fd, state);
    // Tried regardless of the error, and taken back only if it was granted. That has to happen
    // before the close, as it needs the descriptor.
    const bool lowLatency = RequestLowLatency(fd);
    if (lowLatency) RestoreLatency(fd);
    CloseDevice(fd);
    if (error != 0) {
      Add("open", Level::Fail,
          std::string("opened and locked, but the driver does not take 115200 8N1: ") +
              std::strerror(error),
          "use an adapter whose driver supports 115200 baud, 8N1");
      return;
    }
    Add("open", Level::Ok,
        std::string("opened as the loader does (read-write, locked, exclusive, 115200 8N1) and "
                    "closed; low latency ") +
            (lowLatency ? "taken" : "not offered by the driver, or already on"));
  }

  // References, so the node, the port map and the roots must outlive the Doctor. The callers below
  // use it as a temporary and keep the node in a local variable.
  const Node& m_node;
  const PortMap& m_map;
  const DoctorRoots& m_roots;
  PortReport m_report;
  // Filled by ScanHolders; read by CheckLock and CheckHolders.
  Holders m_holders;
  // Filled by CheckUdev; its properties are read by CheckModemManager.
  UdevInfo m_udev;
};

// Leads a verdict with the name and its node: "COM3 -> /dev/ttyUSB0: ", or the path once when both
// are the same. Empty when the name maps to nothing, since the finding's text then starts with the
// name itself.
std::string VerdictPrefix(const Node& node) {
  if (node.path.empty()) return "";
  if (node.device == node.port) return node.port + ": ";
  return node.port + " -> " + node.device + ": ";
}

}  // namespace

DoctorRoots DoctorRootsFromEnvironment() {
  DoctorRoots roots;
  auto take = [](const char* variable, std::string& root) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return false;
    root = value;
    return true;
  };
  const bool sysfs = take("QX4400_SYSFS_ROOT", roots.sysfs);
  take("QX4400_DEV_ROOT", roots.dev);
  take("QX4400_PROC_ROOT", roots.proc);
  const bool udev = take("QX4400_UDEV_DATA_ROOT", roots.udevData);
  take("QX4400_SYSTEM_ROOT", roots.system);
  // Combined only after both calls: inside one || expression, a redirected sysfs would keep the
  // udev root from being read.
  roots.udevFiles = sysfs || udev;
  return roots;
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::Ok:
      return "ok";
    case Level::Warn:
      return "warn";
    case Level::Fail:
      return "fail";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

// Lists the ports worth diagnosing: COM names in number order, then the nodes of USB terminals
// that no COM name reaches. Entries the user made in the ports folder are kept even when they are
// broken, while built-in names appear only if a usable device is behind them.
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
      const std::string type = ReadFirstLine(fs::path(roots.sysfs) / "class" / "tty" /
                                             fs::path(path).filename() / "type");
      if (!folderEntry && type == "0") continue;
      // Remembered by device number, so the USB search below recognises the device under any name.
      // Two COM names for one device are both listed.
      devices.insert(st.st_rdev);
    } else if (!folderEntry) {
      continue;
    }
    names.push_back(name);
  }
  // The search for unnamed USB terminals belongs to the default table; a map without it is limited
  // to its COM names.
  if (!map.useDefaultTable) return names;
  std::error_code ec;
  std::vector<std::string> usb;
  for (const auto& entry : fs::directory_iterator(fs::path(roots.sysfs) / "class" / "tty", ec)) {
    UsbAdapter adapter;
    if (!FindUsbAdapter(entry.path().string(), roots.sysfs, adapter)) continue;
    const std::string node = (fs::path(roots.dev) / entry.path().filename()).string();
    struct stat st {};
    // Leaves out terminals known to sysfs that have no node under the dev root, and those a COM
    // name has already reached.
    if (stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || devices.count(st.st_rdev)) continue;
    usb.push_back(node);
  }
  // Directory order is arbitrary; sorting keeps the list the same from run to run. It sorts as
  // text, so ttyUSB10 comes before ttyUSB2.
  std::sort(usb.begin(), usb.end());
  names.insert(names.end(), usb.begin(), usb.end());
  return names;
}

PortReport DiagnosePort(const std::string& port, const PortMap& map, const DoctorRoots& roots,
                        bool open) {
  const Node node = Inspect(port, map, roots);
  return Doctor(node, map, roots).Run(open);
}

bool HasFailure(const PortReport& report) {
  return std::any_of(report.findings.begin(), report.findings.end(),
                     [](const Finding& f) { return f.level == Level::Fail; });
}

// Explains a failed opening in one sentence. The checks run without opening the port again;
// openError is the errno of the attempt that failed, 0 when there was none.
std::string OpenFailureVerdict(const std::string& port, const PortMap& map,
                               const DoctorRoots& roots, int openError) {
  const Node node = Inspect(port, map, roots);
  const PortReport report = Doctor(node, map, roots).Run(false);
  const std::string prefix = VerdictPrefix(node);
  // The first failure wins: the checks go from the name to the device to access, so an earlier one
  // tends to be the more basic cause.
  for (const Finding& f : report.findings)
    if (f.level == Level::Fail) return prefix + f.text + (f.fix.empty() ? "" : "; fix: " + f.fix);
  // Nothing that keeps the loader out seen from outside: what the opening said.
  const auto holders = std::find_if(report.findings.begin(), report.findings.end(),
                                    [](const Finding& f) { return f.check == "holders"; });
  const bool named = holders != report.findings.end() && holders->level != Level::Ok;
  // EBUSY is read as the exclusive flag and EWOULDBLOCK as the lock, as in CheckOpen. If the
  // holders finding names a process, its text and fix are reused with the matching clause;
  // otherwise a general sentence stands in.
  switch (openError) {
    case EBUSY:
      if (named)
        return prefix + WithClause(holders->text, " with the exclusive flag (TIOCEXCL)") +
               "; fix: " + holders->fix;
      return prefix +
             "another program has it open with the exclusive flag (TIOCEXCL); fix: end that "
             "program (sudo qx4400-cli doctor --port " +
             port + " names it)";
    case EWOULDBLOCK:
      if (named)
        return prefix + WithClause(holders->text, " and holds its lock") + "; fix: " + holders->fix;
      return prefix + "another program holds its lock; fix: end that program";
    case ENOTTY:
      return prefix + "not a serial device (not a terminal)";
    case 0:
      return prefix + "not a serial device, or in use by another program";
    default:
      return prefix + std::strerror(openError);
  }
}

// Writes ready-made udev rules for the USB adapter behind a port. On failure it returns "" and
// puts the reason into problem; on success problem is left as it was.
std::string UdevRules(const std::string& port, const PortMap& map, const DoctorRoots& roots,
                      std::string& problem) {
  const Node node = Inspect(port, map, roots);
  if (!node.exists || !node.usb) {
    // A check that failed explains better why there is no adapter to write rules for, such as a
    // name that maps to nothing. If none failed, the port works but is not USB.
    const PortReport report = Doctor(node, map, roots).Run(false);
    for (const Finding& f : report.findings)
      if (f.level == Level::Fail) {
        problem = VerdictPrefix(node) + f.text;
        return "";
      }
    problem = VerdictPrefix(node) + "not a USB adapter: the rules are for USB adapters";
    return "";
  }
  const UsbAdapter& a = node.adapter;
  // Values for a match: a character that could break out of the quotes becomes '?', which still
  // matches the original character.
  const std::string vendor = RuleSafe(a.vendor, '?');
  const std::string product = RuleSafe(a.product, '?');
  const std::string ids =
      "ATTRS{idVendor}==\"" + vendor + "\", ATTRS{idProduct}==\"" + product + "\"";
  std::string name = a.manufacturer;
  if (!a.name.empty()) name += (name.empty() ? "" : " ") + a.name;
  std::string text =
      "# QX4400 Program Loader: " + (name.empty() ? "" : name + ", ") + "USB " + a.vendor + ":" +
      a.product + (a.serial.empty() ? "" : ", serial " + a.serial) +
      "\n"
      "# Put these lines in " +
      std::string(kRulesFile) +
      " (a name that sorts before\n"
      "# 73-seat-late.rules, where uaccess takes effect), then reload udev:\n"
      "#   " +
      kReloadUdev +
      "\n"
      "# Access for the user at the screen and the dialout group; ModemManager keeps away.\n"
      "SUBSYSTEM==\"tty\", " +
      ids +
      ", TAG+=\"uaccess\", GROUP=\"dialout\", MODE=\"0660\", "
      "ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n";
  if (!a.serial.empty()) {
    // The serial number is used in two ways: "A 1/2" becomes qx4400-A_1_2 as the link's name and
    // A?1?2 in the match. Both start from the raw text, because udev compares with the attribute
    // as the system holds it.
    const std::string link = "qx4400-" + RuleSafe(a.rawSerial, '_');
    text += "# This adapter also as /dev/" + link +
            ".\n"
            "SUBSYSTEM==\"tty\", " +
            ids + ", ATTRS{serial}==\"" + RuleSafe(a.rawSerial, '?') + "\", SYMLINK+=\"" + link +
            "\"\n";
  }
  // Written for the usb-serial device and not the tty, because latency_timer lies in that device's
  // folder, the one CheckLatency reaches through "device".
  if (node.driver == "ftdi_sio" || a.vendor == "0403")
    text +=
        "# The adapter passes received bytes on after 1 ms instead of 16 ms.\n"
        "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", " +
        ids + ", ATTR{latency_timer}=\"1\"\n";
  return text;
}

// The same rules with placeholders, for when no adapter is at hand. Every line starts with '#', so
// the text does nothing if installed unedited. Its rules repeat those in UdevRules and have to be
// changed together with them.
std::string UdevRuleTemplate() {
  return std::string(
             "# QX4400 Program Loader: udev rules for a USB serial adapter. Name a port\n"
             "# (qx4400-cli doctor --emit-udev --port COM3) to have them filled in, or\n"
             "# replace VVVV and PPPP with the adapter's USB vendor and product id\n"
             "# (lsusb) and SERIAL with its serial number, and remove the leading '# '.\n"
             "# Put the lines in ") +
         kRulesFile +
         " (a name that sorts before\n"
         "# 73-seat-late.rules, where uaccess takes effect), then reload udev:\n"
         "#   " +
         kReloadUdev +
         "\n"
         "# Access for the user at the screen and the dialout group; ModemManager keeps away.\n"
         "# SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"VVVV\", ATTRS{idProduct}==\"PPPP\", "
         "TAG+=\"uaccess\", GROUP=\"dialout\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
         "# A stable name /dev/qx4400-SERIAL for one adapter.\n"
         "# SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"VVVV\", ATTRS{idProduct}==\"PPPP\", "
         "ATTRS{serial}==\"SERIAL\", SYMLINK+=\"qx4400-SERIAL\"\n"
         "# FTDI adapters (vendor 0403): received bytes passed on after 1 ms instead of 16 ms.\n"
         "# ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
         "ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"PPPP\", ATTR{latency_timer}=\"1\"\n";
}
