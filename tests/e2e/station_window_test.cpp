// The station window on the offscreen platform against qx4400-sim in real
// time: units that come one after another, a unit that fails, Stop during a
// run. Each run programs the ATmega alone, which needs no 5 s pause.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QTreeWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "QtTestMain.h"
#include "QtWait.h"
#include "../gui/WhenShown.h"
#include "station/PortTile.h"
#include "station/StationWindow.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace e2e;

constexpr int kUnitsMs = 90'000;  // a bound for waiting, not a timing check

std::vector<nlohmann::json> Records(const std::string& path) {
  std::vector<nlohmann::json> records;
  for (const std::string& line : LogLines(ReadText(path)))
    records.push_back(nlohmann::json::parse(line, nullptr, false));
  return records;
}

class StationWindowE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch.Ok()); }

  // The window armed for the ATmega alone, with a JSON Lines record.
  void OpenArmed(std::vector<std::string> ports = {}) {
    StationOptions options;
    options.ports = std::move(ports);
    options.recordPath = record;
    options.operatorName = "tester";
    options.target = Target::Atmega;
    window = std::make_unique<StationWindow>(options);
    window->SetCloseAnswer(false);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::mouseClick(window->ArmButton(), Qt::LeftButton);
    ASSERT_TRUE(window->Armed()) << window->Notice().toStdString();
  }

  int Units() const {
    const StationCounters c = window->Core().Counters();
    return c.passed + c.failed;
  }

  CScratch scratch;
  std::string record = scratch.Path() + "/units.jsonl";
  std::unique_ptr<StationWindow> window;
};

TEST_F(StationWindowE2eTest, ThreeUnitsOneAfterAnotherPassAndAreRecorded) {
  CSim sim(scratch);
  // Three units on one port: each leaves after its run and the next one
  // comes on a new line under the same name.
  ASSERT_EQ(sim.Start({"--finish-ms", "100", "--replug-after-run", "300", "--runs", "3"}), 0)
      << sim.Err();
  OpenArmed();
  ASSERT_TRUE(WaitUntil([&] { return Units() >= 3; }, kUnitsMs)) << sim.Err();
  EXPECT_EQ(window->Core().Counters().passed, 3);
  EXPECT_EQ(window->Core().Counters().failed, 0);
  EXPECT_THAT(window->CountersText().toStdString(), StartsWith("Passed 3     Failed 0     "));

  PortTile* tile = window->Tile("COM1");
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(tile->ResultLabel()->text(), "PASS");
  EXPECT_EQ(tile->IdentityLabel()->text(), "ATMega32  VANTO");

  const std::vector<nlohmann::json> records = Records(record);
  ASSERT_EQ(records.size(), 3u);
  for (const nlohmann::json& unit : records) {
    EXPECT_EQ(unit.value("result", ""), "pass") << unit.dump();
    EXPECT_EQ(unit.value("port", ""), "COM1");
    EXPECT_EQ(unit.value("target", ""), "atmega");
    EXPECT_EQ(unit.value("operator", ""), "tester");
  }

  // The unit's log, shown when its tile is clicked.
  QTest::mouseClick(tile, Qt::LeftButton);
  EXPECT_EQ(window->ShownLogPort(), "COM1");
  EXPECT_THAT(window->UnitLog()->toPlainText().toStdString(),
              HasSubstr("ATMega has programmed. Successful."));
  const std::string saved = scratch.Path() + "/unit.txt";
  EXPECT_EQ(window->SaveUnitLog(QString::fromStdString(saved)), "");
  EXPECT_EQ(ReadText(saved), window->UnitLog()->toPlainText().toStdString());
  EXPECT_EQ(ReadText(saved).find('\r'), std::string::npos);
}

TEST_F(StationWindowE2eTest, AUnitThatFailsShowsFailWithItsReason) {
  CSim good(scratch, "COM1"), faulty(scratch, "COM2");
  ASSERT_EQ(good.Start({"--finish-ms", "100"}), 0) << good.Err();
  ASSERT_EQ(faulty.Start({"--finish-ms", "100", "--fault", "hangup-after-page=3"}), 0)
      << faulty.Err();
  OpenArmed();
  ASSERT_TRUE(WaitUntil([&] { return Units() >= 2; }, kUnitsMs));
  EXPECT_EQ(window->Core().Counters().passed, 1);
  EXPECT_EQ(window->Core().Counters().failed, 1);

  const std::vector<nlohmann::json> records = Records(record);
  ASSERT_EQ(records.size(), 2u);
  const nlohmann::json& failed = records[0].value("port", "") == "COM2" ? records[0] : records[1];
  EXPECT_EQ(failed.value("result", ""), "fail");
  const std::string reason = failed.value("reason", "");
  EXPECT_THAT(reason, HasSubstr("disconnected"));

  // The port went with the unit; its tile stays with the result.
  ASSERT_NE(window->Tile("COM2"), nullptr);
  // On one line: cut short where the tile is too narrow, whole in the tooltip.
  const QLabel* result = window->Tile("COM2")->ResultLabel();
  EXPECT_THAT(result->text().toStdString(), StartsWith("FAIL  the device was disconnected"));
  EXPECT_THAT(result->toolTip().toStdString(), HasSubstr(reason));
  EXPECT_EQ(window->Tile("COM1")->ResultLabel()->text(), "PASS");
  EXPECT_EQ(window->LastFailedPort(), "COM2");

  // Seen: the tile of the port that went has nothing more to show.
  QTest::mouseClick(window->Tile("COM2")->AcknowledgeButton(), Qt::LeftButton);
  EXPECT_EQ(window->Tile("COM2"), nullptr);
  EXPECT_EQ(window->RecentUnits()->topLevelItemCount(), 2);
}

