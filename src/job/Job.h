// Jobs: a released job file (NAME.qxjob) is a tar holding exactly job.json,
// its minisign signature and the firmware bundle it runs. Loading one runs
// every check of the file before any port opens; where and by whom it may run
// is checked apart, since that depends on the station.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/Bundle.h"

inline constexpr const char* kJobFormat = "qx4400-job/1";
inline constexpr const char* kJobManifest = "job.json";
inline constexpr const char* kJobSignature = "job.json.minisig";
inline constexpr const char* kJobBundle = "firmware.qxfw";

enum class QuotaScope { Line, Station };
const char* QuotaScopeWord(QuotaScope scope);

// Read and kept; not acted on yet.
struct JobSerialRule {
  bool required = false;
  std::optional<std::string> pattern;
  bool rework = false;
};

struct Job {
  std::string format = kJobFormat;
  std::string jobId;
  std::string name;
  std::string lot;
  std::string product = kBundleProduct;
  std::string created;     // UTC, 2027-01-04T08:00:00Z
  std::string validUntil;  // UTC; "" for no end
  std::string bundleSha256;
  std::string target = "auto";
  int address = 1;
  bool queryFirst = false;
  std::optional<int> quota;  // none: no limit
  QuotaScope quotaScope = QuotaScope::Line;
  int lease = 10;
  bool operatorRequired = false;
  std::optional<std::vector<std::string>> stations;  // none: any station
  JobSerialRule serial;
};

// "" with job filled, or why the text is no job.
std::string ParseJobJson(std::string_view text, Job& job);
std::string JobJson(const Job& job);

// "job Order 4711, lot L2027-001"; the job's text made safe to show.
std::string JobTitle(const Job& job);

// The folders whose *.pub files are trusted for jobs: the system's, then the
// user's ($XDG_CONFIG_HOME or ~/.config).
std::vector<std::string> DefaultJobKeyFolders();

struct JobVerdict {
  bool ok = false;
  std::string reason;  // why it was refused
  std::string line;    // the refusal naming the job file
  bool jobRead = false;
  Job job;
  std::string jobSha256;  // of the whole job file
  std::string keyId;      // the job's signing key; "" without a signature
  BundleVerdict bundle;   // of firmware.qxfw, once it was checked
  std::vector<std::string> keyProblems;
};

// Every check of the job file at path: the archive, the signature against
// jobKeys, the bundle's hash and all of its own checks against firmwareKeys.
JobVerdict LoadJob(const std::string& path, const std::vector<TrustedKey>& jobKeys,
                   const std::vector<TrustedKey>& firmwareKeys);

// Only reads job.json of a job file, without judging it (for reports on a
// job already run); "" or why not.
std::string ReadJobManifest(const std::string& path, Job& job, std::string& jobSha256);

// A job file and the key files trusted beside the default folders.
struct JobOptions {
  std::string path;  // "" for no job
  std::vector<std::string> jobKeys;
  std::vector<std::string> trustedKeys;  // for the bundle inside
};
JobVerdict LoadTrustedJob(const JobOptions& options);

// Where and by whom a job is to run.
struct JobPlace {
  std::string station;
  std::string operatorName;  // as given; "" when none was
  bool database = false;     // a central store is configured
  std::string now;           // UTC, the form of `created`
  bool record = false;       // a record file is kept (a station's own count lives beside it)
};
// "" when the job may run there; else why not.
std::string JobPlaceRefusal(const Job& job, const JobPlace& place);

// The current UTC time in the job's form.
std::string JobTimeNow();

struct JobRequest {
  std::string out;
  std::string bundle;  // the .qxfw to put inside
  std::vector<std::string> trustedKeys;
  Job job;  // name, lot, settings; id, created and hash are filled in
  SecretKey key;
};

struct MadeJob {
  std::string error;  // "" on success
  Job job;
  std::string keyId;
};
// Checks the bundle, writes job.json, signs it and packs the file.
MadeJob MakeJob(const JobRequest& request);
