// A dialog with a recording view, virtual timers and a manual UI thread, new
// for every input so that a crash reproduces from its input alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "FakeView.h"
#include "FuzzCheck.h"
#include "app/VelProgrammerDlg.h"

struct FuzzDialog {
  FakeView view;
  VirtualTimers timers;
  ManualUiThread ui;
  CVelProgrammerDlg dlg{view, timers, ui};

  void CheckReceiveState() const {
    FUZZ_CHECK(dlg.m_nRxCount <= sizeof(dlg.m_rxBuffer));
    FUZZ_CHECK(dlg.m_nRxDataCount >= 0 &&
               dlg.m_nRxDataCount <= static_cast<int>(LINK_FRAME_BYTES) - 4);
  }
};

// Feeds every byte of the input to one receive path of a fresh dialog.
template <void (CVelProgrammerDlg::*ReceivePath)(uint8_t)>
int FeedReceivePath(const uint8_t* data, size_t size) {
  FuzzDialog d;
  for (size_t i = 0; i < size; ++i) {
    (d.dlg.*ReceivePath)(data[i]);
    d.CheckReceiveState();
  }
  return 0;
}
