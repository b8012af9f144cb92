// The Intel HEX record reader behind LoadHexImage, free of dialog state so
// that the build can run it on the firmware texts before embedding them.
#pragma once

#include <cstdint>
#include <string_view>

// Reads records from text, which starts at the ':' of its first record, into
// image (FIRMWARE_IMAGE_SIZE bytes) for slot (135 to 138; 135 may switch on
// word addressing). Fills image with 0xFF and sets imageLength to 0 first;
// imageLength ends as the largest record end seen, also after a failure.
// Returns 0 once the end record has been read (its identity is not checked),
// or HEX_NO_TEXT, HEX_BAD_CHECKSUM or HEX_BAD_RECORD.
int ReadHexRecords(int slot, std::string_view text, uint8_t* image, int32_t& imageLength);
