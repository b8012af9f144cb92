// qx4400-station: the production station's window.
#include <signal.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QSettings>
#include <QTimer>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "Version.h"
#include "bundle/Bundle.h"
#include "qt/CommandLine.h"
#include "qt/NoDisplay.h"
#include "qt/SerialFeed.h"
#include "qt/SignalWatch.h"
#include "qt/WindowCommandLine.h"
#include "records/Database.h"
#include "station/StationWindow.h"

namespace {

constexpr int EXIT_RUN_OK = 0;
constexpr int EXIT_RUN_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct WindowArguments : StationArguments {
  bool arm = false;
  // For the documentation: a picture of the window once this many units are done.
  std::string screenshot;
  int screenshotUnits = 1;
};

void AddWindowOptions(CLI::App& cli, WindowArguments& arguments) {
  cli.name("qx4400-station");
  cli.description(
      "QX4400 Production Station: watches serial ports and programs each QX4400 once as it is\n"
      "connected, records every unit and counts them, as `qx4400-cli station` does, in a "
      "window.\nQt's own options (such as -platform NAME or -style NAME) are also taken.");
  cli.set_version_flag("--version", std::string("qx4400-station ") + kProgramVersion);
  AddStationOptions(&cli, arguments);
  cli.add_flag("--arm", arguments.arm,
               "arm at start (without a record file the window says so and waits)");
  cli.add_option("--screenshot", arguments.screenshot)->group("");
  cli.add_option("--screenshot-units", arguments.screenshotUnits)->group("");
}

// What the program itself says on the terminal: one line each, or with
// --json one message object each; --quiet keeps the warnings back.
void Say(const StationArguments& arguments, const char* level, const std::string& text) {
  const bool warning = std::string_view(level) == "warning";
  if (warning && arguments.quiet) return;
  if (arguments.json) {
    std::printf("%s\n", nlohmann::json{{"event", "message"}, {"level", level}, {"text", text}}
                            .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)
                            .c_str());
    std::fflush(stdout);
    return;
  }
  std::fprintf(stderr, "qx4400-station: %s%s\n", warning ? "warning: " : "", text.c_str());
}

