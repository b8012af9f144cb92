// CSerialPort on pseudo-terminals: queueing, writing, the line-event
// notifications, the wake-up priorities, closing, configuration failures,
// a vanishing device and exclusive opening.
#include <sys/file.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "SerialTestSupport.h"
#include "serial/PortNames.h"
#include "serial/SerialDevice.h"

using namespace serialtest;

namespace {

class SerialPortTest : public PortFixture {
 protected:
  void CloseAndWait() {
    Close();
    ASSERT_TRUE(WaitClosed());
  }
  // The line settings of the slave, read through the master.
  termios Line() {
    termios t{};
    tcgetattr(pty.Master(), &t);
    return t;
  }
  // The state of a terminal that was hung up: cooked, echoing, editing.
  void MakeCooked() {
    termios t = Line();
    t.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST;
    tcsetattr(pty.Master(), TCSANOW, &t);
  }
};

TEST_F(SerialPortTest, QueueResultFollowsThePortState) {
  struct Row {
    const char* state;
    std::function<void()> enter;
    int expected;
  };
  const Row rows[] = {
      {"unopened", [] {}, SERIAL_NEVER_OPENED},
      {"open failed", [&] { EXPECT_EQ(Open("COM9"), SERIAL_OPEN_FAILED); }, 0},
      {"stopping",
       [&] {
         EXPECT_EQ(Open(), 0);
         Close();
       },
       0},
      {"closed",
       [&] {
         EXPECT_EQ(Open(), 0);
         CloseAndWait();
       },
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    Renew();
    row.enter();
    EXPECT_EQ(Queue("frame"), row.expected);
    const uint8_t byte = 0x55;
    int rc = 1;
    ui.Call([&] { rc = port->QueueBytes(&byte, 1); });
    EXPECT_EQ(rc, row.expected);
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(pty.SentSoFar(), "");
  }
}

TEST_F(SerialPortTest, AFrameQueuedBeforeTheWriteReplacesTheEarlierOne) {
  ThreadHold& hold = OpenHeld();
  EXPECT_EQ(Queue("AAAA"), 0);
  EXPECT_EQ(Queue("BB"), 0);
  hold.Release(0);
  EXPECT_EQ(pty.Read(2), "BB");
  CloseAndWait();
  EXPECT_EQ(pty.SentSoFar(), "");
}

TEST_F(SerialPortTest, BytesWaitingWhenAWriteBeginsAreDiscarded) {
  ThreadHold& hold = HoldAt(SerialHookPoint::BeforeSendPurge);
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(Queue("Q"), 0);
  ASSERT_TRUE(hold.WaitHeld());
  pty.Write("xyz");
  hold.Release(3);
  EXPECT_EQ(pty.Read(1), "Q");
  pty.Write("k");
  ASSERT_TRUE(owner.WaitForNotes(2));
  CloseAndWait();
  EXPECT_EQ(owner.Notes(), Wake("k"));
}

// A program that ends after its last frame waits on SendQueued; a frame that
// no thread will write must not keep it waiting.
TEST_F(SerialPortTest, AQueuedFrameIsUnsentUntilTheThreadHasWrittenIt) {
  auto sendQueued = [&] {
    int queued = -1;
    ui.Call([&] { queued = port->SendQueued(); });
    return queued;
  };
  ThreadHold& hold = HoldAt(SerialHookPoint::BeforeSendPurge);
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(sendQueued(), 0);
  EXPECT_EQ(Queue("Q"), 0);
  ASSERT_TRUE(hold.WaitHeld());
  EXPECT_EQ(sendQueued(), 1);
  hold.Release(0);
  EXPECT_EQ(pty.Read(1), "Q");
  EXPECT_EQ(sendQueued(), 0);

  CloseAndWait();
  EXPECT_EQ(Queue("R"), 0);
  EXPECT_EQ(sendQueued(), 0);
  // Nor does a frame left from before an opening.
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(sendQueued(), 0);
  CloseAndWait();
  EXPECT_EQ(pty.SentSoFar(), "");
}

// A turnaround is counted for a write that answers bytes read, once per
// answer; a frame sent unasked (a search, a resend) counts none.
TEST_F(SerialPortTest, TurnaroundsCountOnlyAnswersToWhatWasRead) {
  const auto turnarounds = [&] {
    std::vector<float> taken;
    ui.Call([&] { taken = port->Turnarounds(); });
    return taken;
  };
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(Queue("S"), 0);
  EXPECT_EQ(pty.Read(1), "S");
  EXPECT_TRUE(turnarounds().empty());

  pty.Write("req");
  ASSERT_TRUE(owner.WaitForNotes(Wake("req").size()));
  EXPECT_EQ(Queue("A"), 0);
  EXPECT_EQ(pty.Read(1), "A");
  EXPECT_EQ(Queue("B"), 0);
  EXPECT_EQ(pty.Read(1), "B");
  const std::vector<float> taken = turnarounds();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_GE(taken[0], 0.0f);

  ui.Call([&] { port->ResetTurnarounds(); });
  EXPECT_TRUE(turnarounds().empty());
  CloseAndWait();
}

TEST_F(SerialPortTest, EachLineEventWakeSendsTheMasksNotificationsBeforeTheBytes) {
  const Note cts = Cts(), rxflag{WM_SERIAL_RXFLAG, 0, 1}, brk{WM_SERIAL_BREAK, 0, 1},
             err{WM_SERIAL_ERROR, 0, 1}, ring{WM_SERIAL_RING, 0, 1};
  struct Row {
    uint32_t mask;
    std::vector<Note> perWake;
  };
  const Row rows[] = {
      {EV_RXCHAR | EV_CTS, {cts}},
      {EV_RXCHAR | EV_RXFLAG | EV_CTS | EV_BREAK | EV_ERR | EV_RING, {cts, rxflag, brk, err, ring}},
      {EV_RXCHAR, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mask);
    Renew();
    owner.Clear();
    ThreadHold& hold = OpenHeld(row.mask);
    pty.Write(std::string("A\xff\0", 3));
    hold.Release(3);
    std::vector<Note> expected = row.perWake;
    for (uint8_t b : {0x41, 0xFF, 0x00}) expected.push_back(Rx(b));
    ASSERT_TRUE(hold.WaitPasses(2));
    // A byte that comes once the thread waits again is a wake of its own.
    pty.Write("\x80");
    expected.insert(expected.end(), row.perWake.begin(), row.perWake.end());
    expected.push_back(Rx(0x80));
    ASSERT_TRUE(owner.WaitForNotes(expected.size()));
    CloseAndWait();
    EXPECT_EQ(owner.Notes(), expected);
  }
}

TEST_F(SerialPortTest, StopRaisedWithWaitingBytesEndsTheThreadWithoutReading) {
  ThreadHold& hold = OpenHeld();
  pty.Write("abc");
  Close();
  hold.Release(3);
  ASSERT_TRUE(WaitClosed());
  EXPECT_TRUE(owner.Notes().empty());
}

TEST_F(SerialPortTest, WaitingBytesAreDeliveredBeforeAQueuedFrameIsWritten) {
  ThreadHold& hold = OpenHeld();
  pty.Write("abc");
  EXPECT_EQ(Queue("Q"), 0);
  hold.Release(3);
  // Had the write gone first, its purge would have discarded the bytes.
  EXPECT_EQ(pty.Read(1), "Q");
  ASSERT_TRUE(owner.WaitForNotes(4));
  CloseAndWait();
  EXPECT_EQ(owner.Notes(), Wake("abc"));
}

TEST_F(SerialPortTest, CloseFromAByteHandlerStillDeliversTheWaitingBytes) {
  owner.onMessage = [&](const Note& n) {
    if (n == Rx('a')) port->Close();
  };
  ThreadHold& hold = OpenHeld();
  pty.Write("abcd");
  hold.Release(4);
  ASSERT_TRUE(WaitClosed());
  EXPECT_EQ(owner.Notes(), Wake("abcd"));
}

TEST_F(SerialPortTest, AFailedConfigurationStepIsShownAndTheOpeningGoesOn) {
  struct Row {
    uint32_t mask;
    int baud;
    const char* step;
  };
  const Row rows[] = {
      {0x10000, 115200, "SetCommMask()"},
      {9, 12345, "BuildCommDCB()"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    Renew();
    owner.Clear();
    MakeCooked();
    EXPECT_EQ(Open("COM1", row.mask, row.baud), 0);
    EXPECT_EQ(port->IsOpen(), 1);
    const std::vector<Box> boxes = owner.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, std::string("WARNING:  ") + row.step +
                                 " Failed with the following error: \nInvalid argument\nPort: 1\n");
    EXPECT_EQ(boxes[0].caption, "Application Error");
    // The steps after the failed one were skipped: the line is still cooked.
    EXPECT_NE(Line().c_lflag & ICANON, 0u);
    CloseAndWait();
  }
}

// A timer of an earlier run may fire inside the warning box and queue a
// frame on the port being opened: the box must not be shown under the port's
// lock, or the UI thread hangs for good (the watchdog ends the test then).
TEST_F(SerialPortTest, AFrameQueuedFromTheWarningBoxDoesNotHangTheOpening) {
  int queued = -1;
  owner.onBox = [&] { queued = port->QueueString("late"); };
  EXPECT_EQ(Open("COM1", 9, 12345), 0);
  EXPECT_EQ(owner.Boxes().size(), 1u);
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(port->IsOpen(), 1);
  CloseAndWait();
}

TEST_F(SerialPortTest, ATerminalThatWasHungUpNeitherEchoesNorEditsAfterOpening) {
  MakeCooked();
  pty.Write("ab\x7f");  // half a line, edited, before the port opens
  EXPECT_EQ(pty.Read(5), "ab\b \b");
  ThreadHold& hold = OpenHeld();
  EXPECT_TRUE(owner.Boxes().empty());
  EXPECT_EQ(port->ModeText(), "baud=115200 parity=N data=8 stop=1");
  const termios t = Line();
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD), CS8 | CLOCAL | CREAD);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));

  const std::string bytes = "\r\x7f\x15\x03Z\n";
  pty.Write(bytes);
  hold.Release(static_cast<int>(bytes.size()));
  ASSERT_TRUE(owner.WaitForNotes(bytes.size() + 1));
  CloseAndWait();
  EXPECT_EQ(owner.Notes(), Wake(bytes));  // the old half line is gone
  EXPECT_EQ(pty.SentSoFar(), "");         // nothing echoed
}

