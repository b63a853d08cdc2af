// The whole road on the machine's virtual clock: an ASIO host creates the
// driver through its class factory, the driver finds the device through the
// device service and streams through the loaded kernel driver and the
// virtual Tessaro's audio loopback. The host plays a ramp on every output
// and checks every input sample the loopback brings back.
//
// The test moves the clock a millisecond at a time, and after each step
// waits until the driver's buffer-switch thread has handled every half that
// was signalled on the way (it sleeps on both half events again, neither of
// them set): the host is late only where the test makes it late, and every
// run is the same. A late host is held inside its switch while the clock
// moves on.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Asio.h"
#include "AsioMessages.h"
#include "Clock.h"
#include "DeviceValues.h"
#include "DllExports.h"
#include "Driver.h"
#include "DriverRegistry.h"
#include "DriverService.h"
#include "DriverTest.h"
#include "KsDeviceHandle.h"
#include "KsGuids.h"
#include "KsSystemCallsPlatform.h"
#include "KernelContract.h"
#include "ObjectManager.h"
#include "ParlinkFixture.h"
#include "ParlinkInstall.h"
#include "ParlinkInterface.h"
#include "RampChecker.h"
#include "Windows.h"
#include "WorkItem.h"

namespace {

using namespace std::chrono_literals;

// The driver's class, which is also the id of its IASIO interface.
constexpr GUID kDriverClass = {0x2F2C3859, 0x81C9, 0x466E, {0x88, 0xC2, 0x23, 0xEF, 0x72, 0xC9, 0xEE, 0x7D}};
constexpr ULONG kOutputs = 4;
constexpr ULONG kInputs = 6;
constexpr AsioLong kLateReports = 0x44673031;  // 'Dg01'
constexpr ULONG kBufferEventsItem = 5;         // the ASIO set's BUFFER_EVENTS
// The frames of the device's largest USB packet at 44100 Hz.
constexpr LONG64 kPacketFrames = 46;
// How long a test waits for another thread, in real time.
constexpr auto kThreadDeadline = 20s;

// The driver's half events, as the kernel objects behind the handles it
// hands the kernel driver (BUFFER_EVENTS), seen on the way through the
// driver's system calls.
struct HalfEvents {
  std::mutex lock;
  int pointerBytes = 8;  // of the host's process
  PVOID objects[2] = {};

  void Forget() {
    std::lock_guard hold(lock);
    for (PVOID& object : objects) {
      if (object != nullptr) ObDereferenceObject(object);
      object = nullptr;
    }
  }
  // The buffer-switch thread sleeps on both events, neither set.
  bool Handled() {
    std::lock_guard hold(lock);
    return objects[0] != nullptr && WinKernel::AllWaitedOnAndClear(objects, 2);
  }
};
HalfEvents g_halfEvents;

BOOL WatchingIoControl(HANDLE handle, ULONG code, void* in, ULONG inSize, void* out, ULONG outSize,
                       ULONG* returned) {
  const BOOL result = PlatformKsSystemCalls().ioControl(handle, code, in, inSize, out, outSize, returned);
  ULONG id = 0;
  ULONG flags = 0;
  if (result == FALSE || inSize < 24 || std::memcmp(in, &KSPROPSETID_DriverAsio, sizeof(GUID)) != 0) return result;
  std::memcpy(&id, static_cast<BYTE*>(in) + 16, 4);
  std::memcpy(&flags, static_cast<BYTE*>(in) + 20, 4);
  if (id != kBufferEventsItem || flags != KSPROPERTY_TYPE_SET) return result;
  g_halfEvents.Forget();
  std::lock_guard hold(g_halfEvents.lock);
  const int bytes = g_halfEvents.pointerBytes;
  if (outSize < 2u * static_cast<ULONG>(bytes)) return result;
  for (int half = 0; half < 2; ++half) {
    ULONG_PTR value = 0;
    std::memcpy(&value, static_cast<BYTE*>(out) + half * bytes, static_cast<std::size_t>(bytes));
    if (bytes == 4) value = WinKernel::FromUser32(value);
    ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(value), EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                              &g_halfEvents.objects[half], nullptr);
  }
  return result;
}
const KsSystemCalls kWatchingCalls = {.open = PlatformKsSystemCalls().open,
                                      .ioControl = &WatchingIoControl,
                                      .close = PlatformKsSystemCalls().close};

