/*
 * Makes signed job files and shows what is in one and whether it would run. Create copies the
 * options into a JobRequest, reads the signing key and leaves the making to MakeJob. Inspect
 * prints the verdict of LoadTrustedJob, including whatever parts could be read of a job that is
 * refused. Both return EXIT_USAGE on failure, so scripts can use the exit code of an inspection as
 * its answer.
 */
#include "cli/JobCommand.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/BundleCommand.h"
#include "cli/CliView.h"
#include "job/Job.h"
#include "qt/CommandLine.h"
#include "serial/TerminalText.h"

namespace {

int Create(const JobCommandRequest& command) {
  JobRequest request;
  request.out = command.out;
  request.bundle = command.bundle;
  request.trustedKeys = command.trustedKeys;
  Job& job = request.job;
  job.name = command.name;
  job.lot = command.lot;
  job.quota = command.quota;
  // Any word but "station" would count as line; the IsMember check on the option lets only the two
  // through.
  job.quotaScope = command.quotaScope == "station" ? QuotaScope::Station : QuotaScope::Line;
  job.lease = command.lease;
  job.target = command.target;
  job.address = command.address;
  job.queryFirst = command.queryFirst;
  job.validUntil = command.validUntil;
  // Left unset when no --station was given, which Inspect shows as "any"; an empty list would be a
  // different value.
  if (!command.stations.empty()) job.stations = command.stations;
  job.operatorRequired = command.operatorRequired;
  const std::optional<SecretKey> key = ReadSigningKey(command.signKey);
  // No message here, since ReadSigningKey has already said on standard error what was wrong.
  if (!key) return EXIT_USAGE;
  request.key = *key;
  const MadeJob made = MakeJob(request);
  if (!made.error.empty()) {
    std::fprintf(stderr, "error: %s\n", made.error.c_str());
    return EXIT_USAGE;
  }
  // Title, id and quota come from the job that was made, not from the options. The c_str()
  // pointers into temporary strings are valid because those live until the whole printf call is
  // done. A quota of 50 with a lease of 5 reads "quota 50 (", the scope's word, then ", lease 5)".
  std::printf("%s: %s, job id %s, %s, signed by key %s\n", TerminalText(command.out).c_str(),
              JobTitle(made.job).c_str(), made.job.jobId.c_str(),
              made.job.quota ? ("quota " + std::to_string(*made.job.quota) + " (" +
                                QuotaScopeWord(made.job.quotaScope) + ", lease " +
                                std::to_string(made.job.lease) + ")")
                                   .c_str()
                             : "no quota",
              made.keyId.c_str());
  return EXIT_RUN_OK;
}

// Lets the JSON say null for a value that is not known, so a reader need not treat "" as a special
// case.
nlohmann::ordered_json OrNull(const std::string& text) {
  return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
}

int Inspect(const JobCommandRequest& command) {
  const JobVerdict verdict = LoadTrustedJob({command.file, command.jobKeys, command.trustedKeys});
  // On standard error, so that the JSON on standard output stays a single object. An unusable key
  // file is only a warning; the verdict decides the exit code.
  for (const std::string& problem : verdict.keyProblems)
    std::fprintf(stderr, "warning: %s\n", problem.c_str());
  const Job& job = verdict.job;
  const BundleManifest& bundle = verdict.bundle.manifest;
  if (command.json) {
    // The ordered type keeps the fields in the order they are added here, where plain
    // nlohmann::json would sort them by name.
    nlohmann::ordered_json out = {{"job_file", command.file},
                                  {"job_sha256", OrNull(verdict.jobSha256)}};
    // Parsed again so that the job is nested as an object and not as a quoted string. When the job
    // could not be read the field is left out, while "bundle" is null in the same case.
    if (verdict.jobRead) out["job"] = nlohmann::ordered_json::parse(JobJson(job));
    out["key_id"] = OrNull(verdict.keyId);
    out["bundle"] = verdict.bundle.manifestRead
                        ? nlohmann::ordered_json{{"release", bundle.release},
                                                 {"manifest_sha256", verdict.bundle.manifestSha256},
                                                 {"key_id", OrNull(verdict.bundle.keyId)}}
                        : nlohmann::ordered_json();
    out["runs"] = verdict.ok;
    out["reason"] = OrNull(verdict.reason);
    // Escaped to ASCII, with invalid UTF-8 replaced, because names in a job file can hold control
    // characters or broken bytes.
    std::printf("%s\n", out.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace).c_str());
  } else {
    std::printf("job file: %s\n", TerminalText(command.file).c_str());
    // A refused job is still described as far as it was read; only the verdict line below says
    // whether it runs.
    if (verdict.jobRead) {
      std::printf("job:      %s (id %s)\n", JobTitle(job).c_str(), TerminalText(job.jobId).c_str());
      std::printf("created:  %s, valid until %s\n", TerminalText(job.created).c_str(),
                  job.validUntil.empty() ? "no end" : TerminalText(job.validUntil).c_str());
      std::printf("settings: target %s, address %d%s\n", TerminalText(job.target).c_str(),
                  job.address, job.queryFirst ? ", query first" : "");
      std::printf("quota:    %s\n",
                  job.quota ? (std::to_string(*job.quota) + " (" + QuotaScopeWord(job.quotaScope) +
                               ", lease " + std::to_string(job.lease) + ")")
                                  .c_str()
                            : "none");
      std::string stations = "any";
      if (job.stations) {
        stations.clear();
        // The separator goes before each name but the first, so two stations A and B give "A, B".
        for (const std::string& name : *job.stations)
          stations += (stations.empty() ? "" : ", ") + TerminalText(name);
      }
      std::printf("stations: %s; operator %s\n", stations.c_str(),
                  job.operatorRequired ? "required" : "optional");
      if (!verdict.keyId.empty()) std::printf("signed:   key %s\n", verdict.keyId.c_str());
    }
    if (verdict.bundle.manifestRead)
      std::printf("bundle:   release %s, manifest sha256 %s\n",
                  TerminalText(bundle.release).c_str(), verdict.bundle.manifestSha256.c_str());
    std::printf("verdict:  %s\n", verdict.ok ? "runs" : ("refused: " + verdict.reason).c_str());
  }
  // Text mode repeats the refusal on standard error, where it is seen even if standard output is
  // redirected. With --json the object's "reason" carries it.
  if (!verdict.ok && !command.json) std::fprintf(stderr, "error: %s\n", verdict.line.c_str());
  return verdict.ok ? EXIT_RUN_OK : EXIT_USAGE;
}

}  // namespace

