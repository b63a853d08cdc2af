// The MIDI router and its port queues, driven the way the engine's clock tick
// drives them, with a fake engine and a fake port manager.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "KernelTest.h"
#include "MidiRouter.h"

namespace {

using Bytes = std::vector<UCHAR>;

class FakeEngine final : public IMidiRouterEngine {
 public:
  void SetMidiActive(LONG value) override {
    EXPECT_EQ(value, 0);
    ++kicks;
  }
  bool IsClockActive() override { return clockActive; }
  void OnMidiConfigurationChanged(const MidiConfiguration& record) override { configKeys.push_back(record.key); }

  int kicks = 0;
  bool clockActive = false;
  std::vector<ULONG> configKeys;
};

// Records what the router tells the writers, per writer and buffer.
class FakePortManager final : public IMidiRouterPortManager {
 public:
  void OnConfigurationChanged(const MidiConfiguration& record) override { configKeys.push_back(record.key); }
  void OnBufferPacked(PVOID writer, const UCHAR* buffer, bool) override {
    EXPECT_TRUE(states.count(writer)) << "unknown writer";
    ++packed[{writer, buffer}];
  }
  void AddPendingWrite(PVOID writer, LONG count, const UCHAR* buffer) override { pending[{writer, buffer}] += count; }
  MidiWriterState* GetWriterState(PVOID writer) override {
    auto it = states.find(writer);
    return it == states.end() ? nullptr : &it->second;
  }

  std::map<PVOID, MidiWriterState> states;
  std::map<std::pair<PVOID, const UCHAR*>, int> packed;
  std::map<std::pair<PVOID, const UCHAR*>, LONG> pending;
  std::vector<ULONG> configKeys;
};

std::string Hex(const UCHAR* p) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X %02X %02X %02X", p[0], p[1], p[2], p[3]);
  return text;
}

std::string Join(const std::vector<std::string>& packets) {
  std::string s;
  for (const std::string& p : packets) s += (s.empty() ? "" : ", ") + p;
  return "[" + s + "]";
}

class MidiRouterTest : public WinKernel::KernelTest {
 protected:
  static constexpr ULONG kKey = 7;
  static constexpr ULONG kPorts = 2;

  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(MidiRouter::Create(&engine_, kPorts, &router_), STATUS_SUCCESS);
    router_->AttachPortManager(&manager_);
    MidiConfiguration config{};
    config.key = kKey;
    config.hostToDevice.count = kPorts;
    ASSERT_EQ(router_->SetConfiguration(config), S_OK);
    for (PVOID w : {A, B}) manager_.states[w] = MidiWriterState{0, nullptr};
  }

  void TearDown() override {
    MidiRouter::Destroy(router_);
    KernelTest::TearDown();
  }

  // A new router with a cold pool and the fixture's configuration.
  void Recreate() {
    MidiRouter::Destroy(router_);
    ASSERT_EQ(MidiRouter::Create(&engine_, kPorts, &router_), STATUS_SUCCESS);
    router_->AttachPortManager(&manager_);
    MidiConfiguration config{};
    config.key = kKey;
    config.hostToDevice.count = kPorts;
    ASSERT_EQ(router_->SetConfiguration(config), S_OK);
  }

  // Writes through the router; the fixture keeps the buffer alive.
  HRESULT Write(PVOID writer, LONGLONG t, Bytes bytes, ULONG port = 0, ULONG key = kKey) {
    buffers_.push_back(std::move(bytes));
    const Bytes& b = buffers_.back();
    return router_->Write(key, port, t, b.empty() ? nullptr : b.data(), static_cast<ULONG>(b.size()), writer);
  }
  const UCHAR* LastBuffer() const { return buffers_.back().data(); }

  // One clock-tick call; "" when no packet was due.
  std::string Next(LONGLONG now, ULONG port = 0, LONGLONG* delay = nullptr) {
    UCHAR packet[4];
    LONGLONG d = -1;
    EXPECT_EQ(router_->Queue(port)->NextPacket(now, packet, &d), S_OK);
    EXPECT_GE(d, 0);
    if (delay != nullptr) *delay = d;
    return packet[0] == 0xFF ? "" : Hex(packet);
  }
  // Every packet due by `now`, as the tick takes them.
  std::string Drain(LONGLONG now, ULONG port = 0) {
    std::vector<std::string> packets;
    for (int guard = 0; guard < 100000; ++guard) {
      std::string p = Next(now, port);
      if (p.empty()) break;
      packets.push_back(p);
    }
    return Join(packets);
  }

  PVOID const A = &writerA_;
  PVOID const B = &writerB_;
  FakeEngine engine_;
  FakePortManager manager_;
  MidiRouter* router_ = nullptr;
  std::deque<Bytes> buffers_;

 private:
  int writerA_ = 0;
  int writerB_ = 0;
};