// Stop while a unit is in progress asks: Cancel goes on, "Stop now"
// interrupts the unit (and its tile says so), "Finish..." lets it pass and
// then stops. Reached by a click, Space and Enter on the focused Stop.
TEST_F(StationWindowE2eTest, StopWithAUnitInProgressAsks) {
  const struct {
    const char* name;
    Qt::Key key;  // on the focused Stop; Qt::Key_unknown: a click
    const char* answer;
    const char* result;  // the unit's record; "" while it goes on
  } cases[] = {
      {"click, Cancel", Qt::Key_unknown, "Cancel", ""},
      {"Space, Stop now", Qt::Key_Space, "Stop now", "fail"},
      {"Enter, Finish", Qt::Key_Return, "Finish the units in progress, then stop", "pass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CScratch caseScratch;
    record = caseScratch.Path() + "/units.jsonl";
    CSim sim(caseScratch);
    // At line rate the ATmega takes seconds: time to stop it halfway.
    ASSERT_EQ(sim.Start({"--baud", "115200"}), 0) << sim.Err();
    OpenArmed({"COM1"});
    ASSERT_TRUE(WaitUntil([&] { return window->Core().UnitsInProgress() == 1; }, kUnitsMs));

    // Esc asks first while a unit is being programmed; "No" keeps it going.
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->Armed());
    EXPECT_EQ(window->Core().UnitsInProgress(), 1);

    QStringList buttons;
    WhenShown<QMessageBox> answer([&](QMessageBox* box) {
      for (QAbstractButton* button : box->buttons()) buttons << button->text();
      EXPECT_EQ(box->defaultButton()->text(), "Finish the units in progress, then stop");
      for (QAbstractButton* button : box->buttons())
        if (button->text() == QLatin1String(c.answer)) QTest::mouseClick(button, Qt::LeftButton);
    });
    if (c.key == Qt::Key_unknown) {
      QTest::mouseClick(window->StopButton(), Qt::LeftButton);
    } else {
      window->StopButton()->setFocus();
      QTest::keyClick(window->StopButton(), c.key);
    }
    ASSERT_TRUE(answer.Seen());
    buttons.sort();
    EXPECT_EQ(buttons, QStringList({"Cancel", "Finish the units in progress, then stop",
                                    "Stop now"}));
    if (std::string(c.result).empty()) {
      EXPECT_TRUE(window->Armed());
      EXPECT_EQ(window->Core().UnitsInProgress(), 1);
      EXPECT_TRUE(Records(record).empty());
      window->Stop();
      window.reset();
      continue;
    }
    ASSERT_TRUE(WaitUntil([&] { return !window->Armed(); }, kUnitsMs));
    const std::vector<nlohmann::json> records = Records(record);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value("result", ""), c.result);
    const PortTile* tile = window->Tile("COM1");
    ASSERT_NE(tile, nullptr);
    if (std::string(c.result) == "fail") {
      EXPECT_EQ(records[0].value("reason", ""), "interrupted");
      EXPECT_EQ(tile->StageLabel()->text(), kTextInterrupted);
      EXPECT_THAT(tile->ResultLabel()->text().toStdString(), StartsWith("FAIL  interrupted"));
      EXPECT_THAT(tile->ResultLabel()->text().toStdString(), HasSubstr(kTextInterrupted));
      EXPECT_THAT(tile->StageLabel()->text().toStdString(), Not(HasSubstr("Done")));
    } else {
      EXPECT_EQ(tile->ResultLabel()->text(), "PASS");
    }
    window.reset();
  }
}

