/*
 * Puts a window around a Station: setting fields, a grid of port tiles, a list of recent units and
 * a log pane. Arm reads the fields through ReadOptions, checks the record file and the database,
 * hands the options over and then arms the station. The station reports back through listener
 * methods such as OnPortChanged and OnUnit, which update tiles, list and labels. A timer runs Tick
 * for counters, elapsed times and expired tiles and, while disarmed, to follow the ports named in
 * the fields. m_tiles, m_unitLogs and m_goneSince share the port's name as key, and RemoveTile
 * clears all three together.
 */
#include "station/StationWindow.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <vector>

#include "bundle/Bundle.h"
#include "qt/JobSetup.h"
#include "qt/PlainText.h"
#include "records/Database.h"
#include "records/RecordFromRun.h"
#include "records/Serials.h"
#include "records/UnitRecord.h"
#include "serial/SerialDevice.h"
#include "serial/TerminalText.h"
#include "station/PortTile.h"

namespace {

// Arm compares the returned error with this text to decide whether the record field gets the
// focus, so ReadOptions has to return it unchanged.
const QString kTextChooseRecord =
    QStringLiteral("Choose a record file before arming: every unit is recorded.");

// The scan field keeps Esc for itself (a wrong scan), where the window
// would otherwise close.
class ScanLine : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;
  // Called on Esc. While it is not set, the key goes to QLineEdit as usual.
  std::function<void()> escaped;

 protected:
  // Qt offers a key to the focused widget as a ShortcutOverride before it tries shortcuts.
  // Accepting it holds back the window's Esc shortcut for this press, and the key then arrives in
  // keyPressEvent.
  bool event(QEvent* event) override {
    if (event->type() == QEvent::ShortcutOverride &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      event->accept();
      return true;
    }
    return QLineEdit::event(event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape && escaped) {
      escaped();
      return;
    }
    QLineEdit::keyPressEvent(event);
  }
};

constexpr int kTickMs = 1000;
constexpr int kTileWidth = 260;  // pixels a tile wants at least
// The recent units of the shift the list keeps.
constexpr int kRecentUnits = 200;
// A tile of a port that went stays this long for its last result, unless
// acknowledged sooner.
constexpr auto kGoneTileKept = std::chrono::seconds(60);

// The order must match the header labels in BuildControls, which also sets the column count to 5.
enum RecentColumn { RECENT_TIME, RECENT_PORT, RECENT_SERIAL, RECENT_RESULT, RECENT_REASON };
// The log travels with its row, stored in the time cell under this role; reading it back needs the
// same column.
constexpr int kRecentLogRole = Qt::UserRole;

constexpr const char* kProblemStyle = "QLabel { background: #b34700; color: white; padding: 6px; }";

struct TargetChoice {
  Target target;
  const char* label;
};
// The combo box is filled in this order and its index is used directly on this table. The first
// entry has to stay the default, since LoadSettings takes index 0 to mean that no target was
// given.
constexpr TargetChoice kTargets[] = {
    {Target::Automatic, "Automatic Update"},
    {Target::Atmega, StageName(Stage::Atmega)},
    {Target::DspArm, StageName(Stage::DspArm)},
};

// Sizes are factors of the given font, so they follow the user's setting. Without bold the weight
// stays as it was.
QFont Scaled(QFont font, double factor, bool bold = false) {
  font.setPointSizeF(font.pointSizeF() * factor);
  if (bold) font.setBold(true);
  return font;
}

// A unit's log as the core keeps it (its lines), for reading: no blank lines on top.
QString ReadableLog(const std::string& log) {
  QString text = UnixLineEnds(FromLatin1Text(log));
  while (text.startsWith(QLatin1Char('\n'))) text.remove(0, 1);
  return text;
}

// Sorts COM2 before COM10, which plain text order would turn round. Names with the same number,
// such as device paths that all give 0, are ordered by their text.
bool ByComNumber(const QString& a, const QString& b) {
  const int na = ComNumber(a.toStdString()), nb = ComNumber(b.toStdString());
  return na != nb ? na < nb : a < b;
}

}  // namespace

// The order matters: the controls are built, then filled from the options, and only then is the
// window registered as listener, because the listener methods write to those controls.
StationWindow::StationWindow(const StationOptions& options, PortMap map, QWidget* parent)
    : QWidget(parent), m_station(std::make_unique<Station>(options, std::move(map), m_loop)) {
  setWindowTitle(QStringLiteral("QX4400 Production Station"));
  BuildControls();

  m_operator->setText(QString::fromStdString(options.operatorName));
  m_record->setText(QString::fromStdString(options.recordPath));
  m_database->setText(QString::fromStdString(options.database));
  // With a job the firmware is the job's, so its path is not put into the field as if the operator
  // had chosen it.
  if (options.firmware && !options.job)
    m_firmware->setText(QString::fromStdString(options.firmware->Source().path));
  for (int i = 0; i < m_target->count(); ++i)
    if (options.target == kTargets[i].target) m_target->setCurrentIndex(i);
  QStringList names;
  for (const std::string& port : options.ports) names << QString::fromStdString(port);
  // An empty list of ports stands for all that appear, which is why it decides the radio button.
  m_portList->setText(names.join(QLatin1Char(' ')));
  (names.isEmpty() ? m_allPorts : m_namedPorts)->setChecked(true);

  m_listening = m_station->AddListener(*this);
  ShowFirmwareSummary();

  auto* tick = new QTimer(this);
  tick->setInterval(kTickMs);
  connect(tick, &QTimer::timeout, this, &StationWindow::Tick);
  tick->start();

  UpdateControls();
  // Run once by hand, so that tiles and counters do not wait a second for the timer.
  Tick();
  resize(1280, 800);
}

// The listener is taken off before the stop, as calls set off by the stop would otherwise reach a
// window that is being torn down.
StationWindow::~StationWindow() {
  // Units still in progress when the window goes are not left unrecorded.
  m_station->RemoveListener(m_listening);
  m_station->Stop("interrupted");
}

