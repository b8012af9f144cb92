// The real main window on the offscreen platform against qx4400-sim on a
// pseudo-terminal, in real time: the port is chosen in the combo box, Start
// and Status are clicked, and the test reads the status field, the log pane
// and the flash the device ends up with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "QtTestMain.h"
#include "QtWait.h"
#include "app/resource.h"
#include "gui/MainWindow.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace e2e;

// Bounds for waiting, not timing checks. A run pauses 5 s between its
// stages; a device answering 75 ms late needs about 35 s for the ATmega.
constexpr int kRunMs = 120'000;
constexpr int kStageMs = 30'000;
constexpr int kClosedMs = 10'000;

// The window, with the ends of its runs and queries on record.
class CRecordingWindow : public CMainWindow {
 public:
  struct RunEnd {
    RunKind kind;
    RunOutcome outcome;
    std::string text;
  };
  std::vector<RunEnd> ends;

  void OnEnd(RunKind kind, RunOutcome outcome, const std::string& text) override {
    ends.push_back({kind, outcome, text});
    CMainWindow::OnEnd(kind, outcome, text);
  }
};

class GuiE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch.Ok()); }

  void StartSim(CSim& sim, int generation, const std::vector<std::string>& more = {}) {
    std::vector<std::string> options{"--generation", std::to_string(generation), "--finish-ms",
                                     "200"};
    options.insert(options.end(), more.begin(), more.end());
    ASSERT_EQ(sim.Start(options), 0) << sim.Err();
  }

  // Opens the window once the device is there, so that the port list holds
  // it, and chooses the port as a user does with the keyboard.
  void OpenWindow() {
    window = std::make_unique<CRecordingWindow>();
    window->SetAutoCloseBoxes(true);
    window->show();
    combo = qobject_cast<QComboBox*>(window->Control(IDC_COMBO_PORT));
    start = qobject_cast<QPushButton*>(window->Control(IDC_BUTTON_START));
    statusButton = qobject_cast<QPushButton*>(window->Control(IDC_BUTTON_STATUS));
    status = qobject_cast<QLineEdit*>(window->Control(IDC_EDIT_STATUS));
    log = qobject_cast<QPlainTextEdit*>(window->Control(IDC_EDIT_LOG));
    ASSERT_TRUE(combo && start && statusButton && status && log);
    ASSERT_EQ(combo->count(), 1);
    ASSERT_EQ(combo->itemText(0), "COM1");
    ASSERT_EQ(combo->currentText(), "COM1");  // the only port is chosen
  }

  void ChooseTarget(Target target) {
    if (target == Target::Automatic) return;  // the window opens with Automatic Update on
    QTest::mouseClick(window->Control(IDC_CHECK_AUTO), Qt::LeftButton);
    QTest::mouseClick(window->Control(target == Target::Atmega ? IDC_RADIO_ATMEGA : IDC_RADIO_DSP),
                      Qt::LeftButton);
    ASSERT_FALSE(qobject_cast<QCheckBox*>(window->Control(IDC_CHECK_AUTO))->isChecked());
  }

  // Clicks the button and waits for the run or query it starts to end;
  // returns the log lines it added.
  std::vector<std::string> Run(QPushButton* button, int timeoutMs = kRunMs) {
    const qsizetype mark = log->toPlainText().size();
    const size_t ends = window->ends.size();
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(WaitUntil([&] { return window->ends.size() > ends; }, timeoutMs))
        << "no end; status: " << status->text().toStdString();
    // Every entry opens its own line.
    return LogLines(log->toPlainText().mid(mark + 1).toStdString());
  }

  RunOutcome LastOutcome() const {
    return window->ends.empty() ? RunOutcome::PortUnavailable : window->ends.back().outcome;
  }
  std::string StatusText() const { return status->text().toStdString(); }
  bool PortClosed() {
    return WaitUntil([&] { return window->Dialog().Link().IsOpen() == 0; }, kClosedMs);
  }

  // Stops the device once it has written the dumps of the run, and checks them.
  CSim::Result StopAndCheckDumps(CSim& device, const std::vector<int>& images) {
    EXPECT_TRUE(device.WaitForStages(images.size(), kStageMs)) << device.Err();
    CSim::Result end = device.Stop();
    EXPECT_EQ(end.process.exitCode, 0) << end.process.err;
    for (int slot : images) EXPECT_EQ(device.CheckDump(slot), "") << "slot " << slot;
    // The host's frames are well formed whatever the device does.
    EXPECT_EQ(Count(end.summary, "badFrames", "checksum"), 0);
    EXPECT_EQ(Count(end.summary, "badFrames", "length"), 0);
    return end;
  }

  CScratch scratch;
  CSim sim{scratch};
  std::unique_ptr<CRecordingWindow> window;
  QComboBox* combo = nullptr;
  QPushButton* start = nullptr;
  QPushButton* statusButton = nullptr;
  QLineEdit* status = nullptr;
  QPlainTextEdit* log = nullptr;
};

