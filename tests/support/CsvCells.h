// Reading CSV rows in tests.
#pragma once

#include <string>
#include <vector>

// One CSV row split into its cells (RFC 4180, the row holds no line break).
// Also says whether every cell was quoted.
inline std::vector<std::string> CsvCells(const std::string& row, bool* allQuoted = nullptr) {
  std::vector<std::string> cells;
  bool quotedAll = true;
  size_t i = 0;
  for (;;) {
    std::string cell;
    if (i < row.size() && row[i] == '"') {
      for (++i; i < row.size(); ++i) {
        if (row[i] != '"') {
          cell += row[i];
        } else if (i + 1 < row.size() && row[i + 1] == '"') {
          cell += '"';
          ++i;
        } else {
          ++i;
          break;
        }
      }
    } else {
      quotedAll = false;
      while (i < row.size() && row[i] != ',') cell += row[i++];
    }
    cells.push_back(cell);
    if (i >= row.size()) break;
    if (row[i] != ',') return {"(stray text after a quoted cell at " + std::to_string(i) + ")"};
    ++i;
  }
  if (allQuoted != nullptr) *allQuoted = quotedAll;
  return cells;
}
