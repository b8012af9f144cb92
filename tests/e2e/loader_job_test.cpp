// The loader's window with a job: what it refuses before the window opens,
// and a job whose quota a counter file beside the record holds, run by
// Start against qx4400-sim: a failed unit gives its slot back, the passes
// name their lease, and the unit beyond the quota is never sent a byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "JobFixture.h"
#include "PgServer.h"
#include "QtTestMain.h"
#include "QtWait.h"
#include "app/resource.h"
#include "gui/MainWindow.h"
#include "qt/JobSetup.h"

namespace {

using ::testing::HasSubstr;
using namespace e2e;
using nlohmann::json;

constexpr int kUnitMs = 90'000;  // a bound for waiting, not a timing check

class LoaderJobTest : public PgSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.Ok());
    ASSERT_EQ(fixture.made, "");
  }

  // DSP/ARM only, so that a unit is quick.
  std::string MakeJob(QuotaScope scope, int quota, int lease) {
    Job job = fixture.Settings();
    job.target = "dsp";
    job.quota = quota;
    job.lease = lease;
    job.quotaScope = scope;
    return fixture.Create(job, TestName() + "-" + QuotaScopeWord(scope) + ".qxjob");
  }

  std::vector<std::string> TrustedJob(const std::string& job) const {
    return {"--job",         job,
            "--job-key",     fixture.jobKey.publicFile,
            "--trusted-key", fixture.firmwareKey.publicFile};
  }

  // The window as the loader opens it for the job, the port list filled.
  // Without a job: the built-in images, and the record alone.
  void OpenWindow(const std::optional<JobVerdict>& verdict, const std::string& database) {
    window = std::make_unique<CMainWindow>(nullptr, CurrentPortMap(),
                                           verdict ? verdict->bundle.firmware : nullptr);
    window->SetAutoCloseBoxes(true);
    if (verdict)
      window->FixJob(verdict->job.address, TargetFromWord(verdict->job.target).value(),
                     QString::fromStdString(JobTitle(verdict->job)));
    window->RunUnits({record, database, "tester", "st-1", verdict});
    window->show();
    combo = qobject_cast<QComboBox*>(window->Control(IDC_COMBO_PORT));
    start = qobject_cast<QPushButton*>(window->Control(IDC_BUTTON_START));
    status = qobject_cast<QLineEdit*>(window->Control(IDC_EDIT_STATUS));
    log = qobject_cast<QPlainTextEdit*>(window->Control(IDC_EDIT_LOG));
    ASSERT_TRUE(combo && start && status && log);
  }
  bool TitleIs(const QString& title) {
    return WaitUntil([&] { return window->windowTitle() == title; }, kUnitMs);
  }
  // Start on the port, and the unit's end.
  void UnitOn(const char* port) {
    combo->setCurrentIndex(combo->findText(port));
    window->Dialog().OnPortSelChange();
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_TRUE(window->Units()->InProgress()) << port;
    EXPECT_TRUE(WaitUntil([&] { return !window->Units()->InProgress(); }, kUnitMs))
        << port << ": " << status->text().toStdString();
  }
  // Start beyond the quota: the window says so, and nothing runs.
  void ExpectRefusedStart(const QString& said) {
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_FALSE(window->Units()->InProgress());
    EXPECT_EQ(status->text(), said);
    EXPECT_TRUE(log->toPlainText().endsWith("\n" + said));
    EXPECT_FALSE(window->Dialog().Run().Active());
  }

  CScratch scratch;
  JobFixture fixture{TestName()};
  std::string record = scratch.Path() + "/units.jsonl";
  std::unique_ptr<CMainWindow> window;
  QComboBox* combo = nullptr;
  QPushButton* start = nullptr;
  QLineEdit* status = nullptr;
  QPlainTextEdit* log = nullptr;
};

