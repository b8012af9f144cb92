// The port doctor: situations on pseudo-terminals and temporary folders, a
// port held by another process, and a USB adapter in a fake sysfs with fake
// /proc, /dev and udev trees; the udev rules it writes; the one-line verdict.
#include "doctor/PortDoctor.h"

#include <grp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <tuple>

#include "SerialTestSupport.h"
#include "doctor/PortAccess.h"
#include "doctor/SysInfo.h"

using namespace serialtest;
namespace fs = std::filesystem;

namespace {

// The pointer leads into report.findings, so the report must outlive it. The first finding of that
// check wins, and a check the doctor did not report gives nullptr, which is why tests assert on
// the result before they read it.
const Finding* Find(const PortReport& report, const std::string& check) {
  for (const Finding& f : report.findings)
    if (f.check == check) return &f;
  return nullptr;
}

// The whole report as text, one line per finding, for SCOPED_TRACE and failure messages: a failed
// expectation then shows every finding and not just the one looked up.
std::string Describe(const PortReport& report) {
  std::string text = report.port + " -> " + report.device + "\n";
  for (const Finding& f : report.findings)
    text += std::string(LevelName(f.level)) + " [" + f.check + "] " + f.text + " | " + f.fix + "\n";
  return text;
}

// True when the text has no control character. A newline counts as one, so a text that passes also
// stays on a single line. The cast matters where char is signed: a UTF-8 byte such as 0xC3 would
// be negative there, compare below 0x20 and be refused.
bool PrintableLine(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// Roots of an empty system: no sysfs, nothing in /dev, no processes, no udev.
struct EmptyRoots : TempDir {
  // The TempDir base is built first, so path is already set when the folders are made below it.
  EmptyRoots() {
    for (const char* dir : {"sys", "dev", "proc", "udev", "system"})
      fs::create_directories(fs::path(path) / dir);
    // Filled by position, in the same order as FakeUsbSystem::Roots(); a change to the fields of
    // DoctorRoots has to be followed in both places.
    roots = {path + "/sys", path + "/dev", path + "/proc", path + "/udev", path + "/system", true};
  }
  // Not const: tests that need live processes replace roots.proc with the real /proc and leave the
  // other roots empty.
  DoctorRoots roots;
};

// A child process that opens the terminal and holds it (with flock, or with
// the exclusive flag) until the test ends.
class Holder {
 public:
  // Flock takes an advisory lock that the system lists with its owner's pid. Exclusive sets a flag
  // on the terminal that no list shows, so only the open descriptor gives its holder away.
  enum class How { Flock, Exclusive };
  // `master`: the pseudo-terminal's other end, which the child lets go of;
  // `command`: the name the child goes by, when not the test's.
  Holder(const std::string& device, int master, How how, const char* command = nullptr) {
    // Carries one byte from the child to the parent, so the constructor returns only after the
    // child has tried to take the port.
    int ready[2];
    // When a pipe cannot be made there is no child: m_pid stays -1 and m_held false, and the test
    // stops at its ASSERT_TRUE on Held().
    if (pipe(ready) != 0 || pipe(m_release) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      close(ready[0]);
      // The child's own copy of the write end would keep its read below from ever seeing end of
      // file, and the destructor would then wait forever.
      close(m_release[1]);  // the parent's close is the signal to go
      close(master);
      // Sets the name shown in /proc/<pid>/comm. The kernel keeps 15 characters of it, so a longer
      // command would be cut; "qx4400-loader" has 13.
      if (command != nullptr) prctl(PR_SET_NAME, command);
      // O_NOCTTY keeps the terminal from becoming the child's controlling terminal, and O_NONBLOCK
      // keeps open() from waiting for a carrier. Reading access is enough for both ways of
      // holding.
      const int fd = open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
      // LOCK_NB makes a lock that is already taken a reported failure; without it the child would
      // block here and the parent would block on its read.
      const bool held = fd >= 0 && (how == How::Flock ? flock(fd, LOCK_EX | LOCK_NB) == 0
                                                      : ioctl(fd, TIOCEXCL) == 0);
      const char byte = held ? '1' : '0';
      // _exit, not exit: the child is a copy of the test process and must not run its exit
      // handlers or flush its buffered output a second time.
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      char gone;
      // Nothing is ever written to this pipe, so the read blocks until the parent's write end
      // closes. That also happens when the parent dies, so the child does not outlive it.
      while (read(m_release[0], &gone, 1) > 0) {
      }
      // The flag belongs to the terminal, not to this descriptor, and can outlast the child while
      // something else keeps the terminal open. A flock needs no such step: it ends with the
      // child's descriptor.
      if (how == How::Exclusive) ioctl(fd, TIOCNXCL);
      _exit(0);
    }
    // Must come before the read below: with the parent's copy still open, a child that died
    // without writing would leave that read waiting instead of returning 0.
    close(ready[1]);
    close(m_release[0]);
    char byte = 0;
    // True only for the byte '1'. End of file, a read error, a failed fork and a child that
    // reports '0' all leave the holder as not held.
    m_held = read(ready[0], &byte, 1) == 1 && byte == '1';
    close(ready[0]);
  }
  // The close has to come first, as it is what lets the child end; waiting before it would
  // deadlock. Once waitpid returns the port is free, so a following Holder can take the same
  // terminal.
  ~Holder() {
    if (m_release[1] >= 0) close(m_release[1]);
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
  }
  bool Held() const { return m_held; }
  pid_t Pid() const { return m_pid; }

 private:
  // -1 marks what was never created. The destructor relies on it, because waitpid with a pid of -1
  // would wait for any child of the test.
  pid_t m_pid = -1;
  int m_release[2] = {-1, -1};
  bool m_held = false;
};

// Each row names one port, the finding that settles its case, and fragments of that finding's text
// and fix. Wording around the fragments may change freely; the level may not.
TEST(PortDoctorTest, SituationsOnPseudoTerminalsAndFolders) {
  Watchdog watchdog{std::chrono::seconds(60)};
  EmptyRoots empty;
  TempDir folder;
  Pty freePty;
  const std::string file = folder.path + "/notes.txt";
  std::ofstream(file) << "x\n";
  const std::pair<const char*, std::string> links[] = {{"COM1", freePty.path},
                                                       {"COM2", "/nonexistent/ttyUSB9"},
                                                       {"COM3", file},
                                                       {"COM4", "/dev/null"}};
  // create_symlink does not ask whether the target exists, which is how COM2 becomes a broken
  // entry.
  for (const auto& [name, target] : links) fs::create_symlink(target, folder.path + "/" + name);
  const PortMap map{folder.path, false};

  struct Row {
    const char* port;
    const char* check;  // the finding that decides
    Level level;
    std::string text;  // part of its text
    std::string fix;   // part of its fix
  };
  const Row rows[] = {
      {"COM1", "device", Level::Ok, "pseudo-terminal", ""},
      {"COM1", "access", Level::Ok, "may read and write it", ""},
      {"COM1", "lock", Level::Ok, "nobody holds its lock", ""},
      {"COM1", "holders", Level::Ok, "no other process has it open", ""},
      {"COM2", "name", Level::Fail,
       "the ports folder entry " + folder.path +
           "/COM2 leads to /nonexistent/ttyUSB9, which does not exist",
       "ln -sfn /dev/ttyUSB0 " + folder.path + "/COM2"},
      {"COM3", "device", Level::Fail, file + " is a regular file, not a serial device", "COM3"},
      {"COM4", "device", Level::Fail, "/dev/null is a character device (1:3) that is no terminal",
       ""},
      {"COM7", "name", Level::Fail, "COM7 maps to no device",
       "ln -s /dev/ttyUSB0 " + folder.path + "/COM7"},
      {"/dev/qx4400-absent", "name", Level::Fail, "/dev/qx4400-absent does not exist", "plug"},
  };
  for (const Row& row : rows) {
    // The port is diagnosed anew for each row, so the four COM1 rows look at four separate
    // reports.
    const PortReport report = DiagnosePort(row.port, map, empty.roots, false);
    SCOPED_TRACE(Describe(report));
    const Finding* f = Find(report, row.check);
    ASSERT_NE(f, nullptr) << row.check;
    EXPECT_EQ(f->level, row.level);
    EXPECT_NE(f->text.find(row.text), std::string::npos);
    EXPECT_NE(f->fix.find(row.fix), std::string::npos);
    // The leading :: is needed: inside a test body the plain name finds the HasFailure of the
    // googletest base class, which takes no argument. The check holds for whole reports, so an Ok
    // row also demands that no other finding of its port failed.
    EXPECT_EQ(::HasFailure(report), row.level == Level::Fail);
  }
  // The free port also opens as the loader opens it, and is free again afterwards.
  const PortReport opened = DiagnosePort("COM1", map, empty.roots, true);
  ASSERT_NE(Find(opened, "open"), nullptr) << Describe(opened);
  EXPECT_EQ(Find(opened, "open")->level, Level::Ok) << Describe(opened);
  EXPECT_FALSE(::HasFailure(opened));
  // A second opening in the same process is a real test of what the doctor left behind: flock
  // treats separate openings as rivals even within one process, so a descriptor still holding the
  // lock would make the call below fail.
  const int fd = open(freePty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);

  // Without --port: the folder's entries, the broken ones too, and nothing else.
  EXPECT_EQ(DoctorPortNames(map, empty.roots),
            (std::vector<std::string>{"COM1", "COM2", "COM3", "COM4"}));
}

// Two ways of holding one port, each with a real child process. The blocks matter: the first
// Holder must be destroyed, and its child gone, before the second opens the terminal.
TEST(PortDoctorTest, AnotherProcessHoldingThePortIsNamedWithItsPid) {
  Watchdog watchdog{std::chrono::seconds(60)};
  EmptyRoots empty;
  empty.roots.proc = "/proc";  // the real processes and their locks
  PortsFolder folder;
  Pty pty;
  folder.Link(1, pty.path);
  const PortMap map{folder.path, false};
  {
    Holder holder(pty.path, pty.Master(), Holder::How::Flock);
    ASSERT_TRUE(holder.Held());
    const std::string pid = "pid " + std::to_string(holder.Pid());
    const PortReport report = DiagnosePort("COM1", map, empty.roots, true);
    SCOPED_TRACE(Describe(report));
    ASSERT_NE(Find(report, "lock"), nullptr);
    EXPECT_EQ(Find(report, "lock")->level, Level::Fail);
    // The " (" after the number makes the match exact: "pid 123 (" is not found in "pid 1234 (".
    EXPECT_NE(Find(report, "lock")->text.find(pid + " ("), std::string::npos);
    EXPECT_NE(Find(report, "lock")->fix.find("kill " + std::to_string(holder.Pid())),
              std::string::npos);
    // Being open elsewhere is a warning, while a held lock is a failure, since the lock is what
    // stops the loader's own opening.
    EXPECT_EQ(Find(report, "holders")->level, Level::Warn);
    EXPECT_NE(Find(report, "holders")->text.find(pid), std::string::npos);
    EXPECT_EQ(Find(report, "open")->level, Level::Fail);
    EXPECT_NE(Find(report, "open")->text.find("flock"), std::string::npos);

    // The error number is handed in, as a caller would after its own failed opening. EWOULDBLOCK
    // is what a non-blocking flock returns when another opening has the lock.
    const std::string verdict = OpenFailureVerdict("COM1", map, empty.roots, EWOULDBLOCK);
    // rfind with position 0 can match only at the start, so this asks that the verdict begin with
    // port, device and holder, for instance "COM1 -> /dev/pts/5: pid 4711".
    EXPECT_EQ(verdict.rfind("COM1 -> " + pty.path + ": " + pid, 0), 0u) << verdict;
    EXPECT_NE(verdict.find("holds its lock (flock); fix: end that program"), std::string::npos)
        << verdict;
  }
  {
    // The exclusive flag shows only to an opening; the verdict of one that
    // met it names the process that has the port open.
    Holder holder(pty.path, pty.Master(), Holder::How::Exclusive);
    ASSERT_TRUE(holder.Held());
    // EBUSY stands for meeting the exclusive flag. Passing it in keeps the test independent of its
    // user, because a privileged process may open a terminal despite the flag.
    const std::string verdict = OpenFailureVerdict("COM1", map, empty.roots, EBUSY);
    SCOPED_TRACE(Describe(DiagnosePort("COM1", map, empty.roots, false)));
    EXPECT_NE(verdict.find("pid " + std::to_string(holder.Pid())), std::string::npos) << verdict;
    EXPECT_NE(verdict.find("exclusive flag (TIOCEXCL)"), std::string::npos) << verdict;
  }
}

// A loader of ours may be in the middle of a run: it is never to be killed.
TEST(PortDoctorTest, ALoaderHoldingThePortIsWaitedForNotKilled) {
  Watchdog watchdog{std::chrono::seconds(60)};
  EmptyRoots empty;
  empty.roots.proc = "/proc";
  PortsFolder folder;
  Pty pty;
  folder.Link(1, pty.path);
  const PortMap map{folder.path, false};
  // The name alone makes the child a loader to the doctor; in all else it is the same lock holder
  // as in the test before.
  Holder holder(pty.path, pty.Master(), Holder::How::Flock, "qx4400-cli");
  ASSERT_TRUE(holder.Held());
  const PortReport report = DiagnosePort("COM1", map, empty.roots, false);
  SCOPED_TRACE(Describe(report));
  // The lock and the open descriptor are reported separately, so both findings must recognise the
  // loader, and neither may suggest kill.
  for (const char* check : {"lock", "holders"}) {
    const Finding* f = Find(report, check);
    ASSERT_NE(f, nullptr) << check;
    EXPECT_NE(f->text.find("(qx4400-cli)"), std::string::npos) << check;
    EXPECT_NE(f->text.find("a loader, so a programming run may be in progress"), std::string::npos)
        << check;
    EXPECT_NE(f->fix.find("wait for its run to end"), std::string::npos) << check;
    EXPECT_EQ(f->fix.find("kill"), std::string::npos) << check;
  }
  const std::string verdict = OpenFailureVerdict("COM1", map, empty.roots, EWOULDBLOCK);
  EXPECT_NE(verdict.find("a programming run may be in progress; fix: wait"), std::string::npos)
      << verdict;
}

TEST(PortDoctorTest, ALoaderWithTheExclusiveFlagIsNamedInOneSentence) {
  Watchdog watchdog{std::chrono::seconds(60)};
  EmptyRoots empty;
  empty.roots.proc = "/proc";
  PortsFolder folder;
  Pty pty;
  folder.Link(1, pty.path);
  const PortMap map{folder.path, false};
  Holder holder(pty.path, pty.Master(), Holder::How::Exclusive, "qx4400-loader");
  ASSERT_TRUE(holder.Held());
  const std::string verdict = OpenFailureVerdict("COM1", map, empty.roots, EBUSY);
  // One unbroken fragment, so the order is tested too: who holds the port, by what means, why that
  // matters, and then the fix.
  EXPECT_NE(verdict.find("(qx4400-loader) has it open with the exclusive flag (TIOCEXCL): a "
                         "loader, so a programming run may be in progress; fix: wait"),
            std::string::npos)
      << verdict;
  EXPECT_EQ(verdict.find("kill"), std::string::npos) << verdict;
}

// A node only its owner may use: a group bit would not help this user.
TEST(PortDoctorTest, ANodeOnlyItsOwnerMayUseCallsForOwnershipNotAGroupBit) {
  // Only root may give a file to another user and then change its own user in the child.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the node to another user";
  Watchdog watchdog{std::chrono::seconds(60)};
  EmptyRoots empty;
  PortsFolder folder;
  Pty pty;
  folder.Link(1, pty.path);
  const PortMap map{folder.path, false};
  ASSERT_EQ(chown(pty.path.c_str(), 1, 5), 0);  // another user, the tty group
  ASSERT_EQ(chmod(pty.path.c_str(), 0600), 0);
  // The child needs to pass through this folder as another user; otherwise it would fail at the
  // COM1 link and never get to judge the terminal's own mode.
  ASSERT_EQ(chmod(folder.path.c_str(), 0755), 0);
  // The doctor runs as nobody in a child; its finding comes back through a pipe.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    // The order is fixed: after setuid the process may no longer change its groups. Clearing the
    // supplementary groups matters because one inherited from root could give access to the node
    // and spoil the case.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    const PortReport report = DiagnosePort("COM1", map, empty.roots, false);
    const Finding* f = Find(report, "access");
    // A missing finding sends no bytes and the child still exits with 0; the parent's searches in
    // the text then fail and report it. Expectations made in the child itself would be lost with
    // it.
    const std::string text = f == nullptr ? "" : f->text + "\n" + f->fix;
    if (write(pipeFds[1], text.data(), text.size()) < 0) _exit(1);
    _exit(0);
  }
  // Without this the read loop below would never end, as the parent itself would still count as a
  // writer.
  close(pipeFds[1]);
  std::string finding;
  char buffer[512];
  // Reads to end of file because a pipe may deliver the text in pieces. Doing so before waitpid
  // also means the child cannot be stuck on a full pipe while the parent waits for it.
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) finding.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(finding.find("permission denied"), std::string::npos) << finding;
  EXPECT_NE(finding.find("only its owner"), std::string::npos) << finding;
  EXPECT_NE(finding.find("chown"), std::string::npos) << finding;
  EXPECT_EQ(finding.find("chmod g+rw"), std::string::npos) << finding;
}

