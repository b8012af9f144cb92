// qx4400-cli doctor as a user runs it: JSON for every port of a ports
// folder, a USB adapter in a fake sysfs and its udev rules, a port held by
// another program (also as the cause after " not available!"), and a port
// the user may not open, checked as an unprivileged user.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "E2eSupport.h"

using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Each test runs the command-line program as a child process and compares its exit code, its JSON
// findings or its printed text with what the prepared port should give. The fixture gives a test
// its own scratch folder and a simulated line as COM1; further ports are symlinks put into the
// ports folder, some leading into a fake sysfs tree that the program finds through environment
// variables. JSON output is split into one object per port, from which FindingOf picks a single
// check. Tests that need outside tools, root or a certain /dev layout skip themselves where those
// are absent.
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kFlock = "/usr/bin/flock";

// Gives the first finding with this check name, or nullptr if the port has none, so callers assert
// on the pointer before using it. The pointer leads into `port` itself and is good only while that
// object lives unchanged. A const json does not add missing keys on access, so "findings" and
// "check" must be present.
const nlohmann::json* FindingOf(const nlohmann::json& port, const std::string& check) {
  for (const nlohmann::json& f : port["findings"])
    if (f["check"] == check) return &f;
  return nullptr;
}

class DoctorE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, but TearDown still runs, so Stop is
    // also called on a simulator that did not start.
    ASSERT_TRUE(scratch.Ok());
    ASSERT_EQ(sim.Start({}), 0) << sim.Err();
  }
  void TearDown() override { sim.Stop(); }

  // Members are built in the order declared and destroyed in reverse. The simulator is built from
  // the scratch folder, so the folder has to come first.
  e2e::CScratch scratch;
  e2e::CSim sim{scratch, "COM1"};
};

TEST_F(DoctorE2eTest, JsonForEveryPortOfTheFolder) {
  // Making a symlink does not look at its target, so this leaves a dangling entry in the ports
  // folder beside the working COM1.
  fs::create_symlink("/nonexistent/ttyUSB9", scratch.PortLink("COM2"));

  const e2e::ChildResult all = e2e::RunCli(scratch, {"doctor", "--json"});
  // One failing port is enough for exit code 1, although COM1 passes; COM1 alone ends with 0
  // further down.
  EXPECT_EQ(all.exitCode, 1) << all.out << all.err;
  const std::vector<nlohmann::json> ports = e2e::JsonLines(all.out);
  ASSERT_EQ(ports.size(), 2u) << all.out;

  EXPECT_EQ(ports[0]["port"], "COM1");
  EXPECT_EQ(ports[0]["device"], sim.SlavePath());
  for (const char* check : {"name", "device", "access", "lock"}) {
    const nlohmann::json* f = FindingOf(ports[0], check);
    ASSERT_NE(f, nullptr) << check;
    EXPECT_EQ((*f)["level"], "ok") << *f;
    EXPECT_EQ((*f)["fix"], "") << *f;
  }
  // The simulator keeps the line open from the master's side: no other program.
  const nlohmann::json* holders = FindingOf(ports[0], "holders");
  ASSERT_NE(holders, nullptr);
  EXPECT_EQ((*holders)["level"], "ok");
  EXPECT_THAT((*holders)["text"].get<std::string>(),
              HasSubstr("(qx4400-sim) holds the other end of the pseudo-terminal"));

  EXPECT_EQ(ports[1]["port"], "COM2");
  // A dangling name ends the checks for that port: there is one finding and none for device,
  // access or lock.
  ASSERT_EQ(ports[1]["findings"].size(), 1u) << ports[1];
  const nlohmann::json& broken = ports[1]["findings"][0];
  EXPECT_EQ(broken["check"], "name");
  EXPECT_EQ(broken["level"], "fail");
  EXPECT_EQ(broken["text"], "the ports folder entry " + scratch.PortLink("COM2") +
                                " leads to /nonexistent/ttyUSB9, which does not exist");
  EXPECT_THAT(broken["fix"].get<std::string>(), HasSubstr("ln -sfn"));

  // The good port alone ends well, also after opening it as the loader does.
  const e2e::ChildResult one =
      e2e::RunCli(scratch, {"doctor", "--json", "--port", "COM1", "--open"});
  EXPECT_EQ(one.exitCode, 0) << one.out << one.err;
  const std::vector<nlohmann::json> opened = e2e::JsonLines(one.out);
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_NE(FindingOf(opened[0], "open"), nullptr);
  EXPECT_EQ((*FindingOf(opened[0], "open"))["level"], "ok");

  // A name outside the accepted range is an error in the arguments and ends with 2, while a check
  // that fails ends with 1.
  const e2e::ChildResult garbage = e2e::RunCli(scratch, {"doctor", "--port", "LPT1"});
  EXPECT_EQ(garbage.exitCode, 2);
  EXPECT_THAT(garbage.err, HasSubstr("--port takes a name COM1..COM256"));
}

