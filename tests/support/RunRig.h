// A programming run on its own: a sink that records what the run sends and
// shows, timers on a virtual clock, and the device's replies fed straight in.
// No dialog, no line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FakeView.h"
#include "SentFrame.h"
#include "firmware/FirmwareSet.h"
#include "programming/ProgrammingRun.h"
#include "protocol/FrameCodec.h"

class RecordingSink : public RunPort, public SessionObserver {
 public:
  std::vector<SentFrame> sent;
  int sendResult = 0;  // what SendFrame answers; non-zero: the line refuses
  int closes = 0;
  std::string status;
  std::vector<std::string> statusHistory;  // every distinct status text shown
  std::vector<int> addresses;              // addresses the device named
  std::vector<std::string> logs;
  std::vector<std::string> alerts;
  std::vector<int> stages;
  std::vector<std::pair<int, int>> progress;  // pages done, pages in all
  std::vector<RunEnd> ends;
  // Every call but frames, status and log, in order, as text: "stage 1",
  // "progress 3/224", "address 7", "close", "alert TEXT", "end KIND OUTCOME TEXT".
  std::vector<std::string> events;

  int SendFrame(const uint8_t* bytes, size_t count) override {
    sent.push_back(SplitSentFrame(bytes, static_cast<int>(count)));
    return sendResult;
  }
  void ClosePort() override {
    ++closes;
    events.push_back("close");
  }
  void OnStatus(const std::string& text) override {
    if (statusHistory.empty() || statusHistory.back() != text) statusHistory.push_back(text);
    status = text;
  }
  void OnAddress(int address) override {
    addresses.push_back(address);
    events.push_back("address " + std::to_string(address));
  }
  void OnLog(const std::string& text) override { logs.push_back(text); }
  void OnMessage(const std::string& text, Severity, const std::string&) override {
    alerts.push_back(text);
    events.push_back("alert " + text);
  }
  void OnStage(Stage stage) override {
    stages.push_back(static_cast<int>(stage));
    events.push_back("stage " + std::to_string(static_cast<int>(stage)));
  }
  void OnProgress(Stage, int done, int total) override {
    progress.emplace_back(done, total);
    events.push_back("progress " + std::to_string(done) + "/" + std::to_string(total));
  }
  void OnEnd(RunKind kind, RunOutcome outcome, const std::string& text) override {
    ends.push_back({kind, outcome, text});
    static const char* const kOutcomes[] = {"Success", "Failure", "PortUnavailable"};
    events.push_back(std::string("end ") +
                     (kind == RunKind::Programming ? "Programming " : "StatusQuery ") +
                     kOutcomes[static_cast<int>(outcome)] + " " + text);
  }
};

class RunRig {
 public:
  RecordingSink sink;
  VirtualTimers timers;
  ProgrammingRun run;

  explicit RunRig(const FirmwareSet& firmware = FirmwareSet::Builtin())
      : run(firmware, sink, sink, timers) {
    timers.onFire = [this](unsigned id) { run.OnTimer(id); };
  }
  RunRig(const RunRig&) = delete;
  RunRig& operator=(const RunRig&) = delete;

  // Start as the dialog does once its port is open.
  void Start(const ProgramRequest& request = {}) {
    run.PrepareProgramming();
    run.StartProgramming(request);
  }

  void Reply(const LinkFrame& frame) {
    uint8_t bytes[MAX_BINARY_FRAME];
    run.OnBytes(bytes, EncodeBinaryFrame(frame, bytes));
  }
  void ReplyAscii(const LinkFrame& frame) {
    char text[MAX_ASCII_FRAME];
    const size_t n = EncodeAsciiFrame(frame, text);
    run.OnBytes(reinterpret_cast<const uint8_t*>(text), n);
  }

  int Count(bool (SentFrame::*is)() const) const {
    int n = 0;
    for (const auto& f : sink.sent) n += (f.*is)() ? 1 : 0;
    return n;
  }
  const SentFrame& Last() const { return sink.sent.back(); }
};
