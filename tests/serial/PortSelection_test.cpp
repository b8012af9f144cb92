// The dialog's port operations: the list at start-up, the choice, and the
// connection with its shortcut for the port that is open.
#include "FakeView.h"
#include "SerialTestSupport.h"
#include "app/VelProgrammerDlg.h"
#include "app/resource.h"

using namespace serialtest;

namespace {

class PortSelectionTest : public ::testing::Test {
 protected:
  PortSelectionTest() {
    folder.Link(1, com1.path);
    folder.Link(3, com3.path);
    folder.Link(12, com12.path);
    folder.Link(2, "/dev/nonexistent");
    view.items = {"COM CLOSED", "COM 1", "COM10"};  // the template's items
  }
  void Select(const std::string& name) {
    view.curSel = -1;
    for (size_t i = 0; i < view.items.size(); ++i)
      if (view.items[i] == name) view.curSel = static_cast<int>(i);
  }

  Watchdog watchdog{std::chrono::seconds(60)};
  PortsFolder folder;
  Pty com1, com3, com12;
  FakeView view;
  VirtualTimers timers;
  ManualUiThread ui;
  // The folder is in place before the dialog reads the map.
  CVelProgrammerDlg dlg{view, timers, ui, DialogSetup{CurrentPortMap(), nullptr, nullptr, true}};
};

TEST_F(PortSelectionTest, RefreshListsThePortsAndSelectsByCaseInsensitivePrefix) {
  struct Row {
    const char* portName;
    int result;
  };
  const Row rows[] = {{"", -1}, {"com1", 0}, {"COM3", 1}, {"com12", 2}, {"COM7", -1}};
  for (const Row& row : rows) {
    dlg.m_strPortName = row.portName;
    EXPECT_EQ(dlg.RefreshPortList(), row.result) << row.portName;
    EXPECT_EQ(view.items, (std::vector<std::string>{"COM1", "COM3", "COM12"}));
    EXPECT_EQ(view.curSel, row.result) << row.portName;
  }
}

TEST_F(PortSelectionTest, RefreshWithNoPortLeavesTheListEmpty) {
  for (int n : {1, 2, 3, 12}) folder.Unlink(n);
  EXPECT_EQ(dlg.RefreshPortList(), 0);
  EXPECT_TRUE(view.items.empty());
  EXPECT_EQ(view.curSel, -1);
}

TEST_F(PortSelectionTest, ChoosingAPortTakesItsNameAndOpensNothing) {
  dlg.RefreshPortList();
  Select("COM3");
  dlg.OnPortSelChange();
  EXPECT_EQ(dlg.m_strPortName, "COM3");
  EXPECT_EQ(dlg.Link().IsOpen(), 0);
}

TEST_F(PortSelectionTest, StartWithoutASelectionShowsTheBoxAndTouchesNoPort) {
  for (const bool listed : {false, true}) {
    view.boxes.clear();
    dlg.m_strPortName = "";
    if (listed) dlg.RefreshPortList();  // listed, none selected
    dlg.m_strPortName = "COM1";
    dlg.OnBnClickedStart();
    ASSERT_EQ(view.boxes.size(), 1u);
    EXPECT_EQ(view.boxes[0].text, "Please select a communication port.");
    EXPECT_EQ(view.boxes[0].icon, MsgIcon::Error);
    EXPECT_EQ(dlg.Link().IsOpen(), 0);
    EXPECT_EQ(dlg.m_strPortName, "COM1");
  }
}

TEST_F(PortSelectionTest, OpeningTheChosenPortKeepsAnExactMatchOpen) {
  dlg.RefreshPortList();
  Select("COM1");
  view.address = "1";  // the field the choice exchanges
  dlg.OnPortSelChange();
  EXPECT_EQ(dlg.Session().Open(dlg.m_strPortName).code, 0);
  EXPECT_EQ(dlg.m_strPortName, "COM1");
  EXPECT_EQ(dlg.Link().IsOpen(), 1);
  EXPECT_TRUE(view.boxes.empty());

  // With the name gone, only the open port can still serve it.
  folder.Unlink(1);
  EXPECT_EQ(dlg.Session().Open("COM1").code, 0);
  EXPECT_EQ(dlg.Link().IsOpen(), 1);

  // The comparison counts case: a differing name opens anew, and fails.
  EXPECT_EQ(dlg.Session().Open("com1").code, SERIAL_OPEN_FAILED);
  EXPECT_EQ(dlg.Link().IsOpen(), 0);
}

TEST_F(PortSelectionTest, APortThatCannotBeOpenedFailsQuietly) {
  view.items = {"COM2"};
  view.curSel = 0;
  view.address = "1";
  dlg.OnPortSelChange();
  EXPECT_EQ(dlg.Session().Open(dlg.m_strPortName).code, SERIAL_OPEN_FAILED);
  EXPECT_EQ(dlg.m_strPortName, "COM2");
  EXPECT_TRUE(view.boxes.empty());
}

}  // namespace
