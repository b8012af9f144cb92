/*
 * Shows one port as a framed tile of labels, a progress bar and a button, built once in the
 * constructor and then refilled from the port's state. Show takes that whole state and rewrites
 * the parts from it, so the last call decides what is seen. Between calls Tick moves the elapsed
 * time on, counting from a start that Show notes when programming begins. Gone freezes the tile
 * with its last result when the port is no longer there. Mouse, focus and Enter all lead to the
 * clicked signal with the port's name, and the button leads to acknowledged.
 */
#include "station/PortTile.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "qt/PlainText.h"
#include "serial/PortNames.h"
#include "serial/SerialDevice.h"

namespace {

// The only fixed colours: white on dark green or red reads in a light and in
// a dark palette alike.
constexpr const char* kPassStyle =
    "QLabel { background: #1e6b2e; color: white; border-radius: 4px; padding: 4px 8px; "
    "font-weight: bold; }";
constexpr const char* kFailStyle =
    "QLabel { background: #a5231b; color: white; border-radius: 4px; padding: 4px 8px; "
    "font-weight: bold; }";

// Plain format keeps tags in a device's text from being rendered as markup. Without text
// interaction a mouse press on the label passes on to the tile, which needs it for its clicked
// signal.
QLabel* PlainLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  return label;
}

QString StageText(Stage stage) { return QString::fromLatin1(StageName(stage)); }

// Text that must stay on one line: line breaks from a device become blanks.
QString OneLine(const std::string& text) {
  QString line = FromLatin1Text(text);
  // Characters are replaced one for one, so "OK\r\nready\n" becomes "OK  ready": two blanks
  // inside, and the trailing one trimmed.
  for (QChar& c : line)
    if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QLatin1Char('\t'))
      c = QLatin1Char(' ');
  return line.trimmed();
}

}  // namespace

QString ElapsedText(double seconds) {
  if (seconds < 60) return QString::number(seconds, 'f', 1) + QStringLiteral(" s");
  const int whole = static_cast<int>(seconds);
  return QStringLiteral("%1 min %2 s").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

PortTile::PortTile(const QString& name, QWidget* parent) : QFrame(parent), m_name(name) {
  setObjectName(QStringLiteral("tile") + name);
  setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
  setFocusPolicy(Qt::StrongFocus);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 10, 14, 12);
  layout->setSpacing(6);
  m_title = PlainLabel(this);
  QFont big = m_title->font();
  // Relative to the inherited font: if the window uses 10 points, its tile area gives 12.5 and the
  // title gets 20.
  big.setPointSizeF(big.pointSizeF() * 1.6);
  big.setBold(true);
  m_title->setFont(big);
  m_title->setText(name);
  m_device = PlainLabel(this);
  m_device->setWordWrap(true);
  m_device->setForegroundRole(QPalette::PlaceholderText);
  m_stage = PlainLabel(this);
  m_progress = new QProgressBar(this);
  m_progress->setAlignment(Qt::AlignCenter);
  m_progress->setTextVisible(true);
  m_progress->setMinimumHeight(QFontMetrics(font()).height() + 10);
  m_elapsed = PlainLabel(this);
  m_identity = PlainLabel(this);
  m_versions = PlainLabel(this);
  m_versions->setWordWrap(true);
  m_result = PlainLabel(this);
  m_serial = PlainLabel(this);
  m_serial->setWordWrap(true);
  // A wrapping label otherwise asks for at least the width of its longest word. An explicit
  // minimum of 1 lets the tile become narrower than that.
  m_serial->setMinimumWidth(1);
  m_serial->hide();
  QFont resultFont = font();
  resultFont.setPointSizeF(resultFont.pointSizeF() * 1.05);
  m_result->setFont(resultFont);
  m_link = PlainLabel(this);
  m_link->setWordWrap(true);
  m_counts = PlainLabel(this);
  m_counts->setForegroundRole(QPalette::PlaceholderText);
  m_acknowledge = new QPushButton(QStringLiteral("Seen"), this);
  m_acknowledge->setObjectName(QStringLiteral("acknowledge"));
  m_acknowledge->setToolTip(QStringLiteral("The failure was seen: the tile stops showing it"));
  m_acknowledge->setAutoDefault(false);
  m_acknowledge->hide();
  connect(m_acknowledge, &QPushButton::clicked, this, [this] { emit acknowledged(m_name); });
  // Ignored takes the text's length out of the width calculation, so a long status cannot widen
  // the tile and push the grid's columns apart.
  for (QLabel* line : {m_stage, m_elapsed, m_identity})
    line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // A failure's reason is shown whole, on as many lines as it needs.
  m_result->setWordWrap(true);
  m_result->setMinimumWidth(1);
  m_device->setMinimumWidth(1);
  m_versions->setMinimumWidth(1);

  layout->addWidget(m_title);
  layout->addWidget(m_device);
  layout->addWidget(m_stage);
  layout->addWidget(m_serial);
  layout->addWidget(m_progress);
  layout->addWidget(m_elapsed);
  layout->addWidget(m_identity);
  layout->addWidget(m_versions);
  layout->addWidget(m_result);
  layout->addWidget(m_acknowledge, 0, Qt::AlignRight);
  layout->addWidget(m_link);
  layout->addWidget(m_counts);
}

