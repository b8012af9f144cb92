/*
 * Runs the dashboard in the foreground until a signal ends it. RunDashboard checks the options
 * first, then starts the server, prints where it listens and sleeps on the stop descriptor.
 * Unusable options end with EXIT_USAGE and a failed start with EXIT_RUN_FAILED, so a caller can
 * tell them apart.
 */
#include "cli/DashboardCommand.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>

#include "cli/RecordsCommand.h"
#include "line/ExitCodes.h"
#include "qt/CommandLine.h"
#include "qt/SignalWatch.h"
#include "records/Database.h"
#include "web/Dashboard.h"

CLI::App* AddDashboardCommand(CLI::App& cli, DashboardRequest& request) {
  CLI::App* command = cli.add_subcommand(
      "dashboard",
      "Serve the line dashboard (a page and a read-only JSON API over the central store) "
      "until stopped (Ctrl-C)");
  CLI::Option* database =
      command
          ->add_option("--database", request.database,
                       "the central store to read (a connection string or URI; the password from "
                       "~/.pgpass or PGPASSWORD); a login in qx4400_reader is enough")
          ->required();
  AddInsecureFlag(command, database, request.databaseInsecure);
  command->add_option("--listen", request.listen,
                      "HOST:PORT to listen on; anything but a loopback address lets every PC "
                      "that reaches it read the line's data")
      ->capture_default_str();
  return command;
}

int RunDashboard(const DashboardRequest& request) {
  if (!DatabaseOptionValid(request.database, request.databaseInsecure)) return EXIT_USAGE;
  const ListenParse listen = ParseListenAddress(request.listen);
  if (!listen.address) {
    std::fprintf(stderr, "error: --listen: %s\n", listen.error.c_str());
    return EXIT_USAGE;
  }
  const int stopFd = SignalStopFd();
  // The warning does not stop the command; an exposed address is still served.
  if (const std::string warning = ExposureWarning(*listen.address, "the line's data");
      !warning.empty())
    std::fprintf(stderr, "warning: %s (see the README, Line dashboard)\n", warning.c_str());
  Dashboard dashboard({request.database, *listen.address, DashboardPageDir()});
  if (const std::string error = dashboard.Start(); !error.empty()) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return EXIT_RUN_FAILED;
  }
  ListenAddress shown = *listen.address;
  // The port is asked of the started dashboard rather than taken from the option, so the line
  // names the one in use.
  shown.port = dashboard.Port();
  std::printf("dashboard: http://%s/ over %s (Ctrl-C to stop)\n", shown.text().c_str(),
              RedactedConnInfo(request.database).c_str());
  // The process blocks next, and a redirected stdout is buffered, so without the flush the address
  // would not show until exit.
  std::fflush(stdout);
  pollfd stop{stopFd, POLLIN, 0};
  // Waits without a timeout. A poll interrupted by a signal handler returns EINTR and is simply
  // repeated; anything else ends the wait.
  while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
  }
  dashboard.Stop();
  const int signo = CaughtSignal();
  // The exit code tells which signal ended the command, and is EXIT_RUN_OK when none was caught.
  return signo != 0 ? ExitCodeForSignal(signo) : EXIT_RUN_OK;
}
