// Many cycles of opening a streaming device and ending the connection in
// each way the UI thread can: Close, Open over a running thread, or
// destruction. Run under ThreadSanitizer: no deadlock, no race, no leak.
#include "SerialTestSupport.h"

using namespace serialtest;

namespace {

class SerialStressTest : public PortFixture {
 protected:
  SerialStressTest() : PortFixture(std::chrono::seconds(200)) {}
  ~SerialStressTest() override {
    m_stop = true;
    if (m_device.joinable()) m_device.join();
  }
  // The device sends without pause and swallows what it is sent.
  void StartDevice() {
    m_device = std::thread([this] {
      const int master = pty.Master();
      char buf[256];
      while (!m_stop) {
        (void)!write(master, "0123456789", 10);
        while (read(master, buf, sizeof buf) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_device;
};

TEST_F(SerialStressTest, ThousandCyclesOfOpenStreamAndEnd) {
  StartDevice();
  for (int cycle = 0; cycle < 1000; ++cycle) {
    if (port->IsOpen() == 0) {
      ASSERT_EQ(Open(), 0) << cycle;
    }
    const size_t seen = owner.NoteCount();
    ASSERT_TRUE(Eventually([&] { return owner.NoteCount() >= seen + 3; })) << cycle;
    EXPECT_EQ(Queue("frame"), 0);
    switch (cycle % 3) {
      case 0:
        Close();
        ASSERT_TRUE(WaitClosed()) << cycle;
        break;
      case 1:
        ASSERT_EQ(Open(), 0) << cycle;  // over the running thread
        break;
      default:
        Renew();  // destruction of a running port
        break;
    }
  }
  Renew();
  for (const Note& n : owner.Notes()) {
    ASSERT_TRUE(n.message == WM_SERIAL_RXCHAR || n.message == WM_SERIAL_CTS) << n;
    ASSERT_EQ(n.lParam, 1);
  }
}

}  // namespace
