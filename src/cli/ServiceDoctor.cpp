/*
 * Examines the station service's set-up step by step and turns each answer into a finding, which
 * RunServiceDoctor prints and sums up in its exit code. File access is worked out from the
 * account's ids and the mode bits, so the doctor need not run as the service's user. The config is
 * parsed with the station command's own options, and the record, device and database checks run
 * only when that parse succeeded, because they use the values it filled in.
 */
#include "cli/ServiceDoctor.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "cli/Commands.h"
#include "doctor/PortDoctor.h"
#include "qt/StationConfig.h"
#include "records/Database.h"
#include "serial/TerminalText.h"

namespace {

// The char-<class> entries of the unit's DeviceAllow=, as /proc/devices names them.
const std::set<std::string> kAllowedClasses{"ttyS",   "ttyUSB", "usb_serial",
                                            "ttyACM", "ttyAMA", "pts"};

// The ids that decide file access. The groups include the primary one, since getgrouplist adds the
// gid it is given.
struct Account {
  bool exists = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Looks the user up in the system's account database and copies what it needs at once, because
// getpwnam returns storage that a later lookup may overwrite. An unknown name gives an account
// with exists false.
Account AccountOf(const std::string& name) {
  Account account;
  const passwd* entry = getpwnam(name.c_str());
  if (entry == nullptr) return account;
  account.exists = true;
  account.uid = entry->pw_uid;
  account.gid = entry->pw_gid;
  // count goes in as the room in the list and comes back as the number of groups, so a user in 3
  // groups leaves 3 and the list is cut to that below.
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // Too small a list says how many there are: ask again with room for all.
  if (getgrouplist(name.c_str(), entry->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    // If the second call fails too, the list ends up empty rather than half filled.
    if (getgrouplist(name.c_str(), entry->pw_gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<size_t>(count));
  account.groups = groups;
  return account;
}

// What `account` may do with the file, from its mode alone (root may do anything).
bool Allows(const Account& account, const struct stat& st, mode_t ownerBit) {
  if (account.uid == 0) return true;
  // Exactly one class of bits decides, as in the kernel: owner, else group, else others. With mode
  // 0604 a member of the file's group is refused, although others may read.
  if (st.st_uid == account.uid) return (st.st_mode & ownerBit) != 0;
  // The caller passes the owner's bit and the rest follow by shifting: S_IRUSR is 0400, the
  // group's bit 0040 and the others' bit 0004.
  const mode_t groupBit = ownerBit >> 3;
  if (std::find(account.groups.begin(), account.groups.end(), st.st_gid) != account.groups.end())
    return (st.st_mode & groupBit) != 0;
  return (st.st_mode & (ownerBit >> 6)) != 0;
}

// The driver of a character device's major number, from /proc/devices.
std::string CharDriver(const std::string& procRoot, unsigned major) {
  std::ifstream devices(procRoot + "/devices");
  std::string line;
  // Block and character devices number their majors separately, so the same number can stand in
  // both sections; only lines under the character heading may match.
  bool character = false;
  while (std::getline(devices, line)) {
    if (line.rfind("Character devices:", 0) == 0)
      character = true;
    else if (line.rfind("Block devices:", 0) == 0)
      character = false;
    else if (character) {
      std::istringstream fields(line);
      unsigned number = 0;
      std::string name;
      // A blank line or one without a number fails the extraction and is passed over. With no
      // match the function returns "", which is in no allowed class.
      if (fields >> number >> name && number == major) return name;
    }
  }
  return "";
}

}  // namespace

std::vector<ServiceFinding> CheckService(const ServiceDoctorRequest& request) {
  std::vector<ServiceFinding> findings;
  // Every finding goes through here, so callers can always pass a fix: it is dropped when the
  // check is ok.
  auto add = [&](std::string check, bool ok, std::string text, std::string fix) {
    findings.push_back({std::move(check), ok, std::move(text), ok ? "" : std::move(fix)});
  };
  const std::string& user = request.user;

  const Account account = AccountOf(user);
  add("user", account.exists,
      account.exists ? "the service's user " + user + " exists"
                     : "there is no user " + user + " for the service to run as",
      "reinstall the package (apt-get install --reinstall qx4400-loader), which makes it");
  const group* dialout = getgrnam("dialout");
  // Both guards come first because dialout is null on a system without that group.
  const bool inDialout = account.exists && dialout != nullptr &&
                         std::find(account.groups.begin(), account.groups.end(), dialout->gr_gid) !=
                             account.groups.end();
  add("groups", inDialout,
      inDialout ? user + " is in dialout, which owns the serial ports"
                : user + " is not in dialout: the serial ports will refuse it",
      "sudo adduser " + user + " dialout");

  // The config: readable by the user, and taken by the station.
  struct stat configStat {};
  const bool configThere = stat(request.config.c_str(), &configStat) == 0;
  const bool configReadable = configThere && Allows(account, configStat, S_IRUSR);
  add("config readable", configReadable,
      !configThere     ? request.config + " is not there"
      : configReadable ? request.config + " is readable by " + user
                       : request.config + " is not readable by " + user,
      configThere ? "sudo chmod o+r " + request.config + " (or chgrp " + user + " and g+r)"
                  : "reinstall the package, or copy the commented example from it");

  StationRequest station;
  // This text doubles as the gate for the later checks: it starts non-empty, so a missing config
  // skips the record, devices and database, and it is cleared only when there is a file to parse.
  std::string configProblem = "not read";
  if (configThere) {
    configProblem.clear();
    CLI::App cli;
    CLI::App* command = cli.add_subcommand("station");
    AddStationOptions(command, station);
    // The record is made mandatory here, so a config that leaves it out is reported as a parse
    // error.
    command->get_option("--record")->required();
    const std::shared_ptr<StationConfig> config = AttachStationConfig(cli, command);
    // The command line is built as if typed, so the file passes through the same parser as a real
    // start. The strings in args must outlive argv, which only points into them.
    const std::vector<std::string> args{"qx4400-cli", "station", "--config", request.config};
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    try {
      cli.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
      // Locate is asked first for a message; the parser's own text stands in when it has none.
      configProblem = config->Locate(e, static_cast<int>(argv.size()), argv.data());
      if (configProblem.empty()) configProblem = e.what();
    }
    if (configProblem.empty()) {
      std::string refused;
      // Options that parse one by one can still be refused when turned into a station's options,
      // so this second step runs only after a clean parse.
      if (!StationOptionsFrom(station, refused)) configProblem = refused;
    }
    add("config valid", configProblem.empty(),
        configProblem.empty() ? "the station takes " + request.config : TerminalText(configProblem),
        "correct that line; qx4400-cli doctor --service checks it again");
  }

  // The state folder: systemd makes it at the first start; once there it
  // must be the user's.
  struct stat stateStat {};
  // A folder that is not there is a pass, not a failure: before the first start that is the normal
  // state.
  if (stat(request.stateDir.c_str(), &stateStat) != 0) {
    add("state folder", true,
        request.stateDir + " is not there yet; systemd makes it for " + user +
            " at the first start",
        "");
  } else {
    const bool writable = S_ISDIR(stateStat.st_mode) && Allows(account, stateStat, S_IWUSR);
    add("state folder", writable,
        writable ? request.stateDir + " is writable by " + user
                 : request.stateDir + " is not writable by " + user,
        "sudo chown -R " + user + ": " + request.stateDir);
  }
  if (configProblem.empty() && !station.record.empty()) {
    // ProtectSystem=strict: everything else is read-only to the service.
    const std::string prefix = request.stateDir + "/";
    const bool inside = station.record.rfind(prefix, 0) == 0;
    add("record", inside,
        inside ? "the record " + station.record + " is in the state folder"
               : "the record " + TerminalText(station.record) + " is outside " + request.stateDir +
                     ", which is the only folder the service may write",
        "record = \"" + prefix + "units.jsonl\" in " + request.config);
  }

  // Devices: the service sees only the tty classes its unit allows.
  if (configProblem.empty()) {
    const PortMap map = CurrentPortMap();
    // The roots come from the environment, so the /proc that CharDriver reads can be pointed at
    // another folder.
    const DoctorRoots roots = DoctorRootsFromEnvironment();
    if (station.ports.empty())
      add("devices", true,
          "no port named: every USB serial adapter that appears (ttyUSB, ttyACM), which the unit "
          "allows",
          "");
    for (const std::string& port : station.ports) {
      const std::string device = PortDevicePath(port, map);
      struct stat st {};
      // The order matters: an empty path is not looked up, and st is read only after stat has
      // filled it. A path that exists but is no character device is reported the same way.
      if (device.empty() || stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        add("device " + port, false,
            port + ": " + (device.empty() ? "no device" : TerminalText(device) + " is not there"),
            "plug the adapter in, or correct port = in " + request.config +
                " (qx4400-cli doctor --port " + port + " says more)");
        // Without a device there is no major number to look up, so the driver and access checks
        // are skipped for this port and the next one is taken.
        continue;
      }
      // st_rdev is the number of the device itself; st_dev would be that of the filesystem holding
      // the node.
      const std::string driver = CharDriver(roots.proc, major(st.st_rdev));
      const bool allowed = kAllowedClasses.count(driver) != 0;
      // A serial port needs both directions. The unit's device policy and the file's mode are
      // separate barriers, so passing one does not help with the other; the finding names the
      // policy first when both fail.
      const bool open = Allows(account, st, S_IRUSR) && Allows(account, st, S_IWUSR);
      add("device " + port, allowed && open,
          port + ": " + TerminalText(device) + " (" + (driver.empty() ? "?" : driver) + ")" +
              (!allowed ? " is not in a tty class the unit's DevicePolicy allows"
               : open   ? " is allowed and open to " + user
                        : " is not readable and writable by " + user),
          !allowed ? "add DeviceAllow=char-" + driver +
                         " rw in a drop-in (sudo systemctl edit qx4400-station)"
                   : "sudo adduser " + user +
                         " dialout, or a udev rule (qx4400-cli doctor "
                         "--emit-udev --port " +
                         port + ")");
    }
  }

  // The database, with the TLS it requires.
  if (configProblem.empty() && !station.database.empty()) {
    // The connection string is judged before any connection is tried, so one that is refused never
    // reaches the server. Both outcomes print the string through RedactedConnInfo.
    std::string problem = DatabaseRefusal(station.database, station.databaseInsecure);
    if (problem.empty()) {
      Database database(station.database);
      problem = database.Connect();
    }
    add("database", problem.empty(),
        problem.empty() ? "reached " + RedactedConnInfo(station.database)
                        : RedactedConnInfo(station.database) + ": " + TerminalText(problem),
        "check the server, sslmode=verify-full with its certificate (sslrootcert=), and the "
        "password in " +
            request.stateDir + "/.pgpass");
  }
  return findings;
}

// Prints a line per finding and a second line with the fix for each that failed. One failure is
// enough for exit code 1, but the rest are still printed, so a single run shows all there is to
// mend.
int RunServiceDoctor(const ServiceDoctorRequest& request) {
  bool failed = false;
  for (const ServiceFinding& f : CheckService(request)) {
    std::printf("%-4s %s: %s\n", f.ok ? "ok" : "FAIL", f.check.c_str(), f.text.c_str());
    if (!f.ok) {
      std::printf("     fix: %s\n", f.fix.c_str());
      failed = true;
    }
  }
  std::fflush(stdout);
  return failed ? 1 : 0;
}