// One FTDI adapter as ttyUSB0: its USB device and interface in sysfs, its
// node (a link to a pseudo-terminal, so that it can be looked at and opened),
// udev's names for it, a running ModemManager and brltty, and brltty
// holding the port open.
class FakeUsbSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path would turn tree.path + "/sys" into the real /sys, and one test below removes
    // such folders. A fatal failure in SetUp keeps the test body from running.
    ASSERT_FALSE(tree.path.empty());
    Build(serial);
  }

  // Lays out the whole tree for one serial number. Existing links make create_symlink throw, so a
  // second call needs the folders that contain links removed first.
  void Build(const std::string& adapterSerial) {
    // The nesting follows sysfs: USB device 1-2, its interface 1-2:1.0, the port, then the tty.
    // The vendor, product and serial files lie four folders above the tty, while latency_timer
    // belongs to the port.
    const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    const std::string port = usb + "/1-2:1.0/ttyUSB0";
    File(usb + "/idVendor", "0403");
    File(usb + "/idProduct", "6001");
    File(usb + "/manufacturer", "FTDI");
    File(usb + "/product", "FT232R USB UART");
    File(usb + "/serial", adapterSerial);
    File(port + "/latency_timer", "16");
    Dir("sys/bus/usb-serial/drivers/ftdi_sio");
    // A relative link is resolved from the folder it lies in: seven steps up lead from this
    // ttyUSB0 to sys. Changing the depth of the path above means changing this count.
    Link(port + "/driver", "../../../../../../../bus/usb-serial/drivers/ftdi_sio");
    Dir(port + "/tty/ttyUSB0");
    Link(port + "/tty/ttyUSB0/device", "../../../ttyUSB0");
    Link("sys/class/tty/ttyUSB0",
         "../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0");

    // Looking at this node shows the device numbers of the pseudo-terminal, which is why the udev
    // record and the lock line below are made from pty.path.
    Link("dev/ttyUSB0", pty.path);
    Link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0");
    Link("dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", "../../ttyUSB0");
    // Leads to another port, so it must not be listed among the names of ttyUSB0.
    Link("dev/serial/by-id/usb-Other_Adapter-if00-port0", "../../ttyUSB1");

    File("proc/3999991/comm", "ModemManager");
    File("proc/3999992/comm", "brltty");
    // The target is the final device, not dev/ttyUSB0, because a real /proc shows the resolved
    // path of an open file.
    Link("proc/3999992/fd/7", pty.path);
    File("proc/locks", "");
    File("system/usr/bin/brltty", "");
    Dir("udev");
    Dir("ports");
    Link("ports/COM3", tree.path + "/dev/ttyUSB0");
  }

  // Replaces an existing file and adds a newline, as sysfs attributes end with one. Code that
  // reads these values has to strip it, or "A50285BI" would not compare equal.
  void File(const std::string& rel, const std::string& text) {
    fs::create_directories((fs::path(tree.path) / rel).parent_path());
    std::ofstream(fs::path(tree.path) / rel) << text << "\n";
  }
  void Dir(const std::string& rel) { fs::create_directories(fs::path(tree.path) / rel); }
  // rel lies below the tree; target is written as given, so an absolute one is not moved into the
  // tree.
  void Link(const std::string& rel, const std::string& target) {
    fs::create_directories((fs::path(tree.path) / rel).parent_path());
    fs::create_symlink(target, fs::path(tree.path) / rel);
  }
  // udev's record of the node, as udev keeps it under /run/udev/data.
  void UdevRecord(const std::string& lines) {
    struct stat st {};
    ASSERT_EQ(stat(pty.path.c_str(), &st), 0);
    // Named after the node's own numbers, st_rdev: a terminal 136:5 gets the file udev/c136:5.
    File("udev/c" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)),
         lines);
  }

  DoctorRoots Roots() const {
    const std::string& p = tree.path;
    return {p + "/sys", p + "/dev", p + "/proc", p + "/udev", p + "/system", true};
  }
  PortMap Map() const { return {tree.path + "/ports", false}; }

  Watchdog watchdog{std::chrono::seconds(60)};
  TempDir tree;
  Pty pty;
  std::string serial = "A50285BI";
};

