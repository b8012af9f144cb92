#include "firmware/BuiltinTexts.h"
#include "firmware/Firmware.h"

namespace {

// Static for the program's whole life; m_pImage points into them.
uint8_t g_images[4][FIRMWARE_IMAGE_SIZE];

int SlotIndex(int slot) {
  return slot >= IMAGE_DSP_V1 && slot <= IMAGE_ATMEGA_V2 ? slot - IMAGE_DSP_V1 : -1;
}

}  // namespace

uint8_t* FirmwareImage(int slot) {
  const int i = SlotIndex(slot);
  return i < 0 ? nullptr : g_images[i];
}

std::string_view BuiltinHexText(int slot) {
  const int i = SlotIndex(slot);
  if (i < 0) return {};
  return {reinterpret_cast<const char*>(kBuiltinHexTextData[i]), kBuiltinHexTextSize[i]};
}
