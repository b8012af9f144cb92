// Every fault of the simulated device at two strengths, on both generations,
// through qx4400-cli. Each row names its outcome (success, or the exact
// failure text and exit code) and when the end may come, counted from the
// moment the timers start counting towards it. After every row: a success
// left exactly the images in the device, a failure left no stage ended with
// a wrong image, and the port can be taken again at once.
//
// Rows run side by side, each with its own device on its own COMn; the
// longest (the minute of the DSP/ARM wait) go first.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ReliabilitySupport.h"

namespace {

using rel::kDspWaitMs;
using rel::kNoDeviceMs;
using rel::kPageBudgetMs;
using rel::kStatusMs;
// Start-up, paging and the 5 s pause of a success, generously.
constexpr double kSingleStageMs = 15000;
constexpr double kAutoMs = 25000;

struct Row {
  const char* name;
  const char* command;  // program or status
  const char* target;   // auto, atmega or dsp
  std::vector<std::string> faults;
  const char* failure;  // nullptr: the run succeeds
  rel::Anchor anchor;
  double minMs;  // the end comes this long after the anchor, or later
  double maxMs;  // ... and no later than this (plus kSlackMs)
};

Row Success(const char* name, const char* target, std::vector<std::string> faults) {
  return {name,    "program",     target, std::move(faults),
          nullptr, rel::kAtStart, 0,      std::string(target) == "auto" ? kAutoMs : kSingleStageMs};
}

// The end text after the port's name.
constexpr const char* kDisconnected = ": the device was disconnected.";

Row Failure(const char* name, const char* command, const char* target,
            std::vector<std::string> faults, const char* text, rel::Anchor anchor, double minMs,
            double maxMs) {
  return {name, command, target, std::move(faults), text, anchor, minMs, maxMs};
}

// A paging failure spends what is left of the 25 resends after the device's
// last new request: at least one period, at most all of them.
Row PagingFailure(const char* name, const char* target, std::vector<std::string> faults,
                  const char* text, double minMs = 150) {
  return Failure(name, "program", target, std::move(faults), text, rel::kAtLastNewPage, minMs,
                 kPageBudgetMs);
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      Failure("silent", "program", "atmega", {"silent"}, "No device found.", rel::kAtStart,
              kNoDeviceMs, kNoDeviceMs),
      Failure("silent-status", "status", "", {"silent"}, "No answer!", rel::kAtRequest, kStatusMs,
              kStatusMs),
      Success("drop-1%", "auto", {"drop=0.01"}),
      PagingFailure("drop-50%", "atmega", {"drop=0.5"}, "AVR programming failed!"),
      Success("corrupt-1%", "auto", {"corrupt=0.01"}),
      PagingFailure("corrupt-50%", "atmega", {"corrupt=0.5"}, "AVR programming failed!"),
      Success("noise-10%", "auto", {"noise=0.1"}),
      Success("noise-every-frame", "auto", {"noise=1"}),
      Success("delay-5ms", "dsp", {"delay=5"}),
      // Later than the page timer: every half page costs a resend.
      PagingFailure("delay-200ms", "atmega", {"delay=200"}, "AVR programming failed!"),
      // A device that stops after a page gets the whole resend budget.
      PagingFailure("stall-after-page-0", "atmega", {"stall-after-page=0"},
                    "AVR programming failed!", kPageBudgetMs),
      PagingFailure("stall-after-page-150", "dsp", {"stall-after-page=150"},
                    "DSP programming failed!", kPageBudgetMs),
      // An unplugged device ends the run at once, naming its port.
      Failure("hangup-after-page-0", "program", "atmega", {"hangup-after-page=0"}, kDisconnected,
              rel::kAtLastNewPage, 0, 0),
      Failure("hangup-after-page-200", "program", "dsp", {"hangup-after-page=200"}, kDisconnected,
              rel::kAtLastNewPage, 0, 0),
      // The wait is 60 s less the resends paging used (a loaded machine may
      // cause some), so it ends no earlier than 60 - 24 s.
      Failure("no-report", "program", "dsp", {"no-report"}, "DSP programming failed!",
              rel::kAtDspWait, kDspWaitMs - 24 * 1000, kDspWaitMs),
      Failure("no-report-status", "status", "", {"no-report"}, "No answer!", rel::kAtRequest,
              kStatusMs, kStatusMs),
      // One blank short of either generation's identity, and none at all.
      Failure("identity-near-miss", "program", "atmega", {"identity=ATMega32 VANTO"},
              "Invalid Device!", rel::kAtStart, 0, 1000),
      Failure("identity-empty", "program", "auto", {"identity="}, "Invalid Device!", rel::kAtStart,
              0, 1000),
      Success("mode-request", "auto", {"mode-request"}),
      Success("mode-request-dsp", "dsp", {"mode-request"}),
      Success("restart-after-page-0", "auto", {"restart-after-page=0"}),
      Success("restart-after-page-100", "dsp", {"restart-after-page=100"}),
  };
  return rows;
}