TEST_F(FakeUsbSystem, UsbFindingsLatencyModemManagerAndBrltty) {
  const PortReport report = DiagnosePort("COM3", Map(), Roots(), false);
  SCOPED_TRACE(Describe(report));
  // Only the ports entry is followed here, not the link behind it: the report shows the tty node,
  // while FindHeldPorts gives the fully resolved pty.path.
  EXPECT_EQ(report.device, tree.path + "/dev/ttyUSB0");
  struct Row {
    const char* check;
    Level level;
    std::string text;
    std::string fix;
  };
  const Row rows[] = {
      {"device", Level::Ok,
       "ttyUSB0: USB 0403:6001, FTDI FT232R USB UART, serial A50285BI; driver ftdi_sio", ""},
      {"names", Level::Ok,
       "also known as /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0, "
       "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0",
       ""},
      // The cost: about 8.5 ms in each of some 1,200 exchanges.
      {"latency", Level::Warn,
       "latency timer is 16 ms: it holds back every answer up to 16 ms, about 10 s more per unit "
       "in an Automatic Update",
       "qx4400-cli doctor --emit-udev --port COM3"},
      {"modemmanager", Level::Warn, "ModemManager runs and may probe this adapter",
       "qx4400-cli doctor --emit-udev --port COM3"},
      {"brltty", Level::Warn, "brltty is running and takes USB 0403:6001 (FT232R) adapters",
       "sudo apt remove brltty"},
      {"holders", Level::Warn, "pid 3999992 (brltty) has it open", "brltty took it"},
      {"udev", Level::Warn, "udev has not set it up", ""},
  };
  for (const Row& row : rows) {
    const Finding* f = Find(report, row.check);
    ASSERT_NE(f, nullptr) << row.check;
    EXPECT_EQ(f->level, row.level) << row.check;
    EXPECT_NE(f->text.find(row.text), std::string::npos) << row.check;
    EXPECT_NE(f->fix.find(row.fix), std::string::npos) << row.check;
  }
  EXPECT_NE(Find(report, "latency")->fix.find("echo 1 | sudo tee " + tree.path + "/sys/devices/"),
            std::string::npos);
  // Warnings alone do not make a report fail, even with five of them.
  EXPECT_FALSE(::HasFailure(report));

  // Once udev has run the rule that tells ModemManager to stay away.
  UdevRecord("E:ID_MM_DEVICE_IGNORE=1\nE:SUBSYSTEM=tty");
  // ModemManager still runs in the fake /proc; the record alone turns its warning into Ok. The
  // udev finding changes too, since there now is a record for the node.
  const PortReport ruled = DiagnosePort("COM3", Map(), Roots(), false);
  EXPECT_EQ(Find(ruled, "modemmanager")->level, Level::Ok) << Describe(ruled);
  EXPECT_EQ(Find(ruled, "udev")->level, Level::Ok) << Describe(ruled);
}