// Creates the widgets, lays them out and connects them last, when both ends of each connection
// exist. It has to run before any method that uses a member widget.
void StationWindow::BuildControls() {
  auto* root = new QVBoxLayout(this);

  // The two problem labels come first in the layout and so sit above the settings; while hidden
  // they take no room.
  m_recordProblem = new QLabel(this);
  m_recordProblem->setObjectName(QStringLiteral("recordProblem"));
  m_recordProblem->setTextFormat(Qt::PlainText);
  m_recordProblem->setWordWrap(true);
  m_recordProblem->setFont(Scaled(font(), 1.2));
  m_recordProblem->setStyleSheet(
      QStringLiteral("QLabel { background: #c62828; color: white; padding: 6px; }"));
  m_recordProblem->hide();
  root->addWidget(m_recordProblem);
  m_problems = new QLabel(this);
  m_problems->setObjectName(QStringLiteral("problems"));
  m_problems->setTextFormat(Qt::PlainText);
  m_problems->setWordWrap(true);
  m_problems->setFont(Scaled(font(), 1.2));
  m_problems->setStyleSheet(QString::fromLatin1(kProblemStyle));
  m_problems->hide();
  root->addWidget(m_problems);

  auto* settings = new QGridLayout;
  settings->setHorizontalSpacing(10);
  m_operator = new QLineEdit(this);
  m_operator->setPlaceholderText(QString::fromStdString(CurrentUserName()));
  m_record = new QLineEdit(this);
  m_record->setPlaceholderText(QStringLiteral("a .jsonl or .csv file"));
  m_chooseRecord = new QPushButton(QStringLiteral("Choose..."), this);
  m_target = new QComboBox(this);
  for (const TargetChoice& choice : kTargets) m_target->addItem(QString::fromLatin1(choice.label));
  m_allPorts = new QRadioButton(QStringLiteral("All that appear"), this);
  m_namedPorts = new QRadioButton(QStringLiteral("Only:"), this);
  auto* portChoice = new QButtonGroup(this);
  portChoice->addButton(m_allPorts);
  portChoice->addButton(m_namedPorts);
  m_portList = new QLineEdit(this);
  m_portList->setPlaceholderText(QStringLiteral("e.g. COM1 COM2"));
  m_database = new QLineEdit(this);
  m_database->setPlaceholderText(
      QStringLiteral("optional: postgresql:///qx4400?host=/run/postgresql"));
  m_firmware = new QLineEdit(this);
  m_firmware->setPlaceholderText(QStringLiteral("the built-in images, or a .qxfw bundle"));
  m_chooseFirmware = new QPushButton(QStringLiteral("Choose..."), this);
  m_job = new QLineEdit(this);
  m_job->setPlaceholderText(QStringLiteral("optional: a released job (.qxjob)"));
  m_chooseJob = new QPushButton(QStringLiteral("Job..."), this);

  // The ampersand in the text makes an Alt key that moves the focus to the buddy.
  auto label = [this](const char* text, QWidget* buddy) {
    auto* l = new QLabel(QString::fromLatin1(text), this);
    l->setBuddy(buddy);
    return l;
  };
  settings->addWidget(label("&Operator:", m_operator), 0, 0);
  settings->addWidget(m_operator, 0, 1);
  settings->addWidget(label("&Record file:", m_record), 0, 2);
  auto* recordRow = new QHBoxLayout;
  recordRow->addWidget(m_record, 1);
  recordRow->addWidget(m_chooseRecord);
  settings->addLayout(recordRow, 0, 3);
  settings->addWidget(label("&Target:", m_target), 0, 4);
  settings->addWidget(m_target, 0, 5);
  settings->addWidget(label("&Ports:", m_allPorts), 1, 0);
  auto* portRow = new QHBoxLayout;
  portRow->addWidget(m_allPorts);
  portRow->addSpacing(12);
  portRow->addWidget(m_namedPorts);
  portRow->addWidget(m_portList, 1);
  settings->addLayout(portRow, 1, 1, 1, 5);
  settings->addWidget(label("&Firmware:", m_firmware), 2, 0);
  auto* firmwareRow = new QHBoxLayout;
  firmwareRow->addWidget(m_firmware, 1);
  firmwareRow->addWidget(m_chooseFirmware);
  m_firmwareInfo = new QLabel(this);
  m_firmwareInfo->setObjectName(QStringLiteral("firmwareInfo"));
  m_firmwareInfo->setTextFormat(Qt::PlainText);
  m_firmwareInfo->setWordWrap(true);
  firmwareRow->addWidget(m_firmwareInfo, 2);
  settings->addLayout(firmwareRow, 2, 1, 1, 5);
  settings->addWidget(label("&Database:", m_database), 3, 0);
  settings->addWidget(m_database, 3, 1, 1, 5);
  settings->addWidget(label("&Job:", m_job), 4, 0);
  auto* jobRow = new QHBoxLayout;
  jobRow->addWidget(m_job, 1);
  jobRow->addWidget(m_chooseJob);
  settings->addLayout(jobRow, 4, 1, 1, 5);
  // Spare width goes to columns 1 and 3, one part to the operator and two to the record file,
  // whose path is usually longer.
  settings->setColumnStretch(1, 1);
  settings->setColumnStretch(3, 2);
  root->addLayout(settings);

  auto* bar = new QHBoxLayout;
  m_counters = new QLabel(this);
  m_counters->setTextFormat(Qt::PlainText);
  m_counters->setFont(Scaled(font(), 1.5, true));
  m_arm = new QPushButton(QStringLiteral("Arm"), this);
  m_stop = new QPushButton(QStringLiteral("Stop"), this);
  m_newShift = new QPushButton(QStringLiteral("New shift"), this);
  m_newShift->setToolTip(QStringLiteral("Start the counters again; the record keeps every unit"));
  m_newShift->setAutoDefault(false);
  for (QPushButton* button : {m_arm, m_stop}) {
    button->setFont(Scaled(font(), 1.4, true));
    button->setMinimumSize(140, 48);
    button->setAutoDefault(false);
  }
  bar->addWidget(m_counters, 1);
  bar->addWidget(m_newShift);
  // Kept in a variable of its own type first, because escaped is a member of ScanLine and not of
  // QLineEdit.
  auto* scan = new ScanLine(this);
  scan->escaped = [this] { ClearScan(); };
  m_scan = scan;
  m_scan->setPlaceholderText(QStringLiteral("scan the unit's label"));
  m_scan->setMinimumWidth(220);
  m_scan->setFont(Scaled(font(), 1.4, false));
  m_scanPort = new QComboBox(this);
  m_scanPort->setToolTip(QStringLiteral("the port whose next unit the scanned serial is for"));
  auto* scanLabel = new QLabel(QStringLiteral("&Serial:"), this);
  scanLabel->setBuddy(m_scan);
  bar->addWidget(scanLabel);
  bar->addWidget(m_scan);
  bar->addWidget(m_scanPort);
  bar->addWidget(m_arm);
  bar->addWidget(m_stop);
  root->addLayout(bar);

  m_databaseState = new QLabel(this);
  m_databaseState->setTextFormat(Qt::PlainText);
  m_databaseState->setWordWrap(true);
  m_sendNow = new QPushButton(QStringLiteral("Send now"), this);
  m_sendNow->setAutoDefault(false);
  // UpdateCounters shows the button together with the status text, once there is a database status
  // to show.
  m_sendNow->hide();
  auto* databaseRow = new QHBoxLayout;
  databaseRow->addWidget(m_databaseState, 1);
  databaseRow->addWidget(m_sendNow, 0, Qt::AlignTop);
  m_databaseState->hide();
  root->addLayout(databaseRow);

  m_notice = new QLabel(this);
  m_notice->setTextFormat(Qt::PlainText);
  m_notice->setWordWrap(true);
  m_notice->setFont(Scaled(font(), 1.1));
  m_notice->hide();
  root->addWidget(m_notice);

  auto* split = new QSplitter(Qt::Horizontal, this);
  m_scroll = new QScrollArea(split);
  m_scroll->setWidgetResizable(true);
  m_scroll->setFrameShape(QFrame::NoFrame);
  m_tileArea = new QWidget;
  // The tiles are children of this widget and inherit its font, so this one factor scales them
  // all, including the sizes they derive from it.
  m_tileArea->setFont(Scaled(font(), 1.25));
  auto* areaLayout = new QVBoxLayout(m_tileArea);
  m_grid = new QGridLayout;
  m_grid->setSpacing(12);
  areaLayout->addLayout(m_grid);
  m_noPorts = new QLabel(m_tileArea);
  m_noPorts->setTextFormat(Qt::PlainText);
  m_noPorts->setAlignment(Qt::AlignCenter);
  areaLayout->addWidget(m_noPorts);
  areaLayout->addStretch(1);
  m_scroll->setWidget(m_tileArea);

  auto* pane = new QWidget(split);
  auto* paneLayout = new QVBoxLayout(pane);
  paneLayout->setContentsMargins(0, 0, 0, 0);
  m_logTitle = new QLabel(QStringLiteral("Unit log: click a port"), pane);
  m_logTitle->setTextFormat(Qt::PlainText);
  m_logTitle->setFont(Scaled(font(), 1.1, true));
  m_log = new QPlainTextEdit(pane);
  m_log->setReadOnly(true);
  m_log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  m_log->setTabChangesFocus(true);
  m_saveLog = new QPushButton(QStringLiteral("&Save..."), pane);
  m_saveLog->setAutoDefault(false);
  m_saveLog->setEnabled(false);
  auto* saveRow = new QHBoxLayout;
  saveRow->addStretch(1);
  saveRow->addWidget(m_saveLog);
  m_recent = new QTreeWidget(pane);
  m_recent->setObjectName(QStringLiteral("recentUnits"));
  m_recent->setColumnCount(5);
  m_recent->setHeaderLabels({QStringLiteral("Time"), QStringLiteral("Port"),
                             QStringLiteral("Serial"), QStringLiteral("Result"),
                             QStringLiteral("Reason")});
  m_recent->setRootIsDecorated(false);
  m_recent->setUniformRowHeights(true);
  m_recent->setAllColumnsShowFocus(true);
  // These four columns take the width of their contents; the reason, being last, gets the rest.
  for (int column : {RECENT_TIME, RECENT_PORT, RECENT_SERIAL, RECENT_RESULT})
    m_recent->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  m_recent->header()->setStretchLastSection(true);
  auto* recentTitle = new QLabel(QStringLiteral("Recent units (a line shows its log)"), pane);
  recentTitle->setFont(Scaled(font(), 1.1, true));
  paneLayout->addWidget(recentTitle);
  paneLayout->addWidget(m_recent, 1);
  paneLayout->addWidget(m_logTitle);
  paneLayout->addWidget(m_log, 1);
  paneLayout->addLayout(saveRow);
  split->addWidget(m_scroll);
  split->addWidget(pane);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 1);
  // The two widths add up to the 1280 pixels the constructor gives the window. Later changes in
  // width are shared 3 to 1.
  split->setSizes({880, 400});
  root->addWidget(split, 1);

  connect(m_chooseRecord, &QPushButton::clicked, this, &StationWindow::ChooseRecordFile);
  connect(m_chooseFirmware, &QPushButton::clicked, this, &StationWindow::ChooseFirmwareFile);
  connect(m_chooseJob, &QPushButton::clicked, this, &StationWindow::ChooseJobFile);
  // textChanged also fires for a path set by ChooseJobFile, which must lock the target and
  // firmware controls just as a typed one does.
  connect(m_job, &QLineEdit::textChanged, this, &StationWindow::UpdateControls);
  connect(m_arm, &QPushButton::clicked, this, [this] { Arm(); });
  connect(m_stop, &QPushButton::clicked, this, &StationWindow::RequestStop);
  // This filter gives the Stop button its Enter key. The one on the viewport catches changes in
  // width that come without a resize of the window, such as a moved splitter.
  m_stop->installEventFilter(this);
  m_scroll->viewport()->installEventFilter(this);
  connect(m_newShift, &QPushButton::clicked, this, &StationWindow::NewShift);
  // A click on the row that is already current does not send this signal; itemClicked, connected
  // next, brings that row's log back in such a case.
  connect(m_recent, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* item) { ShowRecentUnit(item); });
  connect(m_recent, &QTreeWidget::itemClicked, this,
          [this](QTreeWidgetItem* item) { ShowRecentUnit(item); });
  // Connected to the end of editing and not to each keystroke, because the summary loads and
  // checks the bundle.
  connect(m_firmware, &QLineEdit::editingFinished, this, &StationWindow::ShowFirmwareSummary);
  connect(m_sendNow, &QPushButton::clicked, this, [this] {
    m_station->SendDatabaseNow();
    UpdateCounters();
  });
  connect(m_saveLog, &QPushButton::clicked, this, &StationWindow::SaveUnitLogAs);
  connect(m_scan, &QLineEdit::returnPressed, this, &StationWindow::TakeScan);
  connect(m_namedPorts, &QRadioButton::toggled, this, [this] { UpdateControls(); });
  // textEdited comes from typing only, so filling the field from options or settings does not
  // switch the choice to named ports.
  connect(m_portList, &QLineEdit::textEdited, this, [this] { m_namedPorts->setChecked(true); });

  // Space arms and stops wherever the focus is, except in a text field.
  auto* space = new QShortcut(QKeySequence(Qt::Key_Space), this);
  connect(space, &QShortcut::activated, this, &StationWindow::ToggleArmed);
  // Ends in closeEvent, which asks first when units are in progress.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QWidget::close);
}

