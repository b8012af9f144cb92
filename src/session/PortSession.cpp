#include "session/PortSession.h"

#include <sys/stat.h>

#include <chrono>

#include "doctor/PortDoctor.h"
#include "doctor/SysInfo.h"
#include "programming/RunText.h"
#include "serial/SerialDevice.h"
#include "serial/SerialPort.h"
#include "serial/TerminalText.h"

namespace {

// A port that was just plugged in may refuse the first tries.
constexpr int kConnectAttempts = 10;

std::unique_ptr<ByteLink> LinkFor(SessionSetup& setup) {
  if (setup.link) return std::move(setup.link);
  return std::make_unique<CSerialPort>(setup.ports);
}

const FirmwareSet& SetOf(const std::shared_ptr<const FirmwareSet>& firmware) {
  return firmware ? *firmware : FirmwareSet::Builtin();
}

}  // namespace

std::vector<std::string> StandInWarningsFor(const FirmwareSet& firmware,
                                            const std::vector<std::string>& ports,
                                            const PortMap& map) {
  std::vector<std::string> warnings(ports.size());
  if (!firmware.StandIn()) return warnings;
  // A port that is not there, or is no character device (a file, a pipe),
  // fails as " not available!" anyway.
  std::vector<std::string> paths;
  std::vector<size_t> lines;  // the ports that lead to a character device
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string path = PortDevicePath(ports[i], map);
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    paths.push_back(path);
    lines.push_back(i);
  }
  // One walk through the processes for every port.
  const std::vector<bool> simulated = AreSimulatedDevices(paths, DoctorRootsFromEnvironment().proc);
  for (size_t k = 0; k < lines.size(); ++k) {
    if (simulated[k]) continue;
    const std::string& port = ports[lines[k]];
    warnings[lines[k]] = firmware.FromBundle()
                             ? "the firmware bundle " + TerminalText(firmware.Source().path) +
                                   " is unsigned, for development only, and " + port + " (" +
                                   TerminalText(paths[k]) + ") is not a simulated device."
                             : ::StandInWarning(port, TerminalText(paths[k]));
  }
  return warnings;
}

std::string StandInWarningFor(const FirmwareSet& firmware, const std::string& port,
                              const PortMap& map) {
  return StandInWarningsFor(firmware, {port}, map).front();
}

PortSession::PortSession(SessionObserver& observer, TimerHost& timers, UiThread& ui,
                         SessionSetup setup)
    : m_ui(ui),
      m_ports(setup.ports),
      m_explainOpenFailure(setup.explainOpenFailure),
      m_allowStandIn(setup.allowStandIn),
      m_link(LinkFor(setup)),
      m_firmwareHeld(setup.firmware),
      m_run(SetOf(setup.firmware), *this, m_fanout, timers) {
  m_fanout.Listening().Add(observer);
}

Listeners<SessionObserver>::Token PortSession::AddListener(SessionObserver& listener) {
  return m_fanout.Listening().Add(listener);
}

void PortSession::RemoveListener(Listeners<SessionObserver>::Token token) {
  m_fanout.Listening().Remove(token);
}

PortSession::~PortSession() = default;

std::string PortSession::StandInWarning(const std::string& port) const {
  return StandInWarningFor(m_run.Firmware(), port, m_ports);
}

bool PortSession::Program(const ProgramRequest& request) {
  if (request.port.empty()) return NoPortChosen(RunKind::Programming);
  if (!m_allowStandIn) {
    const std::string warning = StandInWarning(request.port);
    if (!warning.empty() && !m_fanout.Confirm(warning + "\n\n" + kTextStandInQuestion))
      return false;
  }
  m_run.PrepareProgramming();
  if (!Connect(request.port, RunKind::Programming)) {
    Lock(false);
    return false;
  }
  Lock(true);
  m_run.StartProgramming(request);
  return true;
}

void PortSession::MarkUnitStart(std::chrono::steady_clock::time_point now) {
  m_unitStarted = now;
  m_unitStartEpoch =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  m_link->ResetTurnarounds();  // the line's figures are the unit's from here on
}

bool PortSession::QueryStatus(const std::string& port, int address) {
  // A query must not break a programming run on the same line.
  if (m_run.Programming()) return false;
  if (port.empty()) return NoPortChosen(RunKind::StatusQuery);
  if (!Connect(port, RunKind::StatusQuery)) return false;
  m_run.StartStatusQuery(address);
  return true;
}