// A port another process holds: the lock's owner, or whoever has it open
// when the lock's owner is gone or there is no lock (the exclusive flag).
TEST_F(FakeUsbSystem, HeldPortsNameTheirHolder) {
  struct stat st {};
  ASSERT_EQ(stat(pty.path.c_str(), &st), 0);
  char file[64];
  // The form /proc/locks uses for a file: major and minor of its file system in hex, then the
  // inode in decimal, such as 00:1a:8. It takes st_dev, where the udev record needs st_rdev.
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  const auto lockBy = [&](int pid) {
    return "1: FLOCK  ADVISORY  WRITE " + std::to_string(pid) + " " + file + " 0 EOF";
  };
  // 3999993 has a name in the fake /proc and 3999994 has no entry at all, which is what makes the
  // latter a process that is gone.
  File("proc/3999993/comm", "minicom");
  struct Case {
    const char* name;
    std::string locks;
    bool opened;                // brltty has it open
    std::vector<int> openable;  // what a port listing could open
    std::string holder;         // "" for none
  };
  // In the first case two programs qualify, and the lock's owner wins over brltty. In the fourth
  // the 3 stands for COM3: a port that could be opened is not reported, whatever the lock list
  // says.
  const std::vector<Case> cases = {
      {"its lock", lockBy(3999993), true, {}, "in use by 3999993 (minicom)"},
      {"the lock of a process that is gone",
       lockBy(3999994),
       true,
       {},
       "in use by 3999992 (brltty)"},
      {"no lock, open", "", true, {}, "in use by 3999992 (brltty)"},
      {"openable after all", lockBy(3999993), true, {3}, ""},
      {"closed since", "", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fs::path(tree.path) / "proc/locks");
    File("proc/locks", c.locks);
    // Needed before Link, which throws when the link exists. Removing a link that is not there is
    // no error, so the cases may come in any order.
    fs::remove(fs::path(tree.path) / "proc/3999992/fd/7");
    if (c.opened) Link("proc/3999992/fd/7", pty.path);
    const std::vector<HeldPort> held = FindHeldPorts(Map(), Roots(), c.openable);
    if (c.holder.empty()) {
      // The message is evaluated only when the expectation fails, so front() is never called on an
      // empty list.
      EXPECT_TRUE(held.empty()) << HeldPortText(held.front());
      continue;
    }
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].name, "COM3");
    EXPECT_EQ(held[0].devicePath, pty.path);
    EXPECT_EQ(HeldPortText(held[0]), c.holder);
  }
  EXPECT_EQ(HeldPortsNote(1), "1 serial port is in use by another program");
  EXPECT_EQ(HeldPortsNote(6), "6 serial ports are in use by other programs");
}

