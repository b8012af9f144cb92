#include "cli/CliView.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "programming/RunText.h"
#include "serial/TerminalText.h"

namespace {

// The log pane's line ends, as a terminal's; what a device put into a text
// is shown, never obeyed.
std::string ToLines(const std::string& text) { return TerminalText(text, TextBreaks::Keep); }

// A JSON text field: Unix line ends, and no carriage return that would
// move a reader's cursor.
std::string JsonText(const std::string& text) {
  std::string out = ToLines(text);
  std::erase(out, '\r');
  return out;
}

// A status line written once rather than redrawn: the arrows that mark
// each search or wait, and the blanks before them, only mean something
// while the line grows in place.
std::string StatusWrittenOnce(std::string text) {
  const size_t end = text.find_last_not_of(" ->");
  text.resize(end == std::string::npos ? 0 : end + 1);
  return text;
}

// A status that only grows by search arrows or waiting dots is not news.
std::string Stem(const std::string& status) {
  const size_t end = status.find_last_not_of(" ->.");
  return end == std::string::npos ? std::string() : status.substr(0, end + 1);
}

}  // namespace

CliView::CliView(CliOptions options, std::FILE* out, std::FILE* err, MultiBoard* board)
    : m_opt(std::move(options)), m_out(out), m_err(err), m_board(board) {
  if (m_board != nullptr) m_row = m_board->AddRow(RowText());
}

int MultiBoard::AddRow(const std::string& text) {
  m_rows.push_back(text);
  return static_cast<int>(m_rows.size()) - 1;
}

void MultiBoard::SetRow(int row, const std::string& text) {
  if (row >= 0 && static_cast<size_t>(row) < m_rows.size()) m_rows[static_cast<size_t>(row)] = text;
}

void MultiBoard::Clear() {
  if (m_drawnRows == 0) return;
  // Up to the first row drawn, then clear to the end of the screen.
  std::fprintf(m_err, "\033[%zuF\033[J", m_drawnRows);
  m_drawnRows = 0;
}

void MultiBoard::Draw() {
  Clear();
  for (const std::string& row : m_rows) std::fprintf(m_err, "%s\033[K\n", row.c_str());
  std::fflush(m_err);
  m_drawnRows = m_rows.size();
}

void CliView::Json(nlohmann::json event) {
  if (!m_opt.label.empty()) event["port"] = m_opt.label;
  for (auto& [key, value] : event.items())
    if (value.is_string()) value = JsonText(value.get<std::string>());
  // ASCII only: a C1 control inside a string reaches no terminal raw.
  const std::string line = event.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::fputs(line.c_str(), m_out);
  std::fputc('\n', m_out);
  std::fflush(m_out);
}

void CliView::OnLog(const std::string& text) {
  if (muteLog) return;
  const std::string lines = ToLines(text);
  if (m_opt.json) {
    Json(nlohmann::json{{"event", "log"}, {"text", lines}});
    return;
  }
  ClearProgressLine();
  if (!m_opt.label.empty()) {
    // Several ports: every line says whose it is.
    std::string marked;
    size_t start = 0;
    while (start <= lines.size()) {
      const size_t end = std::min(lines.find('\n', start), lines.size());
      marked += m_opt.label + ": " + lines.substr(start, end - start) + "\n";
      start = end + 1;
    }
    std::fputs(marked.c_str(), m_out);
  } else {
    std::fputs(lines.c_str(), m_out);
    std::fputc('\n', m_out);
  }
  std::fflush(m_out);
  ProgressLine(true);
}

void CliView::OnStatus(const std::string& text) {
  if (text == m_status) return;
  m_status = text;
  if (m_opt.json) {
    Json(nlohmann::json{{"event", "status"}, {"text", text}});
    return;
  }
  if (m_opt.quiet) return;
  if (m_opt.interactive) {
    ProgressLine(true);
    return;
  }
  if (text.rfind("Programming address ", 0) == 0) return;
  const std::string once = StatusWrittenOnce(ToLines(text));
  // Arrows that replaced the last mark of the line before ("Wait!" becoming
  // "Wait->" as the next search starts) say nothing new either.
  if (once.empty() || (!m_lastPlainStatus.empty() && m_lastPlainStatus.rfind(once, 0) == 0)) return;
  if (!m_lastPlainStatus.empty() && Stem(once) == Stem(m_lastPlainStatus)) return;
  m_lastPlainStatus = once;
  PlainLine(once);
}

void CliView::OnMessage(const std::string& text, Severity severity, const std::string&) {
  const char* level = severity == Severity::Error ? "error" : "warning";
  m_lastMessage = text;
  if (m_opt.json) {
    Json(nlohmann::json{{"event", "message"}, {"level", level}, {"text", text}});
    return;
  }
  ClearProgressLine();
  std::fprintf(m_err, "%s: %s\n", level, ToLines(text).c_str());
  std::fflush(m_err);
}

void CliView::OnStage(Stage stage) {
  m_stage = stage;
  m_done = 0;
  m_total = 0;
  m_lastDecile = -1;
}

