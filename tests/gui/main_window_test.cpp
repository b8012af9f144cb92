// The real main window on the offscreen platform, driven by clicks and keys.
#include <pty.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <functional>
#include <memory>

#include "PlainTextSupport.h"
#include "QtTestMain.h"
#include "WhenShown.h"
#include "app/resource.h"
#include "firmware/FirmwareSet.h"
#include "gui/AboutDlg.h"
#include "gui/DialogUnits.h"
#include "gui/GroupFrame.h"
#include "gui/MainWindow.h"
#include "programming/Timers.h"
#include "serial/PortNames.h"

namespace {

constexpr int kWaitMs = 5000;  // a bound for waiting on events, not a timing check

// The banner, and after it the stand-in line of a test build.
const QString kStartupLog =
    QStringLiteral(
        "\n Available firmware versions:\n\nQX4400:\n    ATMega 1.5.7;   DSP 2.4.c\n\nQX4400 V2:\n"
        "    ATMega 2.0.1;   ARM 2.0.5\n") +
    (BuiltinFirmwareIsStandIn()
         ? QStringLiteral("\nBuilt-in firmware: stand-in firmware, for testing only.")
         : QString());

// GoogleTest builds a new fixture object for each test, so the window starts fresh each time.
// Members are initialised in the order they are declared: the window must stay first, because the
// pointers below are looked up in it. They are borrowed from the window and must not be deleted
// here.
class MainWindowTest : public ::testing::Test {
 protected:
  CMainWindow window;
  // The cast gives null when the control is missing or of another type. The first test below
  // checks these pointers, while the others use them without asking.
  QComboBox* combo = qobject_cast<QComboBox*>(window.Control(IDC_COMBO_PORT));
  QPushButton* start = qobject_cast<QPushButton*>(window.Control(IDC_BUTTON_START));
  QLineEdit* address = qobject_cast<QLineEdit*>(window.Control(IDC_EDIT_ADDRESS));
  QLineEdit* status = qobject_cast<QLineEdit*>(window.Control(IDC_EDIT_STATUS));
  QPushButton* statusButton = qobject_cast<QPushButton*>(window.Control(IDC_BUTTON_STATUS));
  QPlainTextEdit* log = qobject_cast<QPlainTextEdit*>(window.Control(IDC_EDIT_LOG));
  QCheckBox* autoUpdate = qobject_cast<QCheckBox*>(window.Control(IDC_CHECK_AUTO));
  QRadioButton* atmega = qobject_cast<QRadioButton*>(window.Control(IDC_RADIO_ATMEGA));
  QRadioButton* dsp = qobject_cast<QRadioButton*>(window.Control(IDC_RADIO_DSP));

  void SetUp() override {
    // Set before the window is shown, so that a message box raised by a test closes by itself and
    // does not hold up the calls that follow.
    window.SetAutoCloseBoxes(true);
    window.show();
    window.activateWindow();
    // Focus and key tests need an active window. A fatal failure here makes GoogleTest skip the
    // test body.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }

  // Replaces the address field's text by typing.
  void TypeAddress(const QString& text) {
    // With the old text selected, the first typed character replaces it: "1" becomes "42" and not
    // "142". The focus stays in the field, so the check made on leaving it is still to come.
    address->setFocus();
    address->selectAll();
    QTest::keyClicks(address, text);
  }
  // Types an address and moves on with Tab, as a user does.
  void EnterAddress(const QString& text) {
    TypeAddress(text);
    // Tab moves the focus out of the field, which sets off the address check. Callers then wait
    // for its result.
    QTest::keyClick(address, Qt::Key_Tab);
  }
};

TEST_F(MainWindowTest, OpensWithTemplateControlsAndStartupState) {
  // Fatal, because the lines below use these pointers and a null one would crash the run instead
  // of failing the test.
  ASSERT_TRUE(combo && start && address && status && statusButton && log && autoUpdate && atmega &&
              dsp);
  EXPECT_EQ(window.windowTitle(), "QX4400 Program Loader");
  EXPECT_EQ(window.windowIcon().pixmap(48, 48).size(), QSize(48, 48));
  // Equal limits mean that the user can't resize the window, which the fixed control positions
  // rely on.
  EXPECT_EQ(window.minimumSize(), window.maximumSize());
  EXPECT_FALSE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);

  EXPECT_EQ(start->text(), "Start");
  EXPECT_EQ(statusButton->text(), "Status");
  EXPECT_EQ(autoUpdate->text(), "Automatic Update");
  EXPECT_EQ(atmega->text(), "ATMega");
  EXPECT_EQ(dsp->text(), "DSP/ARM");
  // Sorted, so that the order in which the frames were created doesn't matter. Two frames have no
  // title, and their empty strings sort to the front.
  QStringList frames;
  for (auto* f : window.findChildren<CGroupFrame*>()) frames << f->Title();
  frames.sort();
  EXPECT_EQ(frames,
            (QStringList{"", "", "Communication port:", "Device address:", "Programming status:"}));