TEST_F(MidiRouterTest, TurnsWritesIntoPacketsInTimeOrder) {
  EXPECT_EQ(Write(A, 300, {0x90, 0x40, 0x7F}), 0);  // copied: nothing refers to the buffer
  EXPECT_EQ(Write(A, 100, {0xC0, 0x05}), 0);
  EXPECT_EQ(Write(B, 300, {0x80, 0x40, 0x00}), 0);  // same time as A's note: after it
  EXPECT_EQ(Write(B, 200, {0xF8}), 0);
  LONGLONG delay = 0;
  EXPECT_EQ(Next(50, 0, &delay), "");
  EXPECT_EQ(delay, 50);
  EXPECT_EQ(router_->Queue(0)->NextDueTime(), 100);
  EXPECT_EQ(Drain(100), "[0C C0 05 00]");
  EXPECT_EQ(router_->Queue(0)->NextDueTime(), 200);
  EXPECT_EQ(Drain(300), "[0F F8 00 00, 09 90 40 7F, 08 80 40 00]");
  EXPECT_EQ(Next(300, 0, &delay), "");
  EXPECT_EQ(delay, MidiOutPortQueue::kNothingDue);
  EXPECT_EQ(router_->Queue(0)->NextDueTime(), MidiOutPortQueue::kNothingDue);
  EXPECT_EQ(router_->Queue(1)->NextDueTime(), MidiOutPortQueue::kNothingDue);
}

// The writer's byte stream, split into writes, through the real queue.
TEST_F(MidiRouterTest, CarriesRunningStatusAndSplitMessagesAcrossWrites) {
  const struct {
    const char* name;
    std::vector<Bytes> writes;
    const char* packets;
  } cases[] = {
      {"split note on", {{0x90, 0x40}, {0x7F}}, "[09 90 40 7F]"},
      {"running status across writes", {{0x90, 0x40, 0x7F}, {0x41, 0x00}}, "[09 90 40 7F, 09 90 41 00]"},
      {"real time inside a split message", {{0x90, 0x40, 0xF8}, {0x7F}}, "[0F F8 00 00, 09 90 40 7F]"},
      {"sysex across three writes", {{0xF0, 0x01}, {0x02}, {0xF7}}, "[04 F0 01 02, 05 F7 00 00]"},
      {"lone end of exclusive", {{0xF7, 0x40}, {0x41}, {0x90, 0x40, 0x7F}}, "[09 90 40 7F]"},
  };
  LONGLONG t = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> packets;
    for (const Bytes& w : c.writes) {
      ASSERT_GE(Write(A, t, w), 0);
      const std::string drained = Drain(t);
      if (drained != "[]") packets.push_back(drained.substr(1, drained.size() - 2));
    }
    EXPECT_EQ(Join(packets), c.packets);
    EXPECT_EQ(manager_.states[A].unfinished, nullptr);
    manager_.states[A].runningStatus = 0;
    t += 1000;
  }
}

TEST_F(MidiRouterTest, UnfinishedMessageHoldsBackNoOtherWriter) {
  EXPECT_EQ(Write(A, 100, {0x90, 0x40}), 0);
  EXPECT_NE(manager_.states[A].unfinished, nullptr);
  EXPECT_EQ(Write(B, 100, {0x91, 0x41, 0x7F}), 0);
  EXPECT_EQ(Drain(100), "[09 91 41 7F]");
  EXPECT_EQ(Write(A, 150, {0x7F}), 0);
  EXPECT_EQ(manager_.states[A].unfinished, nullptr);
  EXPECT_EQ(Drain(150), "[09 90 40 7F]");  // with its first write's time stamp
}