// The host: plays the ramp on every output and checks it in every input the
// loopback feeds, in each switch; at chosen switches it is late, held in the
// switch until the test lets it go.
class RoadHost {
 public:
  RoadHost() {
    current = this;
    callbacks = {.bufferSwitch = &RoadHost::BufferSwitch,
                 .sampleRateDidChange = &RoadHost::RateChanged,
                 .asioMessage = &RoadHost::Message,
                 .bufferSwitchTimeInfo = &RoadHost::SwitchWithTime};
  }
  ~RoadHost() { current = nullptr; }

  // New buffers: the host's stream and the ramp start again.
  void UseBuffers(const std::vector<ASIOBufferInfo>& created, ULONG halfFrames) {
    {
      std::lock_guard hold(lock);
      infos = created;
      frames = halfFrames;
    }
    StartAgain();
  }
  // The same buffers, started again: so are the host's stream and the ramp.
  void StartAgain() {
    std::lock_guard hold(lock);
    switches = 0;
    badPositions = 0;
    halves.Reset();
    lastHalf = 1;
    ramp.Reset(kOutputs);  // the inputs an output plays into
    flags.clear();
    rates.clear();
  }
  // The ramp's checks count again from the next switch.
  void RestartChecks() {
    std::lock_guard hold(lock);
    ramp.ClearCounts();
    badPositions = 0;
    halves = HalfOrder(1 - lastHalf);
  }
  // The host is late by `milliseconds` of the machine's time at its switch
  // number `at` (counted from UseBuffers).
  void LateAt(ULONG64 at, int milliseconds) {
    std::lock_guard hold(lock);
    late[at] = milliseconds;
  }
  // The lateness of the switch that holds the host now, 0 when none does.
  int Held() {
    std::lock_guard hold(lock);
    return holding;
  }
  void LetGo() {
    std::lock_guard hold(lock);
    holding = 0;
    changed.notify_all();
  }
  ULONG64 Switches() {
    std::lock_guard hold(lock);
    return switches;
  }
  std::vector<AsioLong> Messages() {
    std::lock_guard hold(lock);
    return messages;
  }
  std::ptrdiff_t MessageCount(AsioLong selector) {
    std::lock_guard hold(lock);
    return std::count(messages.begin(), messages.end(), selector);
  }

  ASIOCallbacks callbacks{};
  std::mutex lock;
  std::condition_variable changed;
  std::vector<ASIOBufferInfo> infos;
  ULONG frames = 0;
  std::vector<AsioLong> messages;
  std::vector<AsioLong> sizeChanges;     // the sizes kAsioBufferSizeChange brought
  std::vector<double> rateChanges;       // sampleRateDidChange
  ULONG64 switches = 0;
  ULONG64 badPositions = 0;              // positions other than the frames handed out so far
  HalfOrder halves;                      // halves out of turn
  long lastHalf = 1;                     // of the last switch
  RampChecker ramp;
  std::vector<std::uint32_t> flags;      // of each switch's time information
  std::vector<double> rates;             // of each switch's time information
  std::map<ULONG64, int> late;           // switch -> milliseconds
  int holding = 0;
  bool gaveUp = false;                   // a hold that the test never ended

 private:
  static RoadHost* current;

  void Switch(AsioLong half, const ASIOTime* time) {
    std::unique_lock hold(lock);
    if (const auto found = late.find(switches); found != late.end()) {
      holding = found->second;
      late.erase(found);
      if (!changed.wait_for(hold, kThreadDeadline, [&] { return holding == 0; })) gaveUp = true;
    }
    const ULONG64 first = switches * frames;  // this switch's frames, in the host's stream
    halves.Next(half);
    lastHalf = half;
    if (time != nullptr) {
      const ULONG64 position =
          (static_cast<ULONG64>(time->timeInfo.samplePosition.hi) << 32) | time->timeInfo.samplePosition.lo;
      if (position != first + frames) ++badPositions;
      flags.push_back(time->timeInfo.flags);
      rates.push_back(time->timeInfo.sampleRate);
    }
    for (const ASIOBufferInfo& info : infos) {
      auto* samples = static_cast<LONG*>(info.buffers[half]);
      const auto channel = static_cast<ULONG>(info.channelNum);
      if (info.isInput == 0) {
        for (ULONG i = 0; i < frames; ++i) samples[i] = RampChecker::Sample(first + i, channel);
        continue;
      }
      for (ULONG i = 0; i < frames; ++i) ramp.Check(channel, first + i, samples[i]);
    }
    ++switches;
  }

