// A whole ASIO session on the simulated machine, on real time: an ASIO host
// creates the driver through its class factory; the driver finds the device
// through the device service and drives the loaded kernel driver's control
// filter, whose session streams through the virtual Tessaro's audio loopback.
// The host plays a ramp on every output and finds it again in the inputs the
// loopback feeds; the control panel's model changes the buffer size beside it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Asio.h"
#include "AsioMessages.h"
#include "ParlinkFixture.h"
#include "ParlinkInstall.h"
#include "ParlinkInterface.h"
#include "DeviceValues.h"
#include "DllExports.h"
#include "Driver.h"
#include "RampChecker.h"
#include "DriverRegistry.h"
#include "DriverService.h"
#include "DriverTest.h"
#include "Windows.h"
#include "WorkItem.h"

namespace {

using namespace std::chrono_literals;

// The driver's class, which is also the id of its IASIO interface.
constexpr GUID kDriverClass = {0x2F2C3859, 0x81C9, 0x466E, {0x88, 0xC2, 0x23, 0xEF, 0x72, 0xC9, 0xEE, 0x7D}};
constexpr ULONG kFrames = 512;
constexpr ULONG64 kWarmUpSwitches = 20;
constexpr ULONG kOutputs = 4;
constexpr ULONG kInputs = 6;
constexpr AsioLong kSetHostMode = 0x50543035;  // 'PT05'
constexpr AsioLong kLateReports = 0x44673031;  // 'Dg01'
// How closely the measured round trip must match: one USB packet.
constexpr LONG64 kPacketFrames = 46;

// The host: plays and checks the ramp in every switch, records the rest.
class MachineHost {
 public:
  MachineHost() {
    current = this;
    callbacks = {.bufferSwitch = &MachineHost::BufferSwitch,
                 .sampleRateDidChange = &MachineHost::RateChanged,
                 .asioMessage = &MachineHost::Message,
                 .bufferSwitchTimeInfo = &MachineHost::SwitchWithTime};
  }
  ~MachineHost() { current = nullptr; }

  void UseBuffers(const std::vector<ASIOBufferInfo>& created, ULONG halfFrames) {
    std::lock_guard hold(lock);
    infos = created;
    frames = halfFrames;
    switches = 0;
    badPositions = 0;
    halves.Reset();
    ramp.Reset(kOutputs);  // the inputs an output plays into
  }
  // The ramp's checks count again from the next switch.
  void RestartChecks() {
    std::lock_guard hold(lock);
    ramp.ClearCounts();
    badPositions = 0;
    halves = HalfOrder(static_cast<long>(switches % 2));
  }
  bool WaitForSwitches(ULONG64 count) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, 20s, [&] { return switches >= count; });
  }
  bool WaitForMessage(AsioLong selector, std::ptrdiff_t count = 1) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, 20s,
                            [&] { return std::count(messages.begin(), messages.end(), selector) >= count; });
  }
  std::vector<AsioLong> Messages() {
    std::lock_guard hold(lock);
    return messages;
  }
  // The delay every looped input holds now; -1 while they differ or one has
  // not heard the ramp yet. (The ramp's round trip is its first delay, which
  // a late switch of the warm-up may have set before the loop settled.)
  std::int64_t HeldDelay() const {
    const std::int64_t delay = ramp.Delay(0);
    for (std::uint32_t channel = 1; channel < kOutputs; ++channel) {
      if (ramp.Delay(channel) != delay) return -1;
    }
    return delay;
  }

  ASIOCallbacks callbacks{};
  AsioLong declineSizeChange = 1;  // 0: the host declines a buffer-size change
  std::mutex lock;
  std::condition_variable changed;
  std::vector<ASIOBufferInfo> infos;
  ULONG frames = 0;
  std::vector<AsioLong> messages;
  std::vector<double> rateChanges;
  ULONG64 switches = 0;
  ULONG64 badPositions = 0;  // positions other than the frames handed out so far
  HalfOrder halves;          // halves out of turn
  RampChecker ramp;
  std::uint32_t firstFlags = 0;

 private:
  static MachineHost* current;

  void Switch(AsioLong half, const ASIOTime* time) {
    std::lock_guard hold(lock);
    const ULONG64 first = switches * frames;  // this switch's frames, in the host's stream
    halves.Next(half);
    if (time != nullptr) {
      const ULONG64 position =
          (static_cast<ULONG64>(time->timeInfo.samplePosition.hi) << 32) | time->timeInfo.samplePosition.lo;
      if (position != first + frames) ++badPositions;
      if (switches == 0) firstFlags = time->timeInfo.flags;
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
    changed.notify_all();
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
  static AsioLong Message(AsioLong selector, AsioLong, void*, double*) {
    {
      std::lock_guard hold(current->lock);
      current->messages.push_back(selector);
    }
    current->changed.notify_all();
    if (selector == kAsioBufferSizeChange) return current->declineSizeChange;
    return 1;  // time information and everything else: yes
  }
};

MachineHost* MachineHost::current = nullptr;

// The host's process is 64- or 32-bit (the parameter).
class AsioOnTheMachine : public DriverTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    WinKernel::UseRealTime(2);
    LoadDriver(&DriverEntry, u"Tessaro");
    PlugTessaro();
    Tessaro().SetAudioLoopback(true);
    // The device's audio filters are made by a work item on the machine's
    // workers: the service looks for them.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (Adapter()->IsRebuildPending() || WinKernel::WorkItemsQueued() != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the device's filters were never made";
      std::this_thread::sleep_for(1ms);
    }
    served.Start();
    PX::DeviceInfo info{};
    ASSERT_EQ(served.device->GetInfo(info), 0);
    ASSERT_TRUE(Parlink::InstallDevicePath(info, served.device->Path()));
    SetDriverValue(u"DriverName", u"Tessaro");
  }

  void TearDown() override {
    served.Stop();
    DriverTest::TearDown();
    WinKernel::UseVirtualTime(WinKernel::KernelTest::kStartTime);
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

  std::vector<ASIOBufferInfo> AllChannels() {
    std::vector<ASIOBufferInfo> infos;
    for (ULONG c = 0; c < kInputs; ++c) infos.push_back({ASIOTrue, static_cast<AsioLong>(c), {}});
    for (ULONG c = 0; c < kOutputs; ++c) infos.push_back({ASIOFalse, static_cast<AsioLong>(c), {}});
    return infos;
  }

  DriverService served;
  MachineHost host;
};

