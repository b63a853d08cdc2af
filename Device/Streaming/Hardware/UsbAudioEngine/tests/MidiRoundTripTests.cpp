// MIDI from a client output stream through the router, the engine's clock,
// the bulk OUT pipe, the virtual Tessaro's loopback, the bulk IN pipe and the
// port manager into a client input stream; and stop and unplug while output
// waits.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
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
  static constexpr ULONG kPorts = 3;  // cables the loopback sends back as they came

  void SetUp() override {
    TransportTest::SetUp();
    engine = std::make_unique<StreamingEngine>();
    engine->SetAdapterLink(&machine->link);
    ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
    // The engine's own MIDI router, with a queue per port; the port manager
    // on it gets the engine's MIDI input.
    ASSERT_EQ(engine->CreateMidiRouter(kPorts), STATUS_SUCCESS);
    router = engine->GetMidiRouter();
    manager = std::make_unique<MidiPortManager>(router, engine.get());
    MidiConfiguration config{};
    config.key = kKey;
    config.deviceToHost.count = kPorts;
    config.hostToDevice.count = kPorts;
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
    for (MidiOutPortStream* s : moreOutputs) manager->DestroyOutputStream(s);
    for (MidiInPortStream* s : moreInputs) manager->DestroyInputStream(s);
    moreOutputs.clear();
    moreInputs.clear();
    if (out) manager->DestroyOutputStream(out);
    if (in) manager->DestroyInputStream(in);
    out = nullptr;
    in = nullptr;
    engine->Stop();
    WinKernel::RunPending();
    manager.reset();
    engine.reset();
  }
  static LONGLONG Now100ns() {
    LARGE_INTEGER frequency;
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    return counter.QuadPart / frequency.QuadPart * 10'000'000LL +
           counter.QuadPart % frequency.QuadPart * 10'000'000LL / frequency.QuadPart;
  }
  HRESULT Write(Bytes bytes, LONGLONG due, MidiOutPortStream* writer = nullptr) {
    buffers.push_back(std::make_unique<Bytes>(std::move(bytes)));
    const Bytes& b = *buffers.back();
    return (writer != nullptr ? writer : out)->Write(due, b.data(), static_cast<ULONG>(b.size()));
  }
  // Reads everything readable, appending the bytes; checks time-stamp order.
  void ReadAll(Bytes* received, MidiInPortStream* reader = nullptr, ULONGLONG* last = nullptr) {
    reader = reader != nullptr ? reader : in;
    last = last != nullptr ? last : &lastTimestamp;
    UCHAR b[64];
    ULONGLONG t;
    bool isShort;
    while (reader->HasPendingEvent()) {
      const HRESULT n = reader->ReadEvent(&t, b, sizeof b, &isShort);
      ASSERT_GT(n, 0);
      ASSERT_GE(t, *last);
      *last = t;
      received->insert(received->end(), b, b + n);
    }
  }
  MidiOutPortStream* OpenOutput(ULONG port) {
    MidiOutPortStream* s = manager->CreateOutputStream(&outOwner, port);
    if (s != nullptr) moreOutputs.push_back(s);
    return s;
  }
  MidiInPortStream* OpenInput(ULONG port) {
    MidiInPortStream* s = manager->CreateInputStream(&inOwner, port);
    if (s != nullptr) {
      moreInputs.push_back(s);
      manager->SetInputStreamState(s, true);
    }
    return s;
  }

  std::unique_ptr<StreamingEngine> engine;
  MidiRouter* router = nullptr;  // the engine's
  std::unique_ptr<MidiPortManager> manager;
  RecordingMidiOutOwner outOwner;
  RecordingMidiInOwner inOwner;
  MidiOutPortStream* out = nullptr;
  MidiInPortStream* in = nullptr;
  std::vector<MidiOutPortStream*> moreOutputs;
  std::vector<MidiInPortStream*> moreInputs;
  std::vector<std::unique_ptr<Bytes>> buffers;
  ULONGLONG lastTimestamp = 0;
};

// One write and what it must bring back: its bytes other than real time, with
// running status expanded, and its real-time bytes, which may overtake the
// system-exclusive packets of earlier writes but keep their own order.
struct LoopedWrite {
  Bytes bytes;
  Bytes message;
  Bytes realTime;
};

