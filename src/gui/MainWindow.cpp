#include "gui/MainWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSocketNotifier>
#include <QTextCursor>
#include <QTimer>
#include <algorithm>

#include "app/resource.h"
#include "bundle/Bundle.h"
#include "doctor/PortAccess.h"
#include "gui/AboutDlg.h"
#include "gui/DialogUnits.h"
#include "gui/GroupFrame.h"
#include "gui/ProgramIcon.h"
#include "qt/PlainText.h"
#include "serial/PortWatcher.h"

namespace {

// How often the port list is looked at besides when the watcher rings.
constexpr int kPortRescanMs = 1000;

// Template 102 in template order, which is also the tab order.
constexpr ControlTemplate kMainTemplate[] = {
    {IDC_COMBO_PORT, ControlKind::ComboList, "", 178, 19, 75, 88},
    {IDC_BUTTON_START, ControlKind::PushButton, "Start", 195, 50, 60, 18},
    {0, ControlKind::GroupBox, "Communication port:", 171, 7, 89, 34},
    {0, ControlKind::GroupBox, "Device address:", 7, 42, 73, 30},
    {IDC_EDIT_ADDRESS, ControlKind::Edit, "", 16, 53, 57, 14},
    {IDC_EDIT_STATUS, ControlKind::ReadOnlyEdit, "", 11, 86, 246, 14},
    {0, ControlKind::GroupBox, "Programming status:", 7, 76, 253, 109},
    {IDC_BUTTON_STATUS, ControlKind::PushButton, "Status", 133, 50, 60, 18},
    {IDC_EDIT_LOG, ControlKind::LogEdit, "", 11, 104, 246, 76},
    {IDC_CHECK_AUTO, ControlKind::CheckBox, "Automatic Update", 14, 13, 73, 10},
    {0, ControlKind::GroupBox, "", 7, 7, 160, 34},
    {IDC_RADIO_ATMEGA, ControlKind::RadioButton, "ATMega", 31, 26, 51, 10},
    {IDC_RADIO_DSP, ControlKind::RadioButton, "DSP/ARM", 99, 26, 50, 10},
    {0, ControlKind::GroupBox, "", 86, 42, 175, 30},
};
constexpr int kMainWidth = 271;
constexpr int kMainHeight = 186;
// The combo box's template height includes its drop-down list; the closed
// box is as tall as an edit field.
constexpr int kComboFieldHeight = 14;
// The run progress bar lies under the programming status group, as wide as
// the group; the window grows by its height and nothing of the template moves.
constexpr int kProgressLeft = 7;
constexpr int kProgressWidth = 253;
constexpr int kProgressGap = 4;

constexpr const char* kTextAskClose = "A programming run is in progress. Stop it and close?";
constexpr const char* kTextAskRestart =
    "A programming run is in progress. Start again from the beginning?";

// The core's texts are 8-bit.
QString FromCore(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}
std::string ToCore(const QString& text) { return text.toLatin1().toStdString(); }

QMessageBox::Icon BoxIcon(MsgIcon icon) {
  switch (icon) {
    case MsgIcon::Error:
      return QMessageBox::Critical;
    case MsgIcon::Warning:
      return QMessageBox::Warning;
    case MsgIcon::Information:
      break;
  }
  return QMessageBox::Information;
}

// Read-only fields show the window colour, as they do on Windows.
void ShowAsReadOnly(QWidget* w) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::Base, pal.color(QPalette::Window));
  w->setPalette(pal);
}

}  // namespace

CMainWindow::CMainWindow(QWidget* parent, PortMap ports,
                         std::shared_ptr<const FirmwareSet> firmware)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_dlg(*this, m_timers, m_ui, DialogSetup{std::move(ports), nullptr, nullptr, true}) {
  setWindowTitle(QString::fromLatin1(kAppCaption));
  CreateControls();
  ConnectControls();
  m_dlg.Session().AddListener(*this);  // after the dialog, which hears first
  m_dlg.SetFirmware(std::move(firmware));
  setAcceptDrops(true);

  m_dlg.OnInitDialog();
  setWindowIcon(LoadProgramIcon(m_dlg.m_hIcon));
  // An empty port list must not look like an answer.
  const std::string denied =
      DeniedPortsNote(FindDeniedPorts(m_dlg.Ports(), DoctorRootsFromEnvironment()));
  if (!denied.empty()) m_dlg.AppendLog(denied);

  WatchPorts();
  // The first tab stop takes the focus.
  m_combo->setFocus(Qt::OtherFocusReason);
}

