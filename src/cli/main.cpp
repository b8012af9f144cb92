// qx4400-cli: the loader without a window. Each port is a PortSession, as
// behind the window and the station: the same texts, timers and limits; only
// the view differs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Version.h"
#include "cli/BundleCommand.h"
#include "cli/CliView.h"
#include "cli/Commands.h"
#include "cli/DashboardCommand.h"
#include "cli/Doctor.h"
#include "cli/JobCommand.h"
#include "cli/JobReport.h"
#include "cli/RecordsCommand.h"
#include "doctor/PortAccess.h"
#include "doctor/PortDoctor.h"
#include "firmware/Firmware.h"
#include "firmware/FirmwareSet.h"
#include "line/FileRecorder.h"
#include "line/UnitRun.h"
#include "options/Typos.h"
#include "programming/RunText.h"
#include "qt/QtLineLoop.h"
#include "qt/StationConfig.h"
#include "records/Database.h"
#include "records/Outbox.h"
#include "records/RecordFromRun.h"
#include "records/Serials.h"
#include "serial/PortNames.h"
#include "serial/SerialDevice.h"
#include "serial/TerminalText.h"
#include "session/AddressText.h"
#include "session/PortSession.h"

namespace {

// How long the last queued frame may take to be written at the end.
constexpr std::chrono::milliseconds kLastSendLimit{2000};

std::string VersionText() {
  std::string text = std::string("qx4400-cli ") + kProgramVersion + "\nbuilt-in firmware:";
  for (int generation : {1, 2}) {
    std::string name = std::string(GenerationName(generation)) + ":";
    name.resize(std::max(name.size(), sizeof "QX4400 V2:" - 1), ' ');
    text += "\n  " + name + "  " + GenerationVersions(FirmwareSet::Builtin(), generation, "  ");
  }
  if (BuiltinFirmwareIsStandIn()) text += std::string("\n  (") + kTextStandIn + ")";
  return text;
}

int ListPorts() {
  const PortMap map = CurrentPortMap();
  const DoctorRoots roots = DoctorRootsFromEnvironment();
  const std::vector<PortInfo> listed = ListablePorts(map, roots.sysfs);
  std::vector<int> openable;
  for (const PortInfo& port : listed) openable.push_back(port.number);
  // Ports a station or another program holds exist all the same.
  const std::vector<HeldPort> held = FindHeldPorts(map, roots, openable);
  std::vector<std::pair<int, std::string>> rows;
  // Columns split by TAB: a TAB or a control in a name or a USB string is shown escaped.
  for (const PortInfo& port : listed)
    rows.emplace_back(port.number, port.name + "\t" + TerminalText(port.devicePath) + "\t" +
                                       TerminalText(port.description));
  for (const HeldPort& port : held)
    rows.emplace_back(port.number, port.name + "\t" + TerminalText(port.devicePath) + "\t" +
                                       TerminalText(HeldPortText(port)));
  std::sort(rows.begin(), rows.end());
  for (const auto& row : rows) std::printf("%s\n", row.second.c_str());
  // An empty list must not look like an answer.
  const std::string denied = DeniedPortsNote(FindDeniedPorts(map, roots));
  if (!held.empty()) std::fprintf(stderr, "%s\n", HeldPortsNote(held.size()).c_str());
  if (!denied.empty())
    std::fprintf(stderr, "warning: %s\n", denied.c_str());
  else if (listed.empty() && held.empty())
    std::fprintf(stderr, "No serial ports found.\n");
  return EXIT_RUN_OK;
}

void Warn(const std::string& problem) { std::fprintf(stderr, "warning: %s\n", problem.c_str()); }

// Says why a port could not be opened, where the system can tell.
std::string PortProblem(const std::string& port, int openError) {
  return OpenFailureVerdict(port, CurrentPortMap(), DoctorRootsFromEnvironment(), openError);
}

// The records of a serial this command can see: its record file and the
// database (briefly; one that cannot be asked leaves it to the record).
std::vector<nlohmann::ordered_json> EarlierAttempts(const std::string& serial,
                                                    const std::string& record,
                                                    const std::string& database) {
  std::vector<nlohmann::ordered_json> records;
  if (!record.empty())
    for (const OutboxLine& line : ReadOutbox(record, 0).lines)
      if (line.record.is_object()) records.push_back(line.record);
  if (!database.empty()) {
    Database db(database);
    db.SetTimeLimit(std::min(DatabaseTimeLimit(), std::chrono::milliseconds(2000)));
    std::string error = db.Connect();
    if (error.empty()) error = db.FetchSerial(serial, records);
    if (!error.empty())
      std::fprintf(stderr,
                   "warning: %s: the database could not be asked whether %s passed "
                   "before: %s\n",
                   db.Name().c_str(), TerminalText(serial).c_str(), error.c_str());
  }
  return records;
}

struct RunRequest {
  bool status = false;
  std::vector<std::string> ports;
  std::string address = "1";
  std::string target = TargetWord(Target::Automatic);
  bool allowStandIn = false;
  bool standInChecked = false;  // every port was found a simulated device just now
  bool queryFirst = false;
  std::string record;
  std::string operatorName;
  std::vector<std::string> serials;  // as given
  std::vector<std::pair<std::string, std::string>> serialOfPort;
  std::string database;
  bool databaseInsecure = false;
  CliOptions options;
  FirmwareOptions firmware;
  std::shared_ptr<const FirmwareSet> firmwareSet;
  JobArguments job;
  std::optional<JobVerdict> jobVerdict;  // checked before any port opens
};

// One port's unit: its own view, timers and session, on the shared loop.
struct PortRun {
  std::string port;
  std::unique_ptr<CliView> view;
  std::unique_ptr<TimerHost> timers;
  std::unique_ptr<PortSession> session;
  std::unique_ptr<UnitRun> unit;
};

// The end of a command refused before any unit started.
UnitEnd UsageError(const std::string& text, const std::string& reason = "",
                   const std::string& fix = "") {
  UnitEnd end;
  end.outcome = "usage-error";
  end.exitCode = EXIT_USAGE;
  end.text = text;
  end.reason = reason;
  end.fix = fix;
  return end;
}

// The command's exit code from the ports' codes: any failed run fails it;
// usage and port problems alone give 2.
int CombinedExit(const std::vector<int>& codes) {
  if (codes.size() == 1) return codes[0];
  bool failed = false, usage = false;
  for (int code : codes) {
    if (code == EXIT_SIGINT || code == EXIT_SIGTERM || code == EXIT_SIGHUP) return code;
    failed = failed || code == EXIT_RUN_FAILED;
    usage = usage || code == EXIT_USAGE;
  }
  return failed ? EXIT_RUN_FAILED : usage ? EXIT_USAGE : EXIT_RUN_OK;
}

int Run(int argc, char** argv, const RunRequest& request) {
  QCoreApplication app(argc, argv);
  QtLineLoop loop;
  const PortMap map = CurrentPortMap();  // read once
  const bool several = request.ports.size() > 1;
  std::unique_ptr<MultiBoard> board;
  if (several && request.options.interactive && !request.options.quiet && !request.options.json)
    board = std::make_unique<MultiBoard>(stderr);
  const auto wallStart = std::chrono::steady_clock::now();
  // The central store is fed once for the command, after every port closed.
  std::unique_ptr<FileRecorder> recorder;
  if (!request.status && !request.record.empty())
    recorder = std::make_unique<FileRecorder>(request.record);

  // A job's settings, and the slots of its quota for these units.
  StationOptions jobOptions;
  jobOptions.recordPath = request.record;
  jobOptions.database = request.database;
  jobOptions.stationName = StationNameOr(request.job.stationName);
  if (request.jobVerdict) ApplyJob(*request.jobVerdict, request.job.stationName, jobOptions);
  std::unique_ptr<JobQuota> quota;
  if (jobOptions.leaseStore) {
    quota = std::make_unique<JobQuota>(jobOptions.leaseStore(), jobOptions.quotaView,
                                       static_cast<int>(request.ports.size()), loop.Ui(), nullptr);
    if (const std::string error = quota->ReserveNow(static_cast<int>(request.ports.size()));
        !error.empty())
      std::fprintf(stderr, "error: quota: %s\n", error.c_str());
    if (!request.options.quiet) std::fprintf(stderr, "%s\n", quota->Text().c_str());
  }

  std::vector<std::unique_ptr<PortRun>> runs;
  size_t ended = 0;
  for (const std::string& port : request.ports) {
    auto run = std::make_unique<PortRun>();
    PortRun& r = *run;
    r.port = port;
    CliOptions options = request.options;
    if (several) options.label = port;
    r.view = std::make_unique<CliView>(options, stdout, stderr, board.get());
    r.timers = loop.NewTimers([&r](unsigned id) { r.session->OnTimer(id); });
    SessionSetup setup;
    setup.ports = map;
    setup.link = loop.NewLink(map);
    setup.explainOpenFailure = false;  // said on standard error instead
    setup.firmware = request.firmwareSet;
    // Refused before any run without --allow-stand-in; checked once for
    // every port (a walk through every process each).
    setup.allowStandIn = request.allowStandIn || request.standInChecked;
    r.session = std::make_unique<PortSession>(*r.view, *r.timers, loop.Ui(), std::move(setup));
    UnitPlan plan;
    plan.port = port;
    plan.address = AddressFromText(request.address).value_or(1);  // checked before
    plan.target = TargetFromWord(request.target).value_or(Target::Automatic);
    plan.statusOnly = request.status;
    plan.queryFirst = request.queryFirst;
    plan.recordPath = request.record;
    plan.operatorName = request.operatorName;
    for (const auto& [named, serial] : request.serialOfPort)
      if (named == port) plan.serial = serial;
    plan.station = jobOptions.stationName;
    plan.job = jobOptions.job;
    plan.quotaSlots = quota.get();
    r.unit = std::make_unique<UnitRun>(
        *r.session, loop, std::move(plan), recorder.get(), [&, runPtr = &r](const UnitEnd& end) {
          if (!end.recordProblem.empty()) runPtr->view->Error(end.recordProblem);
          runPtr->view->End(end);
          if (++ended < runs.size()) return;
          std::vector<int> codes;
          for (const auto& each : runs)
            codes.push_back(each->view->exitCode.value_or(EXIT_RUN_FAILED));
          QCoreApplication::exit(CombinedExit(codes));
        });

    // The firmware banner: once per command, for every port (no port name),
    // and not at all with --quiet.
    r.view->muteLog = request.options.quiet || !runs.empty();
    r.view->unlabelled = true;
    r.session->LogFirmwareBanner();
    r.view->muteLog = false;
    r.view->unlabelled = false;
    runs.push_back(std::move(run));
  }
  if (board) board->Draw();

  // SIGINT, SIGTERM and SIGHUP end the runs from the event loop, not from
  // the handler.
  SignalWatch signalWatch([&](int signo) {
    for (auto& r : runs) {
      if (r->unit->Ended()) continue;
      r->view->Error(std::string("interrupted by ") + SignalName(signo) +
                     ": the run was stopped and the port closed");
      r->unit->Interrupt("interrupted", "interrupted", ExitCodeForSignal(signo));
    }
  });
  if (!signalWatch.Ok()) return EXIT_RUN_FAILED;

  QTimer::singleShot(0, [&] {
    for (auto& r : runs) r->unit->Start();
  });
  int code = app.exec();

  for (auto& r : runs) {
    // A unit can end right after queuing its last frame (the end marker of
    // an ATmega-only run goes out while the port stays open).
    r->session->Link().WaitSent(kLastSendLimit);
    if (r->view->exitCode == EXIT_USAGE && !request.options.json)
      r->view->Error(PortProblem(r->port, r->session->LastOpen().error));
    r->unit.reset();
    r->session.reset();  // closes the port and waits for its thread
    r->view->Finish();
  }
  if (quota) quota->Finish();  // the slots left unused go back
  if (!request.database.empty()) {
    PushAfterProgram(request.record, request.database, SignalStopFd());
    // A signal while the record was handed over ends the program as any signal does.
    if (CaughtSignal() != 0) code = ExitCodeForSignal(CaughtSignal());
  }
  if (several) {
    int passed = 0, failed = 0;
    for (auto& r : runs) (r->view->exitCode == EXIT_RUN_OK ? passed : failed)++;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    if (request.options.json) {
      std::printf("%s\n",
                  nlohmann::json{
                      {"event", "summary"}, {"passed", passed}, {"failed", failed}, {"exit", code}}
                      .dump()
                      .c_str());
      std::fflush(stdout);
    } else {
      std::fprintf(stderr, "passed %d, failed %d, wall time %.1f s\n", passed, failed, wall);
    }
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "error: standard output could not be written\n");
    if (code == EXIT_RUN_OK) code = EXIT_RUN_FAILED;
  }
  return code;
}

}  // namespace