TEST_F(SerialPortTest, AVanishedDeviceEndsTheThreadWithAnErrorAndTheNextOpenWorks) {
  ASSERT_EQ(Open(), 0);
  pty.CloseMaster();
  ASSERT_TRUE(owner.WaitForNotes(1));
  ASSERT_TRUE(WaitClosed());
  EXPECT_EQ(owner.Notes(), std::vector<Note>{DeviceError()});

  Pty next;
  folder.Link(1, next.path);
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(Queue("Q"), 0);
  EXPECT_EQ(next.Read(1), "Q");
  CloseAndWait();
  EXPECT_EQ(owner.Notes(), std::vector<Note>{DeviceError()});
}

TEST_F(SerialPortTest, OpenOrDestructionOnTheUiThreadAbandonsANotificationInFlight) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destruction" : "open");
    Renew();
    owner.Clear();
    ThreadHold& hold = OpenHeld();
    const int rings = owner.rings;
    int rc = 1;
    ui.Call([&] {
      pty.Write("x");
      hold.Release(1);
      // The thread now waits for this very thread to take its notification.
      EXPECT_TRUE(Eventually([&] { return owner.rings > rings; }));
      if (destroy) {
        owner.live.erase(port.get());
        port.reset();
      } else {
        rc = port->Open(&owner, "COM1", 115200, 'N', 8, 1, 9, 512);
      }
    });
    if (destroy) continue;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Queue("Q"), 0);  // the new thread runs
    EXPECT_EQ(pty.Read(1), "Q");
    CloseAndWait();
    // The abandoned notification is never delivered, not even by its ring.
    EXPECT_TRUE(owner.Notes().empty());
  }
}

