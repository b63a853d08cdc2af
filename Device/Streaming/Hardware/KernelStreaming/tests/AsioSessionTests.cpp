// The ASIO session of the control filter, run by a host in a 64-bit and a
// 32-bit process through the virtual Tessaro's audio loopback on the virtual
// clock: whole sessions (data both ways, the round trip against the reported
// latencies, sub-periods), the buffer-size rules, the half bookkeeping, the
// status word, notifications, and what a careless or hostile client sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <random>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <vector>

#include "AsioSession.h"
#include "AsioTestClient.h"
#include "AsioSessionStatus.h"
#include "DriverTest.h"
#include "KernelContract.h"
#include "Pool.h"
#include "Soak.h"
#include "StreamingEngine.h"
#include "SynchApi.h"
#include "Handles.h"
#include "UserMemory.h"

namespace {

class AsioSessionTest : public DriverTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    LoadDriver(&DriverEntry, u"Tessaro");
    PlugTessaro();
    Tessaro().SetAudioLoopback(true);
  }
  void TearDown() override {
    clients_.clear();
    DriverTest::TearDown();
  }
  // A client in a new process of the test's bitness (or `bitness`), opening
  // the control filter with `shareMode`.
  AsioTestClient& NewClient(int bitness = 0, DWORD shareMode = 0) {
    Ks::UserProcess& process = NewProcess(bitness != 0 ? bitness : GetParam());
    clients_.push_back(std::make_unique<AsioTestClient>(process.Get(), ControlPath(), shareMode));
    return *clients_.back();
  }
  // Advances the clock a millisecond at a time, the client handling every half.
  void Run(AsioTestClient& client, int milliseconds) {
    for (int i = 0; i < milliseconds; ++i) {
      AdvanceMs(1);
      client.Poll();
    }
  }
  // The device's configuration changes and comes back at once, as the
  // router tells the manager, at DISPATCH_LEVEL under its spin lock: every
  // running stream stops under its host.
  void ChangeTheConfigurationAndBack() {
    AudioStreamManager* manager = Adapter()->StreamManager();
    const StreamConfiguration config = manager->Configuration();
    StreamConfiguration changed = config;
    ++changed.key;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    manager->OnConfigurationChanged(changed);
    manager->OnConfigurationChanged(config);
    KeLowerIrql(old);
  }

  std::vector<std::unique_ptr<AsioTestClient>> clients_;
};

INSTANTIATE_TEST_SUITE_P(Bitness, AsioSessionTest, ::testing::Values(64, 32),
                         [](const auto& info) { return "Caller" + std::to_string(info.param); });

