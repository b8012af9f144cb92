// Jobs: the job file's checks (one refusal per fault), where a job may run,
// and the quota's slots and leases.
#include "job/Job.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "JobFixture.h"
#include "job/Quota.h"

namespace {

TEST(JobFile, CreatedJobLoadsWithItsSettingsAndBundle) {
  JobFixture fixture(TestName());
  ASSERT_EQ(fixture.made, "");
  Job settings = fixture.Settings();
  settings.target = "dsp";
  settings.address = 7;
  settings.stations = std::vector<std::string>{"st-1", "st-2"};
  settings.validUntil = "2099-01-01T00:00:00Z";
  const std::string path = fixture.Create(settings);
  ASSERT_FALSE(path.empty());
  // The first key list is trusted for jobs, the second for the firmware bundle inside; the verdict
  // reports on both.
  const JobVerdict verdict =
      LoadJob(path, {{fixture.jobKey.key, "job.pub"}}, {{fixture.firmwareKey.key, "firmware.pub"}});
  ASSERT_TRUE(verdict.ok) << verdict.line;
  EXPECT_EQ(verdict.job.name, "Order 4711");
  EXPECT_EQ(verdict.job.lot, "L2027-001");
  EXPECT_EQ(verdict.job.target, "dsp");
  EXPECT_EQ(verdict.job.address, 7);
  // Quota and lease are not set in this test, so the 5 and 2 come from the fixture's settings.
  EXPECT_EQ(verdict.job.quota, 5);
  EXPECT_EQ(verdict.job.lease, 2);
  EXPECT_EQ(verdict.job.stations, settings.stations);
  // The length of a UUID in text form: 32 hex digits and four hyphens.
  EXPECT_EQ(verdict.job.jobId.size(), 36u);
  // The digest covers the whole job file as it lies on disk, not just the job.json in it.
  EXPECT_EQ(verdict.jobSha256, Sha256Hex(JobFixture::Read(path)));
  EXPECT_EQ(verdict.keyId, KeyIdHex(fixture.jobKey.key.id));
  ASSERT_TRUE(verdict.bundle.ok);
  EXPECT_EQ(verdict.bundle.manifest.release, "2027.01");
}

TEST(JobFile, EachFaultIsRefusedWithItsReason) {
  JobFixture fixture(TestName());
  ASSERT_EQ(fixture.made, "");
  // Builds a spoiler that changes one field and signs the result again with the job key. Without
  // the new signature the signature check would refuse the job first and the field's own check
  // would go untested. Key and value are captured by copy because the returned lambda outlives
  // this call.
  const auto edit = [](const std::string& key, nlohmann::json value) {
    return [key, value](JobFixture::Parts& parts, const JobFixture& fixture) {
      nlohmann::json doc = nlohmann::json::parse(parts.json);
      doc[key] = value;
      parts.json = doc.dump();
      parts.signature = SignMessage(fixture.jobKey.secret, parts.json, "job");
    };
  };
  const struct {
    const char* name;
    std::function<void(JobFixture::Parts&, const JobFixture&)> spoil;
    const char* reason;
  } cases[] = {
      {"changed after signing",
       [](JobFixture::Parts& parts, const JobFixture&) {
         // The replacement has the same length and the signature is left as it was, so only the
         // signed content differs.
         parts.json.replace(parts.json.find("L2027-001"), 9, "L2027-002");
       },
       "job.json: "},
      {"signed by an untrusted key",
       [](JobFixture::Parts& parts, const JobFixture& fixture) {
         // The signature itself is valid, but the firmware key is in the firmware list only: trust
         // in one list must not carry over to the other.
         parts.signature = SignMessage(fixture.firmwareKey.secret, parts.json, "job");
       },
       "which is not trusted for jobs here"},
      {"no signature",
       [](JobFixture::Parts& parts, const JobFixture&) { parts.signature = "not a signature"; },
       "job.json.minisig: "},
      {"another bundle", [](JobFixture::Parts& parts, const JobFixture&) { parts.bundle += "\n"; },
       "firmware.qxfw: its SHA-256 differs from the one job.json names"},
      {"bundle failing its own checks",
       [](JobFixture::Parts& parts, const JobFixture& fixture) {
         parts.bundle = "not an archive";
         nlohmann::json doc = nlohmann::json::parse(parts.json);
         // The digest is brought up to date and the job signed again, so the load gets past the
         // digest comparison and fails in the bundle's own checks.
         doc["bundle_sha256"] = Sha256Hex(parts.bundle);
         parts.json = doc.dump();
         parts.signature = SignMessage(fixture.jobKey.secret, parts.json, "job");
       },
       "firmware bundle firmware.qxfw: "},
      {"unknown format", edit("format", "qx4400-job/2"), "unknown format \"qx4400-job/2\""},
      {"unknown product", edit("product", "QX5500"), "is for the product \"QX5500\""},
      {"bad quota scope", edit("quota_scope", "site"), "\"quota_scope\" is not line or station"},
      {"bad target", edit("target", "all"), "\"target\" is not auto, atmega or dsp"},
      {"bad address", edit("address", 300), "\"address\" is not a whole number"},
      {"bad expiry", edit("valid_until", "tomorrow"), "\"valid_until\" is not a UTC time"},
      {"an extra file",
       [](JobFixture::Parts& parts, const JobFixture&) {
         parts.extra = {{"run.sh", "rm -rf /"}};
       },
       "the archive holds \"run.sh\", which does not belong in it"},
  };
  for (const auto& c : cases) {
    // Fresh parts for every row, so one row's fault can't leak into the next.
    JobFixture::Parts parts = fixture.GoodParts(fixture.Settings());
    c.spoil(parts, fixture);
    const JobVerdict verdict = LoadJob(fixture.Pack(parts), {{fixture.jobKey.key, "job.pub"}},
                                       {{fixture.firmwareKey.key, "firmware.pub"}});
    EXPECT_FALSE(verdict.ok) << c.name;
    EXPECT_NE(verdict.reason.find(c.reason), std::string::npos) << c.name << ": " << verdict.line;
    // rfind with position 0 matches only at the start, so this checks that the line begins with
    // "job", the file's path and a colon.
    EXPECT_EQ(verdict.line.rfind("job " + fixture.Path("packed.qxjob") + ": ", 0), 0u) << c.name;
  }
  // The unspoilt parts load: the table's faults are the only ones.
  const JobVerdict good =
      LoadJob(fixture.Pack(fixture.GoodParts(fixture.Settings())),
              {{fixture.jobKey.key, "job.pub"}}, {{fixture.firmwareKey.key, "firmware.pub"}});
  EXPECT_TRUE(good.ok) << good.line;
}

TEST(JobFile, JobTextRoundTripsAndItsTextIsMadeSafe) {
  Job job;
  job.jobId = "id";
  // The name carries a terminal sequence that clears the screen. It must survive the round trip
  // unchanged; only the title made for display drops the escape character.
  job.name = "Order\x1b[2J 4711";
  job.lot = "L1";
  job.created = "2027-01-01T00:00:00Z";
  job.bundleSha256 = std::string(64, 'a');
  // No quota must come back as absent rather than as 0, and so must the station list, which is
  // left unset here.
  job.quota = std::nullopt;
  job.quotaScope = QuotaScope::Station;
  job.serial.pattern = "QX-\\d+";
  Job back;
  ASSERT_EQ(ParseJobJson(JobJson(job), back), "");
  EXPECT_EQ(back.name, job.name);
  EXPECT_FALSE(back.quota.has_value());
  EXPECT_EQ(back.quotaScope, QuotaScope::Station);
  EXPECT_FALSE(back.stations.has_value());
  EXPECT_EQ(back.serial.pattern, job.serial.pattern);
  EXPECT_EQ(JobTitle(back).find('\x1b'), std::string::npos);
}

TEST(JobPlace, RefusalsNameTheirCause) {
  Job job;
  job.quota = 10;
  job.validUntil = "2027-03-01T00:00:00Z";
  job.stations = std::vector<std::string>{"st-1"};
  job.operatorRequired = true;
  // Satisfies every condition of the job above; each row below breaks one of them, so the refusal
  // can have only that cause.
  const JobPlace good{"st-1", "ann", true, "2027-02-01T00:00:00Z", true};
  EXPECT_EQ(JobPlaceRefusal(job, good), "");
  const struct {
    std::function<void(JobPlace&)> change;
    const char* reason;
  } cases[] = {
      {[](JobPlace& p) { p.now = "2027-03-01T00:00:00Z"; }, "the job expired at"},
      {[](JobPlace& p) { p.station = "st-9"; }, "is not among the job's stations"},
      {[](JobPlace& p) { p.database = false; }, "--database is needed"},
      {[](JobPlace& p) { p.operatorName.clear(); }, "requires an operator's name"},
  };
  for (const auto& c : cases) {
    JobPlace place = good;
    c.change(place);
    EXPECT_NE(JobPlaceRefusal(job, place).find(c.reason), std::string::npos) << c.reason;
  }
  job.quotaScope = QuotaScope::Station;
  JobPlace alone = good;
  alone.database = false;
  EXPECT_EQ(JobPlaceRefusal(job, alone), "") << "a station's own count needs no database";
  alone.record = false;
  EXPECT_NE(JobPlaceRefusal(job, alone).find("--record is needed"), std::string::npos)
      << "a station's own count lives beside its record";
  // The place still has neither database nor record, so this passes only because both demands
  // depend on a quota.
  job.quota.reset();
  EXPECT_EQ(JobPlaceRefusal(job, alone), "") << "without a quota nothing is counted";
}

TEST(Quota, GrantNeverPassesTheQuota) {
  // The grant is the lease size cut to what the quota has left: with quota 5 and 4 leased, a lease
  // of 2 shrinks to 1. With 7 leased it is 0, not -2. Without a quota the full lease is granted,
  // whatever has been leased before.
  const struct {
    std::optional<int> quota;
    int lease, leased, granted;
  } cases[] = {
      {5, 2, 0, 2}, {5, 2, 4, 1}, {5, 2, 5, 0}, {5, 2, 7, 0}, {std::nullopt, 3, 100, 3},
      {5, 0, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GrantableSlots(c.quota, c.lease, c.leased), c.granted)
        << c.lease << " of " << c.quota.value_or(-1) << " after " << c.leased;
}

TEST(Quota, SlotsAreTakenUsedAndGivenBack) {
  // The pool is made for leases of 4 slots but starts empty; slots arrive only through Add.
  SlotPool pool(4);
  EXPECT_FALSE(pool.Take()) << "no lease, no slot";
  EXPECT_TRUE(pool.WantsLease());
  pool.Add({"a", 4});
  EXPECT_FALSE(pool.WantsLease());
  const auto first = pool.Take();
  ASSERT_EQ(first, "a");
  EXPECT_FALSE(pool.WantsLease()) << "a quarter used";
  ASSERT_EQ(pool.Take(), "a");
  // Two of four slots are taken, so two are free. Asking at this point leaves time for the next
  // lease to arrive before the pool runs dry.
  EXPECT_TRUE(pool.WantsLease()) << "half used: the next lease is asked for";
  pool.Failed("a");
  // Two were free and the failed unit's slot returns, which makes 3. The pass that follows uses up
  // its slot for good: the total rises to 1 and nothing is left in progress.
  EXPECT_EQ(pool.Free(), 3) << "a failure gives its slot back";
  pool.Passed("a");
  EXPECT_EQ(pool.PassedTotal(), 1);
  EXPECT_EQ(pool.InProgress(), 0);
  pool.Add({"b", 1});
  // Lease a was granted 4 slots and one is spent on the pass, so exactly three remain before b's
  // single slot is used.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.Take(), "a") << "the older lease first";
  EXPECT_EQ(pool.Take(), "b");
  EXPECT_FALSE(pool.Take()) << "every slot in use";
  pool.Passed("b");
  pool.Passed("b");  // no unit in progress there: nothing more is counted
  // One pass on a and one on b. The three units still in progress on a do not count, and the
  // repeated pass on b must not borrow from them.
  EXPECT_EQ(pool.PassedTotal(), 2);
}

}  // namespace
