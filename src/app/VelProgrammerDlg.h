// The main dialog: the window's front on one programming run. It keeps the
// handlers and the fields that the window exchanges, owns the line to the
// device, and hands requests, received bytes and timers to its run. It
// reaches its window only through DialogView and its timers only through
// TimerHost.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/Controls.h"
#include "app/DialogView.h"
#include "firmware/FirmwareSet.h"
#include "programming/ProgrammingRun.h"
#include "serial/ByteLink.h"
#include "serial/PortNames.h"

// Result of ConnectSelectedPort when no port is selected: the command that
// called it ends at once.
inline constexpr int CONNECT_NO_SELECTION = -22;

// The device path behind a port when stand-in firmware would go to a line
// that is not a simulated device (a real QX4400 would take it); "" when
// programming it needs no consent.
std::string StandInNeedsConsent(const FirmwareSet& firmware, const std::string& port,
                                const PortMap& map);

// What a front gives its dialog, read once at start-up.
struct DialogSetup {
  PortMap ports;                          // how COM names map to devices
  const FirmwareSet* firmware = nullptr;  // null: the built-in images
  std::unique_ptr<ByteLink> link;         // null: a serial port on `ports`
  bool listPortsAtStart = true;           // the command line opens only its own port
  bool explainOpenFailure = true;         // the log says why a port could not be opened
};

class CVelProgrammerDlg : public LineObserver, private RunSink {
 public:
  CVelProgrammerDlg(DialogView& view, TimerHost& timers, UiThread& ui, DialogSetup setup);
  ~CVelProgrammerDlg() override;
  CVelProgrammerDlg(const CVelProgrammerDlg&) = delete;
  CVelProgrammerDlg& operator=(const CVelProgrammerDlg&) = delete;

  // Main window.
  bool OnInitDialog();
  bool DoDataExchange(bool saveAndValidate);
  bool UpdateData(bool saveAndValidate);
  void AppendLog(std::string text);
  void OnBnClickedTarget();
  void OnBnClickedAutoUpdate();
  void OnEnKillfocusAddress();
  // True when the command was the About item (the box has been shown);
  // false: the front end passes the command on.
  bool OnSysCommand(unsigned id, intptr_t param);
  void MessageBox(const std::string& text, MsgIcon icon);

  // Ports.
  int RefreshPortList();
  void OnPortSelChange();
  int ConnectSelectedPort();

  // Firmware: another set for the runs that follow, refused (false) while a
  // run or query is in progress; the banner of the set in use, for the log.
  bool SetFirmware(std::shared_ptr<const FirmwareSet> firmware);
  void LogFirmwareBanner();

  // Programming and status.
  void OnBnClickedStart();
  void OnBnClickedStatus();
  // Asks whether a device still answers on the port (see ProgrammingRun).
  void ProbePresence();
  void OnTimer(unsigned id);
  int OnSerialRxChar(uint8_t byte);

  // LineObserver. OnLineLost also serves a front end that saw the device go.
  void RingDoorbell(ByteLink& link) override;
  void OnBytes(const uint8_t* bytes, size_t count) override;
  void OnLineLost(int error) override;

  // The fields the window exchanges.
  std::string m_strPortName;
  CComboBox m_comboPort;
  int32_t m_nTarget = 0;
  int32_t m_bAutoUpdate = 1;
  int32_t m_nAddress = 1;
  std::string m_strStatus;
  int m_hIcon = 0;  // icon resource number; the front end draws it
  CEdit m_editLog;
  // Text of the About item that the front end offers (string 101); empty: no item.
  std::string m_strAboutItem;

  DialogView& View() { return m_view; }
  TimerHost& Timers() { return m_timers; }
  ByteLink& Link() { return *m_link; }
  const ProgrammingRun& Run() const { return m_run; }
  const PortMap& Ports() const { return m_ports; }
  // How the last opening of the port went; its text names the cause.
  const LinkResult& LastOpen() const { return m_lastOpen; }

 private:
  // RunSink
  int SendFrame(const uint8_t* bytes, size_t count) override;
  void ClosePort() override;
  void ShowStatus(const std::string& status) override;
  void OnDeviceAddress(int address) override;
  void Log(const std::string& text) override;
  void Alert(const std::string& text) override;
  void OnRunStage(int stage) override;
  void OnRunProgress(int stage, int pagesDone, int pagesTotal) override;
  void OnRunEnd(RunKind kind, RunOutcome outcome, const std::string& text) override;

  // A command whose port could not be opened ends here.
  void PortUnavailable(RunKind kind);
  // While a programming run is in progress nothing may change its settings
  // or start a query on its line.
  void LockRunSettings(bool lock);
  // With stand-in firmware, programming anything but a pseudo-terminal asks
  // first; false when the user declined.
  bool StandInConfirmed();

  std::shared_ptr<int> m_alive = std::make_shared<int>(0);
  DialogView& m_view;
  TimerHost& m_timers;
  UiThread& m_ui;
  PortMap m_ports;
  bool m_listPortsAtStart;
  bool m_explainOpenFailure;
  std::unique_ptr<ByteLink> m_link;
  bool m_runLocked = false;
  std::shared_ptr<const FirmwareSet> m_firmwareHeld;  // a set given after construction
  LinkResult m_lastOpen;
  ProgrammingRun m_run;
};