using Case = rel::RowCase<Row>;

struct Outcome {
  rel::TimedRun run;
  std::vector<std::string> dumpProblems;
  std::string portProblem;
  bool deviceGone = false;
  std::string simLog;
};

Target TargetOf(const Row& row) {
  const std::string target = row.target;
  return target == "atmega" ? Target::Atmega
         : target == "dsp"  ? Target::DspArm
                            : Target::Automatic;
}

std::string SuccessText(const Row& row, int generation) {
  if (TargetOf(row) == Target::Atmega) return "ATMega has programmed. Successful.";
  return generation == 1 ? "ATMega version 1.5.7;\nDSP/ARM version 2.4.c;\nSuccessful."
                         : "ATMega version 2.0.1;\nDSP/ARM version 2.0.5;\nSuccessful.";
}

Outcome RunCase(const Case& c, e2e::CScratch& scratch) {
  const Row& row = *c.row;
  Outcome o;
  const std::string port = "COM" + std::to_string(c.com);
  std::vector<std::string> options = {"--generation", std::to_string(c.generation),
                                      "--finish-ms",  "100",
                                      "--seed",       std::to_string(c.com)};
  for (const std::string& f : row.faults) options.insert(options.end(), {"--fault", f});
  e2e::CSim sim(scratch, port);
  if (rel::StartSim(sim, options) != 0) {
    o.simLog = "the simulated device did not start: " + sim.Err();
    return o;
  }
  std::vector<std::string> args = {row.command, "--port", port, "--json"};
  if (std::string(row.command) == "program") args.insert(args.end(), {"--target", row.target});
  o.run = rel::RunTimedCli(args, scratch.Path() + "/cli-" + port, 150000);

  o.deviceGone = std::any_of(row.faults.begin(), row.faults.end(),
                             [](const std::string& f) { return f.rfind("hangup", 0) == 0; });
  if (!o.deviceGone) o.portProblem = rel::PortReleased(sim.SlavePath());
  sim.Stop();
  // A success ended each of its stages with the image; whatever stage the
  // device ended in a failed run holds the image too.
  const std::vector<int> programmed = e2e::ProgrammedSlots(c.generation, TargetOf(row));
  for (int slot : e2e::ProgrammedSlots(c.generation, Target::Automatic)) {
    const bool expected = std::find(programmed.begin(), programmed.end(), slot) != programmed.end();
    if ((row.failure == nullptr && expected) || sim.HasDump(e2e::DumpFileName(slot)))
      if (std::string problem = sim.CheckDump(slot); !problem.empty())
        o.dumpProblems.push_back(std::string(e2e::DumpFileName(slot)) + ": " + problem);
  }
  o.simLog = sim.Err();
  return o;
}

TEST(FaultMatrix, EveryFaultAtTwoStrengthsOnBothGenerations) {
  e2e::CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  const auto results =
      rel::RunOnBothGenerations(Rows(), [&](const Case& c) { return RunCase(c, scratch); });

  for (const auto& [c, o] : results) {
    const Row& row = *c.row;
    const rel::TimedRun& run = o.run;
    SCOPED_TRACE(std::string(row.name) + ", generation " + std::to_string(c.generation) + ": " +
                 run.Describe());
    ASSERT_TRUE(run.End() != nullptr) << o.simLog;
    EXPECT_FALSE(run.result.timedOut);
    if (row.failure == nullptr) {
      EXPECT_EQ(run.result.exitCode, 0);
      EXPECT_EQ(run.EndText(), SuccessText(row, c.generation));
    } else {
      EXPECT_EQ(run.result.exitCode, 1);
      const std::string port =
          row.failure == std::string(kDisconnected) ? "COM" + std::to_string(c.com) : "";
      EXPECT_EQ(run.EndText(), port + row.failure);
    }
    for (const std::string& problem : o.dumpProblems) ADD_FAILURE() << problem;
    if (!o.deviceGone) {
      EXPECT_EQ(o.portProblem, "") << "the port was not given back";
    }

    double took = 0;
    EXPECT_EQ(rel::EndTiming(run, row.anchor, row.minMs, row.maxMs, &took), "");
    std::printf("%-24s gen %d  %-8s exit %d  %8.0f ms after %s\n", row.name, c.generation,
                row.failure ? "failure" : "success", run.result.exitCode, took, row.anchor.name);
  }
}

}  // namespace
