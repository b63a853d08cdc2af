// The driver's streaming threads against a control filter that answers like
// the kernel driver's: the buffer-switch thread, its half reports and status
// messages, start and stop, the reset watch and the deferred-call worker.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "AsioComObject.h"
#include "AsioDriverFixture.h"
#include "AsioSessionStatus.h"
#include "BlockedThread.h"
#include "Clock.h"
#include "DeferredCallWorker.h"
#include "Gate.h"
#include "Win32Test.h"
#include "Windows.h"
#include "avrt.h"

namespace {

using namespace std::chrono_literals;

class AsioStreaming : public AsioDriverFixture {
 protected:
  void TearDown() override {
    AsioDriverFixture::TearDown();
    Clock::SetAutoAdvance(true);
  }
  // Started with buffers for every channel.
  void Stream(AsioLong frames = 512) {
    Start();
    ASSERT_EQ(CreateBuffers(6, 4, frames), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
  }
  // One period, and the host's switch for it.
  void Period() {
    const std::size_t before = host.Switches().size();
    kernel->Period();
    ASSERT_TRUE(host.WaitForSwitches(before + 1));
  }
  std::vector<AsioLong> MessagesAfterSetUp() {
    std::vector<AsioLong> selectors;
    for (const RecordingHost::Message& message : host.Messages()) {
      if (message.selector != kAsioSupportsTimeInfo) {
        selectors.push_back(message.selector);
      }
    }
    return selectors;
  }
};

TEST_F(AsioStreaming, HalvesAlternateFromHalfZeroAndEachIsReportedDone) {
  Stream();
  ASSERT_TRUE(host.WaitForSwitches(1)) << "the kernel's primed half 1 gives the host half 0";
  for (int i = 0; i < 5; ++i) {
    Period();
  }
  ASSERT_TRUE(kernel->WaitForHalfReports(6));
  const std::vector<RecordingHost::Switch> switches = host.Switches();
  ASSERT_EQ(switches.size(), 6u);
  for (std::size_t i = 0; i < switches.size(); ++i) {
    EXPECT_EQ(switches[i].half, static_cast<AsioLong>(i % 2)) << i;
    EXPECT_EQ(switches[i].position, 512u * (i + 1)) << i;
    EXPECT_TRUE(switches[i].timeInfo);
    EXPECT_EQ(switches[i].flags, kSystemTimeValid | kSamplePositionValid | kSampleRateValid);
  }
  {
    std::lock_guard hold(kernel->lock);
    EXPECT_EQ(kernel->halfReports, (std::vector<ULONG>{0, 1, 0, 1, 0, 1}));
  }
  ASIOSamples position{};
  ASIOTimeStamp stamp{};
  EXPECT_EQ(driver->getSamplePosition(&position, &stamp), ASE_OK);
  EXPECT_EQ(position.lo, 3072u);
  EXPECT_EQ(Win32Test::TimerPeriodRequests(1), 1) << "1 ms timer resolution while the thread runs";

  // Stop has ended the thread: the events it waited on wake nobody.
  EXPECT_EQ(driver->stop(), ASE_OK);
  EXPECT_EQ(Win32Test::TimerPeriodRequests(1), 0) << "the thread is gone";
  kernel->Period();
  kernel->Signal(0);
  EXPECT_EQ(host.Switches().size(), 6u) << "no switch after stop";
  EXPECT_EQ(driver->stop(), ASE_OK) << "a second stop is harmless";
}

// The kernel's own position reaches the host only in the driver position
// mode: only then does the thread ask for it when it wakes, before the
// host's call; otherwise the host is called without that round trip.
class AsioStreamingPosition : public AsioStreaming {
 protected:
  // Three periods after the primed half: the position requests they made.
  int PositionReadsOverThreePeriods(bool driverPositionMode) {
    Start();
    constexpr AsioLong kDriverPositionMode = 0x44673033;  // 'Dg03'
    if (driverPositionMode) {
      EXPECT_EQ(driver->future(kDriverPositionMode, nullptr), ASE_SUCCESS);
    }
    EXPECT_EQ(CreateBuffers(6, 4, 512), ASE_OK);
    EXPECT_EQ(driver->start(), ASE_OK);
    EXPECT_TRUE(host.WaitForSwitches(1));
    int before = 0;
    {
      std::lock_guard hold(kernel->lock);
      before = kernel->positionReads;
    }
    for (int i = 0; i < 3; ++i) Period();
    EXPECT_TRUE(kernel->WaitForHalfReports(4));
    std::lock_guard hold(kernel->lock);
    return kernel->positionReads - before;
  }
};

TEST_F(AsioStreamingPosition, IsNotAskedForAtASwitchWhenTheHostGetsTheCachedOne) {
  EXPECT_EQ(PositionReadsOverThreePeriods(false), 0);
  EXPECT_EQ(host.Switches().back().position, 4 * 512u);
}

TEST_F(AsioStreamingPosition, IsAskedForAtEverySwitchInTheDriverPositionMode) {
  EXPECT_EQ(PositionReadsOverThreePeriods(true), 3);
  EXPECT_EQ(host.Switches().back().position, 3 * 512u) << "the kernel's position after three periods";
}

// A host may turn the driver position mode on at any time: from inside its
// switch, or on another thread while the buffer-switch thread is between
// its wake-up's reading of the mode and the host's switch. That switch
// keeps what its wake-up read (the cached position), and from the next
// wake-up on each switch carries the kernel's position with the time read
// beside it, never a position or a time that were not read for it (the
// thread's reading at its start: position 0, a time before start).
std::atomic<bool> g_turnModeOnAtSecondWakeUp{false};
std::atomic<int> g_wakeUps{0};

class AsioStreamingModeTurnedOn : public AsioStreaming, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    AsioComObject::SetSwitchTestHook(nullptr);
    AsioStreaming::TearDown();
  }
};

