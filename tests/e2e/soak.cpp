// qx4400-soak: many full Automatic Updates through qx4400-cli against the
// simulated device, each with random faults within the resend budget, every
// dump checked. A run may fail honestly (exit 1 with a failure text of the
// loader); a defect is a success whose dumps are not the images, a device
// stage ended with a wrong image, or any other end (crash, hang, exit code).
// A run the test bed itself spoiled (the device did not start, the scratch
// folder vanished) is an ERROR, counted apart.
//
//   qx4400-soak RUNS [--seed S] [--jobs J]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "ReliabilitySupport.h"

namespace {

// The ends a failed run may have: the loader's own failure texts.
const char* const kFailureTexts[] = {
    "No device found.",        "AVR programming failed!", "DSP/ARM programming failed!",
    "DSP programming failed!", "Invalid Device!",
};

struct Plan {
  int generation;
  int simAddress;
  int cliAddress;
  int finishMs;
  uint64_t simSeed;
  std::vector<std::string> faults;

  std::string Describe() const {
    std::string text = "gen " + std::to_string(generation) + ", device address " +
                       std::to_string(simAddress) + ", --address " + std::to_string(cliAddress);
    for (const std::string& f : faults) text += ", " + f;
    return text;
  }
};

// Faults a run survives with resends to spare: losses and corruption of a
// frame in a hundred or fewer (a stage has at most 768 half pages and 25
// resends), noise before any frame, replies up to 3 ms late, a programming-
// mode request, a restart from page 0.
Plan MakePlan(std::mt19937_64& rng) {
  auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(rng) < p; };
  auto between = [&](int lo, int hi) { return std::uniform_int_distribution<>(lo, hi)(rng); };
  auto fraction = [&](double hi) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", std::uniform_real_distribution<>(0, hi)(rng));
    return std::string(text);
  };
  Plan plan{between(1, 2), between(0, 255), between(0, 255), between(50, 1500), rng() >> 1, {}};
  if (chance(0.5)) plan.faults.push_back("drop=" + fraction(0.01));
  if (chance(0.5)) plan.faults.push_back("corrupt=" + fraction(0.01));
  if (chance(0.5)) plan.faults.push_back("noise=" + fraction(0.5));
  if (chance(0.3)) plan.faults.push_back("delay=" + std::to_string(between(1, 3)));
  if (chance(0.3)) plan.faults.push_back("mode-request");
  if (chance(0.3)) plan.faults.push_back("restart-after-page=" + std::to_string(between(0, 220)));
  return plan;
}

struct Result {
  std::string outcome;  // "success", "failure" or "DEFECT"
  std::string text;
  double ms = 0;
};

Result RunOne(int index, const Plan& plan, e2e::CScratch& scratch) {
  const std::string port = "COM" + std::to_string(index % 256 + 1);
  std::vector<std::string> options = {
      "--generation", std::to_string(plan.generation), "--address", std::to_string(plan.simAddress),
      "--finish-ms",  std::to_string(plan.finishMs),   "--seed",    std::to_string(plan.simSeed)};
  for (const std::string& f : plan.faults) options.insert(options.end(), {"--fault", f});
  e2e::CSim sim(scratch, port);
  if (rel::StartSim(sim, options) != 0)
    return {"ERROR", "the simulated device did not start: " + sim.Err()};
  const rel::TimedRun run = rel::RunTimedCli(
      {"program", "--port", port, "--address", std::to_string(plan.cliAddress), "--json"},
      scratch.Path() + "/cli-" + std::to_string(index), 180000);
  const std::string released = rel::PortReleased(sim.SlavePath());
  sim.Stop();

  Result result{"", run.EndText(), run.End() ? run.End()->ms : 0};
  std::replace(result.text.begin(), result.text.end(), '\n', ' ');
  std::vector<std::string> problems;
  if (!released.empty()) problems.push_back("port not given back: " + released);
  for (int slot : e2e::ProgrammedSlots(plan.generation, Target::Automatic)) {
    const bool ended = sim.HasDump(e2e::DumpFileName(slot));
    if (run.result.exitCode != 0 && !ended) continue;  // a failure need not end a stage
    if (std::string problem = sim.CheckDump(slot); !problem.empty())
      problems.push_back(std::string(e2e::DumpFileName(slot)) + ": " + problem);
  }
  const bool successful = run.EndText().find("Successful.") != std::string::npos;
  if (run.result.exitCode == 0 && successful) {
    result.outcome = "success";
  } else if (run.result.exitCode == 1 &&
             std::find(std::begin(kFailureTexts), std::end(kFailureTexts), run.EndText()) !=
                 std::end(kFailureTexts)) {
    result.outcome = "failure";
  } else {
    problems.push_back("unexpected end: " + run.Describe());
  }
  if (!std::filesystem::is_directory(scratch.Path())) {
    result.outcome = "ERROR";  // not the loader's: the dumps are gone with the folder
    result.text = "the scratch folder " + scratch.Path() + " was removed during the run";
  } else if (!problems.empty()) {
    result.outcome = "DEFECT";
    for (const std::string& p : problems) result.text += " | " + p;
  }
  return result;
}

int Usage() {
  std::fprintf(stderr, "usage: qx4400-soak RUNS [--seed S] [--jobs J]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const int runs = std::atoi(argv[1]);
  uint64_t seed = std::random_device{}();
  unsigned jobs = 2;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--seed")
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (option == "--jobs")
      jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
    else
      return Usage();
  }
  if (runs < 1 || argc % 2 != 0) return Usage();

  e2e::CScratch scratch;
  if (!scratch.Ok()) return 1;
  std::printf("soak: %d runs, seed %llu, %u at a time\n", runs,
              static_cast<unsigned long long>(seed), jobs);
  std::fflush(stdout);

  std::vector<Plan> plans;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < runs; ++i) plans.push_back(MakePlan(rng));

  std::vector<Result> results(static_cast<size_t>(runs));
  std::mutex printing;
  rel::RunPool(plans.size(), jobs, [&](size_t i) {
    results[i] = RunOne(static_cast<int>(i), plans[i], scratch);
    std::lock_guard<std::mutex> lock(printing);
    std::printf("run %4zu  %-7s %6.1f s  %s: %s\n", i + 1, results[i].outcome.c_str(),
                results[i].ms / 1000, plans[i].Describe().c_str(), results[i].text.c_str());
    std::fflush(stdout);
  });

  int successes = 0, defects = 0, errors = 0;
  std::map<std::string, int> failures;
  const Result* worst = &results.front();
  for (const Result& r : results) {
    successes += r.outcome == "success";
    defects += r.outcome == "DEFECT";
    errors += r.outcome == "ERROR";
    if (r.outcome == "failure") ++failures[r.text];
    if (r.ms > worst->ms) worst = &r;
  }
  std::printf(
      "\nsoak summary (seed %llu): %d runs, %d successful, %d failed honestly, %d defects, %d "
      "spoiled by the test bed\n",
      static_cast<unsigned long long>(seed), runs, successes, runs - successes - defects - errors,
      defects, errors);
  for (const auto& [text, count] : failures) std::printf("  %3d x \"%s\"\n", count, text.c_str());
  std::printf("worst run time: %.1f s (run %zu, %s)\n", worst->ms / 1000,
              static_cast<size_t>(worst - results.data()) + 1, worst->outcome.c_str());
  return defects == 0 && errors == 0 ? 0 : 1;
}
