// The engine's MIDI clock and the MIDI transfers against the virtual Tessaro:
// the clock's start and self-stop, packing of due output into bulk
// transfers, output due in the future, pacing, time-stamped input, failing
// reads, partial packets, device stop and unplug while output waits.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <memory>
#include <vector>

#include "StreamingEngine.h"
#include "TransportMachine.h"

namespace {

using Packet = std::array<UCHAR, 4>;

// The MIDI router's output queues as the clock sees them: per port, packets
// with the time they are due (100-ns units).
class QueueSource final : public IMidiClockSource {
 public:
  struct Item {
    LONGLONG due;
    Packet packet;
  };
  HRESULT NextPacket(ULONG port, LONGLONG deadline, UCHAR* packet, LONGLONG* delay) override {
    ++calls;
    if (port >= queues.size() || queues[port].empty()) {
      *delay = 0x7FFFFFFFFFFFFFFF;
      return S_OK;
    }
    auto& q = queues[port];
    if (q.front().due > deadline) {
      *delay = q.front().due - deadline;
      return S_OK;
    }
    std::copy(q.front().packet.begin(), q.front().packet.end(), packet);
    q.pop_front();
    *delay = q.empty() ? 0x7FFFFFFFFFFFFFFF : std::max<LONGLONG>(0, q.front().due - deadline);
    return S_OK;
  }
  std::vector<std::deque<Item>> queues = std::vector<std::deque<Item>>(16);
  ULONG calls = 0;
};

// The port manager as the clock sees it: records every delivered event.
class RecordingSink final : public IMidiInputSink {
 public:
  struct Delivery {
    ULONG key;
    LONGLONG timestamp;
    ULONG port;
    Packet event;
  };
  LONG DeliverInput(ULONG key, LONGLONG timestamp, ULONG port, const UCHAR* event) override {
    if (!running) return -1;
    deliveries.push_back({key, timestamp, port, {event[0], event[1], event[2], event[3]}});
    return 0;
  }
  bool AnyStreamRunning() override { return running; }
  bool running = true;
  std::vector<Delivery> deliveries;
};

class MidiClockTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    WinKernel::ResetTimerResolution();
    MakeEngine();
  }
  void MakeEngine(ULONG outputPorts = 2, const ULONG* pacing = nullptr) {
    engine = std::make_unique<StreamingEngine>();
    engine->SetAdapterLink(&machine->link);
    engine->SetMidiRouter(&source);
    engine->SetMidiPortManager(&sink);
    ASSERT_EQ(engine->OnMidiConfigurationChanged(7, outputPorts, pacing), STATUS_SUCCESS);
    ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
  }
  void Remake(const VirtualTessaro::TessaroDescriptorOptions& options, ULONG outputPorts = 2,
              const ULONG* pacing = nullptr) {
    Rebuild(options);
    MakeEngine(outputPorts, pacing);
  }
  void BeforeMachineGoes() override {
    if (engine) engine->Stop();
    WinKernel::RunPending();
    engine.reset();
  }
  void StartClock() {
    engine->SetMidiActive(0);
    ASSERT_EQ(engine->ClockState(), kClockRunning);
  }
  void Queue(ULONG port, LONGLONG due, Packet p) { source.queues[port].push_back({due, p}); }
  size_t Sent() const { return machine->tessaro.MidiOut().size(); }

  QueueSource source;
  RecordingSink sink;
  std::unique_ptr<StreamingEngine> engine;
};

TEST_F(MidiClockTest, StartsOnRequestRaisesTheTimerResolutionAndStopsItselfWhenNoStreamRuns) {
  EXPECT_FALSE(engine->IsClockActive());
  StartClock();
  EXPECT_TRUE(WinKernel::TimerResolutionState().raised);
  EXPECT_EQ(WinKernel::TimerResolutionState().current, 10000u);
  // A second request while it runs changes nothing.
  engine->SetMidiActive(0);
  EXPECT_EQ(engine->ClockState(), kClockRunning);
  TransportMachine::AdvanceMs(20);
  EXPECT_EQ(engine->ClockState(), kClockRunning);

  sink.running = false;
  TransportMachine::AdvanceMs(2);
  EXPECT_EQ(engine->ClockState(), kClockStopped);
  EXPECT_FALSE(WinKernel::TimerResolutionState().raised);
  EXPECT_EQ(machine->port->PendingRequests(), 0u);

  // And it starts again from DISPATCH_LEVEL through a work item.
  sink.running = true;
  AtDispatch([&] {
    engine->SetMidiActive(0);
    return 0;
  });
  EXPECT_EQ(engine->ClockState(), kClockStarting);
  TransportMachine::AdvanceMs(1);
  EXPECT_EQ(engine->ClockState(), kClockRunning);
}