TEST_P(AsioStreamingModeTurnedOn, TheDriverPositionModeTurnedOnDuringAWakeUpHoldsFromTheNextOne) {
  constexpr AsioLong kDriverPositionMode = 0x44673033;  // 'Dg03'
  constexpr Clock::Time kStep = 10 * Clock::kMillisecond;
  constexpr std::uint64_t kNsPer100ns = 100;
  const bool betweenWakeUpAndSwitch = GetParam();
  std::atomic<int> switches{0};
  const HookGuard hooks(*this);
  host.onSwitch = [&](AsioLong) {
    if (++switches == 2 && !betweenWakeUpAndSwitch) {
      EXPECT_EQ(driver->future(kDriverPositionMode, nullptr), ASE_SUCCESS);
    }
  };
  g_wakeUps = 0;
  g_turnModeOnAtSecondWakeUp = betweenWakeUpAndSwitch;
  AsioComObject::SetSwitchTestHook([](AsioComObject* d) {
    // The first switch follows the primed half's wake-up.
    if (++g_wakeUps == 2 && g_turnModeOnAtSecondWakeUp.load()) {
      EXPECT_EQ(d->future(kDriverPositionMode, nullptr), ASE_SUCCESS);
    }
  });
  Stream();
  ASSERT_TRUE(host.WaitForSwitches(1));
  int readsBefore = 0;
  {
    std::lock_guard hold(kernel->lock);
    readsBefore = kernel->positionReads;
  }
  std::vector<Clock::Time> periods;  // the machine's time at each period
  for (int i = 0; i < 3; ++i) {
    Clock::AdvanceBy(kStep);
    periods.push_back(Clock::Now());
    Period();
  }
  ASSERT_TRUE(kernel->WaitForHalfReports(4));
  const std::vector<RecordingHost::Switch> seen = host.Switches();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].position, 512u) << "cached";
  EXPECT_EQ(seen[1].position, 1024u) << "cached: the mode was turned on after this wake-up read it";
  for (std::size_t i = 2; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].position, 512u * i) << "the kernel's position after period " << i;
    // The performance counter's reading in nanoseconds, rounded down: half
    // a step of margin, where a reading from before start lies a step back.
    EXPECT_GT(seen[i].systemTime, static_cast<std::uint64_t>(periods[i - 1] - kStep / 2) * kNsPer100ns)
        << "switch " << i << ": the time read at its wake-up";
  }
  {
    std::lock_guard hold(kernel->lock);
    EXPECT_EQ(kernel->positionReads - readsBefore, 2) << "at each wake-up in the mode";
  }
  EXPECT_EQ(driver->stop(), ASE_OK);
}

INSTANTIATE_TEST_SUITE_P(When, AsioStreamingModeTurnedOn, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? std::string("BetweenTheWakeUpsReadingAndTheSwitch") : std::string("InsideTheHostsSwitch");
});

