// A station's share of a job's quota against a counter file: a station that
// stopped without giving its lease back (a crash) goes on with the rest of
// that lease when it starts again, and no start ever passes the quota.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "FakeView.h"
#include "line/JobQuota.h"

namespace {

using nlohmann::json;

constexpr const char* kJobId = "6f1c1d2e-0000-4000-8000-000000000002";
constexpr int kQuota = 3;

class CounterFileQuota : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A station starting on the job, as the station and the window make it.
  std::unique_ptr<JobQuota> Start(const std::string& station) {
    return std::make_unique<JobQuota>(
        CounterFileLeases(CounterFilePath(record, kJobId), kJobId, kQuota, station),
        QuotaView{"job Order 4711, lot L2027-001", "Order 4711", kQuota}, kQuota, ui, nullptr);
  }
  // A pass as the record holds it, written before the quota hears of it.
  void RecordPass(const std::string& lease) {
    std::ofstream(record, std::ios::app)
        << json{{"result", "pass"}, {"job", {{"job_id", kJobId}, {"lease_id", lease}}}}.dump()
        << "\n";
  }
  // Asks again until the quota's own thread answers so, running what it posts.
  void RefillUntil(JobQuota& quota, const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      quota.Refill();
      ui.RunPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  json Counter() const {
    std::ifstream in(CounterFilePath(record, kJobId));
    return json::parse(in, nullptr, false);
  }

  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("job_quota_" + std::to_string(getpid()));
  std::string record = (dir / "units.jsonl").string();
  ManualUiThread ui;
};

TEST_F(CounterFileQuota, AStationStoppedHoldingItsLeaseGoesOnWithTheRestAndNeverPastTheQuota) {
  std::string lease;
  {
    // One unit passed, a second in progress when the station went away:
    // nothing was given back.
    std::unique_ptr<JobQuota> crashed = Start("st-1");
    EXPECT_EQ(crashed->Resume(PassesByLease(record, kJobId)), "");
    ASSERT_EQ(crashed->ReserveNow(kQuota), "");
    const std::optional<std::string> first = crashed->Take();
    ASSERT_TRUE(first);
    lease = *first;
    RecordPass(lease);
    crashed->Passed(lease);
    ASSERT_EQ(crashed->Take(), lease);
  }
  // Another station's start finds nothing of its own, and nothing to take.
  {
    std::unique_ptr<JobQuota> other = Start("st-2");
    EXPECT_EQ(other->Resume(PassesByLease(record, kJobId)), "");
    EXPECT_EQ(other->Free(), 0);
    EXPECT_EQ(other->ReserveNow(kQuota), "");
    EXPECT_FALSE(other->Take()) << "the first station's lease holds the whole quota";
    other->Finish();
  }

  // Started again under its name: the lease's pass is counted from the
  // record, and the unit that was in progress left its slot free.
  std::unique_ptr<JobQuota> again = Start("st-1");
  EXPECT_EQ(again->Resume(PassesByLease(record, kJobId)), "");
  EXPECT_EQ(again->Free(), kQuota - 1);
  for (int unit = 0; unit < kQuota - 1; ++unit) {
    ASSERT_EQ(again->Take(), lease) << "the rest of the same lease";
    RecordPass(lease);
    again->Passed(lease);
  }
  EXPECT_FALSE(again->Take()) << "a unit beyond the quota gets no slot";
  RefillUntil(*again, [&] { return again->Reached(); });
  EXPECT_TRUE(again->Reached());
  EXPECT_EQ(again->Text(), "job Order 4711: quota of 3 reached");
  EXPECT_EQ(PassesByLease(record, kJobId).at(lease), kQuota);
  again->Finish();

  // Stopped cleanly: the lease is closed with nothing left to give back, and
  // a later start gets nothing either.
  const json counter = Counter();
  ASSERT_TRUE(counter.is_object());
  int leased = 0;
  for (const json& held : counter["leases"]) {
    leased += held.value("granted", 0) - held.value("returned", 0);
    EXPECT_EQ(held.value("state", ""), "closed") << held.dump();
  }
  EXPECT_EQ(leased, kQuota);
  std::unique_ptr<JobQuota> later = Start("st-1");
  EXPECT_EQ(later->Resume(PassesByLease(record, kJobId)), "");
  EXPECT_EQ(later->ReserveNow(kQuota), "");
  EXPECT_FALSE(later->Take());
  EXPECT_TRUE(later->Reached());
  later->Finish();
}

}  // namespace