TEST_F(SerialPortTest, ASecondOpeningInThisProcessIsRefused) {
  ThreadHold& hold = OpenHeld();
  CSerialPort second(CurrentPortMap());
  EXPECT_EQ(second.Open(&owner, "COM1", 115200, 'N', 8, 1, 9, 512), SERIAL_OPEN_FAILED);
  EXPECT_EQ(second.IsOpen(), 0);
  pty.Write("k");  // the first opening is untouched
  hold.Release(1);
  ASSERT_TRUE(owner.WaitForNotes(2));
  EXPECT_EQ(owner.Notes(), Wake("k"));
}

// Another program holds the device: it is neither opened nor listed. The
// flock-only holder is what root meets, since TIOCEXCL does not stop root.
TEST_F(SerialPortTest, ADeviceHeldByAnotherProcessIsRefusedAndNotListed) {
  for (const bool flockOnly : {false, true}) {
    SCOPED_TRACE(flockOnly ? "flock only" : "as this program opens");
    const std::string path = pty.path;
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fd = -1;
      if (flockOnly) {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) fd = -1;
      } else {
        fd = OpenDevice(path.c_str());
      }
      const char held = fd >= 0 ? 1 : 0;
      char go = 0;
      if (write(fromChild[1], &held, 1) != 1 || read(toChild[0], &go, 1) != 1) _exit(2);
      if (fd >= 0) CloseDevice(fd);
      _exit(0);
    }
    char held = 0;
    ASSERT_EQ(read(fromChild[0], &held, 1), 1);
    ASSERT_EQ(held, 1);
    EXPECT_EQ(Open(), SERIAL_OPEN_FAILED);
    EXPECT_TRUE(ListablePorts(CurrentPortMap()).empty());
    const char go = 1;
    EXPECT_EQ(write(toChild[1], &go, 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
    EXPECT_EQ(Open(), 0);  // free again
    CloseAndWait();
  }
}

