// qx4400-loader: the QX4400 Program Loader's window.
#include <QApplication>
#include <QComboBox>
#include <QPixmap>
#include <QProgressBar>
#include <QTimer>
#include <cstdio>
#include <string>

#include "app/resource.h"
#include "bundle/Bundle.h"
#include "gui/MainWindow.h"
#include "gui/VelProgrammerApp.h"
#include "qt/CommandLine.h"
#include "qt/JobSetup.h"
#include "qt/NoDisplay.h"
#include "qt/WindowCommandLine.h"
#include "records/Database.h"
#include "records/UnitRecord.h"
#include "serial/TerminalText.h"

namespace {
CVelProgrammerApp theApp;

constexpr const char* kHelpText =
    R"(Usage: qx4400-loader [OPTION]...
The QX4400 Program Loader's window: programs a QX4400's firmware over a serial
line and reads back its versions, voltage and tuning value.

Pick the device's port under "Communication port:" (COM1 to COM256) and press
Start to program it or Status to read it. "Automatic Update" (on by default)
programs the ATmega and then the DSP/ARM; clear it to choose ATMega or DSP/ARM
alone. Results and failures go to the window's log.

Options:
  --firmware FILE     program from this firmware bundle (.qxfw) instead of the
                      built-in images; "Firmware..." in the context menu and a
                      dropped .qxfw file load one later
  --trusted-key FILE  also trust this minisign public key (repeatable)
  --allow-unsigned    take a bundle without a valid signature, as stand-in
                      firmware (for development)
  --job FILE          run this released job (.qxjob): Start programs its
                      firmware at its address and target, whose controls stay
                      off; no unit goes beyond its quota, which the title bar
                      shows (a station quota needs --record, a line quota
                      --database)
  --job-key FILE      also trust this minisign public key for jobs (repeatable)
  --station-name NAME this computer's name among the job's stations and in the
                      record (default: the host name)
  --record FILE       append one line per unit to this file (JSON Lines; CSV
                      for a .csv name)
  --database URL      also send each record to this PostgreSQL database (a
                      connection string or URI; needs --record)
  --database-insecure allow a --database off this computer without
                      sslmode=verify-full
  --operator NAME     operator named in the record (default: the user name)
  -h, --help       display this help and exit
  -v, --version    output version information and exit

Qt's own options (such as -platform NAME or -style NAME) are also taken.
qx4400-cli does the same from the command line, for scripts and production
lines.
)";

// For the documentation: save a picture of the window after start-up, or
// (duringRun) of a run on the first listed port once it is well under way.
int SaveScreenshot(const std::string& path, bool duringRun) {
  CMainWindow window;
  window.show();
  QApplication::processEvents();
  if (duringRun) {
    auto* combo = qobject_cast<QComboBox*>(window.Control(IDC_COMBO_PORT));
    if (combo == nullptr || combo->count() == 0) return 1;
    combo->setCurrentIndex(0);
    window.Dialog().OnPortSelChange();
    window.Dialog().OnBnClickedStart();
    QProgressBar* bar = window.RunProgress();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (bar->isVisible() && bar->maximum() > 1 && bar->value() * 5 >= bar->maximum() * 2)
        QApplication::exit(0);
    });
    poll.start(20);
    QApplication::exec();
  }
  return window.grab().save(QString::fromStdString(path)) ? 0 : 1;
}

struct LoaderArguments {
  bool help = false;
  bool version = false;
  FirmwareOptions firmware;
  JobArguments job;
  std::string record;  // "" for none
  std::string database;
  bool databaseInsecure = false;
  std::string operatorName;
  std::string screenshot;     // a picture of the window after start-up
  std::string screenshotRun;  // ... or of a run under way
};

void AddLoaderOptions(CLI::App& cli, LoaderArguments& arguments) {
  cli.name("qx4400-loader");
  // The help is the text above, not the parser's.
  cli.set_help_flag();
  cli.add_flag("-h,--help", arguments.help, "display this help and exit");
  cli.add_flag("-v,--version", arguments.version, "output version information and exit");
  AddFirmwareOptions(&cli, arguments.firmware);
  AddJobOptions(&cli, arguments.job);
  cli.add_option("--record", arguments.record,
                 "append one line per unit to this file (JSON Lines; CSV for a .csv name)");
  AddDatabaseOption(&cli, arguments.database, arguments.databaseInsecure);
  cli.add_option("--operator", arguments.operatorName,
                 "operator named in the record (default: the user name)");
  // Hidden options for the documentation, not offered to users.
  cli.add_option("--screenshot", arguments.screenshot)->group("");
  cli.add_option("--screenshot-run", arguments.screenshotRun)->group("")->excludes("--screenshot");
}

