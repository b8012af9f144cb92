// One unit from start to end on one port session, in virtual time against
// the simulated device: its id and start once, the query first, the record
// before the end is told, what an end carries, and a stop in the middle.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VirtualLine.h"
#include "line/ExitCodes.h"
#include "line/UnitRun.h"
#include "programming/RunText.h"

namespace {

namespace fs = std::filesystem;

// Keeps what it is given; refuses when told to.
class KeptRecords : public UnitRecorder {
 public:
  std::string refusal;  // "" keeps
  std::vector<UnitRecord> kept;
  std::vector<std::string> handedOff;  // unit ids
  std::vector<std::string>* order = nullptr;

  std::string Keep(const std::string&, const UnitRecord& record) override {
    if (order) order->push_back("record");
    if (!refusal.empty()) return refusal;
    kept.push_back(record);
    return "";
  }
  void HandOff(const UnitRecord& record) override { handedOff.push_back(record.unitId); }
};

// The front end: the session's first listener.
class QuietFront : public SessionObserver {
 public:
  std::vector<RunKind> ends;
  void OnStatus(const std::string&) override {}
  void OnLog(const std::string&) override {}
  void OnMessage(const std::string&, Severity, const std::string&) override {}
  void OnEnd(RunKind kind, RunOutcome, const std::string&) override { ends.push_back(kind); }
};

// A plan on COM1 with one thing changed.
UnitPlan PlanWith(void (*change)(UnitPlan&) = nullptr) {
  UnitPlan plan;
  plan.port = "COM1";
  if (change) change(plan);
  return plan;
}

class UnitRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("qx-unit-run-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    loop = std::make_unique<VirtualLoop>(dir / "ports");
    timers = loop->NewTimers([this](unsigned id) { session->OnTimer(id); });
    SessionSetup setup;
    setup.ports = loop->Map();
    setup.link = loop->NewLink(setup.ports);
    setup.explainOpenFailure = false;
    session = std::make_unique<PortSession>(front, *timers, loop->Ui(), std::move(setup));
  }
  void TearDown() override {
    unit.reset();
    session.reset();
    timers.reset();
    loop.reset();
    fs::remove_all(dir);
    ends.clear();
    order.clear();
    front.ends.clear();
  }

