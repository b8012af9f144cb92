// A dialog with a recording view, virtual timers and a manual UI thread, new
// for every input so that a crash reproduces from its input alone; and the
// receive paths alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "FakeView.h"
#include "FuzzCheck.h"
#include "app/VelProgrammerDlg.h"
#include "protocol/FrameReceiver.h"
#include "serial/PortNames.h"

// The receive state stays within its buffer, and an ASCII frame's data
// within the frame.
inline void CheckReceiveState(const FrameReceiver& rx) {
  FUZZ_CHECK(rx.HeldCount() <= FrameReceiver::kBufferSize);
  FUZZ_CHECK(rx.DataCount() >= 0 && rx.DataCount() <= static_cast<int>(LINK_FRAME_BYTES) - 4);
}

struct FuzzDialog {
  FakeView view;
  VirtualTimers timers;
  ManualUiThread ui;
  // The ports folder of the environment, set before the first input.
  CVelProgrammerDlg dlg{view, timers, ui, DialogSetup{CurrentPortMap(), nullptr, nullptr, true}};

  void CheckReceiveState() const { ::CheckReceiveState(dlg.Run().Receiver()); }
};

// Feeds every byte of the input to one receive path of a fresh receiver.
template <bool (FrameReceiver::*ReceivePath)(uint8_t)>
int FeedReceivePath(const uint8_t* data, size_t size) {
  FrameReceiver rx;
  for (size_t i = 0; i < size; ++i) {
    (rx.*ReceivePath)(data[i]);
    CheckReceiveState(rx);
  }
  return 0;
}