  EXPECT_FALSE(combo->isEditable());
  EXPECT_TRUE(status->isReadOnly());
  EXPECT_TRUE(log->isReadOnly());
  // A default or auto-default button would be pressed by Enter in another field. Start must take
  // Enter just while it has the focus, as the Enter test further down relies on.
  EXPECT_FALSE(start->isDefault());
  EXPECT_FALSE(start->autoDefault());

  EXPECT_TRUE(combo->isEnabled());
  EXPECT_TRUE(start->isEnabled());
  EXPECT_TRUE(statusButton->isEnabled());
  EXPECT_TRUE(autoUpdate->isEnabled());
  EXPECT_FALSE(atmega->isEnabled());
  EXPECT_FALSE(dsp->isEnabled());
  EXPECT_TRUE(autoUpdate->isChecked());
  EXPECT_TRUE(atmega->isChecked());
  EXPECT_FALSE(dsp->isChecked());
  EXPECT_EQ(address->text(), "1");
  EXPECT_EQ(status->text(), "");
  EXPECT_EQ(combo->count(), 0);  // the test's ports folder is empty

  EXPECT_EQ(log->toPlainText(), kStartupLog);
  // The core counts "\r\n" as two characters, as it sent them.
  EXPECT_EQ(window.LogLength(), static_cast<size_t>(kStartupLog.size() + kStartupLog.count('\n')));
}

// A released job fixes the address, target and firmware: Start runs them,
// and their controls stay off after a run's settings lock is lifted.
TEST_F(MainWindowTest, AJobFixesTheSettingsStartRuns) {
  // The window is already shown with address 1, Automatic Update on and the ATMega chosen, so the
  // job has to replace all three.
  window.FixJob(7, Target::DspArm, "job Order 4711, lot L2027-001");
  EXPECT_EQ(window.windowTitle(), "QX4400 Program Loader: job Order 4711, lot L2027-001");
  EXPECT_EQ(address->text(), "7");
  EXPECT_FALSE(autoUpdate->isChecked());
  EXPECT_TRUE(dsp->isChecked());
  for (QWidget* control : std::initializer_list<QWidget*>{address, autoUpdate, atmega, dsp})
    EXPECT_FALSE(control->isEnabled());
  // What the run's settings lock does when it is lifted.
  DialogView& view = window;
  // Without a job these calls would turn the controls on, as RunSettingsGoOffAndOnTogether shows
  // for the address and Automatic Update. The job's hold on them has to win.
  view.EnableRunSettings(true);
  view.EnableTargetRadios(true);
  for (QWidget* control : std::initializer_list<QWidget*>{address, autoUpdate, atmega, dsp})
    EXPECT_FALSE(control->isEnabled()) << "still the job's";
  // Status is turned on and off with the run settings but isn't part of the job, so it comes back.
  EXPECT_TRUE(statusButton->isEnabled());
  EXPECT_FALSE(window.LoadFirmwareFile(QStringLiteral("/nonexistent.qxfw")));
}

TEST_F(MainWindowTest, ControlsSitWhereTheTemplateSaysInDialogUnits) {
  // Dialog units scale with the font, so the expected pixels are worked out from the window's own
  // font. Fixed pixel numbers would fail on a system with another font.
  const CDialogUnits du = CDialogUnits::ForFont(window.font());
  ASSERT_GT(du.cx, 0);
  ASSERT_GT(du.cy, 0);
  // The template's size, grown by the run progress bar under it.
  EXPECT_EQ(window.width(), du.MapSize(271, 186).width());
  // The 186 units of the template, then the bar's own height in pixels, then 4 units of space. The
  // bar's room is kept even while it is hidden.
  EXPECT_EQ(window.height(),
            du.MapSize(271, 186).height() + window.RunProgress()->height() + du.Y(4));
  EXPECT_EQ(start->geometry(), du.Map(195, 50, 60, 18));
  EXPECT_EQ(statusButton->geometry(), du.Map(133, 50, 60, 18));
  EXPECT_EQ(address->geometry(), du.Map(16, 53, 57, 14));
  EXPECT_EQ(status->geometry(), du.Map(11, 86, 246, 14));
  EXPECT_EQ(log->geometry(), du.Map(11, 104, 246, 76));
  // For the combo box and the radio button just the top left corner is compared, so their sizes
  // may differ from the template's.
  EXPECT_EQ(combo->pos(), du.Map(178, 19, 75, 88).topLeft());
  EXPECT_EQ(atmega->pos(), du.Map(31, 26, 51, 10).topLeft());
}

TEST_F(MainWindowTest, TabVisitsTabStopsInTemplateOrder) {
  combo->setFocus();
  // The list holds the starting control and the six that follow. Ending on the combo box again
  // shows that the Tab order closes into a ring.
  std::vector<QWidget*> visited{QApplication::focusWidget()};
  for (int i = 0; i < 6; ++i) {
    // The key goes to whichever control has the focus at that moment, so a wrong step also changes
    // the steps after it and shows up in the comparison.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    visited.push_back(QApplication::focusWidget());
  }
  // The log is no tab stop; the disabled radio buttons are skipped.
  const std::vector<QWidget*> expected{combo,        start,      address, status,
                                       statusButton, autoUpdate, combo};
  EXPECT_EQ(visited, expected);

  autoUpdate->click();  // enables the radio buttons
  // click() toggles the box without giving it the focus, so the focus has to be set before Tab is
  // pressed.
  autoUpdate->setFocus();
  QTest::keyClick(autoUpdate, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), atmega);
}

