// The USB audio device on the virtual Tessaro: start and stop, the settings
// kept per USB location, configuration and clock, and a client stream whose
// playback comes back through the device's audio loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AudioStreamManager.h"
#include "DeviceDoubles.h"
#include "StreamOwnerDoubles.h"
#include "TransportMachine.h"
#include "UsbAudioDevice.h"

namespace {

constexpr ULONG kOutputs = 4;
constexpr ULONG kInputs = 6;

class UsbAudioDeviceTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    device = std::make_unique<ProductUsbDevice>(&machine->link, &store);
    device->SetEventSink(&sink);
  }
  void BeforeMachineGoes() override {
    if (device) device->Stop(kStopPnp);
    WinKernel::RunPending();
    device.reset();
  }
  // LoadSettings and Start, as the device context does at every start.
  void StartDevice(UsbAudioDevice& d) {
    ASSERT_EQ(STATUS_SUCCESS, d.LoadSettings());
    ASSERT_EQ(STATUS_SUCCESS, d.Start());
  }

  MemorySettingsStore store;
  RecordingDeviceEventSink sink;
  std::unique_ptr<ProductUsbDevice> device;
};

TEST_F(UsbAudioDeviceTest, StartAppliesTheProductConfigurationAndTheInternalClock) {
  StartDevice(*device);
  EXPECT_TRUE(device->IsStarted());
  EXPECT_EQ(1, sink.starts);
  EXPECT_EQ(1, sink.layoutChanges);
  ASSERT_EQ(1u, sink.clockChanges.size());
  EXPECT_EQ(0u, sink.clockChanges[0].source);
  EXPECT_EQ(kClockLocked, device->UpdateClockState());
  EXPECT_EQ(0, device->CurrentConfigKey());
  EXPECT_STREQ("Tessaro", device->GetProductNameA());
  EXPECT_EQ(0x200u, device->GetProductValueA());
  EXPECT_EQ(44100u, device->GetCurrentSampleRate());
  EXPECT_TRUE(device->IsSampleRateSupported(44100));
  EXPECT_FALSE(device->IsSampleRateSupported(48000));
  // The internal clock is selected already; there is no other.
  EXPECT_EQ(STATUS_UNSUCCESSFUL, device->SetClockSource(0));
  EXPECT_EQ(STATUS_UNSUCCESSFUL, device->SetClockSource(1));
  // The same configuration again changes nothing and tells no one.
  StreamConfiguration config;
  BuildStreamConfiguration(0, &config);
  EXPECT_EQ(1, device->ApplyStreamConfiguration(config));
  EXPECT_EQ(1, sink.layoutChanges);
  ULONG rates[2] = {44100, 48000};
  config.rateCount = 2;
  config.rates = rates;
  EXPECT_EQ(E_INVALIDARG, device->ApplyStreamConfiguration(config));
}

TEST_F(UsbAudioDeviceTest, SettingsNameIsTheHardwareIdPrefixAndTheTopologyAddress) {
  StartDevice(*device);
  const auto topology = VirtualTessaro::DefaultTopology();
  std::u16string expected = u"USB\\VID_2A7C&PID_0C41";
  for (ULONG n : {topology.PciBusNumber, topology.PciDeviceNumber, topology.PciFunctionNumber,
                  static_cast<ULONG>(topology.RootHubPortNumber), static_cast<ULONG>(topology.HubPortNumber[0]),
                  static_cast<ULONG>(topology.HubPortNumber[1]), static_cast<ULONG>(topology.HubPortNumber[2]),
                  static_cast<ULONG>(topology.HubPortNumber[3]), static_cast<ULONG>(topology.HubPortNumber[4])}) {
    const std::string digits = "." + std::to_string(n);
    expected.append(digits.begin(), digits.end());
  }
  EXPECT_EQ(expected, device->SettingsName());
  EXPECT_EQ(3, device->GetSafetyOffset()) << "no value stored: the default";
}

TEST_F(UsbAudioDeviceTest, AStoredValueThatIsNotAnOffsetIsNotUsed) {
  StartDevice(*device);
  const std::u16string name = device->SettingsName();
  device->Stop(kStopPnp);
  struct Case {
    const char* what;
    ULONG type;
    std::vector<UCHAR> bytes;
    LONG offset;
  } cases[] = {
      {"a DWORD in range", 4, {5, 0, 0, 0}, 5},
      {"zero", 4, {0, 0, 0, 0}, 0},
      {"the largest", 4, {15, 0, 0, 0}, 15},
      {"out of range", 4, {16, 0, 0, 0}, 3},
      {"negative", 4, {0xFF, 0xFF, 0xFF, 0xFF}, 3},
      {"shorter than a DWORD", 4, {5, 0}, 3},
      {"a string", 1, {'5', 0}, 3},
      {"binary", 3, {5, 0, 0, 0}, 3},
      {"empty", 4, {}, 3},
  };
  for (const Case& c : cases) {
    store.Put(name, c.type, c.bytes);
    ASSERT_EQ(STATUS_SUCCESS, device->LoadSettings());
    EXPECT_EQ(c.offset, device->GetSafetyOffset()) << c.what;
  }
  EXPECT_EQ(0, WinKernel::LivePoolBlocks(MAKEFOURCC('T', 'r', 'p', 't')));
}