  // Starts the unit and lets virtual time run until it ended.
  const UnitEnd& Run(UnitPlan plan, UnitRecorder* recorder = nullptr) {
    unit = std::make_unique<UnitRun>(*session, *loop, std::move(plan), recorder,
                                     [this](const UnitEnd& end) {
                                       order.push_back("end");
                                       ends.push_back(end);
                                     });
    unit->Start();
    for (int i = 0; i < 120 && ends.empty(); ++i) loop->Advance(1'000);
    EXPECT_EQ(ends.size(), 1u);
    return ends.front();
  }

  fs::path dir;
  std::unique_ptr<VirtualLoop> loop;
  std::unique_ptr<TimerHost> timers;
  QuietFront front;
  std::unique_ptr<PortSession> session;
  std::unique_ptr<UnitRun> unit;
  std::vector<UnitEnd> ends;
  std::vector<std::string> order;
};

TEST_F(UnitRunTest, AProgrammedUnitIsRecordedOnceWithItsIdStartAndReportBeforeItsEnd) {
  SimDevice& device = loop->Plug("COM1");
  KeptRecords records;
  records.order = &order;
  loop->Advance(5'000);  // the unit starts late on the clock: its start is its own
  const double startSeconds = 5.0;
  const UnitEnd& end = Run(PlanWith(), &records);

  EXPECT_EQ(end.outcome, "success");
  EXPECT_EQ(end.exitCode, EXIT_RUN_OK);
  EXPECT_TRUE(end.found);
  EXPECT_EQ(end.reason, "");
  ASSERT_TRUE(end.report.has_value());
  EXPECT_EQ(end.report->voltage, 3100);
  EXPECT_EQ(device.Counts().runs, 1u);

  ASSERT_EQ(records.kept.size(), 1u);
  const UnitRecord& record = records.kept[0];
  EXPECT_EQ(record.unitId, unit->Context().unitId);
  EXPECT_EQ(record.unitId.size(), 36u);
  EXPECT_EQ(records.handedOff, std::vector<std::string>{record.unitId});
  EXPECT_TRUE(record.passed);
  EXPECT_EQ(record.port, "COM1");
  EXPECT_FALSE(record.before.has_value());
  ASSERT_TRUE(end.record.has_value());
  EXPECT_EQ(end.record->unitId, record.unitId);
  // The start is the session's, marked once when the unit started: the
  // duration is the virtual time since then, not since the clock's zero.
  const double since =
      std::chrono::duration<double>(session->UnitStarted().time_since_epoch()).count();
  EXPECT_DOUBLE_EQ(since, startSeconds);
  EXPECT_GT(record.durationSeconds, 1.0);
  EXPECT_LT(
      record.durationSeconds,
      std::chrono::duration<double>(loop->Now().time_since_epoch()).count() - startSeconds + 0.001);
  // Kept first, then told.
  EXPECT_EQ(order, (std::vector<std::string>{"record", "end"}));
}

TEST_F(UnitRunTest, AQueryFirstGivesTheRecordItsBeforeVersionsUnderOneId) {
  loop->Plug("COM1");
  KeptRecords records;
  const UnitEnd& end = Run(PlanWith([](UnitPlan& p) { p.queryFirst = true; }), &records);
  EXPECT_EQ(end.outcome, "success");
  ASSERT_EQ(records.kept.size(), 1u);
  ASSERT_TRUE(records.kept[0].before.has_value());
  EXPECT_EQ(records.kept[0].unitId, unit->Context().unitId);
  // The query's end reached the front end, and did not end the unit.
  EXPECT_EQ(front.ends, (std::vector<RunKind>{RunKind::StatusQuery, RunKind::Programming}));
}

// What each end carries, and whether it leaves a record.
TEST_F(UnitRunTest, EachEndSaysWhyAndWhatHelpsAndIsRecordedOnlyWhereAUnitCouldBe) {
  struct Row {
    const char* name;
    bool plugged;
    bool silent;
    UnitPlan plan;
    const char* outcome;
    int exitCode;
    const char* text;  // nullptr: not checked
    bool fixNamesDoctor;
    bool recorded;
  };
  const Row rows[] = {
      {"no device answers", true, true, PlanWith(), "failure", EXIT_RUN_FAILED, kTextNoDevice, true,
       true},
      {"no device answers yet, where the station waits for one", true, true,
       PlanWith([](UnitPlan& p) { p.waitsForUnit = true; }), "failure", EXIT_RUN_FAILED,
       kTextNoDevice, true, false},
      {"the port is not there", false, false, PlanWith(), "port-unavailable", EXIT_USAGE, nullptr,
       false, false},
      {"a status query is the whole unit", true, false,
       PlanWith([](UnitPlan& p) { p.statusOnly = true; }), "success", EXIT_RUN_OK, nullptr, false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    if (row.plugged) {
      SimOptions options = VirtualLoop::Defaults(1);
      options.faults.silent = row.silent;
      loop->Plug("COM1", options);
    }
    KeptRecords records;
    const UnitEnd end = Run(row.plan, &records);
    EXPECT_EQ(end.outcome, row.outcome);
    EXPECT_EQ(end.exitCode, row.exitCode);
    if (row.text != nullptr) {
      EXPECT_EQ(end.text, row.text);
    }
    EXPECT_FALSE(end.found);
    EXPECT_EQ(end.fix.find("qx4400-cli doctor --port COM1") != std::string::npos,
              row.fixNamesDoctor)
        << end.fix;
    EXPECT_EQ(records.kept.size(), row.recorded ? 1u : 0u);
    EXPECT_EQ(end.record.has_value(), row.recorded);
    if (row.recorded) {
      EXPECT_EQ(records.kept[0].reason, row.text);
    }
  }
}

TEST_F(UnitRunTest, ARecordThatCannotBeKeptFailsAUnitThatPassed) {
  loop->Plug("COM1");
  KeptRecords records;
  records.refusal = "record: full";
  const UnitEnd& end = Run(PlanWith(), &records);
  EXPECT_EQ(end.outcome, "success");
  EXPECT_EQ(end.exitCode, EXIT_RUN_FAILED);
  EXPECT_EQ(end.recordProblem, "record: full");
  EXPECT_TRUE(records.handedOff.empty());  // nothing to hand on
}

TEST_F(UnitRunTest, AnInterruptedUnitEndsAtOnceAndIsRecordedAsFailed) {
  loop->Plug("COM1");
  KeptRecords records;
  unit = std::make_unique<UnitRun>(*session, *loop, PlanWith(), &records,
                                   [this](const UnitEnd& end) { ends.push_back(end); });
  unit->Start();
  loop->Advance(1'500);  // in its pages
  ASSERT_TRUE(ends.empty());
  EXPECT_TRUE(unit->Found());
  unit->Interrupt("interrupted", "interrupted", EXIT_SIGINT);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].outcome, "interrupted");
  EXPECT_EQ(ends[0].exitCode, EXIT_SIGINT);
  EXPECT_EQ(ends[0].reason, "interrupted");
  ASSERT_EQ(records.kept.size(), 1u);
  EXPECT_FALSE(records.kept[0].passed);
  EXPECT_EQ(records.kept[0].reason, "interrupted");
  EXPECT_EQ(session->Link().IsOpen(), 0);
  // Whatever the line still says, the unit has ended once.
  loop->Advance(60'000);
  EXPECT_EQ(ends.size(), 1u);
  EXPECT_EQ(records.kept.size(), 1u);
}

}  // namespace

namespace {

// A quota with a given number of free slots on one lease, counting what
// each unit does with its slot.
class CountedSlots : public UnitSlots {
 public:
  explicit CountedSlots(int free) : free(free) {}
  int free;
  std::vector<std::string> calls;
  std::optional<std::string> Take() override {
    calls.push_back("take");
    if (free == 0) return std::nullopt;
    --free;
    return std::string("lease-1");
  }
  void Passed(const std::string& lease) override { calls.push_back("passed " + lease); }
  void Failed(const std::string& lease) override {
    calls.push_back("failed " + lease);
    ++free;
  }
};

TEST_F(UnitRunTest, AUnitTakesItsSlotBeforeFirmwareAndGivesItBackUnlessItPasses) {
  SimDevice& device = loop->Plug("COM1");
  KeptRecords records;
  CountedSlots passing(1);
  UnitPlan plan = PlanWith();
  plan.job = RecordJob{"job-1", "Order 4711", "L1", "sha", ""};
  plan.quotaSlots = &passing;
  EXPECT_EQ(Run(plan, &records).outcome, "success");
  EXPECT_EQ(passing.calls, (std::vector<std::string>{"take", "passed lease-1"}));
  ASSERT_EQ(records.kept.size(), 1u);
  ASSERT_TRUE(records.kept[0].job.has_value());
  EXPECT_EQ(records.kept[0].job->leaseId, "lease-1") << "the pass names the lease it used";
  EXPECT_EQ(records.kept[0].job->lot, "L1");

  // No slot free: the unit ends before its run starts, and the device got nothing.
  const uint64_t modesBefore = device.Counts().programMode;
  CountedSlots none(0);
  plan.quotaSlots = &none;
  ends.clear();
  const UnitEnd& refused = Run(plan, &records);
  EXPECT_EQ(refused.outcome, "quota");
  EXPECT_EQ(refused.text, kTextNoSlot);
  EXPECT_EQ(none.calls, std::vector<std::string>{"take"});
  EXPECT_EQ(device.Counts().programMode, modesBefore);
}

TEST_F(UnitRunTest, AnInterruptedUnitGivesItsSlotBack) {
  loop->Plug("COM1");
  KeptRecords records;
  CountedSlots slots(1);
  UnitPlan plan = PlanWith();
  plan.quotaSlots = &slots;
  unit = std::make_unique<UnitRun>(*session, *loop, plan, &records,
                                   [this](const UnitEnd& end) { ends.push_back(end); });
  unit->Start();
  loop->Advance(200);
  unit->Interrupt("interrupted", "interrupted", EXIT_RUN_FAILED);
  EXPECT_EQ(slots.calls, (std::vector<std::string>{"take", "failed lease-1"}));
  EXPECT_EQ(slots.free, 1);
}

}  // namespace
