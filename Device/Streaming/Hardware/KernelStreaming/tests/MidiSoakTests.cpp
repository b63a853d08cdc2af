// The MIDI path as a whole on the virtual Tessaro, with faults from a seed:
// two clients write to their virtual ports (whole messages, running status
// across writes, system-exclusive messages across writes, bursts that fill
// a queue) and a render pin writes to the device's own port while it stops
// and runs again at random; the device sends input to a client's READs and
// to a capture pin's frames at random times, read at random; now and then
// everything closes, the MIDI clock stops and a new configuration comes.
// At rest every byte a writer was told was taken reached the device, in
// order and nothing else; every refused write was answered as refused with
// its buffer as written; every message the device sent reached its reader
// or was counted as dropped; and no READ waits while its port has input.
//
// The run is in virtual milliseconds, one step each, each seed on a driver
// of its own: the soak "midi" (Soak.h), its fixed seeds 0.6 virtual seconds
// each.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "MidiClientProperties.h"
#include "MidiFilter.h"
#include "MidiTest.h"
#include "Soak.h"

namespace {

using Bytes = std::vector<UCHAR>;

constexpr ULONG kPinCable = 0;     // the device's own port: the render and capture pins
constexpr ULONG kClientInCable = 1;  // client input port 0
constexpr ULONG kCables = 3;       // output cables: the pin's, then client output ports 0 and 1

// A client writer on one virtual output port: what it sends next, kept
// until the driver takes it; what the device must receive from it.
struct SoakWriter {
  ULONG port = 0;
  UCHAR channel = 0;
  ULONG counter = 0;
  UCHAR runningStatus = 0;  // as the driver keeps it for the writer's stream
  bool inSysEx = false;
  struct Write {
    Bytes bytes;      // as written
    Bytes expected;   // as the device receives them (running status spelt out)
    UCHAR runningStatus;
    bool inSysEx;
  };
  std::optional<Write> next;  // refused so far, or not sent yet
  Bytes expected;             // taken bytes, as the device receives them
  struct Kept {
    UCHAR* buffer;
    UCHAR first;
  };
  // Buffers of writes taken and not handed back yet (first byte inverted):
  // each is let go once it is, so that a long run keeps no more of the
  // process's memory than the driver holds.
  std::vector<Kept> taken;

  bool Idle() const { return !next && !inSysEx; }

  Bytes Note() {
    const UCHAR n = static_cast<UCHAR>(counter & 0x7F);
    const UCHAR v = static_cast<UCHAR>((counter >> 7) & 0x7F);
    ++counter;
    return {static_cast<UCHAR>(0x90 | channel), n, v};
  }

  // Makes the next write, unless one waits; `finishing`: only what ends an
  // open system-exclusive message.
  void Plan(std::mt19937& random, bool finishing) {
    if (next || (finishing && !inSysEx)) return;
    Write w{{}, {}, runningStatus, inSysEx};
    const unsigned roll = random() % 100;
    if (inSysEx) {
      for (unsigned i = random() % 200 + 1; i > 0; --i) w.bytes.push_back(static_cast<UCHAR>(counter++ & 0x7F));
      if (finishing || roll < 40) {
        w.bytes.push_back(0xF7);
        w.inSysEx = false;
        w.runningStatus = 0;
      }
      w.expected = w.bytes;
    } else if (roll < 40 || (roll < 60 && runningStatus == 0)) {
      for (unsigned i = random() % 3 + 1; i > 0; --i) {
        const Bytes note = Note();
        w.bytes.insert(w.bytes.end(), note.begin(), note.end());
      }
      w.expected = w.bytes;
      w.runningStatus = w.bytes[0];
    } else if (roll < 60) {
      // Data bytes under the running status of an earlier write.
      for (unsigned i = random() % 3 + 1; i > 0; --i) {
        const Bytes note = Note();
        w.bytes.insert(w.bytes.end(), note.begin() + 1, note.end());
        w.expected.insert(w.expected.end(), {runningStatus, note[1], note[2]});
      }
    } else if (roll < 72) {
      w.bytes.push_back(0xF0);
      for (unsigned i = random() % 200; i > 0; --i) w.bytes.push_back(static_cast<UCHAR>(counter++ & 0x7F));
      w.inSysEx = true;
      if (random() % 3 == 0) {
        w.bytes.push_back(0xF7);
        w.inSysEx = false;
      }
      w.runningStatus = 0;
      w.expected = w.bytes;
    } else if (roll < 73) {
      PlanBurst(random);
      return;
    } else {
      return;
    }
    next = std::move(w);
  }
  // A burst of notes: at times more than the port's queue takes before the
  // device has taken the last one.
  void PlanBurst(std::mt19937& random) {
    Write w{{}, {}, 0, false};
    for (unsigned i = random() % 1700 + 300; i > 0; --i) {
      const Bytes note = Note();
      w.bytes.insert(w.bytes.end(), note.begin(), note.end());
    }
    w.expected = w.bytes;
    w.runningStatus = w.bytes[0];
    next = std::move(w);
  }
};

class MidiSoakTest : public MidiOpenFilterTest {
 protected:
  void TearDown() override {
    // The frames live in the process that goes with the driver.
    captures_.clear();
    spareCaptures_.clear();
    renderFrame_.reset();
    DriverTest::TearDown();
  }
  void SetUp() override {
    DriverTest::SetUp();
    OpenMidiFilter({{0, u"Tessaro"}, {-1, u"Virtual Out A"}, {-2, u"Virtual Out B"}},
                 {{0, u"Tessaro"}, {-1, u"Virtual In A"}});
  }

