// The simulator's state machine on a virtual clock, driven with hand-made
// host frames: faults, refused frames, versions, pacing and options.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "SimHost.h"
#include "bundle/Bundle.h"
#include "firmware/Firmware.h"
#include "sim/PacedLine.h"
#include "sim/SimDevice.h"
#include "sim/SimOptions.h"

using namespace simhost;

namespace {

// Times in this file are microseconds of the virtual clock, so 10 * MS is ten milliseconds. The
// clock moves only when the test moves it, and no real time is waited for.
constexpr int64_t MS = 1000;
constexpr int64_t START_US = 1'000'000;

// Builds the options through the real parser, so a test states its setup in command-line words.
// argv holds pointers into args, which is a by-value parameter and so outlives the parse. A
// refused option marks the test as failed but does not stop it; the options are still returned.
SimOptions Options(std::vector<std::string> args) {
  std::vector<const char*> argv{"qx4400-sim"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  SimOptions options;
  std::string error;
  EXPECT_EQ(ParseSimOptions(static_cast<int>(argv.size()), argv.data(), options, error),
            SIM_OPTIONS_OK)
      << error;
  return options;
}

// The device with an unpaced line on a virtual clock: chunks are "written"
// when they fall due.
class DeviceRig {
 public:
  // The device gets the same START_US that `now` begins with, so both sides count from one moment.
  explicit DeviceRig(const SimOptions& options) : device(options, START_US) {}

  // Hands the bytes over at the present time without moving the clock. Collect() follows at once,
  // so an answer that is due immediately can already be had from Take(), while a later one needs
  // Wait().
  void Send(const Bytes& bytes) {
    device.OnBytes(bytes.data(), bytes.size(), now);
    Collect();
  }

  // Advances the clock in steps of 1 ms, with a shorter last step when us is no whole number of
  // milliseconds. The device thus sees its timers pass one after another instead of in one jump. A
  // chunk that falls due inside a step is delivered at the end of that step, but its frame keeps
  // the exact dueUs. Zero or a negative time does nothing.
  void Wait(int64_t us) {
    const int64_t end = now + us;
    while (now < end) {
      now = std::min(end, now + MS);
      device.OnTime(now);
      Collect();
    }
  }

  // Hands out the frames that came since the last call and leaves the store empty, so a frame is
  // seen once here. `frames` keeps the whole history for checks made afterwards.
  std::vector<DeviceFrame> Take() { return std::exchange(m_fresh, {}); }

  SimDevice device;
  int64_t now = START_US;
  std::vector<DeviceFrame> frames;
  std::vector<SimEvent> events;

 private:
  // Moves the device's output into the queue, then delivers from the front whatever is due. Only
  // the front is looked at, so chunks leave in the order the device made them: one that is due
  // waits behind an earlier one that is not. The device is told of each delivery through
  // OnChunkWritten; output or events it creates in response are picked up by the next Collect(),
  // in the next Send() or clock step.
  void Collect() {
    for (SimChunk& chunk : device.TakeOutput()) m_pending.push_back(std::move(chunk));
    for (const SimEvent& event : device.TakeEvents()) events.push_back(event);
    while (!m_pending.empty() && m_pending.front().dueUs <= now) {
      // A copy, since the erase on the next line ends the life of the front element while the
      // chunk is still needed for parsing and for OnChunkWritten.
      const SimChunk chunk = m_pending.front();
      m_pending.erase(m_pending.begin());
      const DeviceFrame frame = ParseChunk(chunk.bytes, chunk.dueUs);
      frames.push_back(frame);
      m_fresh.push_back(frame);
      device.OnChunkWritten(chunk, now);
    }
  }

  std::vector<SimChunk> m_pending;
  std::vector<DeviceFrame> m_fresh;
};

// Plays one stage like the loader: answers at once, resends its last message
// after 150 ms of silence and gives up after 25 resends.
bool RunStage(DeviceRig& rig, HostScript& host, int stage) {
  // The stage's first message does not count as a resend. Against a device that never answers, the
  // host therefore sends 1 + 25 = 26 searches, 150 ms apart.
  rig.Send(host.Start(stage));
  int silentMs = 0;
  int resends = 0;
  while (!host.Done() && resends < 25) {
    rig.Wait(10 * MS);
    bool answered = false;
    // Take() has emptied the rig's store before the loop body runs, so the frames that Send() adds
    // here go into a new list and come up in the next round.
    for (const DeviceFrame& frame : rig.Take()) {
      const Bytes reply = host.OnFrame(frame);
      if (!reply.empty()) {
        rig.Send(reply);
        answered = true;
      }
    }
    // Silence is counted from the host's last reply, in rounds of 10 ms, so the fifteenth round
    // without a reply triggers a resend. A frame that needs no reply, such as a damaged one, does
    // not reset the count.
    silentMs = answered ? 0 : silentMs + 10;
    if (silentMs >= 150) {
      rig.Send(host.Last());
      silentMs = 0;
      // Counted over the whole stage and not reset by an answer, which bounds the loop when a
      // device answers now and then but never gets to the end.
      ++resends;
    }
  }
  return host.Done();
}

// The requests of an undisturbed stage: both halves of each page below endPage, then the first
// half of endPage, which the host answers with the end marker. For endPage 3 that is (0,0) (0,1)
// (1,0) (1,1) (2,0) (2,1) (3,0), seven in all.
std::vector<PageRef> InOrder(uint16_t endPage) {
  std::vector<PageRef> refs;
  for (uint16_t page = 0; page < endPage; ++page) refs.insert(refs.end(), {{page, 0}, {page, 1}});
  refs.push_back({endPage, 0});
  return refs;
}

// Compares only as far as the image goes, since the flash may be larger; a flash smaller than the
// image counts as a mismatch.
bool Starts(const Bytes& flash, const Bytes& image) {
  return flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
}

// A full Automatic Update run of a few pages, then a status request.
struct Outcome {
  bool atmegaDone = false;
  bool dspDone = false;
  // The clock when the first search goes out; the delay case measures the first answer from here.
  int64_t searchSentUs = 0;
  // The identity the host of the first stage read; the second stage's is not kept.
  std::string identity;
  std::vector<PageRef> atmegaRequests, dspRequests;
  std::vector<DeviceFrame> frames;
  std::vector<SimEvent> events;
  SimCounts counts;
  Bytes atmegaImage, dspImage, atmegaFlash, dspFlash;

  // Counts good version reports: type 0x0D with twelve pairs, which are destination, source, type
  // and nine data bytes. A report sent unasked at the end of a run and one sent for a status
  // request look the same here.
  size_t AsciiReports() const {
    return static_cast<size_t>(
        std::count_if(frames.begin(), frames.end(), [](const DeviceFrame& f) {
          return f.ascii && f.good && f.content.size() == 12 && f.content[2] == 0x0D;
        }));
  }
  size_t BadFrames() const {
    return static_cast<size_t>(
        std::count_if(frames.begin(), frames.end(), [](const DeviceFrame& f) { return !f.good; }));
  }
  // Both stages must have reached the end marker and both flashes must hold their image; a
  // finished stage alone does not prove that the right bytes arrived.
  bool Programmed() const {
    return atmegaDone && dspDone && Starts(atmegaFlash, atmegaImage) && Starts(dspFlash, dspImage);
  }
};

constexpr uint16_t END_PAGE = 3;

Outcome FullRun(const SimOptions& options) {
  DeviceRig rig(options);
  Outcome out;
  // The two stages get different seeds and so different contents, which makes a page written to
  // the wrong processor show up in the comparison. Three pages of 128 bytes make 384 bytes each.
  out.atmegaImage = TestImage(END_PAGE * 128, 1);
  out.dspImage = TestImage(END_PAGE * 128, 2);
  out.searchSentUs = rig.now;
  // HostScript keeps a reference to the image, so the image has to be in `out` before the script
  // is made and must stay unchanged while the stage runs.
  HostScript atmega(1, out.atmegaImage, END_PAGE);
  out.atmegaDone = RunStage(rig, atmega, 0);
  rig.Wait(50 * MS);
  HostScript dsp(1, out.dspImage, END_PAGE);
  // The second stage is skipped when the first did not finish, so dspDone stays false and
  // dspRequests stays empty in the cases that break off early.
  out.dspDone = out.atmegaDone && RunStage(rig, dsp, 1);
  // Lets the device's finishing time pass before the status request, so that the report ending the
  // run and the one asked for come as separate frames.
  rig.Wait(options.finishMs * MS + 50 * MS);
  rig.Send(StatusRequest(1));
  // Longer than the 250 ms of the delay case, so even a delayed answer to the status request falls
  // inside the run.
  rig.Wait(300 * MS);
  out.identity = atmega.identity;
  out.atmegaRequests = atmega.requests;
  out.dspRequests = dsp.requests;
  out.frames = rig.frames;
  out.events = rig.events;
  out.counts = rig.device.Counts();
  out.atmegaFlash = rig.device.Flash(PROC_ATMEGA).Bytes();
  out.dspFlash = rig.device.Flash(PROC_DSP).Bytes();
  return out;
}

// One fault and its proof: args are added to the shared options of SimFaultTest, FullRun() plays
// the whole update, and check judges the Outcome.
struct FaultCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(const Outcome&)> check;
};

// What the host is asked when the device starts over after page 1: the four half pages of pages 0
// and 1, then the full order again from (0,0). With END_PAGE 3 that is 4 + 7 = 11 requests.
std::vector<PageRef> RestartedAfterPage1() {
  std::vector<PageRef> refs{{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  const std::vector<PageRef> rest = InOrder(END_PAGE);
  refs.insert(refs.end(), rest.begin(), rest.end());
  return refs;
}

// Each entry checks both that the fault happened, mostly through the device's own counters, and
// how far the run got in spite of it. The faults a resend can mend still have to end in
// Programmed(); silent, stall and hangup must leave the first stage unfinished.
const FaultCase FAULT_CASES[] = {
    {"none",
     {},
     [](const Outcome& o) {
       EXPECT_TRUE(o.Programmed());
       EXPECT_EQ(o.atmegaRequests, InOrder(END_PAGE));
       EXPECT_EQ(o.dspRequests, InOrder(END_PAGE));
       EXPECT_EQ(o.AsciiReports(), 2u);  // end of the DSP stage, status request
       EXPECT_EQ(o.counts.runs, 1u);
       EXPECT_EQ(o.BadFrames(), 0u);
     }},
    {"silent",
     {"--fault", "silent"},
     [](const Outcome& o) {
       EXPECT_TRUE(o.frames.empty());
       EXPECT_FALSE(o.atmegaDone);
       EXPECT_EQ(o.counts.search, 26u);  // the host's search and its 25 resends
       EXPECT_EQ(o.counts.silenced, o.counts.search + o.counts.statusRequest);
     }},
    {"drop",
     {"--fault", "drop=0.3"},
     [](const Outcome& o) {
       EXPECT_GT(o.counts.dropped, 0u);
       EXPECT_TRUE(o.Programmed());  // the host's resends carry the run through
     }},
    {"corrupt",
     {"--fault", "corrupt=0.2"},
     [](const Outcome& o) {
       EXPECT_GT(o.counts.corrupted, 0u);
       // Every damaged frame must fail the host's checksum or layout test, and no undamaged one
       // may, so the two counts have to agree exactly.
       EXPECT_EQ(o.BadFrames(), o.counts.corrupted);
       EXPECT_TRUE(o.Programmed());  // lost requests are asked again
     }},
    {"noise",
     {"--fault", "noise=0.5"},
     [](const Outcome& o) {
       size_t noise = 0;
       for (const DeviceFrame& f : o.frames) noise += f.noise;
       EXPECT_GT(o.counts.noiseBytes, 0u);
       // The parser counts the bytes in front of each frame as noise. Their sum must match what
       // the device says it added, and the frames behind them must still read as good.
       EXPECT_EQ(noise, o.counts.noiseBytes);
       EXPECT_EQ(o.BadFrames(), 0u);
     }},
    {"delay",
     {"--fault", "delay=250"},
     [](const Outcome& o) {
       ASSERT_FALSE(o.frames.empty());
       // The host resends after 150 ms, before this answer is due, so the run also has to get
       // through messages that reach the device twice.
       EXPECT_EQ(o.frames[0].dueUs, o.searchSentUs + 250 * MS);
       EXPECT_TRUE(o.Programmed());
     }},
    {"stall-after-page",
     {"--fault", "stall-after-page=1"},
     [](const Outcome& o) {
       EXPECT_FALSE(o.atmegaDone);
       // The list ends with (1,1): the page is answered in full, then no further request comes,
       // although the host resends its last answer 25 times.
       EXPECT_EQ(o.atmegaRequests, (std::vector<PageRef>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
       EXPECT_EQ(o.counts.stalls, 1u);
     }},
    {"hangup-after-page",
     {"--fault", "hangup-after-page=1"},
     [](const Outcome& o) {
       EXPECT_FALSE(o.atmegaDone);
       EXPECT_EQ(o.atmegaRequests.back(), (PageRef{1, 1}));
       ASSERT_FALSE(o.events.empty());
       EXPECT_EQ(o.events.back().kind, SIM_EVENT_HANGUP);
       EXPECT_TRUE(o.counts.hungUp);
       EXPECT_EQ(o.counts.statusRequest, 0u);  // deaf after the hangup
     }},
    {"no-report",
     {"--fault", "no-report"},
     [](const Outcome& o) {
       EXPECT_TRUE(o.Programmed());
       EXPECT_EQ(o.AsciiReports(), 0u);
       // The run still counts as complete; the fault holds back the report, not the end of the
       // run.
       EXPECT_EQ(o.counts.runs, 1u);
     }},
    {"identity",
     {"--fault", "identity=DSP28     VANTO"},
     [](const Outcome& o) { EXPECT_EQ(o.identity, "DSP28     VANTO"); }},
    {"mode-request",
     {"--fault", "mode-request"},
     [](const Outcome& o) {
       ASSERT_GE(o.frames.size(), 2u);
       // The device first answers the search with a mode request (0x05). The host replies to that
       // with another search, and only then comes the mode reply (0x02) with the identity.
       EXPECT_TRUE(o.frames[0].Is(0x05));
       EXPECT_TRUE(o.frames[1].Is(0x02));
       EXPECT_EQ(o.counts.modeRequests, 1u);  // the DSP/ARM search is not the run's first
       EXPECT_TRUE(o.Programmed());
     }},
    {"restart-after-page",
     {"--fault", "restart-after-page=1"},
     [](const Outcome& o) {
       EXPECT_EQ(o.atmegaRequests, RestartedAfterPage1());
       EXPECT_EQ(o.dspRequests, RestartedAfterPage1());
       // One restart in each of the two stages.
       EXPECT_EQ(o.counts.restarts, 2u);
       EXPECT_TRUE(o.Programmed());
     }},
};

// GoogleTest finds this by the argument's type and prints the case's name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SimFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(SimFaultTest, DoesWhatItSays) {
  // Options shared by the cases. The fixed seed makes the random faults (drop, corrupt, noise)
  // fall the same way in every run. The case's own words come after these, so they would win over
  // a shared value, as a later option overrides an earlier one.
  std::vector<std::string> args{"--finish-ms", "100", "--seed", "7"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  GetParam().check(FullRun(Options(args)));
}

INSTANTIATE_TEST_SUITE_P(Faults, SimFaultTest, testing::ValuesIn(FAULT_CASES),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           // GoogleTest accepts only letters, digits and underscores in such
                           // names, so "stall-after-page" becomes "stall_after_page".
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The host sends the end marker once and then falls silent, so a device
// whose answer was lost on the line must ask again by itself, or the stage
// never ends while the loader goes on to the next. It asks a few times.
TEST(SimLostAnswer, TheDeviceAsksAgainWhenTheHostSaysNothingMore) {
  // Plays the stage by hand instead of through RunStage(), which would send the end marker and
  // resend it on silence; here the marker has to be kept back.
  DeviceRig rig(Options({"--finish-ms", "100"}));
  const Bytes image = TestImage(END_PAGE * 128, 1);
  HostScript host(1, image, END_PAGE);
  rig.Send(host.Start(0));
  Bytes endMarker;
  while (endMarker.empty()) {  // every answer but the end marker arrives
    rig.Wait(MS);
    for (const DeviceFrame& frame : rig.Take()) {
      const Bytes reply = host.OnFrame(frame);
      // Done() turns true while OnFrame() builds the answer to the request for END_PAGE, so this
      // reply is the end marker. It is stored and not sent, which also ends the outer loop.
      if (host.Done())
        endMarker = reply;
      else if (!reply.empty())
        rig.Send(reply);
    }
  }
  // Counts over the whole history, not just fresh frames. Bytes 6 and 7 of a page request are the
  // page number, low byte first, so page 3 reads 3, 0.
  auto requestsForTheEnd = [&] {
    return std::count_if(rig.frames.begin(), rig.frames.end(), [](const DeviceFrame& f) {
      return f.Is(0x04) && f.content[6] == END_PAGE && f.content[7] == 0;
    });
  };
  ASSERT_EQ(requestsForTheEnd(), 1);
  rig.Wait(250 * MS);  // longer than the host's own resend period
  EXPECT_EQ(requestsForTheEnd(), 1);
  // Brings the silence to 350 ms. The first repeat must therefore fall after 250 ms and no later
  // than 350 ms.
  rig.Wait(100 * MS);
  EXPECT_EQ(requestsForTheEnd(), 2);
  rig.Wait(2000 * MS);
  // The original request and a limited number of repeats. The long wait leaves room for more, so
  // an exact match shows that the device stops asking.
  EXPECT_EQ(requestsForTheEnd(), 1 + SIM_REQUEST_RETRIES);

  // The marker must still be taken after the last repeat: the device has stopped asking but not
  // left the stage.
  rig.Send(endMarker);
  EXPECT_EQ(rig.device.Counts().stagesCompleted[PROC_ATMEGA], 1u);
}

// A device that answers, mid-run, as a device the host must refuse: after
// the refused identity it keeps quiet until the next search, and the next
// run goes the same way.
struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
  int stage;
  // The exact requests the host gets before the refused identity; empty when the refusal comes in
  // answer to the handshake itself.
  std::vector<PageRef> requests;  // answered before the refusal
  std::string refused;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class SimRefusalTest : public testing::TestWithParam<RefusalCase> {};

// Takes the identities from the mode replies (0x02) in the order sent. The text starts after the
// six bytes up to the command and loses its last byte, the terminating zero, so it compares with
// plain strings.
std::vector<std::string> IdentitiesSent(const std::vector<DeviceFrame>& frames) {
  std::vector<std::string> identities;
  for (const DeviceFrame& f : frames) {
    if (f.Is(0x02)) identities.emplace_back(f.content.begin() + 6, f.content.end() - 1);
  }
  return identities;
}

TEST_P(SimRefusalTest, SendsTheRefusedIdentityThenKeepsQuietUntilTheNextSearch) {
  const RefusalCase& c = GetParam();
  DeviceRig rig(Options(c.args));
  const Bytes image = TestImage(END_PAGE * 128, 3);
  // Read before the first run, so it is the identity that the first search of each run must be
  // answered with, before the refused one follows.
  const std::string own = rig.device.Identity();
  for (uint64_t run = 1; run <= 2; ++run) {
    // The script answers the refused identity with its handshake and then
    // resends that 25 times: all of it unanswered.
    const size_t first = rig.frames.size();
    // A new script for each run, so its requests and identity start empty, while the device and
    // its counters carry on from the run before.
    HostScript host(1, image, END_PAGE);
    EXPECT_FALSE(RunStage(rig, host, c.stage));
    EXPECT_EQ(host.requests, c.requests);
    EXPECT_EQ(host.identity, c.refused);
    rig.Send(StatusRequest(1));
    rig.Wait(300 * MS);
    const std::vector<DeviceFrame> frames(rig.frames.begin() + static_cast<ptrdiff_t>(first),
                                          rig.frames.end());
    EXPECT_EQ(IdentitiesSent(frames), (std::vector<std::string>{own, c.refused}));
    // One frame for the device's own identity, one for the refused one and one for each request: 2
    // + 4 = 6 for after_page_atmega, 2 for at_ack.
    EXPECT_EQ(frames.size(), 2 + c.requests.size());  // nothing after the refusal
    const SimCounts& counts = rig.device.Counts();
    EXPECT_EQ(counts.refusals, run);
    // The counters add up over the runs, so this is 27 after the first and 54 after the second.
    EXPECT_EQ(counts.ignoredRefused, run * 27);  // handshake, 25 resends, status request
    EXPECT_EQ(counts.stagesCompleted[PROC_ATMEGA] + counts.stagesCompleted[PROC_DSP] +
                  counts.stagesCompleted[PROC_ARM],
              0u);
    EXPECT_EQ(counts.runs, 0u);  // a refused run is not a complete one
    ASSERT_FALSE(rig.events.empty());
    EXPECT_EQ(rig.events.back().kind, SIM_EVENT_RUN_REFUSED);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SimRefusalTest,
    testing::Values(
        RefusalCase{"after_page_atmega",
                    {"--fault", "refuse-identity-after-page=1"},
                    0,
                    {{0, 0}, {0, 1}, {1, 0}, {1, 1}},
                    "UNKNOWN DEVICE"},
        // Another generation's identity, in the ARM stage.
        RefusalCase{"after_page_arm",
                    {"--generation", "2", "--fault", "refuse-identity-after-page=0", "--fault",
                     "refused-identity=ATMega32  VANTO"},
                    1,
                    {{0, 0}, {0, 1}},
                    "ATMega32  VANTO"},
        RefusalCase{"at_ack", {"--fault", "refuse-identity-at-handshake"}, 0, {}, "UNKNOWN DEVICE"},
        RefusalCase{"at_program_mode",
                    {"--fault", "refuse-identity-at-handshake", "--fault", "refused-identity="},
                    1,
                    {},
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A fixture: no unit for --absent-ms, then a unit that answers until its run
// has ended and --present-ms more, then none again, then the next unit. The
// faults apply to the units --fault-units names.
TEST(SimFixture, UnitsComeAndGoAroundTheirRuns) {
  // Only the second unit carries the identity fault, so the identity tells which unit is present.
  // The waits below aim within a millisecond or two of each change, to pin the moment and not just
  // the order.
  DeviceRig rig(Options({"--absent-ms", "500", "--present-ms", "200", "--finish-ms", "10",
                         "--fault", "identity=SECOND UNIT", "--fault-units", "2"}));
  // Sends a search and gives the device 1 ms, so each call also moves the clock by 1 ms; the waits
  // around the calls allow for that. True only when exactly one frame came back and it is a mode
  // reply.
  auto answersSearch = [&rig] {
    rig.Send(Search(1));
    rig.Wait(MS);
    const std::vector<DeviceFrame> frames = rig.Take();
    return frames.size() == 1 && frames[0].Is(0x02);
  };
  EXPECT_FALSE(rig.device.Present());
  EXPECT_FALSE(answersSearch());
  // The call before used 1 ms, so this ends at 499 ms. The next search is sent there and must be
  // ignored; the clock then stands at 500 ms, and one more step shows the unit present.
  rig.Wait(498 * MS);
  EXPECT_FALSE(answersSearch());
  rig.Wait(MS);
  EXPECT_TRUE(rig.device.Present());
  EXPECT_EQ(rig.device.Identity(), "ATMega32  VANTO");

  const Bytes image = TestImage(END_PAGE * 128, 4);
  HostScript host(1, image, END_PAGE);
  ASSERT_TRUE(RunStage(rig, host, 1));
  rig.Wait(20 * MS);
  const std::vector<DeviceFrame> frames = rig.Take();
  ASSERT_FALSE(frames.empty());
  ASSERT_TRUE(frames.back().ascii);  // the report ends the run
  // The unit's remaining time counts from the report's due time. The clock is already past it, as
  // the wait above runs on to its end, so the next wait is worked out from this value and not from
  // `now`.
  const int64_t runEndUs = frames.back().dueUs;
  EXPECT_EQ(rig.device.Counts().runs, 1u);

  // Puts the clock at 198 ms after the end of the run. The search there is still answered and ends
  // at 199 ms; one more millisecond makes the 200 ms of --present-ms, and the unit is gone.
  rig.Wait(runEndUs + 198 * MS - rig.now);
  EXPECT_TRUE(answersSearch());
  rig.Wait(MS);
  EXPECT_FALSE(rig.device.Present());
  EXPECT_FALSE(answersSearch());
  rig.Send(StatusRequest(1));
  // The unanswered search took the clock to 201 ms after the run's end, so this reaches 698 ms,
  // still without a unit. Two more milliseconds make 700 ms, which is 200 present and 500 absent,
  // and the next unit is there.
  rig.Wait(497 * MS);
  EXPECT_TRUE(rig.Take().empty());
  rig.Wait(2 * MS);
  ASSERT_TRUE(rig.device.Present());
  EXPECT_EQ(rig.device.Identity(), "SECOND UNIT");
  EXPECT_TRUE(answersSearch());

  const SimCounts& counts = rig.device.Counts();
  EXPECT_EQ(counts.unitsArrived, 2u);
  EXPECT_EQ(counts.unitsLeft, 1u);
  EXPECT_EQ(counts.ignoredAbsent, 4u);  // three searches and the status request
  std::vector<SimEventKind> units;
  for (const SimEvent& e : rig.events) {
    // Stage ends are left out, so that the list shows only the coming and going of units around
    // the complete run.
    if (e.kind != SIM_EVENT_STAGE_END) units.push_back(e.kind);
  }
  EXPECT_EQ(units, (std::vector<SimEventKind>{SIM_EVENT_UNIT_ARRIVED, SIM_EVENT_RUN_COMPLETE,
                                              SIM_EVENT_UNIT_LEFT, SIM_EVENT_UNIT_ARRIVED}));
}

// Refused frames are counted by cause and answered with nothing; the device
// still answers a good frame after them.
struct RefusedCase {
  const char* name;
  Bytes bytes;
  // Which field of SimCounts must go up by one; a member pointer lets the table name the cause
  // without a check function for each case.
  uint64_t SimCounts::*counter;
};

// Flips one bit of the byte in front of the closing C1, which is the checksum. For Search(1) the
// content 01 F8 50 01 00 01 adds up to 14B, so 4B goes out as 4A; all else in the frame stays
// valid.
Bytes WithWrongChecksum(Bytes frame) {
  frame[frame.size() - 2] ^= 0x01;
  return frame;
}

Bytes Joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each entry is a valid message with one thing wrong. In "escape", 7D 41 decodes to 61, which is
// none of the bytes that need escaping. The right header for address 1 is ":01F85044;", so 45
// breaks its checksum. "length_field" claims one payload byte and has none. In "length_of_message"
// the length agrees with the payload, but a search has one byte, not two. The ASCII request should
// end in 52, not 53.
const RefusedCase REFUSED_CASES[] = {
    {"checksum", WithWrongChecksum(Search(1)), &SimCounts::badChecksum},
    {"escape",
     {0x3A, 0x30, 0x31, 0x46, 0x38, 0x35, 0x30, 0x34, 0x34, 0x3B,
      0xC0, 0x01, 0xF8, 0x50, 0x01, 0x00, 0x7D, 0x41, 0x4B, 0xC1},
     &SimCounts::badEscape},
    {"header_checksum",
     Joined(Bytes{':', '0', '1', 'F', '8', '5', '0', '4', '5', ';'},
            Binary({1, HOST, 0x50, 1, 0, 0x01})),
     &SimCounts::badHeader},
    {"header_missing", Binary({1, HOST, 0x50, 1, 0, 0x01}), &SimCounts::badHeader},
    {"header_other_address", Joined(Header(2), Binary({1, HOST, 0x50, 1, 0, 0x01})),
     &SimCounts::badAddress},
    {"strict_address", Search(2), &SimCounts::badAddress},
    {"source", Prefixed(1, {1, 0x07, 0x50, 1, 0, 0x01}), &SimCounts::badAddress},
    {"length_field", Binary({1, HOST, 0x21, 1, 0}), &SimCounts::badLength},
    {"length_of_message", Prefixed(1, {1, HOST, 0x50, 2, 0, 0x01, 0x00}), &SimCounts::badLength},
    {"ascii_checksum", Bytes{':', ':', '0', '1', 'F', '8', '0', 'C', '5', '3', ';'},
     &SimCounts::badChecksum},
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class SimRefusedTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(SimRefusedTest, IsCountedAndNotAnswered) {
  // With --strict-address the device answers only to address 1, which the strict_address case
  // needs: its search is well formed but meant for address 2.
  DeviceRig rig(Options({"--strict-address", "--address", "1"}));
  rig.Send(GetParam().bytes);
  rig.Wait(10 * MS);
  EXPECT_TRUE(rig.Take().empty());
  EXPECT_EQ(rig.device.Counts().*GetParam().counter, 1u);
  // Shows that the refused bytes left nothing behind in the receiver that would spoil the next
  // frame.
  rig.Send(Search(1));
  rig.Wait(10 * MS);
  const std::vector<DeviceFrame> frames = rig.Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].Is(0x02));
}

INSTANTIATE_TEST_SUITE_P(Frames, SimRefusedTest, testing::ValuesIn(REFUSED_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Images of the built-in sizes with their trailers, paged as the loader does
// it (384 pages whatever the image).
// An image whose trailer holds an identity and a version, each placed
// counting back from the image's end.
Bytes WithTrailer(size_t size, const std::string& identity, size_t identityBack,
                  const Bytes& version, size_t versionBack) {
  Bytes image = TestImage(size, static_cast<uint32_t>(size));
  std::copy(identity.begin(), identity.end(), image.end() - static_cast<ptrdiff_t>(identityBack));
  std::copy(version.begin(), version.end(), image.end() - static_cast<ptrdiff_t>(versionBack));
  return image;
}

// The 15 characters of the identity end the image, and the three version bytes stand right in
// front of them, 18 bytes from the end.
Bytes AtmegaImage() { return WithTrailer(0x7000, "ATMega32  VANTO", 15, {9, 8, 7}, 18); }
// The other way round: the identity starts 19 bytes from the end and takes 15, and the version
// with its zero fills the last four bytes.
Bytes DspImage() { return WithTrailer(0xC000, "DSP28     VANTO", 19, {6, 5, 'q', 0}, 4); }

struct VersionCase {
  int generation;
  std::vector<std::string> args;
  // Three bytes for the ATmega version, three for the DSP/ARM version with its letter last, two
  // for the voltage with the high byte first (0x1234 gives 12 34), and one for the tuning.
  Bytes expected;  // the nine data bytes of the report
};

void PrintTo(const VersionCase& c, std::ostream* os) {
  *os << "generation " << c.generation << (c.args.empty() ? "" : " forced");
}

class SimVersionTest : public testing::TestWithParam<VersionCase> {};

TEST_P(SimVersionTest, ReportTakesVersionsFromTheProgrammedTrailersUnlessForced) {
  const int generation = GetParam().generation;
  // The versions given here differ from those in the trailers, so the report shows which source
  // was used. In generation 1 both trailers win; in generation 2 the second part stays 2.2.x.
  std::vector<std::string> args{"--generation", std::to_string(generation),
                                "--versions",   "1.1.1,2.2.x",
                                "--voltage",    "0x1234",
                                "--tuning",     "200",
                                "--finish-ms",  "10"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  DeviceRig rig(Options(args));
  const Bytes atmega = AtmegaImage();
  const Bytes dsp = DspImage();
  HostScript atmegaHost(1, atmega, 384);
  ASSERT_TRUE(RunStage(rig, atmegaHost, 0));
  HostScript dspHost(1, dsp, 384);
  ASSERT_TRUE(RunStage(rig, dspHost, 1));
  // More than the 10 ms of --finish-ms, so the report that ends the run is the last frame taken.
  rig.Wait(50 * MS);

  const std::vector<DeviceFrame> frames = rig.Take();
  ASSERT_FALSE(frames.empty());
  const DeviceFrame& report = frames.back();
  ASSERT_TRUE(report.ascii && report.good);
  // The host's status request starts with two colons; the report has one, followed at once by the
  // first digit of the host's address F8.
  EXPECT_EQ(report.text.substr(0, 2), ":F");  // one colon
  EXPECT_EQ(Bytes(report.content.begin() + 3, report.content.end()), GetParam().expected);
  // A status request afterwards reports the same.
  rig.Send(StatusRequest(1));
  rig.Wait(MS);
  const std::vector<DeviceFrame> asked = rig.Take();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].content, report.content);

  // The loader pages 384 pages into every processor: what lies past the
  // flash is counted, not stored.
  const SimProcessor second = generation == 2 ? PROC_ARM : PROC_DSP;
  const SimCounts& counts = rig.device.Counts();
  // The host pages 384 pages of two halves, 768 in all. 512 of them, 64 bytes each, fill a flash
  // of 32768 bytes, and the other 256 lie beyond it.
  EXPECT_EQ(counts.halfPagesWritten[PROC_ATMEGA], 512u);
  EXPECT_EQ(counts.outOfRangeWrites[PROC_ATMEGA], 256u);
  EXPECT_EQ(counts.outOfRangeData[PROC_ATMEGA], 0u);  // the loader sends the 0xFF fill there
  EXPECT_TRUE(Starts(rig.device.Flash(PROC_ATMEGA).Bytes(), atmega));
  const Bytes& flash = rig.device.Flash(second).Bytes();
  // Runs over the flash's length, not the image's, because the ARM's flash is smaller than this
  // image and holds only its beginning.
  EXPECT_TRUE(std::equal(flash.begin(), flash.end(), dsp.begin()));
  // These half pages carry real image bytes and not fill: the image has 0xC000 bytes, of which the
  // ARM's flash takes the first 0x8000. The DSP has room for the whole image.
  EXPECT_EQ(counts.outOfRangeData[second], generation == 2 ? 256u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Generations, SimVersionTest,
    testing::Values(VersionCase{1, {}, {9, 8, 7, 6, 5, 'q', 0x12, 0x34, 200}},
                    // the ARM records no version: the DSP/ARM part is --versions'
                    VersionCase{2, {}, {9, 8, 7, 2, 2, 'x', 0x12, 0x34, 200}},
                    VersionCase{1,
                                {"--report-versions", "4.0.255,0.3.Z"},
                                {4, 0, 255, 0, 3, 'Z', 0x12, 0x34, 200}},
                    VersionCase{2,
                                {"--report-versions", "4.0.255,0.3.Z"},
                                {4, 0, 255, 0, 3, 'Z', 0x12, 0x34, 200}}));

TEST(SimPacing, LineSendsAtTheBaudRateAndInOrder) {
  // A byte takes ten bits on the line, so 1000 baud makes 100 bytes a second.
  PacedLine line(1000);  // 10 ms a byte
  line.Queue({0, {1, 2, 3}, ACCOUNT_IDLE, false});
  line.Queue({5 * MS, {4, 5}, ACCOUNT_IDLE, false});
  // A byte goes when it has crossed the line.
  EXPECT_TRUE(line.Due(10 * MS - 1).empty());
  EXPECT_EQ(line.Due(10 * MS).size(), 1u);
  // Due() only looks: the byte reported at 10 ms is among these three. Bytes leave the line
  // through Written(), which returns a value only once a chunk's last byte has gone, hence nothing
  // after two bytes and a result after the third.
  EXPECT_EQ(line.Due(30 * MS).size(), 3u);
  EXPECT_EQ(line.Written(2, 30 * MS), std::nullopt);
  EXPECT_NE(line.Written(1, 30 * MS), std::nullopt);
  // The second chunk waits until the first one's last bit has gone.
  EXPECT_EQ(line.NextDue(), 40 * MS);
  EXPECT_TRUE(line.Due(40 * MS - 1).empty());
  EXPECT_EQ(line.Due(40 * MS).size(), 1u);

  // Never batched: the loop comes back for every byte, at the moment its
  // last bit arrives, and learns how late the chunk's last byte went.
  PacedLine fast(115200);
  // At 115200 baud a byte takes 86.8 us, and the times are rounded up from the exact sum, not
  // added up from rounded bytes. The first byte is due at 87 us and the tenth at 869 (868.06
  // rounded up), so nine are due at 868.
  fast.Queue({0, Bytes(10), ACCOUNT_IDLE, false});
  EXPECT_EQ(fast.NextDue(), 87);
  EXPECT_EQ(fast.Due(868).size(), 9u);
  EXPECT_EQ(fast.Written(9, 868), std::nullopt);
  EXPECT_EQ(fast.NextDue(), 869);
  const auto last = fast.Written(1, 900);
  ASSERT_NE(last, std::nullopt);
  // The last byte was due at 869 us and was written at 900, so it is 31 us late.
  EXPECT_EQ(last->lastByteLateUs, 900 - 869);

  // A baud rate of 0 turns pacing off: the whole chunk goes at its due time.
  PacedLine unpaced(0);
  unpaced.Queue({5 * MS, {1, 2, 3}, ACCOUNT_IDLE, false});
  EXPECT_TRUE(unpaced.Due(5 * MS - 1).empty());
  EXPECT_EQ(unpaced.Due(5 * MS).size(), 3u);
}

TEST(SimPacing, DeviceAnswersWhenTheFrameHasCrossedTheWire) {
  DeviceRig rig(Options({"--baud", "1000"}));
  // The header ":01F85044;" has 10 bytes and the binary frame 9: C0, six of content, the checksum
  // and C1.
  const Bytes search = Search(1);  // 19 bytes, 190 ms at 1000 baud
  rig.Send(search);
  rig.Wait(200 * MS);
  const std::vector<DeviceFrame> frames = rig.Take();
  ASSERT_EQ(frames.size(), 1u);
  // The rig delivers a chunk at its due time and does not pace it, so this is the moment the
  // device answers: start plus the 190 ms that the request needs to arrive.
  EXPECT_EQ(frames[0].dueUs, 1'000'000 + 190 * MS);
}

TEST(SimOptionsParse, TakesEveryOptionAndFault) {
  // Mixes both ways of writing a value ("--generation=2" and "--address 0x22") and decimal with
  // hex numbers. Options that need a partner have it here: --appear-after has --link, and
  // --present-ms has --absent-ms.
  const SimOptions o = Options({"--generation=2",
                                "--address",
                                "0x22",
                                "--strict-address",
                                "--link",
                                "/tmp/x/COM3",
                                "--baud",
                                "9600",
                                "--io",
                                "0x31",
                                "--runs",
                                "2",
                                "--fault",
                                "drop=0.25",
                                "--fault",
                                "identity=A B",
                                "--fault",
                                "stall-after-page=7",
                                "--fault",
                                "mode-request",
                                "--fault",
                                "refuse-identity-after-page=9",
                                "--fault",
                                "refuse-identity-at-handshake",
                                "--fault",
                                "refused-identity=NO SUCH",
                                "--report-versions",
                                "7.8.9,1.2.k",
                                "--absent-ms",
                                "300",
                                "--present-ms",
                                "0",
                                "--fault-units",
                                "2,5",
                                "--appear-after",
                                "40"});
  EXPECT_EQ(o.generation, 2);
  EXPECT_EQ(o.address, 0x22);
  EXPECT_TRUE(o.strictAddress);
  EXPECT_EQ(o.link, "/tmp/x/COM3");
  EXPECT_EQ(o.baud, 9600);
  EXPECT_EQ(o.io, 0x31);
  EXPECT_EQ(o.runs, 2);
  EXPECT_EQ(o.faults.drop, 0.25);
  EXPECT_EQ(o.faults.identity, "A B");
  EXPECT_EQ(o.faults.stallAfterPage, 7);
  EXPECT_TRUE(o.faults.modeRequest);
  EXPECT_EQ(o.faults.refuseAfterPage, 9);
  EXPECT_TRUE(o.faults.refuseAtHandshake);
  EXPECT_EQ(o.faults.refusedIdentity, "NO SUCH");
  // Forced versions are kept apart from `versions`, with a flag that says whether they were given;
  // the generation's defaults in `versions` stay as they are.
  ASSERT_TRUE(o.reportVersionsSet);
  EXPECT_EQ(o.reportVersions.atmega[2], 9);
  EXPECT_EQ(o.reportVersions.dspLetter, 'k');
  EXPECT_EQ(o.absentMs, 300);
  EXPECT_EQ(o.presentMs, 0);
  EXPECT_EQ(o.faultUnits, (std::vector<int>{2, 5}));
  EXPECT_EQ(o.appearAfterMs, 40);
  // Parsed by itself because it cannot be combined with --absent-ms. Zero is a valid delay here,
  // as it is for --present-ms above.
  EXPECT_EQ(Options({"--replug-after-run", "0"}).replugAfterRunMs, 0);
  // The versions default to the generation's firmware.
  EXPECT_EQ(o.versions.atmega[0], 2);
  EXPECT_EQ(o.versions.dspLetter, '5');
}

TEST(SimOptionsParse, RefusesBadValues) {
  // The cases cover numbers out of range or malformed, unknown names, missing values, values given
  // to plain switches, options without the partner they need and pairs that exclude each other.
  // Units count from 1, so 0 is refused in --fault-units, as is a list that ends in a comma.
  const std::vector<std::vector<const char*>> cases = {
      {"--generation", "3"},
      {"--address", "256"},
      {"--address", "-1"},
      {"--fault", "drop=1.5"},
      {"--fault", "bogus"},
      {"--fault", "silent=1"},
      {"--fault", "delay"},
      {"--versions", "1.2,3.4.c"},
      {"--io"},
      {"--tuning", "12x"},
      {"--strict-address=1"},
      {"--what"},
      {"--report-versions", "1.2.3"},
      {"--fault", "refuse-identity-after-page"},
      {"--fault", "refuse-identity-at-handshake=1"},
      {"--absent-ms", "100", "--replug-after-run", "100"},
      {"--present-ms", "100"},
      {"--appear-after", "100"},
      {"--fault-units", "1"},
      {"--replug-after-run", "10", "--fault-units", "0"},
      {"--replug-after-run", "10", "--fault-units", "1,"},
  };
  for (const auto& args : cases) {
    std::vector<const char*> argv{"qx4400-sim"};
    argv.insert(argv.end(), args.begin(), args.end());
    // New for each case, so nothing set by one command line can carry over into the next.
    SimOptions options;
    std::string error;
    EXPECT_EQ(ParseSimOptions(static_cast<int>(argv.size()), argv.data(), options, error),
              SIM_BAD_OPTION)
        << args[0];
    EXPECT_FALSE(error.empty());
  }
}

TEST(SimOptionsParse, NamesTheMistake) {
  const struct {
    std::vector<const char*> args;
    std::string error;
  } cases[] = {
      {{"--generaton", "2"}, "unknown option --generaton; did you mean --generation?"},
      {{"--fault-unit", "1"}, "unknown option --fault-unit; did you mean --fault-units?"},
      {{"--xyzzy"}, "unknown option --xyzzy"},
      {{"--generation", "3"}, "bad value for '--generation': 3"},
      {{"--generation=0x3"}, "bad value for '--generation': 0x3"},
      {{"--fault", "bogus"}, "unknown fault 'bogus'"},
      {{"--fault", "delay"}, "fault 'delay' needs a value"},
      {{"--fault", "drop=2"}, "bad value for fault 'drop': 2"},
      {{"--io"}, "--io"},
      {{"--appear-after", "100"}, "--appear-after needs --link"},
      {{"--present-ms", "100"}, "--present-ms needs --absent-ms"},
      {{"--firmware", "/nonexistent.qxfw"}, "firmware bundle /nonexistent.qxfw: cannot read it"},
      {{"--versions", "1.5.7,2.4.c", "--firmware", "/nonexistent.qxfw"},
       "--firmware and --versions exclude each other"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"qx4400-sim"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SimOptions options;
    std::string error;
    EXPECT_EQ(ParseSimOptions(static_cast<int>(argv.size()), argv.data(), options, error),
              SIM_BAD_OPTION)
        << c.args[0];
    // Compares only the beginning of the message, up to the length of the expected text, so an
    // entry such as "--io" fixes which option is named and leaves the rest of the wording open.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
  }
}

// The device reports the versions of the bundle it is given, for its own
// generation; a bundle without that generation is refused.
TEST(SimOptionsParse, FirmwareTakesTheBundlesVersions) {
  // A writable array, because mkdtemp replaces the X characters in place with the name it made.
  char dirTemplate[] = "/tmp/qx4400-simbundle-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  BundleRequest request;
  request.out = dir + "/v2.qxfw";
  request.release = "r";
  for (int slot : {IMAGE_ATMEGA_V2, IMAGE_ARM_V2}) {
    const std::string file = dir + "/" + std::to_string(slot) + ".hex";
    // The temporary stream is destroyed at the end of this statement, which writes and closes the
    // file before MakeBundle() reads it.
    std::ofstream(file) << BuiltinHexText(slot);
    request.images.emplace_back(BundleSlotName(slot), file);
  }
  // Only the ARM image is given a version in the request; the ATmega's 2.0.1, expected below, is
  // not taken from here.
  request.versions = {{"arm-v2", "3.1.x"}};
  ASSERT_EQ(MakeBundle(request).error, "");

  const SimOptions o = Options({"--generation", "2", "--firmware", request.out});
  EXPECT_EQ(std::vector<int>(o.versions.atmega, o.versions.atmega + 3),
            (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(std::vector<int>(o.versions.dsp, o.versions.dsp + 2), (std::vector<int>{3, 1}));
  EXPECT_EQ(o.versions.dspLetter, 'x');

  // The same bundle with generation 1: it holds only the two images of generation 2, so the parser
  // must refuse it and name the file and the firmware it lacks.
  std::vector<const char*> argv{"qx4400-sim", "--generation", "1", "--firmware",
                                request.out.c_str()};
  SimOptions options;
  std::string error;
  EXPECT_EQ(ParseSimOptions(static_cast<int>(argv.size()), argv.data(), options, error),
            SIM_BAD_OPTION);
  EXPECT_EQ(error, "firmware bundle " + request.out + " carries no QX4400 firmware");
  std::filesystem::remove_all(dir);
}

TEST(SimOptionsParse, LaterValuesOverrideAndFaultsAddUp) {
  // The second --generation replaces the first, while the two --fault options both stay in force.
  const SimOptions o = Options({"--generation", "2", "--generation=1", "--fault", "drop=0.5",
                                "--fault", "no-report", "--tuning", "0x10"});
  EXPECT_EQ(o.generation, 1);
  EXPECT_EQ(o.faults.drop, 0.5);
  EXPECT_TRUE(o.faults.noReport);
  EXPECT_EQ(o.tuning, 16);
  // Help and version requests come back as results of their own and not as errors, even behind a
  // valid option.
  for (const char* asked : {"--help", "-h", "--version"}) {
    std::vector<const char*> argv{"qx4400-sim", "--generation", "2", asked};
    SimOptions options;
    std::string error;
    EXPECT_EQ(ParseSimOptions(static_cast<int>(argv.size()), argv.data(), options, error),
              std::string(asked) == "--version" ? SIM_OPTIONS_VERSION : SIM_OPTIONS_HELP);
  }
}

}  // namespace