TEST_P(AsioOnTheMachine, AHostStreamsARampThroughTheLoopbackAndHearsTheDriversNews) {
  Ks::UserProcess& process = NewProcess(GetParam(), "asio-host");
  process.Run([&] {
    // The control panel's model, in its own binder of the service's library.
    auto panel = std::make_unique<PX::ParlinkInterface>(PX::LocateParlinkLibrary().GetData());
    ParlinkTest::Recorder panelNotices;
    IASIO* asio = CreateDriver();
    ASSERT_NE(asio, nullptr);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    char name[32] = {};
    asio->getDriverName(name);
    EXPECT_STREQ(name, "Tessaro ASIO");
    EXPECT_GT(asio->getDriverVersion(), 0);
    AsioLong inputs = 0, outputs = 0;
    ASSERT_EQ(asio->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 6);
    EXPECT_EQ(outputs, 4);
    AsioLong sizes[4] = {};
    ASSERT_EQ(asio->getBufferSize(&sizes[0], &sizes[1], &sizes[2], &sizes[3]), ASE_OK);
    EXPECT_EQ(std::vector<AsioLong>(sizes, sizes + 4), (std::vector<AsioLong>{64, 4096, 512, 32}));
    ASIOSampleRate rate = 0;
    ASSERT_EQ(asio->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 44100.0);
    ASIOClockSource clocks[4] = {};
    AsioLong clockCount = 4;
    ASSERT_EQ(asio->getClockSources(clocks, &clockCount), ASE_OK);
    EXPECT_EQ(clockCount, 1);
    EXPECT_STREQ(clocks[0].name, "Internal");
    ASIOChannelInfo channel{.channel = 0, .isInput = ASIOTrue, .isActive = 0, .channelGroup = 0, .type = 0,
                            .name = {}};
    ASSERT_EQ(asio->getChannelInfo(&channel), ASE_OK);
    EXPECT_EQ(channel.type, ASIOSTInt32LSB);
    EXPECT_EQ(channel.isActive, ASIOFalse);
    EXPECT_NE(channel.name[0], '\0');

    // A rate the device does not run at: refused, nothing announced.
    EXPECT_EQ(asio->canSampleRate(48000.0), ASE_NoClock);
    EXPECT_EQ(asio->setSampleRate(48000.0), ASE_NoClock);

    std::vector<ASIOBufferInfo> infos = AllChannels();
    ASSERT_EQ(asio->createBuffers(infos.data(), static_cast<AsioLong>(infos.size()), kFrames, &host.callbacks),
              ASE_OK);
    host.UseBuffers(infos, kFrames);
    ASSERT_EQ(asio->getChannelInfo(&channel), ASE_OK);
    EXPECT_EQ(channel.isActive, ASIOTrue);
    AsioLong inputLatency = 0, outputLatency = 0;
    ASSERT_EQ(asio->getLatencies(&inputLatency, &outputLatency), ASE_OK);
    std::int32_t mode = 1;
    ASSERT_EQ(asio->future(kSetHostMode, &mode), ASE_SUCCESS);  // the alternate host, asking for every message

    // A second of switches, after the first few (which a loaded machine may
    // make late): the ramp comes back in every input the loopback feeds.
    host.UseBuffers(infos, kFrames);
    ASSERT_EQ(asio->start(), ASE_OK);
    ASSERT_TRUE(host.WaitForSwitches(kWarmUpSwitches));
    std::int32_t lateInWarmUp = -1;
    ASSERT_EQ(asio->future(kLateReports, &lateInWarmUp), ASE_SUCCESS);  // read and cleared
    host.RestartChecks();
    std::int32_t late = -1;
    ASSERT_TRUE(host.WaitForSwitches(kWarmUpSwitches + 44100 / kFrames));
    ASSERT_EQ(asio->future(kLateReports, &late), ASE_SUCCESS);
    {
      std::lock_guard hold(host.lock);
      EXPECT_EQ(host.firstFlags, kSystemTimeValid | kSamplePositionValid | kSampleRateValid);
      // On a loaded machine the buffer-switch thread may wake too late for a
      // half, or miss one (the ramp then breaks): the order of halves is held
      // only while none was late and the ramp stayed whole. The virtual-time
      // tests hold it always.
      if (late == 0 && host.ramp.Errors() == 0) {
        EXPECT_EQ(host.halves.OutOfTurn(), 0u);
      }
      EXPECT_EQ(host.badPositions, 0u);
      ASSERT_GE(host.ramp.RoundTrip(), 0) << "the ramp came back";
      EXPECT_GE(host.ramp.SamplesBack(), 4u * kFrames) << "at least a half's worth on every looped channel";
      EXPECT_TRUE(host.rateChanges.empty());
      const LONG64 reported = inputLatency + outputLatency;
      // On real time a late switch (a loaded machine) makes the engine place
      // the stream again with a larger offset, and the loop grows with it:
      // the figure is held only where the stream stayed whole. Whether every
      // later sample came back depends on the load too: reported, not checked.
      // The engine may also have placed its stream again after a transfer
      // came late (the host is then asked to reset). Both count from the
      // start, warm-up included: what the loop holds was settled there.
      const bool resetAsked = std::count(host.messages.begin(), host.messages.end(), kAsioResetRequest) != 0;
      if (lateInWarmUp == 0 && late == 0 && host.ramp.Errors() == 0 && !resetAsked) {
        EXPECT_NEAR(host.HeldDelay(), reported, kPacketFrames) << "the loop holds what the driver reports";
      }
      RecordProperty("roundTripFrames", static_cast<int>(host.ramp.RoundTrip()));
      RecordProperty("reportedRoundTripFrames", static_cast<int>(reported));
      RecordProperty("rampErrors", static_cast<int>(host.ramp.Errors()));
      RecordProperty("lateSwitches", late);
      RecordProperty("halvesOutOfTurn", static_cast<int>(host.halves.OutOfTurn()));
      std::printf("round trip %lld frames measured, %lld reported; %llu of %llu samples off the ramp; %d late\n",
                  static_cast<long long>(host.ramp.RoundTrip()), static_cast<long long>(reported),
                  static_cast<unsigned long long>(host.ramp.Errors()),
                  static_cast<unsigned long long>(host.ramp.SamplesBack()), late);
    }

    // Packets of the input endpoint fail: the host, which asked for every
    // message, hears of the endpoint's error.
    VirtualTessaro::PacketFault fault;
    fault.kind = VirtualTessaro::PacketFault::Kind::ErrorStatus;
    fault.times = 0;  // until the host has heard of it
    Tessaro().SetCaptureFault(fault);
    EXPECT_TRUE(host.WaitForMessage(kAsioMessageInputError)) << "input endpoint error";
    Tessaro().SetCaptureFault(VirtualTessaro::PacketFault{});

    // The control panel's device model changes the buffer size, through its
    // binder of the service's library: the host hears it once, declines, and
    // is asked to reset.
    host.declineSizeChange = 0;
    ASSERT_TRUE(panel->IsBound());
    ASSERT_EQ(panel->ConnectDevice(&served.deviceId, &ParlinkTest::Recorder::OnValues, &panelNotices), 0);
    const PX::ParamDescriptor bufferSize(2);
    const PX::Variant frames = Parlink::Int32Value(256);
    // (On a loaded machine the engine may have raised its safety offset by
    // now, for which the host was asked to reset already.)
    const std::vector<AsioLong> heard = host.Messages();
    const auto resets = std::count(heard.begin(), heard.end(), kAsioResetRequest);
    ASSERT_EQ(panel->SetParamValue(&served.deviceId, &bufferSize, &frames), 0);
    ASSERT_TRUE(host.WaitForMessage(kAsioBufferSizeChange));
    ASSERT_TRUE(host.WaitForMessage(kAsioResetRequest, resets + 1));
    {
      const std::vector<AsioLong> messages = host.Messages();
      EXPECT_EQ(std::count(messages.begin(), messages.end(), kAsioBufferSizeChange), 1);
    }

    // The host stops: no switch comes after, nothing of the stream is left
    // (disposeBuffers returns once the buffer-switch thread has ended).
    ASSERT_EQ(asio->stop(), ASE_OK);
    ULONG64 stoppedAt = 0;
    {
      std::lock_guard hold(host.lock);
      stoppedAt = host.switches;
    }
    ASSERT_EQ(asio->disposeBuffers(), ASE_OK);
    {
      std::lock_guard hold(host.lock);
      EXPECT_LE(host.switches, stoppedAt + 1) << "at most the switch under way when stop gave up";
    }

    // The host resets as asked: new buffers of the new size, and streaming
    // again; then the device goes mid-stream.
    infos = AllChannels();
    ASSERT_EQ(asio->createBuffers(infos.data(), static_cast<AsioLong>(infos.size()), 256, &host.callbacks), ASE_OK);
    host.UseBuffers(infos, 256);
    ASSERT_EQ(asio->getLatencies(&inputLatency, &outputLatency), ASE_OK);
    const std::size_t before = host.Messages().size();
    ASSERT_EQ(asio->start(), ASE_OK);
    // The device streamed before: the loop of the new buffers holds what the
    // driver reports for them too, where the stream stayed whole.
    ASSERT_TRUE(host.WaitForSwitches(kWarmUpSwitches));
    ASSERT_EQ(asio->future(kLateReports, &lateInWarmUp), ASE_SUCCESS);  // read and cleared
    host.RestartChecks();
    ASSERT_TRUE(host.WaitForSwitches(kWarmUpSwitches + 44100 / 256));
    ASSERT_EQ(asio->future(kLateReports, &late), ASE_SUCCESS);
    {
      // Resets asked since this stream started, warm-up included.
      const std::vector<AsioLong> heard = host.Messages();
      const bool resetAsked =
          std::count(heard.begin() + static_cast<std::ptrdiff_t>(before), heard.end(), kAsioResetRequest) != 0;
      std::lock_guard hold(host.lock);
      ASSERT_GE(host.ramp.RoundTrip(), 0) << "the ramp came back";
      const LONG64 reported = inputLatency + outputLatency;
      if (lateInWarmUp == 0 && late == 0 && host.ramp.Errors() == 0 && !resetAsked) {
        EXPECT_NEAR(host.HeldDelay(), reported, kPacketFrames) << "the loop of the new buffers";
      }
      RecordProperty("roundTripOfNewBuffers", static_cast<int>(host.ramp.RoundTrip()));
      RecordProperty("reportedForNewBuffers", static_cast<int>(reported));
    }
    UnplugTessaroSurprise();
    ASSERT_TRUE(host.WaitForMessage(kAsioMessageDeviceRemoved));
    const std::vector<AsioLong> messages = host.Messages();
    const std::vector<AsioLong> after(messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end());
    // The host is asked to reset, then told the device is gone (a switch
    // that was under way may still report a status of its own around them).
    const auto removed = std::find(after.begin(), after.end(), kAsioMessageDeviceRemoved);
    ASSERT_NE(removed, after.end());
    EXPECT_NE(std::find(after.begin(), removed, kAsioResetRequest), removed) << "a reset request before the removal";
    // The removal closes the devices on the reset watch's thread.
    const auto closedBy = std::chrono::steady_clock::now() + 20s;
    while (asio->getLatencies(&inputLatency, &outputLatency) != ASE_HWMalfunction &&
           std::chrono::steady_clock::now() < closedBy) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(asio->getLatencies(&inputLatency, &outputLatency), ASE_HWMalfunction) << "the devices are closed";
    EXPECT_EQ(asio->start(), ASE_HWMalfunction);
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    EXPECT_EQ(asio->Release(), 0u);
    EXPECT_EQ(DllCanUnloadNow(), S_OK) << "no driver object, no thread left";
    panel.reset();
  });
}

INSTANTIATE_TEST_SUITE_P(Bitness, AsioOnTheMachine, ::testing::Values(64, 32),
                         [](const ::testing::TestParamInfo<int>& info) { return "Bits" + std::to_string(info.param); });

}  // namespace