TEST_F(MainWindowTest, ClickingAutomaticUpdateAndATargetLogsAndEnables) {
  QTest::mouseClick(autoUpdate, Qt::LeftButton);
  EXPECT_FALSE(autoUpdate->isChecked());
  EXPECT_TRUE(atmega->isEnabled());
  EXPECT_TRUE(dsp->isEnabled());
  // The whole text is compared, which also shows that one click logs one message.
  EXPECT_EQ(log->toPlainText(), kStartupLog + "\n\nUpdating the ATMega only.");

  QTest::mouseClick(dsp, Qt::LeftButton);
  EXPECT_TRUE(dsp->isChecked());
  EXPECT_FALSE(atmega->isChecked());
  // The core keeps the target as a number, and 1 is the DSP/ARM radio button.
  EXPECT_EQ(window.Dialog().m_nTarget, 1);
  EXPECT_TRUE(log->toPlainText().endsWith("\n\nUpdating the DSP/ARM only."));

  QTest::mouseClick(autoUpdate, Qt::LeftButton);
  EXPECT_TRUE(autoUpdate->isChecked());
  EXPECT_EQ(window.Dialog().m_bAutoUpdate, 1);
  EXPECT_FALSE(atmega->isEnabled());
  EXPECT_FALSE(dsp->isEnabled());
  // The expected ending spans two messages, so it also checks that a single line break parts them,
  // where a target message is set off by a blank line.
  EXPECT_TRUE(log->toPlainText().endsWith("Updating the DSP/ARM only.\nThe automatic update."));
  EXPECT_TRUE(window.ShownBoxes().empty());
}

TEST_F(MainWindowTest, LeavingTheAddressFieldChecksIt) {
  EnterAddress("42");
  // The wait keeps events running until the checked address has reached the core. 42 lies within 0
  // to 255, so no box may appear.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.Dialog().m_nAddress == 42; }, kWaitMs));
  EXPECT_TRUE(window.ShownBoxes().empty());

  // 300 is a valid integer but above 255, so it gets the range message and not the "Enter an
  // integer." that "abc" gets in the next test.
  EnterAddress("300");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.ShownBoxes().empty(); }, kWaitMs));
  const auto& box = window.ShownBoxes().back();
  EXPECT_EQ(box.text, "Enter an integer between 0 and 255.");
  EXPECT_EQ(box.caption, "QX4400 Program Loader");
  EXPECT_EQ(box.icon, QMessageBox::Warning);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.focusWidget() == address; }, kWaitMs));
  // A refused value doesn't reach the core: the field shows 300 while the core still holds 42.
  EXPECT_EQ(window.Dialog().m_nAddress, 42);
  EXPECT_EQ(address->text(), "300");  // left for the user to correct
}

TEST_F(MainWindowTest, ARefusedAddressTakesTheClickThatLeftTheField) {
  TypeAddress("abc");
  // The press takes the focus from the address field, so the check runs in the middle of the
  // click. Its refusal must use up the click: the box stays ticked, the radio buttons stay off and
  // nothing is logged.
  QTest::mouseClick(autoUpdate, Qt::LeftButton);
  // Lets events that are already queued run first, so that a second box or a late toggle would be
  // caught by the checks below.
  QTest::qWait(0);
  ASSERT_EQ(window.ShownBoxes().size(), 1u);
  EXPECT_EQ(window.ShownBoxes()[0].text, "Enter an integer.");
  EXPECT_EQ(address->text(), "abc");  // left for the user to correct
  EXPECT_TRUE(autoUpdate->isChecked());
  EXPECT_FALSE(atmega->isEnabled());
  EXPECT_EQ(log->toPlainText(), kStartupLog);
}