  void Run(unsigned seed, long long milliseconds);

  // --- The client session -----------------------------------------------------
  // The process's memory for requests, made once: every allocation of a
  // simulated process maps pages of its own.
  void MakeRequestMemory() {
    value_ = app_->New<ULONG>();
    writeData_ = app_->New<MidiWriteData>();
    read_.overlapped = app_->New<OVERLAPPED>();
    read_.result = app_->New<MidiReadResult>();
    read_.buffer = static_cast<UCHAR*>(app_->Allocate(64));
    read_.request = app_->New<MidiReadRequest>();
    renderFrame_ = std::make_unique<StreamFrame>(*app_, 64);
  }
  DWORD SetMidi(ULONG id, ULONG value) {
    *value_ = value;
    return app_->Property(control_, KSPROPSETID_DriverMidi, id, KSPROPERTY_TYPE_SET, value_, 4);
  }
  ULONG GetMidi(ULONG id) {
    *value_ = 0;
    app_->Property(control_, KSPROPSETID_DriverMidi, id, KSPROPERTY_TYPE_GET, value_, 4);
    return *value_;
  }
  void OpenClientPorts() {
    ASSERT_EQ(SetMidi(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 0), ERROR_SUCCESS);
    ASSERT_EQ(SetMidi(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 1), ERROR_SUCCESS);
    ASSERT_EQ(SetMidi(KSPROPERTY_DRIVERMIDI_OPEN_INPUT_PORT, 0), ERROR_SUCCESS);
  }
  // Sends the writer's next write; true when the driver took it.
  bool Send(SoakWriter& w, unsigned seed) {
    const SoakWriter::Write& write = *w.next;
    auto* buffer = static_cast<UCHAR*>(app_->Allocate(write.bytes.size()));
    if (buffer == nullptr) {
      ADD_FAILURE() << "seed " << seed << ": the process's memory ran out";
      return false;
    }
    std::memcpy(buffer, write.bytes.data(), write.bytes.size());
    *writeData_ = {w.port, 0, reinterpret_cast<ULONG64>(buffer), static_cast<ULONG>(write.bytes.size()), 0};
    const DWORD e = app_->Property(control_, KSPROPSETID_DriverMidi, KSPROPERTY_DRIVERMIDI_WRITE,
                                   KSPROPERTY_TYPE_SET, writeData_, sizeof(*writeData_));
    if (e != ERROR_SUCCESS) {
      EXPECT_TRUE(e == ERROR_NO_SYSTEM_RESOURCES || e == ERROR_GEN_FAILURE) << "seed " << seed << ": error " << e;
      EXPECT_EQ(buffer[0], write.bytes[0]) << "seed " << seed << ": a refused write's buffer was marked done";
      app_->Free(buffer);
      return false;
    }
    w.expected.insert(w.expected.end(), write.expected.begin(), write.expected.end());
    w.runningStatus = write.runningStatus;
    w.inSysEx = write.inSysEx;
    w.taken.push_back({buffer, write.bytes[0]});
    w.next.reset();
    return true;
  }
  // Lets go of the buffers handed back; true when none is left.
  bool AllHandedBack(SoakWriter& w) {
    std::erase_if(w.taken, [&](const SoakWriter::Kept& k) {
      if (k.buffer[0] != static_cast<UCHAR>(~k.first)) return false;
      app_->Free(k.buffer);
      return true;
    });
    return w.taken.empty();
  }