// The bundle is checked before the window opens; -1, or the exit code of a
// refusal.
int LoadFirmwareOption(const FirmwareOptions& options) {
  theApp.trustedKeys = options.trustedKeys;
  theApp.allowUnsigned = options.allowUnsigned;
  if (options.bundle.empty()) return -1;
  BundleVerdict verdict = LoadTrustedBundle(options);
  for (const std::string& problem : verdict.keyProblems)
    std::fprintf(stderr, "qx4400-loader: warning: %s\n", problem.c_str());
  if (!verdict.ok) {
    std::fprintf(stderr, "qx4400-loader: %s\n", verdict.line.c_str());
    return 2;
  }
  theApp.firmware = std::move(verdict.firmware);
  return -1;
}

// The record file and the database, checked before the window opens; "" or
// the refusal.
std::string RecordOptionsRefusal(const LoaderArguments& arguments) {
  if (!arguments.database.empty()) {
    if (std::string refusal = DatabaseRefusal(arguments.database, arguments.databaseInsecure);
        !refusal.empty())
      return refusal;
    if (!TrustRefusal(arguments.database).empty())
      std::fprintf(stderr, "qx4400-loader: %s\n", InsecureWarning(arguments.database).c_str());
  }
  if (arguments.record.empty()) return "";
  const std::string problem = RecordPathProblem(arguments.record);
  return problem.empty() ? "" : "record: " + arguments.record + ": " + problem;
}

}  // namespace

int main(int argc, char** argv) {
  LoaderArguments arguments;
  CLI::App cli;
  AddLoaderOptions(cli, arguments);
  // Answered before the window system is reached, so that they also work
  // without a display.
  if (int answered = ParseWindowCommandLine(cli, argc, argv, kHelpText); answered >= 0)
    return answered;
  if (arguments.help) {
    std::fputs(kHelpText, stdout);
    return 0;
  }
  if (const std::string refusal = RecordOptionsRefusal(arguments); !refusal.empty()) {
    std::fprintf(stderr, "qx4400-loader: %s\n", refusal.c_str());
    return 2;
  }
  WindowUnitsSetup units{arguments.record, arguments.database, arguments.operatorName,
                         arguments.job.stationName, std::nullopt};
  if (!arguments.job.job.empty()) {
    // As on the command line, before the window opens.
    LoadedJob job =
        LoadCommandJob(cli, arguments.job, arguments.firmware.trustedKeys, arguments.operatorName,
                       arguments.database, arguments.record, [](const std::string& problem) {
                         std::fprintf(stderr, "qx4400-loader: warning: %s\n", problem.c_str());
                       });
    if (!job.error.empty()) {
      std::fprintf(stderr, "qx4400-loader: %s\n", job.error.c_str());
      return 2;
    }
    theApp.trustedKeys = arguments.firmware.trustedKeys;
    theApp.firmware = job.verdict.bundle.firmware;
    theApp.job = WindowJob{job.verdict.job.address,
                           TargetFromWord(job.verdict.job.target).value_or(Target::Automatic),
                           JobTitle(job.verdict.job)};
    units.job = std::move(job.verdict);
  } else if (int refused = LoadFirmwareOption(arguments.firmware); refused >= 0) {
    return refused;
  }
  if (arguments.version) {
    std::printf("qx4400-loader %s\n", kFileVersion);
    if (theApp.firmware) {
      std::printf("%s\n%s", FirmwareBundleLine(*theApp.firmware).c_str(),
                  FirmwareVersionsList(*theApp.firmware, "\n").c_str());
    }
    return 0;
  }
  if (int refused = GuardDisplay("qx4400-loader", argc, argv); refused >= 0) return refused;
  QApplication app(argc, argv);
  if (!arguments.screenshot.empty()) return SaveScreenshot(arguments.screenshot, false);
  if (!arguments.screenshotRun.empty()) return SaveScreenshot(arguments.screenshotRun, true);
  if (units.job || !units.recordPath.empty()) theApp.units = std::move(units);
  theApp.InitInstance();
  return 0;
}