CMainWindow::~CMainWindow() { m_timers.KillAll(); }

void CMainWindow::WatchPorts() {
  m_portWatcher = std::make_unique<PortWatcher>(m_dlg.Ports(), LinuxRootsFromEnvironment());
  std::vector<std::string> listed;
  for (int i = 0; i < m_combo->count(); ++i) listed.push_back(ComboText(i));
  m_portWatcher->Seed(listed, std::chrono::steady_clock::now());
  m_portRescan = new QTimer(this);
  m_portRescan->setInterval(kPortRescanMs);
  connect(m_portRescan, &QTimer::timeout, this, [this] { RefreshPorts(); });
  m_portRescan->start();
  if (m_portWatcher->Fd() < 0) return;
  m_portNotifier = std::make_unique<QSocketNotifier>(m_portWatcher->Fd(), QSocketNotifier::Read);
  connect(m_portNotifier.get(), &QSocketNotifier::activated, this, [this] {
    m_portWatcher->Drain();
    RefreshPorts();
  });
}

void CMainWindow::CreateControls() {
  const CDialogUnits du = CDialogUnits::ForFont(font());
  QWidget* previous = nullptr;
  std::vector<CGroupFrame*> groups;
  for (const auto& c : kMainTemplate) {
    const QString caption = QString::fromLatin1(c.caption);
    QWidget* w = nullptr;
    switch (c.kind) {
      case ControlKind::ComboList: {
        auto* combo = new QComboBox(this);
        combo->setEditable(false);
        const int field = du.Y(kComboFieldHeight);
        combo->setMaxVisibleItems(std::max(1, (du.Y(c.h) - field) / field));
        w = m_combo = combo;
        break;
      }
      case ControlKind::PushButton: {
        auto* button = new QPushButton(caption, this);
        // Enter on a focused button presses it (see keyPressEvent); no button
        // is the dialog's default.
        button->setAutoDefault(false);
        button->setDefault(false);
        w = button;
        break;
      }
      case ControlKind::GroupBox: {
        auto* group = new CGroupFrame(caption, this);
        groups.push_back(group);
        w = group;
        break;
      }
      case ControlKind::Edit:
      case ControlKind::ReadOnlyEdit: {
        auto* edit = new QLineEdit(this);
        if (c.kind == ControlKind::ReadOnlyEdit) {
          edit->setReadOnly(true);
          ShowAsReadOnly(edit);
        }
        w = edit;
        break;
      }
      case ControlKind::LogEdit: {
        auto* log = new QPlainTextEdit(this);
        log->setReadOnly(true);
        log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        log->setUndoRedoEnabled(false);
        log->setFocusPolicy(Qt::ClickFocus);  // no tab stop
        log->setTabChangesFocus(true);
        ShowAsReadOnly(log);
        w = log;
        break;
      }
      case ControlKind::CheckBox:
        w = new QCheckBox(caption, this);
        break;
      case ControlKind::RadioButton:
        w = new QRadioButton(caption, this);
        break;
      case ControlKind::Icon:
      case ControlKind::TextLeft:
      case ControlKind::TextCentre:
        continue;  // not in this template
    }
    QRect r = du.Map(c.x, c.y, c.w, c.h);
    if (c.kind == ControlKind::ComboList) r.setHeight(du.Y(kComboFieldHeight));
    // Box and text may need more room than the template's font gave them;
    // they grow to the right, into free space, never moving.
    if (c.kind == ControlKind::CheckBox || c.kind == ControlKind::RadioButton)
      r.setWidth(std::max(r.width(), w->sizeHint().width()));
    w->setGeometry(r);
    if (c.id != 0) {
      w->setObjectName(QStringLiteral("control%1").arg(c.id));
      m_controls[c.id] = w;
    }
    if (w->focusPolicy() & Qt::TabFocus) {
      if (previous) setTabOrder(previous, w);
      previous = w;
    }
  }
  // Frames lie under the controls they frame.
  for (CGroupFrame* g : groups) g->lower();

  m_start = static_cast<QPushButton*>(m_controls.at(IDC_BUTTON_START));
  m_statusButton = static_cast<QPushButton*>(m_controls.at(IDC_BUTTON_STATUS));
  m_address = static_cast<QLineEdit*>(m_controls.at(IDC_EDIT_ADDRESS));
  m_status = static_cast<QLineEdit*>(m_controls.at(IDC_EDIT_STATUS));
  m_log = static_cast<QPlainTextEdit*>(m_controls.at(IDC_EDIT_LOG));
  m_auto = static_cast<QCheckBox*>(m_controls.at(IDC_CHECK_AUTO));
  m_radios[0] = static_cast<QRadioButton*>(m_controls.at(IDC_RADIO_ATMEGA));
  m_radios[1] = static_cast<QRadioButton*>(m_controls.at(IDC_RADIO_DSP));

  m_progress = new QProgressBar(this);
  m_progress->setObjectName(QStringLiteral("runProgress"));
  m_progress->setTextVisible(true);
  m_progress->setAlignment(Qt::AlignCenter);
  m_progress->setFocusPolicy(Qt::NoFocus);
  m_progress->hide();
  const QRect band = du.Map(kProgressLeft, kMainHeight, kProgressWidth, kProgressGap);
  const int barHeight = m_progress->sizeHint().height();
  m_progress->setGeometry(band.left(), band.top(), band.width(), barHeight);

  QSize size = du.MapSize(kMainWidth, kMainHeight);
  size.setHeight(band.top() + barHeight + du.Y(kProgressGap));
  setFixedSize(size);
}

