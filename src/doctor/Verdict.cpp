// The one line that says why a port could not be opened, and the fix.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "doctor/PortExam.h"

namespace {

// `text` with `clause` added to its sentence, before the note on a loader.
std::string WithClause(std::string text, const std::string& clause) {
  const size_t note = text.find(kLoaderBusy);
  text.insert(note == std::string::npos ? text.size() : note, clause);
  return text;
}

}  // namespace

std::string VerdictPrefix(const PortNode& node) {
  if (node.path.empty()) return "";
  if (node.device == node.port) return node.port + ": ";
  return node.port + " -> " + node.device + ": ";
}

bool HasFailure(const PortReport& report) {
  return std::any_of(report.findings.begin(), report.findings.end(),
                     [](const Finding& f) { return f.level == Level::Fail; });
}

std::string OpenFailureVerdict(const std::string& port, const PortMap& map,
                               const DoctorRoots& roots, int openError) {
  const PortNode node = InspectPort(port, map, roots);
  const PortReport report = RunChecks(node, map, roots, false);
  const std::string prefix = VerdictPrefix(node);
  for (const Finding& f : report.findings)
    if (f.level == Level::Fail) return prefix + f.text + (f.fix.empty() ? "" : "; fix: " + f.fix);
  // Nothing that keeps the loader out seen from outside: what the opening said.
  const auto holders = std::find_if(report.findings.begin(), report.findings.end(),
                                    [](const Finding& f) { return f.check == "holders"; });
  const bool named = holders != report.findings.end() && holders->level != Level::Ok;
  switch (openError) {
    case EBUSY:
      if (named)
        return prefix + WithClause(holders->text, " with the exclusive flag (TIOCEXCL)") +
               "; fix: " + holders->fix;
      return prefix +
             "another program has it open with the exclusive flag (TIOCEXCL); fix: end that "
             "program (sudo qx4400-cli doctor --port " +
             port + " names it)";
    case EWOULDBLOCK:
      if (named)
        return prefix + WithClause(holders->text, " and holds its lock") + "; fix: " + holders->fix;
      return prefix + "another program holds its lock; fix: end that program";
    case ENOTTY:
      return prefix + "not a serial device (not a terminal)";
    case 0:
      return prefix + "not a serial device, or in use by another program";
    default:
      return prefix + std::strerror(openError);
  }
}