// Returns an empty string on success, otherwise the text for the operator. It writes into options
// as it goes, so after an error they are only partly filled and have to be dropped; the callers
// pass a copy of the station's own. Values that no field shows keep what they came with.
QString StationWindow::ReadOptions(StationOptions& options) const {
  options.operatorName = m_operator->text().trimmed().toStdString();
  options.recordPath = m_record->text().trimmed().toStdString();
  options.database = m_database->text().trimmed().toStdString();
  // A combo box without a choice reports -1; that is taken as the first entry.
  options.target = kTargets[std::max(0, m_target->currentIndex())].target;
  // Cleared first, so that the firmware or job of an earlier arming does not live on after its
  // field was emptied.
  options.firmware.reset();
  options.job.reset();
  options.leaseStore = nullptr;
  // A chosen job decides alone: the firmware field is not even read then.
  if (JobChosen()) {
    // Asked for first: the job's own count may need the record.
    if (options.recordPath.empty()) return kTextChooseRecord;
    // Checked again on every arming, with where it is to run.
    JobArguments job{m_job->text().trimmed().toStdString(), m_jobKeys, m_stationName};
    const LoadedJob loaded =
        LoadJobFor(job, m_trustedKeys, options.operatorName, options.database, options.recordPath);
    if (!loaded.error.empty()) return QString::fromStdString(loaded.error);
    ApplyJob(loaded.verdict, m_stationName, options);
  } else if (const QString firmware = m_firmware->text().trimmed(); !firmware.isEmpty()) {
    // Checked again on every arming: the file may have changed meanwhile.
    BundleVerdict verdict =
        LoadTrustedBundle({firmware.toStdString(), m_trustedKeys, m_allowUnsigned});
    if (!verdict.ok) return QString::fromStdString(verdict.line).simplified();
    options.firmware = std::move(verdict.firmware);
  }
  // An empty list means all ports, so a list of named ports that turns out empty has to be refused
  // below instead of being passed on.
  options.ports.clear();
  if (m_allPorts->isChecked()) return {};
  // Blanks, commas and semicolons separate names in any mix. "COM1, COM2;COM1" gives three parts,
  // and the duplicate check leaves COM1 and COM2.
  const QStringList names =
      m_portList->text().split(QRegularExpression(QStringLiteral("[\\s,;]+")), Qt::SkipEmptyParts);
  for (const QString& name : names) {
    const std::string port = name.toStdString();
    // A name for which ComNumber gives 0 passes only as a path that starts with a slash.
    if (ComNumber(port) == 0 && !name.startsWith(QLatin1Char('/')))
      return QStringLiteral("Not a port name: %1 (COM1 to COM256, or a device path).").arg(name);
    if (std::find(options.ports.begin(), options.ports.end(), port) == options.ports.end())
      options.ports.push_back(port);
  }
  if (options.ports.empty())
    return QStringLiteral("Name the ports to watch, or choose all that appear.");
  return {};
}

