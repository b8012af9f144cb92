// qx4400-station: the production station's window.
#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>
#include <cstdio>

#include "Version.h"
#include "bundle/Bundle.h"
#include "qt/NoDisplay.h"
#include "qt/SignalWatch.h"
#include "records/Database.h"
#include "station/StationWindow.h"

namespace {
constexpr int EXIT_USAGE = 2;
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication::setApplicationName(QStringLiteral("qx4400-station"));
  QCoreApplication::setApplicationVersion(QString::fromLatin1(kProgramVersion));
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "QX4400 Production Station: watches serial ports and programs each QX4400 once as it is\n"
      "connected, records every unit and counts them, as `qx4400-cli station` does, in a window."));
  const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Show this help and exit."));
  const QCommandLineOption version(QStringLiteral("version"),
                                   QStringLiteral("Show the program's version and exit."));
  const QCommandLineOption port(QStringLiteral("port"),
                                QStringLiteral("A port to watch (COMn or a device path); "
                                               "repeatable. Without it: every port that appears."),
                                QStringLiteral("NAME"));
  const QCommandLineOption record(
      QStringLiteral("record"),
      QStringLiteral("The record file: one line per unit, CSV for a .csv name, else JSON Lines."),
      QStringLiteral("FILE"));
  const QCommandLineOption operatorName(
      QStringLiteral("operator"), QStringLiteral("The operator's name (default: the user name)."),
      QStringLiteral("NAME"));
  const QCommandLineOption target(QStringLiteral("target"),
                                  QStringLiteral("auto (Automatic Update, the default), atmega or "
                                                 "dsp (DSP/ARM)."),
                                  QStringLiteral("TARGET"), QStringLiteral("auto"));
  const QCommandLineOption database(
      QStringLiteral("database"),
      QStringLiteral("Also send each record to this PostgreSQL database (a connection string or "
                     "URI; the password from ~/.pgpass or PGPASSWORD)."),
      QStringLiteral("URL"));
  const QCommandLineOption databaseInsecure(
      QStringLiteral("database-insecure"),
      QStringLiteral("Allow a database off this computer without sslmode=verify-full (a lab: "
                     "anyone answering at its address could take the password and the "
                     "records)."));
  const QCommandLineOption arm(
      QStringLiteral("arm"),
      QStringLiteral("Arm at start (without a record file the window says so and waits)."));
  const QCommandLineOption allowStandIn(
      QStringLiteral("allow-stand-in"),
      QStringLiteral("With the stand-in firmware of a test build, program ports that are not "
                     "simulated devices."));
  const QCommandLineOption firmware(
      QStringLiteral("firmware"),
      QStringLiteral("Program from this firmware bundle (.qxfw) instead of the built-in images."),
      QStringLiteral("FILE"));
  const QCommandLineOption trustedKey(
      QStringLiteral("trusted-key"),
      QStringLiteral("Also trust this minisign public key for bundles (repeatable)."),
      QStringLiteral("FILE"));
  const QCommandLineOption allowUnsigned(
      QStringLiteral("allow-unsigned"),
      QStringLiteral("Take a bundle without a valid signature, as stand-in firmware (for "
                     "development)."));
  // For the documentation: a picture of the window once this many units are done.
  QCommandLineOption screenshot(QStringLiteral("screenshot"), QString(), QStringLiteral("PATH"));
  screenshot.setFlags(QCommandLineOption::HiddenFromHelp);
  QCommandLineOption screenshotUnits(QStringLiteral("screenshot-units"), QString(),
                                     QStringLiteral("N"), QStringLiteral("1"));
  screenshotUnits.setFlags(QCommandLineOption::HiddenFromHelp);
  parser.addOptions({help, version, port, record, database, databaseInsecure, operatorName, target,
                     arm, allowStandIn, firmware, trustedKey, allowUnsigned, screenshot,
                     screenshotUnits});

  // Parsed before any display is opened, so that --help works anywhere.
  // No application object yet to name the program.
  auto usage = [&] {
    QString text = parser.helpText();
    text.replace(QStringLiteral("<executable_name>"), QStringLiteral("qx4400-station"));
    return text;
  };
  if (!parser.parse(arguments)) {
    std::fprintf(stderr, "qx4400-station: %s\n\n%s", qPrintable(parser.errorText()),
                 qPrintable(usage()));
    return EXIT_USAGE;
  }
  if (parser.isSet(help)) {
    std::fputs(qPrintable(usage()), stdout);
    return 0;
  }
  if (parser.isSet(version)) {
    std::printf("qx4400-station %s\n", kProgramVersion);
    return 0;
  }
  if (!parser.positionalArguments().isEmpty()) {
    std::fprintf(stderr, "qx4400-station: unexpected argument \"%s\"\n\n%s",
                 qPrintable(parser.positionalArguments().constFirst()), qPrintable(usage()));
    return EXIT_USAGE;
  }
  const QString targetText = parser.value(target);
  const std::optional<Target> chosenTarget = TargetFromWord(targetText.toStdString());
  if (!chosenTarget) {
    std::fprintf(stderr, "qx4400-station: --target takes auto, atmega or dsp, not \"%s\"\n",
                 qPrintable(targetText));
    return EXIT_USAGE;
  }

  StationOptions options;
  for (const QString& name : parser.values(port)) options.ports.push_back(name.toStdString());
  options.recordPath = parser.value(record).toStdString();
  options.database = parser.value(database).toStdString();
  if (!options.database.empty()) {
    // As the command line: refused before any window or connection.
    std::string problem = CheckConnInfo(options.database);
    if (problem.empty() && !parser.isSet(databaseInsecure))
      problem = TrustRefusal(options.database);
    if (!problem.empty()) {
      std::fprintf(stderr, "qx4400-station: %s\n", problem.c_str());
      return EXIT_USAGE;
    }
  }
  options.operatorName = parser.value(operatorName).toStdString();
  options.target = *chosenTarget;
  options.allowStandIn = parser.isSet(allowStandIn);
  std::vector<std::string> trustedKeys;
  for (const QString& key : parser.values(trustedKey)) trustedKeys.push_back(key.toStdString());
  if (parser.isSet(firmware)) {
    // Checked before the window opens, and again on every arming.
    const TrustedKeys keys = LoadTrustedKeys(DefaultTrustedKeyFolders(), trustedKeys);
    BundleVerdict verdict =
        LoadBundle(parser.value(firmware).toStdString(), keys.keys, parser.isSet(allowUnsigned));
    if (!verdict.ok) {
      std::fprintf(stderr, "qx4400-station: %s\n", verdict.line.c_str());
      return EXIT_USAGE;
    }
    options.firmware = std::move(verdict.firmware);
  }

  if (int refused = GuardDisplay("qx4400-station", argc, argv); refused >= 0) return refused;
  QApplication app(argc, argv);
  StationWindow window(options);
  window.SetFirmwareTrust(trustedKeys, parser.isSet(allowUnsigned));
  window.SetDatabaseInsecure(parser.isSet(databaseInsecure));
  window.show();
  // As the command line's station: the units in progress are recorded as
  // failed ("interrupted"), then the program ends with 128 + the signal.
  int signalled = 0;
  SignalWatch signalWatch([&window, &signalled](int signo) {
    if (signalled != 0) return;
    signalled = signo;
    window.Stop();
    window.SetCloseAnswer(true);
    window.close();
    QCoreApplication::exit(ExitCodeForSignal(signo));
  });
  if (parser.isSet(arm)) QTimer::singleShot(0, &window, [&window] { window.Arm(); });

  if (parser.isSet(screenshot)) {
    const QString path = parser.value(screenshot);
    const int units = parser.value(screenshotUnits).toInt();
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
      // A moment for the last tile to be drawn.
      QTimer::singleShot(300, &window, [&window, path] {
        const bool saved = window.grab().save(path);
        window.Stop();
        QCoreApplication::exit(saved ? 0 : 1);
      });
    });
    poll->start(100);
  }
  const int code = app.exec();
  return signalled != 0 ? ExitCodeForSignal(signalled) : code;
}
