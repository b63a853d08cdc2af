// The clock check of a device whose selected clock source is external: what
// the device says of that clock (valid or not, its rate, or no answer) turns
// into the clock state, the sink's notices and, while idle, the router's rate.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeviceDoubles.h"
#include "TransportMachine.h"
#include "UsbAudioDevice.h"

namespace {

constexpr USHORT kExternalClockIndex = ExternalClockDevice::kClockControlIndex;
constexpr UCHAR kRequestCur = 1;
constexpr USHORT kClockValid = 0x0200;
constexpr USHORT kSamplingFrequency = 0x0100;

// The controller's configuration with a second rate, so that the clock can
// run at a rate of the configuration other than the router's.
constexpr ULONG kRates[] = {44100, 48000};
constexpr ULONG kPacketFrames[] = {46, 49};
constexpr ULONG kMinBufferFrames[] = {64, 64};

// What the device answers for the external clock: valid and its rate, or
// nothing at all (the request stalls).
struct ClockAnswer {
  bool answers = true;
  bool valid = true;
  ULONG rate = 44100;
};

class ExternalClockTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    machine->tessaro.SetAcceptedRates({44100, 48000});
    MakeDevice();
  }
  // A started device on the two-rate configuration, the internal clock selected.
  void MakeDevice() {
    device = std::make_unique<ExternalClockDevice>(&machine->link, nullptr);
    device->SetEventSink(&sink);
    ASSERT_EQ(STATUS_SUCCESS, device->LoadSettings());
    ASSERT_EQ(STATUS_SUCCESS, device->Start());
    StreamConfiguration config = device->GetStreamConfiguration();
    config.rateCount = 2;
    config.rates = kRates;
    config.packetFrames = kPacketFrames;
    config.minBufferFrames = kMinBufferFrames;
    ASSERT_EQ(S_OK, device->GetRouter().Configure(config));
    sink.clockChanges.clear();
  }
  void BeforeMachineGoes() override {
    if (device) device->Stop(kStopPnp);
    WinKernel::RunPending();
    device.reset();
  }

  void Answer(const ClockAnswer& answer) {
    machine->tessaro.ClearControlRules();
    if (!answer.answers) {
      machine->tessaro.AddControlRule({.bRequest = kRequestCur, .wIndex = kExternalClockIndex});
      return;
    }
    machine->tessaro.SetClassAnswer(kRequestCur, kClockValid, kExternalClockIndex,
                                    {static_cast<UCHAR>(answer.valid ? 1 : 0)});
    const ULONG r = answer.rate;
    machine->tessaro.SetClassAnswer(kRequestCur, kSamplingFrequency, kExternalClockIndex,
                                    {static_cast<UCHAR>(r), static_cast<UCHAR>(r >> 8), static_cast<UCHAR>(r >> 16),
                                     static_cast<UCHAR>(r >> 24)});
  }
  void SetStreaming(bool on) {
    device->RequestStreaming(on ? 1 : 0);
    for (int ms = 0; ms < 2000 && device->GetEngine().IsStreaming() != on; ms += 10) {
      TransportMachine::AdvanceMs(10);
    }
    ASSERT_EQ(on, device->GetEngine().IsStreaming());
  }
  ULONG RouterRate() { return device->GetRouter().GetSampleRate(nullptr, nullptr); }

  RecordingDeviceEventSink sink;
  std::unique_ptr<ExternalClockDevice> device;
};

