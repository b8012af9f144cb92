// How a unit's end reads as a program's exit code.
#pragma once

#include "programming/RunSink.h"

inline constexpr int EXIT_RUN_OK = 0;
inline constexpr int EXIT_RUN_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_SIGINT = 130;
inline constexpr int EXIT_SIGTERM = 143;
inline constexpr int EXIT_SIGHUP = 129;

constexpr int ExitCodeFor(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Success:
      return EXIT_RUN_OK;
    case RunOutcome::Failure:
      return EXIT_RUN_FAILED;
    case RunOutcome::PortUnavailable:
      return EXIT_USAGE;
  }
  return EXIT_RUN_FAILED;
}

constexpr const char* OutcomeName(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Success:
      return "success";
    case RunOutcome::Failure:
      return "failure";
    case RunOutcome::PortUnavailable:
      return "port-unavailable";
  }
  return "failure";
}
