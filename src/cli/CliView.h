// The dialog's view for a terminal: the log goes to standard output as the
// log pane would show it, progress and messages to standard error, or one JSON
// object per line for programs that drive the loader.
#pragma once

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "line/ExitCodes.h"
#include "line/UnitRun.h"
#include "programming/RunSink.h"

struct CliOptions {
  bool quiet = false;
  bool json = false;
  bool interactive = false;  // standard error is a terminal: redraw one progress line
  // One of several ports: its name marks every line and event.
  std::string label;
};

// Several ports on a terminal: one line per port, redrawn in place under
// the lines that scroll.
class MultiBoard {
 public:
  explicit MultiBoard(std::FILE* err) : m_err(err) {}
  int AddRow(const std::string& text);
  void SetRow(int row, const std::string& text);
  // Takes the rows off the screen, so that a line can be printed above them.
  void Clear();
  void Draw();

 private:
  std::FILE* m_err;
  std::vector<std::string> m_rows;
  // Rows on the screen now: more may have been added since.
  size_t m_drawnRows = 0;
};

class CliView : public SessionObserver {
 public:
  CliView(CliOptions options, std::FILE* out, std::FILE* err, MultiBoard* board = nullptr);

  // Log lines are counted but not shown (a banner said once already).
  bool muteLog = false;

  // The command line's own lines (interrupt, hang guard, port errors).
  void Error(const std::string& text);
  void Note(const std::string& text);
  // Says how the unit (or the command, before any unit) ended: the JSON end
  // event with its reason and fix, or the fix after "No device found.".
  void End(const UnitEnd& end);
  // The text of the end, once it came.
  const std::string& EndText() const { return m_endText; }
  std::optional<int> exitCode;
  // Text of the last message box.
  const std::string& LastMessage() const { return m_lastMessage; }
  // Ends the redrawn progress line before the program exits.
  void Finish();

  // SessionObserver
  void OnStatus(const std::string& text) override;
  void OnLog(const std::string& text) override;
  void OnStage(Stage stage) override;
  void OnProgress(Stage stage, int pagesDone, int pagesTotal) override;
  void OnMessage(const std::string& text, Severity severity, const std::string& caption) override;
  // The unit's end comes from its UnitRun, whole.
  void OnEnd(RunKind, RunOutcome, const std::string&) override {}

 private:
  void Json(nlohmann::json event);
  // The board row of a port among several: its state in one line.
  std::string RowText() const;
  void ProgressLine(bool force);
  void ClearProgressLine();
  void PlainLine(const std::string& text);

  CliOptions m_opt;
  std::FILE* m_out;
  std::FILE* m_err;
  MultiBoard* m_board;
  int m_row = -1;
  std::string m_endText;
  std::string m_status;
  std::string m_lastMessage;
  std::string m_lastPlainStatus;
  std::optional<Stage> m_stage;
  int m_done = 0;
  int m_total = 0;
  int m_lastDecile = -1;
  int m_lastPercent = -1;
  bool m_lineDrawn = false;
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};