TEST_F(DoctorE2eTest, UsbAdapterInAFakeSysfsAndItsUdevRules) {
  // ttyUSB0 of an FTDI adapter whose node is the simulator's line.
  const fs::path root = scratch.Path() + "/fake";
  const fs::path usb = root / "sys/devices/pci0000:00/usb1/1-1";
  // The adapter's attributes lie two levels above the tty's own directory, so the doctor has to
  // climb from ttyUSB0 past the interface 1-1:1.0 to reach idVendor in 1-1.
  const fs::path portDir = usb / "1-1:1.0/ttyUSB0";
  fs::create_directories(portDir);
  // Only the first pair spells out its type; the list's type is deduced from it and the other
  // braces convert to it. Each stream is a temporary, closed at the end of its statement, so the
  // text is on disk before the program runs.
  for (const auto& [file, text] : {std::pair<const char*, const char*>{"idVendor", "0403"},
                                   {"idProduct", "6001"},
                                   {"product", "FT232R USB UART"},
                                   {"serial", "A50285BI"}})
    std::ofstream(usb / file) << text << "\n";
  std::ofstream(portDir / "latency_timer") << "16\n";
  fs::create_directories(root / "sys/class/tty/ttyUSB0");
  // A relative target is resolved from the directory that holds the link: three steps up from
  // sys/class/tty/ttyUSB0 is sys, and from there the path goes down into devices.
  fs::create_symlink("../../../devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0",
                     root / "sys/class/tty/ttyUSB0/device");
  fs::create_directories(root / "dev");
  fs::create_symlink(sim.SlavePath(), root / "dev/ttyUSB0");
  // COM3 leads to dev/ttyUSB0, which leads on to the pseudo-terminal. The finding below must say
  // ttyUSB0, the name of the middle link and not of the final node.
  fs::create_symlink((root / "dev/ttyUSB0").string(), scratch.PortLink("COM3"));
  const e2e::ScopedEnv sysfs("QX4400_SYSFS_ROOT", (root / "sys").string());
  const e2e::ScopedEnv dev("QX4400_DEV_ROOT", (root / "dev").string());

  const e2e::ChildResult run = e2e::RunCli(scratch, {"doctor", "--json", "--port", "COM3"});
  // A latency of 16 ms is only a warning, and warnings leave the exit code at 0.
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::vector<nlohmann::json> ports = e2e::JsonLines(run.out);
  ASSERT_EQ(ports.size(), 1u) << run.out;
  const nlohmann::json* device = FindingOf(ports[0], "device");
  ASSERT_NE(device, nullptr) << ports[0];
  EXPECT_EQ((*device)["text"], "ttyUSB0: USB 0403:6001, FT232R USB UART, serial A50285BI");
  const nlohmann::json* latency = FindingOf(ports[0], "latency");
  ASSERT_NE(latency, nullptr) << ports[0];
  EXPECT_EQ((*latency)["level"], "warn");
  EXPECT_THAT((*latency)["text"].get<std::string>(), HasSubstr("16 ms"));

  const e2e::ChildResult rules = e2e::RunCli(scratch, {"doctor", "--emit-udev", "--port", "COM3"});
  EXPECT_EQ(rules.exitCode, 0) << rules.err;
  EXPECT_THAT(rules.out, HasSubstr("\nSUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", "
                                   "ATTRS{idProduct}==\"6001\", TAG+=\"uaccess\""));
  EXPECT_THAT(rules.out, HasSubstr("SYMLINK+=\"qx4400-A50285BI\""));
  EXPECT_THAT(rules.out, HasSubstr("ATTR{latency_timer}=\"1\""));

  const e2e::ChildResult notUsb = e2e::RunCli(scratch, {"doctor", "--emit-udev", "--port", "COM1"});
  EXPECT_EQ(notUsb.exitCode, 1);
  EXPECT_THAT(notUsb.err, HasSubstr("not a USB adapter"));
  // Without a port there is no adapter to describe, and the command still succeeds, printing a
  // template that names the rules file to install.
  const e2e::ChildResult templ = e2e::RunCli(scratch, {"doctor", "--emit-udev"});
  EXPECT_EQ(templ.exitCode, 0);
  EXPECT_THAT(templ.out, HasSubstr("/etc/udev/rules.d/70-qx4400-loader.rules"));
}