TEST_F(MainWindowTest, EnterClosesAfterAGoodExchangeAndPressesAFocusedButton) {
  // Counts real clicks of Start, so that Enter is seen to press it once and not to close the
  // window.
  QSignalSpy startClicks(start, &QPushButton::clicked);
  start->setFocus();
  QTest::keyClick(start, Qt::Key_Return);
  EXPECT_EQ(startClicks.count(), 1);
  EXPECT_TRUE(window.isVisible());
  ASSERT_EQ(window.ShownBoxes().size(), 1u);  // no port is chosen
  EXPECT_EQ(window.ShownBoxes()[0].text, "Please select a communication port.");
  EXPECT_EQ(status->text(), "");  // nothing is searching

  // The exchange fails on text that isn't a number, so Enter shows a message and leaves the window
  // open.
  TypeAddress("x");
  QTest::keyClick(address, Qt::Key_Return);
  EXPECT_TRUE(window.isVisible());
  ASSERT_EQ(window.ShownBoxes().size(), 2u);
  EXPECT_EQ(window.ShownBoxes()[1].text, "Enter an integer.");

  TypeAddress("7");
  // The main Enter key and the one on the keypad are different keys in Qt. Return was used above,
  // so this covers the other one.
  QTest::keyClick(address, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.result(), QDialog::Accepted);
  EXPECT_EQ(window.Dialog().m_nAddress, 7);
}

TEST_F(MainWindowTest, EscapeClosesAtOnceWithoutCheckingTheAddress) {
  TypeAddress("abc");
  QTest::keyClick(address, Qt::Key_Escape);
  // Gives a check that was put off by the lost focus the chance to run. If there were one, its box
  // would appear in the last expectation.
  QTest::qWait(0);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.result(), QDialog::Rejected);
  EXPECT_TRUE(window.ShownBoxes().empty());
}

// Checks the About box; a test build's box has one line more.
void CheckAboutBox(CAboutDlg* box) {
  EXPECT_EQ(box->windowTitle(), "About QX4400 Program Loader");
  EXPECT_TRUE(box->isModal());
  const bool standIn = BuiltinFirmwareIsStandIn();
  const CDialogUnits du = CDialogUnits::ForFont(box->font());
  EXPECT_EQ(box->width(), du.MapSize(247, 68).width());
  auto* ok = box->findChild<QPushButton*>(QStringLiteral("ok"));
  // A fatal failure leaves just this function. The caller carries on, which is how CheckAndClose
  // can still close the box.
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->text(), "OK");
  EXPECT_TRUE(ok->isDefault());
  EXPECT_TRUE(box->rect().contains(ok->geometry()));
  QStringList texts;
  bool icon = false;
  for (auto* label : box->findChildren<QLabel*>()) {
    // A label with a picture counts as the icon and the others give their text, in the order the
    // labels were created. The comparison below depends on that order.
    if (!label->pixmap().isNull())
      icon = true;
    else
      texts << label->text();
  }
  EXPECT_EQ(box->findChild<QLabel*>("standIn") != nullptr, standIn);
  EXPECT_TRUE(icon);
  QStringList expected{"QX4400:", "   ATMega 1.5.7;   DSP 2.4.c",
                       "QX4400 V2:", "   ATMega 2.0.1;   ARM 2.0.5",
                       QString("QX4400 Program Loader, version ") + kProgramVersion};
  if (standIn) expected << "Built-in firmware: stand-in firmware, for testing only";
  ASSERT_EQ(texts.size(), expected.size() + 1) << texts.join('|').toStdString();
  EXPECT_TRUE(texts[0].startsWith("Copyright"));
  EXPECT_EQ(texts.mid(1), expected);
  // Each row of versions says what the built-in images record.
  for (const DecodedImage& image : FirmwareSet::Builtin().Images()) {
    const QString version = QString::fromStdString(
        std::string(ProcessorName(image.info->processor)) + " " + RecordedVersion(image).Text());
    const QString name = QString::fromLatin1(GenerationName(image.info->generation)) + ":";
    const qsizetype at = texts.indexOf(name);
    ASSERT_GE(at, 0) << name.toStdString();
    EXPECT_TRUE(texts.value(at + 1).contains(version)) << version.toStdString();
  }
  // Catches text that a larger font or a longer line would push out of the box or under the OK
  // button.
  for (auto* label : box->findChildren<QLabel*>()) {
    EXPECT_TRUE(box->rect().contains(label->geometry())) << label->text().toStdString();
    EXPECT_FALSE(label->geometry().intersects(ok->geometry())) << label->text().toStdString();
  }
}

// Checks the box, then closes it with the key even when a check failed, so
// that a failure never leaves the test waiting on a modal box.
void CheckAndClose(CAboutDlg* box, Qt::Key key) {
  CheckAboutBox(box);
  QTest::keyClick(box, key);
}

