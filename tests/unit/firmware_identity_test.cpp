// OnDeviceIdentity: the device's identity reply picks the image for the stage.
// Driven on a run alone, after the search of the stage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "RunRig.h"
#include "firmware/Firmware.h"
#include "programming/RunText.h"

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

class OnDeviceIdentity : public ::testing::TestWithParam<IdentityCase>, protected RunRig {};

TEST_P(OnDeviceIdentity, SelectsImageOrRefuses) {
  const IdentityCase& c = GetParam();
  // The stage's search, as Start leaves it: the DSP image selected.
  Start({"", 1, c.stage != 0 ? Target::DspArm : Target::Atmega});
  ASSERT_EQ(static_cast<int>(run.CurrentStage()), c.stage);
  const DecodedImage* before = run.Image();
  ASSERT_EQ(before, FirmwareSet::Builtin().Find(IMAGE_DSP_V1));
  if (c.slot == 0) {
    // A device accepted earlier: the refusal must clear it.
    run.OnDeviceIdentity(BuildModeReply(9, "ATMega32  VANTO"));
    ASSERT_TRUE(run.DeviceValid());
    before = run.Image();
    sink.logs.clear();
  }
  const std::string statusBefore = run.Status();
  LinkFrame f;
  std::memset(&f, 0xEE, sizeof f);
  f.destination = HOST_ADDRESS;
  f.source = 0x2A;
  f.type = TYPE_PROGRAM;
  f.length = static_cast<uint8_t>(c.length < 0 ? 1 + c.payload.size() : c.length);
  f.payload[0] = CMD_MODE_REPLY;
  std::memcpy(f.payload + 1, c.payload.data(), c.payload.size());
  const size_t sentBefore = sink.sent.size();

  run.OnDeviceIdentity(f);

  EXPECT_EQ(run.Address(), 0x2A);
  ASSERT_FALSE(sink.addresses.empty());
  EXPECT_EQ(sink.addresses.back(), 0x2A);
  EXPECT_EQ(sink.logs, std::vector<std::string>{c.log});
  EXPECT_EQ(sink.sent.size(), sentBefore);  // the identity alone sends nothing
  EXPECT_EQ(sink.status, run.Status());
  if (c.slot != 0) {
    EXPECT_EQ(run.Image(), FirmwareSet::Builtin().Find(c.slot));
    EXPECT_EQ(run.Image()->length, FindImage(c.slot)->length);
    EXPECT_TRUE(run.DeviceValid());
    EXPECT_EQ(run.Status(), statusBefore);
  } else {
    EXPECT_EQ(run.Image(), before);
    EXPECT_FALSE(run.DeviceValid());
    EXPECT_EQ(run.Status(), kTextError);
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, OnDeviceIdentity, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
