// The MIDI side of the USB audio device, assembled as the device context does
// it: the device creates its engine's MIDI router, the port manager is
// created on that router, and every start applies the product's MIDI
// configuration. MIDI then goes round the virtual Tessaro's MIDI loopback;
// a stop for surprise removal drops the queued system-exclusive output.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MidiPortManager.h"
#include "MidiStreamOwnerDoubles.h"
#include "TransportMachine.h"
#include "UsbAudioDevice.h"

namespace {

using Bytes = std::vector<UCHAR>;

std::u16string NameOf(const WCHAR* field) { return std::u16string(field); }

class UsbAudioDeviceMidiTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    machine->tessaro.SetMidiLoopback(true);
    MakeDevice();
  }
  void MakeDevice() {
    device = std::make_unique<ProductUsbDevice>(&machine->link, nullptr);
    ASSERT_NE(device->GetMidiRouter(), nullptr);
    manager = std::make_unique<MidiPortManager>(device->GetMidiRouter(), &device->GetEngine());
  }
  void BeforeMachineGoes() override {
    if (!device) return;
    if (out != nullptr) manager->DestroyOutputStream(out);
    if (in != nullptr) manager->DestroyInputStream(in);
    out = nullptr;
    in = nullptr;
    device->Stop(kStopPnp);
    WinKernel::RunPending();
    manager.reset();
    device.reset();
  }
  void StartDevice() {
    ASSERT_EQ(STATUS_SUCCESS, device->LoadSettings());
    ASSERT_EQ(STATUS_SUCCESS, device->Start());
  }
  void OpenStreams() {
    out = manager->CreateOutputStream(&outOwner, 0);
    in = manager->CreateInputStream(&inOwner, 0);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    manager->SetInputStreamState(in, true);
  }
  // The writer keeps its buffers until it is told they are done.
  HRESULT Write(Bytes bytes, LONGLONG due) {
    buffers.push_back(std::make_unique<Bytes>(std::move(bytes)));
    const Bytes& b = *buffers.back();
    return out->Write(due, b.data(), static_cast<ULONG>(b.size()));
  }
  // Runs the machine until `count` bytes came back or a second passed.
  Bytes ReadBack(size_t count) {
    Bytes received;
    for (int ms = 0; ms < 1000 && received.size() < count; ++ms) {
      TransportMachine::AdvanceMs(1);
      UCHAR b[64];
      ULONGLONG t;
      bool isShort;
      while (in->HasPendingEvent()) {
        const HRESULT n = in->ReadEvent(&t, b, sizeof b, &isShort);
        if (n <= 0) break;
        received.insert(received.end(), b, b + n);
      }
    }
    return received;
  }

  std::unique_ptr<ProductUsbDevice> device;
  std::unique_ptr<MidiPortManager> manager;
  RecordingMidiOutOwner outOwner;
  RecordingMidiInOwner inOwner;
  MidiOutPortStream* out = nullptr;
  MidiInPortStream* in = nullptr;
  std::vector<std::unique_ptr<Bytes>> buffers;
};

TEST_F(UsbAudioDeviceMidiTest, TheMidiConfigurationHasOnePortEachWayNamedAfterTheProduct) {
  struct Case {
    USHORT productId;
    const char16_t* name;
  } cases[] = {
      {VirtualTessaro::kControllerProductId, u"Tessaro"},
      {VirtualTessaro::kDisplayLeftProductId, u"Tessaro Display Left"},
      {VirtualTessaro::kDisplayRightProductId, u"Tessaro Display Right"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.productId));
    Rebuild(c.productId == VirtualTessaro::kControllerProductId ? VirtualTessaro::ControllerOptions()
                                                                 : VirtualTessaro::DisplayOptions(c.productId));
    MakeDevice();
    ULONG outputs = 0;
    ULONG inputs = 0;
    ASSERT_EQ(STATUS_SUCCESS, device->GetMidiPortCounts(&outputs, &inputs));
    for (ULONG key : {0u, 7u}) {
      MidiConfiguration record;
      std::memset(&record, 0xA5, sizeof record);  // every field must be written
      ASSERT_EQ(STATUS_SUCCESS, device->BuildMidiConfiguration(key, &record));
      EXPECT_EQ(key, record.key);
      EXPECT_EQ(inputs, record.deviceToHost.count);
      EXPECT_EQ(outputs, record.hostToDevice.count);
      EXPECT_EQ(1u, record.deviceToHost.count);
      EXPECT_EQ(1u, record.hostToDevice.count);
      EXPECT_EQ(c.name, NameOf(record.deviceToHost.names[0]));
      EXPECT_EQ(c.name, NameOf(record.hostToDevice.names[0]));
      EXPECT_EQ(0, record.deviceToHost.identifiers[0]) << "not a virtual port";
      EXPECT_EQ(0, record.hostToDevice.identifiers[0]);
      EXPECT_EQ(0u, record.pacingRates[0]) << "not paced";
      // Ports beyond the count are empty.
      EXPECT_EQ(u"", NameOf(record.hostToDevice.names[1]));
      EXPECT_EQ(0u, record.pacingRates[1]);
    }
  }
}

