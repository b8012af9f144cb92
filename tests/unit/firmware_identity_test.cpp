// OnDeviceIdentity: the device's identity reply picks the image for the stage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "firmware/Firmware.h"
#include "firmware_rig.h"

namespace {

struct IdentityCase {
  const char* name;
  std::string payload;  // after the command code; may hold NULs
  int length;           // the frame's length field; -1: command code plus payload
  int stage;
  int slot;  // 0: refused
  const char* log;
};

const IdentityCase kCases[] = {
    {"V1AtmegaStage", std::string("ATMega32  VANTO\0", 16), -1, 0, 136, "QX4400: ATMega"},
    {"V1DspStage", std::string("ATMega32  VANTO\0", 16), -1, 1, 135, "QX4400: DSP"},
    {"V2AtmegaStage", std::string("ATMega32 VANTO2\0", 16), -1, 0, 138, "QX4400 V2: ATMega"},
    {"V2ArmStage", std::string("ATMega32 VANTO2\0", 16), -1, 1, 137, "QX4400 V2: ARM"},
    {"BytesAfterNulIgnored", std::string("ATMega32 VANTO2\0junk", 20), -1, 0, 138,
     "QX4400 V2: ATMega"},
    {"NoNulCutAtPayloadEnd", "ATMega32  VANTO", -1, 0, 136, "QX4400: ATMega"},
    {"DspIdentity", std::string("DSP28     VANTO\0", 16), -1, 1, 0, "Invalid Device!"},
    {"ArmIdentity", std::string("DSP28     VANTO V2\0", 19), -1, 1, 0, "Invalid Device!"},
    {"TrailingBlank", std::string("ATMega32  VANTO \0", 17), -1, 0, 0, "Invalid Device!"},
    {"OtherCase", std::string("ATMEGA32  VANTO\0", 16), -1, 0, 0, "Invalid Device!"},
    {"NoNulWithMoreText", "ATMega32  VANTOX", -1, 0, 0, "Invalid Device!"},
    // The identity lies in the buffer, but the length ends the payload early.
    {"LengthCutsIdentity", std::string("ATMega32  VANTO\0", 16), 15, 0, 0, "Invalid Device!"},
    {"EmptyIdentity", std::string("\0", 1), -1, 0, 0, "Invalid Device!"},
    {"NoCommandCode", "", 0, 0, 0, "Invalid Device!"},
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class OnDeviceIdentity : public ::testing::TestWithParam<IdentityCase>, protected DialogRig {};

TEST_P(OnDeviceIdentity, SelectsImageOrRefuses) {
  const IdentityCase& c = GetParam();
  dlg.m_pImage = FirmwareImage(IMAGE_DSP_V1);  // as Start leaves it
  dlg.m_nImageLength = 49152;
  dlg.m_nAddress = 1;
  dlg.m_nStage = c.stage;
  dlg.m_bDeviceValid = c.slot == 0 ? 1 : 0;
  dlg.m_strStatus = "Searching";
  LinkFrame& f = dlg.m_rxFrame;
  std::memset(&f, 0xEE, sizeof f);
  f.destination = HOST_ADDRESS;
  f.source = 0x2A;
  f.type = TYPE_PROGRAM;
  f.length = static_cast<uint8_t>(c.length < 0 ? 1 + c.payload.size() : c.length);
  f.payload[0] = CMD_MODE_REPLY;
  std::memcpy(f.payload + 1, c.payload.data(), c.payload.size());

  dlg.OnDeviceIdentity();

  EXPECT_EQ(dlg.m_nAddress, 0x2A);
  EXPECT_EQ(dlg.m_wPageSize, 128);
  EXPECT_EQ(dlg.m_nImageLength, 49152);
  EXPECT_EQ(view.log, std::string("\r\n") + c.log);
  if (c.slot != 0) {
    EXPECT_EQ(dlg.m_pImage, FirmwareImage(c.slot));
    EXPECT_EQ(dlg.m_bDeviceValid, 1);
    EXPECT_EQ(dlg.m_strStatus, "Searching");
  } else {
    EXPECT_EQ(dlg.m_pImage, FirmwareImage(IMAGE_DSP_V1));
    EXPECT_EQ(dlg.m_bDeviceValid, 0);
    EXPECT_EQ(dlg.m_strStatus, "Error...");
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, OnDeviceIdentity, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