namespace {

bool AddressValid(const std::string& text) { return AddressFromText(text).has_value(); }

bool ValidPortArgument(const std::string& port) {
  return ComNumber(port) != 0 || (!port.empty() && port[0] == '/');
}

// Says which --port is no port name, if one is not.
bool PortArgumentsValid(const std::vector<std::string>& ports) {
  for (const std::string& port : ports)
    if (!ValidPortArgument(port)) {
      std::fprintf(
          stderr,
          "error: --port takes a name COM1..COM256 or an absolute device path, not \"%s\"\n",
          port.c_str());
      return false;
    }
  return true;
}

// Two names for one device would make two runs fight over one line; the
// second would only find the first one's lock.
bool PortsDistinct(const std::vector<std::string>& ports) {
  const PortMap map = CurrentPortMap();
  std::vector<std::pair<std::string, dev_t>> seen;
  for (const std::string& port : ports) {
    const std::string path = PortDevicePath(port, map);
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    for (const auto& [name, device] : seen)
      if (device == st.st_rdev) {
        std::fprintf(stderr, "error: %s and %s are the same device\n", name.c_str(), port.c_str());
        return false;
      }
    seen.emplace_back(port, st.st_rdev);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{
      "QX4400 Program Loader, command line: programs a QX4400's firmware and reads its status."};
  cli.set_version_flag("--version", VersionText());
  cli.require_subcommand(1);

  RunRequest request;
  auto* ports = cli.add_subcommand(
      "ports",
      "List the ports that can be opened: COMn<TAB>device<TAB>description (each is opened and "
      "closed to test it, which raises DTR and resets some boards); a port another program "
      "holds as COMn<TAB>device<TAB>in use by PID (program)");
  auto* program = cli.add_subcommand("program", "Program the device, as Start does");
  auto* status = cli.add_subcommand(
      "status", "Read the device's versions, voltage and tuning, as Status does");
  StationRequest station;
  auto* stationCommand = cli.add_subcommand(
      "station",
      "Production station: program each unit once as it is connected, record and count it, "
      "until stopped (Ctrl-C)");
  AddStationOptions(stationCommand, station);
  // The window waits for a record file to be chosen; the command line cannot.
  stationCommand->get_option("--record")->required();
  const std::shared_ptr<StationConfig> stationConfig = AttachStationConfig(cli, stationCommand);
  stationCommand->footer(
      "--config FILE reads these options from a file: key = value, the option names without "
      "dashes, lists for repeatable options; the command line overrides it "
      "(/etc/qx4400-loader/station.conf is the service's)");
  CLI::Option* configOption = stationConfig->Option();
  for (CLI::App* sub : {program, status}) {
    sub->add_option(
           "--port", request.ports,
           "COM1..COM256, or an absolute device path; repeat it for several devices at once")
        ->required();
    sub->add_option("--address", request.address, "device address, 0..255")->capture_default_str();
    sub->add_flag("--quiet", request.options.quiet, "only the log and errors");
    sub->add_flag("--json", request.options.json,
                  "one JSON object per line: log, status, progress, end");
    AddFirmwareOptions(sub, request.firmware);
  }
  BundleCommandRequest bundleRequest;
  const BundleCommands bundle = AddBundleCommand(cli, bundleRequest);
  JobCommandRequest jobRequest;
  const JobCommands job = AddJobCommand(cli, jobRequest);
  DoctorRequest doctorRequest;
  auto* doctor = AddDoctorCommand(cli, doctorRequest);
  RecordsRequest recordsRequest;
  const RecordsCommands records = AddRecordsCommand(cli, recordsRequest);
  JobRecordsRequest jobRecordsRequest;
  const JobRecordsCommands jobRecords = AddJobRecordsCommands(records.records, jobRecordsRequest);
  DashboardRequest dashboardRequest;
  CLI::App* dashboard = AddDashboardCommand(cli, dashboardRequest);
  AddTargetOption(program, request.target);
  AddJobOptions(program, request.job);
  program->add_option("--record", request.record,
                      "append one line per unit to this file (JSON Lines; CSV for a .csv name)");
  AddDatabaseOption(program, request.database, request.databaseInsecure);
  program->add_option("--operator", request.operatorName,
                      "operator named in the record (default: the user name)");
  program->add_option("--serial", request.serials,
                      "the unit's serial number for its record: SN with one --port, "
                      "PORT=SN for each of several (COM3=SN10004711)");
  program->add_flag("--query-first", request.queryFirst,
                    "read the device's versions before programming, for the record");
  program->add_flag("--allow-stand-in", request.allowStandIn,
                    "with the stand-in firmware of a test build, program a port that is not a "
                    "simulated device (pseudo-terminal) all the same");

  if (const int answered = AnswerBundleVersion(argc, argv, VersionText()); answered >= 0)
    return answered;
  if (const std::string mistake = FindTypingMistake(cli, argc, argv); !mistake.empty()) {
    std::fprintf(stderr, "error: %s\nRun with --help for more information.\n", mistake.c_str());
    return EXIT_USAGE;
  }
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (const std::string located = stationConfig->Locate(e, argc, argv); !located.empty()) {
      std::fprintf(stderr, "error: %s\n", located.c_str());
      return EXIT_USAGE;
    }
    const int code = cli.exit(e);
    return code == 0 ? EXIT_RUN_OK : EXIT_USAGE;
  }

  station.options.quiet = station.quiet;
  station.options.json = station.json;

  if (configOption->count() > 0 && !stationCommand->parsed()) {
    std::fprintf(stderr, "error: --config is for qx4400-cli station\n");
    return EXIT_USAGE;
  }
  if (ports->parsed()) return ListPorts();
  if (bundle.bundle->parsed()) return RunBundleCommand(bundle, bundleRequest);
  if (job.job->parsed()) return RunJobCommand(job, jobRequest);
  if (const int code = RunJobRecords(jobRecords, jobRecordsRequest); code >= 0) return code;
  if (records.records->parsed()) return RunRecords(records, recordsRequest);
  if (dashboard->parsed()) return RunDashboard(dashboardRequest);
  // The first thing to say, before any banner.
  const std::string& address = stationCommand->parsed() ? station.address : request.address;
  if ((stationCommand->parsed() || program->parsed() || status->parsed()) &&
      !AddressValid(address)) {
    const std::string text = kTextAddressOption;
    const CliOptions& options = stationCommand->parsed() ? station.options : request.options;
    if (!options.json) {
      std::fprintf(stderr, "error: %s\n", text.c_str());
      return EXIT_USAGE;
    }
    CliView view(options, stdout, stderr);
    view.Error(text);
    view.End(UsageError(text, text));
    return EXIT_USAGE;
  }
  if (stationCommand->parsed()) {
    if (!PortArgumentsValid(station.ports) || !PortsDistinct(station.ports) ||
        !DatabaseOptionValid(station.database, station.databaseInsecure))
      return EXIT_USAGE;
    if (!station.job.job.empty()) {
      const LoadedJob job =
          LoadCommandJob(*stationCommand, station.job, station.firmware.trustedKeys,
                         station.operatorName, station.database, station.record, Warn);
      if (!job.error.empty()) {
        std::fprintf(stderr, "error: %s\n", job.error.c_str());
        return EXIT_USAGE;
      }
      station.jobVerdict = job.verdict;
      station.options.interactive = isatty(STDERR_FILENO) != 0;
      return RunStation(argc, argv, station);
    }
    const LoadedFirmware loaded = LoadFirmwareOptions(station.firmware);
    if (!loaded.error.empty()) {
      std::fprintf(stderr, "error: %s\n", loaded.error.c_str());
      return EXIT_USAGE;
    }
    station.firmwareSet = loaded.set;
    station.options.interactive = isatty(STDERR_FILENO) != 0;
    return RunStation(argc, argv, station);
  }
  if (doctor->parsed()) {
    if (doctorRequest.service) return RunServiceDoctor(doctorRequest.serviceSetup);
    if (!PortArgumentsValid(doctorRequest.ports)) return EXIT_USAGE;
    return RunDoctor(doctorRequest);
  }
  request.status = status->parsed();
  if (!PortArgumentsValid(request.ports) ||
      !DatabaseOptionValid(request.database, request.databaseInsecure))
    return EXIT_USAGE;
  for (const std::string& port : request.ports) {
    if (std::count(request.ports.begin(), request.ports.end(), port) > 1) {
      std::fprintf(stderr, "error: --port %s is named twice\n", port.c_str());
      return EXIT_USAGE;
    }
  }
  if (!PortsDistinct(request.ports)) return EXIT_USAGE;
  if (const std::string problem =
          SerialsForPorts(request.serials, request.ports, request.serialOfPort);
      !problem.empty()) {
    std::fprintf(stderr, "error: %s\n", problem.c_str());
    return EXIT_USAGE;
  }
  request.options.interactive = isatty(STDERR_FILENO) != 0;
  // The record must be writable before any device is touched.
  if (!request.status && !request.record.empty()) {
    if (const std::string problem = RecordPathProblem(request.record); !problem.empty()) {
      const std::string text = "record: " + request.record + ": " + problem;
      CliView view(request.options, stdout, stderr);
      view.Error(text);
      view.End(UsageError(text));
      view.Finish();
      return EXIT_USAGE;
    }
  }
  if (program->parsed() && !request.job.job.empty()) {
    // The job, checked before any port is opened, gives the settings.
    LoadedJob job = LoadCommandJob(*program, request.job, request.firmware.trustedKeys,
                                   request.operatorName, request.database, request.record, Warn);
    if (const std::string& refusal = job.error; !refusal.empty()) {
      CliView view(request.options, stdout, stderr);
      view.Error(refusal);
      view.End(UsageError(refusal));
      view.Finish();
      return EXIT_USAGE;
    }
    request.target = job.verdict.job.target;
    request.address = std::to_string(job.verdict.job.address);
    request.queryFirst = job.verdict.job.queryFirst;
    request.firmwareSet = job.verdict.bundle.firmware;
    request.jobVerdict = std::move(job.verdict);
    if (!request.options.quiet)
      std::fprintf(stderr, "%s\n", JobTitle(request.jobVerdict->job).c_str());
    // The job's serial rules, each unit refused before any port opens.
    const Job& running = request.jobVerdict->job;
    const SerialRules rules{running.serial.required, running.serial.pattern, running.serial.rework};
    for (const std::string& port : request.ports) {
      std::optional<std::string> serial;
      for (const auto& [named, given] : request.serialOfPort)
        if (named == port) serial = given;
      std::vector<nlohmann::ordered_json> earlier;
      if (serial && !rules.rework)
        earlier = EarlierAttempts(*serial, request.record, request.database);
      if (const std::string refusal = SerialRefusal(serial, port, rules, running.jobId, earlier,
                                                    IsoUtc(EpochNow()).substr(0, 10));
          !refusal.empty()) {
        CliView view(request.options, stdout, stderr);
        view.Error(port + ": " + refusal);
        view.End(UsageError(port + ": " + refusal));
        view.Finish();
        return EXIT_USAGE;
      }
    }
    return Run(argc, argv, request);
  }
  // The bundle is checked before any port is opened.
  const LoadedFirmware loaded = LoadFirmwareOptions(request.firmware);
  if (!loaded.error.empty()) {
    CliView view(request.options, stdout, stderr);
    view.Error(loaded.error);
    view.End(UsageError(loaded.error));
    view.Finish();
    return EXIT_USAGE;
  }
  request.firmwareSet = loaded.set;
  if (!request.status && !request.allowStandIn) {
    for (const std::string& text : StandInWarningsFor(
             loaded.set ? *loaded.set : FirmwareSet::Builtin(), request.ports, CurrentPortMap())) {
      if (text.empty()) continue;
      CliView view(request.options, stdout, stderr);
      view.Error(text);
      view.End(UsageError(text, text, kTextStandInFix));
      view.Finish();
      return EXIT_USAGE;
    }
    request.standInChecked = true;
  }
  return Run(argc, argv, request);
}