TEST_F(AsioStreaming, HostsWithoutTimeInformationGetPlainSwitches) {
  host.supportsTimeInfo = 0;
  Stream();
  ASSERT_TRUE(host.WaitForSwitches(1));
  Period();
  const std::vector<RecordingHost::Switch> switches = host.Switches();
  EXPECT_FALSE(switches[0].timeInfo);
  EXPECT_EQ(switches[1].half, 1);
}

TEST_F(AsioStreaming, BothHalvesSignalledTogetherAreTakenInTheirOrder) {
  Stream();
  // Half 0 handed out and reported (the host's switch has returned); half 0's
  // event is expected next.
  ASSERT_TRUE(kernel->WaitForHalfReports(1));
  Gate gate;
  std::atomic<int> calls{0};
  const HookGuard hooks(*this);
  host.onSwitch = [&](AsioLong) {
    if (calls++ == 0) {
      EXPECT_TRUE(gate.Wait());
    }
  };
  kernel->Period();  // half 0's event: the host gets half 1 and waits at the gate
  ASSERT_TRUE(gate.WaitReached());
  kernel->Signal(0);  // the next expected is half 1's event, but 0 comes...
  kernel->Signal(1);  // ...together with 1
  gate.Open();
  ASSERT_TRUE(host.WaitForSwitches(4));
  const std::vector<RecordingHost::Switch> switches = host.Switches();
  EXPECT_EQ(switches[2].half, 0) << "half 1's event first: the host gets half 0";
  EXPECT_EQ(switches[3].half, 1) << "then half 0's, signalled again";
  ASSERT_TRUE(kernel->WaitForHalfReports(4));  // the host's switches are over before its gate goes
  EXPECT_EQ(driver->stop(), ASE_OK);
}