// --- runs that end in success ------------------------------------------------

// A count of the device's summary and the range it must lie in.
struct SummaryCount {
  const char* group = nullptr;  // nullptr: nothing to check
  const char* name = nullptr;
  int64_t min = 0;
  int64_t max = INT64_MAX;
};

void ExpectCount(const nlohmann::json& summary, const SummaryCount& count) {
  if (count.group == nullptr) return;
  const int64_t value = Count(summary, count.group, count.name);
  EXPECT_GE(value, count.min) << count.group << "." << count.name << "\n" << summary.dump(2);
  EXPECT_LE(value, count.max) << count.group << "." << count.name;
}

struct SuccessCase {
  const char* name;
  int generation;
  Target target;
  std::vector<std::string> faults;
  SummaryCount happened;  // shows that the fault took place
};
void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.name; }

class GuiRunTest : public GuiE2eTest, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(GuiRunTest, StartProgramsTheDevice) {
  const SuccessCase& c = GetParam();
  StartSim(sim, c.generation, c.faults);
  OpenWindow();
  ChooseTarget(c.target);

  const std::vector<std::string> lines = Run(start);

  EXPECT_EQ(LastOutcome(), RunOutcome::Success);
  EXPECT_EQ(StatusText(), SuccessStatus(c.target));
  EXPECT_THAT(lines, ElementsAreArray(SuccessLog(c.generation, c.target)));
  const std::vector<int> images = ProgrammedSlots(c.generation, c.target);
  QProgressBar* progress = window->RunProgress();
  EXPECT_FALSE(progress->isVisible());
  EXPECT_EQ(progress->maximum(), ImagePages(images.back()));
  EXPECT_EQ(progress->value(), progress->maximum());
  // An ATmega-only run leaves the port open; a DSP/ARM stage closes it.
  if (c.target == Target::Atmega) {
    EXPECT_EQ(window->Dialog().Link().IsOpen(), 1);
  } else {
    EXPECT_TRUE(PortClosed());
  }

  const CSim::Result end = StopAndCheckDumps(sim, images);
  ExpectCount(end.summary, c.happened);
}