// Every refusal before the window opens: exit 2 and the reason; what
// passes the checks goes on (here to --version).
TEST_F(LoaderJobTest, RefusalsComeBeforeTheWindowOpens) {
  const std::string station = MakeJob(QuotaScope::Station, 2, 1);
  const std::string line = MakeJob(QuotaScope::Line, 2, 1);
  ASSERT_FALSE(station.empty());
  ASSERT_FALSE(line.empty());
  const struct {
    const char* name;
    std::string job;
    std::vector<std::string> more;
    int exitCode;
    std::string said;
  } cases[] = {
      {"station quota without a record",
       station,
       {},
       2,
       "job " + station +
           ": the job's quota is counted in a file beside the record: --record is needed"},
      {"line quota without a database", line, {"--record", record}, 2, "--database is needed"},
      {"a record that cannot be written",
       station,
       {"--record", scratch.Path() + "/no-such-folder/units.jsonl"},
       2,
       "record: " + scratch.Path() + "/no-such-folder/units.jsonl: "},
      {"a database without a record", line, {"--database", "dbname=qx"}, 2, "--record"},
      {"a database off this computer unchecked",
       line,
       {"--record", record, "--database", "host=db.example.com dbname=qx"},
       2,
       "db.example.com"},
      {"the job fixes the firmware",
       station,
       {"--record", record, "--firmware", fixture.bundle},
       2,
       "the job fixes --firmware"},
      {"a station quota with its record",
       station,
       {"--record", record, "--version"},
       0,
       "qx4400-loader "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = TrustedJob(c.job);
    args.insert(args.end(), c.more.begin(), c.more.end());
    CChild loader;
    ASSERT_EQ(loader.Start(QX_LOADER_PATH, args, scratch.NewPath("loader")), 0);
    const ChildResult run = loader.Wait(kCliTimeoutMs);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_THAT(run.out + run.err, HasSubstr(c.said));
  }
  EXPECT_FALSE(std::filesystem::exists(record)) << "no refusal wrote a record";
}

// A station quota of 2 on one lease of 2: a unit that fails on COM2 gives
// its slot back, two pass on COM1 under the lease, and the next Start says
// the quota is reached and sends nothing.
TEST_F(LoaderJobTest, TheWindowRunsAStationQuotaAndStopsAtIt) {
  const std::string job = MakeJob(QuotaScope::Station, 2, 2);
  ASSERT_FALSE(job.empty());
  CSim good(scratch, "COM1"), refusing(scratch, "COM2");
  ASSERT_EQ(good.Start({"--generation", "2", "--finish-ms", "100"}), 0) << good.Err();
  ASSERT_EQ(refusing.Start({"--generation", "2", "--finish-ms", "100", "--fault",
                            "refuse-identity-at-handshake"}),
            0)
      << refusing.Err();

  JobArguments arguments{job, {fixture.jobKey.publicFile}, "st-1"};
  const LoadedJob loaded =
      LoadJobFor(arguments, {fixture.firmwareKey.publicFile}, "tester", "", record);
  ASSERT_EQ(loaded.error, "");
  OpenWindow(loaded.verdict, "");
  ASSERT_EQ(combo->count(), 2);
  EXPECT_TRUE(TitleIs(
      "QX4400 Program Loader: job Order 4711, lot L2027-001: 0 of 2 (this station: 2 left of "
      "its lease)"))
      << window->windowTitle().toStdString();

  UnitOn("COM2");
  EXPECT_EQ(window->Units()->Quota()->Free(), 2) << "the failed unit's slot is free again";
  UnitOn("COM1");
  UnitOn("COM1");
  ASSERT_TRUE(TitleIs("QX4400 Program Loader: job Order 4711: quota of 2 reached"))
      << window->windowTitle().toStdString();
  ExpectRefusedStart("job Order 4711: quota of 2 reached");

  const std::vector<json> lines = JsonLines(ReadText(record));
  ASSERT_EQ(lines.size(), 3u) << ReadText(record);
  EXPECT_EQ(lines[0].value("result", ""), "fail");
  EXPECT_EQ(lines[0].value("port", ""), "COM2");
  std::string lease;
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].value("result", ""), "pass") << lines[i].dump();
    EXPECT_EQ(lines[i].value("station", ""), "st-1");
    EXPECT_EQ(lines[i].value("operator", ""), "tester");
    ASSERT_TRUE(lines[i]["job"].is_object()) << lines[i].dump();
    EXPECT_EQ(lines[i]["job"].value("name", ""), "Order 4711");
    const json& leaseId = lines[i]["job"]["lease_id"];
    ASSERT_TRUE(leaseId.is_string()) << "a pass names its lease";
    if (lease.empty()) lease = leaseId.get<std::string>();
    EXPECT_EQ(leaseId.get<std::string>(), lease) << "both passes under the one lease";
  }
  window->close();
  const json counter =
      json::parse(ReadText(CounterFilePath(record, loaded.verdict.job.jobId)), nullptr, false);
  ASSERT_TRUE(counter.is_object());
  ASSERT_EQ(counter["leases"].size(), 1u) << counter.dump();
  EXPECT_EQ(counter["leases"][0].value("state", ""), "closed") << "closing gave the lease back";

  const CSim::Result end = good.Stop();
  EXPECT_EQ(Count(end.summary, "frames", "programMode"), 2) << "two units programmed, no third";
}

}  // namespace