// --- the drain before the purge --------------------------------------------

// A probe that reports the output queue from a script, one value a call.
struct ScriptedQueue {
  std::vector<int> queued;  // the last value repeats
  int error = 0;            // returned instead from the call at errorAt
  size_t errorAt = SIZE_MAX;
  size_t calls = 0;
  OutputQueueProbe Probe() {
    return [this](int, int& out) {
      const size_t i = calls++;
      if (i == errorAt) return error;
      out = queued[std::min(i, queued.size() - 1)];
      return 0;
    };
  }
};

TEST(WaitForOutput, WaitsForTheQueueToDrainButNoLongerThanTheFrameTakes) {
  struct Row {
    const char* name;
    ScriptedQueue queue;
    size_t bytes;
    int result;
    size_t minCalls, maxCalls;
  };
  // At 115200 baud a byte takes 86 us: 2000 bytes 174 ms, far more than a
  // few polls need even on a loaded machine; 20 bytes 1.7 ms (plus 1 ms).
  Row rows[] = {
      {"drained already", {{0}}, 20, 0, 1, 1},
      {"drains after a few polls", {{20, 12, 5, 0}}, 2000, 0, 4, 4},
      {"never drains: gives up", {{20}}, 20, 0, 1, 200},
      {"nothing was written: no probe", {{20}}, 0, 0, 0, 0},
      {"the device failed", {{20, 20}, EIO, 1}, 2000, EIO, 2, 2},
      {"failed at once", {{0}, ENXIO, 0}, 20, ENXIO, 1, 1},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(WaitForOutput(-1, row.bytes, B115200, row.queue.Probe()), row.result);
    EXPECT_GE(row.queue.calls, row.minCalls);
    EXPECT_LE(row.queue.calls, row.maxCalls);
  }
}

// On a pseudo-terminal the output queue reads 0: a write is never held up.
TEST_F(SerialPortTest, APseudoTerminalsOutputQueueReadsEmpty) {
  ASSERT_EQ(Open(), 0);
  int queued = -1;
  const int fd = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(OutputQueued(fd, queued), 0);
  EXPECT_EQ(queued, 0);
  close(fd);
  EXPECT_EQ(OutputQueued(-1, queued), EBADF);
  CloseAndWait();
}

}  // namespace