  // A READ on client input port 0, parked or answered.
  struct SoakRead {
    OVERLAPPED* overlapped = nullptr;
    MidiReadResult* result = nullptr;
    UCHAR* buffer = nullptr;
    MidiReadRequest* request = nullptr;
  };
  void IssueRead() {
    *read_.overlapped = {};
    read_.overlapped->hEvent = app_->CreateEvent(true);
    *read_.result = {};
    MidiReadRequest* request = read_.request;
    request->property = {{{KSPROPSETID_DriverMidi, KSPROPERTY_DRIVERMIDI_READ, KSPROPERTY_TYPE_GET}}};
    request->port = 0;
    request->buffer = reinterpret_cast<ULONG64>(read_.buffer);
    request->length = 64;
    const DWORD e = app_->IoControl(control_, IOCTL_KS_PROPERTY, request, sizeof(*request), read_.result,
                                    sizeof(MidiReadResult), nullptr, read_.overlapped);
    ASSERT_TRUE(e == ERROR_SUCCESS || e == ERROR_IO_PENDING) << e;
    readOut_ = true;
  }
  // Takes a READ that is done; true when there was one.
  bool TakeRead() {
    if (!readOut_ || !IsSignalled(*app_, read_.overlapped->hEvent)) return false;
    readOut_ = false;
    received_[kClientInCable].insert(received_[kClientInCable].end(), read_.buffer,
                                     read_.buffer + read_.result->bytes);
    app_->Close(read_.overlapped->hEvent);
    return true;
  }

  // --- The pins ---------------------------------------------------------------------
  HANDLE NewPin(ULONG id) {
    const KSDATAFORMAT format = MidiFormat();
    HANDLE pin = nullptr;
    EXPECT_EQ(app_->CreatePin(filter_, id, &format, &pin), ERROR_SUCCESS);
    return pin;
  }
  // Frames the capture pin fills; taken in order, and then used again.
  void TakeCaptured() {
    while (!captures_.empty() && captures_.front()->Done()) {
      StreamFrame& f = *captures_.front();
      if (f.DataUsed() > 8) {
        received_[kPinCable].insert(received_[kPinCable].end(), f.Data() + 8, f.Data() + f.DataUsed());
      }
      spareCaptures_.push_back(std::move(captures_.front()));
      captures_.erase(captures_.begin());
    }
  }
  void QueueCaptures(size_t count) {
    while (captures_.size() < count) {
      if (spareCaptures_.empty()) spareCaptures_.push_back(std::make_unique<StreamFrame>(*app_, 64));
      captures_.push_back(std::move(spareCaptures_.back()));
      spareCaptures_.pop_back();
      ASSERT_EQ(captures_.back()->Read(capture_), ERROR_IO_PENDING);
    }
  }

  // The device's messages that reached a reader or were dropped, all told.
  ULONGLONG InputAccounted() {
    return (received_[kPinCable].size() + received_[kClientInCable].size()) / 3 +
           (Adapter()->MidiPorts()->InputEventsDropped() - droppedBefore_);
  }

