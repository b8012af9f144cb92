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
    const size_t seen = observer.Received().size();
    ASSERT_TRUE(observer.WaitForBytes(seen + 3)) << cycle;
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
  // Only what the device sent, and no line lost on the way.
  for (const LineEvent& e : observer.Events()) {
    ASSERT_EQ(e.lost, -1) << e;
    ASSERT_FALSE(e.bytes.empty());
    ASSERT_EQ(e.bytes.find_first_not_of("0123456789"), std::string::npos) << e;
  }
}

}  // namespace