// --count and --stop-after-failures: the exit code once the station should
// end, -1 while it goes on.
int EndCode(const StationArguments& arguments, const Station& station) {
  if (arguments.stopAfterFailures > 0)
    for (const StationPort* port : station.Ports())
      if (port->failuresInRow >= arguments.stopAfterFailures) return EXIT_RUN_FAILED;
  const StationCounters counters = station.Counters();
  if (arguments.count > 0 && counters.passed + counters.failed >= arguments.count)
    return counters.failed == 0 ? EXIT_RUN_OK : EXIT_RUN_FAILED;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  WindowArguments arguments;
  CLI::App cli;
  AddWindowOptions(cli, arguments);
  // Parsed before any display is opened, so that --help works anywhere.
  if (int answered = ParseWindowCommandLine(cli, argc, argv, cli.help()); answered >= 0)
    return answered;
  std::string problem;
  std::optional<StationOptions> options = StationOptionsFrom(arguments, problem);
  if (!options) {
    Say(arguments, "error", problem);
    return EXIT_USAGE;
  }
  if (!options->database.empty()) {
    // As the command line: refused before any window or connection.
    if (const std::string problem = DatabaseRefusal(options->database, arguments.databaseInsecure);
        !problem.empty()) {
      Say(arguments, "error", problem);
      return EXIT_USAGE;
    }
  }
  if (!arguments.firmware.bundle.empty()) {
    // Checked before the window opens, and again on every arming.
    BundleVerdict verdict = LoadTrustedBundle(arguments.firmware);
    for (const std::string& problem : verdict.keyProblems) Say(arguments, "warning", problem);
    if (!verdict.ok) {
      Say(arguments, "error", verdict.line);
      return EXIT_USAGE;
    }
    options->firmware = std::move(verdict.firmware);
  }

  if (!arguments.job.job.empty()) {
    // The job as the command line takes it: refused before the window opens.
    const LoadedJob job =
        LoadCommandJob(cli, arguments.job, arguments.firmware.trustedKeys, options->operatorName,
                       options->database, options->recordPath,
                       [&](const std::string& problem) { Say(arguments, "warning", problem); });
    if (!job.error.empty()) {
      Say(arguments, "error", job.error);
      return EXIT_USAGE;
    }
    ApplyJob(job.verdict, arguments.job.stationName, *options);
  }

  if (int refused = GuardDisplay("qx4400-station", argc, argv); refused >= 0) return refused;
  QApplication app(argc, argv);
  StationWindow window(*options);
  window.SetFirmwareTrust(arguments.firmware.trustedKeys, arguments.firmware.allowUnsigned);
  window.SetDatabaseInsecure(arguments.databaseInsecure);
  // ~/.config/qx4400-loader/station.conf; what the command line gives wins.
  window.KeepSettings(
      std::make_unique<QSettings>(QStringLiteral("qx4400-loader"), QStringLiteral("station")));
  window.SetJobTrust(arguments.job.jobKeys, StationNameOr(arguments.job.stationName));
  if (!arguments.job.job.empty())
    window.JobField()->setText(QString::fromStdString(arguments.job.job));
  // Serials from a file or standard input, as from the scan field's queue:
  // each for the next unit that appears.
  SerialFeed serials([&window](const std::string& serial) { window.Core().Scan(serial); });
  if (!arguments.serialsFrom.empty()) {
    if (const std::string problem = serials.Open(arguments.serialsFrom); !problem.empty()) {
      Say(arguments, "error", "--serials-from " + problem);
      return EXIT_USAGE;
    }
  }
  window.show();
  // The units in progress are recorded as failed ("interrupted") before the
  // window goes.
  const auto end = [&window](int code) {
    window.Stop();
    window.SetCloseAnswer(true);
    window.close();
    QCoreApplication::exit(code);
  };
  // As the command line's station: a signal ends the program with 128 + it.
  // SIGTERM drains within --drain-s as the command line's station does; a
  // second SIGTERM, another signal or the end of that time ends at once.
  int signalled = 0;
  bool ended = false;
  QTimer drainLimit;
  drainLimit.setSingleShot(true);
  const auto endSignalled = [&] {
    if (ended) return;
    ended = true;
    end(ExitCodeForSignal(signalled));
  };
  QObject::connect(&drainLimit, &QTimer::timeout, endSignalled);
  StationHandlers drained;
  drained.drained = [&] {
    if (signalled != 0) QTimer::singleShot(0, &window, endSignalled);
  };
  window.Core().AddListener(drained);
  SignalWatch signalWatch([&](int signo) {
    const bool first = signalled == 0;
    if (first) signalled = signo;
    if (!first || signo != SIGTERM || !window.Armed() || window.Core().UnitsInProgress() == 0) {
      endSignalled();
      return;
    }
    Say(arguments, "warning",
        std::string(SignalName(signo)) +
            ": no new unit starts; ending once the units in "
            "progress have ended (at most " +
            std::to_string(arguments.drainSeconds) + " s)");
    drainLimit.start(arguments.drainSeconds * 1000);
    window.Core().Drain();
  });
  if (arguments.arm) QTimer::singleShot(0, &window, [&window] { window.Arm(); });
  // --count and --stop-after-failures: looked at as each unit ends.
  drained.unit = [&](const StationPort&, const UnitRecord&) {
    const int code = EndCode(arguments, window.Core());
    if (ended || code < 0) return;
    ended = true;
    QTimer::singleShot(0, &window, [&end, code] { end(code); });
  };

  if (!arguments.screenshot.empty()) {
    const QString path = QString::fromStdString(arguments.screenshot);
    const int units = arguments.screenshotUnits;
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, &window, [&window, poll, path, units] {
      const StationCounters counters = window.Core().Counters();
      if (counters.passed + counters.failed < units) return;
      poll->stop();
      // The log pane shows the last failed unit, else the first port.
      QString shown = window.LastFailedPort();
      if (shown.isEmpty() && !window.Core().Ports().empty())
        shown = QString::fromStdString(window.Core().Ports().front()->name);
      if (!shown.isEmpty()) window.ShowLogOf(shown);
      // A moment for the last tile to be drawn. With a unit still in
      // progress the picture shows the stop question over the window.
      QTimer::singleShot(300, &window, [&window, path] {
        if (window.Core().UnitsInProgress() == 0) {
          const bool saved = window.grab().save(path);
          window.Stop();
          QCoreApplication::exit(saved ? 0 : 1);
          return;
        }
        bool saved = false;
        auto* asked = new QTimer(&window);
        QObject::connect(asked, &QTimer::timeout, &window, [&window, asked, path, &saved] {
          auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
          if (box == nullptr || !box->isVisible()) return;
          asked->stop();
          QPixmap picture = window.grab();
          QPainter painter(&picture);
          const QPixmap question = box->grab();
          painter.drawPixmap((picture.width() - question.width()) / 2,
                             (picture.height() - question.height()) / 2, question);
          painter.end();
          saved = picture.save(path);
          box->reject();  // Cancel
        });
        asked->start(100);
        window.RequestStop();
        window.Stop();
        QCoreApplication::exit(saved ? 0 : 1);
      });
    });
    poll->start(100);
  }
  const int code = app.exec();
  return signalled != 0 ? ExitCodeForSignal(signalled) : code;
}