  HANDLE render_ = nullptr;
  HANDLE capture_ = nullptr;
  bool renderRuns_ = false;
  SoakRead read_;
  bool readOut_ = false;
  std::vector<std::unique_ptr<StreamFrame>> captures_;
  std::vector<std::unique_ptr<StreamFrame>> spareCaptures_;
  std::unique_ptr<StreamFrame> renderFrame_;
  ULONG* value_ = nullptr;
  MidiWriteData* writeData_ = nullptr;
  std::array<Bytes, 2> injected_;  // by input cable
  std::array<Bytes, 2> received_;
  ULONGLONG injectedCount_ = 0;
  ULONGLONG droppedBefore_ = 0;
};

void MidiSoakTest::Run(unsigned seed, long long milliseconds) {
  std::mt19937 random(seed);
  for (size_t cable = 0; cable < injected_.size(); ++cable) {
    injected_[cable].clear();
    received_[cable].clear();
  }
  injectedCount_ = 0;
  readOut_ = false;
  renderRuns_ = false;
  const auto chance = [&](unsigned inThousand) { return random() % 1000 < inThousand; };
  SoakWriter writers[2];
  for (ULONG n = 0; n < 2; ++n) {
    writers[n].port = n;
    writers[n].channel = static_cast<UCHAR>(n + 1);
  }
  Bytes pinExpected;
  ULONG pinCounter = 0;
  ULONG inCounter = 0;
  int readersAway = 0;  // milliseconds the readers read nothing more
  droppedBefore_ = Adapter()->MidiPorts()->InputEventsDropped();
  MakeRequestMemory();

  OpenClientPorts();
  render_ = NewPin(kMidiRenderPin);
  capture_ = NewPin(kMidiCapturePinKind2);
  ASSERT_TRUE(render_ && capture_);
  ASSERT_EQ(app_->SetState(render_, KSSTATE_RUN), ERROR_SUCCESS);
  renderRuns_ = true;
  ASSERT_EQ(app_->SetState(capture_, KSSTATE_RUN), ERROR_SUCCESS);
  IssueRead();

  // One millisecond of everything. `quiet`: no new input and no new
  // messages, only the ends of open ones.
  const auto step = [&](bool quiet) {
    for (SoakWriter& w : writers) {
      AllHandedBack(w);
      if (!quiet && w.Idle() && chance(15)) {
        // Two bursts back to back.
        w.PlanBurst(random);
        if (Send(w, seed)) w.PlanBurst(random);
      }
      for (int tries = 0; tries < 3 && chance(600); ++tries) {
        w.Plan(random, quiet);
        if (w.next && !Send(w, seed)) break;
      }
    }
    if (!quiet && renderRuns_ && chance(200)) {
      const Bytes note = {static_cast<UCHAR>(0x80 | (pinCounter % 16)), static_cast<UCHAR>(pinCounter & 0x7F),
                          static_cast<UCHAR>((pinCounter >> 7) & 0x7F)};
      ++pinCounter;
      const Bytes records = MusicRecords({{0, note}});
      StreamFrame& frame = *renderFrame_;
      std::memcpy(frame.Data(), records.data(), records.size());
      // The frame completes in its Process: the stream keeps no short message's bytes.
      if (frame.Write(render_, static_cast<ULONG>(records.size())) == ERROR_IO_PENDING) {
        ASSERT_TRUE(frame.Done()) << "seed " << seed;
        if (frame.Result(render_) == ERROR_SUCCESS) pinExpected.insert(pinExpected.end(), note.begin(), note.end());
      }
    }
    if (!quiet && chance(100)) {
      // Now and then a burst, more than a ring holds for a reader that does
      // not keep up.
      std::vector<std::array<UCHAR, 4>> packets;
      for (unsigned i = chance(60) ? random() % 400 + 100 : random() % 3 + 1; i > 0; --i) {
        const UCHAR cable = static_cast<UCHAR>(random() % 2);
        const std::array<UCHAR, 4> p = {static_cast<UCHAR>((cable << 4) | 0x9), static_cast<UCHAR>(0x90 | cable),
                                        static_cast<UCHAR>(inCounter & 0x7F),
                                        static_cast<UCHAR>((inCounter >> 7) & 0x7F)};
        ++inCounter;
        packets.push_back(p);
        injected_[cable].insert(injected_[cable].end(), p.begin() + 1, p.end());
        ++injectedCount_;
      }
      Tessaro().InjectMidiIn(packets);
    }
    // The readers drain at random, and now and then not for a while.
    TakeRead();
    TakeCaptured();
    if (readersAway > 0) {
      --readersAway;
    } else {
      if (!readOut_ && chance(500)) IssueRead();
      if (chance(300)) QueueCaptures(random() % 6 + 1);
      if (!quiet && chance(6)) readersAway = static_cast<int>(random() % 500 + 100);
    }
    AdvanceMs(1);
  };

  // Steps until `done` (asked every `every` steps), at most `limit` virtual
  // milliseconds; false when it never was.
  const auto settle = [&](auto done, int limit, int every = 1) {
    readersAway = 0;
    for (int ms = 1; ms <= limit; ++ms) {
      if (!readOut_) IssueRead();
      QueueCaptures(4);
      step(true);
      if (ms % every == 0 && done()) return true;
    }
    return false;
  };
  const auto outputSettled = [&] {
    return std::all_of(std::begin(writers), std::end(writers),
                       [&](SoakWriter& w) { return w.Idle() && AllHandedBack(w); });
  };
  const auto inputSettled = [&] { return InputAccounted() == injectedCount_; };

  for (long long ms = 0; ms < milliseconds && !HasFailure(); ++ms) {
    step(false);
    if (chance(5)) {
      // The render pin stops and runs again.
      ASSERT_EQ(app_->SetState(render_, KSSTATE_STOP), ERROR_SUCCESS);
      renderRuns_ = false;
      step(false);
      ASSERT_EQ(app_->SetState(render_, KSSTATE_RUN), ERROR_SUCCESS);
      renderRuns_ = true;
    }
    if (chance(4)) {
      // Everything closes, the clock stops and a new configuration comes.
      ASSERT_TRUE(settle([&] { return outputSettled() && inputSettled(); }, 5000))
          << "seed " << seed << ": the writers or readers never settled";
      if (!readOut_) IssueRead();
      ASSERT_EQ(SetMidi(KSPROPERTY_DRIVERMIDI_CLOSE_ALL_PORTS, 0), ERROR_SUCCESS);
      ASSERT_TRUE(TakeRead()) << "seed " << seed << ": a closed port's READ still waits";
      ASSERT_EQ(app_->SetState(render_, KSSTATE_STOP), ERROR_SUCCESS);
      ASSERT_EQ(app_->SetState(capture_, KSSTATE_STOP), ERROR_SUCCESS);
      TakeCaptured();
      UsbAudioDevice* device = Adapter()->Device();
      for (int wait = 0; wait < 200 && device->GetEngine().IsClockActive(); ++wait) AdvanceMs(1);
      ASSERT_FALSE(device->GetEngine().IsClockActive()) << "seed " << seed << ": the MIDI clock runs on";
      // Output ports opened before the new table and written after it are
      // refused, and closed, as a change the session heard of closes them.
      const bool openBefore = chance(500);
      if (openBefore) {
        ASSERT_EQ(SetMidi(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 0), ERROR_SUCCESS);
        ASSERT_EQ(SetMidi(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 1), ERROR_SUCCESS);
      }
      MidiConfiguration table = Adapter()->MidiPorts()->Configuration();
      table.key += 1;
      ASSERT_EQ(device->ApplyMidiConfiguration(table), S_OK) << "seed " << seed;
      if (openBefore) {
        for (SoakWriter& w : writers) {
          w.runningStatus = 0;
          w.next = SoakWriter::Write{w.Note(), {}, 0, false};
          EXPECT_FALSE(Send(w, seed)) << "seed " << seed << ": a write under the old table was taken";
          w.next.reset();
        }
        EXPECT_EQ(GetMidi(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_MASK), 0u) << "seed " << seed;
      }
      OpenClientPorts();
      for (SoakWriter& w : writers) w.runningStatus = 0;  // a new stream has none
      ASSERT_EQ(app_->SetState(render_, KSSTATE_RUN), ERROR_SUCCESS);
      ASSERT_EQ(app_->SetState(capture_, KSSTATE_RUN), ERROR_SUCCESS);
      IssueRead();
    }
  }
  if (HasFailure()) return;

  // At rest.
  ASSERT_TRUE(settle([&] { return outputSettled() && inputSettled(); }, 5000))
      << "seed " << seed << ": the writers or readers never settled";
  const std::vector<Bytes> expected = {pinExpected, writers[0].expected, writers[1].expected};
  settle([&] { return DeviceBytes(kCables) == expected; }, 5000, 100);
  const MidiRecord record{expected, DeviceBytes(kCables), injected_, received_,
                          Adapter()->MidiPorts()->InputEventsDropped() - droppedBefore_};
  for (const std::string& fault : MidiFaults(record)) ADD_FAILURE() << "seed " << seed << ": " << fault;
  if (!readOut_) IssueRead();
  EXPECT_FALSE(IsSignalled(*app_, read_.overlapped->hEvent) ||
               (GetMidi(KSPROPERTY_DRIVERMIDI_PENDING_INPUT_MASK) & 1) != 0)
      << "seed " << seed << ": a READ waits while its port has input";

  ASSERT_EQ(SetMidi(KSPROPERTY_DRIVERMIDI_CLOSE_ALL_PORTS, 0), ERROR_SUCCESS);
  TakeRead();
  for (HANDLE pin : {render_, capture_}) {
    EXPECT_EQ(app_->SetState(pin, KSSTATE_STOP), ERROR_SUCCESS);
    app_->Close(pin);
  }
  captures_.clear();
}

// The soak's checks fail on each fault of its kind planted in a sound record:
// three output cables as their writers were told, and input on two cables
// read in order, one message dropped and counted.
TEST(MidiSoakCheck, FailsOnEachPlantedFault) {
  const auto message = [](UCHAR cable, ULONG n) {
    return Bytes{static_cast<UCHAR>(0x90 | cable), static_cast<UCHAR>(n & 0x7F), static_cast<UCHAR>((n >> 7) & 0x7F)};
  };
  const auto messages = [&](UCHAR cable, ULONG count, ULONG skipped = ~0u) {
    Bytes bytes;
    for (ULONG n = 0; n < count; ++n) {
      if (n == skipped) continue;
      const Bytes m = message(cable, n);
      bytes.insert(bytes.end(), m.begin(), m.end());
    }
    return bytes;
  };
  MidiRecord sound;
  sound.told = {messages(0, 5), messages(1, 8), {0xF0, 1, 2, 3, 0xF7, 0x92, 4, 5}};
  sound.received = sound.told;
  sound.sent = {messages(0, 10), messages(1, 6)};
  sound.read = {messages(0, 10, 4), messages(1, 6)};
  sound.dropped = 1;
  ASSERT_TRUE(MidiFaults(sound).empty()) << MidiFaults(sound).front();

  // Message `n` of a cable's bytes.
  const auto at = [](Bytes& bytes, size_t n) { return bytes.begin() + static_cast<std::ptrdiff_t>(3 * n); };
  const struct {
    const char* what;
    std::function<void(MidiRecord&)> plant;
  } cases[] = {
      {"a byte the device never received", [](MidiRecord& r) { r.received[1].erase(r.received[1].begin() + 4); }},
      {"a byte doubled", [](MidiRecord& r) { r.received[1].insert(r.received[1].begin() + 4, r.received[1][4]); }},
      {"two bytes swapped", [](MidiRecord& r) { std::swap(r.received[2][2], r.received[2][3]); }},
      {"a byte no writer wrote", [](MidiRecord& r) { r.received[0].push_back(0x7F); }},
      {"the last message never received", [](MidiRecord& r) { r.received[0].resize(r.received[0].size() - 3); }},
      {"a cable with nothing received", [](MidiRecord& r) { r.received.pop_back(); }},
      {"an input message lost, not counted", [&](MidiRecord& r) { r.read[1].erase(at(r.read[1], 3), at(r.read[1], 4)); }},
      {"an input message read and counted as dropped", [](MidiRecord& r) { r.dropped = 2; }},
      {"an input message read twice",
       [&](MidiRecord& r) {
         r.read[0].insert(at(r.read[0], 3), at(r.read[0], 2), at(r.read[0], 3));
         r.dropped = 0;
       }},
      {"input messages read out of order", [&](MidiRecord& r) { std::swap_ranges(at(r.read[0], 5), at(r.read[0], 6), at(r.read[0], 6)); }},
      {"an input message read on the wrong cable",
       [&](MidiRecord& r) { std::copy(at(r.read[0], 0), at(r.read[0], 1), at(r.read[1], 2)); }},
      {"an input message read in part", [](MidiRecord& r) { r.read[1].pop_back(); }},
  };
  for (const auto& c : cases) {
    MidiRecord record = sound;
    c.plant(record);
    EXPECT_FALSE(MidiFaults(record).empty()) << c.what;
  }
}

TEST_F(MidiSoakTest, EveryByteTakenReachesTheDeviceInOrderAndEveryInputMessageIsReadOrCounted) {
  RunSeeds(SoakPlan::Of("midi", {11, 23, 37}, 0.6),
           [&](std::uint32_t seed, long long milliseconds) { Run(seed, milliseconds); });
}

}  // namespace