void CliView::OnProgress(Stage stage, int pagesDone, int pagesTotal) {
  m_stage = stage;
  m_done = pagesDone;
  m_total = pagesTotal;
  if (m_opt.json) {
    Json(nlohmann::json{{"event", "progress"},
                        {"stage", StageName(stage)},
                        {"pages", pagesDone},
                        {"total", pagesTotal}});
    return;
  }
  if (m_opt.quiet || pagesTotal <= 0) return;
  if (m_opt.interactive) {
    ProgressLine(false);
    return;
  }
  const int decile = pagesDone * 10 / pagesTotal;
  if (decile == m_lastDecile) return;
  m_lastDecile = decile;
  PlainLine(std::string(StageName(stage)) + ": " + std::to_string(decile * 10) + "% (" +
            std::to_string(pagesDone) + "/" + std::to_string(pagesTotal) + " pages)");
}

void CliView::End(const UnitEnd& end) {
  if (exitCode) return;  // the first end counts
  exitCode = end.exitCode;
  m_endText = end.text;
  if (m_board != nullptr) {
    m_board->SetRow(m_row, RowText());
    m_board->Draw();
  }
  if (m_opt.json) {
    nlohmann::json event{{"event", "end"},
                         {"outcome", end.outcome},
                         {"text", ToLines(end.text)},
                         {"exit", end.exitCode}};
    if (!end.reason.empty()) event["reason"] = ToLines(end.reason);
    if (!end.fix.empty()) event["fix"] = end.fix;
    if (end.report) {
      // What the device reported, as fields rather than only as log text.
      event["atmega"] = end.report->atmega;
      event["dsp_arm"] = end.report->dspArm;
      event["voltage"] = end.report->voltage;
      event["tuning"] = end.report->tuning;
    }
    Json(std::move(event));
  } else if (!end.fix.empty() && (end.text == kTextNoDevice || end.outcome == "usage-error")) {
    ClearProgressLine();
    if (!m_opt.label.empty()) std::fprintf(m_err, "%s: ", m_opt.label.c_str());
    std::fprintf(m_err, "fix: %s\n", end.fix.c_str());
    std::fflush(m_err);
  }
}

void CliView::Error(const std::string& text) {
  if (m_opt.json) {
    Json(nlohmann::json{{"event", "message"}, {"level", "error"}, {"text", text}});
    return;
  }
  ClearProgressLine();
  std::fprintf(m_err, "error: %s\n", ToLines(text).c_str());
  std::fflush(m_err);
}

void CliView::Note(const std::string& text) {
  if (m_opt.json) {
    Json(nlohmann::json{{"event", "log"}, {"text", text}});
    return;
  }
  ClearProgressLine();
  std::fprintf(m_out, "%s\n", ToLines(text).c_str());
  std::fflush(m_out);
}

void CliView::Finish() {
  // A board stays on the screen: it is the result.
  if (m_board == nullptr) ClearProgressLine();
}

void CliView::PlainLine(const std::string& text) {
  if (!m_opt.label.empty()) std::fprintf(m_err, "%s: ", m_opt.label.c_str());
  std::fprintf(m_err, "%s\n", text.c_str());
  std::fflush(m_err);
}

std::string CliView::RowText() const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_start)
          .count();
  char clock[48];  // room for any count of minutes
  std::snprintf(clock, sizeof clock, "%02lld:%02lld", static_cast<long long>(elapsed / 60),
                static_cast<long long>(elapsed % 60));
  std::string row = m_opt.label;
  row.resize(std::max<size_t>(row.size() + 1, 8), ' ');
  if (exitCode) {
    const bool passed = *exitCode == EXIT_RUN_OK;
    std::string reason = ToLines(m_endText);
    for (char& c : reason)
      if (c == '\n') c = ' ';
    return row + (passed ? "PASS  " : "FAIL  ") + clock + (passed ? "" : "  " + reason);
  }
  const int percent = m_total > 0 ? m_done * 100 / m_total : 0;
  char stage[64] = "";
  if (m_stage)
    std::snprintf(stage, sizeof stage, "%-7s %3d%%  %3d/%-3d pages  ", StageName(*m_stage), percent,
                  m_done, m_total);
  return row + stage + clock;
}

void CliView::ProgressLine(bool force) {
  if (!m_opt.interactive || m_opt.quiet || m_opt.json) return;
  if (m_board != nullptr) {
    const int percent = m_total > 0 ? m_done * 100 / m_total : 0;
    if (!force && percent == m_lastPercent) return;
    m_lastPercent = percent;
    m_board->SetRow(m_row, RowText());
    m_board->Draw();
    return;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_start)
          .count();
  const int percent = m_total > 0 ? m_done * 100 / m_total : 0;
  if (!force && percent == m_lastPercent && m_lineDrawn) return;
  m_lastPercent = percent;
  char head[96] = "";
  if (m_stage)
    std::snprintf(head, sizeof head, "%-7s %3d%%  %3d/%-3d pages  ", StageName(*m_stage), percent,
                  m_done, m_total);
  std::string status = ToLines(m_status);
  for (char& c : status)
    if (c == '\n') c = ' ';
  std::fprintf(m_err, "\r\033[K%s%02lld:%02lld  %s", head, static_cast<long long>(elapsed / 60),
               static_cast<long long>(elapsed % 60), status.c_str());
  std::fflush(m_err);
  m_lineDrawn = true;
}

void CliView::ClearProgressLine() {
  if (m_board != nullptr) {
    m_board->Clear();
    return;
  }
  if (!m_lineDrawn) return;
  std::fputs("\r\033[K", m_err);
  m_lineDrawn = false;
}
