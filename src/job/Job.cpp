#include "job/Job.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "serial/TerminalText.h"

namespace {

constexpr size_t kMaxJobJson = 1u << 20;
constexpr size_t kMaxJobSignature = 1u << 20;
constexpr size_t kMaxJobBundle = 64u << 20;

// 2027-01-04T08:00:00Z: fixed width, so that the texts compare as the times.
bool IsUtcTime(const std::string& text) {
  static constexpr char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != sizeof kShape - 1) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

bool IsLowerHex64(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string NewUuid() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

using nlohmann::json;

// The field's text, or a reason in problem.
std::string Text(const json& doc, const char* key, std::string& problem, bool nullable = false) {
  const auto found = doc.find(key);
  if (found == doc.end()) {
    if (problem.empty()) problem = std::string("job.json has no \"") + key + "\"";
    return "";
  }
  if (nullable && found->is_null()) return "";
  if (!found->is_string()) {
    if (problem.empty()) problem = std::string("job.json: \"") + key + "\" is not a text";
    return "";
  }
  return found->get<std::string>();
}

std::optional<int> Number(const json& doc, const char* key, std::string& problem, int low, int high,
                          bool nullable = false) {
  const auto found = doc.find(key);
  if (found == doc.end()) {
    if (problem.empty()) problem = std::string("job.json has no \"") + key + "\"";
    return std::nullopt;
  }
  if (nullable && found->is_null()) return std::nullopt;
  if (!found->is_number_integer() || found->get<long long>() < low ||
      found->get<long long>() > high) {
    if (problem.empty())
      problem = std::string("job.json: \"") + key + "\" is not a whole number from " +
                std::to_string(low) + " to " + std::to_string(high);
    return std::nullopt;
  }
  return static_cast<int>(found->get<long long>());
}

bool Flag(const json& doc, const char* key, std::string& problem) {
  const auto found = doc.find(key);
  if (found == doc.end() || !found->is_boolean()) {
    if (problem.empty()) problem = std::string("job.json: \"") + key + "\" is not true or false";
    return false;
  }
  return found->get<bool>();
}

// The job file's three entries and the SHA-256 of the whole file.
std::string ReadJobEntries(const std::string& path, std::map<std::string, std::string>& entries,
                           std::string& jobSha256) {
  if (std::string problem = ReadArchiveEntries(path,
                                               {{kJobManifest, kMaxJobJson},
                                                {kJobSignature, kMaxJobSignature},
                                                {kJobBundle, kMaxJobBundle}},
                                               entries);
      !problem.empty())
    return problem;
  std::string whole, error;
  if (!ReadSmallFile(path, kMaxJobBundle + (4u << 20), whole, error))
    return "cannot read it: " + error;
  jobSha256 = Sha256Hex(whole);
  return "";
}

}  // namespace

const char* QuotaScopeWord(QuotaScope scope) {
  return scope == QuotaScope::Line ? "line" : "station";
}

std::string ParseJobJson(std::string_view text, Job& job) {
  const json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return "job.json is not a JSON object";
  std::string problem;
  job.format = Text(doc, "format", problem);
  if (problem.empty() && job.format != kJobFormat)
    return "job.json has the unknown format \"" + job.format + "\"";
  job.product = Text(doc, "product", problem);
  if (problem.empty() && job.product != kBundleProduct)
    return "job.json is for the product \"" + job.product + "\", not " + kBundleProduct;
  job.jobId = Text(doc, "job_id", problem);
  job.name = Text(doc, "name", problem);
  job.lot = Text(doc, "lot", problem);
  job.created = Text(doc, "created", problem);
  job.validUntil = Text(doc, "valid_until", problem, true);
  job.bundleSha256 = Text(doc, "bundle_sha256", problem);
  job.target = Text(doc, "target", problem);
  job.address = Number(doc, "address", problem, 0, 255).value_or(1);
  job.queryFirst = Flag(doc, "query_first", problem);
  job.quota = Number(doc, "quota", problem, 1, 1000000000, true);
  const std::string scope = Text(doc, "quota_scope", problem);
  job.lease = Number(doc, "lease", problem, 1, 1000000).value_or(1);
  job.operatorRequired = Flag(doc, "operator_required", problem);
  if (!problem.empty()) return problem;
  if (job.jobId.empty() || job.name.empty() || job.lot.empty())
    return "job.json: \"job_id\", \"name\" and \"lot\" must not be empty";
  if (!IsUtcTime(job.created)) return "job.json: \"created\" is not a UTC time";
  if (!job.validUntil.empty() && !IsUtcTime(job.validUntil))
    return "job.json: \"valid_until\" is not a UTC time";
  if (!IsLowerHex64(job.bundleSha256)) return "job.json: \"bundle_sha256\" is not a SHA-256";
  if (job.target != "auto" && job.target != "atmega" && job.target != "dsp")
    return "job.json: \"target\" is not auto, atmega or dsp";
  if (scope == "line")
    job.quotaScope = QuotaScope::Line;
  else if (scope == "station")
    job.quotaScope = QuotaScope::Station;
  else
    return "job.json: \"quota_scope\" is not line or station";
  const auto stations = doc.find("stations");
  if (stations == doc.end()) return "job.json has no \"stations\"";
  if (stations->is_array()) {
    job.stations.emplace();
    for (const json& name : *stations) {
      if (!name.is_string()) return "job.json: \"stations\" holds something else than names";
      job.stations->push_back(name.get<std::string>());
    }
  } else if (!stations->is_null()) {
    return "job.json: \"stations\" is not a list of names or null";
  }
  const auto serial = doc.find("serial");
  if (serial != doc.end() && !serial->is_object()) return "job.json: \"serial\" is not an object";
  if (serial != doc.end()) {
    job.serial.required = serial->value("required", false);
    job.serial.rework = serial->value("rework", false);
    if (const auto pattern = serial->find("pattern");
        pattern != serial->end() && pattern->is_string())
      job.serial.pattern = pattern->get<std::string>();
  }
  return "";
}

std::string JobJson(const Job& job) {
  json doc = {{"format", job.format},
              {"job_id", job.jobId},
              {"name", job.name},
              {"lot", job.lot},
              {"product", job.product},
              {"created", job.created},
              {"valid_until", job.validUntil.empty() ? json() : json(job.validUntil)},
              {"bundle_sha256", job.bundleSha256},
              {"target", job.target},
              {"address", job.address},
              {"query_first", job.queryFirst},
              {"quota", job.quota ? json(*job.quota) : json()},
              {"quota_scope", QuotaScopeWord(job.quotaScope)},
              {"lease", job.lease},
              {"operator_required", job.operatorRequired},
              {"stations", job.stations ? json(*job.stations) : json()},
              {"serial",
               {{"required", job.serial.required},
                {"pattern", job.serial.pattern ? json(*job.serial.pattern) : json()},
                {"rework", job.serial.rework}}}};
  return doc.dump(2) + "\n";
}

std::string JobTitle(const Job& job) {
  return "job " + TerminalText(job.name) + ", lot " + TerminalText(job.lot);
}

std::vector<std::string> DefaultJobKeyFolders() {
  std::vector<std::string> folders{"/etc/qx4400-loader/job-keys"};
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != 0)
    folders.push_back(std::string(config) + "/qx4400-loader/job-keys");
  else if (const char* home = std::getenv("HOME"); home != nullptr && *home != 0)
    folders.push_back(std::string(home) + "/.config/qx4400-loader/job-keys");
  return folders;
}