TEST_F(MainWindowTest, ContextMenuOnTheBackgroundOpensTheAboutBox) {
  const QString before = log->toPlainText();
  // Both handlers are set up before the event is sent, because the menu and the box take over the
  // event loop while they are open. The first handler picks About, which brings up the box for the
  // second.
  WhenShown<QMenu> menu([](QMenu* m) {
    ASSERT_EQ(m->actions().size(), 3);
    EXPECT_EQ(m->actions()[0]->text(), "&About...");
    EXPECT_EQ(m->actions()[1]->text(), "Save log...");
    EXPECT_EQ(m->actions()[2]->text(), "Firmware...");
    m->setActiveAction(m->actions()[0]);
    QTest::keyClick(m, Qt::Key_Return);
  });
  WhenShown<CAboutDlg> about([](CAboutDlg* box) { CheckAndClose(box, Qt::Key_Escape); });
  const QPoint background(3, 3);
  // The point has to lie on bare window. Over a control the window offers no menu, and the test
  // would wait for nothing.
  ASSERT_EQ(window.childAt(background), nullptr);
  QContextMenuEvent event(QContextMenuEvent::Mouse, background, window.mapToGlobal(background));
  QApplication::sendEvent(&window, &event);
  ASSERT_TRUE(QTest::qWaitFor([&] { return about.Seen(); }, kWaitMs));
  EXPECT_TRUE(menu.Seen());
  // The box may still be closing when its handler has run, so the checks below wait until no modal
  // box is left.
  EXPECT_TRUE(
      QTest::qWaitFor([] { return QApplication::activeModalWidget() == nullptr; }, kWaitMs));
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(log->toPlainText(), before);
}

TEST_F(MainWindowTest, F1OpensTheAboutBoxAndEnterClosesIt) {
  // Return reaches the OK button because it is the default button, which CheckAboutBox has checked
  // just before.
  WhenShown<CAboutDlg> about([](CAboutDlg* box) { CheckAndClose(box, Qt::Key_Return); });
  QTest::keyClick(&window, Qt::Key_F1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return about.Seen(); }, kWaitMs));
  EXPECT_TRUE(
      QTest::qWaitFor([] { return QApplication::activeModalWidget() == nullptr; }, kWaitMs));
  EXPECT_TRUE(window.isVisible());
}

TEST_F(MainWindowTest, TheAboutBoxClosesWithItsOkButton) {
  WhenShown<CAboutDlg> about([](CAboutDlg* box) {
    auto* ok = box->findChild<QPushButton*>(QStringLiteral("ok"));
    // Without the button there is nothing to click, so the box is closed here to keep the test
    // from hanging on it.
    if (ok == nullptr) return box->reject();
    QTest::mouseClick(ok, Qt::LeftButton);
  });
  QTest::keyClick(&window, Qt::Key_F1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return about.Seen(); }, kWaitMs));
  EXPECT_TRUE(
      QTest::qWaitFor([] { return QApplication::activeModalWidget() == nullptr; }, kWaitMs));
}

TEST_F(MainWindowTest, ContextMenuOnAControlOffersNoAboutItem) {
  const QPoint onStart = start->geometry().center();
  // The event goes to the window with a point over Start, so it is the window that has to notice
  // the control there. A Qt event starts out accepted, so the window must ignore it explicitly to
  // pass the check below.
  QContextMenuEvent event(QContextMenuEvent::Mouse, onStart, window.mapToGlobal(onStart));
  QApplication::sendEvent(&window, &event);
  EXPECT_FALSE(event.isAccepted());
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_F(MainWindowTest, LogTakesTheCoreTextAndCountsItAsSent) {
  const size_t before = window.LogLength();
  window.Dialog().AppendLog("Searching\r\nfound");
  EXPECT_TRUE(log->toPlainText().endsWith("\nSearching\nfound"));
  // The text sent is 9 + 2 + 5 = 16 characters with its "\r\n", and the line break put before it
  // adds 2.
  EXPECT_EQ(window.LogLength(), before + 2 + 16);
}

TEST_F(MainWindowTest, RunProgressShowsItsPercentUnderTheTemplateWithoutMovingIt) {
  const CDialogUnits du = CDialogUnits::ForFont(window.font());
  // Taken before the bar appears, to compare with the positions after the run.
  const QRect statusAt = status->geometry(), logAt = log->geometry();
  QProgressBar* bar = window.RunProgress();
  EXPECT_FALSE(bar->isVisible());
  window.OnStage(Stage::Atmega);
  window.OnProgress(Stage::Atmega, 3, 10);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->maximum(), 10);
  EXPECT_EQ(bar->value(), 3);
  EXPECT_TRUE(bar->isTextVisible());
  // 3 of 10 is 30 percent, and the name in front comes from the stage.
  EXPECT_EQ(bar->text(), "ATMega  30%");
  EXPECT_GE(bar->height(), bar->sizeHint().height());
  // Under the programming status group, inside the window, which grew by it.
  EXPECT_GE(bar->geometry().top(), du.Y(185));
  EXPECT_LE(bar->geometry().bottom(), window.height());
  EXPECT_EQ(window.width(), du.MapSize(271, 186).width());
  EXPECT_GT(window.height(), du.MapSize(271, 186).height());
  // The end of the run hides the bar again. The status field and the log must be where they were
  // before it.
  window.OnEnd(RunKind::Programming, RunOutcome::Success, "Successful");
  EXPECT_FALSE(bar->isVisible());
  EXPECT_EQ(status->geometry(), statusAt);
  EXPECT_EQ(log->geometry(), logAt);
}