TEST_F(UsbAudioDeviceTest, TwoControllersOnDifferentPortsKeepTheirOwnOffsetsAcrossStopAndStart) {
  // A second controller on another root hub port of the same bus.
  VirtualTessaro::Device second;
  USB_TOPOLOGY_ADDRESS topology = VirtualTessaro::DefaultTopology();
  topology.RootHubPortNumber = static_cast<USHORT>(topology.RootHubPortNumber + 1);
  UsbDevicePort* port = machine->bus.Attach(&second, VirtualTessaro::PortOptions(second, topology));
  AdapterLink link = machine->link;
  link.physicalDevice = link.nextDevice = port->Pdo();
  IoInitializeRemoveLock(&link.removeLock, WinKernel::PoolTag("EDXP"), 0, 1000);
  {
    ProductUsbDevice other(&link, &store);
    StartDevice(*device);
    StartDevice(other);
    ASSERT_NE(device->SettingsName(), other.SettingsName());
    EXPECT_EQ(STATUS_SUCCESS, device->SetSafetyOffset(5));
    EXPECT_EQ(STATUS_SUCCESS, other.SetSafetyOffset(8));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, other.SetSafetyOffset(16));
    device->Stop(kStopPnp);
    other.Stop(kStopSurpriseRemoval);
    EXPECT_EQ(5, store.Dword(device->SettingsName()));
    EXPECT_EQ(8, store.Dword(other.SettingsName()));
    device->SetSafetyOffset(0);
    other.SetSafetyOffset(0);
    StartDevice(*device);
    StartDevice(other);
    EXPECT_EQ(5, device->GetSafetyOffset());
    EXPECT_EQ(8, other.GetSafetyOffset());
    other.Stop(kStopPnp);
    WinKernel::RunPending();
  }
  machine->bus.Detach(port);
}

// --- Round trip through the device's loopback ---

// A client like the ASIO session: one buffered stream that plays a counter
// on every output channel (channel c of frame n: (n + 1) << 8 | c) and
// records all six inputs, switching halves at every period. It checks that
// each captured output channel carries the counter in order after the
// initial silence, and that inputs 4 and 5 stay silent.
class LoopbackClient {
 public:
  LoopbackClient(AudioStreamManager& manager, const StreamConfiguration& config, ULONG period,
                 ULONGLONG impulseAt = 0)
      : impulseMode(impulseAt != 0), impulseFrame(impulseAt), manager_(manager), period_(period) {
    for (auto& half : output_) half.assign(kOutputs, std::vector<LONG>(period));
    for (auto& half : capture_) half.assign(kInputs, std::vector<LONG>(period));
    owner_.onPeriod = [this](AudioStream*) { OnPeriod(); };
    stream_ = manager.CreateBufferedStream(&owner_);
    EXPECT_EQ(S_OK, stream_->Configure(config, period, 4, 0, 0));
    FillOutput(0);
    stream_->SetOutputHalf(OutputPointers(0));
    EXPECT_EQ(S_OK, stream_->ReadCapture(CapturePointers(0), 0));
  }
  ~LoopbackClient() { manager_.DestroyBufferedStream(stream_); }

  HRESULT Start() { return manager_.SetStreamRunState(stream_, true); }
  HRESULT Stop() { return manager_.SetStreamRunState(stream_, false); }

  // An impulse on channel 0 of output frame `frame` (counted over all
  // periods) instead of the counter: the round trip is measured then.
  const bool impulseMode;
  const ULONGLONG impulseFrame;
  LONGLONG measuredRoundTrip = -1;

  ULONGLONG periods = 0;
  ULONGLONG framesChecked = 0;
  ULONGLONG breaks = 0;      // captured samples that did not continue the counter
  ULONGLONG silentTail = 0;  // silent samples after the counter began
  RecordingStreamOwner& Owner() { return owner_; }

 private:
  static LONG Counter(ULONGLONG frame, ULONG channel) { return static_cast<LONG>(((frame + 1) << 8) | channel); }