namespace {

// A line quota of 1 in the central store: the lease comes from the
// database, the pass reaches it through the sender, and closing the window
// closes the lease.
TEST_F(LoaderJobTest, TheWindowRunsALineQuotaFromTheDatabase) {
  ASSERT_TRUE(server->Ok()) << server->Error();
  ASSERT_TRUE(server->Start()) << ReadText(server->Dir() + "/server.log");
  const std::string database = server->NewDatabase("loader");
  const ChildResult init = RunCli(scratch, {"records", "init-db", "--database", database});
  ASSERT_EQ(init.exitCode, 0) << init.out << init.err;
  const std::string job = MakeJob(QuotaScope::Line, 1, 1);
  ASSERT_FALSE(job.empty());
  CSim sim(scratch, "COM1");
  ASSERT_EQ(sim.Start({"--generation", "2", "--finish-ms", "100"}), 0) << sim.Err();

  JobArguments arguments{job, {fixture.jobKey.publicFile}, "st-1"};
  const LoadedJob loaded =
      LoadJobFor(arguments, {fixture.firmwareKey.publicFile}, "tester", database, record);
  ASSERT_EQ(loaded.error, "");
  const std::string jobId = loaded.verdict.job.jobId;
  OpenWindow(loaded.verdict, database);
  EXPECT_TRUE(TitleIs(
      "QX4400 Program Loader: job Order 4711, lot L2027-001: 0 of 1 (this station: 1 left of "
      "its lease)"))
      << window->windowTitle().toStdString();
  UnitOn("COM1");
  ASSERT_TRUE(TitleIs("QX4400 Program Loader: job Order 4711: quota of 1 reached"))
      << window->windowTitle().toStdString();
  ExpectRefusedStart("job Order 4711: quota of 1 reached");

  const auto stored = [&] {
    return server->Query("loader",
                         "SELECT result || ' ' || (lease_id IS NOT NULL) FROM units "
                         "WHERE job_id = '" +
                             jobId + "'");
  };
  EXPECT_TRUE(WaitUntil([&] { return stored().size() == 1; }, kUnitMs)) << "the sender sent it";
  EXPECT_EQ(stored(), std::vector<std::string>{"pass true"});
  window->close();
  EXPECT_EQ(
      server->Query("loader",
                    "SELECT state || ' ' || passed FROM job_leases WHERE job_id = '" + jobId + "'"),
      std::vector<std::string>{"closed 1"});
  const CSim::Result end = sim.Stop();
  EXPECT_EQ(Count(end.summary, "frames", "programMode"), 1);
}

}  // namespace

namespace {

// --record without a job: every Start's unit is recorded, outside any job.
TEST_F(LoaderJobTest, WithoutAJobTheRecordKeepsEveryStartsUnit) {
  CSim sim(scratch, "COM1");
  ASSERT_EQ(sim.Start({"--finish-ms", "100"}), 0) << sim.Err();
  OpenWindow(std::nullopt, "");
  EXPECT_EQ(window->windowTitle(), "QX4400 Program Loader");
  QTest::mouseClick(window->Control(IDC_CHECK_AUTO), Qt::LeftButton);  // the ATmega alone
  UnitOn("COM1");
  UnitOn("COM1");
  const std::vector<json> lines = JsonLines(ReadText(record));
  ASSERT_EQ(lines.size(), 2u) << ReadText(record);
  for (const json& line : lines) {
    EXPECT_EQ(line.value("result", ""), "pass") << line.dump();
    EXPECT_EQ(line.value("target", ""), "atmega");
    EXPECT_EQ(line.value("station", ""), "st-1");
    EXPECT_TRUE(line["job"].is_null());
  }
  EXPECT_NE(lines[0].value("unit_id", ""), lines[1].value("unit_id", "")) << "a unit per Start";
}

}  // namespace
