// The dialog's firmware operations: loading a slot's text, checking its
// identity, and choosing the image from the device's identity reply.
#include <algorithm>
#include <cstring>

#include "app/VelProgrammerDlg.h"
#include "firmware/Firmware.h"
#include "firmware/HexLoader.h"

int CVelProgrammerDlg::LoadHexImage(int r) { return LoadHexText(r, BuiltinHexText(r)); }

int CVelProgrammerDlg::LoadHexText(int r, std::string_view text) {
  uint8_t* image = FirmwareImage(r);
  const size_t start = text.find(':');
  // Without a ':' (or a slot) nothing is touched.
  if (image == nullptr || start == std::string_view::npos) return HEX_NO_TEXT;
  m_pImage = image;
  const int result = ReadHexRecords(r, text.substr(start), image, m_nImageLength);
  // The page loop ends at this slot's own length, not the shared one.
  m_nSlotLength[static_cast<size_t>(r - IMAGE_DSP_V1)] = m_nImageLength;
  if (result != 0) return result;
  const int identity = CheckImageIdentity(r);
  UpdateData(false);
  return identity;
}

int CVelProgrammerDlg::CheckImageIdentity(int r) {
  return ImageCarriesIdentity(r, m_pImage, m_nImageLength) ? 0 : HEX_BAD_IDENTITY;
}

void CVelProgrammerDlg::OnDeviceIdentity() {
  m_nAddress = m_rxFrame.source;
  UpdateData(false);

  // The text follows the command code and ends at its first NUL or at the
  // end of the payload.
  const size_t payload = std::min<size_t>(m_rxFrame.length, LINK_MAX_PAYLOAD);
  const char* first = reinterpret_cast<const char*>(m_rxFrame.payload) + 1;
  const std::string_view identity =
      payload < 1 ? std::string_view{} : std::string_view(first, strnlen(first, payload - 1));

  // The ATmega identity names the generation; the stage names the processor.
  const auto* atmega = std::find_if(
      std::begin(kImageCatalogue), std::end(kImageCatalogue), [&](const ImageInfo& info) {
        return info.processor == Processor::ATmega && info.identity == identity;
      });
  m_wPageSize = 128;
  if (atmega == std::end(kImageCatalogue)) {
    m_strStatus = "Error...";
    AppendLog("Invalid Device!");
    m_bDeviceValid = 0;
  } else {
    const auto* chosen = std::find_if(
        std::begin(kImageCatalogue), std::end(kImageCatalogue), [&](const ImageInfo& info) {
          return info.generation == atmega->generation &&
                 (info.processor == Processor::ATmega) == (m_nStage == 0);
        });
    m_bDeviceValid = 1;
    m_pImage = FirmwareImage(chosen->slot);
    AppendLog(std::string(chosen->deviceLog));
  }
  UpdateData(false);
}