// The window's side of a run in progress: Status, the address and Automatic
// Update off, and back on after it; Start stays on.
TEST_F(MainWindowTest, RunSettingsGoOffAndOnTogether) {
  window.EnableRunSettings(false);
  EXPECT_FALSE(statusButton->isEnabled());
  EXPECT_FALSE(address->isEnabled());
  EXPECT_FALSE(autoUpdate->isEnabled());
  EXPECT_TRUE(start->isEnabled());
  EXPECT_TRUE(combo->isEnabled());
  window.EnableRunSettings(true);
  EXPECT_TRUE(statusButton->isEnabled());
  EXPECT_TRUE(address->isEnabled());
  EXPECT_TRUE(autoUpdate->isEnabled());
}

// The stand-in question: a warning with Yes and No, No by default, so that
// Enter does not program a real device.
TEST_F(MainWindowTest, TheYesNoQuestionIsAWarningWithNoByDefault) {
  // The question has to open as a real box here, since the handler looks at its buttons and then
  // answers it.
  window.SetAutoCloseBoxes(false);
  // Set at the end of the handler, so it proves that the box was opened and looked at. The false
  // answer alone would not.
  bool checked = false;
  WhenShown<QMessageBox> question([&](QMessageBox* box) {
    // The guard presses Enter however the handler is left. AskYesNo waits for the box, so the test
    // would hang if it stayed open. Enter takes the default, No, hence the false below.
    const auto closeWithEnter = qScopeGuard([box] { QTest::keyClick(box, Qt::Key_Return); });
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
    EXPECT_EQ(box->windowTitle(), "QX4400 Program Loader");
    EXPECT_EQ(box->text(), "Program it anyway?");
    checked = true;
  });
  EXPECT_FALSE(window.AskYesNo("Program it anyway?", "QX4400 Program Loader"));
  EXPECT_TRUE(checked);
  ASSERT_EQ(window.ShownBoxes().size(), 1u);
  EXPECT_EQ(window.ShownBoxes()[0].icon, QMessageBox::Warning);

  // Boxes that close by themselves take the answer the test sets.
  window.SetAutoCloseBoxes(true);
  window.SetAutoAnswer(true);
  EXPECT_TRUE(window.AskYesNo("Program it anyway?", "QX4400 Program Loader"));
  // Asked with both answers, so that an answer fixed in the code would fail one of the two checks.
  window.SetAutoAnswer(false);
  EXPECT_FALSE(window.AskYesNo("Program it anyway?", "QX4400 Program Loader"));
}

TEST_F(MainWindowTest, AnHtmlUsbProductStringShowsLiterallyInThePortToolTip) {
  // Qt shows a tool tip as rich text when it looks like HTML, which would turn these tags into
  // formatting. The user has to see the characters the device sent.
  const QString product = QStringLiteral("<b>Flasher</b><img src='x'> &amp; <br>co");
  FakeSysfs sysfs(product);
  PortInfo port{9, "COM9", "/dev/ttyUSB9", PortDescription("/dev/ttyUSB9", sysfs.Root())};
  // The description must still hold the raw tags. If they were lost this early, the checks below
  // would say nothing about the tool tip.
  ASSERT_NE(port.description.find("<b>Flasher</b>"), std::string::npos) << port.description;
  window.ComboReset();
  const int index = window.ComboAdd(port.name);
  window.ComboSetToolTip(index, PortToolTip(port));
  // Choosing the entry also gives the combo box itself the tool tip, so the text is checked in
  // both places.
  window.ComboSetCurSel(index);
  const QString expected = QString::fromStdString(PortToolTip(port));
  EXPECT_EQ(ShownToolTip(combo->itemData(index, Qt::ToolTipRole).toString()), expected);
  EXPECT_EQ(ShownToolTip(combo->toolTip()), expected);
  EXPECT_TRUE(expected.contains("<b>Flasher</b><img src='x'> &amp; <br>co"));
  EXPECT_TRUE(expected.contains("serial A1<i>B2"));
}