// Returns whether the station is armed. It works on a copy of the options, and each refusal
// returns before SetOptions, so the station keeps its former ones. The fields are read again on
// each attempt.
bool StationWindow::Arm() {
  if (m_station->Armed()) return true;
  StationOptions options = m_station->Options();
  const QString error = ReadOptions(options);
  // A bundle that is refused is a problem of the firmware, shown on top.
  // (The bundle is read first: a refusal leaves no firmware.)
  const bool firmwareRefused =
      !error.isEmpty() && !m_firmware->text().trimmed().isEmpty() && !options.firmware;
  // Written on both outcomes: the empty text clears the problem left by an earlier attempt.
  m_firmwareProblem = firmwareRefused ? error : QString();
  UpdateProblems();
  if (!error.isEmpty()) {
    ShowNotice(error);
    if (error == kTextChooseRecord) m_record->setFocus();
    return false;
  }
  // ReadOptions asks for the record file itself only when a job is chosen; for arming without a
  // job it is asked for here.
  if (options.recordPath.empty()) {
    ShowNotice(kTextChooseRecord);
    m_record->setFocus();
    return false;
  }
  if (const std::string problem = RecordPathProblem(options.recordPath); !problem.empty()) {
    ShowNotice(QStringLiteral("The record file cannot be used: ") +
               QString::fromStdString(options.recordPath + ": " + problem));
    m_record->setFocus();
    return false;
  }
  if (!options.database.empty()) {
    // TrustRefusal is consulted only for a string that CheckConnInfo accepts. m_databaseInsecure
    // lifts a trust refusal but not an error in the string itself.
    std::string error = CheckConnInfo(options.database);
    const std::string refusal = error.empty() ? TrustRefusal(options.database) : "";
    if (!refusal.empty() && !m_databaseInsecure) error = refusal;
    if (!error.empty()) {
      // The field stands for the option, named at the start of the text.
      QString notice = QString::fromStdString(error);
      // Ten characters are the option's name, and the blank after it stays: "--database is empty"
      // becomes "The database is empty".
      if (notice.startsWith(QStringLiteral("--database ")))
        notice.replace(0, 10, QStringLiteral("The database"));
      ShowNotice(notice);
      m_database->setFocus();
      return false;
    }
    // Reached when a trust refusal was lifted. The warning goes out once per window, however often
    // the station is armed.
    if (!refusal.empty() && !m_insecureSaid) {
      m_insecureSaid = true;
      std::fprintf(stderr, "qx4400-station: %s\n", InsecureWarning(options.database).c_str());
      std::fflush(stderr);
    }
  }
  // No check refuses after this point, so the settings saved next are ones that were accepted.
  m_station->SetOptions(options);
  SaveSettings();
  setWindowTitle(options.job ? QStringLiteral("QX4400 Production Station: job %1, lot %2")
                                   .arg(QString::fromStdString(TerminalText(options.job->name)),
                                        QString::fromStdString(TerminalText(options.job->lot)))
                             : QStringLiteral("QX4400 Production Station"));
  m_station->Rescan();  // the watched set as the fields say
  RefreshTiles();
  // Arming again after a stop keeps the time the counters run from; only NewShift moves it.
  if (!m_startedAt.isValid()) m_startedAt = QDateTime::currentDateTime();
  ShowNotice(QString());
  m_station->Arm();
  ShowFirmwareSummary();
  // Also enables the scan field, which could not take the focus below while still disabled.
  UpdateControls();
  RefreshTiles();
  m_scan->setFocus(Qt::OtherFocusReason);  // the scanner types here from now on
  return true;
}

// Hands the text as typed to the station, along with the port chosen in the box. An Enter on a
// blank field is dropped here. The tiles are refreshed since they show the port's serial, or why
// it was refused.
void StationWindow::TakeScan() {
  const QString text = m_scan->text();
  m_scan->clear();  // the next scan starts afresh, refused or not
  if (text.trimmed().isEmpty()) return;
  // A refusal comes back as a notice as well, and is shown there.
  m_station->Scan(text.toStdString(), m_scanPort->currentText().toStdString());
  RefreshTiles();
}

// Empties the field and has the station clear the scan of the chosen port; with no port in the box
// there is nothing to clear.
void StationWindow::ClearScan() {
  m_scan->clear();
  if (!m_scanPort->currentText().isEmpty())
    m_station->ClearScan(m_scanPort->currentText().toStdString());
  RefreshTiles();
}

// Leaves the box alone while the names are unchanged, because this runs on each refresh and a
// rebuild would disturb an open list. After a rebuild the former choice is restored by name; if
// its port is gone, the first entry stays chosen.
void StationWindow::UpdateScanPorts() {
  QStringList names;
  for (const StationPort* port : m_station->Ports()) names << QString::fromStdString(port->name);
  QStringList shown;
  for (int i = 0; i < m_scanPort->count(); ++i) shown << m_scanPort->itemText(i);
  if (names == shown) return;
  const QString chosen = m_scanPort->currentText();
  m_scanPort->clear();
  m_scanPort->addItems(names);
  if (const int at = m_scanPort->findText(chosen); at >= 0) m_scanPort->setCurrentIndex(at);
}

