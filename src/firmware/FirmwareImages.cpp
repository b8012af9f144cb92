#include "firmware/BuiltinTexts.h"
#include "firmware/Firmware.h"
#include "firmware/FirmwareSet.h"

std::string_view BuiltinHexText(int slot) {
  if (slot < IMAGE_DSP_V1 || slot > IMAGE_ATMEGA_V2) return {};
  const int i = slot - IMAGE_DSP_V1;
  return {reinterpret_cast<const char*>(kBuiltinHexTextData[i]), kBuiltinHexTextSize[i]};
}

bool BuiltinFirmwareIsStandIn() { return QX_STANDIN_FIRMWARE != 0; }