TEST_F(MidiClockTest, SendsDueOutputWithThePortAsCableAndHoldsFutureOutputUntilItsMillisecond) {
  StartClock();
  const LONGLONG now = Now100ns();
  Queue(1, now, {0x09, 0x91, 0x40, 0x7F});
  Queue(0, now + 100000, {0x08, 0x80, 0x3C, 0x00});  // due in 10 ms
  TransportMachine::AdvanceMs(2);
  ASSERT_EQ(Sent(), 1u);
  EXPECT_EQ(machine->tessaro.MidiOut()[0], (Packet{0x19, 0x91, 0x40, 0x7F}));

  // The tick takes what is due within its 2 ms look-ahead: from 8 ms on, not before.
  while (Now100ns() + StreamingEngine::kMidiLookAhead100ns < now + 100000 - 10000) {
    TransportMachine::AdvanceMs(1);
    ASSERT_EQ(Sent(), 1u) << "sent early at " << Now100ns() - now;
  }
  TransportMachine::AdvanceMs(3);
  ASSERT_EQ(Sent(), 2u);
  EXPECT_EQ(machine->tessaro.MidiOut()[1], (Packet{0x08, 0x80, 0x3C, 0x00}));
}

TEST_F(MidiClockTest, FillsATransferToTheLastWholePacketAndSendsItAtOnce) {
  auto options = VirtualTessaro::ControllerOptions();
  options.midiMaxPacket = 64;
  Remake(options);
  StartClock();
  UsbTransport& transport = engine->Transport();
  const Packet note{0x09, 0x90, 0x40, 0x7F};
  LONG sent = 0;
  AtDispatch([&] {
    for (int i = 0; i < 16; ++i) sent += transport.AppendMidiOutPacket(note.data(), 0);
    return 0;
  });
  // Sixteen packets fill the 64-byte transfer: it went at once, nothing is left.
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(transport.MidiOutInFlight(), 1);
  AtDispatch([&] {
    sent += transport.AppendMidiOutPacket(note.data(), 3);
    EXPECT_EQ(transport.MidiOutInFlight(), 1);
    transport.FlushMidiOut();
    return 0;
  });
  EXPECT_EQ(transport.MidiOutInFlight(), 2);
  TransportMachine::AdvanceMs(2);
  const auto out = machine->tessaro.MidiOut();
  ASSERT_EQ(out.size(), 17u);
  EXPECT_EQ(out[16][0], 0x39);
  EXPECT_EQ(transport.MidiOutInFlight(), 0);
  EXPECT_EQ(AtDispatch([&] { return transport.AppendMidiOutPacket(note.data(), 16); }), STATUS_INVALID_PARAMETER);
}

TEST_F(MidiClockTest, ATickSendsAllDueEventsOfAllPortsInOrder) {
  StartClock();
  const LONGLONG now = Now100ns();
  for (UCHAR i = 0; i < 100; ++i) {
    Queue(i % 2, now, {0x0B, 0xB0, static_cast<UCHAR>(i), static_cast<UCHAR>(i % 2)});
  }
  TransportMachine::AdvanceMs(3);
  const auto out = machine->tessaro.MidiOut();
  ASSERT_EQ(out.size(), 100u);
  UCHAR expected[2] = {0, 1};
  for (const auto& p : out) {
    const int port = p[0] >> 4;
    ASSERT_LT(port, 2);
    EXPECT_EQ(p[2], expected[port]);
    expected[port] = static_cast<UCHAR>(expected[port] + 2);
  }
}