bool PortSession::Probe(const std::string& port, int address) {
  if (m_run.Programming()) return false;
  if (port.empty()) return NoPortChosen(RunKind::PresenceProbe);
  if (!Connect(port, RunKind::PresenceProbe)) return false;
  m_run.StartPresenceProbe(address);
  return true;
}

LinkResult PortSession::Open(const std::string& port) {
  // Case counts. The open port goes on serving the name it was opened for.
  if (port == m_port && m_link->IsOpen() == 1 && !m_link->Closing()) return {};
  m_port = port;
  LinkResult result{SERIAL_OPEN_FAILED, 0, {}, {}, {}};
  for (int attempt = 0; attempt < kConnectAttempts && !result.Ok(); ++attempt) {
    result = m_link->OpenLine(this, m_port);
    // A configuration step failed, and the line is open anyway.
    if (!result.warning.empty())
      m_fanout.OnMessage(result.warning, Severity::Error, kLineWarningCaption);
  }
  m_lastOpen = result;
  return result;
}

bool PortSession::NoPortChosen(RunKind kind) {
  m_fanout.OnMessage(kTextSelectPort, Severity::Error, kAppCaption);
  m_fanout.OnEnd(kind, RunOutcome::PortUnavailable, kTextSelectPort);
  return false;
}

bool PortSession::Connect(const std::string& port, RunKind kind) {
  if (Open(port).Ok()) return true;
  const std::string text = m_port + kTextNotAvailable;
  if (kind != RunKind::PresenceProbe) {
    m_fanout.OnLog(AsLogLines(text));
    // The cause, as the port doctor sees it, so nobody has to look it up.
    if (m_explainOpenFailure)
      m_fanout.OnLog(AsLogLines(
          OpenFailureVerdict(m_port, m_ports, DoctorRootsFromEnvironment(), m_lastOpen.error)));
  }
  m_fanout.OnEnd(kind, RunOutcome::PortUnavailable, text);
  return false;
}

void PortSession::Stop() {
  m_run.StopTimers();
  m_link->Close();
}

void PortSession::LineLost() { m_run.OnLineLost(m_port + kTextDisconnected); }

void PortSession::OnTimer(unsigned id) { m_run.OnTimer(id); }

bool PortSession::SetFirmware(std::shared_ptr<const FirmwareSet> firmware) {
  if (m_locked || m_run.Active()) return false;
  const FirmwareSet& chosen = SetOf(firmware);
  if (&chosen == &m_run.Firmware()) return true;
  m_run.SetFirmware(chosen);
  m_firmwareHeld = std::move(firmware);  // the old set goes after the run forgot it
  return true;
}

void PortSession::LogFirmwareBanner() {
  m_fanout.OnLog(AsLogLines(kTextVersionsTitle));
  const FirmwareSet& firmware = m_run.Firmware();
  m_fanout.OnLog(AsLogLines(FirmwareVersionsList(firmware)));
  if (firmware.FromBundle())
    m_fanout.OnLog(AsLogLines(FirmwareBundleLine(firmware)));
  else if (firmware.StandIn())
    m_fanout.OnLog(AsLogLines(std::string("Built-in firmware: ") + kTextStandIn + "."));
}

void PortSession::Lock(bool lock) {
  if (lock == m_locked) return;
  m_locked = lock;
  m_fanout.OnSettingsLock(lock);
}

// --- the line ---

void PortSession::RingDoorbell(ByteLink& link) {
  // A ring still queued when the session is gone must not reach its link.
  std::weak_ptr<int> alive = m_alive;
  m_ui.Post([alive, &link] {
    if (alive.lock()) link.DeliverPending();
  });
}

void PortSession::OnBytes(const uint8_t* bytes, size_t count) { m_run.OnBytes(bytes, count); }

// An unplugged device ends what runs on it now, not when its timers run out.
void PortSession::OnLineLost(int) { LineLost(); }

// --- RunPort ---

int PortSession::SendFrame(const uint8_t* bytes, size_t count) {
  return m_link->QueueBytes(bytes, static_cast<int>(count));
}

void PortSession::ClosePort() { m_link->Close(); }