// Stops at once without asking; RequestStop is the way that asks. Does nothing when the station is
// not armed.
void StationWindow::Stop() {
  if (!m_station->Armed()) return;
  m_station->Stop("interrupted");
  UpdateControls();
  RefreshTiles();
  UpdateCounters();
}

// Asks only when units are in progress. Finishing them is the default button, and Esc cancels, so
// a hasty key does not cut a unit off.
void StationWindow::RequestStop() {
  if (!m_station->Armed()) return;
  const int units = m_station->UnitsInProgress();
  if (units == 0) {
    Stop();
    return;
  }
  QMessageBox box(QMessageBox::Question, windowTitle(),
                  QStringLiteral("%1 unit(s) are being programmed. Stopping them now leaves them "
                                 "half-programmed.")
                      .arg(units),
                  QMessageBox::NoButton, this);
  box.setTextFormat(Qt::PlainText);
  QPushButton* finish = box.addButton(QStringLiteral("Finish the units in progress, then stop"),
                                      QMessageBox::AcceptRole);
  QPushButton* now = box.addButton(QStringLiteral("Stop now"), QMessageBox::DestructiveRole);
  QPushButton* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  box.setDefaultButton(finish);
  box.setEscapeButton(cancel);
  // Other events go on while the box is open, so the units may end and the station may disarm
  // meanwhile. That is why Armed is looked at again before draining, and Stop checks it itself.
  box.exec();
  if (box.clickedButton() == now) {
    Stop();
  } else if (box.clickedButton() == finish && m_station->Armed()) {
    // Draining leaves the station armed until the units have ended; OnDrained then clears the
    // notice and frees the controls.
    m_station->Drain();
    ShowNotice(
        QStringLiteral("No new unit starts; the station stops once the units in progress "
                       "have ended."));
    UpdateControls();
  }
}

// The counterpart of Drain: takes away the notice that RequestStop put up and brings the buttons,
// tiles and counters up to date.
void StationWindow::OnDrained() {
  ShowNotice(QString());
  UpdateControls();
  RefreshTiles();
  UpdateCounters();
}

void StationWindow::ToggleArmed() {
  if (m_station->Armed())
    RequestStop();
  else
    Arm();
}

// Counters, list and starting time begin afresh together, so the rates and the "since" time
// describe the same period.
void StationWindow::NewShift() {
  m_station->NewShift();
  m_startedAt = QDateTime::currentDateTime();
  m_recent->clear();
  UpdateCounters();
}

// For a tile whose port went, the failure was its last reason to stay, so it leaves at once
// instead of waiting out its minute. The argument is the tile's own name, which stays valid
// because RemoveTile deletes the tile later and not on the spot.
void StationWindow::Acknowledge(const QString& port) {
  m_station->Acknowledge(port.toStdString());
  if (PortTile* tile = Tile(port); tile != nullptr && m_goneSince.count(port) != 0) {
    RemoveTile(port);  // its port went: nothing more to show
    return;
  }
  RefreshTiles();
}

// Watches two widgets. The resize is only observed and goes on to the viewport, while Enter on
// Stop ends here, so that the button does not handle it as well.
bool StationWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_scroll->viewport() && event->type() == QEvent::Resize) ArrangeTiles();
  // Enter on the focused Stop asks, as a click does.
  if (watched == m_stop && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      if (m_stop->isEnabled()) RequestStop();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Brings the controls in line with the station's state and has to be called after each change of
// it. Settings are open only while disarmed, scanning only while armed.
void StationWindow::UpdateControls() {
  const bool armed = m_station->Armed();
  for (QWidget* w : std::initializer_list<QWidget*>{
           m_operator, m_record, m_chooseRecord, m_target, m_allPorts, m_namedPorts, m_firmware,
           m_chooseFirmware, m_database, m_job, m_chooseJob})
    w->setEnabled(!armed);
  // What the job fixes is not the operator's to change.
  for (QWidget* w : std::initializer_list<QWidget*>{m_target, m_firmware, m_chooseFirmware})
    w->setEnabled(!armed && !JobChosen());
  m_portList->setEnabled(!armed);
  m_arm->setEnabled(!armed);
  m_stop->setEnabled(armed);
  m_stop->setText(m_station->Draining() ? QStringLiteral("Stopping...") : QStringLiteral("Stop"));
  m_scan->setEnabled(armed);
  m_scanPort->setEnabled(armed);
  m_noPorts->setText(armed
                         ? QStringLiteral("Waiting for a device to be plugged in.")
                         : QStringLiteral("No port to watch yet. Press Arm (or Space) to start."));
}

// Refreshes the counters, the problems and the database line together; Tick calls it once a
// second, so changes without a report of their own show up too.
void StationWindow::UpdateCounters() {
  m_counters->setText(CountersText());
  UpdateProblems();
  const QString database = DatabaseText();
  m_databaseState->setText(database);
  m_databaseState->setVisible(!database.isEmpty());
  m_sendNow->setVisible(!database.isEmpty());
}

// Empty when the station has no database status, which hides the line and its button. Otherwise
// the waiting text comes first, then the last error after a semicolon, then one line for each
// refusal.
QString StationWindow::DatabaseText() const {
  const std::optional<SenderStatus> status = m_station->DatabaseStatus();
  if (!status) return {};
  if (!status->counted) return QStringLiteral("Counting the records waiting for the database...");
  QString text = QString::fromStdString(WaitingText(status->waiting));
  if (!status->lastError.empty())
    text += QStringLiteral("; ") + QString::fromStdString(status->lastError).simplified();
  for (const std::string& refusal : status->refusals)
    text += QStringLiteral("\n") + QString::fromStdString(refusal).simplified();
  return text;
}

// The rates are left out while the counters have none to give. A pass rate of 0.975 reads "Pass
// rate 97.5 %".
QString StationWindow::CountersText() const {
  const StationCounters counters = m_station->Counters();
  QString text =
      QStringLiteral("Passed %1     Failed %2").arg(counters.passed).arg(counters.failed);
  if (const auto rate = counters.PassRate())
    text += QStringLiteral("     Pass rate %1 %").arg(*rate * 100, 0, 'f', 1);
  if (const auto rate = counters.UnitsPerHour())
    text += QStringLiteral("     %1 units/h").arg(*rate, 0, 'f', 1);
  if (m_startedAt.isValid())
    text += QStringLiteral("     since %1").arg(m_startedAt.toString(QStringLiteral("HH:mm")));
  if (const std::string quota = m_station->QuotaText(); !quota.empty())
    text += QStringLiteral("     ") + QString::fromStdString(quota);
  return text;
}

bool StationWindow::JobChosen() const { return !m_job->text().trimmed().isEmpty(); }

// The text passed in is not used: CountersText asks the station for the quota when the line is
// rebuilt.
void StationWindow::OnQuota(const std::string&) { UpdateCounters(); }

// Setting the text is enough, as the field's textChanged signal updates the controls.
void StationWindow::ChooseJobFile() {
  const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("Job"), m_job->text(),
                                                    QStringLiteral("Jobs (*.qxjob)"));
  if (!file.isEmpty()) m_job->setText(file);
}