TEST_F(MainWindowTest, SaveLogWritesTheLogPaneAsUtf8WithUnixLineEnds) {
  // The core's text has one byte per character: 0xff becomes the character U+00FF, which is the
  // two bytes c3 bf in the saved file.
  window.Dialog().AppendLog("Searching\r\nfound \xff device");
  QTemporaryDir dir;
  const QString path = dir.filePath("saved-log.txt");
  // Through the context menu and the file dialog, as a user saves it.
  WhenShown<QMenu> menu([](QMenu* m) {
    for (QAction* action : m->actions())
      if (action->text() == "Save log...") return action->trigger();
    // Closes the menu when the entry is missing, so that the test fails at the checks below and
    // doesn't hang.
    m->close();
  });
  WhenShown<QFileDialog> chooser([&](QFileDialog* d) {
    d->selectFile(path);
    // accept() is protected in QFileDialog, so it is called by name. The file has to be selected
    // before that.
    QMetaObject::invokeMethod(d, "accept");
  });
  const QPoint background(window.width() - 4, 4);
  QContextMenuEvent event(QContextMenuEvent::Mouse, background, window.mapToGlobal(background));
  QApplication::sendEvent(&window, &event);
  // Asserted without waiting: the menu and the file dialog have both come and gone by the time
  // sendEvent returns, so the file can be read right away.
  ASSERT_TRUE(menu.Seen());
  ASSERT_TRUE(chooser.Seen());
  QFile file(path);
  // Opened without text mode, so the bytes come as they are on disk and a stray "\r" would be
  // seen.
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  EXPECT_FALSE(bytes.contains('\r'));
  EXPECT_TRUE(bytes.endsWith("\nSearching\nfound \xc3\xbf device"));
  EXPECT_EQ(QString::fromUtf8(bytes), log->toPlainText());
  EXPECT_TRUE(bytes.startsWith("\n Available firmware versions:\n"));
}

TEST_F(MainWindowTest, CtrlSAsksWhereToSaveTheLog) {
  // Turning the dialog down ends it without choosing a file. The test just needs to know that it
  // was asked for.
  WhenShown<QFileDialog> chooser([](QFileDialog* d) { d->reject(); });
  QTest::keyClick(&window, Qt::Key_S, Qt::ControlModifier);
  EXPECT_TRUE(chooser.Seen());
}

// A device linked into the ports folder while the window is open, as the
// simulator or udev makes one.
class PluggedDevice {
 public:
  explicit PluggedDevice(const QString& name)
      : link(qEnvironmentVariable("QX4400_PORTS_DIR") + "/" + name) {
    char path[64] = {};
    // The link leads to the slave end, and both ends stay open for as long as the device is
    // plugged in. If openpty fails there is no link, and the test fails when its wait for the port
    // runs out.
    if (openpty(&master, &slave, path, nullptr, nullptr) == 0) QFile::link(path, link);
  }
  ~PluggedDevice() { Unplug(); }
  // May be called twice, as the destructor does after a test has unplugged the device: -1 marks
  // the ends as closed. The link is removed by name each time, so a later device of the same name
  // must be destroyed before this one, as "again" is in the port list test.
  void Unplug() {
    QFile::remove(link);
    if (master >= 0) close(master), close(slave);
    master = slave = -1;
  }

 private:
  QString link;
  int master = -1, slave = -1;
};

bool WaitFor(const std::function<bool()>& done) {
  // Events run in steps of 10 ms, up to 500 of them. The condition is asked once more at the end,
  // so a change during the last step still counts.
  for (int waited = 0; waited < kWaitMs && !done(); waited += 10) QTest::qWait(10);
  return done();
}

QStringList Items(QComboBox* combo) {
  QStringList items;
  for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
  return items;
}

TEST_F(MainWindowTest, PortListFollowsDevicesThatComeAndGoAndKeepsTheSelection) {
  ASSERT_EQ(combo->count(), 0);
  PluggedDevice com5("COM5");
  ASSERT_TRUE(WaitFor([&] { return Items(combo) == QStringList{"COM5"}; }))
      << Items(combo).join(' ').toStdString();
  EXPECT_EQ(combo->currentText(), "COM5");  // the only choice there is
  // The first line of the tool tip is cut off and the rest compared.
  EXPECT_EQ(ShownToolTip(combo->itemData(0, Qt::ToolTipRole).toString()).section('\n', 1),
            "pseudo-terminal");
  combo->setFocus();
  // With a single entry there is nowhere to go, so the key must leave COM5 selected.
  QTest::keyClick(combo, Qt::Key_Down);
  ASSERT_EQ(combo->currentText(), "COM5");

  auto com2 = std::make_unique<PluggedDevice>("COM2");
  // COM2 goes in front, which moves COM5 from index 0 to 1. The selection has to follow the name:
  // one kept by index would now show COM2.
  ASSERT_TRUE(WaitFor([&] { return Items(combo) == QStringList{"COM2", "COM5"}; }));
  EXPECT_EQ(combo->currentText(), "COM5");
  com2->Unplug();
  ASSERT_TRUE(WaitFor([&] { return Items(combo) == QStringList{"COM5"}; }));
  EXPECT_EQ(combo->currentText(), "COM5");

  com5.Unplug();
  ASSERT_TRUE(WaitFor([&] { return combo->count() == 0; }));
  EXPECT_EQ(combo->currentIndex(), -1);
  // The port last used takes the selection back when it returns.
  PluggedDevice again("COM5");
  ASSERT_TRUE(WaitFor([&] { return combo->count() == 1; }));
  EXPECT_EQ(combo->currentText(), "COM5");
}

