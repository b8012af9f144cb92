// CheckConnInfo on arbitrary text, as --database takes it, and on the same
// text with a password spliced in, in any of libpq's spellings: a string
// libpq reads with a password is refused, the password never appears in the
// answer, and the answer is one line with no control character.
#include <libpq-fe.h>

#include <string>

#include "FuzzCheck.h"
#include "records/Database.h"

namespace {

constexpr const char* kSecret = "Zq7pw0rdQx";

// libpq's own reading: true with the password it finds, false when it finds
// none or cannot read the string.
bool LibpqPassword(const std::string& conninfo, std::string& password) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  PQfreemem(error);
  if (options == nullptr) return false;
  bool found = false;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option)
    if (std::string(option->keyword) == "password" && option->val != nullptr &&
        option->val[0] != '\0') {
      password = option->val;
      found = true;
    }
  PQconninfoFree(options);
  return found;
}

void Check(const std::string& conninfo) {
  const std::string answer = CheckConnInfo(conninfo);
  for (unsigned char c : answer) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
  std::string password;
  if (LibpqPassword(conninfo, password)) FUZZ_CHECK(!answer.empty());
  FUZZ_CHECK(answer.find(kSecret) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks where and how the password goes; the rest is text.
  const unsigned choice = data[0];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (text.find('\0') != std::string::npos) return 0;  // a C string on the command line
  // The secret stands only where it is spliced in as a password.
  if (text.find(kSecret) != std::string::npos) return 0;
  Check(text);
  // A keyword spelling goes anywhere in the text; a URI only opens a string,
  // with the text as its query.
  static const char* const kSpellings[] = {
      "password=%s",     "password = %s",           "password ='%s'",
      "password= '%s' ", "postgresql://u:%s@h/db?", "postgresql://h/db?password=%s&"};
  const size_t spelling = choice % 6;
  std::string spelled = kSpellings[spelling];
  spelled.replace(spelled.find("%s"), 2, kSecret);
  const bool uri = text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
  if (spelling >= 4) {
    Check(spelled + text);
  } else if (!uri) {  // in a URI, "password=" is no keyword but text of its host or path
    const size_t at = (choice / 6) % (text.size() + 1);
    Check(text.substr(0, at) + " " + spelled + " " + text.substr(at));
  }
  return 0;
}