TEST_F(MidiRouterTest, RealTimeOvertakesASysExBeingSent) {
  EXPECT_EQ(Write(A, 0, {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xF7}), 1);
  EXPECT_EQ(Next(0), "04 F0 01 02");
  EXPECT_EQ(Write(B, 0, {0xFA}), 0);
  EXPECT_EQ(Write(B, 0, {0x92, 0x10, 0x20}), 0);  // waits for the sysex to end
  EXPECT_EQ(Drain(0), "[0F FA 00 00, 04 03 04 05, 04 06 07 08, 07 09 0A F7, 09 92 10 20]");
}

TEST_F(MidiRouterTest, OpenSysExWaitsForItsWriterAndAsksForATick) {
  EXPECT_EQ(Write(A, 0, {0xF0, 0x01, 0x02, 0x03, 0x04}), 1);
  LONGLONG delay = -1;
  EXPECT_EQ(Next(0, 0, &delay), "04 F0 01 02");
  EXPECT_EQ(delay, 1);  // two bytes wait for more
  EXPECT_EQ(Next(0, 0, &delay), "");
  EXPECT_EQ(delay, 1);
  EXPECT_EQ(Write(B, 0, {0x90, 0x40, 0x7F}), 0);
  EXPECT_EQ(Drain(0), "[]");  // the open message is being sent
  EXPECT_EQ(Write(A, 0, {0x05, 0xF7}), 1);
  EXPECT_EQ(Drain(0), "[04 03 04 05, 05 F7 00 00, 09 90 40 7F]");
}

TEST_F(MidiRouterTest, RefusesStaleKeysAndPortsWithoutAQueue) {
  MidiConfiguration config{};
  config.key = kKey + 1;
  config.hostToDevice.count = 3;  // one more than the device's queues
  ASSERT_EQ(router_->SetConfiguration(config), S_OK);
  EXPECT_EQ(Write(A, 0, {0x90, 0x40, 0x7F}, 0, kKey), MidiRouter::kStaleKeyOrPort);
  EXPECT_EQ(Write(A, 0, {0x90, 0x40, 0x7F}, 2, kKey + 1), MidiRouter::kStaleKeyOrPort);
  EXPECT_EQ(Write(A, 0, {0x90, 0x40, 0x7F}, 99, kKey + 1), MidiRouter::kStaleKeyOrPort);
  EXPECT_EQ(router_->Queue(0)->QueuedEvents(), 0);
  EXPECT_EQ(Write(A, 0, {0x90, 0x40, 0x7F}, 1, kKey + 1), 0);
  EXPECT_EQ(Drain(0, 1), "[09 90 40 7F]");
  // A writer the port manager does not know, and bytes missing.
  int stranger = 0;
  EXPECT_EQ(Write(&stranger, 0, {0x90, 0x40, 0x7F}, 0, kKey + 1), E_INVALIDARG);
  EXPECT_EQ(router_->Write(kKey + 1, 0, 0, nullptr, 3, A), E_INVALIDARG);
}

TEST_F(MidiRouterTest, ConfigurationChangesOnlyWhileTheClockIsStopped) {
  MidiConfiguration config{};
  config.key = 42;
  config.hostToDevice.count = 1;
  engine_.clockActive = true;
  EXPECT_EQ(router_->SetConfiguration(config), E_FAIL);
  MidiConfiguration held{};
  router_->GetConfiguration(&held);
  EXPECT_EQ(held.key, kKey);
  engine_.clockActive = false;
  EXPECT_EQ(router_->SetConfiguration(config), S_OK);
  router_->GetConfiguration(&held);
  EXPECT_EQ(held.key, 42u);
  EXPECT_EQ(held.hostToDevice.count, 1u);
  EXPECT_EQ(manager_.configKeys, (std::vector<ULONG>{kKey, 42}));
  EXPECT_EQ(engine_.configKeys, (std::vector<ULONG>{kKey, 42}));
}

