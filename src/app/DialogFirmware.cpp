// The firmware the dialog programs with: the built-in images or a bundle.
#include <string>

#include "app/VelProgrammerDlg.h"
#include "app/resource.h"

bool CVelProgrammerDlg::SetFirmware(std::shared_ptr<const FirmwareSet> firmware) {
  if (m_runLocked || m_run.Active()) return false;
  const FirmwareSet& chosen = firmware ? *firmware : FirmwareSet::Builtin();
  if (&chosen == &m_run.Firmware()) return true;
  m_run.SetFirmware(chosen);
  m_firmwareHeld = std::move(firmware);  // the old set goes after the run forgot it
  return true;
}

void CVelProgrammerDlg::LogFirmwareBanner() {
  AppendLog(LoadResourceString(IDS_VERSIONS_TITLE));
  const FirmwareSet& firmware = m_run.Firmware();
  if (firmware.FromBundle()) {
    AppendLog(FirmwareVersionsList(firmware));
    AppendLog(FirmwareBundleLine(firmware));
  } else {
    AppendLog(LoadResourceString(IDS_VERSIONS_LIST));
    if (firmware.StandIn()) AppendLog(std::string("Built-in firmware: ") + kTextStandIn + ".");
  }
}
