// qx4400-cli station: programs each unit once as it is connected, records
// it and counts it, until stopped.
#include <signal.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "Version.h"
#include "cli/Commands.h"
#include "cli/Service.h"
#include "line/Station.h"
#include "qt/QtLineLoop.h"
#include "qt/SerialFeed.h"
#include "records/Database.h"
#include "records/UnitRecord.h"
#include "serial/TerminalText.h"
#include "web/HttpServer.h"
#include "web/StationMetrics.h"

namespace {

// A text in one line of the terminal: what a unit sent is shown, never obeyed.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  return TerminalText(text);
}

std::string UnitLine(const StationPort& port, const UnitRecord& record) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", record.durationSeconds);
  std::string line = port.name + ": " + (record.passed ? "PASS" : "FAIL") + "  ";
  if (record.serial) line += OneLine(*record.serial) + "  ";
  if (!record.identity.empty()) line += OneLine(record.identity) + "  ";
  if (record.passed && record.after) line += OneLine(VersionsLine(*record.after)) + "  ";
  if (!record.passed) line += OneLine(record.reason) + "  ";
  return line + seconds;
}

std::string CounterLine(const StationCounters& c) {
  char text[96];
  std::snprintf(text, sizeof text, "passed %d, failed %d", c.passed, c.failed);
  std::string line = text;
  if (const auto rate = c.UnitsPerHour()) {
    std::snprintf(text, sizeof text, ", %.1f units/h", *rate);
    line += text;
  }
  return line;
}

}  // namespace