TEST_F(UsbAudioDeviceMidiTest, StartHandsTheConfigurationToTheRouterThePortManagerAndTheEngine) {
  // Before the first start the router holds no port: no stream can open.
  EXPECT_EQ(-1, device->CurrentMidiConfigKey());
  EXPECT_EQ(nullptr, manager->CreateOutputStream(&outOwner, 0));
  EXPECT_EQ(nullptr, manager->CreateInputStream(&inOwner, 0));

  StartDevice();
  MidiConfiguration built;
  device->BuildMidiConfiguration(0, &built);
  MidiConfiguration held;
  device->GetMidiRouter()->GetConfiguration(&held);
  EXPECT_EQ(0, std::memcmp(&built, &held, sizeof built)) << "the router holds the device's record";
  const MidiConfiguration copy = manager->Configuration();
  EXPECT_EQ(0, std::memcmp(&built, &copy, sizeof built)) << "and the port manager its copy";
  EXPECT_EQ(0, device->CurrentMidiConfigKey());
  EXPECT_EQ(0u, device->GetEngine().MidiKey());
  EXPECT_EQ(u"Tessaro", NameOf(manager->Configuration().hostToDevice.names[0]));
  // The one port each way opens; a second does not.
  MidiOutPortStream* second = manager->CreateOutputStream(&outOwner, 1);
  EXPECT_EQ(nullptr, second);
  OpenStreams();
}

TEST_F(UsbAudioDeviceMidiTest, ARecordRefusedWhileTheClockRunsLeavesTheAppliedKey) {
  StartDevice();
  OpenStreams();
  ASSERT_GT(device->GetEngine().ClockState(), kClockStopped);
  MidiConfiguration other;
  device->BuildMidiConfiguration(9, &other);
  EXPECT_EQ(E_FAIL, device->ApplyMidiConfiguration(other));
  EXPECT_EQ(0, device->CurrentMidiConfigKey());
  EXPECT_EQ(0u, manager->Configuration().key);
  EXPECT_TRUE(inOwner.newKeys.empty());

  // Once no stream runs the clock stops by itself, and the record is taken:
  // the open streams are of the old key now, and their writes are refused.
  manager->SetInputStreamState(in, false);
  manager->StopOutputStream(out);
  TransportMachine::AdvanceMs(5);
  ASSERT_EQ(kClockStopped, device->GetEngine().ClockState());
  EXPECT_EQ(S_OK, device->ApplyMidiConfiguration(other));
  EXPECT_EQ(9, device->CurrentMidiConfigKey());
  EXPECT_EQ(9u, device->GetEngine().MidiKey());
  EXPECT_EQ(9u, manager->Configuration().key);
  EXPECT_EQ(MidiRouter::kStaleKeyOrPort, Write({0x90, 0x40, 0x7F}, Now100ns()));
}

TEST_F(UsbAudioDeviceMidiTest, AMessageGoesOutAndComesBackThroughTheMidiLoopbackAcrossAStopAndStart) {
  StartDevice();
  OpenStreams();
  const Bytes note = {0x90, 0x3C, 0x64};
  const Bytes sysex = {0xF0, 0x7D, 0x01, 0x02, 0x03, 0x04, 0xF7};
  ASSERT_EQ(0, Write(note, Now100ns() + 30000));
  ASSERT_EQ(1, Write(sysex, Now100ns() + 30000));
  Bytes sent = note;
  sent.insert(sent.end(), sysex.begin(), sysex.end());
  EXPECT_EQ(sent, ReadBack(sent.size()));
  EXPECT_EQ(1u, outOwner.DoneCount(buffers[1]->data()));
  for (const auto& packet : machine->tessaro.MidiOut()) EXPECT_EQ(0, packet[0] >> 4) << "cable 0";

  // A plug-and-play stop keeps the clock's state and the configuration; the
  // next start resumes both, and the open streams go on.
  device->Stop(kStopPnp);
  WinKernel::RunPending();
  StartDevice();
  EXPECT_EQ(0, device->CurrentMidiConfigKey());
  EXPECT_EQ(kClockRunning, device->GetEngine().ClockState());
  const Bytes controller = {0xB2, 0x07, 0x55};
  ASSERT_EQ(0, Write(controller, Now100ns() + 30000));
  EXPECT_EQ(controller, ReadBack(controller.size()));
}