// Replaces the window's own message only; an empty text removes it. Notices of the ports are kept
// apart and stay.
void StationWindow::ShowNotice(const QString& text) {
  m_ownNotice = text;
  ShowNotices();
}

void StationWindow::ShowNotices() {
  QStringList lines;
  if (!m_ownNotice.isEmpty()) lines << m_ownNotice;
  // A notice of the station's own (no port) is shown as it is.
  for (const auto& [port, text] : m_portNotices)
    lines << (port.isEmpty() ? text : port + QStringLiteral(": ") + text);
  const QString text = lines.join(QLatin1Char('\n'));
  m_notice->setText(text);
  m_notice->setVisible(!text.isEmpty());
}

void StationWindow::UpdateProblems() {
  QStringList lines;
  if (const std::optional<SenderStatus> status = m_station->DatabaseStatus();
      status && !status->lastError.empty())
    lines << QStringLiteral("Database: ") + QString::fromStdString(status->lastError).simplified() +
                 QStringLiteral(". The units are recorded here and sent once it answers.");
  if (!m_firmwareProblem.isEmpty()) lines << QStringLiteral("Firmware: ") + m_firmwareProblem;
  const QString text = lines.join(QLatin1Char('\n'));
  // Runs every second, so the label is written only when the text differs.
  if (text != m_problems->text()) m_problems->setText(text);
  m_problems->setVisible(!text.isEmpty());
}

// isHidden looks at the label's own flag, so the text is also returned while the window itself is
// not on screen.
QString StationWindow::Problems() const {
  return m_problems->isHidden() ? QString() : m_problems->text();
}

QString StationWindow::FirmwareSummary() const { return m_firmwareInfo->text(); }

// Leaves the refusal of a bundle in place of the summary when the field names one that does not
// pass. A set that stays null means the built-in firmware.
void StationWindow::ShowFirmwareSummary() {
  // Armed: what the station programs. Stopped: what the field would give.
  std::shared_ptr<const FirmwareSet> shown = m_station->Options().firmware;
  if (const QString field = m_firmware->text().trimmed(); !m_station->Armed()) {
    // While disarmed the station's firmware does not count: an empty field has to show the
    // built-in set even if a bundle was used before.
    shown.reset();
    if (!field.isEmpty()) {
      BundleVerdict verdict =
          LoadTrustedBundle({field.toStdString(), m_trustedKeys, m_allowUnsigned});
      if (!verdict.ok) {
        m_firmwareInfo->setText(QString::fromStdString(verdict.line).simplified());
        return;
      }
      shown = std::move(verdict.firmware);
    }
  }
  const FirmwareSet& set = shown ? *shown : FirmwareSet::Builtin();
  QStringList lines;
  const std::string bundle = FirmwareBundleLine(set);
  lines << (bundle.empty() ? QStringLiteral("Built-in firmware.") : FromLatin1Text(bundle));
  for (int generation : {1, 2})
    if (set.CarriesGeneration(generation))
      lines << QString::fromLatin1(GenerationName(generation)) + QStringLiteral(": ") +
                   FromLatin1Text(GenerationVersions(set, generation, "  "));
  m_firmwareInfo->setText(lines.join(QLatin1Char('\n')));
}

// isVisible also needs the window to be on screen, so before that the answer is empty.
QString StationWindow::RecordProblem() const {
  return m_recordProblem->isVisible() ? m_recordProblem->text() : QString();
}

QString StationWindow::Notice() const {
  return m_notice->isVisible() ? m_notice->text() : QString();
}

// Uses find, since the index operator would leave a null tile in the map, which the loops over it
// would then dereference.
PortTile* StationWindow::Tile(const QString& name) const {
  auto it = m_tiles.find(name);
  return it != m_tiles.end() ? it->second : nullptr;
}

void StationWindow::OnUnit(const StationPort& port, const UnitRecord& record) {
  if (!record.passed) m_lastFailed = QString::fromStdString(port.name);
  AddRecentUnit(port, record);
  UpdateCounters();
}