TEST_F(MidiRouterTest, KicksTheClockWhenAnEventBecomesAHead) {
  EXPECT_EQ(Write(A, 100, {0x90, 0x40, 0x7F}), 0);
  EXPECT_EQ(engine_.kicks, 1);
  EXPECT_EQ(Write(A, 200, {0x90, 0x41, 0x7F}), 0);  // behind the head
  EXPECT_EQ(engine_.kicks, 1);
  EXPECT_EQ(Write(A, 50, {0x90, 0x42, 0x7F}), 0);  // new head
  EXPECT_EQ(engine_.kicks, 2);
  EXPECT_EQ(Write(A, 300, {0xF8}), 0);  // head of the real-time list
  EXPECT_EQ(engine_.kicks, 3);
  Drain(300);
}

// Each event that refers to a buffer is counted once, and reported once when
// it is packed, the last report after the last packet from that buffer.
TEST_F(MidiRouterTest, ReportsEachBufferOnceForEveryEventThatUsedIt) {
  EXPECT_EQ(Write(A, 0, {0xF0, 0x01, 0xF7, 0x90, 0x40, 0x7F, 0xF0, 0x02, 0xF7, 0xF0, 0x03, 0x04, 0x05, 0x06, 0xF7}), 1);
  const auto key = std::make_pair(A, LastBuffer());
  EXPECT_EQ(manager_.pending[key], 3);
  EXPECT_EQ(manager_.packed[key], 0);
  EXPECT_EQ(Next(0), "07 F0 01 F7");
  EXPECT_EQ(manager_.packed[key], 1);
  EXPECT_EQ(Next(0), "09 90 40 7F");
  EXPECT_EQ(Next(0), "07 F0 02 F7");
  EXPECT_EQ(manager_.packed[key], 2);
  EXPECT_EQ(Next(0), "04 F0 03 04");
  EXPECT_EQ(manager_.packed[key], 2);
  EXPECT_EQ(Next(0), "07 05 06 F7");
  EXPECT_EQ(manager_.packed[key], 3);
  EXPECT_EQ(Write(A, 0, {0x90, 0x40, 0x7F, 0xC0, 0x01}), 0);
  EXPECT_EQ(manager_.pending.count({A, LastBuffer()}), 0u);
}

// Stopping the device drops queued system exclusive; nothing may keep
// pointing at the events it recycled.
TEST_F(MidiRouterTest, FlushOutputLeavesNoPointerToRecycledEvents) {
  EXPECT_EQ(Write(A, 0, {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05}), 1);  // open, A's unfinished
  const auto aBuffer = std::make_pair(A, LastBuffer());
  EXPECT_EQ(Next(0), "04 F0 01 02");  // being sent
  EXPECT_EQ(Write(B, 10, {0x90, 0x40, 0x7F}), 0);
  EXPECT_EQ(Write(B, 10, {0xF0, 0x11, 0x12, 0x13, 0x14, 0xF7}), 1);
  const auto bBuffer = std::make_pair(B, LastBuffer());

  router_->FlushOutput();
  EXPECT_EQ(manager_.packed[aBuffer], 1);
  EXPECT_EQ(manager_.packed[bBuffer], 1);
  EXPECT_EQ(manager_.states[A].unfinished, nullptr);
  EXPECT_EQ(router_->Queue(0)->QueuedEvents(), 1);  // B's note

  // New events come from the recycled ones; A's next bytes must not land in
  // B's message, and the queue must not go on sending a released event.
  EXPECT_EQ(Write(B, 20, {0xF0, 0x21, 0x22, 0x23, 0x24, 0xF7}), 1);
  EXPECT_EQ(Write(A, 20, {0x06, 0xF7, 0x91, 0x50, 0x60}), 0);
  EXPECT_EQ(Drain(20), "[09 90 40 7F, 04 F0 21 22, 07 23 24 F7, 0F 06 00 00, 09 91 50 60]");
}

TEST_F(MidiRouterTest, RemovingAWriterKeepsItsCompleteShortMessages) {
  EXPECT_EQ(Write(A, 100, {0x90, 0x40, 0x7F, 0xF0, 0x01, 0x02, 0x03, 0xF7, 0xB0, 0x07}), 1);
  const auto aBuffer = std::make_pair(A, LastBuffer());
  EXPECT_NE(manager_.states[A].unfinished, nullptr);
  EXPECT_EQ(Write(B, 100, {0xF0, 0x05, 0xF7}), 1);
  router_->RemoveWriter(A);
  EXPECT_EQ(manager_.packed[aBuffer], 1);  // told before the stream goes away
  EXPECT_EQ(manager_.states[A].unfinished, nullptr);
  EXPECT_EQ(Drain(100), "[09 90 40 7F, 07 F0 05 F7]");
}