TEST_F(FakeUsbSystem, UdevRulesForTheAdapter) {
  std::string problem;
  const std::string rules = UdevRules("COM3", Map(), Roots(), problem);
  EXPECT_EQ(problem, "");
  const std::string expected[] = {
      "# Put these lines in /etc/udev/rules.d/70-qx4400-loader.rules",
      "#   sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=tty "
      "--action=change\n",
      "\nSUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
      "TAG+=\"uaccess\", GROUP=\"dialout\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n",
      "\nSUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
      "ATTRS{serial}==\"A50285BI\", SYMLINK+=\"qx4400-A50285BI\"\n",
      "\nACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
      "ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", ATTR{latency_timer}=\"1\"\n",
  };
  // The parts that begin with a newline prove that the rule starts its own line and is not
  // commented out.
  for (const std::string& part : expected)
    EXPECT_NE(rules.find(part), std::string::npos) << part << "\n" << rules;
  // The uaccess tag is acted on by 73-seat-late, so the explanation has to precede the rules. A
  // missing mention would give npos, the largest value, and fail here as well.
  EXPECT_LT(rules.find("73-seat-late"), rules.find("SUBSYSTEM"));

  // No rules for what is not a USB adapter; a template for no port at all.
  const PortMap ptyMap{tree.path + "/ports", false};
  // This entry leads straight to the pseudo-terminal, which has no entry in the fake sysfs, so no
  // USB device is found for it.
  fs::create_symlink(pty.path, tree.path + "/ports/COM1");
  EXPECT_EQ(UdevRules("COM1", ptyMap, Roots(), problem), "");
  EXPECT_NE(problem.find("not a USB adapter"), std::string::npos) << problem;
  EXPECT_EQ(UdevRules("COM9", ptyMap, Roots(), problem), "");
  EXPECT_EQ(problem, "COM9 maps to no device");
  for (const std::string& line : {std::string("SUBSYSTEM"), std::string("ACTION")})
    EXPECT_EQ(UdevRuleTemplate().find("\n" + line), std::string::npos)
        << "a live line in the template";
  EXPECT_NE(UdevRuleTemplate().find("# SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"VVVV\""),
            std::string::npos);
}

