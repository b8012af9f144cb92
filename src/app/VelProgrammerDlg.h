// The main dialog: the window's exchange on a port session. It keeps the
// handlers and the fields that the window exchanges; each handler reads the
// controls and asks the session. It reaches its window only through
// DialogView.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/Controls.h"
#include "app/DialogView.h"
#include "session/PortSession.h"

// What the window gives its dialog, read once at start-up.
struct DialogSetup {
  PortMap ports;                          // how COM names map to devices
  const FirmwareSet* firmware = nullptr;  // null: the built-in images
  std::unique_ptr<ByteLink> link;         // null: a serial port on `ports`
  bool listPortsAtStart = true;
};

class CVelProgrammerDlg : private SessionObserver {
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

  // Firmware: another set for the runs that follow, refused (false) while a
  // run or query is in progress; the banner of the set in use, for the log.
  bool SetFirmware(std::shared_ptr<const FirmwareSet> firmware);
  void LogFirmwareBanner();

  // Programming and status.
  void OnBnClickedStart();
  // Set by a front end that runs Start as a unit of its own (a job, a
  // record): it gets the request in place of the session.
  void SetUnitStart(std::function<void(const ProgramRequest&)> start) {
    m_unitStart = std::move(start);
  }
  void OnBnClickedStatus();
  void OnTimer(unsigned id);

  // The fields the window exchanges.
  std::string m_strPortName;
  CComboBox m_comboPort;
  int32_t m_nTarget = 0;
  int32_t m_bAutoUpdate = 1;
  int32_t m_nAddress = 1;
  // A job's address and target, for every Start (the window keeps their
  // controls off).
  void FixSettings(int address, Target target) {
    m_nAddress = address;
    m_bAutoUpdate = target == Target::Automatic ? 1 : 0;
    m_nTarget = target == Target::DspArm ? 1 : 0;
  }
  std::string m_strStatus;
  int m_hIcon = 0;  // icon resource number; the front end draws it
  CEdit m_editLog;
  // Text of the About item that the front end offers (string 101); empty: no item.
  std::string m_strAboutItem;

  DialogView& View() { return m_view; }
  PortSession& Session() { return m_session; }
  ByteLink& Link() { return m_session.Link(); }
  const ProgrammingRun& Run() const { return m_session.Run(); }
  const PortMap& Ports() const { return m_session.Ports(); }
  const LinkResult& LastOpen() const { return m_session.LastOpen(); }

 private:
  // SessionObserver
  void OnStatus(const std::string& text) override;
  void OnLog(const std::string& text) override;
  void OnMessage(const std::string& text, Severity severity, const std::string& caption) override;
  void OnEnd(RunKind kind, RunOutcome outcome, const std::string& text) override;
  void OnAddress(int address) override;
  void OnSettingsLock(bool locked) override;
  bool Confirm(const std::string& text) override;

  // The port chosen in the list; false when none is.
  bool SelectedPort(std::string& name);
  // What the radios and the check box ask for.
  Target ChosenTarget() const;

  DialogView& m_view;
  bool m_listPortsAtStart;
  std::function<void(const ProgramRequest&)> m_unitStart;
  PortSession m_session;
};
