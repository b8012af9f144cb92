// A record line as records push reads it from an outbox, JSON Lines or CSV
// (the first byte picks; a CSV input's first line is its header): the
// record is null or an object, a CSV record has exactly the header's names,
// it can always be sent as JSON text, and a row that splits re-splits to
// the same cells once written again.
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "records/Outbox.h"

namespace {

std::string CsvCell(const std::string& cell) {
  std::string out = "\"";
  for (char c : cell) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool csv = (data[0] & 1) != 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> names;
  if (csv) {
    const size_t end = text.find('\n');
    const std::string header = text.substr(0, end);
    text = end == std::string::npos ? "" : text.substr(end + 1);
    if (auto cells = SplitCsvRow(header)) names = *cells;
  }
  const nlohmann::ordered_json record = RecordFromLine(text, csv ? &names : nullptr);
  FUZZ_CHECK(record.is_null() || record.is_object());
  if (!record.is_null()) {
    // What the sender hands the database: never an exception, whatever the bytes.
    const std::string sent =
        record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    FUZZ_CHECK(!sent.empty() && sent.front() == '{');
  }
  if (csv) {
    const auto cells = SplitCsvRow(text);
    if (cells && cells->size() == names.size()) {
      FUZZ_CHECK(!record.is_null());
      for (const std::string& name : names) FUZZ_CHECK(record.contains(name));
    }
    if (cells) {
      std::string again;
      for (size_t i = 0; i < cells->size(); ++i) again += (i > 0 ? "," : "") + CsvCell((*cells)[i]);
      const auto resplit = SplitCsvRow(again);
      FUZZ_CHECK(resplit && *resplit == *cells);
    }
  }
  return 0;
}