// The adapter's texts come from the device: they may not break a line of
// output nor add anything to a udev rule.
TEST_F(FakeUsbSystem, HostileSerialNumberStaysInsideItsLineAndItsString) {
  // All four folders contain links that Build makes again. The udev and system folders hold none
  // and can stay.
  fs::remove_all(tree.path + "/sys");
  fs::remove_all(tree.path + "/dev");
  fs::remove_all(tree.path + "/proc");
  fs::remove_all(tree.path + "/ports");
  Build("A5\x1b[2J\", RUN+=\"/bin/sh -c x\x07");

  const PortReport report = DiagnosePort("COM3", Map(), Roots(), false);
  for (const Finding& f : report.findings) {
    EXPECT_TRUE(PrintableLine(f.text)) << f.text;
    EXPECT_TRUE(PrintableLine(f.fix)) << f.fix;
  }
  std::string problem;
  const std::string rules = UdevRules("COM3", Map(), Roots(), problem);
  EXPECT_NE(rules.find("ATTRS{serial}==\"A5??2J???RUN????bin?sh?-c?x?\", "
                       "SYMLINK+=\"qx4400-A5__2J___RUN____bin_sh_-c_x_\"\n"),
            std::string::npos)
      << rules;
  std::istringstream lines(rules);
  for (std::string line; std::getline(lines, line);) {
    // Stands before the skip so that comment lines are checked too: a line break inside the serial
    // could otherwise end a comment and start a live rule.
    EXPECT_TRUE(PrintableLine(line)) << line;
    if (line.empty() || line[0] == '#') continue;
    EXPECT_EQ(line.find("RUN+="), std::string::npos) << line;
    // Every string of a live line is closed: an even number of quotes.
    EXPECT_EQ(std::count(line.begin(), line.end(), '"') % 2, 0) << line;
  }
}

