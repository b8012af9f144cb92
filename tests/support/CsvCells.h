// Reading CSV rows in tests, with the records' own reader.
#pragma once

#include <string>
#include <vector>

#include "records/Outbox.h"

// One CSV row split into its cells (the row holds no line break); a malformed
// row is one cell that says so. Also says whether every cell was quoted: the
// row is then exactly its cells quoted and joined.
inline std::vector<std::string> CsvCells(const std::string& row, bool* allQuoted = nullptr) {
  std::optional<std::vector<std::string>> cells = SplitCsvRow(row);
  if (!cells) return {"(malformed CSV row: " + row + ")"};
  if (allQuoted != nullptr) {
    std::string quoted;
    for (const std::string& cell : *cells) {
      quoted += quoted.empty() ? "\"" : ",\"";
      for (char c : cell) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      quoted += '"';
    }
    *allQuoted = quoted == row;
  }
  return *cells;
}
