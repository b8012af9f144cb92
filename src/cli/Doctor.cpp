#include "cli/Doctor.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/CliView.h"
#include "doctor/PortDoctor.h"

namespace {

void PrintText(const PortReport& report) {
  std::string title = report.port;
  if (!report.device.empty() && report.device != report.port) title += " -> " + report.device;
  std::printf("%s\n", PrintableText(title).c_str());
  for (const Finding& f : report.findings) {
    std::printf("%-5s %s\n", LevelName(f.level), f.text.c_str());
    if (!f.fix.empty()) std::printf("      fix: %s\n", f.fix.c_str());
  }
}

void PrintJson(const PortReport& report) {
  nlohmann::json findings = nlohmann::json::array();
  for (const Finding& f : report.findings)
    findings.push_back(
        {{"check", f.check}, {"level", LevelName(f.level)}, {"text", f.text}, {"fix", f.fix}});
  const nlohmann::json object{
      {"port", report.port}, {"device", report.device}, {"findings", findings}};
  // Names and texts from devices need not be UTF-8.
  std::printf("%s\n",
              object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

int EmitUdev(const DoctorRequest& request, const PortMap& map, const DoctorRoots& roots) {
  if (request.ports.empty()) {
    std::fputs(UdevRuleTemplate().c_str(), stdout);
    return EXIT_RUN_OK;
  }
  int code = EXIT_RUN_OK;
  for (const std::string& port : request.ports) {
    std::string problem;
    const std::string rules = UdevRules(port, map, roots, problem);
    if (rules.empty()) {
      std::fprintf(stderr, "error: %s\n", problem.c_str());
      code = EXIT_RUN_FAILED;
      continue;
    }
    std::fputs(rules.c_str(), stdout);
  }
  return code;
}

}  // namespace

CLI::App* AddDoctorCommand(CLI::App& cli, DoctorRequest& request) {
  CLI::App* doctor = cli.add_subcommand(
      "doctor",
      "Find out why a port cannot be opened, and how to fix it; without --port, every port");
  doctor->add_option("--port", request.ports,
                     "COM1..COM256 or an absolute device path (repeatable)");
  auto* open = doctor->add_flag("--open", request.open,
                                "also open the port as the loader does (115200 8N1, the lock); "
                                "this raises DTR, which resets some boards");
  auto* json =
      doctor->add_flag("--json", request.json, "one JSON object per port: port, device, findings");
  doctor
      ->add_flag("--emit-udev", request.emitUdev,
                 "print udev rules for the port's USB adapter (without --port, a template)")
      ->excludes(open)
      ->excludes(json);
  auto* service = doctor->add_flag(
      "--service", request.service,
      "check the station service's set-up instead: its user and groups, the config, the state "
      "folder, the devices under its device policy, the database");
  doctor->add_option("--config", request.serviceSetup.config, "with --service: the config file")
      ->needs(service)
      ->capture_default_str();
  doctor->add_option("--state-dir", request.serviceSetup.stateDir,
                     "with --service: the service's state folder")
      ->needs(service)
      ->capture_default_str();
  doctor->add_option("--user", request.serviceSetup.user, "with --service: the service's user")
      ->needs(service)
      ->capture_default_str();
  return doctor;
}

int RunDoctor(const DoctorRequest& request) {
  const PortMap map = CurrentPortMap();
  const DoctorRoots roots = DoctorRootsFromEnvironment();
  if (request.emitUdev) return EmitUdev(request, map, roots);

  const std::vector<std::string> ports =
      request.ports.empty() ? DoctorPortNames(map, roots) : request.ports;
  if (ports.empty() && !request.json)
    std::printf(
        "no serial port found: no COM name leads to a device and no USB serial adapter "
        "is plugged in\n");
  bool failed = false;
  for (size_t i = 0; i < ports.size(); ++i) {
    const PortReport report = DiagnosePort(ports[i], map, roots, request.open);
    failed = failed || HasFailure(report);
    if (request.json) {
      PrintJson(report);
    } else {
      if (i > 0) std::printf("\n");
      PrintText(report);
    }
    std::fflush(stdout);
  }
  return failed ? EXIT_RUN_FAILED : EXIT_RUN_OK;
}