// USB strings a device makes up, with terminal escapes and a C1 CSI (as
// UTF-8 and as a raw byte): `ports` and `doctor` show them, the terminal
// never obeys them. The node is /dev/ptmx, a terminal that opens anywhere,
// which the fake sysfs places under a USB adapter.
TEST_F(DoctorE2eTest, UsbStringsAreShownNeverObeyed) {
  std::error_code ec;
  // With an error code canonical does not throw; on failure it returns an empty path, which also
  // differs and skips the test.
  if (fs::canonical("/dev/ptmx", ec) != "/dev/ptmx") GTEST_SKIP() << "/dev/ptmx is a link here";
  const fs::path root = scratch.Path() + "/fake/sys";
  const fs::path usb = root / "devices/pci0000:00/usb9/9-1";
  const fs::path ttyDir = usb / "9-1:1.0/ttyUSB7";
  fs::create_directories(ttyDir);
  fs::create_directories(root / "class/tty");
  fs::create_directories(root / "dev/char");
  // The literals are split because a hex escape takes in every hex digit that follows: "\x9b2J"
  // would swallow the 2, and "\x9bCH340" the C.
  for (const auto& [file, text] : {std::pair<const char*, std::string>{"idVendor", "1a86"},
                                   {"idProduct", "7523"},
                                   {"manufacturer", "\x1b]0;owned\x07QinHeng"},
                                   {"product",
                                    "\xc2\x9b"
                                    "2J\x9b"
                                    "CH340"},
                                   {"serial", "\x1b[2A"}})
    std::ofstream(usb / file) << text << "\n";
  fs::create_symlink(root / "class/tty", ttyDir / "subsystem");
  fs::create_symlink("..", ttyDir / "device");
  fs::create_symlink(ttyDir, root / "class/tty/ptmx");
  // Device number 5:2 is that of /dev/ptmx, so the node leads to the fake adapter by number as
  // well as by name.
  fs::create_symlink(ttyDir, root / "dev/char/5:2");
  fs::create_symlink("/dev/ptmx", scratch.PortLink("COM5"));
  const e2e::ScopedEnv env("QX4400_SYSFS_ROOT", root.string());
  // The two forms of the C1 byte come out differently. The UTF-8 pair c2 9b is a valid character
  // and is shown as the text \x9b, while the lone byte 9b is not valid UTF-8 and becomes the
  // replacement character, ef bf bd.
  const std::string shown =
      "\\x1b]0;owned\\x07QinHeng \\x9b2J\xef\xbf\xbd"
      "CH340, USB 1a86:7523, serial \\x1b[2A";

  const e2e::ChildResult ports = e2e::RunCli(scratch, {"ports"});
  EXPECT_EQ(ports.exitCode, 0) << ports.err;
  EXPECT_THAT(ports.out, HasSubstr("COM5\t/dev/ptmx\t" + shown + "\n"));
  EXPECT_EQ(e2e::ObeyedByte(ports.out), "");

  const e2e::ChildResult doctor = e2e::RunCli(scratch, {"doctor", "--port", "COM5"});
  EXPECT_THAT(doctor.out, HasSubstr("ok    ttyUSB7: USB 1a86:7523, \\x1b]0;owned\\x07QinHeng "
                                    "\\x9b2J\xef\xbf\xbd"
                                    "CH340, serial \\x1b[2A\n"));
  EXPECT_EQ(e2e::ObeyedByte(doctor.out), "");
  EXPECT_EQ(e2e::ObeyedByte(doctor.err), "");
  const e2e::ChildResult json = e2e::RunCli(scratch, {"doctor", "--json", "--port", "COM5"});
  EXPECT_EQ(e2e::ObeyedByte(json.out), "");
  const std::vector<nlohmann::json> reports = e2e::JsonLines(json.out);
  ASSERT_EQ(reports.size(), 1u) << json.out;
  const nlohmann::json* device = FindingOf(reports[0], "device");
  ASSERT_NE(device, nullptr) << reports[0];
  // Parsing has already undone JSON's own escaping, so the backslashes still in the text show that
  // the strings were made printable before they were encoded.
  EXPECT_EQ((*device)["text"],
            "ttyUSB7: USB 1a86:7523, \\x1b]0;owned\\x07QinHeng \\x9b2J"
            "\xef\xbf\xbd"
            "CH340, serial \\x1b[2A");
}

