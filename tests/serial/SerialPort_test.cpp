// CSerialPort on pseudo-terminals: queueing, writing, received bytes and
// their chunks, the wake-up priorities, closing, configuration failures, a
// vanishing device and exclusive opening.
#include <sys/file.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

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

// A refused opening names the device, the step and the cause; the line
// stays closed.
TEST_F(SerialPortTest, ARefusedOpeningNamesItsStep) {
  folder.Link(2, "/nonexistent/ttyUSB9");
  struct Row {
    const char* name;
    const char* step;
    int error;
    std::string text;
  };
  const Row rows[] = {
      {"COM9", "name", ENOENT, "COM9 maps to no device: No such file or directory"},
      {"COM2", "tty class", ENOENT, "COM2 (" + folder.path + "/COM2): No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LinkResult result = OpenWith(row.name, kLoaderLine);
    EXPECT_EQ(result.code, SERIAL_OPEN_FAILED);
    EXPECT_EQ(result.step, row.step);
    EXPECT_EQ(result.error, row.error);
    EXPECT_EQ(result.text, row.text);
    EXPECT_EQ(result.warning, "");
    EXPECT_EQ(port->IsOpen(), 0);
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
  ASSERT_TRUE(observer.WaitForBytes(1));
  CloseAndWait();
  EXPECT_EQ(observer.Events(), std::vector{Chunk("k")});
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

// The end of a program waits for its last frame in the link, bounded: a
// frame the thread cannot write yet gives up at the limit; one it writes
// meanwhile ends the wait.
TEST_F(SerialPortTest, WaitingForTheLastFrameEndsWhenItIsWrittenOrAtTheLimit) {
  ThreadHold& hold = HoldAt(SerialHookPoint::BeforeSendPurge);
  ASSERT_EQ(Open(), 0);
  bool sent = false;
  ui.Call([&] { sent = port->WaitSent(std::chrono::milliseconds(0)); });
  EXPECT_TRUE(sent);  // nothing queued
  EXPECT_EQ(Queue("Q"), 0);
  ASSERT_TRUE(hold.WaitHeld());
  ui.Call([&] { sent = port->WaitSent(std::chrono::milliseconds(20)); });
  EXPECT_FALSE(sent);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hold.Release(0);
  });
  ui.Call([&] { sent = port->WaitSent(std::chrono::seconds(30)); });
  release.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(pty.Read(1), "Q");
  CloseAndWait();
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
  ASSERT_TRUE(observer.WaitForBytes(3));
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

// Binary bytes pass untouched, in order, one chunk for each read that found
// them; a byte that comes once the thread waits again is a chunk of its own.
TEST_F(SerialPortTest, ReceivedBytesArriveInOrderInTheChunksReadGave) {
  ThreadHold& hold = OpenHeld();
  pty.Write(std::string("A\xff\0", 3));
  hold.Release(3);
  ASSERT_TRUE(hold.WaitPasses(2));
  pty.Write("\x80");
  ASSERT_TRUE(observer.WaitForBytes(4));
  CloseAndWait();
  EXPECT_EQ(observer.Events(), (std::vector{Chunk(std::string("A\xff\0", 3)), Chunk("\x80")}));
}

TEST_F(SerialPortTest, StopRaisedWithWaitingBytesEndsTheThreadWithoutReading) {
  ThreadHold& hold = OpenHeld();
  pty.Write("abc");
  Close();
  hold.Release(3);
  ASSERT_TRUE(WaitClosed());
  EXPECT_TRUE(observer.Events().empty());
}

TEST_F(SerialPortTest, WaitingBytesAreDeliveredBeforeAQueuedFrameIsWritten) {
  ThreadHold& hold = OpenHeld();
  pty.Write("abc");
  EXPECT_EQ(Queue("Q"), 0);
  hold.Release(3);
  // Had the write gone first, its purge would have discarded the bytes.
  EXPECT_EQ(pty.Read(1), "Q");
  ASSERT_TRUE(observer.WaitForBytes(3));
  CloseAndWait();
  EXPECT_EQ(observer.Events(), std::vector{Chunk("abc")});
}

// While a handler runs, bytes that arrive stay with the device, unread, and
// a frame the handler queued is not yet written; once it has returned, those
// bytes are delivered first, then the frame goes out.
TEST_F(SerialPortTest, AHandlerHoldsBothReadingAndItsOwnFrameUntilItReturns) {
  ThreadHold& hold = *holds.emplace_back(std::make_unique<ThreadHold>(SerialHookPoint::BeforeWait));
  std::atomic<int> device{-1};
  ui.Call([&] {
    port->SetTestHook([&device, held = hold.Hook()](SerialHookPoint point, int fd) {
      device = fd;
      held(point, fd);
    });
  });
  bool first = true;
  observer.onBytes = [&](const std::string&) {
    if (!first) return;
    first = false;
    pty.Write("bc");
    EXPECT_TRUE(Eventually([&] { return BytesWaiting(device) == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(BytesWaiting(device), 2);
    EXPECT_EQ(port->QueueString("Q"), 0);
    pollfd written{pty.Master(), POLLIN, 0};
    EXPECT_EQ(poll(&written, 1, 20), 0);
  };
  ASSERT_EQ(Open("COM1"), 0);
  ASSERT_TRUE(hold.WaitHeld());
  pty.Write("a");
  hold.Release(1);
  EXPECT_EQ(pty.Read(1), "Q");
  ASSERT_TRUE(observer.WaitForBytes(3));
  CloseAndWait();
  EXPECT_EQ(observer.Events(), (std::vector{Chunk("a"), Chunk("bc")}));
}

// More than one read's worth waits: a Close from the handler of the first
// chunk still lets the rest through.
TEST_F(SerialPortTest, CloseFromAByteHandlerStillDeliversTheWaitingBytes) {
  std::string waiting;
  for (int i = 0; i < 700; ++i) waiting += static_cast<char>('a' + i % 26);
  bool closed = false;
  observer.onBytes = [&](const std::string&) {
    if (closed) return;
    closed = true;
    port->Close();
  };
  ThreadHold& hold = OpenHeld();
  pty.Write(waiting);
  hold.Release(static_cast<int>(waiting.size()));
  ASSERT_TRUE(WaitClosed());
  EXPECT_GE(observer.EventCount(), 2u);
  EXPECT_EQ(observer.Received(), waiting);
}

// The warning names the step and the system's text; the steps after it are
// skipped, but the line is open and runs.
TEST_F(SerialPortTest, AFailedConfigurationStepIsReportedAndTheOpeningGoesOn) {
  MakeCooked();
  const LinkResult result = OpenWith("COM1", {12345, 'N', 8, 1});
  EXPECT_TRUE(result.Ok());
  EXPECT_EQ(result.step, "BuildCommDCB()");
  EXPECT_EQ(result.warning,
            "WARNING:  BuildCommDCB() Failed with the following error: \nInvalid argument\nPort: "
            "1\n");
  EXPECT_EQ(kLineWarningCaption, std::string("Application Error"));
  EXPECT_EQ(port->IsOpen(), 1);
  EXPECT_EQ(port->ModeText(), "baud=12345 parity=N data=8 stop=1");
  // The steps after the failed one were skipped: the line is still cooked.
  EXPECT_NE(Line().c_lflag & ICANON, 0u);
  EXPECT_EQ(Queue("Q"), 0);
  EXPECT_EQ(pty.Read(1), "Q");
  CloseAndWait();
}

TEST_F(SerialPortTest, ATerminalThatWasHungUpNeitherEchoesNorEditsAfterOpening) {
  MakeCooked();
  pty.Write("ab\x7f");  // half a line, edited, before the port opens
  EXPECT_EQ(pty.Read(5), "ab\b \b");
  ThreadHold& hold = HoldAt(SerialHookPoint::BeforeWait);
  const LinkResult result = OpenWith("COM1", kLoaderLine);
  ASSERT_TRUE(result.Ok());
  EXPECT_EQ(result.step, "");
  EXPECT_EQ(result.warning, "");
  ASSERT_TRUE(hold.WaitHeld());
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
  ASSERT_TRUE(observer.WaitForBytes(bytes.size()));
  CloseAndWait();
  EXPECT_EQ(observer.Received(), bytes);  // the old half line is gone
  EXPECT_EQ(pty.SentSoFar(), "");         // nothing echoed
}

TEST_F(SerialPortTest, AVanishedDeviceEndsTheThreadWithItsErrnoAndTheNextOpenWorks) {
  ASSERT_EQ(Open(), 0);
  pty.CloseMaster();
  ASSERT_TRUE(observer.WaitForEvents(1));
  ASSERT_TRUE(WaitClosed());
  EXPECT_EQ(observer.Events(), std::vector{Lost(EIO)});
  EXPECT_EQ(port->LastError(), EIO);

  Pty next;
  folder.Link(1, next.path);
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(Queue("Q"), 0);
  EXPECT_EQ(next.Read(1), "Q");
  CloseAndWait();
  EXPECT_EQ(observer.Events(), std::vector{Lost(EIO)});  // a Close is no loss
}

TEST_F(SerialPortTest, OpenOrDestructionOnTheUiThreadAbandonsAHandOverInFlight) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destruction" : "open");
    Renew();
    observer.Clear();
    ThreadHold& hold = OpenHeld();
    const int rings = observer.rings;
    int rc = 1;
    ui.Call([&] {
      pty.Write("x");
      hold.Release(1);
      // The thread now waits for this very thread to take its bytes.
      EXPECT_TRUE(Eventually([&] { return observer.rings > rings; }));
      if (destroy) {
        observer.live.erase(port.get());
        port.reset();
      } else {
        rc = port->OpenLine(&observer, "COM1").code;
      }
    });
    if (destroy) continue;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Queue("Q"), 0);  // the new thread runs
    EXPECT_EQ(pty.Read(1), "Q");
    CloseAndWait();
    // The abandoned bytes are never delivered, not even by their ring.
    EXPECT_TRUE(observer.Events().empty());
  }
}

TEST_F(SerialPortTest, ASecondOpeningInThisProcessIsRefused) {
  ThreadHold& hold = OpenHeld();
  CSerialPort second(CurrentPortMap());
  const LinkResult refused = second.OpenLine(&observer, "COM1");
  EXPECT_EQ(refused.code, SERIAL_OPEN_FAILED);
  EXPECT_NE(refused.error, 0);
  EXPECT_EQ(refused.text, "COM1 (" + folder.path + "/COM1): " + std::strerror(refused.error));
  EXPECT_EQ(second.IsOpen(), 0);
  pty.Write("k");  // the first opening is untouched
  hold.Release(1);
  ASSERT_TRUE(observer.WaitForBytes(1));
  EXPECT_EQ(observer.Received(), "k");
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