// May be called again with an unchanged state. The flag armed only changes the wording for a port
// without a device.
void PortTile::Show(const StationPort& port, bool armed) {
  // A ports folder entry is a link: show the device it leads to. Looked at
  // again only when the port comes back or its device changes.
  if (port.device != m_devicePath || (m_phase == PortPhase::Absent && port.phase != m_phase)) {
    m_devicePath = port.device;
    const std::string path = port.device.empty() ? port.device : ResolvedDevice(port.device);
    // An empty path leaves the earlier one in place: the window compares it to find the kept tile
    // of a device that came back under another name.
    if (!path.empty()) m_resolved = path;
    std::string description = port.description;
    if (description.empty() && !path.empty() && DeviceExists(path))
      description = PortDescription(path, LinuxRootsFromEnvironment().sysfs);
    QString device = FromLatin1Text(path.empty() ? "no device" : path);
    if (!description.empty()) device += QStringLiteral("  ·  ") + OneLine(description);
    m_device->setText(device);
    m_device->setToolTip(PlainToolTip(device));
  }
  m_phase = port.phase;

  const bool wasRunning = m_running;
  m_running = port.phase == PortPhase::Programming;
  // Only the change into programming sets the start, so later calls for the same unit do not shift
  // it. It is dated back by the time already spent: 12.5 elapsed seconds put it 12500 ms before
  // now.
  if (m_running && !wasRunning)
    m_startedAt = std::chrono::steady_clock::now() -
                  std::chrono::milliseconds(static_cast<long long>(port.elapsedSeconds * 1000));

  QString stage;
  switch (port.phase) {
    case PortPhase::Absent:
      stage = armed ? QStringLiteral("No device") : QStringLiteral("Not armed");
      break;
    case PortPhase::Waiting:
      stage = QStringLiteral("Waiting for a unit");
      break;
    case PortPhase::Programming:
      // With the stage "Connecting", a status "Connecting again" is shown alone, while "retry 2"
      // gives "Connecting: retry 2".
      stage = port.stage ? StageText(*port.stage) : QStringLiteral("Connecting");
      // A status that names its stage itself needs no prefix.
      if (const QString status = OneLine(port.status); status.startsWith(stage))
        stage = status;
      else if (!status.isEmpty())
        stage += QStringLiteral(": ") + status;
      break;
    case PortPhase::Passed:
      stage = QStringLiteral("Done: connect the next unit");
      break;
    case PortPhase::Failed:
      stage = port.interrupted ? QString::fromLatin1(kTextInterrupted)
                               : QStringLiteral("Failed: ") +
                                     QString::fromStdString(port.advice.empty()
                                                                ? std::string(kTextProgramAgain)
                                                                : port.advice);
      break;
  }
  m_stage->setText(stage);

  // The total must be above zero: Qt turns a range of 0 to 0 into a busy bar, and the clamp needs
  // an upper bound that is not below the lower. 30 of 120 pages read "25%  ·  30/120 pages" after
  // the stage.
  if (port.phase == PortPhase::Programming && port.pagesTotal > 0) {
    m_progress->setRange(0, port.pagesTotal);
    m_progress->setValue(std::clamp(port.pagesDone, 0, port.pagesTotal));
    m_progress->setFormat(StageText(port.stage.value_or(Stage::Atmega)) +
                          QStringLiteral("  %p%  ·  %v/%m pages"));
  } else if (port.phase == PortPhase::Programming) {
    // No total is known yet; 0 in a range of 0 to 1 gives an empty bar at "0%".
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_progress->setFormat(QStringLiteral("%p%"));
  }
  // Otherwise the bar keeps where the last unit got to.

  if (port.phase == PortPhase::Programming)
    Tick();
  else if (port.last)
    ShowElapsed(port.last->durationSeconds);
  else
    m_elapsed->clear();

  m_identity->setText(OneLine(port.identity));
  m_versions->setText(OneLine(port.versions));

  // Before programming: the serial it will get, or what keeps it from starting.
  if (!port.refusal.empty()) {
    m_serial->setText(QStringLiteral("Not programmed: ") + OneLine(port.refusal));
    m_serial->setStyleSheet(QString::fromLatin1(kFailStyle));
  } else if (port.needsSerial) {
    m_serial->setText(OneLine(ScanNeededText(port.name)));
    m_serial->setStyleSheet(QStringLiteral("font-weight: bold;"));
  } else {
    m_serial->setText(port.serial.empty() ? QString()
                                          : QStringLiteral("Serial ") + OneLine(port.serial));
    // The three cases share this label, so the style must be reset here, or the red of an earlier
    // refusal would stay.
    m_serial->setStyleSheet(QString());
  }
  m_serial->setVisible(!m_serial->text().isEmpty());

  // A failure stays, red, until it is acknowledged or the next unit here
  // passes; a pass until the next unit is being programmed.
  m_showsFailure = port.failure.has_value();
  if (m_showsFailure) {
    // The tile names its port already.
    QString reason = OneLine(port.failure->reason);
    // On the tile COM3 the reason "COM3: no answer" is cut to "no answer"; the tooltip keeps it in
    // full.
    const QString own = m_name + QStringLiteral(": ");
    if (reason.startsWith(own)) reason = reason.mid(own.size());
    QString text = QStringLiteral("FAIL  ") + reason;
    if (port.interrupted && port.phase == PortPhase::Failed)
      text += QStringLiteral("\n") + QString::fromLatin1(kTextInterrupted);
    else if (!port.advice.empty())
      text += QStringLiteral("\nWhat to do: ") + QString::fromStdString(port.advice);
    // An open failure belongs to the unit before the one now running; the prefix keeps the two
    // apart.
    if (port.phase == PortPhase::Programming) text = QStringLiteral("Last unit: ") + text;
    m_result->setText(text);
    m_result->setStyleSheet(QString::fromLatin1(kFailStyle));
    m_result->setToolTip(PlainToolTip(OneLine(port.failure->reason)));  // as recorded
  } else if (port.phase == PortPhase::Programming || !port.last || !port.last->passed) {
    // Reached without an open failure: a new unit is running, there was no unit yet, or the last
    // one failed and its failure is no longer open.
    m_result->clear();
    m_result->setStyleSheet(QString());
    m_result->setToolTip(QString());
  } else {
    m_result->setText(QStringLiteral("PASS"));
    m_result->setStyleSheet(QString::fromLatin1(kPassStyle));
    m_result->setToolTip(QString());
  }
  m_acknowledge->setVisible(m_showsFailure);

  // A lossy or slow link shows in its resends long before units fail.
  m_link->setText(port.resends >= kLossyLinkResends
                      ? QStringLiteral("link: %1 resends on this unit").arg(port.resends)
                      : QString());
  m_link->setVisible(!m_link->text().isEmpty());
  m_counts->setText(port.passed + port.failed > 0
                        ? QStringLiteral("This shift: %1 passed, %2 failed")
                              .arg(port.passed)
                              .arg(port.failed)
                        : QString());
}