// The ports are served in turn, every one of them, however many there are.
TEST_F(MidiClockTest, EveryPortIsServedInTurn) {
  for (ULONG ports : {2u, 3u, 5u, 16u}) {
    SCOPED_TRACE(ports);
    Remake(VirtualTessaro::ControllerOptions(), ports);
    StartClock();
    const LONGLONG now = Now100ns();
    for (ULONG port = 0; port < ports; ++port) Queue(port, now, {0x09, static_cast<UCHAR>(0x90 | port), 0x40, 0x7F});
    TransportMachine::AdvanceMs(3);
    std::vector<int> perCable(16);
    for (const auto& p : machine->tessaro.MidiOut()) ++perCable[p[0] >> 4];
    for (ULONG port = 0; port < ports; ++port) EXPECT_EQ(perCable[port], 1) << "port " << port;
  }
}

TEST_F(MidiClockTest, APacedPortSendsNothingWhileItsCreditIsAboveTwelveBytes) {
  const ULONG rates[2] = {3125, 0};  // 3.125 bytes a millisecond
  Remake(VirtualTessaro::ControllerOptions(), 2, rates);
  StartClock();
  const LONGLONG now = Now100ns();
  for (UCHAR i = 0; i < 60; ++i) Queue(0, now, {0x09, 0x90, i, 0x40});
  for (UCHAR i = 0; i < 60; ++i) Queue(1, now, {0x09, 0x91, i, 0x40});
  // The first tick sends 0, 3, 6, 9, 12: five messages of three bytes leave
  // the credit at 15; the unpaced port sends all of its own.
  TransportMachine::AdvanceMs(3);
  auto count = [&](int cable) {
    size_t n = 0;
    for (const auto& p : machine->tessaro.MidiOut()) n += (p[0] >> 4) == cable;
    return n;
  };
  EXPECT_EQ(count(1), 60u);
  EXPECT_GE(count(0), 5u);
  EXPECT_LE(count(0), 7u);
  // Then 3.125 bytes a millisecond: about one message a millisecond, never a burst.
  const size_t start = count(0);
  TransportMachine::AdvanceMs(20);
  EXPECT_GE(count(0) - start, 18u);
  EXPECT_LE(count(0) - start, 23u);
}

TEST_F(MidiClockTest, InputIsDeliveredTimeStampedPerCableAndOnlyAsWholePackets) {
  StartClock();
  machine->tessaro.SetMidiReadTail(3);  // every read ends with 3 bytes that make no packet
  TransportMachine::AdvanceMs(1);
  const LONGLONG before = Now100ns();
  machine->tessaro.InjectMidiIn({{0x09, 0x90, 0x40, 0x7F}, {0x2B, 0xB0, 0x07, 0x64}, {0x00, 0x00, 0x00, 0x00}});
  TransportMachine::AdvanceMs(2);
  ASSERT_EQ(sink.deliveries.size(), 3u);
  EXPECT_EQ(sink.deliveries[0].port, 0u);
  EXPECT_EQ(sink.deliveries[0].event, (Packet{0x09, 0x90, 0x40, 0x7F}));
  EXPECT_EQ(sink.deliveries[1].port, 2u);
  EXPECT_EQ(sink.deliveries[1].event, (Packet{0x0B, 0xB0, 0x07, 0x64}));
  EXPECT_EQ(sink.deliveries[2].event[0], 0x00);  // padding: the port manager ignores code index 0
  for (const auto& d : sink.deliveries) {
    EXPECT_EQ(d.key, 7u);
    EXPECT_GE(d.timestamp, before - StreamingEngine::kMidiInputOffset100ns);
    EXPECT_LE(d.timestamp, Now100ns() - StreamingEngine::kMidiInputOffset100ns);
  }
}

TEST_F(MidiClockTest, ALoopbackBringsOutputBackAsInputInOrder) {
  machine->tessaro.SetMidiLoopback(true);
  StartClock();
  const LONGLONG now = Now100ns();
  for (UCHAR i = 0; i < 200; ++i) Queue(0, now + (i / 10) * 10000, {0x09, 0x90, static_cast<UCHAR>(i & 0x7F), 1});
  TransportMachine::AdvanceMs(40);
  ASSERT_EQ(sink.deliveries.size(), 200u);
  for (size_t i = 0; i < sink.deliveries.size(); ++i) {
    EXPECT_EQ(sink.deliveries[i].event[2], static_cast<UCHAR>(i & 0x7F));
    if (i > 0) {
      EXPECT_GE(sink.deliveries[i].timestamp, sink.deliveries[i - 1].timestamp);
    }
  }
}