TEST(AccessListTest, AUserEntryGivesAccessWithinTheMask) {
  // system.posix_acl_access: version 2, then (tag, perm, id) entries, little-endian.
  auto acl = [](std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
    std::string bytes{'\x02', '\0', '\0', '\0'};
    for (const auto& [tag, perm, id] : entries) {
      // Built byte by byte, so the result does not depend on the machine's byte order: {kUser, 6,
      // 1000} becomes 02 00 06 00 e8 03 00 00.
      const uint8_t raw[8] = {uint8_t(tag),       uint8_t(tag >> 8), uint8_t(perm),
                              uint8_t(perm >> 8), uint8_t(id),       uint8_t(id >> 8),
                              uint8_t(id >> 16),  uint8_t(id >> 24)};
      bytes.append(reinterpret_cast<const char*>(raw), sizeof raw);
    }
    return bytes;
  };
  constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
  // The id of entries that name no particular user or group.
  const uint32_t none = 0xFFFFFFFF;
  struct Row {
    std::string xattr;
    bool grants;
  };
  // Permission 6 is read (4) plus write (2), and both are needed. A mask of 4 leaves 6 & 4 = 4, so
  // writing is lost. 1000 + 65536 has the same low 16 bits as 1000 and would pass if the id were
  // cut short. Entries for the owner or for others do not count as a grant to user 1000.
  const Row rows[] = {
      {acl({{kUserObj, 6, none},
            {kUser, 6, 1000},
            {kGroupObj, 6, none},
            {kMask, 6, none},
            {kOther, 0, none}}),
       true},
      {acl({{kUser, 6, 1000}}), true},
      {acl({{kUser, 6, 1000}, {kMask, 4, none}}), false},  // the mask takes writing away
      {acl({{kUser, 4, 1000}}), false},
      {acl({{kUser, 6, 1001}}), false},
      {acl({{kUser, 6, 1000 + 65536}}), false},
      {acl({{kUserObj, 6, none}, {kOther, 6, none}}), false},
      {"", false},
      {std::string("\x01\0\0\0", 4) + acl({{kUser, 6, 1000}}).substr(4), false},
  };
  for (size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(AclGrantsUser(rows[i].xattr, 1000), rows[i].grants) << "row " << i;
}

}  // namespace