// Builds the row before it is inserted on top, so the newest unit comes first. The reason is
// folded into one line, with the advice in brackets behind it for a failed unit.
void StationWindow::AddRecentUnit(const StationPort& port, const UnitRecord& record) {
  auto* item = new QTreeWidgetItem;
  item->setText(RECENT_TIME, QTime::currentTime().toString(QStringLiteral("HH:mm:ss")));
  item->setText(RECENT_PORT, QString::fromStdString(port.name));
  if (record.serial)
    item->setText(RECENT_SERIAL, QString::fromStdString(TerminalText(*record.serial)));
  item->setText(RECENT_RESULT, record.passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
  QString reason = UnixLineEnds(FromLatin1Text(record.reason)).simplified();
  if (!record.passed && !port.advice.empty())
    reason += QStringLiteral(" (") + QString::fromStdString(port.advice) + QStringLiteral(")");
  item->setText(RECENT_REASON, reason);
  item->setToolTip(RECENT_REASON, PlainToolTip(reason));
  // The row keeps its own copy of the log, which m_unitLogs would lose as soon as the next unit on
  // this port writes one.
  item->setData(RECENT_TIME, kRecentLogRole, ReadableLog(port.unitLog));
  if (!record.passed)
    for (int column = 0; column < m_recent->columnCount(); ++column)
      item->setForeground(column, QColor(0xa5, 0x23, 0x1b));
  m_recent->insertTopLevelItem(0, item);
  // Drops the oldest rows at the bottom. Taking an item out hands over its ownership, so it has to
  // be deleted here.
  while (m_recent->topLevelItemCount() > kRecentUnits)
    delete m_recent->takeTopLevelItem(m_recent->topLevelItemCount() - 1);
}

// Gets a null item when no row is current any more.
void StationWindow::ShowRecentUnit(QTreeWidgetItem* item) {
  if (item == nullptr) return;
  const QString port = item->text(RECENT_PORT);
  // With a port still set, the next change on it would overwrite this log in OnPortChanged.
  m_logPort.clear();  // the list's unit, not a port's current one
  for (const auto& [name, tile] : m_tiles) tile->SetSelected(false);
  m_logTitle->setText(QStringLiteral("Unit log: %1 at %2, %3")
                          .arg(port, item->text(RECENT_TIME), item->text(RECENT_RESULT)));
  m_log->setPlainText(item->data(RECENT_TIME, kRecentLogRole).toString());
  m_saveLog->setEnabled(true);
}

// Keeps one notice for each port: a new text replaces the old one and an empty text removes it.
void StationWindow::OnNotice(const std::string& port, const std::string& text) {
  const QString name = QString::fromStdString(port);
  if (text.empty())
    m_portNotices.erase(name);
  else
    m_portNotices[name] = UnixLineEnds(FromLatin1Text(text)).simplified();
  ShowNotices();
}

// An empty text means that the problem is over and hides the label.
void StationWindow::OnRecordProblem(const std::string& text) {
  m_recordProblem->setText(
      text.empty() ? QString()
                   : QString::fromStdString(text) +
                         QStringLiteral(". No new unit starts until the record can be written."));
  m_recordProblem->setVisible(!text.empty());
}

// Creates the tile on the first report of a port and updates it after that. It is called by the
// station and, for the ports present, by RefreshTiles, so it must bear repeats without a change.
void StationWindow::OnPortChanged(const StationPort& port) {
  const QString name = QString::fromStdString(port.name);
  // One tile for one device: a tile kept for a port that went leaves once
  // its device is back under another name.
  if (!port.device.empty()) {
    const std::string device = ResolvedDevice(port.device);
    // Collected first, because RemoveTile erases from m_goneSince, the map being walked.
    std::vector<QString> stale;
    for (const auto& [other, since] : m_goneSince)
      if (other != name && Tile(other) != nullptr && Tile(other)->ResolvedPath() == device)
        stale.push_back(other);
    for (const QString& other : stale) RemoveTile(other);
  }
  // The port is here again, so its tile must not be removed when the minute of the earlier loss is
  // over.
  m_goneSince.erase(name);
  // A reference into the map: assigning the new tile stores it, which has to happen before
  // ArrangeTiles lays out and shows the tiles of the map.
  PortTile*& tile = m_tiles[name];
  if (tile == nullptr) {
    tile = new PortTile(name, m_tileArea);
    connect(tile, &PortTile::clicked, this, &StationWindow::ShowLogOf);
    connect(tile, &PortTile::acknowledged, this, &StationWindow::Acknowledge);
    ArrangeTiles();
    UpdateScanPorts();
  }
  tile->Show(port, m_station->Armed());
  const QString text = ReadableLog(port.unitLog);
  // An empty log does not replace the stored one, so the last unit's log can still be opened until
  // the next unit writes its own.
  if (!text.isEmpty()) m_unitLogs[name] = text;
  if (name == m_logPort) {
    // Setting the text loses selection and scroll position, so it is done only for a changed log,
    // which is then scrolled to its newest line.
    if (text != m_log->toPlainText()) {
      m_log->setPlainText(text);
      m_log->verticalScrollBar()->setValue(m_log->verticalScrollBar()->maximum());
    }
  }
}

// Keeps a tile with a result and notes when its port went; a tile without one is removed at once.
// An unknown name is ignored.
void StationWindow::OnPortRemoved(const std::string& name) {
  const QString key = QString::fromStdString(name);
  auto it = m_tiles.find(key);
  if (it == m_tiles.end()) return;
  // A unit's result stays on screen a while after its port went (a unit with
  // its own USB adapter takes the port along).
  if (it->second->HasResult()) {
    it->second->Gone();
    // emplace does not overwrite, so a repeated report does not start the minute again.
    m_goneSince.emplace(key, std::chrono::steady_clock::now());
    return;
  }
  RemoveTile(key);
}

// Forgets the tile, its log and its time of loss together. The name is still used after the map
// entry is erased, so callers must not pass a reference to the map's own key.
void StationWindow::RemoveTile(const QString& name) {
  auto it = m_tiles.find(name);
  if (it == m_tiles.end()) return;
  // The tile is deleted later because this can run inside one of its own signals. Hidden now, and
  // out of the map before ArrangeTiles, it does not appear again.
  it->second->hide();
  it->second->deleteLater();
  m_tiles.erase(it);
  m_unitLogs.erase(name);
  m_goneSince.erase(name);
  ArrangeTiles();
  UpdateScanPorts();
}

// The names due are gathered before any is removed, because RemoveTile changes the map that the
// loop walks.
void StationWindow::RemoveGoneTiles() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<QString> done;
  for (const auto& [name, since] : m_goneSince)
    if (now - since >= kGoneTileKept) done.push_back(name);
  for (const QString& name : done) RemoveTile(name);
}

// Makes the tiles match the station's ports: updates or creates one for each port, then treats the
// rest as removed. Tiles already waiting out their time are skipped, so they stay until
// RemoveGoneTiles takes them.
void StationWindow::RefreshTiles() {
  std::vector<QString> present;
  for (const StationPort* port : m_station->Ports()) {
    present.push_back(QString::fromStdString(port->name));
    OnPortChanged(*port);
  }
  std::vector<std::string> gone;
  for (const auto& [name, tile] : m_tiles)
    if (std::find(present.begin(), present.end(), name) == present.end() &&
        m_goneSince.count(name) == 0)
      gone.push_back(name.toStdString());
  for (const std::string& name : gone) OnPortRemoved(name);
  ArrangeTiles();
  UpdateScanPorts();
}

// Lays the grid out anew from m_tiles. With a viewport 900 wide, 900 / 260 gives 3 columns for
// five tiles, while two tiles get 2. A viewport of 200 would give 0 and is raised to 1.
void StationWindow::ArrangeTiles() {
  const int room = m_scroll->viewport()->width();
  std::vector<QString> names;
  for (const auto& [name, tile] : m_tiles) names.push_back(name);
  // As many columns as fit, and no more than there are tiles.
  const int columns =
      std::max(1, std::min(room / kTileWidth, static_cast<int>(std::max<size_t>(names.size(), 1))));
  std::sort(names.begin(), names.end(), ByComNumber);
  while (m_grid->count() > 0) delete m_grid->takeAt(0);
  // Deleting the layout items above leaves their widgets alive, so the same tiles are placed
  // again. With 3 columns the tile at index 4 goes to row 1, column 1.
  for (size_t i = 0; i < names.size(); ++i) {
    PortTile* tile = m_tiles.at(names[i]);
    m_grid->addWidget(tile, static_cast<int>(i) / columns, static_cast<int>(i) % columns);
    tile->show();
  }
  // Runs over the former columns as well: going from 4 to 3, the last one has its stretch set back
  // to 0, or it would go on taking width while empty.
  for (int c = 0; c < std::max(columns, m_columns); ++c) m_grid->setColumnStretch(c, c < columns);
  m_columns = columns;
  m_noPorts->setVisible(names.empty());
}

void StationWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  ArrangeTiles();
}

// Expired tiles go first, so the rest of the work is done for the remaining ones only.
void StationWindow::Tick() {
  RemoveGoneTiles();
  for (const auto& [name, tile] : m_tiles) tile->Tick();
  UpdateCounters();
  if (!m_station->Armed()) {
    // Disarmed, the tiles still follow the ports the fields name.
    StationOptions options = m_station->Options();
    // Fields that do not read well, such as a half-typed port name, leave the station with its
    // last good options. No notice is shown here, as the operator may still be typing.
    if (ReadOptions(options).isEmpty()) {
      m_station->SetOptions(options);
      m_station->Rescan();
      RefreshTiles();
    }
  }
}