JobCommands AddJobCommand(CLI::App& cli, JobCommandRequest& request) {
  JobCommands c{};
  c.job = cli.add_subcommand("job", "Make or inspect a released job (.qxjob)");
  // Exactly one subcommand has to be given, and RunJobCommand relies on it.
  c.job->require_subcommand(1);
  c.create =
      c.job->add_subcommand("create", "Write and sign a job: its bundle, settings and quota");
  c.create->add_option("--out", request.out, "the job file to write")->required();
  c.create->add_option("--bundle", request.bundle, "the firmware bundle (.qxfw) it runs")
      ->required();
  c.create->add_option("--name", request.name, "the job's name (\"Order 4711\")")->required();
  c.create->add_option("--lot", request.lot, "the lot it builds")->required();
  // Without the option the quota stays unset, which means no limit. A quota of 0 is refused rather
  // than read as "none".
  c.create->add_option("--quota", request.quota, "units that may pass (default: no limit)")
      ->check(CLI::PositiveNumber);
  c.create
      ->add_option("--quota-scope", request.quotaScope,
                   "line (counted in the database) or station (in a file beside the record)")
      ->check(CLI::IsMember({"line", "station"}))
      ->capture_default_str();
  c.create->add_option("--lease", request.lease, "slots a station takes at a time")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  AddTargetOption(c.create, request.target);
  // Both ends are allowed, so 0 and 255 are valid addresses.
  c.create->add_option("--address", request.address, "device address, 0..255")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  c.create->add_flag("--query-first", request.queryFirst, "read each unit's versions first");
  c.create->add_option("--valid-until", request.validUntil,
                       "the job ends at this UTC time (2027-03-01T00:00:00Z)");
  c.create->add_option("--station", request.stations,
                       "a station that may run it (repeatable; default: any)");
  c.create->add_flag("--operator-required", request.operatorRequired,
                     "refuse to run without --operator");
  c.create->add_option("--sign", request.signKey, "the job key's secret key file")->required();
  c.create->add_option("--trusted-key", request.trustedKeys,
                       "also trust this firmware key (.pub) for the bundle (repeatable)");
  c.inspect = c.job->add_subcommand("inspect", "Show a job, its bundle and whether it would run");
  c.inspect->add_option("FILE", request.file, "the job file")->required();
  c.inspect->add_option("--job-key", request.jobKeys,
                        "also trust this job key (.pub) (repeatable)");
  // Fills the same list as the option of "create"; only one of the two subcommands is run, so they
  // do not mix.
  c.inspect->add_option("--trusted-key", request.trustedKeys,
                        "also trust this firmware key (.pub) for the bundle (repeatable)");
  c.inspect->add_flag("--json", request.json, "one JSON object");
  return c;
}

int RunJobCommand(const JobCommands& commands, const JobCommandRequest& request) {
  // When create was not parsed it must have been inspect, as the parser accepts no line without
  // one of them.
  if (commands.create->parsed()) return Create(request);
  return Inspect(request);
}