TEST_F(DoctorE2eTest, PortHeldByAnotherProgramNamesItsPid) {
  if (access(kFlock, X_OK) != 0) GTEST_SKIP() << "needs " << kFlock;
  e2e::CChild holder;
  // flock takes the lock, then runs sleep as its child and waits for it, so the lock's holder has
  // the pid of `holder`. With --nonblock it would give up at once instead of queueing for the
  // lock.
  ASSERT_EQ(holder.Start(kFlock, {"--nonblock", sim.SlavePath(), "sleep", "30"},
                         scratch.NewPath("flock")),
            0);
  // Held once a lock of our own is refused.
  const int fd = open(sim.SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto deadline = e2e::Deadline(10'000);
  // A flock lock belongs to the open file description, so this separate open competes with the
  // holder's. Success means the line is still free: unlock, pause and try again until the
  // deadline.
  while (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    ASSERT_LT(e2e::Clock::now(), deadline) << "flock never took the line";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Closed before the doctor looks, so that this test is not itself a program with the line open.
  close(fd);
  const std::string pid = "pid " + std::to_string(holder.Pid()) + " (flock)";

  const e2e::ChildResult doctor = e2e::RunCli(scratch, {"doctor", "--port", "COM1"});
  EXPECT_EQ(doctor.exitCode, 1) << doctor.out << doctor.err;
  EXPECT_THAT(doctor.out, HasSubstr("\nfail  " + pid + " holds its lock (flock)\n      fix: "));

  const e2e::ChildResult status = e2e::RunCli(scratch, {"status", "--port", "COM1"});
  // The same held lock gives 2 from status but 1 from doctor. The short message goes to standard
  // output, the cause and its fix to standard error.
  EXPECT_EQ(status.exitCode, 2) << status.err;
  EXPECT_THAT(status.out, HasSubstr("COM1 not available!"));
  EXPECT_THAT(status.err, HasSubstr("error: COM1 -> " + sim.SlavePath() + ": " + pid +
                                    " holds its lock (flock); fix: end that program"));

  // flock gone, its lock lives on in the descriptor its child inherited.
  holder.Signal(SIGKILL);
  holder.Wait(10'000);
  const e2e::ChildResult orphan = e2e::RunCli(scratch, {"doctor", "--port", "COM1"});
  EXPECT_EQ(orphan.exitCode, 1) << orphan.out;
  const std::string heldBy = "(gone), is still held by pid ";
  const size_t at = orphan.out.find(heldBy);
  ASSERT_NE(at, std::string::npos) << orphan.out;
  const pid_t sleeper = std::atoi(orphan.out.c_str() + at + heldBy.size());
  // The 8 is the length of " (sleep)". For pid 4242 the piece compared is 4 + 8 = 12 characters,
  // "4242 (sleep)".
  EXPECT_EQ(orphan.out.substr(at + heldBy.size(), std::to_string(sleeper).size() + 8),
            std::to_string(sleeper) + " (sleep)");
  EXPECT_GT(sleeper, 0);
  // The EXPECT above does not stop the test, so the guard is needed: atoi gives 0 when there are
  // no digits, and kill with pid 0 would signal the test's own process group.
  if (sleeper > 0) kill(sleeper, SIGKILL);
}

// The user of a fresh machine: not in the group the device belongs to.
TEST_F(DoctorE2eTest, UserOutsideTheDialoutGroupIsToldToJoinIt) {
  const group* dialout = getgrnam("dialout");
  // Root passes file permission checks, so the refusal can only be seen from another user, and
  // only root can change the device's group and switch to that user.
  if (geteuid() != 0 || access(kSetpriv, X_OK) != 0 || dialout == nullptr)
    GTEST_SKIP() << "needs root, setpriv and a dialout group to run the doctor as another user";
  // Owner root, group dialout and mode 0660 give the "crw-rw---- root:dialout" expected below,
  // with nothing left for other users.
  ASSERT_EQ(chown(sim.SlavePath().c_str(), 0, dialout->gr_gid), 0);
  ASSERT_EQ(chmod(sim.SlavePath().c_str(), 0660), 0);
  // The other user must be able to enter both folders; otherwise the run would fail on the way to
  // the port and not at the device.
  for (const std::string& dir : {scratch.Path(), scratch.PortsDir()})
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);

  // Clearing the supplementary groups keeps root's own memberships from granting access. The "--"
  // ends setpriv's options, so the rest goes to the program unchanged.
  const std::vector<std::string> asNobody{"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                          e2e::kCliPath};
  // The arguments are taken by value because the setpriv prefix is inserted in front of them. The
  // check is an EXPECT since ASSERT returns without a value, which a lambda returning a result
  // cannot do.
  auto runAsNobody = [&](std::vector<std::string> args) {
    args.insert(args.begin(), asNobody.begin(), asNobody.end());
    e2e::CChild cli;
    EXPECT_EQ(cli.Start(kSetpriv, args, scratch.NewPath("nobody")), 0);
    return cli.Wait(e2e::kCliTimeoutMs);
  };
  // getpwuid gives null where the system has no entry for this user, and the message then has to
  // name the bare uid.
  const std::string who = getpwuid(65534) ? getpwuid(65534)->pw_name : "uid 65534";
  const std::string cause =
      "permission denied: crw-rw---- root:dialout, and " + who + " is not in the dialout group";

  const e2e::ChildResult doctor = runAsNobody({"doctor", "--port", "COM1"});
  EXPECT_EQ(doctor.exitCode, 1) << doctor.out << doctor.err;
  EXPECT_THAT(doctor.out,
              HasSubstr("\nfail  " + cause +
                        "\n      fix: sudo usermod -aG dialout $USER, then log in again\n"));

  const e2e::ChildResult status = runAsNobody({"status", "--port", "COM1"});
  EXPECT_EQ(status.exitCode, 2) << status.err;
  EXPECT_THAT(status.err, HasSubstr("error: COM1 -> " + sim.SlavePath() + ": " + cause +
                                    "; fix: sudo usermod -aG dialout $USER"));
}

}  // namespace
