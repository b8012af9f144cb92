// qx4400-cli: the loader without a window. It runs the same dialog core as
// the window, with the same texts, timers and limits; only the view differs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/VelProgrammerDlg.h"
#include "app/resource.h"
#include "cli/CliView.h"
#include "cli/Doctor.h"
#include "firmware/Firmware.h"
#include "programming/Timers.h"
#include "qt/QtTimerHost.h"
#include "qt/QtUiThread.h"
#include "serial/PortDoctor.h"
#include "serial/PortNames.h"

namespace {

int g_signalPipe[2] = {-1, -1};

// How long the last queued frame may take to be written at the end.
constexpr std::chrono::milliseconds kLastSendLimit{2000};

void OnSignal(int signo) {
  const unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &byte, 1);
}

const char* ProcessorName(Processor processor) {
  switch (processor) {
    case Processor::ATmega:
      return "ATMega";
    case Processor::DSP:
      return "DSP";
    case Processor::ARM:
      return "ARM";
  }
  return "";
}

std::string VersionText() {
  std::string text = std::string("qx4400-cli ") + kFileVersion + "\nbuilt-in firmware:";
  for (int generation : {1, 2}) {
    text += generation == 1 ? "\n  QX4400:   " : "\n  QX4400 V2:";
    // ATmega first, as the start-up banner lists them.
    for (bool atmega : {true, false})
      for (const ImageInfo& info : kImageCatalogue)
        if (info.generation == generation && (info.processor == Processor::ATmega) == atmega)
          text +=
              std::string("  ") + ProcessorName(info.processor) + " " + std::string(info.version);
  }
  return text;
}

int ListPorts() {
  for (const PortInfo& port : ListablePorts(CurrentPortMap())) {
    std::string description = port.description;
    for (char& c : description)
      if (c == '\n' || c == '\t') c = ' ';
    std::printf("%s\t%s\t%s\n", port.name.c_str(), port.devicePath.c_str(), description.c_str());
  }
  return EXIT_RUN_OK;
}

// Says why a port could not be opened, where the system can tell.
std::string PortProblem(const std::string& port, int openError) {
  return OpenFailureVerdict(port, CurrentPortMap(), DoctorRootsFromEnvironment(), openError);
}

struct RunRequest {
  bool status = false;
  std::string port;
  std::string address = "1";
  std::string target = "auto";
  CliOptions options;
};

int Run(int argc, char** argv, const RunRequest& request) {
  QCoreApplication app(argc, argv);
  CliView view(request.options, stdout, stderr);
  CQtUiThread ui;
  CQtTimerHost timers;
  auto dlg = std::make_unique<CVelProgrammerDlg>(view, timers, ui);
  timers.SetHandler([&](unsigned id) { dlg->OnTimer(id); });
  view.onEnd = [](int code) { QCoreApplication::exit(code); };

  dlg->OnInitDialog();
  // The only port offered is the one asked for.
  view.ComboReset();
  view.ComboAdd(request.port);
  view.ComboSetCurSel(0);
  view.addressText = request.address;
  view.autoUpdate = request.target == "auto" ? 1 : 0;
  view.targetRadio = request.target == "dsp" ? 1 : 0;
  if (!dlg->UpdateData(true)) {
    // The check's text went out as a message; a driving program still gets its end.
    view.End("usage-error", view.LastMessage(), EXIT_USAGE);
    return EXIT_USAGE;
  }
  dlg->OnPortSelChange();

  // SIGINT and SIGTERM end the run from the event loop, not from the handler.
  if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return EXIT_RUN_FAILED;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
    unsigned char signo = 0;
    if (read(g_signalPipe[0], &signo, 1) != 1) return;
    timers.KillAll();
    dlg->m_port.Close();
    const bool term = signo == SIGTERM;
    view.Error(std::string("interrupted by ") + (term ? "SIGTERM" : "SIGINT") +
               ": the run was stopped and the port closed");
    view.End("interrupted", "interrupted", term ? EXIT_SIGTERM : EXIT_SIGINT);
  });

  // A run whose timers have all stopped without an end would wait forever.
  QTimer guard;
  QObject::connect(&guard, &QTimer::timeout, [&] {
    for (const TimerInfo& t : kTimers)
      if (timers.IsRunning(t.id)) return;
    view.Error("the run stopped without a result");
    view.End("failure", "the run stopped without a result", EXIT_RUN_FAILED);
  });
  guard.start(1000);

  QTimer::singleShot(0, [&] {
    if (request.status)
      dlg->OnBnClickedStatus();
    else
      dlg->OnBnClickedStart();
  });
  int code = app.exec();

  timers.KillAll();
  guard.stop();
  // A run can end right after queuing its last frame (the end marker of an
  // ATmega-only run goes out while the port stays open): let the monitoring
  // thread write it before the port goes. Events keep flowing meanwhile, so
  // a thread waiting to hand over a received byte is not stuck.
  const auto sendDeadline = std::chrono::steady_clock::now() + kLastSendLimit;
  while (dlg->m_port.SendQueued() && std::chrono::steady_clock::now() < sendDeadline) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (code == EXIT_USAGE && !request.options.json)
    view.Error(PortProblem(request.port, dlg->m_port.LastError()));
  dlg.reset();  // closes the port and waits for its thread
  view.Finish();
  return code;
}

bool ValidPortArgument(const std::string& port) {
  return ComNumber(port) != 0 || (!port.empty() && port[0] == '/');
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{
      "QX4400 Program Loader, command line: programs a QX4400's firmware and reads its status."};
  cli.set_version_flag("--version", VersionText());
  cli.require_subcommand(1);

  RunRequest request;
  auto* ports = cli.add_subcommand(
      "ports", "List the ports that can be opened: COMn<TAB>device<TAB>description");
  auto* program = cli.add_subcommand("program", "Program the device, as Start does");
  auto* status = cli.add_subcommand(
      "status", "Read the device's versions, voltage and tuning, as Status does");
  for (CLI::App* sub : {program, status}) {
    sub->add_option("--port", request.port, "COM1..COM256, or an absolute device path")->required();
    sub->add_option("--address", request.address, "device address, 0..255")->capture_default_str();
    sub->add_flag("--quiet", request.options.quiet, "only the log and errors");
    sub->add_flag("--json", request.options.json,
                  "one JSON object per line: log, status, progress, end");
  }
  DoctorRequest doctorRequest;
  auto* doctor = AddDoctorCommand(cli, doctorRequest);
  program->add_option("--target", request.target, "auto (Automatic Update), atmega or dsp")
      ->check(CLI::IsMember({"auto", "atmega", "dsp"}))
      ->capture_default_str();

  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = cli.exit(e);
    return code == 0 ? EXIT_RUN_OK : EXIT_USAGE;
  }

  if (ports->parsed()) return ListPorts();
  if (doctor->parsed()) {
    for (const std::string& port : doctorRequest.ports)
      if (!ValidPortArgument(port)) {
        std::fprintf(stderr,
                     "error: --port takes a name COM1..COM256 or an absolute device path, not "
                     "\"%s\"\n",
                     port.c_str());
        return EXIT_USAGE;
      }
    return RunDoctor(doctorRequest);
  }
  request.status = status->parsed();
  if (!ValidPortArgument(request.port)) {
    std::fprintf(stderr,
                 "error: --port takes a name COM1..COM256 or an absolute device path, not \"%s\"\n",
                 request.port.c_str());
    return EXIT_USAGE;
  }
  request.options.interactive = isatty(STDERR_FILENO) != 0;
  return Run(argc, argv, request);
}