// Makes this the port whose log OnPortChanged keeps current, and marks its tile alone. May be
// called twice for one click, with the same outcome.
void StationWindow::ShowLogOf(const QString& name) {
  m_logPort = name;
  for (const auto& [tileName, tile] : m_tiles) tile->SetSelected(tileName == name);
  m_logTitle->setText(QStringLiteral("Unit log: ") + name);
  m_saveLog->setEnabled(true);
  auto log = m_unitLogs.find(name);
  m_log->setPlainText(log != m_unitLogs.end() ? log->second : QString());
}

// Saves what the log pane shows at the moment. An empty result means success, otherwise it is the
// error text.
QString StationWindow::SaveUnitLog(const QString& path) const {
  return SaveTextFile(path, m_log->toPlainText());
}

void StationWindow::SaveUnitLogAs() {
  if (m_logPort.isEmpty()) return;
  QFileDialog dialog(this, QStringLiteral("Save the unit log"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setNameFilters({QStringLiteral("Text files (*.txt)"), QStringLiteral("All files (*)")});
  dialog.setDefaultSuffix(QStringLiteral("txt"));
  dialog.selectFile(m_logPort + QStringLiteral("-log.txt"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString path = dialog.selectedFiles().constFirst();
  const QString error = SaveUnitLog(path);
  ShowNotice(error.isEmpty()
                 ? QStringLiteral("Log of %1 saved to %2.").arg(m_logPort, path)
                 : QStringLiteral("The log could not be saved to %1: %2").arg(path, error));
}

void StationWindow::ChooseRecordFile() {
  QFileDialog dialog(this, QStringLiteral("Record file"));
  // Save mode lets the operator name a file that does not exist yet.
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // Records are appended to: choosing a file that exists is the usual case.
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  dialog.setNameFilters({QStringLiteral("JSON Lines (*.jsonl)"), QStringLiteral("CSV (*.csv)"),
                         QStringLiteral("All files (*)")});
  // Added when a name is typed without a suffix, so a bare "shift" becomes "shift.jsonl".
  dialog.setDefaultSuffix(QStringLiteral("jsonl"));
  if (!m_record->text().isEmpty()) dialog.selectFile(m_record->text());
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  m_record->setText(dialog.selectedFiles().constFirst());
}

void StationWindow::ChooseFirmwareFile() {
  QFileDialog dialog(this, QStringLiteral("Firmware bundle"));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilters(
      {QStringLiteral("Firmware bundles (*.qxfw)"), QStringLiteral("All files (*)")});
  if (!m_firmware->text().isEmpty()) dialog.selectFile(m_firmware->text());
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  m_firmware->setText(dialog.selectedFiles().constFirst());
}

// Returns true if the window may close. A preset m_closeAnswer replaces the box: 1 means yes,
// another value from 0 up means no, and a negative one asks.
bool StationWindow::ConfirmClose() {
  if (m_closeAnswer >= 0) return m_closeAnswer == 1;
  const int units = m_station->UnitsInProgress();
  QMessageBox box(QMessageBox::Question, windowTitle(),
                  QStringLiteral("%1 unit(s) are being programmed. Closing stops them and records "
                                 "them as failed (interrupted).\n\nClose the station?")
                      .arg(units),
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setTextFormat(Qt::PlainText);
  // No is the answer for both Enter and Esc, so closing takes a deliberate choice.
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

// Refusing leaves the window and the station as they were. Otherwise the station is stopped first,
// then the fields are saved as they stand.
void StationWindow::closeEvent(QCloseEvent* event) {
  if (m_station->UnitsInProgress() > 0 && !ConfirmClose()) {
    event->ignore();
    return;
  }
  Stop();
  SaveSettings();
  event->accept();
}

// Takes over the settings and fills the fields from them at once. Until this is called, loading
// and saving do nothing.
void StationWindow::KeepSettings(std::unique_ptr<QSettings> settings) {
  m_settings = std::move(settings);
  LoadSettings();
}

void StationWindow::LoadSettings() {
  if (!m_settings) return;
  QSettings& settings = *m_settings;
  // What the command line gave wins over what was kept.
  const auto fill = [&](QLineEdit* field, const char* key) {
    if (field->text().isEmpty()) field->setText(settings.value(QLatin1String(key)).toString());
  };
  fill(m_operator, "operator");
  fill(m_record, "record");
  fill(m_database, "database");
  fill(m_firmware, "firmware");
  // Stored keys are used only when none were given; the two lists are not merged.
  if (m_trustedKeys.empty())
    for (const QString& key : settings.value(QStringLiteral("trustedKeys")).toStringList())
      m_trustedKeys.push_back(key.toStdString());
  // Index 0 is also the default, so it is read as no target given. An unknown word in the settings
  // leaves it there.
  if (m_target->currentIndex() == 0) {
    const QString word = settings.value(QStringLiteral("target")).toString();
    if (const auto target = TargetFromWord(word.toStdString()))
      for (int i = 0; i < m_target->count(); ++i)
        if (kTargets[i].target == *target) m_target->setCurrentIndex(i);
  }
  // "All" is what the constructor sets when no ports were named, so only then do the stored ones
  // apply.
  if (m_allPorts->isChecked() && settings.contains(QStringLiteral("ports"))) {
    const QString ports = settings.value(QStringLiteral("ports")).toString();
    m_portList->setText(ports);
    (ports.isEmpty() ? m_allPorts : m_namedPorts)->setChecked(true);
  }
  // Setting the firmware field from here does not send editingFinished, so the summary is renewed
  // by hand.
  ShowFirmwareSummary();
}

// Called when arming succeeds and on closing. The fields are trimmed as ReadOptions does it.
void StationWindow::SaveSettings() const {
  if (!m_settings) return;
  QSettings& settings = *m_settings;
  settings.setValue(QStringLiteral("operator"), m_operator->text().trimmed());
  settings.setValue(QStringLiteral("record"), m_record->text().trimmed());
  // A connection string with a password is refused, and never kept.
  const QString database = m_database->text().trimmed();
  // When the string is refused, nothing is written and the value stored before stays.
  if (CheckConnInfo(database.toStdString()).empty())
    settings.setValue(QStringLiteral("database"), database);
  settings.setValue(QStringLiteral("firmware"), m_firmware->text().trimmed());
  QStringList keys;
  for (const std::string& key : m_trustedKeys) keys << QString::fromStdString(key);
  settings.setValue(QStringLiteral("trustedKeys"), keys);
  // Stored as a word and not as an index, so the order of the table can change without altering
  // what a stored setting means.
  settings.setValue(
      QStringLiteral("target"),
      QString::fromLatin1(TargetWord(kTargets[std::max(0, m_target->currentIndex())].target)));
  // "All" is stored as an empty text, which LoadSettings turns back into that choice.
  settings.setValue(QStringLiteral("ports"),
                    m_allPorts->isChecked() ? QString() : m_portList->text().simplified());
  settings.sync();
}