// Fault rates stay well inside the resend budget of a run (each fault costs
// at most one resend of 24); the seeds are ones where the fault happens.
const SuccessCase kSuccessCases[] = {
    {"AutomaticUpdateGen1", 1, Target::Automatic, {}, {}},
    {"AutomaticUpdateGen2", 2, Target::Automatic, {}, {}},
    {"AtmegaOnly", 1, Target::Atmega, {}, {}},
    {"DspArmOnly", 2, Target::DspArm, {}, {}},
    {"DroppedFrames",
     2,
     Target::DspArm,
     {"--fault", "drop=0.01", "--seed", "3"},
     {"faults", "dropped", 1}},
    {"CorruptFrames",
     1,
     Target::Atmega,
     {"--fault", "corrupt=0.01", "--seed", "5"},
     {"faults", "corrupted", 1}},
    {"NoiseBeforeFrames",
     2,
     Target::Atmega,
     {"--fault", "noise=0.01", "--seed", "7"},
     {"faults", "noiseBytes", 1}},
    // Later than the search period: the host searches again before the reply.
    {"LateAnswers", 1, Target::Atmega, {"--fault", "delay=75"}, {"frames", "search", 2}},
    {"DeviceRestartsItsPages",
     1,
     Target::DspArm,
     {"--fault", "restart-after-page=100"},
     {"faults", "restarts", 1}},
};
INSTANTIATE_TEST_SUITE_P(Runs, GuiRunTest, ::testing::ValuesIn(kSuccessCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- runs that fail ------------------------------------------------------------

struct FailureCase {
  const char* name;
  int generation;
  Target target;
  std::vector<std::string> faults;
  std::vector<std::string> log;
  SummaryCount deviceSaw;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class GuiFailureTest : public GuiE2eTest, public ::testing::WithParamInterface<FailureCase> {};

// The run ends with its failure text and closes the port; the next Start
// opens it again and programs a healthy device on it.
TEST_P(GuiFailureTest, EndsWithItsTextAndTheNextStartWorks) {
  const FailureCase& c = GetParam();
  StartSim(sim, c.generation, c.faults);
  OpenWindow();
  ChooseTarget(c.target);

  const std::vector<std::string> lines = Run(start);

  EXPECT_EQ(LastOutcome(), RunOutcome::Failure);
  EXPECT_EQ(StatusText(), "Error...");
  EXPECT_THAT(lines, ElementsAreArray(c.log));
  EXPECT_FALSE(window->RunProgress()->isVisible());
  EXPECT_TRUE(PortClosed());
  const CSim::Result end = sim.Stop();
  ExpectCount(end.summary, c.deviceSaw);

  CSim healthy{scratch};
  StartSim(healthy, c.generation);
  EXPECT_THAT(Run(start), ElementsAreArray(SuccessLog(c.generation, c.target)));
  EXPECT_EQ(LastOutcome(), RunOutcome::Success);
  EXPECT_EQ(StatusText(), SuccessStatus(c.target));
  StopAndCheckDumps(healthy, ProgrammedSlots(c.generation, c.target));
}

const FailureCase kFailureCases[] = {
    // 102 searches, about 7.1 s.
    {"SilentDevice",
     1,
     Target::Atmega,
     {"--fault", "silent"},
     {"No device found."},
     {"frames", "search", kSilentSearchesMin, kSilentSearchesMax}},
    // Pages 0 to 20 written; the host resends the last answer until its budget is spent.
    {"StallAfterPage",
     1,
     Target::DspArm,
     {"--fault", "stall-after-page=20"},
     {"QX4400: DSP", "DSP programming failed!"},
     {"halfPagesWritten", "dsp", 42, 42}},
    {"HangupAfterPage",
     2,
     Target::Atmega,
     {"--fault", "hangup-after-page=20"},
     {"QX4400 V2: ATMega", "COM1: the device was disconnected."},
     {"halfPagesWritten", "atmega", 42, 42}},
    // Refused at once: no ACK goes to a device of unknown identity.
    {"UnknownIdentity",
     1,
     Target::Atmega,
     {"--fault", "identity=ATMega16  OTHER"},
     {"Invalid Device!"},
     {"frames", "ack", 0, 0}},
};
INSTANTIATE_TEST_SUITE_P(Faults, GuiFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- status query ----------------------------------------------------------

struct StatusCase {
  const char* name;
  std::vector<std::string> simOptions;
  std::vector<std::string> log;
  const char* status;  // nullptr: the request's text stays
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class GuiStatusTest : public GuiE2eTest, public ::testing::WithParamInterface<StatusCase> {};

// Each query ends with the port closed; the next one opens it again.
TEST_P(GuiStatusTest, StatusShowsTheReportTwice) {
  const StatusCase& c = GetParam();
  StartSim(sim, 2, c.simOptions);
  OpenWindow();

  for (int query = 1; query <= 2; ++query) {
    SCOPED_TRACE(query);
    EXPECT_THAT(Run(statusButton), ElementsAreArray(c.log));
    EXPECT_EQ(LastOutcome(), RunOutcome::Success);
    EXPECT_EQ(window->ends.back().kind, RunKind::StatusQuery);
    if (c.status != nullptr) {
      EXPECT_EQ(StatusText(), c.status);
    } else {
      EXPECT_THAT(StatusText(), HasSubstr("Requesting System Parameters."));
    }
    EXPECT_TRUE(PortClosed());
  }
  EXPECT_EQ(Count(sim.Stop().summary, "frames", "statusRequest"), 2);
}

const StatusCase kStatusCases[] = {
    {"Report",
     {"--versions", "3.1.4,1.5.z", "--voltage", "4660", "--tuning", "7"},
     {"", "Requesting System Parameters.", "ATMega version 3.1.4;",
      "DSP/ARM version 1.5.z;  Voltage=4660  Tuning=7"},
     "ATMega version 3.1.4; DSP/ARM version 1.5.z;  Voltage=4660  Tuning=7"},
    {"InputOutputReport",
     {"--io", "0x31"},
     {"", "Requesting System Parameters.", "In 1 = 1,  In 2 = 1,   Out 1 = 1,   Out 2 = 0"},
     nullptr},
};
INSTANTIATE_TEST_SUITE_P(Queries, GuiStatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