TEST_P(AsioSessionTest, ARampComesBackSampleExactInEveryInputHalf) {
  AsioTestClient& client = NewClient();
  ASSERT_EQ(client.Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(client.Start(), ERROR_SUCCESS);
  Run(client, 1000);
  ASSERT_EQ(client.Stop(), ERROR_SUCCESS);
  ASSERT_EQ(client.Release(), ERROR_SUCCESS);

  const AsioTestClient::Report& report = client.GetReport();
  // One half every 256 frames of 44100 a second.
  // One half every 256 frames of 44100 a second, once the engine has started.
  EXPECT_GT(report.halves, 44100u / 256 - 8);
  EXPECT_EQ(report.lateHalves, 0u);
  EXPECT_EQ(report.rampErrors, 0u);
  EXPECT_GT(report.samplesChecked, 4u * 30000);
  EXPECT_EQ(report.latencies.input + report.latencies.output, 2u * 256 + 4 * 46 + 441 + 88 + 2 * 310);
  EXPECT_GT(report.roundTrip, 2 * 256);
}

// Once running, a half switch allocates nothing anywhere on the machine: not
// in the engine or the transport, and not on the HALF_DONE request's way
// from the host's DeviceIoControl through the I/O manager and kernel
// streaming to the session (no IRP from the heap, no pool block for the
// buffered property).
TEST_P(AsioSessionTest, AWarmHalfSwitchAllocatesNoPoolBlockAndNoIrp) {
  AsioTestClient& client = NewClient();
  ASSERT_EQ(client.Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(client.Start(), ERROR_SUCCESS);
  Run(client, 300);
  const std::map<ULONG, ULONGLONG> poolBefore = WinKernel::PoolAllocationCounts();
  const ULONGLONG irpsBefore = WinKernel::IrpBlocksTaken();
  const ULONG64 halvesBefore = client.GetReport().halves;
  Run(client, 500);
  const ULONG64 halves = client.GetReport().halves - halvesBefore;
  const ULONGLONG irps = WinKernel::IrpBlocksTaken() - irpsBefore;
  std::string blocks;
  for (const auto& [tag, count] : WinKernel::PoolAllocationCounts()) {
    const auto before = poolBefore.find(tag);
    const ULONGLONG taken = count - (before != poolBefore.end() ? before->second : 0);
    if (taken > 0) blocks += WinKernel::PoolTagText(tag) + " " + std::to_string(taken) + " ";
  }
  EXPECT_GT(halves, 500u * 44100 / 256 / 1000 - 4);
  EXPECT_EQ(client.GetReport().lateHalves, 0u);
  EXPECT_EQ(blocks, "") << "pool blocks taken over " << halves << " half switches";
  EXPECT_EQ(irps, 0u) << "IRPs taken from the heap over " << halves << " half switches";
  ASSERT_EQ(client.Stop(), ERROR_SUCCESS);
  ASSERT_EQ(client.Release(), ERROR_SUCCESS);
}

// One ASIO SET of a u32; the caller's error.
DWORD SetU32(AsioTestClient& client, ULONG id, ULONG value) { return client.SetAsioU32(id, value); }
// One device-set SET of a u32; the caller's error.
DWORD SetU32Device(AsioTestClient& client, ULONG id, ULONG value) {
  return client.Request(KSPROPSETID_DriverDevice, id, KSPROPERTY_TYPE_SET, &value, sizeof(value));
}

ULONG64 PositionOf(AsioTestClient& client) {
  AsioPosition position{};
  client.GetAsio(KSPROPERTY_DRIVERASIO_POSITION, &position, sizeof(position));
  return position.position;
}

TEST_P(AsioSessionTest, ABufferTwiceThePreferredSizeRunsInTwoSubPeriodsWithOneEventAHalf) {
  AsioTestClient& client = NewClient();
  ASSERT_EQ(client.Prepare(1024, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(client.Start(), ERROR_SUCCESS);
  Run(client, 2000);
  const AsioTestClient::Report& report = client.GetReport();
  // One event a half of 1024 frames, not one a 512-frame period.
  EXPECT_NEAR(static_cast<double>(report.halves), 2 * 44100.0 / 1024, 3);
  EXPECT_EQ(report.lateHalves, 0u);
  EXPECT_EQ(report.rampErrors, 0u);
  EXPECT_GT(report.samplesChecked, 4u * 60000);
  // The position moves a sub-period at a time.
  EXPECT_EQ(PositionOf(client) % 512, 0u);
}

// A completion DPC that runs late serves several periods in one pass: the
// next switch can come before the host has even read the half the last one
// gave it. That half's input stays as captured until the host reports it
// done (the period's input waits in the stream), so a host that answers
// each half before the switch after next hears the ramp whole.
TEST_P(AsioSessionTest, TwoSwitchesInOneLateBusPassLeaveTheHostsInputHalfWhole) {
  AsioTestClient& client = NewClient();
  ASSERT_EQ(client.Prepare(64, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(client.Start(), ERROR_SUCCESS);
  Run(client, 300);
  ASSERT_GT(client.GetReport().roundTrip, 0);
  const ULONG64 halvesBefore = client.GetReport().halves;
  for (int k = 0; k < 40; ++k) {
    // The DPC cannot run while this thread, which advances the clock, is at
    // DISPATCH_LEVEL: the two milliseconds are served in one pass after it.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    AdvanceMs(2);
    KeLowerIrql(old);
    WinKernel::RunPending();
    while (client.Poll() != 0) {
    }
    Run(client, 3 + k % 5);
  }
  Run(client, 300);
  const AsioTestClient::Report& report = client.GetReport();
  EXPECT_GT(report.halves, halvesBefore + 40 * 5 * 44 / 64);
  EXPECT_EQ(report.rampErrors, 0u) << "the ramp broke or fell silent";
  EXPECT_EQ(report.lateHalves, 0u);
  ASSERT_EQ(client.Stop(), ERROR_SUCCESS);
  ASSERT_EQ(client.Release(), ERROR_SUCCESS);
}

// A host that has not yet handled a half when the engine switches to it
// again (it is still reading that half's input) reads it as captured: the
// input the engine gathers for the half meanwhile waits in the stream until
// the host reports the half done, with a split half (a buffer a multiple of
// the preferred size, served a sub-period at a time) as with a whole one.
// Whenever the report comes, within the half's first sub-period or past one
// or more of them, what was held lands in the half's first sub-period, and
// the half holds the ramp whole once the engine is through with it. The
// output the host delivers late into a split half plays from the sub-period
// after its report on.
TEST_P(AsioSessionTest, AHostLateForAHalfTheEngineSwitchesToReadsItsInputAsCaptured) {
  struct Case {
    const char* name;
    ULONG frames;
    int lateMs;  // the host's report this long after the engine switched to the owed half
  };
  const Case cases[] = {
      {"buffer of the preferred size", 512, 0},
      {"buffer twice the preferred size", 1024, 0},
      {"late within the first sub-period, before its bus passes", 1024, 1},
      {"late within the first sub-period, after most of its bus passes", 1024, 8},
      {"late within the first sub-period of four", 2048, 6},
      {"late past one sub-period", 1024, 15},
      {"late past one sub-period of four", 2048, 15},
      {"late past two sub-periods of four", 2048, 27},
  };
  constexpr ULONG kLooped = 4;  // outputs 1-4 come back on inputs 1-4
  constexpr ULONG kPreferred = 512;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AsioTestClient& client = NewClient();
    ASSERT_EQ(client.Prepare(c.frames, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
    ASSERT_EQ(client.Start(), ERROR_SUCCESS);
    Run(client, 300);
    ASSERT_GT(client.GetReport().roundTrip, 0);
    ASSERT_EQ(client.GetReport().rampErrors, 0u);
    // Halves switched since the start: half 1 is the first, then 0, 1, ...
    const auto switches = [&] { return PositionOf(client) / c.frames; };
    // Up to the next switch, the host on time; from there on it waits.
    const ULONG64 onTime = switches();
    for (int ms = 0; ms < 100 && switches() == onTime; ++ms) {
      while (client.Poll() != 0) {
      }
      AdvanceMs(1);
    }
    ASSERT_EQ(switches(), onTime + 1);
    // The engine works on one half, the host owes the other: `owed`, to which
    // the engine switches next.
    const int owed = static_cast<int>(switches() % 2);
    const LONG* input = client.InputHalf(owed, 0);
    ASSERT_NE(input, nullptr);
    std::vector<LONG> captured;
    for (int ms = 0; ms < 100 && switches() == onTime + 1; ++ms) {
      captured.assign(input, input + c.frames);
      AdvanceMs(1);
    }
    ASSERT_EQ(switches(), onTime + 2) << "the engine did not switch to the owed half";
    EXPECT_TRUE(std::equal(captured.begin(), captured.end(), input))
        << "the half's input changed while the host had not yet read it";
    for (int ms = 0; ms < c.lateMs; ++ms) AdvanceMs(1);
    ASSERT_EQ(switches(), onTime + 2) << "the row is late past the whole half";
    // The sub-period of the owed half the engine works on at the report.
    const ULONG subFrames = std::min(c.frames, kPreferred);
    const ULONG reportedIn = static_cast<ULONG>(PositionOf(client) % c.frames) / subFrames;
    const ULONG64 errors = client.GetReport().rampErrors;
    ASSERT_EQ(client.Poll(), 1);
    if (reportedIn == 0) {
      EXPECT_EQ(client.GetReport().rampErrors, errors) << "the host read its late half's input broken";
    }
    // The output the host just wrote into the owed half: frames [first, first + frames).
    const ULONG64 first = (client.GetReport().halves - 1) * c.frames;
    // Every output frame of channel 0 that comes back, by the frame it was played at.
    std::vector<bool> back(c.frames, false);
    const auto collect = [&](int half) {
      const LONG* in = client.InputHalf(half, 0);
      for (ULONG i = 0; i < c.frames; ++i) {
        const auto played = static_cast<ULONG64>((static_cast<ULONG>(in[i]) >> 8)) - 1;
        if (in[i] != 0 && played >= first && played < first + c.frames) back[played - first] = true;
      }
    };
    while (client.Poll() != 0) collect(client.GetReport().lastHalfDone);
    // The engine goes on to the other half: the owed half's input is whole.
    for (int ms = 0; ms < 200 && switches() == onTime + 2; ++ms) {
      AdvanceMs(1);
      if (switches() == onTime + 2) {
        while (client.Poll() != 0) collect(client.GetReport().lastHalfDone);
      }
    }
    ASSERT_EQ(switches(), onTime + 3);
    // The half's first sub-period and the one after it: what the loop brings
    // back later in the half is the silence the engine played while the
    // host was late, a loop's delay (about 1330 frames) earlier.
    const ULONG checked = std::min(c.frames, 2 * kPreferred);
    for (ULONG ch = 0; ch < kLooped; ++ch) {
      const LONG* in = client.InputHalf(owed, ch);
      ULONG off = 0;
      for (ULONG i = 0; i < checked; ++i) {
        const LONG expected = static_cast<LONG>(static_cast<ULONG>(in[0]) + (i << 8));
        if (in[0] == 0 || in[i] != expected) ++off;
      }
      EXPECT_EQ(off, 0u) << "channel " << ch << ": the owed half's first " << checked
                         << " frames are not the captured ramp, continuous";
    }
    // The host's late output comes back from the sub-period after its report on.
    for (int ms = 0; ms < 400; ++ms) {
      AdvanceMs(1);
      while (client.Poll() != 0) collect(client.GetReport().lastHalfDone);
    }
    ULONG missing = 0;
    for (ULONG i = (reportedIn + 1) * subFrames; i < c.frames; ++i) missing += back[i] ? 0 : 1;
    EXPECT_EQ(missing, 0u) << "of the output the host delivered in sub-period " << reportedIn
                           << ", frames of the sub-periods after it did not play";
    ASSERT_EQ(client.Stop(), ERROR_SUCCESS);
    ASSERT_EQ(client.Release(), ERROR_SUCCESS);
    clients_.clear();
  }
}

// A host so late that the engine comes back to the half it still owes and
// moves on past that half's first period (or sub-period) writes the input it
// held for the half under the host's reading: the status says input was
// lost at once, and the host's HALF_DONE of that half is refused for it
// even when the host took the status before, not only for late output. A
// host late by less reads its half whole and hears nothing of input.
TEST_P(AsioSessionTest, AHostLatePastTheHeldInputIsToldItsInputWasLost) {
  struct Case {
    ULONG frames;
    int lateMs;  // without a report after the last switch the host answered on time
    bool inputLost;
  };
  // The engine switches to the owed half two switches after the last one
  // the host answered (23 ms later at 512 frames, 46 ms at 1024, 93 ms at
  // 2048), and leaves its first period (or sub-period) 12 ms after that.
  const Case cases[] = {
      {512, 28, false}, {512, 40, true}, {1024, 52, false}, {1024, 62, true}, {2048, 98, false}, {2048, 110, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, late by " << c.lateMs << " ms");
    AsioTestClient& client = NewClient();
    ASSERT_EQ(client.Prepare(c.frames, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
    ASSERT_EQ(client.Start(), ERROR_SUCCESS);
    Run(client, 300);
    // On time up to a switch, then silent for lateMs.
    const auto switches = [&] { return PositionOf(client) / c.frames; };
    const ULONG64 onTime = switches();
    for (int ms = 0; ms < 200 && switches() == onTime; ++ms) {
      AdvanceMs(1);
      client.Poll();
    }
    while (client.Poll() != 0) {
    }
    for (int ms = 0; ms < c.lateMs; ++ms) AdvanceMs(1);
    // The status said so at once; a host that takes it now (at its report
    // of the other half, say) still has the report of the half that lost
    // its input refused for it.
    const ULONG atOnce = client.ReadStatus();
    EXPECT_EQ((atOnce & kAsioStatusCaptureOverflow) != 0, c.inputLost) << "status at once " << atOnce;
    while (client.Poll() != 0) {
    }
    Run(client, 100);
    EXPECT_EQ((client.GetReport().statusSeen & kAsioStatusCaptureOverflow) != 0, c.inputLost)
        << "status seen at the reports " << client.GetReport().statusSeen;
    ASSERT_EQ(client.Stop(), ERROR_SUCCESS);
    ASSERT_EQ(client.Release(), ERROR_SUCCESS);
    clients_.clear();
  }
}

// A host late past the first sub-period (or past a whole half, twice in a
// row) catches up: woken by the half event it expects next, it handles every
// half whose event is set, each as the latest switch to that event's half,
// reading the half's input before its HALF_DONE. Late past a whole half, the
// event of the half after it is set already when it comes back: it handles
// that one in the same wake, and from then on (waiting on one event) it may
// handle the halves in pairs, the newer one first and then the one the
// engine has just made current again, whose input the session holds only
// through its first sub-period. Whatever the order, every half the host
// reads holds the ramp at the session's one delay (the loop's round trip
// that the latencies report), or silence, unless that half's own HALF_DONE
// was refused with a status that says input was lost (the host may have
// read that status already, at the report of the other half, before it read
// this one); and once it is on time again, the ramp comes back whole, each
// output frame once. Some rows work on a current half past its first
// sub-period so long that they report it only after the engine has switched
// away from it: the input written under their reading is told all the same,
// and output they deliver once the half's turn has passed plays in no later
// turn.
TEST_P(AsioSessionTest, AHostCatchingUpReadsEachHalfAtTheSessionsDelayOrIsToldOfThatHalf) {
  struct Row {
    const char* name;
    ULONG frames;
    std::map<int, int> lateMs;  // handled half (counted from the first late one) -> lateness after its event
    bool readsCurrentPastFirstSub;  // the row reads a current split half past its first sub-period
    bool reportsAfterSwitch = false;  // and reports such a half only once the engine switched away from it
  };
  const Row rows[] = {
      {"late past a whole half twice in a row", 1024, {{0, 28}, {1, 34}}, false},
      {"late past a whole half twice in a row, four sub-periods", 2048, {{0, 52}, {1, 64}}, false},
      {"late past a whole half twice in a row, unsplit", 512, {{0, 14}, {1, 17}}, false},
      {"in pairs, then late past the first sub-period", 1024, {{0, 50}, {2, 15}, {6, 15}}, true},
      {"in pairs, then late past two sub-periods of four", 2048, {{0, 100}, {2, 27}, {6, 40}}, true},
      {"in pairs, then late within the half, unsplit", 512, {{0, 25}, {2, 8}, {6, 10}}, false},
      {"in pairs, then reporting past the switch", 1024, {{0, 50}, {2, 15}, {6, 15}}, true, true},
      {"in pairs, then reporting past the switch, four sub-periods", 2048, {{0, 100}, {2, 27}, {6, 40}}, true, true},
  };
  constexpr ULONG kLooped = 4;  // outputs 1-4 come back on inputs 1-4
  constexpr ULONG kPreferred = 512;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ULONG frames = row.frames;
    AsioTestClient& client = NewClient();
    ASSERT_EQ(client.Prepare(frames, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
    const LONG64 reported = LONG64{client.GetReport().latencies.input} + client.GetReport().latencies.output;
    ASSERT_EQ(client.Start(), ERROR_SUCCESS);
    LONG64 delay = -1;          // the session's, from the first frame that came back
    ULONG64 untold = 0;         // samples off the ramp or its delay in halves whose report was not refused for it
    std::string firstUntold;
    ULONG64 currentPastFirstSub = 0;  // halves read while current, past their first sub-period
    ULONG64 reportedAfterSwitch = 0;  // of them, reported once the engine had switched away
    ULONG64 checkedAfter = 0;   // samples read once on time again
    ULONG64 brokenAfter = 0;    // of them, silent
    std::vector<std::uint8_t> back;  // by output frame: how often it came back
    bool afterLate = false;     // the host is on time again
    ULONG64 wholeFrom = 0;      // the first input label that must hold the ramp whole then
    int expected = 1;   // the half event the host waits for
    ULONG64 handled = 0;  // halves handled
    LONG64 base = -1;     // halves handled before the first late one, once the loop is steady
    // Handles the half of the event it expects next, if set; false when none is.
    const auto handle = [&]() -> bool {
      HANDLE event = client.Event(expected);
      {
        WinKernel::CurrentProcessScope scope(client.Process());
        if (WaitForSingleObject(event, 0) != WAIT_OBJECT_0) return false;
        ResetEvent(event);
      }
      const ULONG64 position = PositionOf(client);
      ULONG64 now = position / frames;
      if ((now + 1) % 2 != static_cast<ULONG64>(expected)) --now;
      const int mine = 1 - expected;
      expected = mine;
      ++handled;
      const bool current = (position / frames + 1) % 2 == static_cast<ULONG64>(mine);
      if (current && position % frames >= std::min(frames, kPreferred)) ++currentPastFirstSub;
      // Input of `mine`, labelled from `first`; its output, the same labels.
      const ULONG64 first = now * frames;
      struct Sample {
        ULONG64 label;
        ULONG bits;  // the sample with its channel's bits cleared
        ULONG channel;
      };
      std::vector<Sample> read;
      for (ULONG c = 0; c < kLooped; ++c) {
        const LONG* in = client.InputHalf(mine, c);
        for (ULONG i = 0; i < frames; ++i) {
          read.push_back({first + i, in[i] == 0 ? 0 : static_cast<ULONG>(in[i]) ^ c, c});
        }
        LONG* out = client.OutputHalf(mine, c);
        for (ULONG i = 0; i < frames; ++i) out[i] = AsioTestClient::RampSample(first + i, c);
      }
      if (row.reportsAfterSwitch && base >= 0 && current && position % frames >= std::min(frames, kPreferred)) {
        // The work on this half outlasts the half: the host reports it after the switch.
        const ULONG64 switchAt = position / frames;
        for (int i = 0; i < 100 && PositionOf(client) / frames == switchAt; ++i) AdvanceMs(1);
        ++reportedAfterSwitch;
      }
      ULONG status = 0;
      if (client.SetAsioU32(KSPROPERTY_DRIVERASIO_HALF_DONE, static_cast<ULONG>(mine)) != ERROR_SUCCESS) {
        status = client.ReadStatus();
      }
      if ((status & kAsioStatusCaptureOverflow) != 0) return true;  // told: the half's input counts for nothing
      for (const auto& [label, bits, channel] : read) {
        // Silence, or the ramp's frame `played` of its own channel.
        const auto played = static_cast<LONG64>(bits >> 8) - 1;
        const bool silent = bits == 0;
        const bool onChannel = !silent && (bits & 0xFF) == 0 && played >= 0;
        if (onChannel && delay < 0) delay = static_cast<LONG64>(label) - played;
        const bool atDelay = onChannel && static_cast<LONG64>(label) - played == delay;
        if (!silent && !atDelay) {
          if (untold++ == 0) {
            firstUntold = "label " + std::to_string(label) + " of switch " + std::to_string(now) + " read at " +
                          std::to_string(position) + (current ? " (current)" : "") + ", delay " +
                          std::to_string(static_cast<LONG64>(label) - played);
          }
          continue;
        }
        if (afterLate && label >= wholeFrom) {
          ++checkedAfter;
          if (silent) ++brokenAfter;
        }
        if (atDelay && channel == 0) {
          const auto frame = static_cast<std::size_t>(played);
          if (back.size() <= frame) back.resize(frame + 1, 0);
          ++back[frame];
        }
      }
      return true;
    };
    const auto lateFor = [&](ULONG64 index) {
      if (base < 0) return 0;
      const auto found = row.lateMs.find(static_cast<int>(static_cast<LONG64>(index) - base));
      return found != row.lateMs.end() ? found->second : 0;
    };
    const int lastLate = row.lateMs.rbegin()->first;
    int lateLeft = 0;       // the host's lateness still to come for its next half
    bool evented = false;   // the event of that half came
    for (int ms = 0; ms < 3000 && !(afterLate && checkedAfter > 4ull * 44100 / 2); ++ms) {
      AdvanceMs(1);
      if (base < 0 && ms >= 300 && delay >= 0) {
        // Steady: the ramp came back. The late halves are counted from here.
        base = static_cast<LONG64>(handled);
        lateLeft = lateFor(handled);
        evented = false;
      }
      if (lateLeft > 0) {
        if (!evented) {
          WinKernel::CurrentProcessScope scope(client.Process());
          evented = WaitForSingleObject(client.Event(expected), 0) == WAIT_OBJECT_0;
        }
        if (!evented || --lateLeft > 0) continue;
      }
      while (handle()) {
        if (!afterLate && base >= 0 && static_cast<LONG64>(handled) - base == lastLate + 3) {
          // Caught up: what it missed, and then the loop's round trip, pass.
          afterLate = true;
          wholeFrom = (PositionOf(client) / frames + 2) * frames + static_cast<ULONG64>(reported) + 2 * frames;
        }
        if ((lateLeft = lateFor(handled)) > 0) {
          evented = false;
          break;
        }
      }
    }
    EXPECT_NEAR(static_cast<double>(delay), static_cast<double>(reported), 46) << "the loop holds the round trip reported";
    EXPECT_EQ(untold, 0u) << "samples off the ramp or the session's delay in halves whose report was not refused "
                             "for lost input; the first: " << firstUntold;
    EXPECT_TRUE(afterLate) << "the host never caught up";
    EXPECT_GT(checkedAfter, 4ull * 44100 / 2) << "too little read once on time again";
    EXPECT_EQ(brokenAfter, 0u) << "silence in the ramp once on time again";
    EXPECT_EQ(std::count_if(back.begin(), back.end(), [](std::uint8_t n) { return n > 1; }), 0)
        << "output frames that came back more than once";
    if (row.readsCurrentPastFirstSub) {
      EXPECT_GT(currentPastFirstSub, 0u) << "the row never read a current half past its first sub-period";
    }
    if (row.reportsAfterSwitch) {
      EXPECT_GT(reportedAfterSwitch, 0u) << "the row never reported a half after its switch";
    }
    ASSERT_EQ(client.Stop(), ERROR_SUCCESS);
    ASSERT_EQ(client.Release(), ERROR_SUCCESS);
    clients_.clear();
  }
}

// A stream whose capture ring could not be made takes no period: the host's
// START fails (nothing runs, no half event comes), and once memory is there
// again the next START makes the ring and streams the ramp whole.
TEST_P(AsioSessionTest, AStreamWhoseRingCouldNotBeMadeDoesNotStartUntilItIsMade) {
  AsioTestClient& client = NewClient();
  // The ring's allocations fail while the buffers are registered and at START.
  WinKernel::FailPoolAllocations(WinKernel::PoolTag("ASCC"), 1000);
  ASSERT_EQ(client.Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  EXPECT_NE(client.Start(), ERROR_SUCCESS) << "a stream without its ring started";
  WinKernel::ClearFaults();
  ULONG running = 7;
  ASSERT_EQ(client.GetAsio(KSPROPERTY_DRIVERASIO_STREAM_RUNNING, &running, sizeof(running)), ERROR_SUCCESS);
  EXPECT_EQ(running, 0u);
  Run(client, 100);
  EXPECT_EQ(client.GetReport().halves, 0u) << "a half event came for a stream that is not running";

  ASSERT_EQ(client.Start(), ERROR_SUCCESS);
  Run(client, 500);
  ASSERT_EQ(client.Stop(), ERROR_SUCCESS);
  ASSERT_EQ(client.Release(), ERROR_SUCCESS);
  const AsioTestClient::Report& report = client.GetReport();
  EXPECT_GT(report.halves, 500u * 44100 / 256 / 1000 - 8);
  EXPECT_EQ(report.lateHalves, 0u);
  EXPECT_EQ(report.rampErrors, 0u);
  EXPECT_GT(report.samplesChecked, 0u);
}

// A host that is late now and then (5 to 30 ms at chosen switches, as a host
// preempted on a busy machine is) or starts again (a reset) while the device
// keeps streaming for another client loses output for the periods it
// missed, and never more: every sample that comes back through the loop is
// a sample of the ramp on its own channel, played at a place the ramp could
// have reached by then, or silence; never two output samples summed. Once
// the host has caught up, the ramp comes back whole again.
struct LateHostPlan {
  ULONG frames;
  int lateEvery;       // late at every this many switches (0: never)
  int restartEvery;    // stops and starts again every this many switches (0: never)
  bool otherStream;    // another client keeps the device streaming throughout
};

struct LateHostTrace {
  ULONG64 sums = 0;          // samples that are no ramp sample of their channel
  ULONG64 silentAfter = 0;   // silent samples after the host had caught up
  ULONG64 breaksAfter = 0;   // samples out of turn after the host had caught up
  ULONG64 checkedAfter = 0;  // ramp samples checked after the host had caught up
};

// Runs the plan for `milliseconds`, late or starting again only in the
// first half of it.
LateHostTrace RunLateHost(const std::function<void()>& advanceMs, AsioTestClient& client, const LateHostPlan& plan,
                          int milliseconds) {
  LateHostTrace trace;
  const ULONG frames = plan.frames;
  constexpr ULONG kChannels = 4;  // outputs 1-4 come back on inputs 1-4
  LONG64 delay[kChannels] = {-1, -1, -1, -1};
  ULONG64 handled = 0;        // halves the host handled since its start
  ULONG64 switches = 0;       // halves the host handled in all
  ULONG64 base = 0;           // the ramp's frames before the host's last start
  ULONG64 settledAt = 0;      // switches from which on the ramp must be whole
  int pauseMs = 0;
  int lateCount = 0;
  // The loop's round trip as the ramp shows it, once it has come back.
  ULONG64 trip = 0;
  for (int ms = 0; ms < milliseconds; ++ms) {
    advanceMs();
    if (pauseMs > 0) {
      --pauseMs;
      continue;
    }
    while (client.Poll() != 0) {
      const int half = client.GetReport().lastHalfDone;
      // The ramp starts again with the host: frames are counted on.
      const ULONG64 first = base + handled * frames;
      ++handled;
      ++switches;
      const bool settled = switches > settledAt;
      for (ULONG c = 0; c < kChannels; ++c) {
        const LONG* in = client.InputHalf(half, c);
        for (ULONG i = 0; i < frames; ++i) {
          const LONG v = in[i];
          if (v == 0) {
            if (settled && delay[c] >= 0) ++trace.silentAfter;
            continue;
          }
          // A ramp sample carries its channel; the sum of two carries twice
          // the channel, or (channel 0) a frame no delay explains.
          const ULONG64 played = ((static_cast<ULONG>(v) >> 8) + 0x7FFFFF) & 0x7FFFFF;
          const LONG64 sinceStart = static_cast<LONG64>(handled * frames) - static_cast<LONG64>(played);
          if ((static_cast<ULONG>(v) & 0xFF) != c || (c == 0 && (sinceStart < -static_cast<LONG64>(base) ||
                                                                  sinceStart > 4 * 44100))) {
            ++trace.sums;
            continue;
          }
          if (settled) {
            const LONG64 d = static_cast<LONG64>(first + i) - static_cast<LONG64>(played);
            if (delay[c] >= 0 && d != delay[c]) ++trace.breaksAfter;
            ++trace.checkedAfter;
          }
          delay[c] = static_cast<LONG64>(first + i) - static_cast<LONG64>(played);
          if (trip == 0) trip = static_cast<ULONG64>(delay[c]);
        }
      }
      const bool early = ms < milliseconds / 2;
      if (early && plan.restartEvery != 0 && switches % static_cast<ULONG64>(plan.restartEvery) == 0) {
        // A reset: the ramp starts again from its first frame.
        EXPECT_EQ(client.Stop(), ERROR_SUCCESS);
        EXPECT_EQ(client.Start(), ERROR_SUCCESS);
        base += handled * frames;
        handled = 0;
        settledAt = switches + (trip + 2 * frames) / frames + 3;
        for (LONG64& d : delay) d = -1;
        break;
      }
      if (early && plan.lateEvery != 0 && switches % static_cast<ULONG64>(plan.lateEvery) == 0) {
        // Late at this switch by 5 to 30 ms; the halves it misses and then
        // the loop's round trip pass before the ramp is whole again.
        pauseMs = 5 + (lateCount++ * 11) % 26;
        settledAt = switches + (static_cast<ULONG64>(pauseMs) * 44100 / 1000 + trip) / frames + 3;
        break;
      }
    }
  }
  return trace;
}

TEST_P(AsioSessionTest, ALateOrRestartedHostLosesWhatItMissedButItsOutputIsNeverSummedWithItself) {
  const LateHostPlan plans[] = {
      {512, 20, 0, false}, {64, 20, 0, false}, {512, 20, 0, true},  {64, 20, 0, true},
      {512, 0, 37, true},  {64, 0, 101, true}, {512, 7, 45, true},  {1024, 9, 31, true},
  };
  for (const LateHostPlan& plan : plans) {
    SCOPED_TRACE(testing::Message() << plan.frames << " frames, late every " << plan.lateEvery
                                    << ", restarting every " << plan.restartEvery << ", other stream "
                                    << plan.otherStream);
    clients_.clear();
    if (Plugged()) UnplugTessaro();
    Reattach();
    PlugTessaro();
    Tessaro().SetAudioLoopback(true);
    if (plan.otherStream) StartStreaming();
    AsioTestClient& client = NewClient();
    ASSERT_EQ(client.Prepare(plan.frames, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
    ASSERT_EQ(client.Start(), ERROR_SUCCESS);
    const LateHostTrace trace = RunLateHost([this] { AdvanceMs(1); }, client, plan, 3000);
    EXPECT_EQ(trace.sums, 0u) << "output summed with itself";
    EXPECT_EQ(trace.silentAfter, 0u);
    EXPECT_EQ(trace.breaksAfter, 0u);
    EXPECT_GT(trace.checkedAfter, 4ull * 44100 / 2);
    ASSERT_EQ(client.Stop(), ERROR_SUCCESS);
    clients_.clear();
    if (plan.otherStream) StopStreaming();
  }
}

// The loop's round trip against the reported input + output latency: what a
// host shifts its recordings by must be what the loop holds, to within one
// USB packet, at every buffer size the driver offers (64 to 4096 frames in
// steps of 32) and every safety offset (1 to 15 ms), on a fresh device and
// after the offset rose while the device streamed. The report counts both
// host buffers, the USB transfers and the render lead, the device's FIFO and
// the converters' 310 frames each way, which the virtual Tessaro delays its
// loopback by.
class AsioRoundTripTest : public AsioSessionTest {
 protected:
  static constexpr LONG64 kPacketFrames = 46;

  // The virtual Tessaro plugged afresh, streaming at `offsetMs` once started.
  void FreshDevice(LONG offsetMs) {
    clients_.clear();
    if (Plugged()) UnplugTessaro();
    Reattach();
    PlugTessaro();
    Tessaro().SetAudioLoopback(true);
    ASSERT_EQ(Adapter()->Device()->SetSafetyOffset(offsetMs), STATUS_SUCCESS);
  }
  // A host session of `frames` sending an impulse: {measured, reported}.
  std::pair<LONG64, LONG64> Measure(ULONG frames) {
    AsioTestClient& client = NewClient();
    EXPECT_EQ(client.Prepare(frames, AsioTestClient::Signal::Impulse), ERROR_SUCCESS);
    EXPECT_EQ(client.Start(), ERROR_SUCCESS);
    // The impulse leaves at the 8th buffer (8192 frames at least) and comes
    // back after both buffers and the rest of the loop.
    const int limit = 300 + static_cast<int>((11ull * frames + 11200) * 1000 / 44100);
    for (int ms = 0; ms < limit && client.GetReport().roundTrip < 0; ms += 10) Run(client, 10);
    const AsioTestClient::Report& report = client.GetReport();
    EXPECT_EQ(report.lateHalves, 0u);
    EXPECT_EQ(report.bufferFrames, frames);
    const std::pair<LONG64, LONG64> result{report.roundTrip,
                                           LONG64{report.latencies.input} + report.latencies.output};
    EXPECT_EQ(client.Stop(), ERROR_SUCCESS);
    clients_.clear();
    return result;
  }
  void ExpectReported(std::pair<LONG64, LONG64> trip) {
    ASSERT_GE(trip.first, 0) << "the impulse never came back";
    EXPECT_NEAR(static_cast<double>(trip.first), static_cast<double>(trip.second), kPacketFrames);
  }
};

TEST_P(AsioRoundTripTest, AnImpulseComesBackAfterTheReportedLatencyAtEveryBufferSize) {
  // Every size for a 64-bit host; every eighth for a 32-bit one, whose
  // buffers differ only in their table.
  const ULONG step = GetParam() == 64 ? 32 : 8 * 32;
  for (ULONG frames = 64; frames <= 4096; frames += step) {
    SCOPED_TRACE(frames);
    FreshDevice(3);
    ExpectReported(Measure(frames));
  }
}

TEST_P(AsioRoundTripTest, AnImpulseComesBackAfterTheReportedLatencyAtEverySafetyOffset) {
  for (LONG offset = 1; offset <= 15; ++offset) {
    for (ULONG frames : {64u, 512u, 1024u, 4096u}) {
      SCOPED_TRACE(testing::Message() << offset << " ms, " << frames << " frames");
      FreshDevice(offset);
      ExpectReported(Measure(frames));
    }
  }
}

// The next host on a device that streamed before (its stream stopped with
// the last session and starts again, the interfaces left as they were)
// hears what it is told too.
TEST_P(AsioRoundTripTest, OnADeviceThatStreamedBeforeTheReportStillHoldsTheLoop) {
  FreshDevice(3);
  ExpectReported(Measure(512));
  for (ULONG frames : {64u, 512u, 4096u}) {
    SCOPED_TRACE(frames);
    ExpectReported(Measure(frames));
  }
}

// The engine raises its safety offset while it streams (as it does after a
// late transfer): the transfers in flight stay as they started, the render
// lead grows, and a host that starts again then hears what it is told.
TEST_P(AsioRoundTripTest, AfterTheOffsetRoseWhileStreamingTheReportStillHoldsTheLoop) {
  for (LONG raised : {4, 8, 15}) {
    SCOPED_TRACE(raised);
    FreshDevice(3);
    StartStreaming();  // another client keeps the device streaming throughout
    ExpectReported(Measure(512));
    ASSERT_EQ(Adapter()->Device()->SetSafetyOffset(raised), STATUS_SUCCESS);
    AdvanceMs(50);
    for (ULONG frames : {64u, 512u, 4096u}) {
      SCOPED_TRACE(frames);
      ExpectReported(Measure(frames));
    }
    StopStreaming();
  }
}
// The engine restarts the device's stream under a host that is its only
// client (after a transport error; keeping the router's state or not): the
// session follows at the host's half 1, and from then on the loop is again
// the one the host was told of, as after a START, at every split.
TEST_P(AsioRoundTripTest, AfterTheEngineRestartsItsStreamTheReportStillHoldsTheLoop) {
  struct Case {
    const char* name;
    bool keep;
    KIRQL irql;
  };
  const Case cases[] = {
      {"keeping the router's state", true, PASSIVE_LEVEL},
      {"without keeping it", false, PASSIVE_LEVEL},
      {"from a work item, as after a transport error", false, DISPATCH_LEVEL},
  };
  for (ULONG frames : {256u, 512u, 1024u, 2048u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << frames << " frames, " << c.name);
      FreshDevice(3);
      AsioTestClient& client = NewClient();
      ASSERT_EQ(client.Prepare(frames, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
      ASSERT_EQ(client.Start(), ERROR_SUCCESS);
      Run(client, 1000);
      const AsioTestClient::Report& report = client.GetReport();
      const LONG64 reported = LONG64{report.latencies.input} + report.latencies.output;
      ASSERT_NEAR(static_cast<double>(report.delay), static_cast<double>(reported), kPacketFrames) << "before";
      const ULONG64 position = PositionOf(client);
      KIRQL old;
      KeRaiseIrql(c.irql, &old);
      Adapter()->Device()->GetEngine().RequestStreamState(kStreamRestart, c.keep);
      KeLowerIrql(old);
      // The restart, the session's at the host's half 1, and a round trip.
      Run(client, 300 + static_cast<int>((reported + 4 * frames) * 1000 / 44100));
      ASSERT_LT(PositionOf(client), position) << "the session followed the restart";
      EXPECT_NEAR(static_cast<double>(report.delay), static_cast<double>(reported), kPacketFrames)
          << "the loop after the restart";
      EXPECT_EQ(client.Stop(), ERROR_SUCCESS);
      clients_.clear();
    }
  }
}
// The engine restarts the device's stream and tells the session, and the
// host stops before its next report of half 1 (it was asked to reset, say)
// and starts again: the restart belonged to the run that ended. The new run
// is not restarted under the host, and its loop is the one it was told of;
// the same as after a STOP and START with no restart of the engine's.
TEST_P(AsioRoundTripTest, AStopAndStartAfterAnEngineRestartBeginsARunThatIsNotRestartedAndHoldsItsLoop) {
  for (ULONG frames : {256u, 512u, 1024u}) {
    for (bool engineRestart : {true, false}) {
      SCOPED_TRACE(testing::Message() << frames << " frames, " << (engineRestart ? "with" : "without")
                                      << " the engine's restart");
      FreshDevice(3);
      AsioTestClient& client = NewClient();
      ASSERT_EQ(client.Prepare(frames, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
      ASSERT_EQ(client.Start(), ERROR_SUCCESS);
      Run(client, 500);
      for (int ms = 0; ms < 100 && client.GetReport().lastHalfDone != 0; ++ms) Run(client, 1);
      ASSERT_EQ(client.GetReport().lastHalfDone, 0);
      if (engineRestart) {
        AudioStreamManager* manager = Adapter()->StreamManager();
        const ULONG64 restarted = manager->RestartedPeriods();
        ASSERT_EQ(Adapter()->Device()->GetEngine().RequestStreamState(kStreamRestart, false), kRequestDone);
        // The first period of the restarted stream tells the session; the
        // host does not report its half 1 meanwhile.
        for (int ms = 0; ms < 50 && manager->RestartedPeriods() == restarted; ++ms) AdvanceMs(1);
        ASSERT_GT(manager->RestartedPeriods(), restarted) << "the session was never told of the restart";
      }
      ASSERT_EQ(client.Stop(), ERROR_SUCCESS);
      ASSERT_EQ(client.Start(), ERROR_SUCCESS);
      const AsioTestClient::Report& report = client.GetReport();
      const LONG64 reported = LONG64{report.latencies.input} + report.latencies.output;
      int restarts = 0;
      ULONG64 last = 0;
      for (int ms = 0; ms < 400 + static_cast<int>((reported + 4 * frames) * 1000 / 44100); ++ms) {
        AdvanceMs(1);
        if (client.Poll() == 0) continue;
        const ULONG64 position = PositionOf(client);
        if (position < last) ++restarts;
        last = position;
      }
      EXPECT_EQ(restarts, 0) << "the new run was restarted under the host";
      EXPECT_NEAR(static_cast<double>(report.delay), static_cast<double>(reported), kPacketFrames)
          << "the new run's loop";
      EXPECT_EQ(client.Stop(), ERROR_SUCCESS);
      clients_.clear();
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Bitness, AsioRoundTripTest, ::testing::Values(64, 32),
                         [](const auto& info) { return "Caller" + std::to_string(info.param); });

TEST_P(AsioSessionTest, ALateClientIsRefusedHalfDoneUntilItReadsTheStatus) {
  AsioTestClient& client = NewClient();
  ASSERT_EQ(client.Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(client.Start(), ERROR_SUCCESS);
  Run(client, 300);
  ASSERT_EQ(client.GetReport().lateHalves, 0u);
  // Two halves go unanswered: the engine plays nothing of the client for them.
  client.SkipHalves(2);
  Run(client, 300);
  const AsioTestClient::Report& report = client.GetReport();
  // The first HALF_DONE after them is refused; the status read says why and
  // lets the next one through.
  // Each unanswered half plays late once: the two HALF_DONEs after them are
  // refused, each until the status is read. The input held for the first
  // of them went into it unread: that input was lost to the host.
  EXPECT_EQ(report.lateHalves, 2u);
  EXPECT_EQ(report.statusSeen, kAsioStatusOutputLate | kAsioStatusCaptureOverflow);
  EXPECT_EQ(client.ReadStatus(), 0u);
  EXPECT_EQ(SetU32(client, KSPROPERTY_DRIVERASIO_HALF_DONE, 2), ERROR_GEN_FAILURE);
}

// The engine raises its safety offset while the session runs (after a late
// transfer): the latencies the host was told no longer hold once it starts
// again, so the session asks it to (status 0x20, which the ASIO driver turns
// into a reset request), once for each change, and never without one: not
// at the start, not for late halves, not for a session started again.
TEST_P(AsioSessionTest, ARaisedSafetyOffsetAsksTheHostOnceToStartAgain) {
  AsioTestClient& client = NewClient();
  ASSERT_EQ(client.Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  const AsioLatencies told = client.GetReport().latencies;
  ASSERT_EQ(client.Start(), ERROR_SUCCESS);
  Run(client, 500);
  EXPECT_EQ(client.GetReport().lateHalves, 0u);
  client.SkipHalves(2);
  Run(client, 300);
  EXPECT_EQ(client.GetReport().statusSeen, kAsioStatusOutputLate | kAsioStatusCaptureOverflow)
      << "late halves change no latency";
  const ULONG64 refusals = client.GetReport().lateHalves;

  // The engine adapts its offset as it does after a late transfer.
  ASSERT_EQ(Adapter()->Device()->SetSafetyOffset(Adapter()->Device()->GetSafetyOffset() + 2), STATUS_SUCCESS);
  Run(client, 300);
  EXPECT_EQ(client.GetReport().statusSeen,
            kAsioStatusOutputLate | kAsioStatusCaptureOverflow | kAsioStatusResetWanted);
  EXPECT_EQ(client.GetReport().lateHalves, refusals + 1) << "said once";
  AsioLatencies now{};
  ASSERT_EQ(client.GetAsio(KSPROPERTY_DRIVERASIO_LATENCIES, &now, sizeof(now)), ERROR_SUCCESS);
  EXPECT_GT(LONG64{now.input} + now.output, LONG64{told.input} + told.output);

  // A second change is said again; the host then starts again and hears
  // nothing more.
  ASSERT_EQ(Adapter()->Device()->SetSafetyOffset(Adapter()->Device()->GetSafetyOffset() + 1), STATUS_SUCCESS);
  Run(client, 300);
  EXPECT_EQ(client.GetReport().lateHalves, refusals + 2);
  ASSERT_EQ(client.Stop(), ERROR_SUCCESS);
  ASSERT_EQ(client.Start(), ERROR_SUCCESS);
  Run(client, 500);
  EXPECT_EQ(client.GetReport().lateHalves, refusals + 2);
  EXPECT_EQ(client.ReadStatus(), 0u);
}

TEST_P(AsioSessionTest, ABufferSizeChangeRaisesStatus0x10OnEveryOtherSession) {
  constexpr DWORD kShared = FILE_SHARE_READ | FILE_SHARE_WRITE;
  AsioTestClient& client = NewClient(0, kShared);   // the host
  AsioTestClient& other = NewClient(64, kShared);  // the control panel
  ASSERT_EQ(client.Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  EXPECT_EQ(other.ReadStatus(), kAsioStatusBufferSize) << "the host's size is driver-wide before it owns buffers";
  EXPECT_EQ(other.ReadStatus(), 0u);
  EXPECT_EQ(client.ReadStatus(), 0u) << "the handle that changed the size";
  ASSERT_EQ(client.Start(), ERROR_SUCCESS);
  Run(client, 200);

  ULONG size = 512;
  ASSERT_EQ(other.Request(KSPROPSETID_DriverDevice, KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, KSPROPERTY_TYPE_SET, &size,
                          sizeof(size)),
            ERROR_SUCCESS);
  Run(client, 50);
  EXPECT_EQ(client.GetReport().statusSeen, kAsioStatusBufferSize);
  EXPECT_EQ(client.GetReport().lateHalves, 1u);
  EXPECT_EQ(other.ReadStatus(), 0u) << "the handle that changed the size";
  // The host keeps its own size; the other handle sees the driver-wide one.
  for (auto [c, expected] : {std::pair{&client, 256u}, std::pair{&other, 512u}}) {
    size = 0;
    c->Request(KSPROPSETID_DriverDevice, KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, KSPROPERTY_TYPE_GET, &size,
               sizeof(size));
    EXPECT_EQ(size, expected);
  }
  EXPECT_EQ(client.GetReport().rampErrors, 0u);
}

// A status raised just before the engine's restart runs (at the host's half
// 1) still reaches the host: the restart is ours, the host has not heard it.
TEST_P(AsioSessionTest, AStatusRaisedJustBeforeARestartIsStillReported) {
  constexpr DWORD kShared = FILE_SHARE_READ | FILE_SHARE_WRITE;
  AsioTestClient& client = NewClient(0, kShared);   // the host
  AsioTestClient& other = NewClient(64, kShared);  // the control panel
  ASSERT_EQ(client.Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  other.ReadStatus();
  ASSERT_EQ(client.Start(), ERROR_SUCCESS);
  Run(client, 200);
  // Until the host has just reported its half 0: its next report runs the restart.
  for (int ms = 0; ms < 100 && client.GetReport().lastHalfDone != 0; ++ms) {
    AdvanceMs(1);
    client.Poll();
  }
  ASSERT_EQ(client.GetReport().lastHalfDone, 0);
  ASSERT_EQ(Adapter()->Device()->GetEngine().RequestStreamState(kStreamRestart, true), kRequestDone);
  ULONG size = 512;
  ASSERT_EQ(other.Request(KSPROPSETID_DriverDevice, KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, KSPROPERTY_TYPE_SET, &size,
                          sizeof(size)),
            ERROR_SUCCESS);
  const ULONG64 halves = client.GetReport().halves;
  while (client.GetReport().halves == halves) {
    AdvanceMs(1);
    client.Poll();
  }
  EXPECT_EQ(client.GetReport().lastHalfDone, 1);
  Run(client, 50);
  EXPECT_EQ(client.GetReport().statusSeen & kAsioStatusBufferSize, kAsioStatusBufferSize);
}

// However the engine restarts its stream (keeping the router's state or not,
// at once or from the work item a transport error queues), the session is
// told and restarts once, at the host's half 1.
TEST_P(AsioSessionTest, ARestartRequestedByTheEngineRunsAtTheHostsHalfOne) {
  struct Case {
    const char* name;
    bool keep;
    KIRQL irql;
    LONG answer;
  };
  const Case cases[] = {
      {"keeping the router's state", true, PASSIVE_LEVEL, kRequestDone},
      {"without keeping it", false, PASSIVE_LEVEL, kRequestDone},
      {"from a work item, as after a transport error", false, DISPATCH_LEVEL, kRequestQueued},
  };
  AsioTestClient& client = NewClient();
  ASSERT_EQ(client.Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(client.Start(), ERROR_SUCCESS);
  Run(client, 300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KIRQL old;
    KeRaiseIrql(c.irql, &old);
    const LONG answer = Adapter()->Device()->GetEngine().RequestStreamState(kStreamRestart, c.keep);
    KeLowerIrql(old);
    ASSERT_EQ(answer, c.answer);
    int restarts = 0;
    ULONG64 last = PositionOf(client);
    for (int ms = 0; ms < 500; ++ms) {
      AdvanceMs(1);
      const LONG before = client.GetReport().lastHalfDone;
      if (client.Poll() == 0) continue;
      const ULONG64 position = PositionOf(client);
      if (position < last) {
        // START again: only after the host reported its half 1.
        ++restarts;
        EXPECT_EQ(client.GetReport().lastHalfDone, 1) << "restarted after half " << before;
      }
      last = position;
    }
    EXPECT_EQ(restarts, 1);
    const ULONG64 halves = client.GetReport().halves;
    Run(client, 200);
    EXPECT_GT(client.GetReport().halves, halves + 30) << "the half order broke at the restart";
    ULONG running = 0;
    client.GetAsio(KSPROPERTY_DRIVERASIO_STREAM_RUNNING, &running, sizeof(running));
    EXPECT_EQ(running, 1u);
  }
}

// A host while the engine restarts the device's stream (keeping the
// router's state or not): the restart begins the session's halves again
// where the engine stood, so the half the host reads next holds part of
// what was captured before the restart and part of what it read two halves
// before. Every input sample the host reads that is no sample of the ramp
// on its channel, or a ramp frame it has read already, lies in a half whose
// HALF_DONE was refused with a status that says input was lost. A host late
// for that half past its turn (a split half, into its second sub-period)
// reads there what the engine captures for the half's next turn, told
// lost: the next turn brings it again, whole, and it is the first reading
// of those frames that counts.
TEST_P(AsioSessionTest, InputAnEngineRestartTearsIsToldAsLostInItsOwnHalf) {
  constexpr ULONG kLooped = 4;  // outputs 1-4 come back on inputs 1-4
  struct Case {
    ULONG frames;
    bool keep;  // the router's state
    bool late;  // the host late for the half after the restart
  };
  const Case cases[] = {{256, true, false},  {256, false, false}, {1024, true, false}, {1024, false, false},
                        {256, false, true},  {1024, true, true},  {1024, false, true}};
  for (const Case& test : cases) {
    const ULONG frames = test.frames;
    const bool keep = test.keep;
    const bool late = test.late;
    SCOPED_TRACE(testing::Message() << frames << " frames, " << (keep ? "keeping" : "without keeping")
                                    << " the router's state" << (late ? ", the host late after it" : ""));
    AsioTestClient& client = NewClient();
    ASSERT_EQ(client.Prepare(frames, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
    ASSERT_EQ(client.Start(), ERROR_SUCCESS);
    int next = 1;           // the half whose event the host waits for
    ULONG64 handled = 0;    // halves the host handled
    ULONG64 checked = 0;    // ramp samples read
    ULONG64 untold = 0;     // samples off the ramp or read before, in halves not told lost
    ULONG64 told = 0;       // halves told lost
    ULONG64 again = 0;      // samples read where input was lost, then again where it was not
    // By played frame: read on channel 0 where input was lost (1), or where it was not (2).
    std::vector<std::uint8_t> seen;
    ULONG64 last = 0;
    int restarts = 0;
    int pauseMs = 0;  // the host's lateness for the half after the restart
    const auto poll = [&] {
      {
        WinKernel::CurrentProcessScope scope(client.Process());
        if (WaitForSingleObject(client.Event(next), 0) != WAIT_OBJECT_0) return false;
        ResetEvent(client.Event(next));
      }
      const int mine = 1 - next;
      next = mine;
      std::vector<LONG> input;
      for (ULONG c = 0; c < kLooped; ++c) {
        const LONG* in = client.InputHalf(mine, c);
        input.insert(input.end(), in, in + frames);
      }
      const ULONG64 first = handled++ * frames;
      for (ULONG c = 0; c < kLooped; ++c) {
        LONG* out = client.OutputHalf(mine, c);
        for (ULONG i = 0; i < frames; ++i) out[i] = AsioTestClient::RampSample(first + i, c);
      }
      ULONG status = 0;
      if (SetU32(client, KSPROPERTY_DRIVERASIO_HALF_DONE, static_cast<ULONG>(mine)) != ERROR_SUCCESS) {
        status = client.ReadStatus();
      }
      const bool lost = (status & kAsioStatusCaptureOverflow) != 0;
      told += lost ? 1 : 0;
      ULONG64 off = 0;
      for (ULONG c = 0; c < kLooped; ++c) {
        for (ULONG i = 0; i < frames; ++i) {
          const auto bits = static_cast<ULONG>(input[SIZE_T{c} * frames + i]);
          if (bits == 0) continue;
          const ULONG64 played = (bits >> 8) - 1;
          if ((bits & 0xFF) != c || (bits >> 8) == 0 || played >= first + i) {
            ++off;
            continue;
          }
          ++checked;
          if (c != 0) continue;
          if (seen.size() <= played) seen.resize(played + 1, 0);
          // Read where input was lost, a frame shows nothing of its coming back.
          if (lost) {
            seen[played] = std::max<std::uint8_t>(seen[played], 1);
            continue;
          }
          if (seen[played] == 2) ++off;
          if (seen[played] == 1) ++again;
          seen[played] = 2;
        }
      }
      if (!lost) untold += off;
      const ULONG64 position = PositionOf(client);
      if (position < last && ++restarts == 1 && late) {
        // Past the half's turn, into the next turn's second sub-period
        // (a half of one sub-period is held for the host meanwhile).
        pauseMs = static_cast<int>(ULONG64{frames} * 7 / 4 * 1000 / 44100);
      }
      last = position;
      return pauseMs == 0;
    };
    const auto run = [&](int milliseconds) {
      for (int ms = 0; ms < milliseconds; ++ms) {
        AdvanceMs(1);
        if (pauseMs > 0 && --pauseMs > 0) continue;
        while (poll()) {
        }
      }
    };
    run(500);
    ASSERT_GT(checked, 0u);
    ASSERT_EQ(Adapter()->Device()->GetEngine().RequestStreamState(kStreamRestart, keep), kRequestDone);
    run(500);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(untold, 0u) << "input torn by the restart in halves not told lost (" << told << " told)";
    // Late into a split half's next turn, the host read some of it before that turn.
    if (late && frames > 512) {
      EXPECT_GT(again, 0u);
    }
    EXPECT_GT(checked, 4u * 44100 / 2);
    EXPECT_EQ(client.Stop(), ERROR_SUCCESS);
    clients_.clear();
  }
}

// The device's configuration changes under a host that is the device's
// only client: its stream stops at the period, and the stop of the device's
// streaming that this asks for waits for a work item. The host, asked to
// start again, does so at once, with new buffers: its stream starts on the
// device that still streams, and the stop that comes after is no stop of
// it. It streams on, on emptied rings (nothing of the stopped stream still
// to play is summed with its ramp), after the round trip it was told of.
TEST_P(AsioSessionTest, AHostThatStartsAgainAtOnceAfterItsStreamStoppedUnderItStreamsOnWhole) {
  AsioTestClient& first = NewClient();
  ASSERT_EQ(first.Prepare(2048, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(first.Start(), ERROR_SUCCESS);
  Run(first, 300);
  ChangeTheConfigurationAndBack();
  // The wake the stopped stream leaves, whose refused HALF_DONE says why.
  ASSERT_EQ(first.Poll(), 1);
  ASSERT_EQ(first.GetReport().statusSeen & kAsioStatusResetWanted, kAsioStatusResetWanted);
  EXPECT_EQ(first.Stop(), ERROR_SUCCESS);
  EXPECT_EQ(first.Release(), ERROR_SUCCESS);
  clients_.clear();

  AsioTestClient& second = NewClient();
  ASSERT_EQ(second.Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(second.Start(), ERROR_SUCCESS);
  Run(second, 1000);
  const AsioTestClient::Report& report = second.GetReport();
  EXPECT_GT(report.halves, 150u) << "the new stream was stopped under its host";
  EXPECT_EQ(report.rampErrors, 0u) << "the stopped stream's output was summed with the new one's";
  EXPECT_NEAR(static_cast<double>(report.delay),
              static_cast<double>(LONG64{report.latencies.input} + report.latencies.output), 46);
}

// STOP and START again within a session: the first period after the new
// START captures into half 1, the half whose event the START set, wherever
// the stream stood when it stopped (here: capturing into half 0).
TEST_P(AsioSessionTest, TheFirstPeriodAfterStopAndStartCapturesIntoHalfOne) {
  AsioTestClient& client = NewClient();
  Ks::UserProcess& process = *processes_.back();
  ASSERT_EQ(client.Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  // Half 0's event: the first period after START is complete.
  auto waitForHalf0 = [&] {
    for (int ms = 0; ms < 500 && !IsSignalled(process, client.Event(0)); ++ms) AdvanceMs(1);
    return IsSignalled(process, client.Event(0));
  };
  ASSERT_EQ(client.Start(), ERROR_SUCCESS);
  ASSERT_TRUE(waitForHalf0());
  ASSERT_EQ(client.Stop(), ERROR_SUCCESS);

  constexpr LONG kUntouched = 0x5A5A5A5A;
  const ULONG frames = client.GetReport().bufferFrames;
  for (int half = 0; half < 2; ++half) {
    for (ULONG c = 0; c < kAsioMaxChannels; ++c) {
      if (LONG* input = client.InputHalf(half, c)) std::fill(input, input + frames, kUntouched);
    }
  }
  ASSERT_EQ(client.Start(), ERROR_SUCCESS);
  ASSERT_TRUE(waitForHalf0());
  ULONG channels = 0;
  for (ULONG c = 0; c < kAsioMaxChannels; ++c) {
    const LONG* input = client.InputHalf(1, c);
    if (input == nullptr) continue;
    ++channels;
    EXPECT_EQ(std::count(input, input + frames, kUntouched), 0) << "half 1 of input " << c << " was not captured";
  }
  EXPECT_GT(channels, 0u);
}

TEST_P(AsioSessionTest, SurpriseRemovalMidSessionSignalsTheNotifyEventAndEndsTheSession) {
  AsioTestClient& client = NewClient();
  HANDLE notify = processes_.back()->CreateEvent(true);
  ULONG64 handle = reinterpret_cast<ULONG_PTR>(notify);
  ASSERT_EQ(client.Request(KSPROPSETID_DriverDevice, KSPROPERTY_DRIVERDEVICE_NOTIFY_EVENT, KSPROPERTY_TYPE_SET,
                           &handle, sizeof(handle)),
            ERROR_SUCCESS);
  ASSERT_EQ(client.Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(client.Start(), ERROR_SUCCESS);
  Run(client, 200);
  UnplugTessaroSurprise();
  EXPECT_TRUE(IsSignalled(*processes_.back(), notify));
  Run(client, 50);
  EXPECT_EQ(SetU32(client, KSPROPERTY_DRIVERASIO_HALF_DONE, 0), ERROR_GEN_FAILURE);
  EXPECT_EQ(SetU32(client, KSPROPERTY_DRIVERASIO_START, 1), ERROR_GEN_FAILURE);
  // Closing the handle ends the session: nothing stays locked or referenced
  // (the teardown checks), and the device can go.
  clients_.clear();
  EXPECT_EQ(WinKernel::LockedMdls(), 0);
}

TEST_P(AsioSessionTest, ASecondSessionIsRefusedWhileOneHoldsTheDevice) {
  AsioTestClient& first = NewClient();
  ASSERT_EQ(first.OpenError(), 0u);
  ASSERT_EQ(first.Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(first.Start(), ERROR_SUCCESS);
  AsioTestClient& second = NewClient();
  EXPECT_EQ(second.OpenError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(second.Prepare(256, AsioTestClient::Signal::Ramp), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  Run(first, 100);
  EXPECT_EQ(first.GetReport().lateHalves, 0u);
  clients_.clear();
  AsioTestClient& third = NewClient();
  ASSERT_EQ(third.Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(third.Start(), ERROR_SUCCESS);
  Run(third, 300);
  EXPECT_EQ(third.GetReport().rampErrors, 0u);
  EXPECT_GT(third.GetReport().samplesChecked, 0u);
}

// A buffer size larger than the halves the client mapped never reaches the
// stream: the period would copy past every half.
TEST_P(AsioSessionTest, TheStreamPeriodNeverExceedsTheMappedHalves) {
  AsioTestClient& client = NewClient();
  ASSERT_EQ(client.Prepare(512, AsioTestClient::Signal::Ramp, /*halfFrames=*/64), ERROR_SUCCESS);
  EXPECT_EQ(client.Start(), ERROR_GEN_FAILURE);
  // With its halves mapped, the session takes only sizes that fit them.
  ULONG size = 512;
  EXPECT_EQ(client.Request(KSPROPSETID_DriverDevice, KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, KSPROPERTY_TYPE_SET, &size,
                           sizeof(size)),
            ERROR_GEN_FAILURE);
  size = 64;
  ASSERT_EQ(client.Request(KSPROPSETID_DriverDevice, KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, KSPROPERTY_TYPE_SET, &size,
                           sizeof(size)),
            ERROR_SUCCESS);
  ASSERT_EQ(client.Start(), ERROR_SUCCESS);
  Run(client, 300);
  EXPECT_GT(client.GetReport().halves, 150u);
  // Nothing was written after the input halves (the rest of their pages).
  for (int half = 0; half < 2; ++half) {
    for (ULONG c = 0; c < 6; ++c) {
      const auto* bytes = reinterpret_cast<const UCHAR*>(client.InputHalf(half, c));
      for (ULONG i = 64 * 4; i < 4096; ++i) ASSERT_EQ(bytes[i], 0) << "half " << half << " channel " << c;
    }
  }
}


// A direction whose first table named no buffer holds nothing locked, so a
// second table is taken while the session runs. It may not make the halves
// smaller than what the running periods copy: the periods would run past
// them. A table whose halves still hold the period is taken.
TEST_P(AsioSessionTest, ATableSentAgainWhileRunningMayNotShrinkTheHalvesBelowThePeriod) {
  constexpr ULONG kFrames = 512;
  constexpr LONG kUntouched = 0x5A5A5A5A;
  const bool is32 = GetParam() == 32;
  for (const bool outputs : {false, true}) {
    SCOPED_TRACE(outputs ? "outputs" : "inputs");
    AsioTestClient& client = NewClient();
    Ks::UserProcess& process = *processes_.back();
    ASSERT_EQ(SetU32Device(client, KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, kFrames), ERROR_SUCCESS);
    // halves[channel][half] for the first `channels` channels, each `halfBytes`.
    auto sendTable = [&](ULONG id, const std::vector<LONG*>& halves, ULONG halfBytes) {
      AsioBufferTable64 table64{};
      AsioBufferTable32 table32{};
      for (size_t i = 0; i < halves.size(); ++i) {
        table64.halves[i / 2][i % 2] = reinterpret_cast<ULONG_PTR>(halves[i]);
        table32.halves[i / 2][i % 2] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(halves[i]));
      }
      table64.halfBytes = table32.halfBytes = halfBytes;
      return is32 ? client.SetAsio(id, &table32, sizeof(table32)) : client.SetAsio(id, &table64, sizeof(table64));
    };
    const ULONG shrunk = outputs ? KSPROPERTY_DRIVERASIO_OUTPUT_BUFFERS : KSPROPERTY_DRIVERASIO_INPUT_BUFFERS;
    const ULONG other = outputs ? KSPROPERTY_DRIVERASIO_INPUT_BUFFERS : KSPROPERTY_DRIVERASIO_OUTPUT_BUFFERS;
    std::vector<LONG*> whole;
    for (int i = 0; i < 4; ++i) whole.push_back(static_cast<LONG*>(process.Allocate(kFrames * sizeof(LONG))));
    ASSERT_EQ(sendTable(shrunk, {}, kFrames * sizeof(LONG)), ERROR_SUCCESS) << "no buffer named: nothing locked";
    ASSERT_EQ(sendTable(other, whole, kFrames * sizeof(LONG)), ERROR_SUCCESS);
    const ULONG64 events[2] = {reinterpret_cast<ULONG_PTR>(process.CreateEvent(true)),
                               reinterpret_cast<ULONG_PTR>(process.CreateEvent(true))};
    const ULONG events32[4] = {static_cast<ULONG>(events[0]), static_cast<ULONG>(events[1]), 0, 0};
    ASSERT_EQ(is32 ? client.SetAsio(KSPROPERTY_DRIVERASIO_BUFFER_EVENTS, events32, sizeof(events32))
                   : client.SetAsio(KSPROPERTY_DRIVERASIO_BUFFER_EVENTS, events, sizeof(events)),
              ERROR_SUCCESS);
    ASSERT_EQ(client.Start(), ERROR_SUCCESS);
    AdvanceMs(50);

    // Halves of 4 frames at the start of a page whose rest must stay as it is.
    auto* page = static_cast<LONG*>(process.Allocate(4096));
    std::fill(page, page + 1024, kUntouched);
    EXPECT_EQ(sendTable(shrunk, {page, page + 512}, 4 * sizeof(LONG)), ERROR_GEN_FAILURE);
    AdvanceMs(100);
    EXPECT_EQ(std::count(page, page + 1024, kUntouched), 1024);
    std::vector<LONG*> larger;
    for (int i = 0; i < 2; ++i) larger.push_back(static_cast<LONG*>(process.Allocate(2 * kFrames * sizeof(LONG))));
    EXPECT_EQ(sendTable(shrunk, larger, 2 * kFrames * sizeof(LONG)), ERROR_SUCCESS);
    AdvanceMs(100);
    ULONG running = 0;
    client.GetAsio(KSPROPERTY_DRIVERASIO_STREAM_RUNNING, &running, sizeof(running));
    EXPECT_EQ(running, 1u);
    clients_.clear();
  }
}
TEST_P(AsioSessionTest, RequestsOutOfOrderAreRefusedOrChangeNothing) {
  AsioTestClient& client = NewClient();
  // Nothing mapped: no stream to start, stop or report on.
  EXPECT_EQ(SetU32(client, KSPROPERTY_DRIVERASIO_START, 1), ERROR_GEN_FAILURE);
  EXPECT_EQ(SetU32(client, KSPROPERTY_DRIVERASIO_STOP, 1), ERROR_GEN_FAILURE);
  EXPECT_EQ(SetU32(client, KSPROPERTY_DRIVERASIO_HALF_DONE, 0), ERROR_GEN_FAILURE);
  EXPECT_EQ(SetU32(client, KSPROPERTY_DRIVERASIO_RELEASE_INPUT_BUFFERS, 1), ERROR_SUCCESS);
  EXPECT_EQ(SetU32(client, KSPROPERTY_DRIVERASIO_RELEASE_EVENTS, 1), ERROR_SUCCESS);
  ULONG value = 7;
  EXPECT_EQ(client.GetAsio(KSPROPERTY_DRIVERASIO_RESERVED_2, &value, sizeof(value)), ERROR_GEN_FAILURE);
  EXPECT_EQ(SetU32(client, KSPROPERTY_DRIVERASIO_RESERVED_2, 1), ERROR_GEN_FAILURE);

  ASSERT_EQ(client.Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  // A second buffer table: refused for the inputs, ignored for the outputs.
  AsioBufferTable64 table64{};
  AsioBufferTable32 table32{};
  const bool is32 = GetParam() == 32;
  const ULONG bytes = is32 ? sizeof(table32) : sizeof(table64);
  const void* table = is32 ? static_cast<const void*>(&table32) : &table64;
  EXPECT_EQ(client.SetAsio(KSPROPERTY_DRIVERASIO_INPUT_BUFFERS, table, bytes), ERROR_GEN_FAILURE);
  EXPECT_EQ(client.SetAsio(KSPROPERTY_DRIVERASIO_OUTPUT_BUFFERS, table, bytes), ERROR_SUCCESS);
  // Second events: the first stay.
  const ULONG64 none[2] = {0, 0};
  EXPECT_EQ(client.SetAsio(KSPROPERTY_DRIVERASIO_BUFFER_EVENTS, none, sizeof(none)), ERROR_SUCCESS);
  EXPECT_EQ(SetU32(client, KSPROPERTY_DRIVERASIO_HALF_DONE, 0), ERROR_GEN_FAILURE) << "not started";
  ASSERT_EQ(client.Start(), ERROR_SUCCESS);
  EXPECT_EQ(client.Start(), ERROR_SUCCESS) << "a second START changes nothing";
  Run(client, 200);
  EXPECT_EQ(client.GetReport().rampErrors, 0u);
  EXPECT_GT(client.GetReport().halves, 20u) << "the first events are still set";
  EXPECT_EQ(SetU32(client, KSPROPERTY_DRIVERASIO_HALF_DONE, 2), ERROR_GEN_FAILURE);
  // Releasing the outputs of a running session stops it; START needs both again.
  EXPECT_EQ(SetU32(client, KSPROPERTY_DRIVERASIO_RELEASE_OUTPUT_BUFFERS, 1), ERROR_SUCCESS);
  value = 7;
  EXPECT_EQ(client.GetAsio(KSPROPERTY_DRIVERASIO_STREAM_RUNNING, &value, sizeof(value)), ERROR_SUCCESS);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(SetU32(client, KSPROPERTY_DRIVERASIO_START, 1), ERROR_GEN_FAILURE);
  EXPECT_EQ(PositionOf(client), 0u);
  EXPECT_EQ(client.Release(), ERROR_SUCCESS);
}

// Buffer tables from outside the caller's writable memory map nothing for
// those halves, and never fail the machine; a short 64-bit table is refused.
TEST_P(AsioSessionTest, HalvesOutsideTheCallersWritableMemoryAreLeftUnmapped) {
  AsioTestClient& client = NewClient();
  Ks::UserProcess& process = *processes_.back();
  // Pages: writable, writable, no access, read-only.
  auto* page = static_cast<LONG*>(process.Allocate(4 * 4096));
  ASSERT_TRUE(WinKernel::ProtectUserMemory(page + 2048, 4096, WinKernel::PageAccess::None));
  ASSERT_TRUE(WinKernel::ProtectUserMemory(page + 3072, 4096, WinKernel::PageAccess::ReadOnly));
  const ULONG64 addresses[] = {
      reinterpret_cast<ULONG_PTR>(page),         // writable: mapped
      reinterpret_cast<ULONG_PTR>(page + 3072),  // read-only
      reinterpret_cast<ULONG_PTR>(page + 2048),  // no access
      0xFFFF800000001000ULL,                     // kernel space (a 32-bit caller's 0x80001000, sign-extended)
      reinterpret_cast<ULONG_PTR>(page + 2048) - 100,  // runs into the page without access
      0,                                          // no buffer
  };
  const bool is32 = GetParam() == 32;
  AsioBufferTable64 table64{};
  AsioBufferTable32 table32{};
  for (ULONG c = 0; c < std::size(addresses); ++c) {
    table64.halves[c][0] = table64.halves[c][1] = addresses[c];
    table32.halves[c][0] = table32.halves[c][1] = c == 3 ? 0x80001000u : static_cast<ULONG>(addresses[c]);
  }
  table64.halfBytes = table32.halfBytes = 256 * 4;
  for (ULONG id : {KSPROPERTY_DRIVERASIO_INPUT_BUFFERS, KSPROPERTY_DRIVERASIO_OUTPUT_BUFFERS}) {
    if (is32) {
      EXPECT_EQ(client.SetAsio(id, &table32, sizeof(table32)), ERROR_SUCCESS);
    } else {
      EXPECT_EQ(client.SetAsio(id, &table64, kAsioBufferTable64MinBytes - 4), ERROR_INSUFFICIENT_BUFFER);
      EXPECT_EQ(client.SetAsio(id, &table64, kAsioBufferTable64MinBytes), ERROR_SUCCESS);
    }
  }
  // Channel 0's halves alone are locked (both directions): 4 MDLs.
  EXPECT_EQ(WinKernel::LockedMdls(), 4);
  EXPECT_EQ(client.Release(), ERROR_SUCCESS);
  EXPECT_EQ(WinKernel::LockedMdls(), 0);
  // A half size of 0 maps nothing and gives no period.
  table64.halfBytes = table32.halfBytes = 0;
  for (ULONG id : {KSPROPERTY_DRIVERASIO_INPUT_BUFFERS, KSPROPERTY_DRIVERASIO_OUTPUT_BUFFERS}) {
    EXPECT_EQ(is32 ? client.SetAsio(id, &table32, sizeof(table32)) : client.SetAsio(id, &table64, sizeof(table64)),
              ERROR_SUCCESS);
  }
  EXPECT_EQ(WinKernel::LockedMdls(), 0);
  EXPECT_EQ(SetU32(client, KSPROPERTY_DRIVERASIO_START, 1), ERROR_GEN_FAILURE);
}

TEST_P(AsioSessionTest, NotificationRequestsWaitUntilCompletedOldestFirstOrUntilTheSessionEnds) {
  Ks::UserProcess& process = NewProcess(GetParam());
  clients_.push_back(std::make_unique<AsioTestClient>(process.Get(), ControlPath(), 0, FILE_FLAG_OVERLAPPED));
  AsioTestClient& client = *clients_.back();
  struct Wait {
    KSPROPERTY* request;
    UCHAR* data;
    OVERLAPPED* overlapped;
  };
  auto park = [&] {
    Wait w{process.New<KSPROPERTY>(), static_cast<UCHAR*>(process.Allocate(kAsioWaitNotificationBytes)),
           process.New<OVERLAPPED>()};
    *w.request = {{{KSPROPSETID_DriverAsio, KSPROPERTY_DRIVERASIO_WAIT_NOTIFICATION, KSPROPERTY_TYPE_GET}}};
    std::memset(w.data, 0x5A, kAsioWaitNotificationBytes);
    w.overlapped->hEvent = process.CreateEvent(true);
    EXPECT_EQ(process.IoControl(client.Handle(), IOCTL_KS_PROPERTY, w.request, sizeof(KSPROPERTY), w.data,
                                kAsioWaitNotificationBytes, nullptr, w.overlapped),
              static_cast<DWORD>(ERROR_IO_PENDING));
    return w;
  };
  auto done = [&](const Wait& w) { return IsSignalled(process, w.overlapped->hEvent); };
  const Wait first = park();
  const Wait second = park();
  const Wait third = park();
  EXPECT_FALSE(done(first));
  ASSERT_EQ(SetU32(client, KSPROPERTY_DRIVERASIO_COMPLETE_NOTIFICATION, 1), ERROR_SUCCESS);
  EXPECT_TRUE(done(first));
  EXPECT_FALSE(done(second));
  DWORD bytes = 99;
  EXPECT_TRUE(process.Run([&] { return GetOverlappedResult(client.Handle(), first.overlapped, &bytes, FALSE); }));
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(first.data[0], 0x5A) << "the data is never written";
  // A cancelled wait leaves the queue; the session's end completes the rest.
  EXPECT_TRUE(process.Run([&] { return CancelIoEx(client.Handle(), second.overlapped); }));
  EXPECT_TRUE(done(second));
  EXPECT_FALSE(process.Run([&] { return GetOverlappedResult(client.Handle(), second.overlapped, &bytes, FALSE); }));
  EXPECT_EQ(process.Run([] { return GetLastError(); }), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(done(third));
  // Closing the handle: its cleanup cancels what is still parked, before the
  // session ends.
  clients_.clear();
  EXPECT_TRUE(done(third));
  EXPECT_FALSE(process.Run([&] { return GetOverlappedResult(nullptr, third.overlapped, &bytes, FALSE); }));
  EXPECT_EQ(process.Run([] { return GetLastError(); }), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

TEST_P(AsioSessionTest, ASessionParksABoundedNumberOfNotificationRequests) {
  Ks::UserProcess& process = NewProcess(GetParam());
  clients_.push_back(std::make_unique<AsioTestClient>(process.Get(), ControlPath(), 0, FILE_FLAG_OVERLAPPED));
  AsioTestClient& client = *clients_.back();
  auto* request = process.New<KSPROPERTY>();
  *request = {{{KSPROPSETID_DriverAsio, KSPROPERTY_DRIVERASIO_WAIT_NOTIFICATION, KSPROPERTY_TYPE_GET}}};
  auto* data = static_cast<UCHAR*>(process.Allocate(kAsioWaitNotificationBytes));
  auto park = [&] {
    auto* overlapped = process.New<OVERLAPPED>();
    overlapped->hEvent = process.CreateEvent(true);
    return process.IoControl(client.Handle(), IOCTL_KS_PROPERTY, request, sizeof(KSPROPERTY), data,
                             kAsioWaitNotificationBytes, nullptr, overlapped);
  };
  for (ULONG n = 0; n < AsioClientSession::kMaxParkedNotifications; ++n) {
    ASSERT_EQ(park(), static_cast<DWORD>(ERROR_IO_PENDING)) << n;
  }
  EXPECT_EQ(park(), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES)) << "one beyond the bound";
  // One completed makes room for one more.
  ASSERT_EQ(SetU32(client, KSPROPERTY_DRIVERASIO_COMPLETE_NOTIFICATION, 1), ERROR_SUCCESS);
  EXPECT_EQ(park(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(park(), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
  clients_.clear();  // the close cancels every parked request
}

TEST_P(AsioSessionTest, DescribesChannelsLatenciesBufferSizesAndClockSources) {
  AsioTestClient& client = NewClient();
  AsioChannelInfo info{};
  static constexpr const char16_t* kInputs[] = {u"In 1", u"In 2", u"In 3", u"In 4", u"In 5", u"In 6"};
  for (ULONG i = 0; i < 6; ++i) {
    ASSERT_EQ(client.GetAsio(KSPROPERTY_DRIVERASIO_INPUT_CHANNEL_INFO, &info, sizeof(info), i), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(info.name), kInputs[i]);
    EXPECT_EQ(info.group, 0u) << "every channel is a line";
  }
  ASSERT_EQ(client.GetAsio(KSPROPERTY_DRIVERASIO_OUTPUT_CHANNEL_INFO, &info, sizeof(info), 3), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(info.name), u"Out 4");
  EXPECT_EQ(client.GetAsio(KSPROPERTY_DRIVERASIO_INPUT_CHANNEL_INFO, &info, sizeof(info), 6), ERROR_GEN_FAILURE);
  EXPECT_EQ(client.GetAsio(KSPROPERTY_DRIVERASIO_OUTPUT_CHANNEL_INFO, &info, sizeof(info), 4), ERROR_GEN_FAILURE);

  AsioLatencies latencies{};
  ASSERT_EQ(client.GetAsio(KSPROPERTY_DRIVERASIO_LATENCIES, &latencies, sizeof(latencies)), ERROR_SUCCESS);
  EXPECT_EQ(latencies.input, 868u);
  EXPECT_EQ(latencies.output, 1489u);
  AsioBufferSizes sizes{};
  ASSERT_EQ(client.GetAsio(KSPROPERTY_DRIVERASIO_BUFFER_SIZES, &sizes, sizeof(sizes)), ERROR_SUCCESS);
  EXPECT_EQ(sizes.minimum, 64u);
  EXPECT_EQ(sizes.maximum, 4096u);
  EXPECT_EQ(sizes.preferred, 512u);
  EXPECT_EQ(sizes.granularity, 32);

  AsioClockSources clocks;
  std::memset(&clocks, 0x77, sizeof(clocks));
  ASSERT_EQ(client.GetAsio(KSPROPERTY_DRIVERASIO_CLOCK_SOURCES, &clocks, sizeof(clocks)), ERROR_SUCCESS);
  EXPECT_EQ(clocks.count, 1u);
  EXPECT_EQ(clocks.sources[0].index, 0);
  EXPECT_EQ(clocks.sources[0].isCurrent, 1);
  EXPECT_STREQ(clocks.sources[0].name, "Internal");
  // Selecting the source already selected: the device refuses.
  EXPECT_EQ(client.SetAsio(KSPROPERTY_DRIVERASIO_CLOCK_SOURCES, &clocks, sizeof(clocks)), ERROR_GEN_FAILURE);
  EXPECT_EQ(SetU32(client, KSPROPERTY_DRIVERASIO_CAN_SAMPLE_RATE, 44100), ERROR_SUCCESS);
  EXPECT_EQ(SetU32(client, KSPROPERTY_DRIVERASIO_CAN_SAMPLE_RATE, 48000), ERROR_GEN_FAILURE);

  // A session's own size: latencies follow it, the driver-wide preferred size too
  // while the session has no owner.
  ASSERT_EQ(client.Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(client.GetAsio(KSPROPERTY_DRIVERASIO_LATENCIES, &latencies, sizeof(latencies)), ERROR_SUCCESS);
  EXPECT_EQ(latencies.input, 868u - 256);
  EXPECT_EQ(latencies.output, 1489u - 256);
  ASSERT_EQ(client.GetAsio(KSPROPERTY_DRIVERASIO_BUFFER_SIZES, &sizes, sizeof(sizes)), ERROR_SUCCESS);
  EXPECT_EQ(sizes.preferred, 256u);

  // POSITION: 0 until START, then frames streamed, with the time in ns.
  AsioPosition position{};
  ASSERT_EQ(client.GetAsio(KSPROPERTY_DRIVERASIO_POSITION, &position, sizeof(position)), ERROR_SUCCESS);
  EXPECT_EQ(position.position, 0u);
  ASSERT_EQ(client.Start(), ERROR_SUCCESS);
  Run(client, 100);
  const ULONG64 before = position.timeNs;
  ASSERT_EQ(client.GetAsio(KSPROPERTY_DRIVERASIO_POSITION, &position, sizeof(position)), ERROR_SUCCESS);
  EXPECT_EQ(position.position % 256, 0u);
  EXPECT_GT(position.position, 256u * 10);
  EXPECT_NEAR(static_cast<double>(position.timeNs - before), 100e6, 2e6);
  ASSERT_EQ(client.Stop(), ERROR_SUCCESS);
  ASSERT_EQ(client.GetAsio(KSPROPERTY_DRIVERASIO_POSITION, &position, sizeof(position)), ERROR_SUCCESS);
  EXPECT_EQ(position.position, 0u);
}

// The rounding of buffer sizes: the session's own rules, on the device's
// table (64 to 4096 in steps of 32), and limited by the halves it maps.
TEST_P(AsioSessionTest, BufferSizesRoundToTheDevicesStepsAndToTheMappedHalves) {
  AsioClientSession session(Adapter());
  const std::pair<ULONG, ULONG> cases[] = {
      {0, 64}, {1, 64}, {64, 64}, {100, 96}, {111, 96}, {112, 128}, {113, 128}, {4095, 4096}, {5000, 4096}, {4000, 4000},
  };
  for (auto [asked, answer] : cases) EXPECT_EQ(session.RoundBufferSize(asked), answer) << asked;

  // Mapped halves of 256 frames: nothing larger fits.
  Ks::UserProcess& process = NewProcess(GetParam());
  AsioBufferRequest table{};
  for (ULONG c = 0; c < 4; ++c) {
    for (ULONG h = 0; h < 2; ++h) table.halves[c][h] = reinterpret_cast<ULONG_PTR>(process.Allocate(1024));
  }
  table.halfBytes = 1024;
  process.Run([&] {
    EXPECT_EQ(session.MapInputBuffers(table), STATUS_SUCCESS);
    EXPECT_EQ(session.MapOutputBuffers(table), STATUS_SUCCESS);
  });
  EXPECT_EQ(session.HalfFrames(), 256u);
  EXPECT_EQ(session.RoundBufferSize(512), 256u);
  EXPECT_EQ(session.RoundBufferSize(200), 192u);
  process.Run([&] {
    EXPECT_EQ(session.UnmapInputBuffers(), STATUS_SUCCESS);
    EXPECT_EQ(session.UnmapOutputBuffers(), STATUS_SUCCESS);
  });
  EXPECT_EQ(session.HalfFrames(), 0u);
  EXPECT_EQ(session.RoundBufferSize(512), 512u);
}

// A buffer larger than the configuration's preferred 512 frames is split in
// halves until it fits: the stream's period and the half's sub-periods.
TEST_P(AsioSessionTest, BuffersAboveThePreferredSizeAreSplitIntoSubPeriods) {
  Ks::UserProcess& process = NewProcess(GetParam());
  AsioBufferRequest table{};
  for (ULONG c = 0; c < 6; ++c) {
    for (ULONG h = 0; h < 2; ++h) table.halves[c][h] = reinterpret_cast<ULONG_PTR>(process.Allocate(4096 * 4));
  }
  table.halfBytes = 4096 * 4;
  for (auto [size, count] : {std::pair{512u, 1u}, {608u, 2u}, {1024u, 2u}, {2048u, 4u}, {4096u, 8u}}) {
    AsioClientSession session(Adapter());
    session.SetOwner(reinterpret_cast<PFILE_OBJECT>(&session));
    process.Run([&] {
      ASSERT_EQ(session.MapInputBuffers(table), STATUS_SUCCESS);
      ASSERT_EQ(session.MapOutputBuffers(table), STATUS_SUCCESS);
    });
    ASSERT_EQ(session.SetBufferSize(size), STATUS_SUCCESS) << size;
    EXPECT_EQ(session.SubPeriodCount(), count) << size;
    ASSERT_EQ(session.Start(), STATUS_SUCCESS) << size;
    EXPECT_EQ(session.Stream()->PeriodFrames(), size / count) << size;
    EXPECT_EQ(session.Stop(), STATUS_SUCCESS);
    process.Run([&] {
      session.UnmapInputBuffers();
      session.UnmapOutputBuffers();
    });
  }
}

// The session driven from a seed through the virtual Tessaro's audio
// loopback on the virtual clock: a host whose HALF_DONE comes on time, late
// within a sub-period, late past one or more sub-periods or past a whole
// half, bus passes that serve two periods at once, the host's own restarts
// (each at a new buffer size of one, two or four sub-periods), and the
// engine's: a restart of the device's stream (keeping the router's state or
// not, at once or from a work item), which the session follows at the host's
// half 1 (a new run of the host's), and a change of the device's
// configuration, after which the host is asked to start again. Every frame
// is accounted both ways:
//   - the loop is the one the host was told of (its reported latencies,
//     within one USB packet), in every run;
//   - each input frame the host reads is the captured ramp at that delay
//     (or silence, which the output side accounts for), unless the status
//     read at the refused HALF_DONE of that very half says input was lost;
//   - each output frame the host delivered before its sub-period began comes
//     back through the loopback at that delay, unless the status read at the
//     first HALF_DONE after that sub-period was over says output was late;
//     after a restart of the engine's, the status read at the first HALF_DONE
//     after the restart says it for the frames the restart found unplayed.
//     It is asked for only where the host read it: not in a half whose
//     input the status of its refusal said was lost.
// A status that says something else (a late output for input, a new buffer
// size) excuses nothing.

// A margin over the output the engine may have rendered ahead of the device.
constexpr ULONG kSoakRenderLeadFrames = 4096;
constexpr ULONG kSoakPreferredFrames = 512;  // the configuration's preferred buffer: one sub-period
constexpr ULONG kSoakLoopedChannels = 4;     // outputs 1-4 come back on inputs 1-4
constexpr ULONG kSoakRate = 44100;
constexpr LONG64 kSoakPacketFrames = 46;     // the latencies count whole packets of the largest

// The buffer sizes a session takes: one sub-period (at and below the
// preferred size), two and four.
constexpr ULONG kSoakBufferSizes[] = {64, 256, 512, 1024, 2048};

// Frames of the whole run, numbered on across the host's sessions so that a
// session never mistakes an earlier one's frames still in the loop for its
// own: 0 not read, else what the host read there.
enum SoakFrame : std::uint8_t { kUnseen = 0, kSeen = 1, kSeenAccounted = 2 };

struct SoakTally {
  ULONG64 inputChecked = 0;   // ramp samples of this session's frames read
  ULONG64 inputFaults = 0;    // off the ramp or at another delay, the host not told input was lost
  ULONG64 inputAccounted = 0;  // the same in halves whose refusal said input was lost
  ULONG64 outputRequired = 0;  // output frames that had to come back and could be seen
  ULONG64 outputLost = 0;      // of them, the ones that did not come back
  ULONG64 outputAccounted = 0;  // lost, and a status said output was late
  ULONG64 halves = 0;
  ULONG64 lateHalves = 0;
  ULONG64 latePastSubPeriod = 0;  // halves the host handed over once their first sub-period had begun
  ULONG64 restarts = 0;        // the host's STOP and START
  ULONG64 engineRestarts = 0;  // restarts of the device's stream the session followed
  ULONG64 strayRestarts = 0;   // restarts of a run the engine did not restart since its START
  std::string firstFault;
};

// The soak's judgment of what one host read and delivered, by the rules
// above, apart from the device: the host tells it each half it handled, and
// it tallies the faults. It numbers the frames of the host's runs on from
// one to the next.
class SoakChecker {
 public:
  // `restartedPeriods`: the periods of the device's stream so far that were
  // the first after a restart of the engine's.
  explicit SoakChecker(std::function<ULONG64()> restartedPeriods) : restartedPeriods_(std::move(restartedPeriods)) {}

  // A run from START at `frames` a half, told latencies summing to
  // `reported`. Called before the START: a restart that reaches the
  // device's stream from here on may reach the new run.
  void BeginRun(ULONG frames, LONG64 reported) {
    frames_ = frames;
    reported_ = reported;
    Rebase();
    restartsBefore_ = restartedPeriods_();
  }
  // The run ended (STOP): its output is accounted.
  void EndRun(SoakTally& tally) { AccountOutput(tally); }

  // The engine is about to restart the device's stream: the frames it finds
  // unplayed are the ones the status read next accounts for.
  void EngineRestarts() { restartAt_ = std::min(restartAt_, dones_.size()); }

  ULONG Frames() const { return frames_; }
  // The label of the first frame of the half the host handles at switch n
  // (frames [nB, (n + 1)B) since START): its input's, and its output's,
  // which plays at switch n + 1.
  ULONG64 FirstLabel(ULONG64 switchIndex) const { return sessionBase_ + switchIndex * frames_; }

  // The host handled half `mine` at switch `switchIndex`: it read `input`
  // (the looped channels one after the other) and delivered the ramp at
  // FirstLabel, reported the half at `position` and found `after` once the
  // report returned (lower: the session followed a restart of the
  // engine's), and read `status` after the report's refusal (0 when taken).
  void Half(int mine, ULONG64 switchIndex, ULONG64 position, ULONG64 after, const std::vector<LONG>& input,
            ULONG status, SoakTally& tally) {
    ++tally.halves;
    const ULONG64 first = FirstLabel(switchIndex);
    delivered_.push_back({first, position});
    dones_.push_back({position, status});
    // Handed over once its first sub-period had begun to play: that
    // sub-period went out without the host's output, which a status owes it.
    if (position >= (switchIndex + 1) * frames_ + std::min(frames_, kSoakPreferredFrames)) ++tally.latePastSubPeriod;
    // The status covers the input of this half only.
    const bool inputLostTold = (status & kAsioStatusCaptureOverflow) != 0;
    std::vector<ULONG64> faults;
    ULONG64 checked = 0;
    ReadInput(input, first, !inputLostTold, &faults, &checked);
    tally.inputChecked += checked;
    // A half whose input was lost holds what the engine wrote into it while
    // the host was late, not what the loop brought back at its labels: no
    // output frame is asked for there (the faults among its frames are
    // tallied below, and frames read before the run's delay was known are
    // not placed at all).
    Mark(first, inputLostTold ? kSeenAccounted : kSeen);
    for (ULONG64 label : faults) {
      if (inputLostTold) {
        ++tally.inputAccounted;
        labels_[label] = kSeenAccounted;
        continue;
      }
      ++tally.inputFaults;
      if (tally.firstFault.empty()) {
        tally.firstFault = "input label " + std::to_string(label) + " of a " + std::to_string(frames_) +
                           "-frame session at switch " + std::to_string(switchIndex) + " (status " +
                           std::to_string(status) + ") off the ramp, or at delay " + std::to_string(offDelay_) +
                           " for " + std::to_string(delay_) + " (reported " + std::to_string(reported_) + ")";
      }
    }
    nextBase_ = std::max(nextBase_, first + 2 * frames_);
    if (mine == 1 && after < position) {
      // The session followed a restart of the engine's: a new run of the
      // same buffers, numbered on past this one, whose loop is again the
      // one reported. Only a run whose stream a restart of the engine's
      // reached is restarted: one the host began since the engine's last
      // restart is its own.
      const ULONG64 restarts = restartedPeriods_();
      if (restarts == restartsBefore_) {
        ++tally.strayRestarts;
        if (tally.firstFault.empty()) {
          tally.firstFault = "a " + std::to_string(frames_) + "-frame run restarted at position " +
                             std::to_string(position) + " with no restart of the engine's since its START";
        }
      }
      restartsBefore_ = restarts;
      AccountOutput(tally);
      Rebase();
      ++tally.engineRestarts;
    }
  }

 private:
  struct Delivery {
    ULONG64 first;     // first output frame of the half
    ULONG64 position;  // the engine's position at the host's HALF_DONE
  };
  struct Done {
    ULONG64 position;  // the engine's position at the HALF_DONE
    ULONG status;      // read after its refusal; 0 when it was taken
  };

  // A new run from position 0, past every frame of the runs before it.
  void Rebase() {
    sessionBase_ = nextBase_;
    delay_ = -1;
    offDelay_ = -1;
    firstBack_ = -1;
    delivered_.clear();
    dones_.clear();
    restartAt_ = SIZE_MAX;
  }

  // The session's delay is taken only from a half whose input was not lost
  // (`inputWhole`): a half the engine wrote while the host read it holds
  // the loop's frames a whole number of halves away from that delay.
  void ReadInput(const std::vector<LONG>& input, ULONG64 first, bool inputWhole, std::vector<ULONG64>* faults,
                 ULONG64* checked) {
    for (ULONG c = 0; c < kSoakLoopedChannels; ++c) {
      const LONG* in = input.data() + SIZE_T{c} * frames_;
      for (ULONG i = 0; i < frames_; ++i) {
        const auto bits = static_cast<ULONG>(in[i]);
        if (bits == 0) continue;  // silence: what the loop brings back (the output side accounts for it)
        const ULONG64 label = first + i;
        // The ramp starts again every kRampPeriod frames, and a long run
        // numbers more frames than that: the frame played is the latest one
        // of the sample's place in the ramp before the label.
        const ULONG64 place = (bits >> 8) - 1;
        const ULONG64 since = (label % RampChecker::kRampPeriod + RampChecker::kRampPeriod - place) %
                              RampChecker::kRampPeriod;
        if ((bits & 0xFF) != c || (bits >> 8) == 0 || place >= RampChecker::kRampPeriod || since == 0 ||
            since > label) {
          faults->push_back(label);
          continue;
        }
        const ULONG64 played = label - since;
        if (played < sessionBase_) {
          // An earlier run's, still in the loop: it comes back once, in a
          // half whose input was not lost. One that came back already is
          // input the host read before, left in the half (a restart's torn
          // half, say). A half whose input was lost shows nothing of what
          // came back: a host late past its turn reads there what the engine
          // captures for the half's next turn, which that turn brings again.
          if (c != 0 || !inputWhole) continue;
          if (played < back_.size() && back_[played] != 0) {
            faults->push_back(label);
            continue;
          }
          Back(played);
          continue;
        }
        const auto delay = static_cast<LONG64>(label - played);
        // The run's loop is the one reported: a loop of another length is
        // no loop of the run's, however steady. It is taken only from a half
        // whose input was not lost.
        if (delay_ < 0) {
          if (!inputWhole) continue;
          if (std::llabs(delay - reported_) <= kSoakPacketFrames) delay_ = delay;
        }
        if (delay != delay_) {
          offDelay_ = delay;
          faults->push_back(label);
          continue;
        }
        ++*checked;
        if (c == 0) {
          Back(played);
          if (firstBack_ < 0) firstBack_ = static_cast<LONG64>(played);
        }
      }
    }
  }

  void Grow(ULONG64 end) {
    if (labels_.size() < end) labels_.resize(end, kUnseen);
    if (back_.size() < end) back_.resize(end, 0);
  }
  void Mark(ULONG64 first, SoakFrame state) {
    Grow(first + frames_);
    for (ULONG i = 0; i < frames_; ++i) labels_[first + i] = state;
  }
  void Back(ULONG64 frame) {
    Grow(frame + 1);
    back_[frame] = 1;
  }

  // The status read at the first HALF_DONE at `position` or after it said
  // output was late.
  bool OutputLateToldAt(ULONG64 position) const {
    for (const Done& d : dones_) {
      if (d.position >= position) return (d.status & kAsioStatusOutputLate) != 0;
    }
    return false;
  }
  // A restart of the engine's came after the frame's sub-period was handed
  // over, and a status read after it (up to the session's following it,
  // which ends the run) said output was late: the restart drops what it
  // finds unplayed.
  bool RestartToldAfter(ULONG64 delivered) const {
    if (restartAt_ >= dones_.size() || dones_[restartAt_].position < delivered) return false;
    // Only output still unplayed when the restart came: due after the last
    // HALF_DONE before it, less a half and the render lead. A frame due long
    // before had played; the restart cannot be what lost it.
    if (restartAt_ > 0 && delivered + 2 * frames_ + kSoakRenderLeadFrames < dones_[restartAt_ - 1].position) {
      return false;
    }
    return std::any_of(dones_.begin() + static_cast<std::ptrdiff_t>(restartAt_), dones_.end(),
                       [](const Done& d) { return (d.status & kAsioStatusOutputLate) != 0; });
  }

  // Every output frame delivered must have come back, where the host read
  // the input it comes back in.
  void AccountOutput(SoakTally& tally) {
    if (delay_ < 0 || firstBack_ < 0) return;
    const ULONG sub = std::min(frames_, kSoakPreferredFrames);
    for (const Delivery& d : delivered_) {
      const ULONG64 plays = (d.first - sessionBase_) / frames_ + 1;  // the switch that plays it
      const ULONG64 start = plays * frames_;
      for (ULONG i = 0; i < frames_; ++i) {
        const ULONG64 frame = d.first + i;
        // Its sub-period is due at `due`: played from its place, or found
        // missing (not delivered in time) once it is over. One that had
        // begun when the host delivered it is the host's own loss, which the
        // position it read at that HALF_DONE shows it.
        const ULONG64 due = start + i / sub * sub;
        if (d.position >= due) continue;
        if (static_cast<LONG64>(frame) < firstBack_) continue;  // the loop still filling
        const ULONG64 label = frame + static_cast<ULONG64>(delay_);
        if (label >= labels_.size() || labels_[label] != kSeen) continue;  // not read, or read as lost
        ++tally.outputRequired;
        if (frame < back_.size() && back_[frame] != 0) continue;
        if (OutputLateToldAt(due + sub) || RestartToldAfter(due)) {
          ++tally.outputAccounted;
          continue;
        }
        ++tally.outputLost;
        if (tally.firstFault.empty()) {
          tally.firstFault = "output frame " + std::to_string(frame) + " of a " + std::to_string(frames_) +
                             "-frame session, delivered at position " + std::to_string(d.position) +
                             " for the sub-period at " + std::to_string(due) + ", did not come back";
        }
      }
    }
  }

  ULONG frames_ = 0;
  LONG64 reported_ = 0;    // the session's latencies, input and output
  ULONG64 sessionBase_ = 0;
  ULONG64 nextBase_ = 0;
  LONG64 delay_ = -1;      // input label less output frame, for this run: the reported loop
  LONG64 firstBack_ = -1;  // the first of the run's output frames that came back
  LONG64 offDelay_ = -1;   // the last delay of a frame off the run's
  std::vector<Delivery> delivered_;
  std::vector<Done> dones_;         // every HALF_DONE of the run
  std::size_t restartAt_ = SIZE_MAX;  // dones_ before the engine's restart (SIZE_MAX: none)
  std::function<ULONG64()> restartedPeriods_;
  ULONG64 restartsBefore_ = 0;  // restartedPeriods_ before the run's START, or before its last restart followed
  std::vector<std::uint8_t> labels_;  // by input label: SoakFrame
  std::vector<std::uint8_t> back_;    // by output frame: came back
};

// One host of the soak on the session of `client`, the checker judging it.
class SoakHost {
 public:
  SoakHost(AsioTestClient& client, std::function<ULONG64()> restartedPeriods)
      : client_(client), checker_(std::move(restartedPeriods)) {}

  DWORD StartSession(ULONG frames) {
    if (DWORD e = client_.Prepare(frames, AsioTestClient::Signal::Ramp); e != ERROR_SUCCESS) return e;
    const AsioLatencies& told = client_.GetReport().latencies;
    checker_.BeginRun(frames, LONG64{told.input} + told.output);
    nextHalf_ = 1;
    return client_.Start();
  }

  // Stops the session and accounts its output.
  void EndSession(SoakTally& tally) {
    EXPECT_EQ(client_.Stop(), ERROR_SUCCESS);
    EXPECT_EQ(client_.Release(), ERROR_SUCCESS);
    checker_.EndRun(tally);
  }

  // The engine switched to the half the host handles next.
  bool SwitchPending() {
    WinKernel::CurrentProcessScope scope(client_.Process());
    HANDLE event = client_.Event(nextHalf_);
    return event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  }

  void EngineRestarts() { checker_.EngineRestarts(); }

  // Handles the next half when its event is set; false when none is.
  bool Poll(SoakTally& tally) {
    HANDLE event = client_.Event(nextHalf_);
    HANDLE other = client_.Event(1 - nextHalf_);
    bool stopWake = false;
    {
      WinKernel::CurrentProcessScope scope(client_.Process());
      if (event == nullptr || WaitForSingleObject(event, 0) != WAIT_OBJECT_0) {
        // The driver's switch thread waits on both events: the wake a
        // stopped stream leaves may come on either.
        if (other == nullptr || WaitForSingleObject(other, 0) != WAIT_OBJECT_0 || Running()) return false;
        ResetEvent(other);
        stopWake = true;
      } else {
        ResetEvent(event);
      }
    }
    // The engine's place: switch n spans frames [nB, (n + 1)B) since START,
    // and its half is (n + 1) mod 2 (START makes half 1 current).
    const int mine = 1 - nextHalf_;
    const ULONG64 position = Position();
    if (stopWake || (position == 0 && !Running())) {
      // The stream stopped under the host: the wake is for the HALF_DONE
      // whose refusal says why. Its halves hold nothing of the run.
      nextHalf_ = mine;
      if (client_.SetAsioU32(KSPROPERTY_DRIVERASIO_HALF_DONE, static_cast<ULONG>(mine)) != ERROR_SUCCESS) {
        ++tally.lateHalves;
        if ((client_.ReadStatus() & kAsioStatusResetWanted) != 0) resetWanted_ = true;
      }
      return true;
    }
    const ULONG frames = checker_.Frames();
    ULONG64 now = position / frames;
    // The latest switch to the event's half: a host late past a whole half
    // catches up with it.
    if ((now + 1) % 2 != static_cast<ULONG64>(nextHalf_)) {
      if (now == 0) return false;
      --now;
    }
    const ULONG64 switchIndex = now;
    nextHalf_ = mine;
    // What the host reads before its report (its HALF_DONE may let held
    // input into the half), judged once the report's answer is known.
    const std::vector<LONG> input = CopyInput(mine);
    Fill(mine, checker_.FirstLabel(switchIndex));
    const DWORD done = client_.SetAsioU32(KSPROPERTY_DRIVERASIO_HALF_DONE, static_cast<ULONG>(mine));
    // HALF_DONE for half 1 runs a restart of the engine's when one is due:
    // the session starts again at position 0.
    const ULONG64 after = Position();
    ULONG status = 0;
    if (done != ERROR_SUCCESS) {
      ++tally.lateHalves;
      status = client_.ReadStatus();
      if (status == 0xFFFFFFFF) status = 0;
    }
    checker_.Half(mine, switchIndex, position, after, input, status, tally);
    if ((status & kAsioStatusResetWanted) != 0) resetWanted_ = true;
    return true;
  }

  ULONG Frames() const { return checker_.Frames(); }
  // The host was asked to start again (and clears the request).
  bool TakeResetWanted() { return std::exchange(resetWanted_, false); }

 private:
  bool Running() {
    ULONG running = 0;
    EXPECT_EQ(client_.GetAsio(KSPROPERTY_DRIVERASIO_STREAM_RUNNING, &running, sizeof(running)), ERROR_SUCCESS);
    return running != 0;
  }

  ULONG64 Position() {
    AsioPosition position{};
    EXPECT_EQ(client_.GetAsio(KSPROPERTY_DRIVERASIO_POSITION, &position, sizeof(position)), ERROR_SUCCESS);
    return position.position;
  }

  // The looped channels' input of `half`, one channel after the other.
  std::vector<LONG> CopyInput(int half) const {
    std::vector<LONG> input;
    for (ULONG c = 0; c < kSoakLoopedChannels; ++c) {
      const LONG* in = client_.InputHalf(half, c);
      input.insert(input.end(), in, in + checker_.Frames());
    }
    return input;
  }

  void Fill(int half, ULONG64 first) {
    for (ULONG c = 0; c < kSoakLoopedChannels; ++c) {
      LONG* out = client_.OutputHalf(half, c);
      for (ULONG i = 0; i < checker_.Frames(); ++i) out[i] = AsioTestClient::RampSample(first + i, c);
    }
  }

  AsioTestClient& client_;
  SoakChecker checker_;
  int nextHalf_ = 1;
  bool resetWanted_ = false;
};

// A bus pass that serves `ms` milliseconds at once (two periods and more of
// the smallest buffer): the completion DPC cannot run while this thread,
// which advances the clock, is at DISPATCH_LEVEL.
void AdvanceInOneBusPass(const std::function<void(int)>& advanceMs, int ms) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  advanceMs(ms);
  KeLowerIrql(old);
  WinKernel::RunPending();
}

// What a seed drew: a seed is held only to what it drew.
struct SoakDraws {
  ULONG64 latePastSubPeriod = 0;  // late past one or more sub-periods, or a whole half
  ULONG64 engineRestarts = 0;     // restarts of the device's stream
  ULONG64 formatChanges = 0;      // changes of the device's configuration
  ULONG64 stopsInRestarts = 0;    // the host's STOP and START inside an engine restart's window
};

// The engine's events a seed draws: a restart of the device's stream
// (0: keeping the router's state, 1: without, 2: from a work item) and a
// change of the device's configuration (3).
using SoakEngineEvent = std::function<void(int)>;

SoakTally RunSoakSeed(AsioTestClient& client, const std::function<void(int)>& advanceMs,
                      const SoakEngineEvent& engineEvent, const std::function<ULONG64()>& restartedPeriods,
                      std::uint32_t seed, long long milliseconds, SoakDraws* draws) {
  SoakTally tally;
  long long ms = 0;
  std::mt19937 random(seed);
  SoakHost host(client, restartedPeriods);
  const auto pickSize = [&] { return kSoakBufferSizes[random() % std::size(kSoakBufferSizes)]; };
  EXPECT_EQ(host.StartSession(pickSize()), ERROR_SUCCESS);
  int sessionMs = 0;
  // The host's lateness for the next switch: it handles the half this
  // many milliseconds after the engine switched.
  int lateMs = 0;
  bool switched = false;
  const auto advance = [&](int step) {
    advanceMs(step);
    ms += step;
    sessionMs += step;
  };
  // The host starts again at a new size (its own reset, or one it was asked for).
  const auto restartHost = [&] {
    host.EndSession(tally);
    ++tally.restarts;
    EXPECT_EQ(host.StartSession(pickSize()), ERROR_SUCCESS);
    sessionMs = 0;
  };
  for (ms = 0; ms < milliseconds;) {
    if (lateMs > 0) {
      switched = switched || host.SwitchPending();
      if (switched) --lateMs;
      advance(1);
      continue;
    }
    switched = false;
    while (host.Poll(tally)) {
      if (host.TakeResetWanted()) {
        restartHost();
        break;
      }
      const ULONG frames = host.Frames();
      const int subMs = static_cast<int>(std::min(frames, kSoakPreferredFrames) * 1000 / kSoakRate);
      const int halfMs = static_cast<int>(frames * 1000 / kSoakRate);
      // What the host does at its next half.
      const std::uint32_t r = random() % 100;
      if (r < 10) {
        lateMs = 1 + static_cast<int>(random() % std::max(1, subMs));  // within a sub-period, or about
      } else if (r < 18) {
        lateMs = subMs + 1 + static_cast<int>(random() % std::max(1, halfMs));  // past one or more sub-periods
        ++draws->latePastSubPeriod;
      } else if (r < 21) {
        lateMs = halfMs + 1 + static_cast<int>(random() % std::max(1, halfMs));  // past a whole half
        ++draws->latePastSubPeriod;
      } else if (r < 26) {
        const int pass = 2 + static_cast<int>(random() % 2);
        AdvanceInOneBusPass(advanceMs, pass);
        ms += pass;
        sessionMs += pass;
      } else if (r < 27 && sessionMs > 400) {
        restartHost();
      } else if (r < 28 && sessionMs > 400) {
        // The engine's own: mostly a restart of the device's stream.
        const int kind = static_cast<int>(random() % 4);
        if (kind < 3) {
          ++draws->engineRestarts;
          host.EngineRestarts();
        } else {
          ++draws->formatChanges;
        }
        const ULONG64 restartsBefore = restartedPeriods();
        engineEvent(kind);
        sessionMs = 0;
        if (kind < 3 && random() % 2 == 0) {
          // The host stops before its next report of half 1 (it was asked to
          // reset, say) and starts again: the engine's restart was of the
          // run that ended, whether or not the session had heard of it yet
          // (half the time the host waits until its stream had).
          if (random() % 2 == 0) {
            for (int wait = 0; wait < 20 && restartedPeriods() == restartsBefore; ++wait) advance(1);
          } else {
            const int waitMs = static_cast<int>(random() % 6);
            for (int wait = 0; wait < waitMs; ++wait) advance(1);
          }
          ++draws->stopsInRestarts;
          restartHost();
          break;
        }
      }
      if (lateMs != 0) break;
    }
    advance(1);
  }
  while (host.Poll(tally)) {
  }
  host.EndSession(tally);
  return tally;
}

// The soak's checker fed a host's halves from a loop of its own making, with
// one fault planted in each row (or the same moment told by the status that
// says so): each fault of the kinds the soak guards against fails the check
// it belongs to, and the same moment, told, fails none.
TEST(SoakCheckerTest, EachPlantedFaultFailsItsCheckAndTheSameMomentToldFailsNone) {
  constexpr ULONG kFrames = 256;
  constexpr LONG64 kReported = 1845;
  constexpr ULONG64 kHalves = 160;
  constexpr ULONG64 kAt = 81;      // the switch planted at (odd: a report of half 1)
  constexpr ULONG kPlanted = 100;  // the frame within that half
  // The checks a row fails.
  enum Check : int { kNone = 0, kInput = 1, kOutput = 2, kStray = 4 };
  struct Row {
    const char* name;
    LONG64 loop = kReported;        // the loop the input shows
    int lostFrames = 0;             // output frames from the planted one that never come back
    ULONG lostTold = 0;             // status read at the report after their sub-period
    int repeated = 0;               // frames from the planted one that come back one frame late (the one before again)
    LONG64 lateBy = 0;              // from the planted frame on, the loop longer by this much
    bool restart = false;           // the session restarts its run at the planted switch
    bool engineRestarted = true;    // a restart of the engine's reached the run
    bool torn = false;              // the half after the restart holds what the host read there before
    ULONG tornStatus = 0;           // status read at that half's report
    bool playedTwice = false;       // the half handed over at the restart also played in its own slot before it
    bool readAhead = false;         // the host reads a half of the run after the restart past its turn, what
                                    // the engine captures for the half's next turn
    ULONG aheadStatus = 0;          // status read at that half's report
    int fails;
  };
  const Row rows[] = {
      {.name = "a clean run", .fails = kNone},
      {.name = "output frames lost, not told", .lostFrames = 10, .fails = kOutput},
      {.name = "output frames lost, told late", .lostFrames = 10, .lostTold = kAsioStatusOutputLate, .fails = kNone},
      {.name = "a frame played twice (and the one after it lost)", .repeated = 1, .fails = kInput | kOutput},
      {.name = "frames a half late, not told", .lateBy = kFrames, .fails = kInput | kOutput},
      {.name = "a loop longer than reported", .loop = kReported + 204, .fails = kInput},
      {.name = "an engine restart, the half after it whole", .restart = true, .fails = kNone},
      {.name = "input torn by a restart, not told", .restart = true, .torn = true, .fails = kInput},
      {.name = "input torn by a restart, told lost", .restart = true, .torn = true,
       .tornStatus = kAsioStatusCaptureOverflow, .fails = kNone},
      {.name = "a restart of a run the engine did not restart", .restart = true, .engineRestarted = false,
       .fails = kStray},
      {.name = "the half handed over at a restart played twice, not told", .restart = true, .playedTwice = true,
       .fails = kInput},
      {.name = "a half after a restart read past its turn, not told", .restart = true, .readAhead = true,
       .fails = kInput},
      {.name = "a half after a restart read past its turn, told lost, then read in its next turn", .restart = true,
       .readAhead = true, .aheadStatus = kAsioStatusCaptureOverflow, .fails = kNone},
  };
  // The switch of the run after the restart that the host reads past its
  // turn: two switches on, the same half brings the earlier run's frames.
  constexpr ULONG64 kAheadSwitch = (kReported - kFrames) / kFrames - 2;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ULONG64 restartedPeriods = 0;
    SoakChecker checker([&] { return restartedPeriods; });
    SoakTally tally;
    checker.BeginRun(kFrames, kReported);
    ULONG64 runBase = checker.FirstLabel(0);
    // The half handed over at the restart (ULONG64(-1): none yet): the
    // session hands it to the engine again, to play in the first switch of
    // the run after it, one switch later than its own slot.
    ULONG64 resent = ULONG64(-1);
    std::vector<LONG> lastInput[2];
    bool tornNext = false;
    bool restarted = false;
    const ULONG64 plantedLabel = checker.FirstLabel(kAt) + kPlanted;
    // The first report once the sub-period of the first output frame lost is over.
    const ULONG64 lostToldAt = (plantedLabel - kReported) / kFrames + 2;
    // What the loop brings back at switch `at`: each output frame `loop`
    // frames after it was delivered.
    const auto loopInput = [&](ULONG64 at) {
      std::vector<LONG> input(SIZE_T{kSoakLoopedChannels} * kFrames, 0);
      for (ULONG c = 0; c < kSoakLoopedChannels; ++c) {
        for (ULONG i = 0; i < kFrames; ++i) {
          const ULONG64 label = checker.FirstLabel(at) + i;
          LONG64 loop = row.loop;
          if (label >= plantedLabel) loop += row.lateBy;
          if (label >= plantedLabel && label < plantedLabel + ULONG64(row.repeated)) ++loop;
          const auto since = static_cast<LONG64>(label - runBase);
          if (since < loop) {
            // The loop still filling, but for the half the session handed
            // over again (and, played twice, the same half in its own slot).
            LONG64 back = -1;
            if (resent != ULONG64(-1) && since >= loop - LONG64{kFrames}) back = since - (loop - kFrames);
            if (resent != ULONG64(-1) && row.playedTwice && since >= loop - 2 * LONG64{kFrames} &&
                since < loop - LONG64{kFrames}) {
              back = since - (loop - 2 * LONG64{kFrames});
            }
            if (back >= 0) input[SIZE_T{c} * kFrames + i] = AsioTestClient::RampSample(resent + ULONG64(back), c);
            continue;
          }
          const ULONG64 played = label - static_cast<ULONG64>(loop);
          if (played >= plantedLabel - kReported && played < plantedLabel - kReported + ULONG64(row.lostFrames)) {
            continue;
          }
          input[SIZE_T{c} * kFrames + i] = AsioTestClient::RampSample(played, c);
        }
      }
      return input;
    };
    ULONG64 switchIndex = 0;
    for (ULONG64 n = 0; n < kHalves; ++n, ++switchIndex) {
      const int mine = static_cast<int>(switchIndex % 2);
      const ULONG64 first = checker.FirstLabel(switchIndex);
      std::vector<LONG> input = loopInput(switchIndex);
      ULONG status = 0;
      if (n == lostToldAt) status |= row.lostTold;
      if (tornNext) {
        input = lastInput[mine];
        status |= row.tornStatus;
        tornNext = false;
      }
      ULONG64 position = switchIndex * kFrames + 1;
      if (row.readAhead && restarted && switchIndex == kAheadSwitch) {
        // Read in the next switch, its half taking the input of its next turn.
        input = loopInput(switchIndex + 2);
        status |= row.aheadStatus;
        position = (switchIndex + 1) * kFrames + kFrames / 2;
      }
      ULONG64 after = position;
      if (row.restart && n == kAt) {
        after = 0;
        if (row.engineRestarted) ++restartedPeriods;
      }
      checker.Half(mine, switchIndex, position, after, input, status, tally);
      lastInput[mine] = input;
      if (after < position) {
        switchIndex = static_cast<ULONG64>(-1);  // the next half is switch 0 of the new run
        runBase = checker.FirstLabel(0);
        resent = first;
        tornNext = row.torn;
        restarted = true;
      }
    }
    checker.EndRun(tally);
    EXPECT_EQ(tally.inputFaults != 0, (row.fails & kInput) != 0) << tally.inputFaults << ": " << tally.firstFault;
    EXPECT_EQ(tally.outputLost != 0, (row.fails & kOutput) != 0) << tally.outputLost << ": " << tally.firstFault;
    EXPECT_EQ(tally.strayRestarts != 0, (row.fails & kStray) != 0) << tally.firstFault;
    if (row.fails == kNone) {
      // The checks looked at the run: most of its input, and its output where it came back.
      EXPECT_GT(tally.inputChecked, 4u * kFrames * kHalves / 2);
      EXPECT_GT(tally.outputRequired, ULONG64{kFrames} * kHalves / 2);
    }
  }
}

TEST_P(AsioSessionTest, ARandomlyLateHostReadsEveryInputFrameAndHearsEveryOutputFrameOrIsTold) {
  const SoakPlan plan = SoakPlan::Of("asio-session", {1, 86, 20261214}, 3.0);
  for (const std::uint32_t seed : plan.seeds) {
    SCOPED_TRACE(plan.Replay(seed));
    SoakDraws draws;
    const auto engineEvent = [this](int kind) {
      StreamingEngine& engine = Adapter()->Device()->GetEngine();
      if (kind == 3) {
        // The device's own configuration comes back before the clock moves.
        ChangeTheConfigurationAndBack();
        return;
      }
      KIRQL old;
      KeRaiseIrql(kind == 2 ? DISPATCH_LEVEL : PASSIVE_LEVEL, &old);
      engine.RequestStreamState(kStreamRestart, kind == 0);
      KeLowerIrql(old);
    };
    const auto restartedPeriods = [this] { return Adapter()->StreamManager()->RestartedPeriods(); };
    const SoakTally tally = RunSoakSeed(NewClient(), [this](int ms) { AdvanceMs(ms); }, engineEvent, restartedPeriods,
                                        seed, plan.Milliseconds(), &draws);
    clients_.clear();
    const std::string what = "seed " + std::to_string(seed) + " (" + std::to_string(tally.halves) + " halves, " +
                             std::to_string(tally.lateHalves) + " refused, " +
                             std::to_string(tally.latePastSubPeriod) + " handed over late, " +
                             std::to_string(tally.restarts) +
                             " restarts, " + std::to_string(tally.engineRestarts) + " of the engine's of " +
                             std::to_string(draws.engineRestarts) + " drawn, " +
                             std::to_string(draws.stopsInRestarts) + " STOPs inside one, " +
                             std::to_string(draws.formatChanges) + " changes of the configuration): ";
    EXPECT_EQ(tally.inputFaults, 0u) << what << tally.firstFault;
    EXPECT_EQ(tally.outputLost, 0u) << what << "of " << tally.outputRequired << " required; " << tally.firstFault;
    EXPECT_EQ(tally.strayRestarts, 0u) << what << tally.firstFault;
    // The run reached what it is for, whatever restarts it drew took.
    EXPECT_GT(tally.inputChecked, 4.0 * kSoakRate * plan.seconds / 8) << what;
    EXPECT_GT(tally.outputRequired, 1.0 * kSoakRate * plan.seconds / 8) << what;
    // Held only to a late pass that happened: one drawn may fall where it
    // loses nothing (a restart, a stop, the engine still within the half).
    if (tally.latePastSubPeriod != 0) {
      EXPECT_GT(tally.lateHalves, 0u) << what << "late past a sub-period, never told";
    }
    if (HasFailure()) break;
  }
}


}  // namespace