TEST_F(MidiClockTest, ARefusedDeliveryStopsTheClock) {
  StartClock();
  TransportMachine::AdvanceMs(1);
  sink.running = false;
  machine->tessaro.InjectMidiIn({{0x09, 0x90, 0x40, 0x7F}});
  TransportMachine::AdvanceMs(3);
  EXPECT_EQ(engine->ClockState(), kClockStopped);
  EXPECT_EQ(machine->port->PendingRequests(), 0u);
}

TEST_F(MidiClockTest, ReadsThatKeepFailingEndInsteadOfSpinning) {
  StartClock();
  TransportMachine::AdvanceMs(1);
  const ULONGLONG readsBefore = machine->tessaro.GetStats().midiReads;
  machine->tessaro.FailMidiReads(1000000, USBD_STATUS_INSUFFICIENT_RESOURCES);
  machine->tessaro.InjectMidiIn({{0x09, 0x90, 0x40, 0x7F}});
  TransportMachine::AdvanceMs(100);
  // Each read fails its count, then the pipe is reset and the reads start
  // again, a bounded number of times; then the input is counted as lost.
  const ULONGLONG failed = machine->tessaro.GetStats().midiReads - readsBefore;
  EXPECT_LE(failed, 2u * UsbTransport::kMaxMidiReadFailures * (UsbTransport::kMaxMidiInRestarts + 1));
  EXPECT_GE(failed, 2u);
  EXPECT_GT(engine->Transport().MidiInLost(), 0u);
  // Nothing is pending on the IN pipe any more, and the stop does not hang.
  TransportMachine::AdvanceMs(100);
  EXPECT_EQ(machine->tessaro.GetStats().midiReads - readsBefore, failed);
  sink.running = false;
  TransportMachine::AdvanceMs(2);
  EXPECT_EQ(engine->ClockState(), kClockStopped);
}

// The MIDI IN endpoint stalls while a clock stop asked at DISPATCH_LEVEL and
// the start that follows still wait for their work items, with the
// recovery's between them: the recovery finds the clock starting, its
// transfers running, and starts the reads again on the reset pipe. Input
// goes on, and none is counted lost.
TEST_F(MidiClockTest, AStallRecoveredBetweenAClockStopAndStartFromDispatchLevelKeepsTheInput) {
  StartClock();
  TransportMachine::AdvanceMs(5);
  WinKernel::PauseWorkItems(true);
  AtDispatch([&] {
    engine->SetClockState(false, false);
    return 0;
  });
  machine->tessaro.FailMidiReads(2, USBD_STATUS_STALL_PID);
  machine->tessaro.InjectMidiIn({{0x09, 0x90, 0x40, 0x7F}});
  TransportMachine::AdvanceMs(2);
  AtDispatch([&] {
    engine->SetClockState(true, false);
    return 0;
  });
  EXPECT_EQ(WinKernel::WorkItemsQueued(), 3) << "the stop, the recovery and the start wait for their work items";
  WinKernel::PauseWorkItems(false);
  TransportMachine::AdvanceMs(20);
  EXPECT_EQ(engine->ClockState(), kClockRunning);
  const size_t before = sink.deliveries.size();
  machine->tessaro.InjectMidiIn({{0x09, 0x90, 0x41, 0x7F}});
  TransportMachine::AdvanceMs(5);
  EXPECT_EQ(sink.deliveries.size(), before + 1) << "MIDI input stopped after the recovery";
  EXPECT_EQ(engine->Transport().MidiInLost(), 0u);
}