int RunStation(int argc, char** argv, const StationRequest& request) {
  QCoreApplication app(argc, argv);
  const PortMap map = CurrentPortMap();
  const CliOptions& options = request.options;
  auto say = [&](const std::string& text) {
    if (options.json) return;
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  };

  std::string refused;
  std::optional<StationOptions> stationOptions = StationOptionsFrom(request, refused);
  if (!stationOptions) {
    std::fprintf(stderr, "error: %s\n", refused.c_str());
    return EXIT_USAGE;
  }
  stationOptions->firmware = request.firmwareSet;
  if (request.jobVerdict) ApplyJob(*request.jobVerdict, request.job.stationName, *stationOptions);

  // The record must be writable before the station is armed.
  if (const std::string problem = RecordPathProblem(request.record); !problem.empty()) {
    std::fprintf(stderr, "error: record: %s: %s\n", request.record.c_str(), problem.c_str());
    return EXIT_USAGE;
  }

  std::optional<ListenAddress> metricsAddress;
  if (!request.metrics.empty()) {
    ListenParse parsed = ParseListenAddress(request.metrics);
    if (!parsed.address) {
      std::fprintf(stderr, "error: --metrics: %s\n", parsed.error.c_str());
      return EXIT_USAGE;
    }
    metricsAddress = parsed.address;
  }

  QtLineLoop loop;
  StationHandlers handlers;  // outlives the station, which may still report as it stops
  StationMetrics metrics(kProgramVersion,
                         request.firmware.bundle.empty() ? "built-in" : request.firmware.bundle);
  ServiceNotifier notifier;
  Station station(*stationOptions, map, loop);
  const bool toJournal = OutputIsJournal() && !options.json;
  // The service's status and the metrics hear a unit before the handlers may
  // end the station on it.
  station.AddListener(notifier);
  station.AddListener(metrics);
  station.AddListener(handlers);
  HttpServer metricsServer;
  if (metricsAddress) {
    metricsServer.Handle("/metrics", [&metrics](const HttpRequest&) {
      HttpResponse response;
      response.contentType = "text/plain; version=0.0.4; charset=utf-8";
      response.body = metrics.Text();
      return response;
    });
    if (const std::string problem = metricsServer.Start(*metricsAddress); !problem.empty()) {
      std::fprintf(stderr, "error: --metrics: %s\n", problem.c_str());
      return EXIT_USAGE;
    }
    if (const std::string warning = ExposureWarning(*metricsAddress, "the station's metrics");
        !warning.empty())
      std::fprintf(stderr, "warning: %s\n", warning.c_str());
  }

  int exitCode = EXIT_RUN_OK;
  bool ending = false;
  std::map<std::string, std::string> lastUnit;
  const auto started = std::chrono::steady_clock::now();
  auto finish = [&](int code, const std::string& reason) {
    if (ending) return;
    ending = true;
    exitCode = code;
    notifier.Stopping();
    // From the loop, not from inside the run that reported.
    QTimer::singleShot(0, [&station, reason] {
      station.Stop(reason);
      QCoreApplication::exit(0);
    });
  };

  // A record that fails stops new units; the command ends once the units
  // in progress have ended and been reported.
  auto endIfRecordFails = [&] {
    if (!station.RecordProblem().empty() && station.UnitsInProgress() == 0)
      finish(EXIT_RUN_FAILED, "the record failed");
  };
  handlers.recordProblem = [&](const std::string& text) {
    if (text.empty()) return;
    if (options.json) {
      std::printf("%s\n", nlohmann::json{{"event", "message"}, {"level", "error"}, {"text", text}}
                              .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)
                              .c_str());
      std::fflush(stdout);
    } else {
      std::fprintf(stderr, "error: %s\n", OneLine(text).c_str());
      std::fflush(stderr);
    }
    if (station.UnitsInProgress() > 0)
      say("station: no new unit starts; ending once the units in progress have ended");
    QTimer::singleShot(0, endIfRecordFails);
  };
  handlers.notice = [&](const std::string& port, const std::string& text) {
    if (text.empty()) return;  // its cause has gone
    if (options.json) {
      std::printf(
          "%s\n",
          nlohmann::json{
              {"event", "message"}, {"level", "warning"}, {"port", port}, {"text", OneLine(text)}}
              .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)
              .c_str());
      std::fflush(stdout);
    } else {
      say(port.empty() ? OneLine(text) : port + ": " + OneLine(text));
    }
  };
  std::map<std::string, PortPhase> phases;
  handlers.portChanged = [&](const StationPort& port) {
    PortPhase& before = phases[port.name];
    if (port.phase == PortPhase::Programming && before != PortPhase::Programming && !options.quiet)
      say(port.name + ": unit connected (" + OneLine(port.identity) + "), programming");
    before = port.phase;
  };
  // The quota used up: the station ends once its units in progress have ended.
  auto endIfQuotaReached = [&] {
    if (station.QuotaReached() && station.UnitsInProgress() == 0)
      finish(EXIT_RUN_OK, "quota reached");
  };
  handlers.quota = [&](const std::string& text) {
    if (options.json) {
      std::printf("%s\n", nlohmann::json{{"event", "quota"}, {"text", text}}
                              .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)
                              .c_str());
      std::fflush(stdout);
    } else {
      say("station: " + text);
    }
    QTimer::singleShot(0, endIfQuotaReached);
  };
  handlers.unit = [&](const StationPort& port, const UnitRecord& record) {
    if (options.json) {
      nlohmann::json unit = nlohmann::json::parse(RecordJsonLine(record));
      std::printf("%s\n", nlohmann::json{{"event", "unit"},
                                         {"port", port.name},
                                         {"result", record.passed ? "pass" : "fail"},
                                         {"reason", record.reason},
                                         {"slow_link", port.slowLink.empty()
                                                           ? nlohmann::json()
                                                           : nlohmann::json(port.slowLink)},
                                         {"record", unit}}
                              .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)
                              .c_str());
    } else if (toJournal) {
      SendUnitToJournal(port, record, UnitLine(port, record));
    } else {
      std::printf("%s\n", UnitLine(port, record).c_str());
      if (!port.slowLink.empty()) std::printf("%s: %s\n", port.name.c_str(), port.slowLink.c_str());
    }
    std::fflush(stdout);
    lastUnit[port.name] = UnitLine(port, record);
    const StationCounters counters = station.Counters();
    if (!options.quiet)
      say(CounterLine(counters) + (station.QuotaText().empty() ? "" : "; " + station.QuotaText()));
    if (ending) return;
    if (!station.RecordProblem().empty()) {
      QTimer::singleShot(0, endIfRecordFails);
      return;
    }
    if (request.stopAfterFailures > 0 && port.failuresInRow >= request.stopAfterFailures) {
      say("station: " + std::to_string(port.failuresInRow) + " failures in a row on " + port.name +
          ": stopping");
      finish(EXIT_RUN_FAILED, "stopped after failures");
    } else if (request.count > 0 && counters.passed + counters.failed >= request.count) {
      finish(counters.failed == 0 ? EXIT_RUN_OK : EXIT_RUN_FAILED, "count reached");
    } else {
      QTimer::singleShot(0, endIfQuotaReached);
    }
  };

  // SIGTERM drains: the units in progress end normally within --drain-s.
  // A second SIGTERM, SIGINT, SIGHUP or the end of that time stops at once.
  QTimer drainLimit;
  drainLimit.setSingleShot(true);
  int drainSignal = 0;
  const auto stopNow = [&](int signo) {
    say(std::string("station: interrupted by ") + SignalName(signo) +
        ": runs in progress stopped and recorded as failed");
    finish(ExitCodeForSignal(signo), "interrupted");
  };
  QObject::connect(&drainLimit, &QTimer::timeout, [&] {
    say("station: the units in progress did not end within --drain-s");
    stopNow(drainSignal);
  });
  handlers.drained = [&] {
    drainLimit.stop();
    if (ending) return;
    ending = true;
    exitCode = ExitCodeForSignal(drainSignal);
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  };
  SignalWatch signalWatch([&](int signo) {
    notifier.Stopping();
    if (signo != SIGTERM || drainSignal != 0 || ending || !station.Armed()) {
      stopNow(signo);
      return;
    }
    drainSignal = signo;
    const int units = station.UnitsInProgress();
    say("station: " + std::string(SignalName(signo)) + ": no new unit starts; " +
        (units > 0 ? "ending once the " + std::to_string(units) +
                         " unit(s) in progress have ended (at most " +
                         std::to_string(request.drainSeconds) + " s)"
                   : std::string("ending now")));
    drainLimit.start(request.drainSeconds * 1000);
    station.Drain();
  });
  if (!signalWatch.Ok()) return EXIT_RUN_FAILED;

  std::string what;
  if (!request.ports.empty()) {
    for (const std::string& port : request.ports) what += (what.empty() ? "" : ", ") + port;
  } else if (!map.folder.empty() && !map.useDefaultTable) {
    what = "every port that appears in " + map.folder;
  } else {
    what = "every USB serial device that appears";
  }
  say("station: watching " + what + "; record: " + request.record + "; Ctrl-C stops");
  if (request.jobVerdict) {
    const Job& job = request.jobVerdict->job;
    say("station " + OneLine(stationOptions->stationName) + ": " + JobTitle(job) +
        (job.quota
             ? ", quota " + std::to_string(*job.quota) + " (" + QuotaScopeWord(job.quotaScope) + ")"
             : ", no quota"));
  }
  // Each serial read goes to the next unit that appears.
  SerialFeed serials([&](const std::string& serial) { station.Scan(serial); });
  if (!request.serialsFrom.empty()) {
    if (const std::string problem = serials.Open(request.serialsFrom); !problem.empty()) {
      std::fprintf(stderr, "error: --serials-from %s\n", OneLine(problem).c_str());
      return EXIT_USAGE;
    }
  }
  QTimer::singleShot(0, [&] {
    station.Arm();
    notifier.Ready(station);
  });
  // What the service's status and the metrics show of the database.
  QTimer serviceWatch;
  QObject::connect(&serviceWatch, &QTimer::timeout, [&] {
    if (const auto status = station.DatabaseStatus(); status && status->counted)
      metrics.SetDatabase(*status, std::chrono::system_clock::now());
    metrics.SetQuotaRemaining(station.QuotaRemaining());
    notifier.UpdateStatus();
  });
  if (notifier.Enabled() || metricsAddress) serviceWatch.start(1000);
  // The database's state, said when it changes.
  std::string shownDatabase, shownNotice;
  const auto showDatabase = [&](const SenderStatus& status) {
    if (!status.notice.empty() && status.notice != shownNotice) {
      shownNotice = status.notice;
      say("station: " + OneLine(status.notice));
    }
    const std::string head =
        WaitingText(status.waiting) + (status.lastError.empty() ? "" : "; " + status.lastError);
    std::string text = head;
    for (const std::string& refusal : status.refusals) text += "\n" + refusal;
    if (text == shownDatabase) return;
    shownDatabase = text;
    if (options.json) {
      nlohmann::json refusals = nlohmann::json::array();
      for (const std::string& refusal : status.refusals) refusals.push_back(OneLine(refusal));
      std::printf("%s\n", nlohmann::json{{"event", "database"},
                                         {"waiting", status.waiting},
                                         {"error", OneLine(status.lastError)},
                                         {"refused", refusals}}
                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                              .c_str());
      std::fflush(stdout);
    } else {
      say("station: " + OneLine(head));
      for (const std::string& refusal : status.refusals) say("station: " + OneLine(refusal));
    }
  };
  QTimer databaseWatch;
  QObject::connect(&databaseWatch, &QTimer::timeout, [&] {
    if (const auto status = station.DatabaseStatus(); status && status->counted)
      showDatabase(*status);
  });
  if (!request.database.empty()) databaseWatch.start(1000);
  app.exec();
  databaseWatch.stop();
  serviceWatch.stop();
  // The last pass is bounded, and a signal (now or before) gives it up at once.
  if (const auto last = station.FinishDatabase(SignalStopFd())) {
    if (const auto status = station.DatabaseStatus()) showDatabase(*status);
    if (last->waiting > 0)
      say("station: qx4400-cli records push --record " + request.record + " --database \"" +
          RedactedConnInfo(request.database) + "\" sends them");
  }
  if (CaughtSignal() != 0 && exitCode < 128) exitCode = ExitCodeForSignal(CaughtSignal());

  // A unit whose result is still not in the record is lost: say which.
  if (station.UnrecordedUnits() > 0) {
    exitCode = exitCode == EXIT_RUN_OK ? EXIT_RUN_FAILED : exitCode;
    std::fprintf(stderr, "error: %zu unit result(s) could not be recorded: %s\n",
                 station.UnrecordedUnits(), station.RecordProblem().c_str());
  }
  const StationCounters counters = station.Counters();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (options.json) {
    std::printf("%s\n",
                nlohmann::json{{"event", "summary"},
                               {"passed", counters.passed},
                               {"failed", counters.failed},
                               {"units_per_hour", counters.UnitsPerHour()
                                                      ? nlohmann::json(*counters.UnitsPerHour())
                                                      : nlohmann::json(nullptr)},
                               {"exit", exitCode}}
                    .dump()
                    .c_str());
    std::fflush(stdout);
  } else {
    char text[128];
    std::snprintf(text, sizeof text, "station: %s, wall time %.1f s", CounterLine(counters).c_str(),
                  wall);
    say(text);
    for (const auto& [port, line] : lastUnit) say("  last unit " + line);
  }
  // A reader that went away (a pipe into a program that ended) is an error,
  // after everything was recorded.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "error: standard output could not be written\n");
    if (exitCode == EXIT_RUN_OK) exitCode = EXIT_RUN_FAILED;
  }
  return exitCode;
}