  static void BufferSwitch(AsioLong half, ASIOBool) { current->Switch(half, nullptr); }
  static ASIOTime* SwitchWithTime(ASIOTime* time, AsioLong half, ASIOBool) {
    current->Switch(half, time);
    return nullptr;
  }
  static void RateChanged(ASIOSampleRate rate) {
    std::lock_guard hold(current->lock);
    current->rateChanges.push_back(rate);
  }
  static AsioLong Message(AsioLong selector, AsioLong value, void*, double*) {
    std::lock_guard hold(current->lock);
    current->messages.push_back(selector);
    if (selector == kAsioBufferSizeChange) current->sizeChanges.push_back(value);
    return 1;  // time information, a new buffer size (the host makes new buffers) and the rest: yes
  }
};

RoadHost* RoadHost::current = nullptr;

// The host's process is 64- or 32-bit (the parameter).
class AsioRoad : public DriverTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    LoadDriver(&DriverEntry, u"Tessaro");
    PlugTessaro();
    Tessaro().SetAudioLoopback(true);
    // The device's audio filters are made by a work item: the service looks
    // for them.
    for (int ms = 0; Adapter()->IsRebuildPending() || WinKernel::WorkItemsQueued() != 0; ++ms) {
      ASSERT_LT(ms, 5000) << "the device's filters were never made";
      AdvanceMs(1);
    }
    served.Start();
    PX::DeviceInfo info{};
    ASSERT_EQ(served.device->GetInfo(info), 0);
    ASSERT_TRUE(Parlink::InstallDevicePath(info, served.device->Path()));
    SetDriverValue(u"DriverName", u"Tessaro");
    g_halfEvents.pointerBytes = GetParam() / 8;
    SetKsSystemCalls(&kWatchingCalls);
  }

  void TearDown() override {
    Clock::SetAutoAdvance(true);
    g_halfEvents.Forget();
    SetKsSystemCalls(nullptr);
    served.Stop();
    DriverTest::TearDown();
  }

  // The driver as a host makes it: through the library's class factory.
  static IASIO* CreateDriver() {
    IClassFactory* factory = nullptr;
    if (DllGetClassObject(kDriverClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) {
      return nullptr;
    }
    IASIO* asio = nullptr;
    factory->CreateInstance(nullptr, kDriverClass, reinterpret_cast<void**>(&asio));
    factory->Release();
    return asio;
  }

  static std::vector<ASIOBufferInfo> AllChannels() {
    std::vector<ASIOBufferInfo> infos;
    for (ULONG c = 0; c < kInputs; ++c) infos.push_back({ASIOTrue, static_cast<AsioLong>(c), {}});
    for (ULONG c = 0; c < kOutputs; ++c) infos.push_back({ASIOFalse, static_cast<AsioLong>(c), {}});
    return infos;
  }

  // Buffers of `frames` for every channel, and streaming. The reported
  // round trip (input + output latency) in *reported.
  void StartStream(IASIO* asio, ULONG frames, LONG64* reported) {
    std::vector<ASIOBufferInfo> infos = AllChannels();
    ASSERT_EQ(asio->createBuffers(infos.data(), static_cast<AsioLong>(infos.size()), static_cast<AsioLong>(frames),
                                  &host.callbacks),
              ASE_OK);
    host.UseBuffers(infos, frames);
    AsioLong input = 0, output = 0;
    ASSERT_EQ(asio->getLatencies(&input, &output), ASE_OK);
    *reported = LONG64{input} + output;
    // From here on only this thread moves the clock.
    Clock::SetAutoAdvance(false);
    ASSERT_EQ(asio->start(), ASE_OK);
    ASSERT_TRUE(WaitHandled());
  }
  // A call that waits on the clock (stopping the device's session waits for
  // its transfers to end) runs on a thread of the host's process while this
  // one moves the clock a millisecond at a time, each step once the
  // buffer-switch thread has handled its halves: time never jumps ahead.
  ASIOError WhileTheClockRuns(const std::function<ASIOError()>& call) {
    std::atomic<bool> done{false};
    ASIOError result = ASE_OK;
    PEPROCESS process = PsGetCurrentProcess();
    std::thread caller([&] {
      WinKernel::CurrentProcessScope scope(process);
      result = call();
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + kThreadDeadline;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      AdvanceMs(1);
      // The buffer-switch thread handles what came meanwhile, as in Run (for
      // a while: the call may end the thread).
      const auto step = std::chrono::steady_clock::now() + 100ms;
      while (!done && !g_halfEvents.Handled() && std::chrono::steady_clock::now() < step) {
        std::this_thread::yield();
      }
    }
    caller.join();
    EXPECT_TRUE(done) << "the call never returned";
    return result;
  }
  void StopStream(IASIO* asio) {
    ASSERT_EQ(WhileTheClockRuns([asio] { return asio->stop(); }), ASE_OK);
    ASSERT_EQ(asio->disposeBuffers(), ASE_OK);
    Clock::SetAutoAdvance(true);
  }

  // Waits until the buffer-switch thread has handled every half signalled so
  // far. A host held late in its switch is held while the clock moves on by
  // its lateness, then let go.
  bool WaitHandled() {
    const auto deadline = std::chrono::steady_clock::now() + kThreadDeadline;
    while (!g_halfEvents.Handled()) {
      if (const int late = host.Held(); late != 0) {
        AdvanceMs(late);
        if (whileHeld) {
          whileHeld();
          whileHeld = nullptr;
        }
        host.LetGo();
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the buffer-switch thread did not handle its halves";
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }
  // The clock moves on a millisecond at a time, the driver handling each
  // half as it comes.
  void Run(int milliseconds) {
    for (int ms = 0; ms < milliseconds; ++ms) {
      AdvanceMs(1);
      ASSERT_TRUE(WaitHandled());
    }
  }
  // Runs until the ramp came back on every looped channel, then counts
  // afresh for `milliseconds` more.
  void RunChecked(int milliseconds) {
    for (int ms = 0; ms < 2000; ms += 10) {
      {
        std::lock_guard hold(host.lock);
        bool back = true;
        for (ULONG c = 0; c < kOutputs; ++c) back = back && host.ramp.Delay(c) >= 0;
        if (back) break;
      }
      Run(10);
    }
    host.RestartChecks();
    Run(milliseconds);
  }
  // Every looped channel brought the ramp back whole, each after the same
  // round trip, which is returned.
  LONG64 ExpectWhole(ULONG64 atLeast) {
    std::lock_guard hold(host.lock);
    EXPECT_FALSE(host.gaveUp);
    EXPECT_EQ(host.ramp.Errors(), 0u) << host.ramp.Gaps() << " gaps, " << host.ramp.Breaks() << " breaks, "
                                      << host.ramp.SamplesOff() << " samples off the ramp";
    EXPECT_GE(host.ramp.SamplesBack(), atLeast);
    for (ULONG c = 1; c < kOutputs; ++c) EXPECT_EQ(host.ramp.Delay(c), host.ramp.Delay(0)) << c;
    EXPECT_EQ(host.halves.OutOfTurn(), 0u);
    EXPECT_EQ(host.badPositions, 0u);
    return host.ramp.Delay(0);
  }
  // ... and the round trip is what the driver reports, within one USB packet
  // (the report counts whole packets of the device's largest).
  void ExpectWhole(LONG64 reported, ULONG64 atLeast) {
    const LONG64 trip = ExpectWhole(atLeast);
    EXPECT_NEAR(static_cast<double>(trip), static_cast<double>(reported), kPacketFrames)
        << "the loop holds what the driver reports";
  }

  void LateHost(ULONG frames);

  // Runs once while the host is held late, after its lateness has passed.
  std::function<void()> whileHeld;

  DriverService served;
  RoadHost host;
};

TEST_P(AsioRoad, ASteadyHostHearsTheRampSampleExactAfterTheReportedLatency) {
  Ks::UserProcess& process = NewProcess(GetParam(), "asio-host");
  process.Run([&] {
    IASIO* asio = CreateDriver();
    ASSERT_NE(asio, nullptr);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    LONG64 reported = 0;
    StartStream(asio, 512, &reported);
    EXPECT_EQ(reported, 2357) << "two halves, the transfers in flight, the render lead, the FIFO, the converters";
    RunChecked(2000);
    ExpectWhole(reported, 4u * 44100 * 19 / 10);
    std::int32_t late = -1;
    ASSERT_EQ(asio->future(kLateReports, &late), ASE_SUCCESS);
    EXPECT_EQ(late, 0);
    {
      std::lock_guard hold(host.lock);
      ASSERT_FALSE(host.flags.empty());
      EXPECT_EQ(host.flags.front(), kSystemTimeValid | kSamplePositionValid | kSampleRateValid);
      EXPECT_EQ(host.rates.back(), 44100.0);
      EXPECT_TRUE(host.rateChanges.empty());
    }
    StopStream(asio);
    EXPECT_EQ(asio->Release(), 0u);
  });
}

// A host late by 5 to 30 ms at chosen switches (as a host preempted on a busy
// machine is) loses the output of the halves it missed and never more: no
// sample comes back summed with another or off its channel, the ramp breaks
// only where a half was missed, and once the host has caught up the ramp is
// whole again after the round trip of before.
void AsioRoad::LateHost(ULONG frames) {
  Ks::UserProcess& process = NewProcess(GetParam(), "asio-host");
  process.Run([&] {
    IASIO* asio = CreateDriver();
    ASSERT_NE(asio, nullptr);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    LONG64 reported = 0;
    StartStream(asio, frames, &reported);
    RunChecked(200);
    ExpectWhole(reported, 1);
    const ULONG64 first = host.Switches() + 10;
    const int lateness[] = {5, 16, 27, 30};
    // A break can come only at the start of a half the host missed, or of
    // the two after it caught up, on each looped channel.
    ULONG64 breakable = 0;
    for (std::size_t k = 0; k < std::size(lateness); ++k) {
      host.LateAt(first + 20 * k, lateness[k]);
      breakable += kOutputs * ((static_cast<ULONG64>(lateness[k]) * 44100 / 1000 + frames - 1) / frames + 2);
    }
    const ULONG64 last = first + 20 * (std::size(lateness) - 1);
    for (int ms = 0; ms < 5000 && host.Switches() <= last; ++ms) Run(1);
    ASSERT_GT(host.Switches(), last) << "every late switch came";
    // Caught up: the missed halves and then the loop's round trip pass.
    Run(static_cast<int>((reported + 4 * frames) * 1000 / 44100) + 1);
    {
      std::lock_guard hold(host.lock);
      EXPECT_EQ(host.ramp.SamplesOff(), 0u) << "a sample summed with another or off its channel";
      EXPECT_GT(host.ramp.Breaks(), 0u) << "the host missed halves";
      EXPECT_LE(host.ramp.Breaks(), breakable);
      RecordProperty("breaksWhileLate", static_cast<int>(host.ramp.Breaks()));
      RecordProperty("gapsWhileLate", static_cast<int>(host.ramp.Gaps()));
    }
    std::int32_t late = -1;
    ASSERT_EQ(asio->future(kLateReports, &late), ASE_SUCCESS);
    EXPECT_GT(late, 0) << "the driver counted the late switches";
    host.RestartChecks();
    Run(1000);
    ExpectWhole(reported, 4u * 44100 * 9 / 10);
    StopStream(asio);
    EXPECT_EQ(asio->Release(), 0u);
  });
}

TEST_P(AsioRoad, ALateHostAt512FramesLosesWhatItMissedAndHearsTheRampWholeAgain) { LateHost(512); }
TEST_P(AsioRoad, ALateHostAt64FramesLosesWhatItMissedAndHearsTheRampWholeAgain) { LateHost(64); }

// The host sets the rate while it streams: to the one it runs at, and to
// rates the device does not offer (it runs at 44100 Hz only). Nothing
// changes: the same rate is taken, the others are refused, the device's
// session is not stopped, no notice comes, the rate stays, and the ramp
// stays whole.
TEST_P(AsioRoad, ARateSetWhileStreamingToTheSameOrAnOtherRateChangesNothingAndTheRampStaysWhole) {
  Ks::UserProcess& process = NewProcess(GetParam(), "asio-host");
  process.Run([&] {
    IASIO* asio = CreateDriver();
    ASSERT_NE(asio, nullptr);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    LONG64 reported = 0;
    StartStream(asio, 512, &reported);
    RunChecked(300);
    ExpectWhole(reported, 1);
    struct Row {
      ASIOSampleRate rate;
      ASIOError answer;
    };
    const Row rows[] = {{44100.0, ASE_OK}, {48000.0, ASE_NoClock}, {96000.0, ASE_NoClock}, {22050.0, ASE_NoClock}};
    for (const Row& row : rows) {
      SCOPED_TRACE(row.rate);
      host.RestartChecks();
      ASSERT_EQ(WhileTheClockRuns([asio, &row] { return asio->setSampleRate(row.rate); }), row.answer);
      Run(1000);
      ASIOSampleRate rate = 0;
      EXPECT_EQ(asio->getSampleRate(&rate), ASE_OK);
      EXPECT_EQ(rate, 44100.0);
      {
        std::lock_guard hold(host.lock);
        EXPECT_EQ(host.ramp.SamplesOff(), 0u);
        EXPECT_TRUE(host.rateChanges.empty());
        EXPECT_EQ(std::count_if(host.flags.begin(), host.flags.end(),
                                [](std::uint32_t f) { return (f & kSampleRateChanged) != 0; }),
                  0)
            << "no switch says so";
        EXPECT_EQ(host.rates.back(), 44100.0);
      }
      ExpectWhole(reported, 4u * 44100 * 9 / 10);  // 1 s since the checks began
    }
    StopStream(asio);
    EXPECT_EQ(asio->Release(), 0u);
  });
}

// The engine restarts the device's stream under a streaming host that is
// its only client (after a transport error, as on a loaded machine): the
// session follows at the host's half 1 on the buffer-switch thread, which
// never waits for the device there (the clock moves on only once the thread
// has handled its halves), and the ramp comes back whole afterwards, in
// turn and on every channel after the round trip the driver reports.
TEST_P(AsioRoad, AfterTheEngineRestartsTheDevicesStreamTheRampComesBackWhole) {
  Ks::UserProcess& process = NewProcess(GetParam(), "asio-host");
  process.Run([&] {
    IASIO* asio = CreateDriver();
    ASSERT_NE(asio, nullptr);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    LONG64 reported = 0;
    StartStream(asio, 512, &reported);
    RunChecked(300);
    ExpectWhole(reported, 1);
    for (const bool keep : {false, true}) {
      SCOPED_TRACE(keep ? "keeping the router's state" : "without keeping it");
      // The restart stops and starts the transport, which waits on the clock.
      ASSERT_EQ(WhileTheClockRuns([this, keep] {
                  return Adapter()->Device()->GetEngine().RequestStreamState(kStreamRestart, keep) == kRequestDone
                             ? ASE_OK
                             : ASE_HWMalfunction;
                }),
                ASE_OK);
      ASSERT_TRUE(WaitHandled());
      Run(static_cast<int>((reported + 4 * 512) * 1000 / 44100) + 50);
      host.RestartChecks();
      Run(1000);
      ExpectWhole(reported, 4u * 44100 * 9 / 10);
    }
    StopStream(asio);
    EXPECT_EQ(asio->Release(), 0u);
  });
}

// The control panel's device model changes the buffer size through its binder
// of the service's library while the host streams, late in a switch (the
// news comes while the session waits for the host): the host hears the new
// size once, makes new buffers of it, and the ramp comes back whole.
TEST_P(AsioRoad, ABufferSizeChangedFromThePanelGivesTheHostNewBuffersThatLoopWhole) {
  Ks::UserProcess& process = NewProcess(GetParam(), "asio-host");
  process.Run([&] {
    auto panel = std::make_unique<PX::ParlinkInterface>(PX::LocateParlinkLibrary().GetData());
    ParlinkTest::Recorder panelNotices;
    ASSERT_TRUE(panel->IsBound());
    ASSERT_EQ(panel->ConnectDevice(&served.deviceId, &ParlinkTest::Recorder::OnValues, &panelNotices), 0);
    IASIO* asio = CreateDriver();
    ASSERT_NE(asio, nullptr);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    LONG64 reported = 0;
    StartStream(asio, 512, &reported);
    RunChecked(300);
    ExpectWhole(reported, 1);

    const PX::ParamDescriptor bufferSize(2);
    const PX::Variant frames = Parlink::Int32Value(256);
    host.LateAt(host.Switches() + 2, 20);
    whileHeld = [&] { EXPECT_EQ(panel->SetParamValue(&served.deviceId, &bufferSize, &frames), 0); };
    for (int ms = 0; ms < 200 && host.MessageCount(kAsioBufferSizeChange) == 0; ++ms) Run(1);
    Run(50);
    {
      std::lock_guard hold(host.lock);
      EXPECT_EQ(host.sizeChanges, std::vector<AsioLong>{256}) << "heard once";
      EXPECT_EQ(std::count(host.messages.begin(), host.messages.end(), kAsioResetRequest), 0)
          << "the host took the new size: no reset asked for";
    }
    StopStream(asio);
    AsioLong sizes[4] = {};
    ASSERT_EQ(asio->getBufferSize(&sizes[0], &sizes[1], &sizes[2], &sizes[3]), ASE_OK);
    EXPECT_EQ(sizes[2], 256) << "the preferred size";
    std::int32_t late = -1;
    ASSERT_EQ(asio->future(kLateReports, &late), ASE_SUCCESS);  // read and cleared
    EXPECT_GE(late, 1) << "the half reports after the late switch, one of which brought the news";
    // The new buffers stream on a device that streamed before: the loop
    // holds what the driver reports for them.
    StartStream(asio, 256, &reported);
    RunChecked(1000);
    ExpectWhole(reported, 4u * 44100 * 9 / 10);
    ASSERT_EQ(asio->future(kLateReports, &late), ASE_SUCCESS);
    EXPECT_EQ(late, 0) << "the new buffers run without a late switch";
    StopStream(asio);
    EXPECT_EQ(asio->Release(), 0u);
    panel.reset();
  });
}

// The device's configuration changes under a streaming host and the
// session's stream cannot be set up again (its capture ring is refused):
// the stream stops, so no half event would ever come again. The host still
// hears that it should start again, before the clock moves on at all.
TEST_P(AsioRoad, AHostWhoseStreamStopsUnderItIsAskedToStartAgainAtOnce) {
  // Another client keeps the device streaming: the session's stop leaves
  // the device's streaming alone, and nothing waits on the clock.
  StartStreaming();
  Ks::UserProcess& process = NewProcess(GetParam(), "asio-host");
  process.Run([&] {
    IASIO* asio = CreateDriver();
    ASSERT_NE(asio, nullptr);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    LONG64 reported = 0;
    StartStream(asio, 512, &reported);
    RunChecked(100);
    ASSERT_EQ(host.MessageCount(kAsioResetRequest), 0);
    AudioStreamManager* manager = Adapter()->StreamManager();
    ASSERT_NE(manager, nullptr);
    const StreamConfiguration config = manager->Configuration();
    StreamConfiguration changed = config;
    ++changed.key;
    // As the router tells the manager, under its spin lock; the manager
    // takes the device's configuration back before the clock moves.
    const auto tell = [manager](const StreamConfiguration& told) {
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      manager->OnConfigurationChanged(told);
      KeLowerIrql(old);
    };
    WinKernel::FailPoolAllocations(WinKernel::PoolTag("ASCC"), 1000);
    tell(changed);
    WinKernel::ClearFaults();
    tell(config);
    EXPECT_TRUE(WaitHandled());
    EXPECT_EQ(host.MessageCount(kAsioResetRequest), 1) << "the host did not hear that its stream stopped";
    StopStream(asio);
    EXPECT_EQ(asio->Release(), 0u);
  });
  StopStreaming();
}

INSTANTIATE_TEST_SUITE_P(Bitness, AsioRoad, ::testing::Values(64, 32),
                         [](const ::testing::TestParamInfo<int>& info) { return "Bits" + std::to_string(info.param); });

}  // namespace