  void FillOutput(int half) {
    for (ULONG c = 0; c < kOutputs; ++c) {
      for (ULONG f = 0; f < period_; ++f) {
        const ULONGLONG frame = nextOutputFrame_ + f;
        if (impulseMode) {
          output_[half][c][f] = (c == 0 && frame == impulseFrame) ? 0x7F000000 : 0;
        } else {
          output_[half][c][f] = Counter(frame & 0xFFFFFF, c);
        }
      }
    }
    nextOutputFrame_ += period_;
  }
  const void* const* OutputPointers(int half) {
    for (ULONG c = 0; c < kOutputs; ++c) outputPointers_[half][c] = output_[half][c].data();
    return outputPointers_[half];
  }
  void* const* CapturePointers(int half) {
    for (ULONG c = 0; c < kInputs; ++c) capturePointers_[half][c] = capture_[half][c].data();
    return capturePointers_[half];
  }
  void CheckCapture(int half) {
    for (ULONG f = 0; f < period_; ++f, ++capturedFrame_) {
      if (impulseMode) {
        if (capture_[half][0][f] == 0x7F000000 && measuredRoundTrip < 0) {
          measuredRoundTrip = static_cast<LONGLONG>(capturedFrame_) - static_cast<LONGLONG>(impulseFrame);
        }
        continue;
      }
      for (ULONG c = 0; c < kInputs; ++c) {
        const LONG got = capture_[half][c][f];
        if (c >= kOutputs) {
          if (got != 0) ++breaks;
          continue;
        }
        if (!running_[c]) {
          if (got == 0) continue;
          running_[c] = true;
          expected_[c] = got;
        }
        if (got == 0) {
          ++silentTail;
        } else if (got != expected_[c]) {
          ++breaks;
          expected_[c] = got;
        }
        // The counter wraps at 24 bits.
        expected_[c] = static_cast<LONG>((((static_cast<ULONG>(expected_[c]) >> 8) & 0xFFFFFF) + 1) << 8 | c);
        if (c == 0) ++framesChecked;
      }
    }
  }
  // A capture buffer is full: check it, start the next one, and hand the
  // stream the next output half.
  void OnPeriod() {
    ++periods;
    CheckCapture(current_);
    current_ ^= 1;
    EXPECT_EQ(S_OK, stream_->ReadCapture(CapturePointers(current_), 0));
    stream_->ClearOutputHalf();
    FillOutput(current_);
    stream_->SetOutputHalf(OutputPointers(current_));
  }

  AudioStreamManager& manager_;
  RecordingStreamOwner owner_;
  ClientAudioStream* stream_ = nullptr;
  const ULONG period_;
  std::vector<std::vector<LONG>> output_[2];
  std::vector<std::vector<LONG>> capture_[2];
  const void* outputPointers_[2][kOutputs] = {};
  void* capturePointers_[2][kInputs] = {};
  int current_ = 0;
  ULONGLONG nextOutputFrame_ = 0;
  ULONGLONG capturedFrame_ = 0;
  bool running_[kOutputs] = {};
  LONG expected_[kOutputs] = {};
};

class LoopbackTest : public UsbAudioDeviceTest {
 protected:
  void SetUp() override {
    UsbAudioDeviceTest::SetUp();
    machine->tessaro.SetAudioLoopback(true);
    StartDevice(*device);
    manager = std::make_unique<AudioStreamManager>(&device->GetRouter());
  }
  void BeforeMachineGoes() override {
    client.reset();
    if (device) device->Stop(kStopPnp);
    WinKernel::RunPending();
    manager.reset();
    UsbAudioDeviceTest::BeforeMachineGoes();
  }
  void MakeClient(ULONG period, ULONGLONG impulseAt = 0) {
    client = std::make_unique<LoopbackClient>(*manager, device->GetStreamConfiguration(), period, impulseAt);
  }

  std::unique_ptr<AudioStreamManager> manager;
  std::unique_ptr<LoopbackClient> client;
};

TEST_F(LoopbackTest, EverySamplePlayedComesBackInOrderOverMinutesWithTheDeviceRateDrifting) {
  machine->tessaro.SetRatePpm(+150);
  MakeClient(512);
  ASSERT_EQ(S_OK, client->Start());
  for (int minute = 0; minute < 3; ++minute) {
    // The device's clock wanders between fast and slow.
    machine->tessaro.SetRatePpm(minute % 2 == 0 ? +150 : -120);
    TransportMachine::AdvanceMs(60 * 1000);
    ASSERT_EQ(0u, client->breaks) << "minute " << minute;
  }
  EXPECT_TRUE(device->GetEngine().IsStreaming());
  EXPECT_GT(client->framesChecked, 3ull * 60 * 44000);
  EXPECT_EQ(0u, client->silentTail);
  EXPECT_EQ(0, client->Owner().StatusCount(kStatusOutputLate));
  EXPECT_EQ(0, client->Owner().StatusCount(kStatusCaptureOverflow));
  EXPECT_EQ(0u, machine->tessaro.GetStats().fifoUnderruns);
  EXPECT_EQ(S_OK, client->Stop());
}

