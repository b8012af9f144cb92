// The four HEX texts compiled into the program (generated at build time from
// resources/firmware or QX_FIRMWARE_DIR), in slot order 135..138.
#pragma once

#include <cstddef>

extern const unsigned char* const kBuiltinHexTextData[4];
extern const std::size_t kBuiltinHexTextSize[4];