// One check after another: what each one returns and tells the sink.
TEST_F(ExternalClockTest, EachCheckReportsWhatChangedSinceTheLastOne) {
  struct Check {
    ClockAnswer answer;
    std::optional<bool> streaming;  // switched before the check; nullopt: as it is
    std::optional<double> ppm;      // the device's clock moved, a second before the check
    ULONG state;
    // The clock change told, as {state, rate}; nullopt: none.
    std::optional<std::pair<ULONG, ULONG>> clockChange;
    bool rateChange;
    ULONG routerRate;  // after the check
  };
  struct Case {
    const char* name;
    std::vector<Check> checks;
  };
  const ClockAnswer at44100{.rate = 44100};
  const ClockAnswer at44150{.rate = 44150};
  const ClockAnswer at48000{.rate = 48000};
  const ClockAnswer at47000{.rate = 47000};
  const ClockAnswer below{.rate = 32000};
  const ClockAnswer notValid{.valid = false};
  const ClockAnswer silent{.answers = false};
  const std::vector<Case> cases = {
      {"valid at the router's rate, then the same again",
       {{at44100, false, std::nullopt, kClockLocked, {{kClockLocked, 44100}}, false, 44100},
        {at44100, std::nullopt, std::nullopt, kClockLocked, std::nullopt, false, 44100}}},
      {"valid at the router's rate, then the raw rate moves within it",
       {{at44100, false, std::nullopt, kClockLocked, {{kClockLocked, 44100}}, false, 44100},
        {at44150, std::nullopt, std::nullopt, kClockLocked, std::nullopt, true, 44100},
        {at44150, std::nullopt, std::nullopt, kClockLocked, std::nullopt, false, 44100}}},
      {"a rate at or below the first rate counts as the first",
       {{below, false, std::nullopt, kClockLocked, {{kClockLocked, 44100}}, false, 44100}}},
      {"idle, the router follows the clock to its other rate",
       {{at47000, false, std::nullopt, kClockOtherRate, {{kClockOtherRate, 48000}}, false, 48000}}},
      {"idle, locked and then at the other rate",
       {{at44100, false, std::nullopt, kClockLocked, {{kClockLocked, 44100}}, false, 44100},
        {at48000, std::nullopt, std::nullopt, kClockOtherRate, {{kClockOtherRate, 48000}}, false, 48000},
        {at48000, std::nullopt, std::nullopt, kClockLocked, {{kClockLocked, 48000}}, false, 48000}}},
      {"streaming, the router keeps its rate",
       {{at48000, true, std::nullopt, kClockOtherRate, {{kClockOtherRate, 48000}}, false, 44100},
        {at48000, std::nullopt, std::nullopt, kClockOtherRate, std::nullopt, false, 44100}}},
      {"not valid, then valid again",
       {{notValid, false, std::nullopt, kClockNotValid, {{kClockNotValid, 44100}}, false, 44100},
        {notValid, std::nullopt, std::nullopt, kClockNotValid, std::nullopt, false, 44100},
        {at44100, std::nullopt, std::nullopt, kClockLocked, {{kClockLocked, 44100}}, false, 44100}}},
      {"not valid while streaming, and the raw rate moves",
       {{notValid, true, std::nullopt, kClockNotValid, {{kClockNotValid, 44100}}, false, 44100},
        {notValid, std::nullopt, 1000.0, kClockNotValid, std::nullopt, true, 44100}}},
      {"no answer: the clock counts as valid at the router's rate",
       {{silent, false, std::nullopt, kClockLocked, {{kClockLocked, 44100}}, false, 44100},
        {silent, std::nullopt, std::nullopt, kClockLocked, std::nullopt, false, 44100}}},
      {"the stream stopped since the last check: the rate counts as new",
       {{at44100, true, std::nullopt, kClockLocked, {{kClockLocked, 44100}}, false, 44100},
        {at44100, std::nullopt, std::nullopt, kClockLocked, std::nullopt, false, 44100},
        {at44100, false, std::nullopt, kClockLocked, {{kClockLocked, 44100}}, false, 44100}}},
      {"the stream started since the last check: nothing new",
       {{at44100, false, std::nullopt, kClockLocked, {{kClockLocked, 44100}}, false, 44100},
        {at44100, true, std::nullopt, kClockLocked, std::nullopt, false, 44100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device for each case: the check remembers what it found.
    BeforeMachineGoes();
    machine->tessaro.SetRatePpm(0);
    MakeDevice();
    ASSERT_EQ(STATUS_SUCCESS, device->SetClockSource(1));
    ASSERT_TRUE(device->IsExternalClockSelected());
    for (size_t i = 0; i < c.checks.size(); ++i) {
      const Check& check = c.checks[i];
      SCOPED_TRACE("check " + std::to_string(i));
      if (check.streaming) SetStreaming(*check.streaming);
      if (check.ppm) {
        machine->tessaro.SetRatePpm(*check.ppm);
        TransportMachine::AdvanceMs(1000);
      }
      Answer(check.answer);
      sink.clockChanges.clear();
      sink.rateChanges = 0;
      EXPECT_EQ(check.state, device->UpdateClockState());
      EXPECT_EQ(check.state, device->GetClockState());
      if (check.clockChange) {
        ASSERT_EQ(1u, sink.clockChanges.size());
        EXPECT_EQ(1u, sink.clockChanges[0].source);
        EXPECT_EQ(check.clockChange->first, sink.clockChanges[0].state);
        EXPECT_EQ(check.clockChange->second, sink.clockChanges[0].rate);
      } else {
        EXPECT_TRUE(sink.clockChanges.empty());
      }
      EXPECT_EQ(check.rateChange ? 1 : 0, sink.rateChanges);
      EXPECT_EQ(check.routerRate, RouterRate());
    }
  }
}

// A sink that asks for the clock state from within a notice meets the check
// still running: it gets the state just found, and no second check starts.
TEST_F(ExternalClockTest, ACheckWhileOneRunsReturnsTheLastStateWithoutAsking) {
  class AskingSink final : public IDeviceEventSink {
   public:
    AskingSink(VirtualTessaro::Device& tessaro, UsbAudioDevice& device) : tessaro_(tessaro), device_(device) {}
    void OnClockChanged(const ULONG*, ULONG state, ULONG) override {
      ++clockChanges;
      tessaro_.ClearControlLog();
      answered = device_.UpdateClockState();
      asked = tessaro_.ControlLog().size();
      stateSeen = state;
    }
    void OnChannelLayoutChanged() override {}
    void OnRateChanged() override {}
    void OnDeviceStarted() override {}
    VirtualTessaro::Device& tessaro_;
    UsbAudioDevice& device_;
    int clockChanges = 0;
    ULONG answered = 99;
    ULONG stateSeen = 99;
    size_t asked = 99;
  } asking(machine->tessaro, *device);
  ASSERT_EQ(STATUS_SUCCESS, device->SetClockSource(1));
  device->SetEventSink(&asking);
  Answer({.valid = false});
  EXPECT_EQ(kClockNotValid, device->UpdateClockState());
  EXPECT_EQ(1, asking.clockChanges);
  EXPECT_EQ(kClockNotValid, asking.stateSeen);
  EXPECT_EQ(kClockNotValid, asking.answered);
  EXPECT_EQ(0u, asking.asked) << "the inner call sent no request";
  // The busy mark is cleared again: the next check runs.
  Answer({.rate = 44100});
  EXPECT_EQ(kClockLocked, device->UpdateClockState());
  EXPECT_EQ(2, asking.clockChanges);
  device->SetEventSink(&sink);
}

// The 750-ms timer runs the check by itself while the external clock is
// selected.
TEST_F(ExternalClockTest, TheClockTimerChecksTheExternalClock) {
  device->WithClockTimer();
  ASSERT_EQ(STATUS_SUCCESS, device->SetClockSource(1));
  ASSERT_TRUE(device->IsClockCheckRunning());
  Answer({.valid = false});
  for (int ms = 0; ms < 2000 && device->GetClockState() != kClockNotValid; ms += 50) {
    TransportMachine::AdvanceMs(50);
  }
  EXPECT_EQ(kClockNotValid, device->GetClockState());
  ASSERT_FALSE(sink.clockChanges.empty());
  EXPECT_EQ(kClockNotValid, sink.clockChanges.back().state);
}

}  // namespace
