// The firmware the dialog programs with: the built-in images or a bundle.
#include "app/VelProgrammerDlg.h"

bool CVelProgrammerDlg::SetFirmware(std::shared_ptr<const FirmwareSet> firmware) {
  return m_session.SetFirmware(std::move(firmware));
}

void CVelProgrammerDlg::LogFirmwareBanner() { m_session.LogFirmwareBanner(); }