TEST_F(MidiClockTest, AFewFailedReadsAreRetried) {
  StartClock();
  TransportMachine::AdvanceMs(1);
  machine->tessaro.FailMidiReads(3, USBD_STATUS_INSUFFICIENT_RESOURCES);
  machine->tessaro.InjectMidiIn({{0x09, 0x90, 0x40, 0x7F}});
  TransportMachine::AdvanceMs(10);
  ASSERT_EQ(sink.deliveries.size(), 1u);
  machine->tessaro.InjectMidiIn({{0x08, 0x80, 0x40, 0x00}});
  TransportMachine::AdvanceMs(3);
  EXPECT_EQ(sink.deliveries.size(), 2u);
}

TEST_F(MidiClockTest, DeviceStopKeepsTheClockStateAndStartResumesIt) {
  StartClock();
  const LONGLONG now = Now100ns();
  Queue(0, now + 200000, {0x09, 0x90, 0x40, 0x7F});  // due after the restart
  TransportMachine::AdvanceMs(5);
  engine->Stop();
  EXPECT_EQ(engine->ClockState(), kClockRunning);
  EXPECT_FALSE(WinKernel::TimerResolutionState().raised);
  EXPECT_EQ(machine->port->PendingRequests(), 0u);
  TransportMachine::AdvanceMs(5);
  ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(20);
  EXPECT_EQ(Sent(), 1u);
  machine->tessaro.InjectMidiIn({{0x09, 0x90, 0x41, 0x7F}});
  TransportMachine::AdvanceMs(2);
  EXPECT_EQ(sink.deliveries.size(), 1u);
}

TEST_F(MidiClockTest, DeviceStopWhileAStopFromATickWaitsForItsWorkItemStopsTheClock) {
  StartClock();
  TransportMachine::AdvanceMs(2);
  // As a tick that found no stream running: the stop goes through a work
  // item, which the device stop comes before.
  AtDispatch([&] {
    engine->SetClockState(false, false);
    return 0;
  });
  ASSERT_EQ(engine->ClockState(), kClockStopping);
  engine->Stop();
  EXPECT_EQ(engine->ClockState(), kClockStopped);
  EXPECT_FALSE(engine->Transport().MidiTransfersRunning());
  EXPECT_FALSE(WinKernel::TimerResolutionState().raised);
  EXPECT_EQ(machine->port->PendingRequests(), 0u);
  // The work item, late, changes nothing; the next start starts the clock again.
  TransportMachine::AdvanceMs(5);
  EXPECT_EQ(engine->ClockState(), kClockStopped);
  ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
  StartClock();
  machine->tessaro.InjectMidiIn({{0x09, 0x90, 0x41, 0x7F}});
  TransportMachine::AdvanceMs(2);
  EXPECT_EQ(sink.deliveries.size(), 1u);
}

TEST_F(MidiClockTest, AStartStillWaitingForItsWorkItemAtADeviceStopResumesWithTheDevice) {
  // As a stream opening at DISPATCH_LEVEL: the clock's start waits for a work
  // item, and the device stops and starts again before it runs.
  AtDispatch([&] {
    engine->SetClockState(true, false);
    return 0;
  });
  ASSERT_EQ(engine->ClockState(), kClockStarting);
  engine->Stop();
  ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
  EXPECT_EQ(engine->ClockState(), kClockRunning);
  EXPECT_TRUE(engine->Transport().MidiTransfersRunning());
  // The late work item changes nothing.
  TransportMachine::AdvanceMs(2);
  EXPECT_EQ(engine->ClockState(), kClockRunning);
  machine->tessaro.InjectMidiIn({{0x09, 0x90, 0x41, 0x7F}});
  TransportMachine::AdvanceMs(2);
  EXPECT_EQ(sink.deliveries.size(), 1u);
}

TEST_F(MidiClockTest, UnplugWhileOutputWaitsLeavesNothingBehind) {
  StartClock();
  const LONGLONG now = Now100ns();
  for (UCHAR i = 0; i < 50; ++i) Queue(0, now + i * 10000, {0x09, 0x90, i, 0x40});
  TransportMachine::AdvanceMs(10);
  machine->port->Unplug();
  TransportMachine::AdvanceMs(20);
  engine->Stop();
  EXPECT_EQ(machine->port->PendingRequests(), 0u);
  // The leak checks at teardown hold the rest: no IRP, URB, buffer or remove-lock reference.
}

}  // namespace
