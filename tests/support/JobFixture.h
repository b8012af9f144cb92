// Job files for tests: a firmware key and a job key, a signed bundle of the
// built-in V2 images, and job files packed from parts that a case may spoil.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bundle/Bundle.h"
#include "bundle/Minisign.h"
#include "firmware/BuiltinTexts.h"
#include "firmware/Firmware.h"
#include "job/Job.h"

struct TestKey {
  SecretKey secret;
  PublicKey key;
  std::string publicFile;  // the .pub written into the fixture's folder
};

// The running test's name, for its fixture's folder and files.
inline std::string TestName() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

class JobFixture {
 public:
  explicit JobFixture(const std::string& name)
      : dir(std::filesystem::temp_directory_path() /
            ("job_fixture_" + std::to_string(getpid()) + "_" + name)) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    firmwareKey = NewKey("firmware");
    jobKey = NewKey("job");
    bundle = Path("firmware.qxfw");
    BundleRequest request;
    request.out = bundle;
    request.release = "2027.01";
    for (const auto& [slot, number, version] : {std::tuple{"atmega-v2", IMAGE_ATMEGA_V2, "2.0.1"},
                                                std::tuple{"arm-v2", IMAGE_ARM_V2, "2.0.5"}}) {
      const std::string file = Path(std::string(slot) + ".hex");
      Write(file, std::string(BuiltinHexText(number)));
      request.images.emplace_back(slot, file);
      request.versions.emplace_back(slot, version);
    }
    request.key = firmwareKey.secret;
    made = MakeBundle(request).error;
  }
  ~JobFixture() { std::filesystem::remove_all(dir); }

  std::string Path(const std::string& name) const { return (dir / name).string(); }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  TestKey NewKey(const std::string& name) const {
    const KeyPairFiles files = MakeKeyPair("");
    std::string error;
    TestKey key{*ParseSecretKey(files.secretKey, "", error),
                *ParsePublicKey(files.publicKey, error), Path(name + ".pub")};
    Write(key.publicFile, files.publicKey);
    Write(Path(name + ".key"), files.secretKey);
    return key;
  }

  // A job as the engineer makes it, signed by the job key.
  Job Settings() const {
    Job job;
    job.name = "Order 4711";
    job.lot = "L2027-001";
    job.quota = 5;
    job.lease = 2;
    return job;
  }
  std::string Create(const Job& job, const std::string& name = "order.qxjob") const {
    JobRequest request;
    request.out = Path(name);
    request.bundle = bundle;
    request.trustedKeys = {firmwareKey.publicFile};
    request.job = job;
    request.key = jobKey.secret;
    const MadeJob result = MakeJob(request);
    return result.error.empty() ? request.out : "";
  }

  // A job file packed by hand: the parts of a good one, then spoiled.
  struct Parts {
    std::string json;
    std::string signature;
    std::string bundle;
    std::vector<std::pair<std::string, std::string>> extra;
  };
  Parts GoodParts(const Job& settings) const {
    Job job = settings;
    job.jobId = "6f1c1d2e-0000-4000-8000-000000000001";
    job.created = "2027-01-01T08:00:00Z";
    Parts parts;
    parts.bundle = Read(bundle);
    job.bundleSha256 = Sha256Hex(parts.bundle);
    parts.json = JobJson(job);
    parts.signature = SignMessage(jobKey.secret, parts.json, "job");
    return parts;
  }
  std::string Pack(const Parts& parts, const std::string& name = "packed.qxjob") const {
    std::vector<std::pair<std::string, std::string>> entries{
        {kJobManifest, parts.json}, {kJobSignature, parts.signature}, {kJobBundle, parts.bundle}};
    entries.insert(entries.end(), parts.extra.begin(), parts.extra.end());
    WriteTar(Path(name), entries);
    return Path(name);
  }

  std::filesystem::path dir;
  TestKey firmwareKey;
  TestKey jobKey;
  std::string bundle;
  std::string made;  // why the bundle could not be made; ""
};
