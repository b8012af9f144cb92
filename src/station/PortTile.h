// One watched port on the station's screen: where it is, what its unit is
// doing, and how the last unit ended. Every text from a device or sysfs is
// shown as plain text.
#pragma once

#include <QFrame>
#include <chrono>
#include <string>

#include "line/Station.h"

class QLabel;
class QProgressBar;
class QPushButton;

class PortTile : public QFrame {
  Q_OBJECT

 public:
  explicit PortTile(const QString& name, QWidget* parent = nullptr);

  void Show(const StationPort& port, bool armed);
  // The port is no longer watched; its last result stays on screen.
  void Gone();
  bool HasResult() const;
  // A failure waits for the operator's acknowledgement.
  bool ShowsFailure() const { return m_showsFailure; }
  // The node the tile's device led to when last shown, kept after it went.
  const std::string& ResolvedPath() const { return m_resolved; }
  // Redraws the elapsed time of a unit in progress.
  void Tick();
  void SetSelected(bool selected);
  const QString& Name() const { return m_name; }

  // For tests and the log pane.
  QLabel* DeviceLabel() const { return m_device; }
  QLabel* StageLabel() const { return m_stage; }
  QLabel* ResultLabel() const { return m_result; }
  QLabel* VersionsLabel() const { return m_versions; }
  QLabel* IdentityLabel() const { return m_identity; }
  QLabel* ElapsedLabel() const { return m_elapsed; }
  QLabel* LinkLabel() const { return m_link; }
  QLabel* CountsLabel() const { return m_counts; }
  QPushButton* AcknowledgeButton() const { return m_acknowledge; }
  // The serial scanned for the unit, or that it waits for one, or why it was refused.
  QLabel* SerialLabel() const { return m_serial; }
  QProgressBar* Progress() const { return m_progress; }

 signals:
  void clicked(const QString& name);
  void acknowledged(const QString& name);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void ShowElapsed(double seconds);

  QString m_name;
  QLabel* m_title = nullptr;
  QLabel* m_device = nullptr;
  QLabel* m_stage = nullptr;
  QProgressBar* m_progress = nullptr;
  QLabel* m_elapsed = nullptr;
  QLabel* m_versions = nullptr;
  QLabel* m_identity = nullptr;
  QLabel* m_result = nullptr;
  QLabel* m_link = nullptr;
  QLabel* m_counts = nullptr;
  QPushButton* m_acknowledge = nullptr;
  bool m_showsFailure = false;
  QLabel* m_serial = nullptr;
  std::string m_devicePath;  // as the station names it
  std::string m_resolved;
  PortPhase m_phase = PortPhase::Absent;
  bool m_selected = false;
  bool m_running = false;
  std::chrono::steady_clock::time_point m_startedAt;
};

// A link that needed this many resends on one unit is said to be lossy or slow.
inline constexpr int kLossyLinkResends = 3;

// Seconds as the station shows them: "42.0 s", "3 min 05 s".
QString ElapsedText(double seconds);