LoopedWrite RandomWrite(std::mt19937& random, int i) {
  auto data = [&] { return static_cast<UCHAR>(random() & 0x7F); };
  const UCHAR rt = (random() & 1) != 0 ? 0xF8 : 0xFE;
  LoopedWrite w;
  switch (random() % 7) {
    case 0:  // a note with a real-time byte inside it
      w.bytes = {static_cast<UCHAR>(0x90 | (i & 15)), data(), rt, 0x64};
      w.message = {w.bytes[0], w.bytes[1], 0x64};
      w.realTime = {rt};
      break;
    case 1: {  // a controller, then one more by running status
      const UCHAR status = static_cast<UCHAR>(0xB0 | (i & 15));
      const UCHAR a = data(), b = data(), c = data();
      w.bytes = {status, 0x07, a, b, c};
      w.message = {status, 0x07, a, status, b, c};
      break;
    }
    case 2:
      w.bytes = {0xC3, data()};
      w.message = w.bytes;
      break;
    case 3: {  // system exclusive of 2 to 1000 bytes, real-time bytes inside
      const size_t size = 2 + random() % 999;
      w.bytes.push_back(0xF0);
      w.message.push_back(0xF0);
      while (w.message.size() + 1 < size) {
        if (random() % 50 == 0) {
          w.bytes.push_back(rt);
          w.realTime.push_back(rt);
        }
        const UCHAR d = data();
        w.bytes.push_back(d);
        w.message.push_back(d);
      }
      w.bytes.push_back(0xF7);
      w.message.push_back(0xF7);
      break;
    }
    case 4:
      w.bytes = {rt};
      w.realTime = {rt};
      break;
    case 5:
      w.bytes = {0xF2, data(), data()};
      w.message = w.bytes;
      break;
    default:
      w.bytes = {0xE0, data(), data()};
      w.message = w.bytes;
      break;
  }
  return w;
}

void SplitRealTime(const Bytes& received, Bytes* message, Bytes* realTime) {
  for (UCHAR b : received) (b >= 0xF8 ? realTime : message)->push_back(b);
}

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

// Four writers on three ports (two on port 0), four readers (two on port 0,
// none on port 2): every reader gets its port's messages byte-exact in the
// order of their time stamps, with time stamps that never go back.
TEST_F(MidiRoundTripTest, SeveralPortsAndStreamsAtOnceEachReaderGetsItsPortWhole) {
  const unsigned seed = 4417;
  std::mt19937 random(seed);
  struct Writer {
    MidiOutPortStream* stream;
    ULONG port;
  };
  const std::vector<Writer> writers = {{out, 0}, {OpenOutput(0), 0}, {OpenOutput(1), 1}, {OpenOutput(2), 2}};
  struct Reader {
    MidiInPortStream* stream;
    ULONG port;
    Bytes received;
    ULONGLONG last = 0;
  };
  std::vector<Reader> readers = {{in, 0, {}}, {OpenInput(0), 0, {}}, {OpenInput(1), 1, {}}};
  for (const Writer& w : writers) ASSERT_NE(w.stream, nullptr);
  for (const Reader& r : readers) ASSERT_NE(r.stream, nullptr);

  // Each writer every 4 ms, the writers 1 ms apart: one write due a millisecond.
  struct Planned {
    size_t writer;
    LONGLONG due;
    LoopedWrite write;
  };
  std::vector<Planned> plan;
  const LONGLONG start = Now100ns() + 30000;
  for (int i = 0; i < 1200; ++i) {
    plan.push_back({static_cast<size_t>(i % 4), start + i * 10000LL, RandomWrite(random, i)});
  }
  std::vector<Bytes> message(kPorts), realTime(kPorts);
  for (const Planned& p : plan) {
    const ULONG port = writers[p.writer].port;
    message[port].insert(message[port].end(), p.write.message.begin(), p.write.message.end());
    realTime[port].insert(realTime[port].end(), p.write.realTime.begin(), p.write.realTime.end());
  }
  auto done = [&] {
    for (const Reader& r : readers) {
      if (r.received.size() < message[r.port].size() + realTime[r.port].size()) return false;
    }
    return true;
  };
  std::vector<const UCHAR*> referenced;  // buffers the writers must keep until told
  size_t next = 0;
  while (next < plan.size() || !done()) {
    while (next < plan.size() && plan[next].due < Now100ns() + 200000) {
      const Planned& p = plan[next];
      const HRESULT result = Write(p.write.bytes, p.due, writers[p.writer].stream);
      ASSERT_GE(result, 0) << "seed " << seed << " write " << next;
      if (result == 1) referenced.push_back(buffers.back()->data());
      ++next;
    }
    TransportMachine::AdvanceMs(1);
    for (Reader& r : readers) ReadAll(&r.received, r.stream, &r.last);
    ASSERT_LT(Now100ns(), plan.back().due + 20'000'000) << "seed " << seed;
  }
  for (size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE("reader " + std::to_string(i) + ", seed " + std::to_string(seed));
    Bytes gotMessage, gotRealTime;
    SplitRealTime(readers[i].received, &gotMessage, &gotRealTime);
    EXPECT_EQ(gotMessage, message[readers[i].port]);
    EXPECT_EQ(gotRealTime, realTime[readers[i].port]);
  }
  EXPECT_FALSE(referenced.empty());
  for (const UCHAR* b : referenced) EXPECT_EQ(outOwner.DoneCount(b), 1u);
  // Port 2 has no reader: its output still reaches the device.
  size_t onPort2 = 0;
  for (const auto& packet : machine->tessaro.MidiOut()) onPort2 += (packet[0] >> 4) == 2 ? 1 : 0;
  EXPECT_GT(onPort2, 0u);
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
  for (const auto& b : buffers) EXPECT_EQ(outOwner.DoneCount(b->data()), 1u);
}

}  // namespace
