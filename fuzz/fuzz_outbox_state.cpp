// The sender's state file (FILE.sent), as read back by a sender: a place
// that parses writes back to one fixed width and parses to itself, and
// checked against a record file it never lets the sender start inside a
// line or past the end (half the inputs get the file's own inode, so that
// the fingerprint check runs).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "FuzzCheck.h"
#include "records/Outbox.h"

namespace {

const std::string kLines =
    "{\"unit_id\":\"a\"}\n{\"unit_id\":\"b\"}\r\n\n{\"unit_id\":\"c\"}\n{\"par";

const std::string& RecordFile() {
  static const std::string path = [] {
    char folder[] = "/tmp/qx4400-fuzz-state.XXXXXX";
    FUZZ_CHECK(mkdtemp(folder) != nullptr);
    const std::string file = std::string(folder) + "/units.jsonl";
    std::ofstream(file) << kLines;
    return file;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::optional<OutboxPlace> place = ParsePlace(text);
  if (!place) return 0;
  const std::string written = PlaceText(*place);
  FUZZ_CHECK(written.size() == PlaceText(OutboxPlace{}).size());
  const std::optional<OutboxPlace> again = ParsePlace(written);
  FUZZ_CHECK(again && again->offset == place->offset && again->inode == place->inode &&
             again->lineHash == place->lineHash);

  OutboxPlace probe = *place;
  struct stat st {};
  FUZZ_CHECK(stat(RecordFile().c_str(), &st) == 0);
  if ((data[0] & 1) != 0) probe.inode = st.st_ino;
  const PlaceCheck check = CheckPlace(RecordFile(), probe);
  FUZZ_CHECK(check.error == 0);
  FUZZ_CHECK(check.offset <= kLines.size());
  FUZZ_CHECK(check.offset == 0 || kLines[check.offset - 1] == '\n');
  FUZZ_CHECK(check.offset == 0 || check.offset == probe.offset);
  return 0;
}
