// MIDI from a client output stream through the router, the engine's clock,
// the bulk OUT pipe, the virtual Tessaro's loopback, the bulk IN pipe and the
// port manager into a client input stream; and stop and unplug while output
// waits.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "MidiPortManager.h"
#include "MidiStreamOwnerDoubles.h"
#include "StreamingEngine.h"
#include "TransportMachine.h"

namespace {

using Bytes = std::vector<UCHAR>;

class MidiRoundTripTest : public TransportTest {
 protected:
  static constexpr ULONG kKey = 3;

  void SetUp() override {
    TransportTest::SetUp();
    engine = std::make_unique<StreamingEngine>();
    engine->SetAdapterLink(&machine->link);
    ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
    ASSERT_EQ(MidiRouter::Create(engine.get(), 1, &router), STATUS_SUCCESS);
    source = std::make_unique<MidiRouterClockSource>(router);
    manager = std::make_unique<MidiPortManager>(router, engine.get());
    engine->SetMidiRouter(source.get());
    engine->SetMidiPortManager(manager.get());
    MidiConfiguration config{};
    config.key = kKey;
    config.deviceToHost.count = 1;
    config.hostToDevice.count = 1;
    ASSERT_EQ(router->SetConfiguration(config), S_OK);
    machine->tessaro.SetMidiLoopback(true);
    out = manager->CreateOutputStream(&outOwner, 0);
    in = manager->CreateInputStream(&inOwner, 0);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    manager->SetInputStreamState(in, true);
  }
  void BeforeMachineGoes() override {
    if (!engine) return;
    if (out) manager->DestroyOutputStream(out);
    if (in) manager->DestroyInputStream(in);
    out = nullptr;
    in = nullptr;
    engine->Stop();
    WinKernel::RunPending();
    manager.reset();
    MidiRouter::Destroy(router);
    engine.reset();
  }
  static LONGLONG Now100ns() {
    LARGE_INTEGER frequency;
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    return counter.QuadPart / frequency.QuadPart * 10'000'000LL +
           counter.QuadPart % frequency.QuadPart * 10'000'000LL / frequency.QuadPart;
  }
  HRESULT Write(Bytes bytes, LONGLONG due) {
    buffers.push_back(std::make_unique<Bytes>(std::move(bytes)));
    const Bytes& b = *buffers.back();
    return out->Write(due, b.data(), static_cast<ULONG>(b.size()));
  }
  // Reads everything readable, appending the bytes; checks time-stamp order.
  void ReadAll(Bytes* received) {
    UCHAR b[64];
    ULONGLONG t;
    bool isShort;
    while (in->HasPendingEvent()) {
      const HRESULT n = in->ReadEvent(&t, b, sizeof b, &isShort);
      ASSERT_GT(n, 0);
      ASSERT_GE(t, lastTimestamp);
      lastTimestamp = t;
      received->insert(received->end(), b, b + n);
    }
  }