// The bound: a write that would take a queue beyond kMaxEvents events or
// kMaxSegments segments is refused whole, and the writer's unfinished
// message is as it was.
TEST_F(MidiRouterTest, RefusesAWriteBeyondTheQueueBoundAndKeepsEverythingAccepted) {
  const LONGLONG later = 10'000'000;
  EXPECT_EQ(Write(A, 0, {0x90, 0x40}), 0);  // A's unfinished note
  for (LONG i = 1; i < MidiOutPortQueue::kMaxEvents - 1; ++i) ASSERT_EQ(Write(B, later, {0xC0, 0x01}), 0) << i;
  EXPECT_EQ(router_->Queue(0)->QueuedEvents(), MidiOutPortQueue::kMaxEvents - 1);
  // Completes A's note and starts one more message: fits. Two more: refused.
  EXPECT_EQ(Write(A, 0, {0x7F, 0xF8, 0x91}), MIDI_E_QUEUE_FULL);
  EXPECT_EQ(Write(B, later, {0xC0, 0x01, 0xC0, 0x02}), MIDI_E_QUEUE_FULL);
  EXPECT_EQ(router_->Queue(0)->QueuedEvents(), MidiOutPortQueue::kMaxEvents - 1);
  EXPECT_EQ(Drain(0), "[]");
  EXPECT_EQ(Write(A, 0, {0x7F, 0xC1}), 0);  // A's note, as it was, plus an unfinished message
  EXPECT_EQ(router_->Queue(0)->QueuedEvents(), MidiOutPortQueue::kMaxEvents);
  EXPECT_EQ(Write(A, 0, {0x05}), 0);  // completes the one it has
  EXPECT_EQ(Write(A, 0, {0xF8}), MIDI_E_QUEUE_FULL);
  EXPECT_EQ(Drain(0), "[09 90 40 7F, 0C C1 05 00]");
  EXPECT_EQ(Write(A, 0, {0xF8}), 0);  // room again
  Drain(later);
  EXPECT_EQ(router_->Queue(0)->QueuedEvents(), 0);
}

TEST_F(MidiRouterTest, RefusesSysExPiecesBeyondTheSegmentBound) {
  // One segment per write while nothing is sent.
  EXPECT_EQ(Write(A, 0, {0xF0}), 1);
  for (LONG i = 1; i < MidiOutPortQueue::kMaxSegments; ++i) ASSERT_EQ(Write(A, 0, {0x01}), 1) << i;
  const UCHAR* lastAccepted = LastBuffer();
  EXPECT_EQ(Write(A, 0, {0x02, 0xF7}), MIDI_E_QUEUE_FULL);
  EXPECT_EQ(manager_.pending.count({A, LastBuffer()}), 0u);
  EXPECT_EQ(manager_.packed.count({A, LastBuffer()}), 0u);  // the refused buffer is not referenced
  // Sending packs the pieces and gives the segments back.
  EXPECT_EQ(Next(0), "04 F0 01 01");
  Drain(0);
  EXPECT_EQ(manager_.packed[std::make_pair(A, lastAccepted)], 1);
  EXPECT_EQ(Write(A, 0, {0x02, 0xF7}), 1);
  EXPECT_EQ(Drain(0), "[07 01 02 F7]");  // the byte held back, then the refused write's bytes
  EXPECT_EQ(manager_.states[A].unfinished, nullptr);
}

