// A dialog over a recording view, for the firmware tests.
#pragma once

#include "FakeView.h"
#include "app/VelProgrammerDlg.h"

struct DialogRig {
  FakeView view;
  VirtualTimers timers;
  ManualUiThread ui;
  CVelProgrammerDlg dlg{view, timers, ui};
};