TEST_F(AsioStreaming, StatusIsTurnedIntoHostMessagesOncePerDistinctStatus) {
  struct Case {
    const char* what;
    bool alternate;
    std::int32_t modeWord;
    AsioLong acceptsSizeChange;
    ULONG status;
    std::vector<AsioLong> messages;
  };
  const Case cases[] = {
      {"size change taken", false, 0, 1, kAsioStatusBufferSize, {kAsioBufferSizeChange}},
      {"size change declined", false, 0, 0, kAsioStatusBufferSize, {kAsioBufferSizeChange, kAsioResetRequest}},
      {"reset wanted", false, 0, 1, kAsioStatusResetWanted, {kAsioResetRequest}},
      {"render failed, plain host", false, 0, 1, kAsioStatusOutputLate, {}},
      {"render failed, alternate host without mode", true, 0, 1, kAsioStatusOutputLate, {}},
      {"not locked, alternate host", true, 0, 1, kAsioStatusNotLocked, {kAsioMessageNotLocked}},
      {"other rate and errors, alternate host with mode", true, 1, 1,
       kAsioStatusOtherRate | kAsioStatusOutputLate | kAsioStatusCaptureOverflow | kAsioStatusOutputError |
           kAsioStatusInputError,
       {kAsioMessageOtherRate, kAsioMessageRenderFailed, kAsioMessageCaptureOverflow, kAsioMessageOutputError,
        kAsioMessageInputError}},
      {"unknown bits", false, 0, 1, 0x8000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (driver != nullptr) {
      Destroy(driver);
      driver = nullptr;
      devices.clear();
    }
    RecordingHost fresh;
    const HookGuard hooks(*this);
    fresh.acceptsBufferSizeChange = c.acceptsSizeChange;
    AddDevices(1);
    Publish();
    kernel = std::make_unique<FakeAsioKernel>(*this);
    driver = Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    if (c.alternate) {
      std::int32_t word = c.modeWord;
      ASSERT_EQ(driver->future(0x50543035, &word), ASE_SUCCESS);
    }
    infos = {{.isInput = ASIOTrue, .channelNum = 0, .buffers = {}}, {.isInput = ASIOFalse, .channelNum = 0, .buffers = {}}};
    ASSERT_EQ(driver->createBuffers(infos.data(), 2, 512, &fresh.callbacks), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(kernel->WaitForHalfReports(1));
    kernel->RaiseStatus(c.status);
    kernel->Period();
    ASSERT_TRUE(kernel->WaitForStatusReads(1));
    kernel->RaiseStatus(c.status);  // the same again: reported once
    kernel->Period();
    ASSERT_TRUE(kernel->WaitForStatusReads(2));
    kernel->Period();  // accepted: a later equal status would be reported again
    ASSERT_TRUE(kernel->WaitForHalfReports(4));
    EXPECT_EQ(driver->stop(), ASE_OK);
    std::vector<AsioLong> messages;
    for (const RecordingHost::Message& message : fresh.Messages()) {
      if (message.selector != kAsioSupportsTimeInfo) {
        messages.push_back(message.selector);
        if (message.selector == kAsioBufferSizeChange) {
          EXPECT_EQ(message.value, 512) << "the preferred size";
        }
      }
    }
    EXPECT_EQ(messages, c.messages);
    std::int32_t late = 0;
    driver->future(0x44673031, &late);
    EXPECT_EQ(late, 2) << "both refused reports count";
    Destroy(driver);
    driver = nullptr;
    devices.clear();
  }
}

TEST_F(AsioStreaming, StartThatCannotMakeItsThreadFailsAtOnce) {
  Start();
  ASSERT_EQ(CreateBuffers(2, 2, 512), ASE_OK);
  Win32Test::FailThreadCreations(1);
  EXPECT_EQ(driver->start(), ASE_HWMalfunction);
  {
    std::lock_guard hold(kernel->lock);
    EXPECT_EQ(kernel->events[0], nullptr) << "the events are released again";
    EXPECT_EQ(kernel->starts, 0);
  }
  EXPECT_EQ(driver->start(), ASE_OK) << "the next start works";
  ASSERT_TRUE(host.WaitForSwitches(1));
  EXPECT_EQ(driver->start(), ASE_InvalidMode) << "already running";
  Period();
  EXPECT_EQ(host.Switches().size(), 2u);
  {
    std::lock_guard hold(kernel->lock);
    EXPECT_EQ(kernel->starts, 1);
  }
}

TEST_F(AsioStreaming, AStartTheKernelRefusesLeavesNoThreadOnceStopped) {
  Start();
  ASSERT_EQ(CreateBuffers(2, 2, 512), ASE_OK);
  kernel->refuseStart = true;
  EXPECT_EQ(driver->start(), ASE_HWMalfunction);
  EXPECT_EQ(Win32Test::TimerPeriodRequests(1), 1) << "its thread waits until stop";
  EXPECT_EQ(driver->stop(), ASE_OK);
  EXPECT_EQ(Win32Test::TimerPeriodRequests(1), 0);
  kernel->refuseStart = false;
  EXPECT_EQ(driver->start(), ASE_OK);
  ASSERT_TRUE(host.WaitForSwitches(1));
}

TEST_F(AsioStreaming, StopWaitsForTheHostsSwitchToReturnWithinItsTimeOut) {
  Stream();
  Clock::SetAutoAdvance(false);  // the machine's time stands still: no time-out falls due
  ASSERT_TRUE(kernel->WaitForHalfReports(1));  // the first switch has returned
  Gate gate;
  const HookGuard hooks(*this);
  host.onSwitch = [&](AsioLong) { EXPECT_TRUE(gate.Wait()); };
  kernel->Period();
  ASSERT_TRUE(gate.WaitReached());
  std::atomic<bool> stopped{false};
  std::atomic<pid_t> stopperId{0};
  std::thread stopper([&] {
    stopperId = ThisThreadId();
    EXPECT_EQ(driver->stop(), ASE_OK);
    stopped = true;
  });
  // The stopper asks the kernel to stop, then waits for the thread.
  EXPECT_TRUE(kernel->WaitForStops(1));
  EXPECT_TRUE(WaitUntilAsleep(stopperId, [&] { return stopped.load(); }));
  EXPECT_FALSE(stopped) << "the switch is still under way";
  gate.Open();
  stopper.join();
  EXPECT_TRUE(stopped);
  host.onSwitch = nullptr;
  // The buffers go at once: nothing uses them any more.
  EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
}

TEST_F(AsioStreaming, StopGivesUpOnASwitchThatDoesNotReturnAndTheBuffersWaitForIt) {
  Stream();
  ASSERT_TRUE(kernel->WaitForHalfReports(1));
  Gate gate;
  const HookGuard hooks(*this);
  host.onSwitch = [&](AsioLong) { EXPECT_TRUE(gate.Wait()); };
  kernel->Period();
  ASSERT_TRUE(gate.WaitReached());
  const Clock::Time began = Clock::Now();
  EXPECT_EQ(driver->stop(), ASE_OK) << "the host is not held by its own stuck switch";
  EXPECT_GE(Clock::Now() - began, 1000 * Clock::kMillisecond) << "after the time-out, on the machine's clock";
  EXPECT_EQ(driver->start(), ASE_InvalidMode) << "the last switch has still not returned";
  kernel->Period();
  std::atomic<bool> disposed{false};
  std::atomic<pid_t> disposerId{0};
  std::thread disposer([&] {
    disposerId = ThisThreadId();
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    disposed = true;
  });
  EXPECT_TRUE(WaitUntilAsleep(disposerId, [&] { return disposed.load(); }));
  EXPECT_FALSE(disposed) << "the buffers are freed only once the switch is over";
  gate.Open();
  disposer.join();
  EXPECT_EQ(host.Switches().size(), 2u) << "no switch after stop";
  EXPECT_EQ(Win32Test::TimerPeriodRequests(1), 0) << "the thread has ended";
}

TEST_F(AsioStreaming, AHostMayStopFromItsOwnSwitch) {
  Stream();
  ASSERT_TRUE(kernel->WaitForHalfReports(1));
  std::promise<ASIOError> result;
  std::atomic<bool> stopped{false};
  const HookGuard hooks(*this);
  host.onSwitch = [&](AsioLong) {
    if (!stopped.exchange(true)) {
      result.set_value(driver->stop());
    }
  };
  kernel->Period();
  auto answer = result.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), ASE_OK);
  EXPECT_EQ(driver->disposeBuffers(), ASE_OK) << "collects the thread";
  EXPECT_EQ(Win32Test::TimerPeriodRequests(1), 0);
}

