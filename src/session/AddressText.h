// Text rules of the dialog's data exchange, free of any dialog state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

inline constexpr int DDX_NOT_AN_INTEGER = -1;

// Reads a decimal integer the way a Windows dialog's integer field does:
// blanks and tabs around it, an optional sign, at least one digit. A zero must
// be written with a leading '0' (so "+0" and "-0" are refused), and a value
// beyond 32 bits is refused. 0 and value set, or DDX_NOT_AN_INTEGER.
int ParseDialogInt(std::string_view text, int32_t& value);

// The data exchange's own message texts.
inline constexpr const char* kTextNotInteger = "Enter an integer.";
inline constexpr const char* kTextAddressRange = "Enter an integer between 0 and 255.";
inline constexpr int32_t kAddressMin = 0;
inline constexpr int32_t kAddressMax = 255;

// A device address typed as text: an integer the way the address field takes
// it, within 0..255; none otherwise.
std::optional<int> AddressFromText(std::string_view text);