// A full queue waits behind the message being sent: its writer must still be
// able to finish it, or nothing would ever drain.
TEST_F(MidiRouterTest, AFullQueueStillTakesTheRestOfTheMessageBeingSent) {
  EXPECT_EQ(Write(A, 0, {0xF0, 0x01, 0x02, 0x03, 0x04}), 1);
  EXPECT_EQ(Next(0), "04 F0 01 02");  // A's message is being sent
  // A holds one segment; B takes the rest.
  for (LONG i = 1; i < MidiOutPortQueue::kMaxSegments; ++i) ASSERT_EQ(Write(B, 0, {0xF0, 0x05, 0xF7}), 1) << i;
  while (router_->Queue(0)->QueuedEvents() < MidiOutPortQueue::kMaxEvents) ASSERT_EQ(Write(B, 0, {0xC0, 0x01}), 0);
  EXPECT_EQ(Write(B, 0, {0xF0, 0x05, 0xF7}), MIDI_E_QUEUE_FULL);
  EXPECT_EQ(Write(B, 0, {0xC0, 0x01}), MIDI_E_QUEUE_FULL);
  EXPECT_EQ(Write(A, 0, {0x05, 0xF7, 0x90, 0x40, 0x7F}), 1);  // a segment and an event beyond the bound
  EXPECT_EQ(Next(0), "04 03 04 05");
  EXPECT_EQ(Next(0), "05 F7 00 00");
  EXPECT_EQ(Next(0), "07 F0 05 F7");
  Drain(0);
  EXPECT_EQ(router_->Queue(0)->QueuedEvents(), 0);
}

// Every allocation the write needs, failed in turn on a cold pool: the write is
// refused whole, and goes through once memory is there.
TEST_F(MidiRouterTest, AllocationFailureRefusesTheWholeWrite) {
  const Bytes write = {0x02, 0x03, 0xF7, 0x90, 0x40, 0x7F, 0xF8, 0xF0, 0x04, 0xF7};
  for (ULONG skip = 0; skip < 4; ++skip) {  // three events and one segment
    SCOPED_TRACE(skip);
    Recreate();
    EXPECT_EQ(Write(A, 0, {0xF0, 0x01}), 1);  // A's open message, held back
    EXPECT_EQ(Drain(0), "[]");
    WinKernel::FailPoolAllocations(MidiRouter::kPoolTag, 1, skip);
    EXPECT_EQ(Write(A, 0, write), E_OUTOFMEMORY);
    WinKernel::ClearFaults();
    EXPECT_EQ(Drain(0), "[]");
    EXPECT_EQ(manager_.pending.count({A, LastBuffer()}), 0u);
    EXPECT_EQ(manager_.packed.count({A, LastBuffer()}), 0u);
    EXPECT_EQ(Write(A, 0, write), 1);
    EXPECT_EQ(Drain(0), "[0F F8 00 00, 04 F0 01 02, 06 03 F7 00, 09 90 40 7F, 07 F0 04 F7]");
  }
}

TEST_F(MidiRouterTest, SteadyTrafficAllocatesNothing) {
  const Bytes traffic = {0x90, 0x40, 0x7F, 0xF8, 0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7, 0x80, 0x40, 0x00};
  auto millisecond = [&](LONGLONG t) {
    Write(A, t, traffic);
    Write(B, t, {0xF0, 0x05});
    Write(B, t, {0x06, 0x07, 0xF7});
    Drain(t);
  };
  for (LONGLONG t = 0; t < 4; ++t) millisecond(t);  // warms the pool
  const long blocks = WinKernel::LivePoolBlocks(MidiRouter::kPoolTag);
  for (LONGLONG t = 4; t < 1000; ++t) millisecond(t);
  EXPECT_EQ(WinKernel::LivePoolBlocks(MidiRouter::kPoolTag), blocks);
}

TEST_F(MidiRouterTest, FarTimeStampsDoNotOverflowTheDelay) {
  EXPECT_EQ(Write(A, MidiOutPortQueue::kNothingDue - 1, {0x90, 0x40, 0x7F}), 0);
  LONGLONG delay = 0;
  EXPECT_EQ(Next(-5'000'000'000'000'000'000LL, 0, &delay), "");
  EXPECT_EQ(delay, MidiOutPortQueue::kNothingDue);
  EXPECT_EQ(Write(B, -100, {0xC0, 0x01}), 0);  // long overdue: sent at once
  EXPECT_EQ(Next(0), "0C C0 01 00");
  EXPECT_EQ(Next(MidiOutPortQueue::kNothingDue), "09 90 40 7F");
}

}  // namespace