TEST_F(AsioStreaming, HostsThatCallOutputReadyReportTheHalfThemselves) {
  Start();
  ASSERT_EQ(CreateBuffers(2, 2, 512), ASE_OK);
  EXPECT_EQ(driver->outputReady(), ASE_OK) << "before streaming: nothing to report";
  host.onSwitch = [&](AsioLong) { driver->outputReady(); };
  ASSERT_EQ(driver->start(), ASE_OK);
  ASSERT_TRUE(host.WaitForSwitches(1));
  Period();
  // The thread reports a half, if at all, before it takes the next one: once
  // the third switch has begun, the first two halves have all their reports.
  Period();
  ASSERT_TRUE(kernel->WaitForHalfReports(3));
  std::lock_guard hold(kernel->lock);
  EXPECT_EQ(std::vector<ULONG>(kernel->halfReports.begin(), kernel->halfReports.begin() + 3),
            (std::vector<ULONG>{0, 1, 0}))
      << "one report per half, from outputReady";
}

TEST_F(AsioStreaming, ARemovedDeviceEndsInAResetRequestAndClosedDevices) {
  Start();
  std::int32_t word = 0;
  ASSERT_EQ(driver->future(0x50543035, &word), ASE_SUCCESS);  // the alternate host mode
  ASSERT_EQ(CreateBuffers(2, 2, 512), ASE_OK);
  ASSERT_EQ(driver->start(), ASE_OK);
  ASSERT_TRUE(host.WaitForSwitches(1));
  kernel->SignalNotify();
  for (int i = 0; i < 1000 && ks.OpenHandles() != 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ks.OpenHandles(), 0) << "the devices are closed";
  EXPECT_EQ(MessagesAfterSetUp(), (std::vector<AsioLong>{kAsioResetRequest, kAsioMessageDeviceRemoved}));
  // The switch thread, stopped from the watch, ends on its own time.
  for (int i = 0; i < 1000 && Win32Test::TimerPeriodRequests(1) != 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(Win32Test::TimerPeriodRequests(1), 0) << "the stream was stopped";
  EXPECT_EQ(driver->start(), ASE_HWMalfunction);
  AsioLong in = 0, out = 0;
  EXPECT_EQ(driver->getLatencies(&in, &out), ASE_HWMalfunction);
  EXPECT_EQ(driver->stop(), ASE_HWMalfunction);
  EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
  EXPECT_EQ(CreateBuffers(2, 2, 512), ASE_HWMalfunction) << "no device would fill or play them";
  EXPECT_EQ(driver->start(), ASE_HWMalfunction);
}

TEST_F(AsioStreaming, AHostMayReleaseTheDriverFromInsideTheResetRequest) {
  // Hosts told to reset often release the driver right there, on the reset
  // watch's thread; the thread must not touch the object afterwards.
  for (const bool alternate : {false, true}) {
    SCOPED_TRACE(alternate ? "alternate host mode" : "plain host");
    Start();
    if (alternate) {
      std::int32_t word = 0;
      ASSERT_EQ(driver->future(0x50543035, &word), ASE_SUCCESS);
    }
    ASSERT_EQ(CreateBuffers(2, 2, 512), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(host.WaitForSwitches(1));
    AsioComObject* const released = driver;
    std::atomic<pid_t> watchThread{0};
    const HookGuard hooks(*this);
    host.onMessage = [&](AsioLong selector) {
      if (selector == kAsioResetRequest && watchThread == 0) {
        watchThread = ThisThreadId();
        Destroy(released);
      }
    };
    driver = nullptr;
    kernel->SignalNotify();
    ASSERT_TRUE(WaitUntilAsleep(watchThread, [&] { return watchThread != 0; }));
    ASSERT_TRUE(WaitUntilGone(watchThread)) << "the watch thread ends";
    EXPECT_EQ(ks.OpenHandles(), 0) << "the release closed the devices";
    EXPECT_EQ(MessagesAfterSetUp(), std::vector<AsioLong>{kAsioResetRequest}) << "nothing after the release";
    EXPECT_EQ(Win32Test::TimerPeriodRequests(1), 0) << "the stream was stopped";
    host.onMessage = nullptr;
    kernel.reset();
    devices.clear();
    host.Clear();
  }
}

// The ASIO-set requests of one item and kind (1 GET, 2 SET) the filters got.
std::vector<FakeKsRequest> AsioRequests(const FakeKsSystem& ks, ULONG item, ULONG flags) {
  constexpr ULONG kAsioSet = 0xEC564D60;  // Data1 of the ASIO property set
  std::vector<FakeKsRequest> found;
  for (const FakeKsRequest& request : ks.Requests()) {
    if (ReadU32(request.request, 0) == kAsioSet && ReadU32(request.request, 16) == item &&
        ReadU32(request.request, 20) == flags) {
      found.push_back(request);
    }
  }
  return found;
}

// A device that another process held comes back while the host has
// buffers: the report, on the client library's thread, asks the host to
// reset, and a host that releases the driver right there frees it on that
// thread. The report touches nothing of the freed driver after the call
// (the sanitizers would see it).
TEST_F(AsioStreaming, AHostMayReleaseTheDriverFromInsideTheResetRequestOfADeviceReport) {
  AddDevices(2);
  Publish();
  kernel = std::make_unique<FakeAsioKernel>(*this);
  KsDeviceHandle elsewhere;  // the second controller is another process's while the driver is made
  ASSERT_TRUE(elsewhere.Open(devices[1].path.c_str()));
  driver = Create();
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
  ASSERT_EQ(CreateBuffers(6, 4, 512), ASE_OK);
  elsewhere.Release();

  AsioComObject* const released = driver;
  std::atomic<int> releases{0};
  host.onMessage = [&](AsioLong selector) {
    if (selector == kAsioResetRequest && releases.fetch_add(1) == 0) Destroy(released);
  };
  driver = nullptr;
  ReportPresent("SIM:TESSARO:1");
  host.onMessage = nullptr;
  EXPECT_EQ(releases.load(), 1);
  EXPECT_EQ(MessagesAfterSetUp(), std::vector<AsioLong>{kAsioResetRequest}) << "nothing after the release";
  EXPECT_EQ(ks.OpenHandles(), 0) << "the release closed the devices";
}

TEST_F(AsioStreaming, AFirstDeviceThatComesBackTakesItsChannelsAndTheMastersPlace) {
  constexpr ULONG kInputBuffers = 3;
  constexpr ULONG kStart = 10;
  AddDevices(2);
  Publish();
  kernel = std::make_unique<FakeAsioKernel>(*this);
  KsDeviceHandle unplugged;  // the first controller is away while the driver is made
  ASSERT_TRUE(unplugged.Open(devices[0].path.c_str()));
  driver = Create();
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
  EXPECT_EQ(Channels(driver), std::make_pair(6, 4));
  ASSERT_EQ(CreateBuffers(6, 4, 512), ASE_OK);

  unplugged.Release();
  ReportPresent("SIM:TESSARO:0");
  EXPECT_EQ(MessagesAfterSetUp(), std::vector<AsioLong>{kAsioResetRequest});
  EXPECT_EQ(Channels(driver), std::make_pair(6, 4)) << "the host's buffers keep their devices";
  ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
  EXPECT_EQ(Channels(driver), std::make_pair(12, 8));

  const std::size_t before = AsioRequests(ks, kInputBuffers, KSPROPERTY_TYPE_SET).size();
  ASSERT_EQ(CreateBuffers(12, 8, 512), ASE_OK);
  const std::vector<FakeKsRequest> lists = AsioRequests(ks, kInputBuffers, KSPROPERTY_TYPE_SET);
  ASSERT_EQ(lists.size(), before + 2);
  for (std::size_t d = 0; d < 2; ++d) {
    const FakeKsRequest& list = lists[before + d];
    EXPECT_EQ(list.path, devices[d].path);
    for (std::size_t m = 0; m < 6; ++m) {
      EXPECT_EQ(ReadU64(list.data, m * 16), reinterpret_cast<ULONG64>(infos[d * 6 + m].buffers[0]))
          << "ASIO input " << d * 6 + m << " is channel " << m << " of device " << d;
    }
  }
  ASSERT_EQ(driver->start(), ASE_OK);
  const std::vector<FakeKsRequest> starts = AsioRequests(ks, kStart, KSPROPERTY_TYPE_SET);
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts.back().path, devices[0].path) << "the first device is the master again";
  ASSERT_TRUE(host.WaitForSwitches(1));
  EXPECT_EQ(driver->stop(), ASE_OK);
}

TEST_F(AsioStreaming, TheBufferSwitchThreadJoinsTheProAudioTask) {
  struct Recorded {
    std::mutex lock;
    std::string task;
    int priority = -100;
    int reverts = 0;
  };
  static Recorded recorded;
  struct Avrt {
    static HANDLE Join(LPCSTR task, LPDWORD index) {
      std::lock_guard hold(recorded.lock);
      recorded.task = task;
      *index = 1;
      return reinterpret_cast<HANDLE>(0x55);
    }
    static BOOL Raise(HANDLE, AVRT_PRIORITY priority) {
      std::lock_guard hold(recorded.lock);
      recorded.priority = priority;
      return TRUE;
    }
    static BOOL Revert(HANDLE) {
      std::lock_guard hold(recorded.lock);
      ++recorded.reverts;
      return TRUE;
    }
  };
  Win32Test::AddTestModule(u"avrt.dll", {.exports = {{"AvSetMmThreadCharacteristicsA", reinterpret_cast<void*>(&Avrt::Join)},
                                                     {"AvSetMmThreadPriority", reinterpret_cast<void*>(&Avrt::Raise)},
                                                     {"AvRevertMmThreadCharacteristics", reinterpret_cast<void*>(&Avrt::Revert)}},
                                         .onUnload = {}});
  Stream();
  ASSERT_TRUE(kernel->WaitForHalfReports(1));  // the host's switch is over
  EXPECT_EQ(Win32Test::LoadedModuleCount(u"avrt.dll"), 1);
  EXPECT_EQ(driver->stop(), ASE_OK);
  EXPECT_EQ(Win32Test::LoadedModuleCount(u"avrt.dll"), 0) << "unloaded with the last thread";
  Win32Test::RemoveTestModule(u"avrt.dll");
  std::lock_guard hold(recorded.lock);
  EXPECT_EQ(recorded.task, "Pro Audio");
  EXPECT_EQ(recorded.priority, AVRT_PRIORITY_HIGH);
  EXPECT_EQ(recorded.reverts, 1);
}

// The machine's own scheduler, where the driver loads it in a program built
// with the driver (no test module in its place): without it the
// buffer-switch thread would fall back to time-critical priority instead of
// the Pro Audio task.
TEST(AsioSchedulerLibrary, IsFoundWhereTheDriverLoadsIt) {
  HMODULE avrt = LoadLibraryA("avrt.dll");
  ASSERT_NE(avrt, nullptr) << "avrt.dll was not built with the driver";
  for (const char* name : {"AvSetMmThreadCharacteristicsA", "AvSetMmThreadPriority", "AvRevertMmThreadCharacteristics"}) {
    EXPECT_NE(GetProcAddress(avrt, name), nullptr) << name;
  }
  FreeLibrary(avrt);
}

TEST_F(AsioStreaming, WithoutTheSchedulerTheThreadStreamsAtTimeCriticalPriority) {
  Win32Test::AddTestModule(u"avrt.dll", {.exports = {}, .onUnload = {}});  // none of its calls
  Stream();
  ASSERT_TRUE(host.WaitForSwitches(1));
  Period();
  EXPECT_EQ(driver->stop(), ASE_OK);
  Win32Test::RemoveTestModule(u"avrt.dll");
}

// The deferred-call worker on its own.

struct Calls {
  static void Record(ULONG_PTR calls, ULONG_PTR value, ULONG_PTR, ULONG_PTR) {
    auto& self = *reinterpret_cast<Calls*>(calls);
    if (self.gate != nullptr && value == 0) {
      EXPECT_TRUE(self.gate->Wait());
    }
    std::lock_guard hold(self.lock);
    self.values.push_back(static_cast<int>(value));
    self.threads.push_back(std::this_thread::get_id());
  }
  std::vector<int> Values() {
    std::lock_guard hold(lock);
    return values;
  }
  std::thread::id ThreadOf(int value) {
    std::lock_guard hold(lock);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] == value) return threads[i];
    }
    return {};
  }
  std::mutex lock;
  std::vector<int> values;
  std::vector<std::thread::id> threads;  // the thread each call ran on
  Gate* gate = nullptr;
};