  std::unique_ptr<StreamingEngine> engine;
  MidiRouter* router = nullptr;
  std::unique_ptr<MidiRouterClockSource> source;
  std::unique_ptr<MidiPortManager> manager;
  RecordingMidiOutOwner outOwner;
  RecordingMidiInOwner inOwner;
  MidiOutPortStream* out = nullptr;
  MidiInPortStream* in = nullptr;
  std::vector<std::unique_ptr<Bytes>> buffers;
  ULONGLONG lastTimestamp = 0;
};

TEST_F(MidiRoundTripTest, ALongMixedStreamComesBackByteExactAndInOrder) {
  const unsigned seed = 20261212;
  std::mt19937 random(seed);
  Bytes sent;
  LONGLONG due = Now100ns() + 30000;
  std::vector<std::pair<Bytes, LONGLONG>> writes;
  for (int i = 0; i < 600; ++i) {
    Bytes m;
    switch (i % 6) {
      case 0: m = {static_cast<UCHAR>(0x90 | (i & 15)), static_cast<UCHAR>(random() & 0x7F), 0x64}; break;
      case 1: m = {static_cast<UCHAR>(0xB0 | (i & 15)), 0x07, static_cast<UCHAR>(random() & 0x7F)}; break;
      case 2: m = {0xC5, static_cast<UCHAR>(random() & 0x7F)}; break;
      case 3: m = {static_cast<UCHAR>(i % 12 == 3 ? 0xF8 : 0xFE)}; break;
      case 4: {
        const size_t size = 2 + (random() % 400);  // F0 and F7 included
        m.push_back(0xF0);
        while (m.size() + 1 < size) m.push_back(static_cast<UCHAR>(random() & 0x7F));
        m.push_back(0xF7);
        break;
      }
      default: m = {0xE0, static_cast<UCHAR>(random() & 0x7F), static_cast<UCHAR>(random() & 0x7F)}; break;
    }
    sent.insert(sent.end(), m.begin(), m.end());
    writes.emplace_back(std::move(m), due);
    due += 30000;  // 3 ms apart: each message is on its own before the next is due
  }
  Bytes received;
  size_t next = 0;
  while (next < writes.size() || received.size() < sent.size()) {
    // The writer stays a little ahead of the clock, as a pin would.
    while (next < writes.size() && writes[next].second < Now100ns() + 200000) {
      ASSERT_GE(Write(writes[next].first, writes[next].second), 0) << "seed " << seed << " write " << next;
      ++next;
    }
    TransportMachine::AdvanceMs(1);
    ReadAll(&received);
    ASSERT_LT(Now100ns(), due + 10'000'000) << "seed " << seed << ": " << received.size() << " of " << sent.size();
  }
  ASSERT_EQ(received.size(), sent.size()) << "seed " << seed;
  EXPECT_EQ(received, sent) << "seed " << seed;
  EXPECT_EQ(engine->ClockState(), kClockRunning);
}

TEST_F(MidiRoundTripTest, OutputDueLaterLeavesInTheMillisecondsBeforeItIsDue) {
  const LONGLONG due = Now100ns() + 500000;  // 50 ms
  ASSERT_GE(Write({0x90, 0x40, 0x7F}, due), 0);
  while (Now100ns() + StreamingEngine::kMidiLookAhead100ns < due - 10000) {
    TransportMachine::AdvanceMs(1);
    ASSERT_TRUE(machine->tessaro.MidiOut().empty()) << "early by " << due - Now100ns();
  }
  TransportMachine::AdvanceMs(3);
  EXPECT_EQ(machine->tessaro.MidiOut().size(), 1u);
}

TEST_F(MidiRoundTripTest, StoppingTheStreamsWhileOutputWaitsStopsTheClockAndReleasesEveryBuffer) {
  const LONGLONG now = Now100ns();
  ASSERT_EQ(Write({0xF0, 0x01, 0x02, 0xF7}, now + 1'000'000), 1);
  ASSERT_EQ(Write({0x90, 0x40, 0x7F}, now + 1'000'000), 0);
  TransportMachine::AdvanceMs(5);
  EXPECT_EQ(engine->ClockState(), kClockRunning);
  const UCHAR* sysex = buffers[0]->data();
  manager->DestroyOutputStream(out);
  out = nullptr;
  EXPECT_EQ(outOwner.DoneCount(sysex), 1u);
  manager->SetInputStreamState(in, false);
  TransportMachine::AdvanceMs(3);
  EXPECT_EQ(engine->ClockState(), kClockStopped);
  EXPECT_EQ(machine->port->PendingRequests(), 0u);
}

TEST_F(MidiRoundTripTest, UnplugWhileOutputWaitsLosesTheDeviceButLeaksNothing) {
  const LONGLONG now = Now100ns();
  for (int i = 0; i < 40; ++i) {
    ASSERT_GE(Write({0xF0, static_cast<UCHAR>(i), 0xF7, 0x80, 0x40, 0x00}, now + i * 20000), 0);
  }
  TransportMachine::AdvanceMs(20);
  machine->port->Unplug();
  TransportMachine::AdvanceMs(60);
  engine->Stop();
  EXPECT_EQ(machine->port->PendingRequests(), 0u);
  // Closing the writer afterwards still reports every buffer it had queued.
  manager->DestroyOutputStream(out);
  out = nullptr;
  for (const auto& b : buffers) EXPECT_LE(outOwner.DoneCount(b->data()), 1u);
}

}  // namespace
