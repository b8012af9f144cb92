#include "session/AddressText.h"

#include <limits>

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

int ParseDialogInt(std::string_view text, int32_t& value) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  const char first = i < text.size() ? text[i] : '\0';
  bool negative = false;
  if (first == '+' || first == '-') {
    negative = first == '-';
    ++i;
  }
  const size_t digitsStart = i;
  int64_t magnitude = 0;
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > kLimit) return DDX_NOT_AN_INTEGER;
    ++i;
  }
  if (i == digitsStart) return DDX_NOT_AN_INTEGER;
  // The Windows check takes a zero result as "nothing converted" unless the
  // text itself starts with '0'.
  if (magnitude == 0 && first != '0') return DDX_NOT_AN_INTEGER;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i != text.size()) return DDX_NOT_AN_INTEGER;
  const int64_t signedValue = negative ? -magnitude : magnitude;
  if (signedValue > std::numeric_limits<int32_t>::max()) return DDX_NOT_AN_INTEGER;
  value = static_cast<int32_t>(signedValue);
  return 0;
}

std::optional<int> AddressFromText(std::string_view text) {
  int32_t address = 0;
  if (ParseDialogInt(text, address) != 0 || address < kAddressMin || address > kAddressMax)
    return std::nullopt;
  return address;
}