// Goes by the label's text, so a failure counts as well as a pass. The window asks this before it
// keeps the tile of a port that went.
bool PortTile::HasResult() const { return !m_result->text().isEmpty(); }

// The cleared path and the Absent phase make the next Show look the device up again. The result
// and the resolved path are left alone, as the window still uses both.
void PortTile::Gone() {
  m_running = false;
  m_phase = PortPhase::Absent;
  m_devicePath.clear();
  m_stage->setText(QStringLiteral("Unplugged"));
  m_link->clear();
  m_link->hide();
}

// The window calls this on all its tiles; one that is not programming keeps the final time that
// Show gave it.
void PortTile::Tick() {
  if (!m_running) return;
  ShowElapsed(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - m_startedAt).count());
}

void PortTile::ShowElapsed(double seconds) {
  m_elapsed->setText(QStringLiteral("Elapsed ") + ElapsedText(seconds));
}

void PortTile::SetSelected(bool selected) {
  if (selected == m_selected) return;
  m_selected = selected;
  update();
}

// Taking the focus can emit clicked as well, through focusInEvent, so one press may send the
// signal twice and a slot has to bear the repeat.
void PortTile::mousePressEvent(QMouseEvent* event) {
  QFrame::mousePressEvent(event);
  setFocus(Qt::MouseFocusReason);
  emit clicked(m_name);
}

void PortTile::focusInEvent(QFocusEvent* event) {
  QFrame::focusInEvent(event);
  emit clicked(m_name);
}

// The tile already has the focus here, so Enter sends the signal again, for example to bring back
// its log after a recent unit's log was shown.
void PortTile::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    emit clicked(m_name);
    return;
  }
  QFrame::keyPressEvent(event);
}

void PortTile::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  if (!m_selected && !hasFocus()) return;
  QPainter painter(this);
  QPen pen(palette().color(QPalette::Highlight), m_selected ? 3 : 1);
  painter.setPen(pen);
  // The inset keeps the 3 pixel pen inside the widget: at a width of 260 the outline runs from 1
  // to 258, so the pen covers 0 to 2 and 257 to 259.
  painter.drawRect(rect().adjusted(1, 1, -2, -2));
}