TEST_F(MainWindowTest, TheLogsScrollBarFollowsTheLog) {
  QScrollBar* bar = log->verticalScrollBar();
  for (int i = 0; i < 200; ++i) window.Dialog().AppendLog("Searching for device ->");
  // Makes sure that the log is longer than the pane. Otherwise value and maximum would both be 0
  // and the next check would pass without any scrolling.
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0; }, kWaitMs));
  EXPECT_EQ(bar->value(), bar->maximum());
  window.Dialog().AppendLog("one more line");
  QTest::qWait(0);
  EXPECT_EQ(bar->value(), bar->maximum());
}

// A run in progress on a port nobody answers: it stays in its search.
class RunningWindowTest : public MainWindowTest {
 protected:
  // Made in SetUp once the window is open. As a member of the derived class it is destroyed before
  // the window is.
  std::unique_ptr<PluggedDevice> device;
  void SetUp() override {
    MainWindowTest::SetUp();
    device = std::make_unique<PluggedDevice>("COM3");
    ASSERT_TRUE(WaitFor([&] { return combo->count() == 1; }));
    ASSERT_EQ(combo->currentText(), "COM3");  // the only port is chosen
    // The test holds the line's other end, not the simulator: the stand-in
    // question comes first, and is answered Yes.
    window.SetAutoAnswer(true);
    QTest::mouseClick(start, Qt::LeftButton);
    // Back to No, so that in the tests a question leaves the run alone unless they ask for Yes.
    window.SetAutoAnswer(false);
    ASSERT_TRUE(window.Dialog().Run().Programming());
  }
};

TEST_F(RunningWindowTest, EveryWayOfClosingAsksFirstAndNoKeepsTheRun) {
  struct Way {
    const char* name;
    std::function<void()> act;
  };
  const Way ways[] = {
      {"Escape", [&] { QTest::keyClick(&window, Qt::Key_Escape); }},
      {"Enter in a field",
       [&] {
         // The status field takes the key here because the address field is off during a run.
         status->setFocus();
         QTest::keyClick(status, Qt::Key_Return);
       }},
      {"the close button", [&] { window.close(); }},
  };
  for (const Way& way : ways) {
    // Boxes add up over the loop, so each way of closing is measured against the count just before
    // it and must add exactly one question.
    const size_t boxes = window.ShownBoxes().size();
    way.act();
    QTest::qWait(0);
    ASSERT_EQ(window.ShownBoxes().size(), boxes + 1) << way.name;
    EXPECT_EQ(window.ShownBoxes().back().text,
              "A programming run is in progress. Stop it and close?")
        << way.name;
    EXPECT_EQ(window.ShownBoxes().back().icon, QMessageBox::Warning);
    EXPECT_TRUE(window.isVisible()) << way.name;
    EXPECT_TRUE(window.Dialog().Run().Programming()) << way.name;
  }
  // The same key with the answer Yes now closes the window, and no timer may be left running to
  // carry on the search.
  window.SetAutoAnswer(true);
  QTest::keyClick(&window, Qt::Key_Escape);
  QTest::qWait(0);
  EXPECT_FALSE(window.isVisible());
  for (const TimerInfo& timer : kTimers) EXPECT_FALSE(window.Timers().IsRunning(timer.id));
}

TEST_F(RunningWindowTest, StartAsksFirstAndOnlyYesStartsAgain) {
  // A new start would write to the log, so an unchanged length shows that No left the run as it
  // was.
  const qsizetype logBefore = log->toPlainText().size();
  QTest::mouseClick(start, Qt::LeftButton);
  ASSERT_FALSE(window.ShownBoxes().empty());
  EXPECT_EQ(window.ShownBoxes().back().text,
            "A programming run is in progress. Start again from the beginning?");
  EXPECT_EQ(log->toPlainText().size(), logBefore);  // nothing started again
  EXPECT_TRUE(window.Dialog().Run().Programming());

  // Yes starts the search again from its first step.
  ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().count('-') >= 3; }, kWaitMs));
  window.SetAutoAnswer(true);
  const size_t boxes = window.ShownBoxes().size();
  QTest::mouseClick(start, Qt::LeftButton);
  // The question, then (stand-in firmware on a line the simulator does not
  // hold) the stand-in question again.
  EXPECT_EQ(window.ShownBoxes().size(), boxes + (BuiltinFirmwareIsStandIn() ? 2u : 1u));
  EXPECT_EQ(window.ShownBoxes()[boxes].text,
            "A programming run is in progress. Start again from the beginning?");
  EXPECT_TRUE(window.Dialog().Run().Programming());
  EXPECT_TRUE(status->text().startsWith("Searching for device"));
  EXPECT_LT(status->text().count('-'), 3);
}

}  // namespace
