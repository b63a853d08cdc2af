// The USB audio device on the virtual Tessaro: start and stop, the settings
// kept per USB location, configuration and clock, and a client stream whose
// playback comes back through the device's audio loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AudioStreamManager.h"
#include "DeviceDoubles.h"
#include "RegistryHive.h"
#include "SampleFormat.h"
#include "StreamOwnerDoubles.h"
#include "TransportMachine.h"
#include "UsbAudioDevice.h"

namespace {

constexpr ULONG kOutputs = 4;
constexpr ULONG kTessaroInputs = 6;

class UsbAudioDeviceTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    settings.Install();
    device = std::make_unique<ProductUsbDevice>(&machine->link, SettingsKey::kPath);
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

  SettingsKey settings;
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
  EXPECT_FALSE(device->IsClockCheckRunning());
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

// A router whose output ring cannot be had takes the configuration without
// channels under a key of its own; the sink hears of no layout change.
TEST_F(UsbAudioDeviceTest, ARouterWithoutItsRingsFallsBackToAConfigurationWithoutChannels) {
  StreamConfiguration config;
  BuildStreamConfiguration(0, &config);
  WinKernel::FailCalls("MmAllocateContiguousMemorySpecifyCache", 100);
  EXPECT_EQ(AudioStreamRouter::kRingFailed, device->ApplyStreamConfiguration(config));
  WinKernel::ClearFaults();
  EXPECT_EQ(0x7FFFFFFF, device->CurrentConfigKey());
  const StreamConfiguration held = device->GetStreamConfiguration();
  EXPECT_EQ(0x7FFFFFFFu, held.key);
  EXPECT_EQ(0u, held.inputChannels + held.outputChannels + held.inputFormatCount + held.outputFormatCount);
  EXPECT_EQ(0, sink.layoutChanges);
  // The real configuration is taken once the memory is there.
  EXPECT_EQ(S_OK, device->ApplyStreamConfiguration(config));
  EXPECT_EQ(0, device->CurrentConfigKey());
  EXPECT_EQ(1, sink.layoutChanges);
}

TEST_F(UsbAudioDeviceTest, ADisplayStartsWithoutChannelsClockOrRate) {
  device.reset();
  Rebuild(VirtualTessaro::DisplayOptions(VirtualTessaro::kDisplayLeftProductId));
  device = std::make_unique<ProductUsbDevice>(&machine->link, SettingsKey::kPath);
  device->SetEventSink(&sink);
  ASSERT_EQ(STATUS_SUCCESS, device->LoadSettings());
  const NTSTATUS started = device->Start();
  EXPECT_STREQ("Tessaro Display Left", device->GetProductNameA());
  EXPECT_EQ(0u, device->GetProductValueA());
  EXPECT_EQ(0u, device->GetProductValueB());
  const StreamConfiguration config = device->GetStreamConfiguration();
  EXPECT_EQ(0u, config.inputChannels + config.outputChannels);
  EXPECT_TRUE(sink.clockChanges.empty()) << "no channels: no clock or rate step";
  EXPECT_EQ(NT_SUCCESS(started) ? 1 : 0, sink.starts);
}

// The product decides the configuration: a display whose device descriptor
// cannot be read at its first start must not start as the controller (with
// audio channels it does not have). That start fails; the next one, with the
// device answering, is the display's.
TEST_F(UsbAudioDeviceTest, AStartThatCannotReadTheProductFailsInsteadOfTakingTheControllersConfiguration) {
  device.reset();
  Rebuild(VirtualTessaro::DisplayOptions(VirtualTessaro::kDisplayLeftProductId));
  device = std::make_unique<ProductUsbDevice>(&machine->link, SettingsKey::kPath);
  device->SetEventSink(&sink);
  ASSERT_EQ(STATUS_SUCCESS, device->LoadSettings());
  // Every attempt of one descriptor read fails; the read after it succeeds.
  machine->port->InjectUrbFailure(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 11, USBD_STATUS_DEV_NOT_RESPONDING,
                                   STATUS_UNSUCCESSFUL);
  const NTSTATUS first = device->Start();
  const StreamConfiguration firstConfig = device->GetStreamConfiguration();
  EXPECT_FALSE(NT_SUCCESS(first));
  EXPECT_EQ(0u, firstConfig.inputChannels + firstConfig.outputChannels) << "a display took the controller's channels";
  EXPECT_EQ(0, sink.starts);
  device->Stop(kStopStartFailed);

  EXPECT_EQ(STATUS_SUCCESS, device->Start());
  EXPECT_STREQ("Tessaro Display Left", device->GetProductNameA());
  const StreamConfiguration config = device->GetStreamConfiguration();
  EXPECT_EQ(0u, config.inputChannels + config.outputChannels);
}

TEST_F(UsbAudioDeviceTest, SettingsNameIsTheHardwareIdPrefixAndTheTopologyAddress) {
  StartDevice(*device);
  const auto topology = VirtualTessaro::DefaultTopology();
  std::u16string expected = u"USB\\VID_2A7C&PID_0C41";
  for (ULONG n : {topology.PciBusNumber, topology.PciDeviceNumber, topology.PciFunctionNumber,
                  static_cast<ULONG>(topology.RootHubPortNumber), static_cast<ULONG>(topology.HubPortNumber[0]),
                  static_cast<ULONG>(topology.HubPortNumber[1]), static_cast<ULONG>(topology.HubPortNumber[2]),
                  static_cast<ULONG>(topology.HubPortNumber[3]), static_cast<ULONG>(topology.HubPortNumber[4])}) {
    const std::string digits = std::to_string(n);
    expected.push_back(u'.');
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
    settings.Put(name, c.type, c.bytes);
    ASSERT_EQ(STATUS_SUCCESS, device->LoadSettings());
    EXPECT_EQ(c.offset, device->GetSafetyOffset()) << c.what;
  }
  EXPECT_EQ(0, WinKernel::LivePoolBlocks(MAKEFOURCC('T', 'r', 'p', 't')));
}

TEST_F(UsbAudioDeviceTest, TwoControllersOnDifferentPortsKeepTheirOwnOffsetsAcrossStopStartAndAHiveReload) {
  // A second controller on another root hub port of the same bus.
  VirtualTessaro::Device second;
  USB_TOPOLOGY_ADDRESS topology = VirtualTessaro::DefaultTopology();
  topology.RootHubPortNumber = static_cast<USHORT>(topology.RootHubPortNumber + 1);
  UsbDevicePort* port = machine->bus.Attach(&second, VirtualTessaro::PortOptions(second, topology));
  AdapterLink link = machine->link;
  link.physicalDevice = link.nextDevice = port->Pdo();
  IoInitializeRemoveLock(&link.removeLock, WinKernel::PoolTag("EDXP"), 0, 1000);
  {
    ProductUsbDevice other(&link, SettingsKey::kPath);
    StartDevice(*device);
    StartDevice(other);
    ASSERT_NE(device->SettingsName(), other.SettingsName());
    EXPECT_EQ(STATUS_SUCCESS, device->SetSafetyOffset(5));
    EXPECT_EQ(STATUS_SUCCESS, other.SetSafetyOffset(8));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, other.SetSafetyOffset(16));
    device->Stop(kStopPnp);
    other.Stop(kStopSurpriseRemoval);
    EXPECT_EQ(5, settings.Dword(device->SettingsName()));
    EXPECT_EQ(8, settings.Dword(other.SettingsName()));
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

  // The offsets live in the machine's hive: saved to a file and loaded into
  // a fresh hive, a new device object reads its own again.
  device->Stop(kStopPnp);
  const std::string file = ::testing::TempDir() + "settings-hive";
  ASSERT_TRUE(Registry::Save(file));
  Registry::Reset();
  device.reset();
  device = std::make_unique<ProductUsbDevice>(&machine->link, SettingsKey::kPath);
  ASSERT_EQ(STATUS_SUCCESS, device->LoadSettings());
  EXPECT_EQ(3, device->GetSafetyOffset()) << "a fresh hive holds no offset";
  ASSERT_TRUE(Registry::Load(file));
  std::remove(file.c_str());
  StartDevice(*device);
  EXPECT_EQ(5, device->GetSafetyOffset());
}

TEST_F(UsbAudioDeviceTest, WithoutItsSettingsKeyTheDeviceRunsOnTheDefaultAndCreatesTheKeyAtItsStop) {
  StartDevice(*device);
  EXPECT_EQ(3, device->GetSafetyOffset());
  EXPECT_EQ(STATUS_SUCCESS, device->SetSafetyOffset(7));
  device->Stop(kStopPnp);
  EXPECT_EQ(7, settings.Dword(device->SettingsName()));
  EXPECT_EQ(0, WinKernel::OpenRegistryHandles());
}

// --- What the control filter asks ---

TEST_F(UsbAudioDeviceTest, AnswersEverySettingsQueryOfTheControlFilter) {
  StartDevice(*device);
  ULONG outputs = 0, inputs = 0;
  EXPECT_EQ(STATUS_SUCCESS, device->GetChannelCounts(&outputs, &inputs));
  EXPECT_EQ(4u, outputs);
  EXPECT_EQ(6u, inputs);
  EXPECT_EQ(STATUS_SUCCESS, device->GetMidiPortCounts(&outputs, &inputs));
  EXPECT_EQ(1u, outputs);
  EXPECT_EQ(1u, inputs);

  // One clock source, the internal one, selected.
  ClockSourceList list;
  std::memset(&list, 0xEE, sizeof(list));
  EXPECT_EQ(0, device->GetClockSources(&list));
  EXPECT_EQ(1u, list.count);
  EXPECT_EQ(0, list.entries[0].index);
  EXPECT_EQ(0u, list.entries[0].channel);
  EXPECT_EQ(0u, list.entries[0].group);
  EXPECT_EQ(1u, list.entries[0].isCurrent);
  EXPECT_STREQ("Internal", list.entries[0].name);
  EXPECT_EQ(0, list.entries[0].name[31]);
  ULONG info[3] = {9, 9, 9};
  device->GetClockSourceInfo(info);
  EXPECT_EQ((std::vector<ULONG>{0, 1, 0}), std::vector<ULONG>(info, info + 3));
  UCHAR record[16];
  std::memset(record, 0xEE, sizeof(record));
  EXPECT_EQ(STATUS_SUCCESS, device->GetClockSourceRecord(0, record));
  EXPECT_EQ(std::vector<UCHAR>(16, 0), std::vector<UCHAR>(record, record + 16));
  EXPECT_EQ(STATUS_UNSUCCESSFUL, device->GetClockSourceRecord(1, record));
  EXPECT_FALSE(device->IsExternalClockSelected());

  // The virtual controller's bcdDevice is 0x0123.
  ULONG firmware[4] = {9, 9, 9, 9};
  EXPECT_EQ(STATUS_SUCCESS, device->GetFirmwareVersion(firmware));
  EXPECT_EQ((std::vector<ULONG>{1, 2, 3, 0}), std::vector<ULONG>(firmware, firmware + 4));

  ULONG key = 99;
  EXPECT_EQ(0u, device->GetRateIndex(48000, &key));
  EXPECT_EQ(0u, key);
  EXPECT_EQ(0u, device->GetCurrentRateIndex(&key));
  EXPECT_EQ(32u, device->GetBufferGranularity(0));
  EXPECT_EQ(64u, device->GetMinBufferFrames());
  ULONG in = 0, out = 0;
  EXPECT_EQ(STATUS_SUCCESS, device->GetLatencies(44100, 512, &in, &out));
  EXPECT_EQ(868u, in);
  EXPECT_EQ(1489u, out);

  // Options the product does not have.
  EXPECT_FALSE(device->GetOptionFlag());
  EXPECT_FALSE(device->GetEngineFlag());
  EXPECT_EQ(E_FAIL, device->SetTimedOption(true, 1));
  ULONG value = 7;
  EXPECT_EQ(E_NOTIMPL, device->GetOptionValue(&value));
  EXPECT_EQ(0u, value);
  std::vector<UCHAR> block(UsbAudioDevice::kOptionBlockBytes, 0xEE);
  EXPECT_EQ(STATUS_SUCCESS, device->GetOptionBlock(block.data()));
  EXPECT_EQ(std::vector<UCHAR>(block.size(), 0), block);
  EXPECT_EQ(STATUS_UNSUCCESSFUL, device->ReservedRequest());
}

TEST_F(UsbAudioDeviceTest, ClassRequestsOfClientsReachTheControllerAsTheyCame) {
  StartDevice(*device);
  machine->tessaro.SetClassAnswer(0x01, 0x0500, 0x7700, {0x11, 0x22, 0x33});
  machine->tessaro.ClearControlLog();
  UCHAR data[128] = {};
  ULONG got = 0;
  const auto make = [](UCHAR request, USHORT value, USHORT index, ULONG length) {
    UsbClassRequestRecord record{};
    record.tag = kUsbClassRequestTag;
    record.request = request;
    record.value = value;
    record.index = index;
    record.length = length;
    return record;
  };
  const UsbClassRequestRecord get = make(0x01, 0x0500, 0x7700, 8);
  // A short answer is fine for an IN request.
  EXPECT_EQ(STATUS_SUCCESS, device->ClassRequestIn(&get, data, &got));
  EXPECT_EQ(3u, got);
  EXPECT_EQ((std::vector<UCHAR>{0x11, 0x22, 0x33}), std::vector<UCHAR>(data, data + 3));

  machine->tessaro.SetClassAnswer(0x01, 0x0600, 0x7700, {});
  const UCHAR payload[4] = {1, 2, 3, 4};
  std::memcpy(data, payload, sizeof(payload));
  const UsbClassRequestRecord set = make(0x01, 0x0600, 0x7700, 4);
  EXPECT_EQ(STATUS_SUCCESS, device->ClassRequestOut(&set, data));

  const std::vector<VirtualTessaro::ControlRecord> log = machine->tessaro.ControlLog();
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ(0xA1, log[0].setup.bmRequestType) << "IN, class, interface";
  EXPECT_EQ(0x21, log[1].setup.bmRequestType) << "OUT, class, interface";
  EXPECT_EQ(0x0600, log[1].setup.wValue);
  EXPECT_EQ(0x7700, log[1].setup.wIndex);
  EXPECT_EQ(std::vector<UCHAR>(payload, payload + 4), log[1].data);

  // Refused before anything is sent.
  UsbClassRequestRecord foreign = get;
  foreign.tag = 4095;
  EXPECT_EQ(STATUS_INVALID_PARAMETER, device->ClassRequestIn(nullptr, data));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, device->ClassRequestIn(&get, nullptr));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, device->ClassRequestOut(nullptr, data));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, device->ClassRequestOut(&set, nullptr));
  EXPECT_EQ(STATUS_UNSUCCESSFUL, device->ClassRequestIn(&foreign, data));
  EXPECT_EQ(STATUS_UNSUCCESSFUL, device->ClassRequestOut(&foreign, data));
  EXPECT_EQ(2u, machine->tessaro.ControlLog().size());
  // A request the controller does not know stalls: a failure, not success.
  UsbClassRequestRecord unknown = get;
  unknown.request = 0x7F;
  EXPECT_FALSE(NT_SUCCESS(device->ClassRequestIn(&unknown, data, &got)));
  EXPECT_EQ(0u, got);
}

