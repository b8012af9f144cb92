// Temporary: replaced by the firmware work.
#include "app/VelProgrammerDlg.h"
#include "firmware/Firmware.h"
#include "firmware/HexText.h"
int HexToNumber(const char*, uint32_t*, int16_t, int8_t) { return -2; }
int HexToByte(const char*, uint8_t*, int8_t) { return -2; }
int ZeroPad(char*, int16_t) { return -3; }
const ImageInfo kImageCatalogue[4] = {};
const ImageInfo* FindImage(int) { return nullptr; }
uint8_t* FirmwareImage(int) { return nullptr; }
std::string_view BuiltinHexText(int) { return {}; }
bool WindowReads(const uint8_t*, int32_t, int32_t, int, std::string_view) { return false; }
int CVelProgrammerDlg::LoadHexImage(int) { return -8; }
int CVelProgrammerDlg::LoadHexText(int, std::string_view) { return -8; }
int CVelProgrammerDlg::CheckImageIdentity(int) { return -11; }
void CVelProgrammerDlg::OnDeviceIdentity() {}