void CMainWindow::ConnectControls() {
  connect(m_combo, &QComboBox::activated, this,
          [this] { RunControlHandler([this] { m_dlg.OnPortSelChange(); }); });
  connect(m_combo, &QComboBox::currentIndexChanged, this, [this](int index) {
    m_combo->setToolTip(index < 0 ? QString()
                                  : m_combo->itemData(index, Qt::ToolTipRole).toString());
  });
  // The list is brought up to date first: a device plugged in a moment ago
  // may not have been noticed yet.
  connect(m_start, &QPushButton::clicked, this, [this] {
    RunControlHandler([this] {
      // A second click must not throw away a run half-way by accident.
      if (m_dlg.Run().Programming() && !AskYesNo(kTextAskRestart, kAppCaption)) return;
      RefreshPorts();
      m_dlg.OnBnClickedStart();
    });
  });
  connect(m_statusButton, &QPushButton::clicked, this, [this] {
    RunControlHandler([this] {
      // A unit's own query first is under way.
      if (m_units && m_units->InProgress()) return;
      RefreshPorts();
      m_dlg.OnBnClickedStatus();
    });
  });
  for (QRadioButton* radio : m_radios)
    connect(radio, &QRadioButton::clicked, this,
            [this] { RunControlHandler([this] { m_dlg.OnBnClickedTarget(); }); });
  connect(m_auto, &QCheckBox::clicked, this,
          [this] { RunControlHandler([this] { m_dlg.OnBnClickedAutoUpdate(); }); });
  m_address->installEventFilter(this);

  auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(help, &QShortcut::activated, this, &CMainWindow::ShowAbout);
  auto* save = new QShortcut(QKeySequence::Save, this);
  connect(save, &QShortcut::activated, this, &CMainWindow::SaveLogAs);
}

template <class Handler>
void CMainWindow::RunControlHandler(Handler handler) {
  if (!RunPendingKillfocus()) {
    // The box took the click: show the buttons as the members have them.
    SetTargetRadio(m_dlg.m_nTarget);
    SetAutoUpdateCheck(m_dlg.m_bAutoUpdate);
    return;
  }
  handler();
}

bool CMainWindow::RunPendingKillfocus() {
  if (!m_killfocusPending) return true;
  m_killfocusPending = false;
  const size_t boxes = m_shownBoxes.size();
  m_dlg.OnEnKillfocusAddress();
  return m_shownBoxes.size() == boxes;
}