// A failure stays red on its tile and in the list while other fixtures go
// on; its line in the list shows its log; "Seen" takes it off the tile.
TEST_F(StationWindowE2eTest, AFailureStaysUntilSeenAndIsInTheRecentUnits) {
  CSim good(scratch, "COM1"), wrong(scratch, "COM2");
  ASSERT_EQ(good.Start({"--finish-ms", "100", "--replug-after-run", "300", "--runs", "3"}), 0)
      << good.Err();
  ASSERT_EQ(wrong.Start({"--finish-ms", "100", "--fault", "identity=NOT A QX4400"}), 0)
      << wrong.Err();
  OpenArmed();
  ASSERT_TRUE(WaitUntil([&] { return window->Core().Counters().failed >= 1; }, kUnitsMs));
  const int passedThen = window->Core().Counters().passed;
  // The next units on the other fixture start and end.
  ASSERT_TRUE(
      WaitUntil([&] { return window->Core().Counters().passed >= passedThen + 2; }, kUnitsMs));

  PortTile* tile = window->Tile("COM2");
  ASSERT_NE(tile, nullptr);
  EXPECT_THAT(tile->ResultLabel()->text().toStdString(), StartsWith("FAIL  Invalid Device!"));
  EXPECT_THAT(tile->ResultLabel()->text().toStdString(), HasSubstr(kTextPutAside));
  EXPECT_EQ(tile->StageLabel()->text(), QStringLiteral("Failed: ") + kTextPutAside);

  QTreeWidget* list = window->RecentUnits();
  ASSERT_EQ(list->topLevelItemCount(), Units());
  QTreeWidgetItem* failedLine = nullptr;
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->text(1) == "COM2") failedLine = list->topLevelItem(i);
  ASSERT_NE(failedLine, nullptr);
  EXPECT_EQ(failedLine->text(3), "FAIL");
  EXPECT_THAT(failedLine->text(4).toStdString(), HasSubstr("Invalid Device!"));
  // Newest first: the failure came before the last passes.
  EXPECT_EQ(list->topLevelItem(0)->text(1), "COM1");
  list->scrollToItem(failedLine);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    list->visualItemRect(failedLine).center());
  EXPECT_THAT(window->UnitLog()->toPlainText().toStdString(), HasSubstr("Invalid Device!"));

  ASSERT_TRUE(tile->AcknowledgeButton()->isVisible());
  QTest::mouseClick(tile->AcknowledgeButton(), Qt::LeftButton);
  EXPECT_FALSE(tile->ShowsFailure());
  EXPECT_THAT(tile->ResultLabel()->text().toStdString(), Not(HasSubstr("FAIL")));
  EXPECT_EQ(list->topLevelItemCount(), Units());  // the list keeps it
}

// A port that cannot be opened is said; once it is back the notice goes.
TEST_F(StationWindowE2eTest, APortThatIsBackLeavesNoNotice) {
  // COM2 leads to a plain file: it cannot be opened as a line.
  const std::string file = scratch.Path() + "/not-a-line";
  { std::ofstream(file) << ""; }
  std::filesystem::create_symlink(file, scratch.PortLink("COM2"));
  OpenArmed({"COM2"});
  ASSERT_TRUE(WaitUntil([&] { return window->Notice().contains("COM2"); }, kUnitsMs));
  const QString said = window->Notice();
  std::filesystem::remove(scratch.PortLink("COM2"));
  CSim sim(scratch, "COM2");
  ASSERT_EQ(sim.Start({"--finish-ms", "100"}), 0) << sim.Err();
  ASSERT_TRUE(WaitUntil([&] { return Units() >= 1; }, kUnitsMs)) << sim.Err();
  EXPECT_EQ(window->Notice(), "") << said.toStdString();
}

// New shift: the counters start again, the record keeps every unit. Stop
// and Arm again: the unit that passed and stayed is not programmed again.
TEST_F(StationWindowE2eTest, NewShiftAndReArmingKeepWhatWasDone) {
  CSim sim(scratch);
  ASSERT_EQ(sim.Start({"--finish-ms", "100"}), 0) << sim.Err();
  OpenArmed({"COM1"});
  ASSERT_TRUE(WaitUntil([&] { return Units() >= 1; }, kUnitsMs)) << sim.Err();
  ASSERT_TRUE(sim.WaitForStages(1, kUnitsMs)) << sim.Err();
  EXPECT_THAT(window->CountersText().toStdString(),
              StartsWith("Passed 1     Failed 0     Pass rate 100.0 %"));
  EXPECT_EQ(window->Tile("COM1")->CountsLabel()->text(), "This shift: 1 passed, 0 failed");

  QTest::mouseClick(window->StopButton(), Qt::LeftButton);  // nothing in progress: no question
  ASSERT_FALSE(window->Armed());
  QTest::mouseClick(window->ArmButton(), Qt::LeftButton);
  ASSERT_TRUE(window->Armed());
  // Long enough for a search, a mode reply and pages, had it been programmed again.
  QTest::qWait(3000);
  EXPECT_EQ(Units(), 1);
  EXPECT_EQ(Records(record).size(), 1u);
  EXPECT_EQ(window->Tile("COM1")->ResultLabel()->text(), "PASS");

  QTest::mouseClick(window->NewShiftButton(), Qt::LeftButton);
  EXPECT_EQ(Units(), 0);
  EXPECT_THAT(window->CountersText().toStdString(), StartsWith("Passed 0     Failed 0"));
  EXPECT_EQ(window->RecentUnits()->topLevelItemCount(), 0);
  EXPECT_EQ(window->Tile("COM1")->CountsLabel()->text(), "");
  EXPECT_EQ(Records(record).size(), 1u);
}

}  // namespace
