// What a programming run programs: its stages, and what the user asked for.
// One set of names from the options to the record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The processor a run is programming now.
enum class Stage { Atmega = 0, DspArm = 1 };

// Where a conversation with the device stands.
enum class RunPhase {
  Idle,        // nothing runs
  Searching,   // searching for a device (a run's stage, or a presence probe)
  Handshake,   // the device answered; programming mode and ACK
  Paging,      // answering page requests
  EndConfirm,  // the ATmega end marker went out: the pause or the quiet window
  DspArmWait,  // the DSP/ARM programs itself; waiting for its report
  StatusWait,  // a status query waits for the report
};

// What Start programs: both processors in turn, or one of them.
enum class Target { Automatic, Atmega, DspArm };

constexpr const char* StageName(Stage stage) {
  return stage == Stage::DspArm ? "DSP/ARM" : "ATMega";
}

// The first stage of a run for `target`.
constexpr Stage FirstStage(Target target) {
  return target == Target::DspArm ? Stage::DspArm : Stage::Atmega;
}

// The option word of a target: "auto", "atmega" or "dsp".
constexpr const char* TargetWord(Target target) {
  switch (target) {
    case Target::Automatic:
      return "auto";
    case Target::Atmega:
      return "atmega";
    case Target::DspArm:
      return "dsp";
  }
  return "auto";
}

inline constexpr Target kEveryTarget[] = {Target::Automatic, Target::Atmega, Target::DspArm};

constexpr std::optional<Target> TargetFromWord(std::string_view word) {
  for (Target target : kEveryTarget)
    if (word == TargetWord(target)) return target;
  return std::nullopt;
}

// Every option word, in the order of kEveryTarget: what a --target may be.
inline std::vector<std::string> TargetWords() {
  std::vector<std::string> words;
  for (Target target : kEveryTarget) words.emplace_back(TargetWord(target));
  return words;
}