JobVerdict LoadJob(const std::string& path, const std::vector<TrustedKey>& jobKeys,
                   const std::vector<TrustedKey>& firmwareKeys) {
  JobVerdict verdict;
  const auto refuse = [&](const std::string& reason) {
    verdict.reason = TerminalText(reason);
    verdict.line = "job " + TerminalText(path) + ": " + verdict.reason;
    return verdict;
  };
  if (sodium_init() < 0) return refuse("the signature library could not start");
  std::map<std::string, std::string> entries;
  if (std::string problem = ReadJobEntries(path, entries, verdict.jobSha256); !problem.empty())
    return refuse(problem);
  std::string error;
  const std::string& text = entries[kJobManifest];
  if (std::string problem = ParseJobJson(text, verdict.job); !problem.empty())
    return refuse(problem);
  verdict.jobRead = true;

  const auto signature = ParseSignature(entries[kJobSignature], error);
  if (!signature) return refuse("job.json.minisig: " + error);
  verdict.keyId = KeyIdHex(signature->keyId);
  const auto key = std::find_if(jobKeys.begin(), jobKeys.end(), [&](const TrustedKey& trusted) {
    return trusted.key.id == signature->keyId;
  });
  if (key == jobKeys.end())
    return refuse("signed by key " + verdict.keyId + ", which is not trusted for jobs here");
  if (std::string problem = VerifySignature(*signature, key->key, text); !problem.empty())
    return refuse("job.json: " + problem);

  const std::string& bundle = entries[kJobBundle];
  if (Sha256Hex(bundle) != verdict.job.bundleSha256)
    return refuse("firmware.qxfw: its SHA-256 differs from the one job.json names");
  verdict.bundle = CheckBundleBytes(kJobBundle, bundle, firmwareKeys, false);
  if (!verdict.bundle.ok) return refuse(verdict.bundle.line);
  verdict.ok = true;
  return verdict;
}