TEST_F(UsbAudioDeviceTest, MatrixGainRequestsTouchOnlyRowsAndColumnsInsideTheMatrix) {
  StartDevice(*device);
  // The product's matrix: 4 client rows and 6 input rows, 4 output columns.
  auto request = std::make_unique<DriverMatrixGains>();
  constexpr LONG64 kUnity = RoutingMatrix::kUnityGain;
  struct Case {
    const char* what;
    ULONG firstRow, rows, firstColumn, columns;
    NTSTATUS status;
    std::vector<ULONG> rowsWritten;  // matrix rows that take the request's gains
  } cases[] = {
      {"rows 2 and 3", 2, 2, 0, 4, STATUS_SUCCESS, {2, 3}},
      {"the last input row, two columns", 9, 1, 2, 2, STATUS_SUCCESS, {9}},
      {"one row beyond the matrix", 8, 3, 0, 4, STATUS_UNSUCCESSFUL, {8, 9}},
      {"columns beyond the matrix", 0, 2, 2, 3, STATUS_UNSUCCESSFUL, {}},
      {"a first column that wraps", 0, 1, 0xFFFFFFFF, 2, STATUS_UNSUCCESSFUL, {}},
      {"a first row that wraps", 0xFFFFFFFF, 2, 0, 4, STATUS_UNSUCCESSFUL, {}},
      {"every row there is", 0, 0xFFFFFFFF, 0, 4, STATUS_UNSUCCESSFUL, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  LONG64 mark = 0x1000;
  for (const Case& c : cases) {
    // Every cell of the request carries its own gain; the matrix starts over
    // at the identity for the client rows and silence for the input rows.
    *request = {};
    for (ULONG r = 0; r < 10; ++r) {
      std::vector<LONG64> row(4, 0);
      if (r < 4) row[r] = kUnity;
      ASSERT_EQ(S_OK, device->GetRouter().SetRoutingGains(r, row.data(), 0, 4));
    }
    ++mark;
    for (ULONG r = 0; r < DriverMatrixGains::kMaxCells; ++r)
      for (ULONG k = 0; k < DriverMatrixGains::kMaxCells; ++k) request->gains[r][k] = mark * 100 + r * 10 + k;
    request->firstRow = c.firstRow;
    request->rows = c.rows;
    request->firstColumn = c.firstColumn;
    request->columns = c.columns;
    EXPECT_EQ(c.status, device->SetMatrixGains(request.get())) << c.what;
    for (ULONG r = 0; r < 10; ++r) {
      const bool written = std::find(c.rowsWritten.begin(), c.rowsWritten.end(), r) != c.rowsWritten.end();
      for (ULONG k = 0; k < 4; ++k) {
        const bool cell = written && k >= c.firstColumn && k - c.firstColumn < c.columns;
        const LONG64 expected = cell ? mark * 100 + r * 10 + k : (r == k ? kUnity : 0);
        EXPECT_EQ(expected, device->GetRouter().Matrix().Gain(r, k)) << c.what << " row " << r << " column " << k;
      }
    }
    // Reading back gives the same rows at the same places of the request.
    auto readBack = std::make_unique<DriverMatrixGains>();
    readBack->firstRow = c.firstRow;
    readBack->rows = c.rows;
    readBack->firstColumn = c.firstColumn;
    readBack->columns = c.columns;
    EXPECT_EQ(c.status, device->GetMatrixGains(readBack.get())) << c.what;
    for (ULONG r : c.rowsWritten) {
      for (ULONG k = c.firstColumn; k < c.firstColumn + c.columns; ++k) {
        EXPECT_EQ(request->gains[r][k], readBack->gains[r][k]) << c.what << " row " << r;
      }
    }
  }
  EXPECT_EQ(STATUS_INVALID_PARAMETER, device->GetMatrixGains(nullptr));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, device->SetMatrixGains(nullptr));
}

// --- Round trip through the device's loopback ---

// Checks captured outputs 0-3 against the counter that the clients below
// play (channel c of frame n: (n + 1) << 8 | c, wrapping at 24 bits): in
// order once it began, silence after that counted apart.
struct CounterCheck {
  void Take(ULONG channel, LONG got) {
    if (!running[channel]) {
      if (got == 0) return;
      running[channel] = true;
      expected[channel] = got;
    }
    if (got == 0) {
      ++silent;
    } else {
      if (got != expected[channel]) {
        ++breaks;
        expected[channel] = got;
      }
      // Not the frame after the last one heard: frames were lost or repeated.
      if (last[channel] != 0 && got != Next(last[channel], channel)) ++skips;
      last[channel] = got;
    }
    expected[channel] = Next(expected[channel], channel);
    if (channel == 0) ++framesChecked;
  }
  static LONG Next(LONG sample, ULONG channel) {
    return static_cast<LONG>((((static_cast<ULONG>(sample) >> 8) & 0xFFFFFF) + 1) << 8 | channel);
  }

  ULONGLONG framesChecked = 0;
  ULONGLONG breaks = 0;  // the counter off its place in time (silence counts as frames)
  ULONGLONG skips = 0;   // the counter not going on from the last sample heard
  ULONGLONG silent = 0;
  bool running[kOutputs] = {};
  LONG expected[kOutputs] = {};
  LONG last[kOutputs] = {};
};

// A client like the ASIO session: one buffered stream that plays a counter
// on every output channel (channel c of frame n: (n + 1) << 8 | c) and
// records all six inputs, switching halves of `hostBuffer` frames. A half
// larger than the stream's period is handed over in sub-periods of
// `period` frames, as the session splits a buffer larger than the
// configuration's preferred one. It checks that each captured output
// channel carries the counter in order after the initial silence, and that
// inputs 4 and 5 stay silent.
class LoopbackClient {
 public:
  LoopbackClient(AudioStreamManager& manager, const StreamConfiguration& config, ULONG period,
                 ULONGLONG impulseAt = 0, ULONG hostBuffer = 0)
      : impulseMode(impulseAt != 0),
        impulseFrame(impulseAt),
        manager_(manager),
        period_(period),
        half_(hostBuffer != 0 ? hostBuffer : period),
        subPeriods_(half_ / period) {
    for (auto& half : output_) half.assign(kOutputs, std::vector<LONG>(half_));
    for (auto& half : capture_) half.assign(kTessaroInputs, std::vector<LONG>(half_));
    owner_.onPeriod = [this](AudioStream*) { OnPeriod(); };
    stream_ = manager.CreateBufferedStream(&owner_);
    EXPECT_EQ(S_OK, stream_->Configure(config, period, 4, 0, 0));
    FillOutput(0);
    stream_->SetOutputHalf(OutputPointers());
    EXPECT_EQ(S_OK, stream_->ReadCapture(CapturePointers(), 0));
  }
  ~LoopbackClient() { manager_.DestroyBufferedStream(stream_); }

  HRESULT Start() { return manager_.SetStreamRunState(stream_, true); }
  HRESULT Stop() { return manager_.SetStreamRunState(stream_, false); }

  // An impulse on channel 0 of output frame `frame` (counted over all
  // halves) instead of the counter: the round trip is measured then.
  const bool impulseMode;
  const ULONGLONG impulseFrame;
  LONGLONG measuredRoundTrip = -1;

  ULONGLONG periods = 0;
  CounterCheck counter;
  ULONGLONG& framesChecked = counter.framesChecked;
  ULONGLONG& breaks = counter.breaks;      // captured samples that did not continue the counter
  ULONGLONG& silentTail = counter.silent;  // silent samples after the counter began
  RecordingStreamOwner& Owner() { return owner_; }

 private:
  static LONG Counter(ULONGLONG frame, ULONG channel) { return static_cast<LONG>(((frame + 1) << 8) | channel); }

  void FillOutput(int half) {
    for (ULONG c = 0; c < kOutputs; ++c) {
      for (ULONG f = 0; f < half_; ++f) {
        const ULONGLONG frame = nextOutputFrame_ + f;
        if (impulseMode) {
          output_[half][c][f] = (c == 0 && frame == impulseFrame) ? 0x7F000000 : 0;
        } else {
          output_[half][c][f] = Counter(frame & 0xFFFFFF, c);
        }
      }
    }
    nextOutputFrame_ += half_;
  }
  // The current sub-period of the current half.
  const void* const* OutputPointers() {
    for (ULONG c = 0; c < kOutputs; ++c) outputPointers_[current_][c] = &output_[current_][c][sub_ * period_];
    return outputPointers_[current_];
  }
  void* const* CapturePointers() {
    for (ULONG c = 0; c < kTessaroInputs; ++c) capturePointers_[current_][c] = &capture_[current_][c][sub_ * period_];
    return capturePointers_[current_];
  }
  void CheckCapture() {
    for (ULONG f = sub_ * period_; f < (sub_ + 1) * period_; ++f, ++capturedFrame_) {
      if (impulseMode) {
        if (capture_[current_][0][f] == 0x7F000000 && measuredRoundTrip < 0) {
          measuredRoundTrip = static_cast<LONGLONG>(capturedFrame_) - static_cast<LONGLONG>(impulseFrame);
        }
        continue;
      }
      for (ULONG c = 0; c < kTessaroInputs; ++c) {
        const LONG got = capture_[current_][c][f];
        if (c >= kOutputs) {
          if (got != 0) ++counter.breaks;
          continue;
        }
        counter.Take(c, got);
      }
    }
  }
  // A capture buffer is full: check it, start the next one (the next
  // sub-period, or the other half, which the host fills now), and hand the
  // stream the matching output.
  void OnPeriod() {
    ++periods;
    CheckCapture();
    if (++sub_ == subPeriods_) {
      sub_ = 0;
      current_ ^= 1;
      FillOutput(current_);
    }
    EXPECT_EQ(S_OK, stream_->ReadCapture(CapturePointers(), 0));
    stream_->ClearOutputHalf();
    stream_->SetOutputHalf(OutputPointers());
  }

  AudioStreamManager& manager_;
  RecordingStreamOwner owner_;
  ClientAudioStream* stream_ = nullptr;
  const ULONG period_;      // the stream's period
  const ULONG half_;        // the host's buffer
  const ULONG subPeriods_;  // periods per half
  std::vector<std::vector<LONG>> output_[2];
  std::vector<std::vector<LONG>> capture_[2];
  const void* outputPointers_[2][kOutputs] = {};
  void* capturePointers_[2][kTessaroInputs] = {};
  int current_ = 0;
  ULONG sub_ = 0;
  ULONGLONG nextOutputFrame_ = 0;
  ULONGLONG capturedFrame_ = 0;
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
  void MakeClient(ULONG period, ULONGLONG impulseAt = 0, ULONG hostBuffer = 0) {
    client =
        std::make_unique<LoopbackClient>(*manager, device->GetStreamConfiguration(), period, impulseAt, hostBuffer);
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

// Once streaming runs, the audio path allocates nothing: every transfer of
// every pipe is made at the start and reused. Ten seconds of a client playing
// and recording through the loop allocate no pool memory, and go on whole
// (a restart would need new transfers) while every pool and IRP allocation
// would fail.
TEST_F(LoopbackTest, StreamingAllocatesNothingOnceStarted) {
  MakeClient(512);
  ASSERT_EQ(S_OK, client->Start());
  TransportMachine::AdvanceMs(1000);
  const std::map<ULONG, ULONGLONG> before = WinKernel::PoolAllocationCounts();
  WinKernel::FailPoolAllocations(0, WinKernel::kAlways);
  WinKernel::FailCalls("IoAllocateIrp", WinKernel::kAlways);
  TransportMachine::AdvanceMs(10 * 1000);
  WinKernel::ClearFaults();
  std::string made;
  for (const auto& [tag, count] : WinKernel::PoolAllocationCounts()) {
    const auto old = before.find(tag);
    const ULONGLONG added = count - (old != before.end() ? old->second : 0);
    if (added != 0) made += WinKernel::PoolTagText(tag) + ":" + std::to_string(added) + " ";
  }
  EXPECT_EQ("", made);
  EXPECT_TRUE(device->GetEngine().IsStreaming());
  EXPECT_EQ(0u, client->breaks);
  EXPECT_GT(client->framesChecked, 10ull * 44000);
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

// A client that plays one constant per output channel and keeps the last
// frame it captured on each input.
class ConstantClient final : public IClientStreamOwner {
 public:
  ConstantClient(AudioStreamManager& manager, const StreamConfiguration& config, std::vector<LONG> levels)
      : manager_(manager) {
    for (ULONG c = 0; c < kOutputs; ++c) {
      output_[c].assign(kPeriod, levels[c]);
      outputPointers_[c] = output_[c].data();
    }
    for (ULONG c = 0; c < kTessaroInputs; ++c) {
      capture_[c].assign(kPeriod, 0);
      capturePointers_[c] = capture_[c].data();
    }
    stream_ = manager.CreateBufferedStream(this);
    EXPECT_EQ(S_OK, stream_->Configure(config, kPeriod, 4, 0, 0));
    stream_->SetOutputHalf(outputPointers_);
    EXPECT_EQ(S_OK, stream_->ReadCapture(capturePointers_, 0));
  }
  ~ConstantClient() { manager_.DestroyBufferedStream(stream_); }
  ClientAudioStream* Stream() { return stream_; }

  void OnPeriod(AudioStream*) override {
    for (ULONG c = 0; c < kTessaroInputs; ++c) last[c] = capture_[c][kPeriod - 1];
    stream_->ReadCapture(capturePointers_, 0);
    stream_->ClearOutputHalf();
    stream_->SetOutputHalf(outputPointers_);
  }
  void OnFormatChanged(AudioStream*, ULONG) override {}
  void OnStatus(AudioStream*, ULONG flags) override {
    if (flags & kStatusOutputLate) ++late;
  }

  LONG last[kTessaroInputs] = {};
  int late = 0;

 private:
  static constexpr ULONG kPeriod = 512;
  AudioStreamManager& manager_;
  ClientAudioStream* stream_ = nullptr;
  std::vector<LONG> output_[kOutputs];
  std::vector<LONG> capture_[kTessaroInputs];
  const void* outputPointers_[kOutputs] = {};
  void* capturePointers_[kTessaroInputs] = {};
};

// Routing gains and input monitoring set through the control filter's
// requests, heard through the loop:
//   output 0 = client 0 / 2          output 1 = client 0 / 2 + client 1
//   output 2 = input 0 (monitored)   output 3 = client 3     (client 2 muted)
// The meters show the clients' plain mix, the inputs and the outputs.
TEST_F(LoopbackTest, RoutedAndMonitoredOutputComesBackMixedAndTheMetersShowThePeaks) {
  constexpr LONG64 kUnity = RoutingMatrix::kUnityGain;
  constexpr LONG kA = 0x01000000, kB = 0x00200000, kC = 0x00040000, kD = 0x00008000;
  auto gains = std::make_unique<DriverMatrixGains>();
  gains->firstRow = 0;
  gains->rows = 5;
  gains->firstColumn = 0;
  gains->columns = 4;
  const LONG64 rows[5][4] = {{kUnity / 2, kUnity / 2, 0, 0},  // client 0
                             {0, kUnity, 0, 0},               // client 1
                             {0, 0, 0, 0},                    // client 2
                             {0, 0, 0, kUnity},               // client 3
                             {0, 0, kUnity, 0}};              // input 0
  for (ULONG r = 0; r < 5; ++r)
    for (ULONG k = 0; k < 4; ++k) gains->gains[r][k] = rows[r][k];
  ASSERT_EQ(STATUS_SUCCESS, device->SetMatrixGains(gains.get()));

  ConstantClient constant(*manager, device->GetStreamConfiguration(), {kA, kB, kC, kD});
  ASSERT_EQ(S_OK, manager->SetStreamRunState(constant.Stream(), true));
  TransportMachine::AdvanceMs(500);
  ULONG peaks[64];
  device->ReadMetersA(peaks, 64);
  device->ReadMetersB(peaks, 64);
  TransportMachine::AdvanceMs(200);

  EXPECT_EQ(0, constant.late);
  const std::vector<LONG> captured(constant.last, constant.last + kTessaroInputs);
  EXPECT_EQ((std::vector<LONG>{kA / 2, kA / 2 + kB, kA / 2, kD, 0, 0}), captured);
  ASSERT_EQ(10u, device->ReadMetersA(peaks, 64));
  EXPECT_EQ((std::vector<ULONG>{kA, kB, kC, kD, kA / 2, kA / 2 + kB, kA / 2, kD, 0, 0}),
            std::vector<ULONG>(peaks, peaks + 10));
  ASSERT_EQ(4u, device->ReadMetersB(peaks, 64));
  EXPECT_EQ((std::vector<ULONG>{kA / 2, kA / 2 + kB, kA / 2, kD}), std::vector<ULONG>(peaks, peaks + 4));
  // Read and cleared, all of them, even those not asked for.
  std::fill(std::begin(peaks), std::end(peaks), 0xEEu);
  EXPECT_EQ(2u, device->ReadMetersA(peaks, 2));
  ASSERT_EQ(10u, device->ReadMetersA(peaks, 64));
  EXPECT_EQ(std::vector<ULONG>(10, 0), std::vector<ULONG>(peaks, peaks + 10));
  EXPECT_EQ(S_OK, manager->SetStreamRunState(constant.Stream(), false));
}

// Overload (completions coming late) while a client streams: within a second
// of the load ending the stream is whole again: the client's periods come on
// time, with no restart or underrun, and the captured counter runs on
// unbroken and without gaps of silence. (The audio of the overload itself is
// lost; none of it may come back later.) Seconds of tens of milliseconds,
// and short bursts of a few: the bursts leave the client's output too late
// for its region, which only placing it afresh recovers from.
TEST_F(LoopbackTest, AfterSecondsOfOverloadTheStreamIsWholeAgain) {
  struct Shape {
    const char* what;
    int delayMs[3];  // the completion delay of each burst
    int burstMs;
  };
  const Shape shapes[] = {
      {"seconds of tens of milliseconds", {20, 30, 40}, 1500},
      {"short bursts of a few milliseconds", {5, 10, 15}, 300},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    MakeClient(512);
    ASSERT_EQ(S_OK, client->Start());
    TransportMachine::AdvanceMs(2000);
    for (int delay : shape.delayMs) {
      machine->bus.SetCompletionDelay(delay * Clock::kMillisecond);
      TransportMachine::AdvanceMs(shape.burstMs);
    }
    machine->bus.SetCompletionDelay(0);
    TransportMachine::AdvanceMs(1000);
    ASSERT_TRUE(device->GetEngine().IsStreaming());
    const int late = client->Owner().StatusCount(kStatusOutputLate);
    const int restarts = client->Owner().StatusCount(kStatusRestarted);
    const ULONG underruns = machine->tessaro.GetStats().fifoUnderruns;
    const ULONGLONG periods = client->periods;
    const ULONGLONG breaks = client->breaks;
    const ULONGLONG silent = client->silentTail;
    TransportMachine::AdvanceMs(3000);
    EXPECT_EQ(client->Owner().StatusCount(kStatusOutputLate), late) << "periods still late after the load";
    EXPECT_NEAR(static_cast<double>(client->periods - periods), 3.0 * 44100 / 512, 2.0);
    EXPECT_EQ(client->Owner().StatusCount(kStatusRestarted), restarts);
    EXPECT_EQ(machine->tessaro.GetStats().fifoUnderruns, underruns);
    EXPECT_EQ(client->breaks, breaks) << "the captured counter broke after the load";
    EXPECT_EQ(client->silentTail, silent) << "silence came back after the load";
    EXPECT_GT(client->framesChecked, 0u);
    EXPECT_EQ(S_OK, client->Stop());
    client.reset();
    TransportMachine::AdvanceMs(300);
  }
}

// A configuration offered while the device streams is refused: the client
// streams on unbroken under the configuration in force, and the device keeps
// that one's key and tells no one. Once streaming stopped, the same
// configuration is taken (not answered as one already applied), and a client
// streams under it.
TEST_F(LoopbackTest, AConfigurationOfferedWhileStreamingIsRefusedAndTakenOnceStreamingStopped) {
  MakeClient(512);
  ASSERT_EQ(S_OK, client->Start());
  TransportMachine::AdvanceMs(500);
  ASSERT_TRUE(device->GetEngine().IsStreaming());
  StreamConfiguration other;
  ASSERT_EQ(S_OK, BuildStreamConfiguration(0, &other));
  other.key = 5;
  EXPECT_EQ(E_FAIL, device->ApplyStreamConfiguration(other));
  EXPECT_EQ(0, device->CurrentConfigKey());
  EXPECT_EQ(0u, device->GetStreamConfiguration().key);
  EXPECT_EQ(1, sink.layoutChanges);
  TransportMachine::AdvanceMs(1000);
  EXPECT_EQ(0u, client->breaks);
  EXPECT_EQ(0u, client->silentTail);
  EXPECT_EQ(0, client->Owner().StatusCount(kStatusOutputLate));
  EXPECT_TRUE(client->Owner().formatChanges.empty());
  ASSERT_EQ(S_OK, client->Stop());
  client.reset();
  TransportMachine::AdvanceMs(300);
  ASSERT_FALSE(device->GetEngine().IsStreaming());

  EXPECT_EQ(S_OK, device->ApplyStreamConfiguration(other));
  EXPECT_EQ(5, device->CurrentConfigKey());
  EXPECT_EQ(5u, device->GetStreamConfiguration().key);
  EXPECT_EQ(2, sink.layoutChanges);
  MakeClient(512);
  ASSERT_EQ(S_OK, client->Start());
  TransportMachine::AdvanceMs(1000);
  EXPECT_GT(client->framesChecked, 44100u / 2);
  EXPECT_EQ(0u, client->breaks);
  EXPECT_EQ(S_OK, client->Stop());
}

// --- Playback pins through the loop ---

// A capture pin's stream that records all six inputs, a period at a time, and
// checks that outputs 0-3 come back as the counter of LoopbackClient, in
// order once it began.
class CaptureChecker final : public IClientStreamOwner {
 public:
  CaptureChecker(AudioStreamManager& manager, const StreamConfiguration& config) : manager_(manager) {
    stream_.Initialize(this);
    manager_.LinkStream(&stream_);
    EXPECT_EQ(S_OK, stream_.Configure(config, kPeriod, 4, kTessaroInputs, 0));
    EXPECT_EQ(S_OK, stream_.ReadCapture(pointer_, 0));
    EXPECT_EQ(S_OK, manager_.SetStreamRunState(&stream_, true));
  }
  ~CaptureChecker() {
    manager_.SetStreamRunState(&stream_, false);
    manager_.RemoveBufferedStream(&stream_);
  }
  void OnPeriod(AudioStream*) override {
    for (ULONG f = 0; f < kPeriod; ++f) {
      for (ULONG c = 0; c < kOutputs; ++c) counter.Take(c, buffer_[f * kTessaroInputs + c]);
    }
    stream_.ReadCapture(pointer_, 0);
  }
  void OnFormatChanged(AudioStream*, ULONG) override {}
  void OnStatus(AudioStream*, ULONG) override {}

  CounterCheck counter;
  ULONGLONG& framesChecked = counter.framesChecked;
  ULONGLONG& breaks = counter.breaks;
  ULONGLONG& skips = counter.skips;
  ULONGLONG& silent = counter.silent;  // silent samples after the counter began

 private:
  static constexpr ULONG kPeriod = 256;
  AudioStreamManager& manager_;
  ClientAudioStream stream_;
  std::vector<LONG> buffer_ = std::vector<LONG>(kPeriod * kTessaroInputs);
  void* pointer_[1] = {buffer_.data()};
};

// A playback pin as the render pin drives it: the counter on all four
// outputs in transfers of `frames`, the next offered as soon as the last was
// taken (at once, or by a period), unless the pin is held.
class PinPlayer final : public IClientStreamOwner {
 public:
  PinPlayer(AudioStreamManager& manager, ULONG key, ULONG frames)
      : manager_(manager), frames_(frames), data_(static_cast<size_t>(frames) * kOutputs) {
    pin_ = manager_.AddPinStream(this);
    pin_->SetFormat(key, SAMPLE_INT32_LE, kOutputs, true, 0);
  }
  ~PinPlayer() {
    manager_.StopPinStream(pin_);
    manager_.RemovePinStream(pin_);
  }
  void Offer() {
    // Still on offer after a period although its queue ran down: the period
    // found no room for it yet.
    if (pin_->IsPending() && pin_->Position() >= 0 && pin_->QueuedFrames() < 1) ++keptPending;
    while (!pin_->IsPending()) {
      for (ULONG f = 0; f < frames_; ++f) {
        for (ULONG c = 0; c < kOutputs; ++c) {
          data_[f * kOutputs + c] = static_cast<LONG>((((next_ + f) & 0xFFFFFF) + 1) << 8 | c);
        }
      }
      pin_->SetTransfer(pointer_, frames_);
      // Placed and its queue run down: only a lack of room keeps it waiting.
      const bool due = pin_->Position() >= 0 && pin_->QueuedFrames() < 1;
      const LONG answer = manager_.ProcessPinStream(pin_);
      if (answer == AudioStreamRouter::kStaleKey) {
        if (due) ++keptPending;
        break;
      }
      next_ += frames_;  // taken, or dropped as too late
    }
  }
  void OnPeriod(AudioStream*) override { next_ += frames_; }  // a pending offer was taken
  void OnFormatChanged(AudioStream*, ULONG) override {}
  void OnStatus(AudioStream*, ULONG flags) override {
    if (flags & kStatusOutputLate) ++late;
  }

  int keptPending = 0;  // offers that found no room yet and waited
  int late = 0;

 private:
  AudioStreamManager& manager_;
  PinAudioStream* pin_ = nullptr;
  const ULONG frames_;
  std::vector<LONG> data_;
  const void* pointer_[1] = {data_.data()};
  ULONGLONG next_ = 0;
};

// A pin that offers a transfer while the router has no room for it yet (too
// early) keeps it on offer until a period finds room: nothing it plays is
// lost, nothing is reported late. (The largest safety offset, 15 ms, places
// the pin far enough ahead that each 1024-frame transfer finds no room at
// first.)
TEST_F(LoopbackTest, APinOfferThatComesTooEarlyWaitsAndIsPlayedWhole) {
  device->SetSafetyOffset(15);
  CaptureChecker capture(*manager, device->GetStreamConfiguration());
  PinPlayer pin(*manager, device->GetStreamConfiguration().key, 1024);
  for (int ms = 0; ms < 3000; ++ms) {
    pin.Offer();
    TransportMachine::AdvanceMs(1);
  }
  EXPECT_GT(pin.keptPending, 10);
  EXPECT_GT(capture.framesChecked, 2ull * 44100);
  EXPECT_EQ(0u, capture.breaks);
  EXPECT_EQ(0u, capture.silent);
  EXPECT_EQ(0, pin.late);
}

// A pin held back for 40 ms (longer than its lead, less than a lap of the
// ring) offers too late: that is reported late once, and the pin is placed
// afresh at the render position with the transfer it offered, which is not
// dropped: the loop carries one run of silence, then the counter goes on
// from the last frame played, and nothing late or broken after.
TEST_F(LoopbackTest, APinOfferThatComesTooLateIsPlacedAfreshAndLosesNothing) {
  CaptureChecker capture(*manager, device->GetStreamConfiguration());
  PinPlayer pin(*manager, device->GetStreamConfiguration().key, 512);
  const auto play = [&](int ms) {
    for (int i = 0; i < ms; ++i) {
      pin.Offer();
      TransportMachine::AdvanceMs(1);
    }
  };
  play(1000);
  ASSERT_EQ(0, pin.late);
  ASSERT_EQ(0u, capture.silent);
  TransportMachine::AdvanceMs(40);  // held
  play(1000);
  EXPECT_EQ(1, pin.late);
  EXPECT_EQ(0u, capture.skips) << "no frame lost or repeated";
  EXPECT_GT(capture.silent, 0u);
  EXPECT_LE(capture.silent, (40u * 44100 / 1000 + 512) * kOutputs) << "at most the hold and one transfer";
  EXPECT_EQ(ULONGLONG{kOutputs}, capture.breaks) << "one later place on each output";
  const ULONGLONG silent = capture.silent;
  play(2000);
  EXPECT_EQ(1, pin.late) << "the pin stayed late";
  EXPECT_EQ(silent, capture.silent);
  EXPECT_EQ(ULONGLONG{kOutputs}, capture.breaks);
  EXPECT_EQ(0u, capture.skips);
  EXPECT_GT(capture.framesChecked, 3ull * 44100);
}

// However the safety offset came to rise after the device started - set by
// the control panel, raised by restarts of a stream that fell behind, or by
// late completions while streaming - a pin placed afterwards plays whole:
// the rings leave room for the largest offset, 15 ms, not only for the one
// in force when the configuration was applied. Nor does the pin's streaming
// allocate anything once it plays.
enum class OffsetRise { kSetAfterStart, kSetToTheMostWhileStreaming, kByRestartsThenANewStart, kByLateness };

class RaisedOffsetTest : public LoopbackTest, public ::testing::WithParamInterface<OffsetRise> {
 protected:
  void StreamWithoutClient(bool on) {
    ASSERT_EQ(STATUS_SUCCESS, device->SetRouterOption(on ? 1 : 0));
    TransportMachine::AdvanceMs(300);
    ASSERT_EQ(on, device->GetEngine().IsStreaming());
  }
  void CompleteLate(int ms, int forMs) {
    machine->bus.SetCompletionDelay(ms * Clock::kMillisecond);
    TransportMachine::AdvanceMs(forMs);
    machine->bus.SetCompletionDelay(0);
    TransportMachine::AdvanceMs(300);
  }
  // Raises the offset; returns the least it must have come to.
  LONG Raise() {
    switch (GetParam()) {
      case OffsetRise::kSetAfterStart:
        device->SetSafetyOffset(10);
        return 10;
      case OffsetRise::kSetToTheMostWhileStreaming:
        StreamWithoutClient(true);
        device->SetSafetyOffset(15);
        return 15;
      case OffsetRise::kByRestartsThenANewStart:
        StreamWithoutClient(true);
        // Each schedule that falls behind restarts with a millisecond more.
        for (int i = 0; i < 7; ++i) CompleteLate(30, 40);
        StreamWithoutClient(false);
        return 10;
      case OffsetRise::kByLateness:
        device->SetSafetyOffset(8);
        StreamWithoutClient(true);
        TransportMachine::AdvanceMs(5000);  // lateness adapts the offset only after this
        CompleteLate(11, 100);
        return 12;
    }
    return 0;
  }
};

TEST_P(RaisedOffsetTest, APinPlacedAfterwardsPlaysWhole) {
  const LONG offset = Raise();
  ASSERT_GE(device->GetSafetyOffset(), offset);
  CaptureChecker capture(*manager, device->GetStreamConfiguration());
  PinPlayer pin(*manager, device->GetStreamConfiguration().key, 512);
  std::map<ULONG, ULONGLONG> before;
  for (int ms = 0; ms < 3000; ++ms) {
    if (ms == 1000) before = WinKernel::PoolAllocationCounts();
    pin.Offer();
    TransportMachine::AdvanceMs(1);
  }
  EXPECT_EQ(before, WinKernel::PoolAllocationCounts()) << "allocated while playing";
  EXPECT_EQ(0, pin.late);
  EXPECT_GT(capture.framesChecked, 2ull * 44100);
  EXPECT_EQ(0u, capture.breaks);
  EXPECT_EQ(0u, capture.silent);
  EXPECT_GE(device->GetSafetyOffset(), offset);
  device->SetRouterOption(0);
}
std::string RiseName(const ::testing::TestParamInfo<OffsetRise>& info) {
  static const char* const kNames[] = {"SetAfterStart", "SetToTheMostWhileStreaming", "ByRestartsThenANewStart",
                                       "ByLateness"};
  return kNames[static_cast<int>(info.param)];
}
INSTANTIATE_TEST_SUITE_P(Rises, RaisedOffsetTest,
                         ::testing::Values(OffsetRise::kSetAfterStart, OffsetRise::kSetToTheMostWhileStreaming,
                                           OffsetRise::kByRestartsThenANewStart, OffsetRise::kByLateness),
                         RiseName);

// The device context hears of every start of streaming apart from a mere
// reset of the rings: the reset comes as 0, the start as 2.
TEST_F(LoopbackTest, EveryStartOfStreamingReachesTheStreamSinkAsItsOwnNotice) {
  RecordingStreamEventSink sink;
  manager->SetEventSink(&sink);
  MakeClient(512);
  ASSERT_EQ(S_OK, client->Start());
  TransportMachine::AdvanceMs(300);
  ASSERT_TRUE(device->GetEngine().IsStreaming());
  EXPECT_EQ((std::vector<ULONG>{kSettingsChanged, kStreamingStarts}), sink.settings);
  // A restart after a transport error starts streaming again.
  sink.settings.clear();
  device->GetEngine().RequestStreamState(kStreamRestart, false);
  TransportMachine::AdvanceMs(300);
  EXPECT_EQ(1, std::count(sink.settings.begin(), sink.settings.end(), kStreamingStarts));
  ASSERT_EQ(S_OK, client->Stop());
  manager->SetEventSink(nullptr);
}

// The keep-streaming option holds the device streaming with no client; a
// value already set changes nothing.
TEST_F(LoopbackTest, TheRouterOptionKeepsTheDeviceStreamingWithoutAClient) {
  TransportMachine::AdvanceMs(100);
  EXPECT_FALSE(device->GetEngine().IsStreaming());
  EXPECT_EQ(STATUS_SUCCESS, device->SetRouterOption(1));
  EXPECT_EQ(1, device->GetRouterOption());
  TransportMachine::AdvanceMs(200);
  EXPECT_TRUE(device->GetEngine().IsStreaming());
  // A client that comes and goes leaves the device streaming.
  MakeClient(512);
  ASSERT_EQ(S_OK, client->Start());
  TransportMachine::AdvanceMs(300);
  ASSERT_EQ(S_OK, client->Stop());
  TransportMachine::AdvanceMs(200);
  EXPECT_TRUE(device->GetEngine().IsStreaming());
  EXPECT_EQ(STATUS_SUCCESS, device->SetRouterOption(1));
  EXPECT_EQ(STATUS_SUCCESS, device->SetRouterOption(0));
  EXPECT_EQ(0, device->GetRouterOption());
  TransportMachine::AdvanceMs(200);
  EXPECT_FALSE(device->GetEngine().IsStreaming());

  // The option is applied at DISPATCH_LEVEL, through a work item: without
  // one the engine cannot be asked, and the request fails.
  WinKernel::FailCalls("IoAllocateWorkItem");
  EXPECT_EQ(STATUS_UNSUCCESSFUL, device->SetRouterOption(1));
  WinKernel::ClearFaults();
  TransportMachine::AdvanceMs(200);
  EXPECT_FALSE(device->GetEngine().IsStreaming());
}

// Streams started and stopped at DISPATCH_LEVEL, as a pin's DPC would,
// beside a running one: the engine hears only the first start and the last
// stop, and the running stream plays on unbroken.
TEST_F(LoopbackTest, StartsAndStopsAtDispatchLevelBesideARunningStream) {
  MakeClient(256);
  ASSERT_EQ(S_OK, client->Start());
  TransportMachine::AdvanceMs(300);
  RecordingStreamOwner owner;
  ClientAudioStream* other = manager->CreateBufferedStream(&owner);
  ASSERT_EQ(S_OK, other->Configure(device->GetStreamConfiguration(), 64, 4, 2, 0));
  std::vector<LONG> buffer(2 * 64);
  void* pointer[1] = {buffer.data()};
  owner.onPeriod = [&](AudioStream*) { other->ReadCapture(pointer, 0); };
  ASSERT_EQ(S_OK, other->ReadCapture(pointer, 0));
  const auto atDispatch = [](auto action) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const HRESULT result = action();
    KeLowerIrql(old);
    return result;
  };
  for (int round = 0; round < 4; ++round) {
    EXPECT_EQ(S_OK, atDispatch([&] { return manager->SetStreamRunState(other, true); }));
    EXPECT_EQ(1, atDispatch([&] { return manager->SetStreamRunState(other, true); }));
    TransportMachine::AdvanceMs(150);
    EXPECT_EQ(S_OK, atDispatch([&] { return manager->SetStreamRunState(other, false); }));
    TransportMachine::AdvanceMs(50);
  }
  EXPECT_GT(owner.periods, 4 * 100);
  EXPECT_EQ(0u, client->breaks);
  EXPECT_EQ(0u, client->silentTail);
  EXPECT_TRUE(device->GetEngine().IsStreaming());
  // The last stop, at DISPATCH_LEVEL, stops the device through a work item.
  EXPECT_EQ(S_OK, atDispatch([&] { return client->Stop(); }));
  TransportMachine::AdvanceMs(100);
  EXPECT_FALSE(device->GetEngine().IsStreaming());
  manager->DestroyBufferedStream(other);
}

// The round trip of an impulse through the loop, in frames from its place
// in the client's output to its place in the client's input, against the
// input + output latency the device reports for the same buffer (what an
// ASIO host compensates recordings by). The report counts one client buffer
// each way, the safety offset's packets of render lead and one packet of
// capture, the OUT transfers in flight, the device's playback FIFO and the
// converters' 310 frames each way, which the virtual device's loopback
// delays by. This client renders each output half as soon as it is
// delivered and so saves both buffers: the measured trip is the report less
// both buffers, for every buffer, to within a USB packet (46 frames). A
// buffer larger than the configuration's preferred 512 frames is streamed
// in sub-periods, halving it until it fits, as the ASIO session does
// (4096 frames: 8 x 512).
class ImpulseTest : public LoopbackTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(ImpulseTest, ReturnsAfterTheReportedLatencyLessTheClientBuffers) {
  constexpr LONGLONG kPacketFrames = 46;
  const ULONG buffer = GetParam();
  ULONG period = buffer;
  while (period > device->GetStreamConfiguration().preferredBufferFrames) period /= 2;
  MakeClient(period, 20ull * buffer + 7, buffer);
  ASSERT_EQ(S_OK, client->Start());
  TransportMachine::AdvanceMs(1000 + 30 * buffer * 1000 / 44100);
  ULONG in = 0, out = 0;
  ASSERT_EQ(STATUS_SUCCESS, device->GetLatencies(44100, buffer, &in, &out));
  const LONGLONG reported = static_cast<LONGLONG>(in) + out;
  ASSERT_GE(client->measuredRoundTrip, 0) << "the impulse never came back";
  EXPECT_NEAR(static_cast<double>(client->measuredRoundTrip),
              static_cast<double>(reported - 2 * static_cast<LONGLONG>(buffer)), kPacketFrames);
  EXPECT_EQ(0, client->Owner().StatusCount(kStatusOutputLate));
}
INSTANTIATE_TEST_SUITE_P(BufferSizes, ImpulseTest, ::testing::Values(64u, 512u, 4096u));

// A stream whose period is 4096 frames, the largest buffer the device
// offers, does not fit the router's 2859-frame output ring, so its output
// can never be placed; it must at least be reported late, period after
// period, not pass silently. (The ASIO session never asks for it: it splits
// such a buffer into sub-periods.)
TEST_F(LoopbackTest, OutputOfAPeriodLargerThanTheOutputRingIsReportedLate) {
  MakeClient(4096, 20ull * 4096 + 7);
  ASSERT_EQ(S_OK, client->Start());
  TransportMachine::AdvanceMs(3000);
  EXPECT_GT(client->Owner().StatusCount(kStatusOutputLate), 10);
  EXPECT_GT(client->periods, 25u) << "capture goes on";
}

// A 4096-frame host buffer in sub-periods plays every sample in order.
TEST_F(LoopbackTest, AHostBufferInSubPeriodsComesBackWhole) {
  MakeClient(512, 0, 4096);
  ASSERT_EQ(S_OK, client->Start());
  TransportMachine::AdvanceMs(5000);
  EXPECT_EQ(0u, client->breaks);
  EXPECT_EQ(0u, client->silentTail);
  EXPECT_GT(client->framesChecked, 4ull * 44100);
  EXPECT_EQ(0, client->Owner().StatusCount(kStatusOutputLate));
}

}  // namespace
