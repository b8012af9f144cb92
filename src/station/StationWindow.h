// The production station's window: a tile per watched port, the settings
// and counters at the top, and the log of the unit whose tile was clicked.
// Armed, it programs each unit once as it is connected, exactly as
// `qx4400-cli station` does, on the same station core.
#pragma once

#include <QDateTime>
#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "line/Station.h"
#include "qt/QtLineLoop.h"

class PortTile;
class QButtonGroup;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;

class StationWindow : public QWidget, private StationListener {
  Q_OBJECT

 public:
  // The fields start from `options`; the port map is read once.
  explicit StationWindow(const StationOptions& options, PortMap map = CurrentPortMap(),
                         QWidget* parent = nullptr);
  ~StationWindow() override;

  // Arms with what the fields say; false (and the reason shown) when they
  // do not allow it, e.g. without a record file.
  bool Arm();
  // Ends the runs in progress; their units are recorded as failed.
  void Stop();
  bool Armed() const { return m_station->Armed(); }
  // What the station runs with, as last armed.
  const StationOptions& Options() const { return m_station->Options(); }
  // Space: arms or stops.
  void ToggleArmed();

  // The settings the fields say now; "" or why they cannot be used.
  QString ReadOptions(StationOptions& options) const;

  // Answer of the close question without showing it (tests); unset: ask.
  void SetCloseAnswer(bool close) { m_closeAnswer = close ? 1 : 0; }

  Station& Core() { return *m_station; }
  PortTile* Tile(const QString& name) const;
  int TileCount() const { return static_cast<int>(m_tiles.size()); }
  QString Notice() const;
  // The record problem shown in red on top; "" while the record works.
  QString RecordProblem() const;
  QString CountersText() const;
  QPlainTextEdit* UnitLog() const { return m_log; }
  QString ShownLogPort() const { return m_logPort; }
  // The port of the last unit that failed, "" when none has.
  QString LastFailedPort() const { return m_lastFailed; }
  // Shows the log of a port's current or last unit.
  void ShowLogOf(const QString& name);
  // The shown unit log as a UTF-8 file with Unix line ends; "" or why not.
  QString SaveUnitLog(const QString& path) const;

  QLineEdit* OperatorField() const { return m_operator; }
  QLineEdit* RecordField() const { return m_record; }
  QComboBox* TargetField() const { return m_target; }
  QLineEdit* PortsField() const { return m_portList; }
  QLineEdit* DatabaseField() const { return m_database; }
  // "N records waiting for the database" and the last error; "" without a database.
  QString DatabaseText() const;
  // The firmware bundle's file; empty for the built-in images. Read (and the
  // bundle checked) on arming, fixed while armed.
  QLineEdit* FirmwareField() const { return m_firmware; }
  QLineEdit* JobField() const { return m_job; }
  QPushButton* ChooseFirmwareButton() const { return m_chooseFirmware; }
  // The keys trusted for jobs beside the default folders, and the station's name.
  void SetJobTrust(std::vector<std::string> jobKeys, std::string stationName) {
    m_jobKeys = std::move(jobKeys);
    m_stationName = std::move(stationName);
  }
  void SetFirmwareTrust(std::vector<std::string> trustedKeys, bool allowUnsigned) {
    m_trustedKeys = std::move(trustedKeys);
    m_allowUnsigned = allowUnsigned;
  }
  // A database off this computer without sslmode=verify-full is taken (said
  // once on standard error) rather than refused.
  void SetDatabaseInsecure(bool insecure) { m_databaseInsecure = insecure; }
  QRadioButton* AllPortsButton() const { return m_allPorts; }
  QPushButton* ArmButton() const { return m_arm; }
  QPushButton* StopButton() const { return m_stop; }
  QPushButton* SendNowButton() const { return m_sendNow; }
  // A barcode scanner types into this field and presses Enter: the serial
  // goes to the next unit on the port chosen beside it. Esc clears a wrong
  // scan. It has the focus while armed.
  QLineEdit* ScanField() const { return m_scan; }
  QComboBox* ScanPortField() const { return m_scanPort; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void BuildControls();
  void ChooseRecordFile();
  void ChooseFirmwareFile();
  void ChooseJobFile();
  // A job in the field fixes the target and the firmware.
  bool JobChosen() const;
  void SaveUnitLogAs();
  // StationListener
  void OnPortChanged(const StationPort& port) override;
  void OnPortRemoved(const std::string& name) override;
  void OnUnit(const StationPort& port, const UnitRecord& record) override;
  void OnNotice(const std::string& port, const std::string& text) override;
  void OnRecordProblem(const std::string& text) override;
  void OnQuota(const std::string& text) override;
  void ShowNotice(const QString& text);
  void UpdateCounters();
  void UpdateControls();
  void ArrangeTiles();
  void RefreshTiles();
  void Tick();
  bool ConfirmClose();
  void TakeScan();
  void ClearScan();
  void UpdateScanPorts();

  QtLineLoop m_loop;  // before the station, which uses it
  std::unique_ptr<Station> m_station;
  Listeners<StationListener>::Token m_listening = 0;
  std::map<QString, PortTile*> m_tiles;
  std::map<QString, QString> m_unitLogs;  // kept after a port went
  QString m_logPort;
  QString m_lastFailed;
  QDateTime m_startedAt;  // the station's first arming
  int m_columns = 0;
  int m_closeAnswer = -1;

  QLineEdit* m_operator = nullptr;
  QLineEdit* m_record = nullptr;
  QPushButton* m_chooseRecord = nullptr;
  QComboBox* m_target = nullptr;
  QRadioButton* m_allPorts = nullptr;
  QRadioButton* m_namedPorts = nullptr;
  QLineEdit* m_portList = nullptr;
  QLineEdit* m_database = nullptr;
  QLineEdit* m_firmware = nullptr;
  QPushButton* m_chooseFirmware = nullptr;
  QLineEdit* m_job = nullptr;
  QPushButton* m_chooseJob = nullptr;
  std::vector<std::string> m_jobKeys;
  std::string m_stationName;
  std::vector<std::string> m_trustedKeys;
  bool m_allowUnsigned = false;
  bool m_databaseInsecure = false;
  bool m_insecureSaid = false;
  QLabel* m_counters = nullptr;
  QLabel* m_databaseState = nullptr;
  QPushButton* m_sendNow = nullptr;  // pokes the sender out of its pause
  QLabel* m_notice = nullptr;
  QLabel* m_recordProblem = nullptr;  // red, on top, until the record works again
  QPushButton* m_arm = nullptr;
  QPushButton* m_stop = nullptr;
  QScrollArea* m_scroll = nullptr;
  QWidget* m_tileArea = nullptr;
  QGridLayout* m_grid = nullptr;
  QLabel* m_noPorts = nullptr;
  QLabel* m_logTitle = nullptr;
  QPlainTextEdit* m_log = nullptr;
  QPushButton* m_saveLog = nullptr;
  QLineEdit* m_scan = nullptr;
  QComboBox* m_scanPort = nullptr;
};