// What a stop leaves of the output queued for later: on surprise removal the
// system-exclusive messages go at once, their buffers handed back, and the
// short messages stay queued; any other stop keeps everything for the next
// start.
TEST_F(UsbAudioDeviceMidiTest, SurpriseRemovalDropsQueuedSysExAndKeepsShortMessages) {
  struct Case {
    DeviceStopReason reason;
    bool sysexDropped;
  } cases[] = {{kStopSurpriseRemoval, true}, {kStopPnp, false}, {kStopPowerDown, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("reason " + std::to_string(c.reason));
    Rebuild(VirtualTessaro::ControllerOptions());
    MakeDevice();
    buffers.clear();
    outOwner.done.clear();
    StartDevice();
    OpenStreams();
    const LONGLONG due = Now100ns() + 10'000'000;  // a second from now: nothing is sent before the stop
    ASSERT_EQ(1, Write({0xF0, 0x01, 0x02, 0x03, 0xF7}, due));
    ASSERT_EQ(0, Write({0x90, 0x40, 0x7F}, due + 1));
    ASSERT_EQ(1, Write({0xF0, 0x11, 0x12, 0x13, 0x14, 0x15, 0xF7}, due + 2));
    ASSERT_EQ(0, Write({0x80, 0x40, 0x00}, due + 3));
    TransportMachine::AdvanceMs(5);
    ASSERT_TRUE(machine->tessaro.MidiOut().empty());
    if (c.reason == kStopSurpriseRemoval) machine->tessaro.Unplug();
    TransportMachine::AdvanceMs(5);

    device->Stop(c.reason);
    WinKernel::RunPending();
    EXPECT_EQ(c.sysexDropped ? 1u : 0u, outOwner.DoneCount(buffers[0]->data()));
    EXPECT_EQ(c.sysexDropped ? 1u : 0u, outOwner.DoneCount(buffers[2]->data()));

    // What stays queued, in the order the clock would send it.
    MidiOutPortQueue* queue = device->GetMidiRouter()->Queue(0);
    ASSERT_NE(queue, nullptr);
    std::vector<std::vector<UCHAR>> packets;
    for (int i = 0; i < 20; ++i) {
      UCHAR packet[4] = {0xFF, 0, 0, 0};
      LONGLONG delay = 0;
      ASSERT_EQ(S_OK, queue->NextPacket(due + 10, packet, &delay));
      if (packet[0] == 0xFF) break;
      packets.push_back({packet[0], packet[1], packet[2], packet[3]});
    }
    std::vector<std::vector<UCHAR>> expected;
    if (!c.sysexDropped) {
      expected.push_back({0x04, 0xF0, 0x01, 0x02});
      expected.push_back({0x06, 0x03, 0xF7, 0x00});
    }
    expected.push_back({0x09, 0x90, 0x40, 0x7F});
    if (!c.sysexDropped) {
      expected.push_back({0x04, 0xF0, 0x11, 0x12});
      expected.push_back({0x04, 0x13, 0x14, 0x15});
      expected.push_back({0x05, 0xF7, 0x00, 0x00});
    }
    expected.push_back({0x08, 0x80, 0x40, 0x00});
    EXPECT_EQ(expected, packets);
    // Every buffer is handed back exactly once, however it went.
    for (const auto& b : buffers) {
      if (b->front() == 0xF0) {
        EXPECT_EQ(1u, outOwner.DoneCount(b->data()));
      }
    }
  }
}

// One failure on each of the two MIDI IN reads, of every kind the bus gives:
// a bus error or no resources is retried, a stalled endpoint is reset and
// its reads started again, and only a device that is gone ends the input.
// What the device sends after the failure, and what it held when the reads
// failed, comes in every row but the last.
TEST_F(UsbAudioDeviceMidiTest, MidiInputOutlivesOneFailureOnEachReadUnlessTheDeviceIsGone) {
  struct Case {
    const char* name;
    USBD_STATUS status;
    bool delivered;
  } cases[] = {
      {"no resources", USBD_STATUS_INSUFFICIENT_RESOURCES, true},
      {"transaction error", USBD_STATUS_XACT_ERROR, true},
      {"CRC", USBD_STATUS_CRC, true},
      {"stall", USBD_STATUS_STALL_PID, true},
      {"device gone", USBD_STATUS_DEVICE_GONE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rebuild(VirtualTessaro::ControllerOptions());
    machine->tessaro.SetMidiLoopback(false);
    MakeDevice();
    StartDevice();
    OpenStreams();
    TransportMachine::AdvanceMs(20);  // both reads wait for the device
    machine->tessaro.FailMidiReads(2, c.status);
    machine->tessaro.InjectMidiIn({{0x09, 0x90, 0x3C, 0x64}});
    TransportMachine::AdvanceMs(20);
    machine->tessaro.InjectMidiIn({{0x08, 0x80, 0x3C, 0x00}});
    const Bytes expected = {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00};
    EXPECT_EQ(c.delivered ? expected : Bytes{}, ReadBack(c.delivered ? expected.size() : 1));
    EXPECT_EQ(device->GetEngine().Transport().MidiInLost(), 0u);
  }
}

}  // namespace
