// The whole dialog core in virtual time: the input is a script of device
// bytes (raw, or well-formed replies with fuzzed fields), timer ticks and the
// user's actions. The port is never open (the ports folder names no
// terminal), so sends fail as they would on a vanished device. Properties:
// every frame the dialog queues decodes and fits the send buffer, a page
// answer carries the image's bytes, the receive state stays in its buffer,
// the status line stays bounded, and once the script ends every timer stops
// within the limits: no run hangs.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzDialog.h"
#include "programming/Timers.h"
#include "protocol/FrameCodec.h"
#include "protocol/Messages.h"
#include "serial/SerialPort.h"

namespace {

const char* const kIdentities[] = {"ATMega32  VANTO", "ATMega32 VANTO2", "DSP28     VANTO", ""};

// The 64 data bytes a page answer must carry for (page, half).
uint8_t ExpectedByte(const DecodedImage* image, int position) {
  return position <= 0x3FFFF && image != nullptr ? image->bytes[static_cast<size_t>(position)]
                                                 : 0xFF;
}

void CheckQueuedFrame(const CVelProgrammerDlg& dlg, const uint8_t* bytes, int count) {
  FUZZ_CHECK(count > 0 && count <= 512);
  LinkFrame frame{};
  if (count > 1 && bytes[0] == ':' && bytes[1] == ':') {
    FUZZ_CHECK(bytes[count - 1] == ';');
    FUZZ_CHECK(DecodeAsciiFrame(bytes, count - 3, frame) == FRAME_OK);
    return;
  }
  const size_t skip = bytes[0] == ':' ? PREFIX_HEADER_SIZE : 0;
  FUZZ_CHECK(static_cast<size_t>(count) > skip);
  FUZZ_CHECK(DecodeBinaryFrame(bytes + skip, static_cast<size_t>(count) - skip, frame,
                               ANY_DESTINATION) == FRAME_OK);
  PageData page{};
  if (!ReadPageData(frame, page) || page.page == PAGE_END_MARKER) return;
  const int base = page.page * 128 + page.half * PAGE_DATA_BYTES;
  for (int i = 0; i < PAGE_DATA_BYTES; ++i)
    FUZZ_CHECK(page.data[i] == ExpectedByte(dlg.Run().Image(), base + i));
}

void FeedBinary(FuzzDialog& d, const LinkFrame& frame) {
  uint8_t bytes[MAX_BINARY_FRAME];
  const size_t n = EncodeBinaryFrame(frame, bytes);
  for (size_t i = 0; i < n; ++i) d.dlg.OnSerialRxChar(bytes[i]);
}

void FeedAscii(FuzzDialog& d, const LinkFrame& frame) {
  char text[MAX_ASCII_FRAME];
  const size_t n = EncodeAsciiFrame(frame, text);
  for (size_t i = 0; i < n; ++i) d.dlg.OnSerialRxChar(static_cast<uint8_t>(text[i]));
}

enum Op {
  OP_BYTES,
  OP_MODE_REPLY,
  OP_PAGE_REQUEST,
  OP_MODE_REQUEST,
  OP_STATUS_REPORT,
  OP_IO_REPORT,
  OP_TIME,
  OP_START,
  OP_STATUS,
  OP_AUTO_UPDATE,
  OP_TARGET,
  OP_ADDRESS,
  OP_CHOOSE_PORT,
  OP_LINE_ERROR,
  OP_COUNT
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // COM1 maps to nothing, COM2 to a device that is no terminal: the serial
  // layer refuses both, and no real port is ever touched.
  char dir[] = "/tmp/qx4400-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  std::filesystem::create_symlink("/dev/null", std::string(dir) + "/COM2");
  setenv("QX4400_PORTS_DIR", dir, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  FuzzDialog d;
  d.timers.onFire = [&d](unsigned id) { d.dlg.OnTimer(id); };
  auto* port = dynamic_cast<CSerialPort*>(&d.dlg.Link());
  FUZZ_CHECK(port != nullptr);
  port->SetQueueMonitor(
      [&d](const uint8_t* bytes, int count) { CheckQueuedFrame(d.dlg, bytes, count); });
  // Start-up without its port listing: probing 256 names per input would
  // slow the search tenfold, and the list is replaced here anyway.
  d.dlg.UpdateData(false);
  d.view.ComboAdd("COM1");
  d.view.ComboAdd("COM2");

  while (input.remaining_bytes() > 0) {
    const uint8_t address = input.ConsumeIntegral<uint8_t>();
    switch (input.ConsumeIntegralInRange<int>(0, OP_COUNT - 1)) {
      case OP_BYTES:
        for (uint8_t byte : input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange(1, 64)))
          d.dlg.OnSerialRxChar(byte);
        break;
      case OP_MODE_REPLY: {
        const int which = input.ConsumeIntegralInRange<int>(0, std::size(kIdentities));
        const std::string identity = which < static_cast<int>(std::size(kIdentities))
                                         ? std::string(kIdentities[which])
                                         : input.ConsumeRandomLengthString(130);
        FeedBinary(d, BuildModeReply(address, identity));
        break;
      }
      case OP_PAGE_REQUEST: {
        const uint16_t page = input.ConsumeIntegral<uint16_t>();
        FeedBinary(d, BuildPageRequest(address, page, input.ConsumeIntegral<uint8_t>()));
        break;
      }
      case OP_MODE_REQUEST:
        FeedBinary(d, BuildModeRequest(address));
        break;
      case OP_STATUS_REPORT: {
        StatusReport report{};
        const std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(sizeof report);
        if (!bytes.empty()) std::memcpy(&report, bytes.data(), bytes.size());
        FeedAscii(d, BuildStatusReport(address, report));
        break;
      }
      case OP_IO_REPORT:
        FeedAscii(d, BuildIoReport(address, input.ConsumeIntegral<uint8_t>()));
        break;
      case OP_TIME:
        d.timers.Advance(input.ConsumeIntegralInRange<int64_t>(0, 70000));
        break;
      case OP_START:
        // The images are decoded once per process: a Start costs little.
        d.dlg.OnBnClickedStart();
        break;
      case OP_STATUS:
        d.dlg.OnBnClickedStatus();
        break;
      case OP_AUTO_UPDATE:
        d.view.autoUpdate = address & 1;
        d.dlg.OnBnClickedAutoUpdate();
        break;
      case OP_TARGET:
        d.view.radio = address % 3 - 1;
        d.dlg.OnBnClickedTarget();
        break;
      case OP_ADDRESS:
        d.view.address = input.ConsumeRandomLengthString(12);
        d.dlg.OnEnKillfocusAddress();
        break;
      case OP_CHOOSE_PORT:
        d.view.ComboSetCurSel(address % 4 - 1);
        d.dlg.OnPortSelChange();
        break;
      case OP_LINE_ERROR:
        d.dlg.Session().OnLineLost(EIO);
        break;
      default:
        break;
    }
    d.CheckReceiveState();
    FUZZ_CHECK(d.dlg.m_strStatus.size() < 512);
    FUZZ_CHECK(d.dlg.Run().Status().size() < 512);
  }

  // Every run ends by its own limits: the longest chain is the pause, a
  // search and the DSP/ARM wait, well within ten virtual minutes.
  for (int second = 0; second < 600 && !d.timers.Running().empty(); ++second)
    d.timers.Advance(1000);
  FUZZ_CHECK(d.timers.Running().empty());
  return 0;
}