TEST_F(LoopbackTest, StreamsComingAndGoingAndAnOwnerThatStopsReadingLeaveTheRunningStreamWhole) {
  MakeClient(256);
  ASSERT_EQ(S_OK, client->Start());
  TransportMachine::AdvanceMs(500);
  // A capture pin's stream whose owner never starts another buffer after
  // its first: its input overflows its own ring, and only its own.
  RecordingStreamOwner stubborn;
  ClientAudioStream* other = manager->CreateBufferedStream(&stubborn);
  ASSERT_EQ(S_OK, other->Configure(device->GetStreamConfiguration(), 128, 2, 2, 4));
  std::vector<SHORT> buffer(256);
  void* pointer[1] = {buffer.data()};
  ASSERT_EQ(S_OK, other->ReadCapture(pointer, 0));
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(S_OK, manager->SetStreamRunState(other, true));
    TransportMachine::AdvanceMs(300);
    EXPECT_EQ(S_OK, manager->SetStreamRunState(other, false));
    TransportMachine::AdvanceMs(200);
  }
  EXPECT_GT(stubborn.StatusCount(kStatusCaptureOverflow), 0);
  EXPECT_GT(stubborn.StatusCount(kStatusOutputLate), 0) << "it never delivered an output half";
  manager->DestroyBufferedStream(other);
  TransportMachine::AdvanceMs(1000);
  EXPECT_EQ(0u, client->breaks);
  EXPECT_EQ(0u, client->silentTail);
  EXPECT_TRUE(device->GetEngine().IsStreaming());
  EXPECT_EQ(1, manager->RunningCount());
}

TEST_F(LoopbackTest, UnpluggingMidStreamStopsCleanlyAndLeaksNothing) {
  MakeClient(512);
  ASSERT_EQ(S_OK, client->Start());
  TransportMachine::AdvanceMs(1000);
  const ULONGLONG periods = client->periods;
  machine->tessaro.Unplug();
  TransportMachine::AdvanceMs(500);
  EXPECT_LE(client->periods, periods + 3) << "no capture after the device left";
  EXPECT_EQ(0u, client->breaks);
  EXPECT_EQ(STATUS_SUCCESS, device->Stop(kStopSurpriseRemoval));
  EXPECT_FALSE(device->IsStarted());
  EXPECT_EQ(S_OK, client->Stop());
  client.reset();
  TransportMachine::AdvanceMs(200);
  // The fixture's teardown checks that no pool block, IRP, work item or
  // remove-lock reference is left.
}

// The round trip of an impulse through the loop, in frames from its place
// in the client's output to its place in the client's input, against the
// input + output latency the device reports for the same buffer (what an
// ASIO host compensates recordings by). The report models the real
// controller: one client buffer each way and 310 frames of converter delay
// each way at 44100 Hz, which the virtual device's digital loopback does
// not have, while the client here renders each output half as soon as it
// is delivered. So the measured trip must lie in
//   [reported - 2 x buffer - 2 x 310, reported]:
// never later than reported (a host would place recordings early), and
// never shorter than the USB path alone allows.
class ImpulseTest : public LoopbackTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(ImpulseTest, ReturnsWithinTheReportedInputAndOutputLatency) {
  constexpr LONGLONG kConverterFrames = 310;
  const ULONG period = GetParam();
  MakeClient(period, 20ull * period + 7);
  ASSERT_EQ(S_OK, client->Start());
  TransportMachine::AdvanceMs(1000 + 30 * period * 1000 / 44100);
  ULONG in = 0, out = 0;
  ASSERT_EQ(STATUS_SUCCESS, device->GetLatencies(44100, period, &in, &out));
  const LONGLONG reported = static_cast<LONGLONG>(in) + out;
  ASSERT_GE(client->measuredRoundTrip, 0) << "the impulse never came back";
  EXPECT_LE(client->measuredRoundTrip, reported);
  EXPECT_GE(client->measuredRoundTrip, reported - 2 * static_cast<LONGLONG>(period) - 2 * kConverterFrames);
  EXPECT_EQ(0, client->Owner().StatusCount(kStatusOutputLate));
}
INSTANTIATE_TEST_SUITE_P(BufferSizes, ImpulseTest, ::testing::Values(64u, 512u));

// A 4096-frame buffer (the largest the device offers) does not fit the
// router's 1668-frame output ring, so its output can never be placed; it
// must at least be reported late, period after period, not pass silently.
TEST_F(LoopbackTest, OutputOfABufferLargerThanTheOutputRingIsReportedLate) {
  MakeClient(4096, 20ull * 4096 + 7);
  ASSERT_EQ(S_OK, client->Start());
  TransportMachine::AdvanceMs(3000);
  EXPECT_GT(client->Owner().StatusCount(kStatusOutputLate), 10);
  EXPECT_GT(client->periods, 25u) << "capture goes on";
}

}  // namespace
