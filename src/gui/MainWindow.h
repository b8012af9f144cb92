// The main window, template 102: the dialog core's view on Qt widgets.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QSettings>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/DialogView.h"
#include "app/VelProgrammerDlg.h"
#include "gui/WindowUnits.h"
#include "qt/QtTimerHost.h"
#include "qt/QtUiThread.h"

class PortWatcher;
class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSocketNotifier;
class QTimer;

class CMainWindow : public QDialog, public DialogView, public SessionObserver {
  Q_OBJECT

 public:
  // The port map is read once, when the window is made.
  // firmware: a bundle's images from the start; null for the built-in ones.
  explicit CMainWindow(QWidget* parent = nullptr, PortMap ports = CurrentPortMap(),
                       std::shared_ptr<const FirmwareSet> firmware = nullptr);
  ~CMainWindow() override;

  CVelProgrammerDlg& Dialog() { return m_dlg; }
  QtTimerHost& Timers() { return m_timers; }
  // The control with the given id (IDC_...), or nullptr.
  QWidget* Control(int id) const;
  QProgressBar* RunProgress() const { return m_progress; }

  // The log pane as a UTF-8 file with Unix line ends; "" or why it failed.
  QString SaveLog(const QString& path) const;
  // Asks for a file and saves the log there ("Save log..." and Ctrl+S).
  void SaveLogAs();
  // Loads a firmware bundle for the runs that follow ("Firmware..." and a
  // dropped .qxfw); a refusal is shown in a box. Keys and the unsigned
  // choice come from the command line.
  bool LoadFirmwareFile(const QString& path);
  void ChooseFirmware();
  void SetFirmwareTrust(std::vector<std::string> trustedKeys, bool allowUnsigned) {
    m_trustedKeys = std::move(trustedKeys);
    m_allowUnsigned = allowUnsigned;
  }
  // The port, target, firmware and trusted keys start from `settings` (what
  // the command line gave wins) and are kept there on closing and on
  // loading a bundle.
  void KeepSettings(std::unique_ptr<QSettings> settings);
  void SaveSettings() const;
  // A released job: its address and target for Start, their controls and
  // the firmware choice off for good, the job in the title.
  void FixJob(int address, Target target, const QString& title);
  bool JobFixed() const { return m_jobFixed; }
  // From now on Start runs each unit through the window's units: the job's
  // quota, the record and the database (the title shows the quota).
  void RunUnits(WindowUnitsSetup setup);
  const WindowUnits* Units() const { return m_units.get(); }
  // Brings the port list up to date with the ports there now; while a run
  // or query is in progress it waits for its end.
  void RefreshPorts();

  // Message boxes shown so far; with auto-close on, each box closes as soon
  // as its event loop runs, so that tests never wait on one.
  struct ShownBox {
    QString text;
    QString caption;
    QMessageBox::Icon icon;
  };
  const std::vector<ShownBox>& ShownBoxes() const { return m_shownBoxes; }
  void SetAutoCloseBoxes(bool on) { m_autoCloseBoxes = on; }

  // --- DialogView ---
  std::string GetAddressText() const override;
  void SetAddressText(const std::string& text) override;
  void FocusAddress() override;
  std::string GetStatusText() const override;
  void SetStatusText(const std::string& text) override;
  int GetTargetRadio() const override;
  void SetTargetRadio(int index) override;
  void EnableTargetRadios(bool enable) override;
  int GetAutoUpdateCheck() const override;
  void SetAutoUpdateCheck(int state) override;
  void ComboReset() override;
  int ComboAdd(const std::string& text) override;
  void ComboSetToolTip(int index, const std::string& tip) override;
  int ComboCount() const override;
  std::string ComboText(int index) const override;
  int ComboGetCurSel() const override;
  void ComboSetCurSel(int index) override;
  size_t LogLength() const override { return m_logLength; }
  void LogAppend(const std::string& text) override;
  void MessageBox(const std::string& text, const std::string& caption, MsgIcon icon) override;
  void ShowAboutBox() override;
  bool AskYesNo(const std::string& text, const std::string& caption) override;
  void EnableRunSettings(bool enable) override;
  // Answer of the Yes/No boxes while boxes close by themselves (tests).
  void SetAutoAnswer(bool yes) { m_autoAnswerYes = yes; }
  // SessionObserver: the window hears the session beside its dialog, for the
  // progress bar; the dialog shows the rest.
  void OnStatus(const std::string&) override {}
  void OnLog(const std::string&) override {}
  void OnMessage(const std::string&, Severity, const std::string&) override {}
  void OnStage(Stage stage) override;
  void OnProgress(Stage stage, int pagesDone, int pagesTotal) override;
  void OnEnd(RunKind kind, RunOutcome outcome, const std::string& text) override;

  void done(int result) override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  void ConnectControls();
  // Runs a control's handler after the address field's pending focus-out;
  // a refused address takes the click, as its box does on Windows.
  template <class Handler>
  void RunControlHandler(Handler handler);
  // The address field's focus-out handler, if still due; false when it
  // showed a box.
  bool RunPendingKillfocus();
  void ShowAbout();
  void ApplyPortChanges();
  void WatchPorts();
  // The quota in the title bar, as it changes.
  void ShowQuota();
  // What the dialog cannot say of a unit's end: its record was not kept.
  void OnUnitEnd(const UnitEnd& end);
  // A line of the window's own in the status field and the log.
  void SayInStatusAndLog(const std::string& text);

  // The core must go first: its port's thread posts to m_ui.
  // Created with their callback; it reaches the dialog only once it is built.
  QtTimerHost m_timers{[this](unsigned id) { m_dlg.OnTimer(id); }};
  QtUiThread m_ui;

  std::map<int, QWidget*> m_controls;
  QComboBox* m_combo = nullptr;
  QPushButton* m_start = nullptr;
  QLineEdit* m_address = nullptr;
  QLineEdit* m_status = nullptr;
  QPushButton* m_statusButton = nullptr;
  QPlainTextEdit* m_log = nullptr;
  QCheckBox* m_auto = nullptr;
  QRadioButton* m_radios[2] = {};
  QProgressBar* m_progress = nullptr;

  // Hot-plug: the watcher rings, and a slow rescan catches what does not
  // ring (a ports folder beside the default table is not watched).
  std::unique_ptr<PortWatcher> m_portWatcher;
  std::unique_ptr<QSocketNotifier> m_portNotifier;
  QTimer* m_portRescan = nullptr;
  bool m_portsStale = false;

  size_t m_logLength = 0;
  bool m_killfocusPending = false;
  bool m_autoCloseBoxes = false;
  bool m_autoAnswerYes = false;
  std::vector<ShownBox> m_shownBoxes;
  std::vector<std::string> m_trustedKeys;
  bool m_allowUnsigned = false;
  std::unique_ptr<QSettings> m_settings;
  bool m_jobFixed = false;

  CVelProgrammerDlg m_dlg;
  // After the dialog: its units go before the session they listen to.
  std::unique_ptr<WindowUnits> m_units;
};