std::string ReadJobManifest(const std::string& path, Job& job, std::string& jobSha256) {
  std::map<std::string, std::string> entries;
  if (std::string problem = ReadJobEntries(path, entries, jobSha256); !problem.empty())
    return TerminalText(problem);
  return TerminalText(ParseJobJson(entries[kJobManifest], job));
}

JobVerdict LoadTrustedJob(const JobOptions& options) {
  TrustedKeys jobKeys = LoadTrustedKeys(DefaultJobKeyFolders(), options.jobKeys);
  TrustedKeys firmwareKeys = LoadTrustedKeys(DefaultTrustedKeyFolders(), options.trustedKeys);
  JobVerdict verdict = LoadJob(options.path, jobKeys.keys, firmwareKeys.keys);
  verdict.keyProblems = std::move(jobKeys.problems);
  for (std::string& problem : firmwareKeys.problems)
    verdict.keyProblems.push_back(std::move(problem));
  return verdict;
}

std::string JobPlaceRefusal(const Job& job, const JobPlace& place) {
  if (!job.validUntil.empty() && place.now >= job.validUntil)
    return "the job expired at " + job.validUntil;
  if (job.stations &&
      std::find(job.stations->begin(), job.stations->end(), place.station) == job.stations->end())
    return "the station " + TerminalText(place.station) + " is not among the job's stations";
  if (job.quota && job.quotaScope == QuotaScope::Line && !place.database)
    return "the job's quota is counted across the line: --database is needed";
  // Without a record no pass could be counted again after a crash, and the
  // counter file would have no place.
  if (job.quota && job.quotaScope == QuotaScope::Station && !place.record)
    return "the job's quota is counted in a file beside the record: --record is needed";
  if (job.operatorRequired && place.operatorName.empty())
    return "the job requires an operator's name (--operator)";
  return "";
}

std::string JobTimeNow() {
  const time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

MadeJob MakeJob(const JobRequest& request) {
  MadeJob made;
  made.job = request.job;
  if (sodium_init() < 0) {
    made.error = "the signature library could not start";
    return made;
  }
  if (made.job.name.empty() || made.job.lot.empty()) {
    made.error = "--name and --lot must not be empty";
    return made;
  }
  if (!made.job.validUntil.empty() && !IsUtcTime(made.job.validUntil)) {
    made.error = "--valid-until takes a UTC time such as 2027-03-01T00:00:00Z";
    return made;
  }
  std::string bundle, error;
  if (!ReadSmallFile(request.bundle, kMaxJobBundle, bundle, error)) {
    made.error = request.bundle + ": " + error;
    return made;
  }
  const TrustedKeys keys = LoadTrustedKeys(DefaultTrustedKeyFolders(), request.trustedKeys);
  const BundleVerdict checked = CheckBundleBytes(request.bundle, bundle, keys.keys, false);
  if (!checked.ok) {
    made.error = checked.line;
    return made;
  }
  made.job.format = kJobFormat;
  made.job.product = kBundleProduct;
  made.job.jobId = NewUuid();
  made.job.created = JobTimeNow();
  made.job.bundleSha256 = Sha256Hex(bundle);
  const std::string text = JobJson(made.job);
  made.keyId = KeyIdHex(request.key.id);
  const std::string signature =
      SignMessage(request.key, text, "job " + made.job.jobId + " " + made.job.name);
  made.error = WriteArchiveFile(
      request.out, {{kJobManifest, text}, {kJobSignature, signature}, {kJobBundle, bundle}});
  return made;
}