TEST(DeferredCallWorker, CallsRunInTheOrderTheyWereQueuedEvenWhenItIsFull) {
  Calls calls;
  Gate gate;
  calls.gate = &gate;
  DeferredCallWorker worker;
  const auto self = reinterpret_cast<ULONG_PTR>(&calls);
  EXPECT_EQ(worker.Enqueue(&Calls::Record, self, 1), DeferredCallWorker::kNotRunning);
  ASSERT_TRUE(worker.Start());
  EXPECT_EQ(worker.Enqueue(&Calls::Record, self, 0), 0);  // holds the worker at the gate
  ASSERT_TRUE(gate.WaitReached());
  for (int i = 1; i <= 16; ++i) {
    EXPECT_EQ(worker.Enqueue(&Calls::Record, self, static_cast<ULONG_PTR>(i)), 0);
  }
  // The 17th finds no room: it runs on its caller's thread, after the 16
  // before it. The gate opens only once that caller waits for them.
  std::atomic<pid_t> callerId{0};
  std::thread caller([&] {
    callerId = ThisThreadId();
    worker.Enqueue(&Calls::Record, self, 17);
  });
  EXPECT_TRUE(WaitUntilAsleep(callerId, [] { return false; }));
  gate.Open();
  const std::thread::id callerThread = caller.get_id();
  caller.join();
  EXPECT_EQ(calls.ThreadOf(17), callerThread) << "the queue was full";
  worker.RunNow(&Calls::Record, self, 18);
  std::vector<int> expected;
  for (int i = 0; i <= 18; ++i) {
    expected.push_back(i);
  }
  EXPECT_EQ(calls.Values(), expected);
  worker.Stop();
}

TEST(DeferredCallWorker, StopWaitsForTheCallUnderWayAndRunsWhatIsQueued) {
  auto calls = std::make_unique<Calls>();
  Gate gate;
  calls->gate = &gate;
  DeferredCallWorker worker;
  const auto self = reinterpret_cast<ULONG_PTR>(calls.get());
  ASSERT_TRUE(worker.Start());
  worker.Enqueue(&Calls::Record, self, 0);
  ASSERT_TRUE(gate.WaitReached());
  worker.Enqueue(&Calls::Record, self, 5);
  std::atomic<bool> stopped{false};
  std::atomic<pid_t> stopperId{0};
  std::thread stopper([&] {
    stopperId = ThisThreadId();
    worker.Stop();
    stopped = true;
  });
  EXPECT_TRUE(WaitUntilAsleep(stopperId, [&] { return stopped.load(); }));
  EXPECT_FALSE(stopped) << "a call is under way";
  gate.Open();
  stopper.join();
  EXPECT_EQ(calls->Values(), (std::vector<int>{0, 5})) << "nothing queued is lost";
  calls.reset();  // only now is what the calls use freed
}

}  // namespace