bool CMainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_address && event->type() == QEvent::FocusOut) {
    // Only a move to another control counts: a box or menu that opens, or
    // the window closing, must not check the address.
    const auto reason = static_cast<QFocusEvent*>(event)->reason();
    if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason && isVisible()) {
      // Handled from the event loop: a modal box inside a focus change is
      // fragile. A click that follows runs it first (RunControlHandler).
      m_killfocusPending = true;
      QTimer::singleShot(0, this, [this] {
        if (isVisible())
          RunPendingKillfocus();
        else
          m_killfocusPending = false;
      });
    }
  }
  return QDialog::eventFilter(watched, event);
}

void CMainWindow::keyPressEvent(QKeyEvent* event) {
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
        button->click();
      } else if (m_dlg.UpdateData(true)) {
        accept();
      }
      return;
    }
  }
  QDialog::keyPressEvent(event);  // Esc closes at once
}

void CMainWindow::contextMenuEvent(QContextMenuEvent* event) {
  // Only the dialog's background offers the About item.
  if (m_dlg.m_strAboutItem.empty() ||
      (event->reason() == QContextMenuEvent::Mouse && childAt(event->pos()) != nullptr)) {
    event->ignore();
    return;
  }
  QMenu menu(this);
  menu.addAction(FromCore(m_dlg.m_strAboutItem), this, &CMainWindow::ShowAbout);
  QAction* save = menu.addAction(QStringLiteral("Save log..."), this, &CMainWindow::SaveLogAs);
  save->setShortcut(QKeySequence::Save);
  menu.addAction(QStringLiteral("Firmware..."), this, &CMainWindow::ChooseFirmware);
  menu.exec(event->globalPos());
}

namespace {
// The one local .qxfw file a drag carries, or "".
QString DraggedBundle(const QMimeData* mime) {
  if (mime == nullptr || !mime->hasUrls() || mime->urls().size() != 1) return {};
  const QUrl url = mime->urls().constFirst();
  if (!url.isLocalFile() ||
      !url.toLocalFile().endsWith(QStringLiteral(".qxfw"), Qt::CaseInsensitive))
    return {};
  return url.toLocalFile();
}
}  // namespace

void CMainWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (!DraggedBundle(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void CMainWindow::dropEvent(QDropEvent* event) {
  const QString path = DraggedBundle(event->mimeData());
  if (path.isEmpty()) return;
  event->acceptProposedAction();
  // After the drop has ended: a box must not run inside the drag's loop.
  QTimer::singleShot(0, this, [this, path] { LoadFirmwareFile(path); });
}

void CMainWindow::ChooseFirmware() {
  QFileDialog dialog(this, QStringLiteral("Firmware bundle"));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilters(
      {QStringLiteral("Firmware bundles (*.qxfw)"), QStringLiteral("All files (*)")});
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  LoadFirmwareFile(dialog.selectedFiles().constFirst());
}

bool CMainWindow::LoadFirmwareFile(const QString& path) {
  if (m_jobFixed) {
    MessageBox("the job fixes the firmware", kAppCaption, MsgIcon::Warning);
    return false;
  }
  BundleVerdict verdict = LoadTrustedBundle({path.toStdString(), m_trustedKeys, m_allowUnsigned});
  if (!verdict.ok) {
    MessageBox(verdict.line, kAppCaption, MsgIcon::Warning);
    return false;
  }
  if (!m_dlg.SetFirmware(std::move(verdict.firmware))) {
    MessageBox("The firmware can be changed once the run in progress has ended.", kAppCaption,
               MsgIcon::Warning);
    return false;
  }
  m_dlg.LogFirmwareBanner();
  SaveSettings();
  return true;
}

void CMainWindow::KeepSettings(std::unique_ptr<QSettings> settings) {
  m_settings = std::move(settings);
  if (!m_settings) return;
  const QSettings& kept = *m_settings;
  if (m_trustedKeys.empty())
    for (const QString& key : kept.value(QStringLiteral("trustedKeys")).toStringList())
      m_trustedKeys.push_back(key.toStdString());
  // Through the controls' own handlers, as if clicked.
  if (const int index = m_combo->findText(kept.value(QStringLiteral("port")).toString());
      index >= 0 && index != m_combo->currentIndex()) {
    m_combo->setCurrentIndex(index);
    m_dlg.OnPortSelChange();
  }
  if (kept.contains(QStringLiteral("autoUpdate")) &&
      kept.value(QStringLiteral("autoUpdate")).toBool() != m_auto->isChecked())
    m_auto->click();
  const int target = kept.value(QStringLiteral("target"), -1).toInt();
  if (!m_auto->isChecked() && target >= 0 && target < 2 && !m_radios[target]->isChecked())
    m_radios[target]->click();
  // A kept bundle is taken again only as it would be by hand: checked, and
  // silently left out when it no longer passes.
  const QString firmware = kept.value(QStringLiteral("firmware")).toString();
  if (!firmware.isEmpty() && !m_dlg.Run().Firmware().FromBundle()) {
    BundleVerdict verdict =
        LoadTrustedBundle({firmware.toStdString(), m_trustedKeys, m_allowUnsigned});
    if (verdict.ok && m_dlg.SetFirmware(std::move(verdict.firmware))) m_dlg.LogFirmwareBanner();
  }
}

void CMainWindow::SaveSettings() const {
  if (!m_settings) return;
  QSettings& kept = *m_settings;
  kept.setValue(QStringLiteral("port"), m_combo->currentText());
  kept.setValue(QStringLiteral("autoUpdate"), m_auto->isChecked());
  kept.setValue(QStringLiteral("target"), GetTargetRadio());
  const FirmwareSet& firmware = m_dlg.Run().Firmware();
  kept.setValue(QStringLiteral("firmware"),
                firmware.FromBundle() ? QString::fromStdString(firmware.Source().path) : QString());
  QStringList keys;
  for (const std::string& key : m_trustedKeys) keys << QString::fromStdString(key);
  kept.setValue(QStringLiteral("trustedKeys"), keys);
  kept.sync();
}

QString CMainWindow::SaveLog(const QString& path) const {
  return SaveTextFile(path, m_log->toPlainText());
}

void CMainWindow::SaveLogAs() {
  QFileDialog dialog(this, QStringLiteral("Save log"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters({QStringLiteral("Text files (*.txt)"), QStringLiteral("All files (*)")});
  dialog.setDefaultSuffix(QStringLiteral("txt"));
  dialog.selectFile(QStringLiteral("qx4400-log.txt"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString path = dialog.selectedFiles().constFirst();
  const QString error = SaveLog(path);
  if (error.isEmpty()) return;
  QMessageBox box(QMessageBox::Warning, QString::fromLatin1(kAppCaption),
                  QStringLiteral("The log could not be saved to %1: %2").arg(path, error),
                  QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  if (m_autoCloseBoxes) QTimer::singleShot(0, &box, [&box] { box.done(QMessageBox::Ok); });
  box.exec();
}

void CMainWindow::RefreshPorts() {
  // Nothing is opened while the line is in use; the list catches up at the end.
  if (m_dlg.Run().Active()) {
    m_portsStale = true;
    return;
  }
  m_portsStale = false;
  ApplyPortChanges();
}

void CMainWindow::ApplyPortChanges() {
  std::vector<std::string> listed;
  for (int i = 0; i < m_combo->count(); ++i) listed.push_back(ComboText(i));
  const PortListChange change = m_portWatcher->Update(listed, std::chrono::steady_clock::now());
  if (change.Empty()) return;
  const QString selected = m_combo->currentIndex() < 0 ? QString() : m_combo->currentText();
  for (const std::string& name : change.gone) {
    const int index = m_combo->findText(FromCore(name), Qt::MatchExactly);
    if (index >= 0) m_combo->removeItem(index);
  }
  for (const PortInfo& port : change.added) {
    int at = 0;
    while (at < m_combo->count() && ComNumber(ComboText(at)) < port.number) ++at;
    m_combo->insertItem(at, FromCore(port.name));
    m_combo->setItemData(at, PlainToolTip(FromCore(PortToolTip(port))), Qt::ToolTipRole);
  }
  // The selection stays with its port; a port that went takes it along, and
  // the port last used takes it back when it returns.
  int index = selected.isEmpty() ? -1 : m_combo->findText(selected, Qt::MatchExactly);
  if (index < 0 && !m_dlg.m_strPortName.empty())
    index = m_combo->findText(FromCore(m_dlg.m_strPortName), Qt::MatchExactly);
  // A single port is the only possible choice.
  if (index < 0 && m_combo->count() == 1) index = 0;
  m_combo->setCurrentIndex(index);
  m_combo->setToolTip(index < 0 ? QString() : m_combo->itemData(index, Qt::ToolTipRole).toString());
}

void CMainWindow::ShowAbout() {
  if (!m_dlg.m_strAboutItem.empty()) m_dlg.OnSysCommand(IDM_ABOUT, 0);
}

void CMainWindow::done(int result) {
  // Escape, Enter and the close button all end here: a run in progress
  // would leave the device half-written.
  if (m_dlg.Run().Programming() && !AskYesNo(kTextAskClose, kAppCaption)) return;
  SaveSettings();
  // A unit still under way ends as interrupted, and the quota's unused
  // slots go back.
  if (m_units) m_units->Close();
  // Closing the window ends its timers.
  m_timers.KillAll();
  m_killfocusPending = false;
  QDialog::done(result);
}

QWidget* CMainWindow::Control(int id) const {
  auto it = m_controls.find(id);
  return it != m_controls.end() ? it->second : nullptr;
}

// --- DialogView ---

std::string CMainWindow::GetAddressText() const { return ToCore(m_address->text()); }

void CMainWindow::SetAddressText(const std::string& text) { m_address->setText(FromCore(text)); }

void CMainWindow::FocusAddress() {
  m_address->setFocus(Qt::OtherFocusReason);
  m_address->selectAll();
}

std::string CMainWindow::GetStatusText() const { return ToCore(m_status->text()); }

void CMainWindow::SetStatusText(const std::string& text) {
  const QString t = FromCore(text);
  if (t == m_status->text()) return;
  m_status->setText(t);
  m_status->setCursorPosition(0);  // show the start of a long line
}

int CMainWindow::GetTargetRadio() const {
  for (int i = 0; i < 2; ++i)
    if (m_radios[i]->isChecked()) return i;
  return -1;
}

void CMainWindow::SetTargetRadio(int index) {
  for (int i = 0; i < 2; ++i) {
    // Exclusive buttons cannot all be cleared; the group may show none.
    m_radios[i]->setAutoExclusive(false);
    m_radios[i]->setChecked(i == index);
    m_radios[i]->setAutoExclusive(true);
  }
}

void CMainWindow::EnableTargetRadios(bool enable) {
  for (QRadioButton* radio : m_radios) radio->setEnabled(enable && !m_jobFixed);
}

void CMainWindow::FixJob(int address, Target target, const QString& title) {
  m_jobFixed = true;
  m_dlg.FixSettings(address, target);
  m_dlg.UpdateData(false);
  m_address->setEnabled(false);
  m_auto->setEnabled(false);
  EnableTargetRadios(false);
  setWindowTitle(windowTitle() + QStringLiteral(": ") + title);
}

void CMainWindow::RunUnits(WindowUnitsSetup setup) {
  m_units = std::make_unique<WindowUnits>(
      m_dlg.Session(), std::move(setup), [this] { ShowQuota(); },
      [this](const UnitEnd& end) { OnUnitEnd(end); });
  m_dlg.SetUnitStart([this](const ProgramRequest& request) {
    const std::string refused = m_units->Start(request);
    if (!refused.empty()) SayInStatusAndLog(refused);
  });
  ShowQuota();
}

void CMainWindow::ShowQuota() {
  if (!m_units) return;
  const std::string quota = m_units->QuotaText();
  if (quota.empty()) return;
  setWindowTitle(QString::fromLatin1(kAppCaption) + QStringLiteral(": ") +
                 QString::fromStdString(quota));
}

void CMainWindow::OnUnitEnd(const UnitEnd& end) {
  if (!end.recordProblem.empty()) SayInStatusAndLog(end.recordProblem);
  // No slot by the time its run was due: the run never started, so the
  // dialog said nothing.
  if (end.outcome == "quota") SayInStatusAndLog(m_units->QuotaText());
}

void CMainWindow::SayInStatusAndLog(const std::string& text) {
  // The job's name is UTF-8; the core's fields are 8-bit.
  const std::string shown = ToCore(QString::fromStdString(text));
  m_dlg.m_strStatus = shown;
  SetStatusText(shown);
  m_dlg.AppendLog(shown);
}

int CMainWindow::GetAutoUpdateCheck() const { return m_auto->isChecked() ? 1 : 0; }

void CMainWindow::SetAutoUpdateCheck(int state) { m_auto->setChecked(state != 0); }

void CMainWindow::ComboReset() { m_combo->clear(); }

int CMainWindow::ComboAdd(const std::string& text) {
  m_combo->addItem(FromCore(text));
  return m_combo->count() - 1;
}

void CMainWindow::ComboSetToolTip(int index, const std::string& tip) {
  const QString shown = PlainToolTip(FromCore(tip));
  m_combo->setItemData(index, shown, Qt::ToolTipRole);
  if (index == m_combo->currentIndex()) m_combo->setToolTip(shown);
}

int CMainWindow::ComboCount() const { return m_combo->count(); }

std::string CMainWindow::ComboText(int index) const { return ToCore(m_combo->itemText(index)); }

int CMainWindow::ComboGetCurSel() const { return m_combo->currentIndex(); }

void CMainWindow::ComboSetCurSel(int index) { m_combo->setCurrentIndex(index); }

void CMainWindow::LogAppend(const std::string& text) {
  // The core counts the text as it sent it, "\r\n" as two characters.
  m_logLength += text.size();
  QString shown = FromCore(text);
  shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  QTextCursor cursor = m_log->textCursor();
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(shown);
  m_log->setTextCursor(cursor);
  m_log->ensureCursorVisible();
  // The cursor's line may show while the bar stops one step short of the end.
  QScrollBar* bar = m_log->verticalScrollBar();
  bar->setValue(bar->maximum());
}

void CMainWindow::MessageBox(const std::string& text, const std::string& caption, MsgIcon icon) {
  m_shownBoxes.push_back({FromCore(text), FromCore(caption), BoxIcon(icon)});
  // The box takes the mouse: no button stays pressed and no menu stays open.
  if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  for (QAbstractButton* b : findChildren<QAbstractButton*>()) b->setDown(false);

  QMessageBox box(m_shownBoxes.back().icon, m_shownBoxes.back().caption, m_shownBoxes.back().text,
                  QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);  // may quote what a device said
  if (m_autoCloseBoxes) QTimer::singleShot(0, &box, [&box] { box.done(QMessageBox::Ok); });
  // A nested event loop: timers and serial bytes go on being handled.
  box.exec();
}

bool CMainWindow::AskYesNo(const std::string& text, const std::string& caption) {
  m_shownBoxes.push_back({FromCore(text), FromCore(caption), QMessageBox::Warning});
  QMessageBox box(QMessageBox::Warning, m_shownBoxes.back().caption, m_shownBoxes.back().text,
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  if (m_autoCloseBoxes) {
    const auto answer = m_autoAnswerYes ? QMessageBox::Yes : QMessageBox::No;
    QTimer::singleShot(0, &box, [&box, answer] { box.done(answer); });
  }
  return box.exec() == QMessageBox::Yes;
}

void CMainWindow::EnableRunSettings(bool enable) {
  m_statusButton->setEnabled(enable);
  m_address->setEnabled(enable && !m_jobFixed);
  m_auto->setEnabled(enable && !m_jobFixed);
}

void CMainWindow::ShowAboutBox() {
  CAboutDlg about(this, &m_dlg.Run().Firmware());
  about.exec();
}

void CMainWindow::OnStage(Stage stage) {
  const QString name = QString::fromLatin1(StageName(stage));
  m_progress->setRange(0, 1);
  m_progress->setValue(0);
  m_progress->setFormat(name + QStringLiteral("  %p%"));
  m_progress->setToolTip(name);
  m_progress->show();
}

void CMainWindow::OnProgress(Stage /*stage*/, int pagesDone, int pagesTotal) {
  if (pagesTotal <= 0) return;
  m_progress->setRange(0, pagesTotal);
  m_progress->setValue(std::clamp(pagesDone, 0, pagesTotal));
  m_progress->show();
}

void CMainWindow::OnEnd(RunKind, RunOutcome, const std::string&) {
  m_progress->hide();
  if (m_portsStale) QTimer::singleShot(0, this, [this] { RefreshPorts(); });
}
