// The MIDI path with its actors on threads of their own, meeting at random,
// on the machine's real time with two workers: two client writers on their
// virtual ports, a client reader, a render pin's writer and another thread
// that stops, pauses and runs that pin, a capture pin's reader, and the
// device sending input, while the machine's thread makes the MIDI IN
// transfers fail now and then (bus errors, a stalled endpoint). Beside them
// an audio client streams, stopping now and then, and its thread asks the
// engine to restart the device's stream, mostly while a MIDI IN recovery
// holds the engine (it stalls the MIDI IN endpoint and asks as the recovery
// resets the pipe): the restart's work item, on the other worker, finds the
// engine held. At rest every byte a writer was told was taken reached the
// device, in order and nothing else; every refusal was answered as one with
// its buffer as written; every message the device sent was read or counted
// as dropped; every restart asked was carried out (the device's stream
// began again and ran) once the engine was let go. Then the device is
// pulled out while they all go on: nothing hangs, and what reached the
// device is still what the writers were told, in order.
//
// The soak "midi-threads" (Soak.h): its fixed seeds 0.25 seconds each, each
// seed on a driver of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "MidiClientProperties.h"
#include "MidiFilter.h"
#include "MidiTest.h"
#include "Soak.h"
#include "TessaroDescriptors.h"

namespace {
namespace threaded {

using Bytes = std::vector<UCHAR>;
using SteadyClock = std::chrono::steady_clock;

constexpr ULONG kPinCable = 0;       // the device's own port: the render and capture pins
constexpr ULONG kClientInCable = 1;  // client input port 0
constexpr ULONG kCables = 3;         // output cables: the pin's, then client output ports 0 and 1
// How long any actor waits for the machine before it gives up (a hang): a
// READ or frame to come back, a thread to end, a writer for room (from its
// last write taken).
constexpr auto kHang = std::chrono::seconds(120);
// The device's stream runs once the audio client started it, and again
// once a restart asked of the engine was carried out, when the engine was
// let go: it is given up for lost only when it did not, this long after
// that, with the machine going on meanwhile (the device this many more MIDI
// reads, capture packets and MIDI OUT events), so that a busy machine is not
// taken for a lost restart; or when it did not after the limit, as a stream
// that no longer runs may be all that moved the device.
constexpr auto kRestartBound = std::chrono::seconds(3);
constexpr ULONGLONG kRestartProgress = 2000;
constexpr auto kRestartLimit = std::chrono::seconds(20);
// How long a MIDI IN recovery that meets the audio thread waits inside the
// engine for the restart to be asked and taken, and how long the audio
// thread waits for a recovery to come.
constexpr auto kMeetingWait = std::chrono::seconds(1);
constexpr auto kRecoveryWait = std::chrono::milliseconds(200);

void Pause(std::mt19937& random) { std::this_thread::sleep_for(std::chrono::microseconds(random() % 400)); }

class MidiSoakThreadTest : public MidiOpenFilterTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // Two workers: a work item can find the engine held by another.
    WinKernel::UseRealTime(2);
    OpenMidiFilter({{0, u"Tessaro"}, {-1, u"Virtual Out A"}, {-2, u"Virtual Out B"}},
                 {{0, u"Tessaro"}, {-1, u"Virtual In A"}});
  }

  void TearDown() override {
    MidiOpenFilterTest::TearDown();
    WinKernel::UseVirtualTime(WinKernel::KernelTest::kStartTime);
  }

  void Run(std::uint32_t seed, long long milliseconds);

  DWORD SetMidi(ULONG id, ULONG value) {
    auto* data = app_->New<ULONG>();
    if (data == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    *data = value;
    const DWORD e = app_->Property(control_, KSPROPSETID_DriverMidi, id, KSPROPERTY_TYPE_SET, data, 4);
    app_->Free(data);
    return e;
  }
  HANDLE NewPin(ULONG id) {
    const KSDATAFORMAT format = MidiFormat();
    HANDLE pin = nullptr;
    EXPECT_EQ(app_->CreatePin(filter_, id, &format, &pin), ERROR_SUCCESS);
    return pin;
  }
};

// One client writer on a virtual output port: whole messages, notes from
// a copy and system-exclusive messages the driver keeps until they are sent.
// A refused write is sent again later.
struct Writer {
  ULONG port = 0;
  UCHAR channel = 0;
  ULONG counter = 0;
  Bytes next;      // refused so far, or not sent yet
  Bytes expected;  // taken bytes, as the device must receive them
  struct Kept {
    UCHAR* buffer;
    UCHAR first;
  };
  // Buffers the driver took and has not handed back yet (first byte
  // inverted); each is let go once it is, so that a long run keeps no more
  // of the process's memory than the driver holds.
  std::vector<Kept> kept;
  int refusals = 0;

  // `sysex`: a system-exclusive message whatever the roll.
  void Plan(std::mt19937& random, bool sysex) {
    if (!next.empty()) return;
    const unsigned roll = random() % 100;
    if (!sysex && roll == 0) {
      // A burst of notes, at times more than the port's queue takes.
      for (unsigned i = random() % 1700 + 300; i > 0; --i) {
        next.insert(next.end(), {static_cast<UCHAR>(0x90 | channel), static_cast<UCHAR>(counter & 0x7F),
                                 static_cast<UCHAR>((counter >> 7) & 0x7F)});
        ++counter;
      }
    } else if (!sysex && roll < 70) {
      for (unsigned i = random() % 3 + 1; i > 0; --i) {
        next.insert(next.end(), {static_cast<UCHAR>(0x90 | channel), static_cast<UCHAR>(counter & 0x7F),
                                 static_cast<UCHAR>((counter >> 7) & 0x7F)});
        ++counter;
      }
    } else {
      next.push_back(0xF0);
      for (unsigned i = random() % 120; i > 0; --i) next.push_back(static_cast<UCHAR>(counter++ & 0x7F));
      next.push_back(0xF7);
    }
  }
};

// One restart of the device's stream that the audio thread asked of the
// engine, and how far the stream had come when the ask was let go: once
// carried out, or once its bound passed.
struct RestartAsk {
  LONG answer = kRequestNotStarted;  // RequestStreamState's
  bool inRecovery = false;           // asked while a MIDI IN recovery held the engine
  ULONG streamAtAsk = 0;             // the stream on the bus when asked (its first frame)
  ULONG stream = 0;                  // the stream on the bus when the ask was let go
  bool ran = false;                  // and whether that one ran
};

// A restart asked (queued, or covered by one queued and not begun yet) is
// carried out: the device's stream begins again and runs. The fault of an
// ask, for the failure message; empty when it was sound or nothing was asked.
std::string RestartFault(const RestartAsk& ask) {
  if (ask.answer != kRequestQueued && ask.answer != kRequestAlreadyPending) return {};
  const std::string when = ask.inRecovery ? " (asked while a MIDI IN recovery held the engine)" : "";
  if (ask.stream == ask.streamAtAsk) return "a restart asked was never carried out" + when;
  if (!ask.ran) return "the device's stream began again after a restart but never ran" + when;
  return {};
}

// The device's stream as the bus sees it on the capture endpoint, whose pipe
// every start of the stream resets: a stream is known by the first frame of
// its first transfer after the reset, and ran once its transfers were sent
// again, past the frames its first ones took.
struct BusStream {
  ULONG first = 0;
  bool ran = false;
};
constexpr ULONG kRunFrames = 32;  // more than the transfers of a start span
BusStream StreamOnTheBus(const UsbDevicePort& port) {
  const UsbEndpointStats stats = port.EndpointStats(VirtualTessaro::kCaptureEndpoint);
  if (stats.urbs == 0) return {};
  return {stats.firstStartFrame, stats.lastStartFrame - stats.firstStartFrame >= kRunFrames};
}

void MidiSoakThreadTest::Run(std::uint32_t seed, long long milliseconds) {
  std::mt19937 machineRandom(seed);
  const ULONGLONG droppedBefore = Adapter()->MidiPorts()->InputEventsDropped();
  ASSERT_EQ(SetMidi(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 0), ERROR_SUCCESS);
  ASSERT_EQ(SetMidi(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 1), ERROR_SUCCESS);
  ASSERT_EQ(SetMidi(KSPROPERTY_DRIVERMIDI_OPEN_INPUT_PORT, 0), ERROR_SUCCESS);
  HANDLE render = NewPin(kMidiRenderPin);
  HANDLE capture = NewPin(kMidiCapturePinKind2);
  ASSERT_TRUE(render && capture);
  ASSERT_EQ(app_->SetState(render, KSSTATE_RUN), ERROR_SUCCESS);
  ASSERT_EQ(app_->SetState(capture, KSSTATE_RUN), ERROR_SUCCESS);

  std::atomic<bool> writing{true};  // writers and the device make new messages
  std::atomic<bool> reading{true};  // readers go on
  std::atomic<bool> gone{false};    // the device was pulled out
  std::atomic<bool> hung{false};
  const auto giveUp = [&](const SteadyClock::time_point& since, const char* who) {
    if (SteadyClock::now() - since < kHang) return false;
    if (!hung.exchange(true)) ADD_FAILURE() << who << " waited for ever";
    return true;
  };
  // The process's memory ran out (the stand-in maps a file for each
  // allocation): every actor stops, as for a hang.
  const auto outOfMemory = [&](const char* who) {
    if (!hung.exchange(true)) ADD_FAILURE() << who << ": the process's memory ran out";
  };

  // --- Client writers ---------------------------------------------------------
  Writer writers[2];
  std::mutex writeMemory;  // the process's allocations, shared by the threads
  // Lets go of the writer's buffers handed back.
  const auto release = [&](Writer& w) {
    std::lock_guard lock(writeMemory);
    std::erase_if(w.kept, [&](const Writer::Kept& k) {
      if (k.buffer[0] != static_cast<UCHAR>(~k.first)) return false;
      app_->Free(k.buffer);
      return true;
    });
  };
  const auto send = [&](Writer& w) {
    UCHAR* buffer;
    MidiWriteData* data;
    {
      std::lock_guard lock(writeMemory);
      buffer = static_cast<UCHAR*>(app_->Allocate(w.next.size()));
      data = app_->New<MidiWriteData>();
      if (buffer == nullptr || data == nullptr) {
        app_->Free(buffer);
        app_->Free(data);
        outOfMemory("a writer");
        return false;
      }
    }
    std::memcpy(buffer, w.next.data(), w.next.size());
    *data = {w.port, 0, reinterpret_cast<ULONG64>(buffer), static_cast<ULONG>(w.next.size()), 0};
    const DWORD e = app_->Property(control_, KSPROPSETID_DriverMidi, KSPROPERTY_DRIVERMIDI_WRITE,
                                   KSPROPERTY_TYPE_SET, data, sizeof(*data));
    std::lock_guard lock(writeMemory);
    app_->Free(data);
    if (e != ERROR_SUCCESS) {
      // No configuration changes here: a refusal is for want of room (a full
      // queue, every slot held), to be sent again later.
      if (!gone) {
        EXPECT_EQ(e, static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
      }
      EXPECT_EQ(buffer[0], w.next[0]) << "a refused write's buffer was marked done";
      app_->Free(buffer);
      ++w.refusals;
      return false;
    }
    w.expected.insert(w.expected.end(), w.next.begin(), w.next.end());
    w.kept.push_back({buffer, w.next[0]});
    w.next.clear();
    return true;
  };
  const auto writer = [&](Writer& w, std::uint32_t actorSeed) {
    std::mt19937 random(actorSeed);
    SteadyClock::time_point since = SteadyClock::now();  // the last write taken
    int streak = 0;  // writes back to back: more than the port's slots hold
    while (!hung) {
      if (writing) {
        if (streak == 0 && random() % 60 == 0) streak = 24;
        w.Plan(random, streak > 0);
      } else if (w.next.empty() || gone) {
        break;
      }
      if (send(w)) since = SteadyClock::now();
      release(w);
      if (giveUp(since, "a writer")) break;
      if (streak > 0) {
        --streak;
      } else {
        Pause(random);
      }
    }
  };

  // --- The client reader --------------------------------------------------------
  Bytes clientRead;
  std::atomic<size_t> clientReadBytes{0};
  const auto reader = [&](std::uint32_t actorSeed) {
    std::mt19937 random(actorSeed);
    OVERLAPPED* overlapped;
    MidiReadResult* result;
    UCHAR* buffer;
    MidiReadRequest* request;
    {
      std::lock_guard lock(writeMemory);
      overlapped = app_->New<OVERLAPPED>();
      result = app_->New<MidiReadResult>();
      buffer = static_cast<UCHAR*>(app_->Allocate(64));
      request = app_->New<MidiReadRequest>();
      if (overlapped == nullptr || result == nullptr || buffer == nullptr || request == nullptr) {
        outOfMemory("the client reader");
        return;
      }
      overlapped->hEvent = app_->CreateEvent(true);
    }
    while (reading && !hung) {
      app_->Run([&] { ResetEvent(overlapped->hEvent); });
      *result = {};
      request->property = {{{KSPROPSETID_DriverMidi, KSPROPERTY_DRIVERMIDI_READ, KSPROPERTY_TYPE_GET}}};
      request->port = 0;
      request->buffer = reinterpret_cast<ULONG64>(buffer);
      request->length = 64;
      const DWORD e = app_->IoControl(control_, IOCTL_KS_PROPERTY, request, sizeof(*request), result,
                                      sizeof(MidiReadResult), nullptr, overlapped);
      if (e != ERROR_SUCCESS && e != ERROR_IO_PENDING) break;  // the port closed, the device went
      const SteadyClock::time_point since = SteadyClock::now();
      while (!IsSignalled(*app_, overlapped->hEvent)) {
        if (!reading) app_->Run([&] { CancelIoEx(control_, overlapped); });
        if (giveUp(since, "the client reader")) return;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      clientRead.insert(clientRead.end(), buffer, buffer + result->bytes);
      clientReadBytes = clientRead.size();
      // Now and then the reader is away for a while: its ring fills and drops.
      if (random() % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
      Pause(random);
    }
  };

  // --- The capture pin's reader ------------------------------------------------
  Bytes captured;
  std::atomic<size_t> capturedBytes{0};
  std::vector<std::unique_ptr<StreamFrame>> captureFrames;  // made under writeMemory
  const auto captureReader = [&](std::uint32_t actorSeed) {
    std::mt19937 random(actorSeed);
    std::vector<StreamFrame*> spare;
    std::vector<StreamFrame*> queued;
    const auto take = [&](StreamFrame* f) {
      if (f->DataUsed() > 8) captured.insert(captured.end(), f->Data() + 8, f->Data() + f->DataUsed());
      capturedBytes = captured.size();
      spare.push_back(f);
    };
    while (reading && !hung) {
      while (queued.size() < random() % 6 + 1) {
        if (spare.empty()) {
          std::lock_guard lock(writeMemory);
          captureFrames.push_back(std::make_unique<StreamFrame>(*app_, 64));
          spare.push_back(captureFrames.back().get());
        }
        StreamFrame* f = spare.back();
        spare.pop_back();
        if (f->Read(capture) != ERROR_IO_PENDING) {
          spare.push_back(f);
          break;
        }
        queued.push_back(f);
      }
      while (!queued.empty() && queued.front()->Done()) {
        take(queued.front());
        queued.erase(queued.begin());
      }
      Pause(random);
    }
    // The frames still out come back with the pin's stop.
    const SteadyClock::time_point since = SteadyClock::now();
    for (StreamFrame* f : queued) {
      while (!f->Done() && !giveUp(since, "the capture reader")) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      if (f->Done()) take(f);
    }
  };

  // --- The render pin: a writer and its state -------------------------------------
  Bytes pinExpected;
  std::atomic<bool> renderDone{false};
  const auto renderWriter = [&](std::uint32_t actorSeed) {
    std::mt19937 random(actorSeed);
    StreamFrame* frame;
    {
      std::lock_guard lock(writeMemory);
      frame = new StreamFrame(*app_, 64);
    }
    std::unique_ptr<StreamFrame> owned(frame);
    ULONG counter = 0;
    while (writing && !hung) {
      const Bytes note = {static_cast<UCHAR>(0x80 | (counter % 16)), static_cast<UCHAR>(counter & 0x7F),
                          static_cast<UCHAR>((counter >> 7) & 0x7F)};
      ++counter;
      const Bytes records = MusicRecords({{0, note}});
      std::memcpy(frame->Data(), records.data(), records.size());
      const DWORD e = frame->Write(render, static_cast<ULONG>(records.size()));
      DWORD result = e;
      if (e == ERROR_IO_PENDING) {
        // A paused pin keeps the frame until it runs or stops.
        const SteadyClock::time_point since = SteadyClock::now();
        while (!frame->Done() && !giveUp(since, "the render writer")) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (!frame->Done()) break;
        result = frame->Result(render);
      }
      // Played, or not at all: a stop fails a frame it never wrote.
      if (result == ERROR_SUCCESS) pinExpected.insert(pinExpected.end(), note.begin(), note.end());
      Pause(random);
    }
    renderDone = true;
  };
  const auto renderState = [&](std::uint32_t actorSeed) {
    std::mt19937 random(actorSeed);
    while (writing && !hung) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      const KSSTATE to = random() % 3 == 0 ? KSSTATE_STOP : KSSTATE_PAUSE;
      EXPECT_EQ(app_->SetState(render, to), ERROR_SUCCESS);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 1500));
      EXPECT_EQ(app_->SetState(render, KSSTATE_RUN), ERROR_SUCCESS);
    }
  };

  // --- The device's input ---------------------------------------------------------
  std::array<Bytes, 2> injected;
  ULONGLONG injectedCount = 0;
  const auto device = [&](std::uint32_t actorSeed) {
    std::mt19937 random(actorSeed);
    ULONG counter = 0;
    while (writing && !hung) {
      std::vector<std::array<UCHAR, 4>> packets;
      for (unsigned i = random() % 50 == 0 ? random() % 300 + 50 : random() % 3 + 1; i > 0; --i) {
        const UCHAR cable = static_cast<UCHAR>(random() % 2);
        const std::array<UCHAR, 4> p = {static_cast<UCHAR>((cable << 4) | 0x9), static_cast<UCHAR>(0x90 | cable),
                                        static_cast<UCHAR>(counter & 0x7F),
                                        static_cast<UCHAR>((counter >> 7) & 0x7F)};
        ++counter;
        packets.push_back(p);
        injected[cable].insert(injected[cable].end(), p.begin() + 1, p.end());
        ++injectedCount;
      }
      Tessaro().InjectMidiIn(packets);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    }
  };

  // --- Audio, and restarts of the device's stream -----------------------------------
  StreamingEngine& engine = Adapter()->Device()->GetEngine();
  // The observer goes before what it reads.
  struct Observer {
    MidiSoakThreadTest& test;
    ~Observer() { test.Tessaro().SetControlObserver(nullptr); }
  } observer{*this};
  // A MIDI IN recovery resets its pipe holding the engine: when the audio
  // thread waits for one, the recovery waits there (a bounded while) until
  // that thread asked for a restart and the restart's work item was taken
  // by the other worker.
  struct Meeting {
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false;    // the audio thread waits for a recovery
    bool holding = false;  // a recovery waits inside the engine
    bool asked = false;    // the restart was asked
  } meeting;
  Tessaro().SetControlObserver([&](const USB_DEFAULT_PIPE_SETUP_PACKET& setup) {
    if (setup.bRequest != USB_REQUEST_CLEAR_FEATURE || setup.wValue != USB_FEATURE_ENDPOINT_STALL ||
        setup.wIndex != VirtualTessaro::kMidiInEndpoint) {
      return;
    }
    std::unique_lock lock(meeting.lock);
    if (!meeting.armed) return;
    meeting.armed = false;
    meeting.holding = true;
    meeting.changed.notify_all();
    meeting.changed.wait_for(lock, kMeetingWait, [&] { return meeting.asked; });
    lock.unlock();
    const SteadyClock::time_point since = SteadyClock::now();
    while (WinKernel::WorkItemsQueued() != 0 && SteadyClock::now() - since < kMeetingWait) std::this_thread::yield();
    lock.lock();
    meeting.holding = false;
    meeting.changed.notify_all();
  });
  const auto machineProgress = [&] {
    const VirtualTessaro::Stats stats = Tessaro().GetStats();
    return stats.midiReads + stats.inPackets + stats.midiOutEvents;
  };
  // Waits for the stream on the bus until `done` holds for it (true), or
  // until the bound passed (false); `seen` is the stream last seen.
  const auto awaitStream = [&](const std::function<bool(const BusStream&)>& done, BusStream* seen) {
    const SteadyClock::time_point since = SteadyClock::now();
    const ULONGLONG from = machineProgress();
    for (;;) {
      *seen = StreamOnTheBus(*Port());
      if (done(*seen)) return true;
      const auto waited = SteadyClock::now() - since;
      if (hung || waited >= kRestartLimit ||
          (waited >= kRestartBound && machineProgress() - from >= kRestartProgress)) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  // The audio thread's, read once it ended.
  std::vector<RestartAsk> asks;
  std::string audioFault;
  const auto audio = [&](std::uint32_t actorSeed) {
    std::mt19937 random(actorSeed);
    bool streaming = false;
    while (writing && !hung) {
      if (!streaming) {
        StartStreaming();
        streaming = true;
      }
      BusStream now;
      if (!awaitStream([](const BusStream& stream) { return stream.ran; }, &now)) {
        audioFault = "the device's stream did not run after the audio client started it";
        break;
      }
      if (random() % 8 == 0) {
        StopStreaming();
        streaming = false;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        continue;
      }
      // Mostly while a recovery holds the engine: the endpoint stalls, and
      // the recovery that follows waits for the ask when it resets the pipe.
      RestartAsk ask;
      ask.inRecovery = random() % 4 != 0;
      std::unique_lock lock(meeting.lock);
      if (ask.inRecovery) {
        meeting.armed = true;
        meeting.asked = false;
        Tessaro().HaltEndpoint(VirtualTessaro::kMidiInEndpoint);
        meeting.changed.wait_for(lock, kRecoveryWait, [&] { return meeting.holding; });
        meeting.armed = false;
        ask.inRecovery = meeting.holding;
      }
      ask.streamAtAsk = StreamOnTheBus(*Port()).first;
      KIRQL irql;
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      ask.answer = engine.RequestStreamState(kStreamRestart, false);
      KeLowerIrql(irql);
      meeting.asked = true;
      meeting.changed.notify_all();
      meeting.changed.wait_for(lock, 2 * kMeetingWait, [&] { return !meeting.holding; });
      lock.unlock();
      // The engine let go: the restart is carried out, or lost.
      awaitStream([&](const BusStream& stream) { return stream.first != ask.streamAtAsk && stream.ran; }, &now);
      ask.stream = now.first;
      ask.ran = now.ran;
      asks.push_back(ask);
      // A lost restart is told at rest; the stream is not asked again.
      if (!RestartFault(ask).empty()) break;
      Pause(random);
    }
    if (streaming) StopStreaming();
  };

  std::uint32_t actor = seed * 16;
  writers[0].port = 0;
  writers[0].channel = 1;
  writers[1].port = 1;
  writers[1].channel = 2;
  std::thread writersAndDevice[] = {
      std::thread(writer, std::ref(writers[0]), actor + 1), std::thread(writer, std::ref(writers[1]), actor + 2),
      std::thread(renderWriter, actor + 3), std::thread(renderState, actor + 4), std::thread(device, actor + 5),
      std::thread(audio, actor + 8)};
  std::thread readers[] = {std::thread(reader, actor + 6), std::thread(captureReader, actor + 7)};
  actor += 8;

  // The machine: failures of the MIDI IN transfers now and then, a
  // millisecond of its time a step.
  const auto chance = [&](unsigned inThousand) { return machineRandom() % 1000 < inThousand; };
  const Clock::Time begun = Clock::Now();
  for (long long ms = 0; ms < milliseconds && !hung; ++ms) {
    if (chance(20)) {
      static constexpr USBD_STATUS kBusErrors[] = {USBD_STATUS_XACT_ERROR, USBD_STATUS_CRC,
                                                   USBD_STATUS_INSUFFICIENT_RESOURCES};
      Tessaro().FailMidiReads(machineRandom() % 3 + 1, kBusErrors[machineRandom() % 3]);
    }
    if (chance(5)) Tessaro().HaltEndpoint(VirtualTessaro::kMidiInEndpoint);
    Clock::SleepUntil(begun + (ms + 1) * Clock::kMillisecond);
  }

  // Joins an actor while time goes on: it may wait for what only time brings.
  const auto JoinWhileTimeGoes = [&](std::thread& t, const char* who) {
    std::atomic<bool> finished{false};
    std::thread joiner([&] {
      t.join();
      finished = true;
    });
    const SteadyClock::time_point since = SteadyClock::now();
    while (!finished && !giveUp(since, who)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    joiner.join();
  };

  // At rest: no new messages; the writers send what they hold, the readers
  // read what came.
  writing = false;
  // Waits until `done` (asked every `every` ms): at least 3 seconds of the
  // machine's time, and on for as long as `progress` changes within 10
  // seconds. Then the checks below say what is missing.
  const auto settle = [&](const std::function<bool()>& done, const std::function<ULONGLONG()>& progress,
                          int every = 1) {
    const Clock::Time from = Clock::Now();
    SteadyClock::time_point changed = SteadyClock::now();
    ULONGLONG last = progress();
    while (!hung) {
      if (done()) return;
      if (const ULONGLONG now = progress(); now != last) {
        last = now;
        changed = SteadyClock::now();
      } else if (Clock::Now() - from >= 3 * Clock::kSecond && SteadyClock::now() - changed > std::chrono::seconds(10)) {
        return;
      }
      Clock::SleepUntil(Clock::Now() + every * Clock::kMillisecond);
    }
  };
  settle([&] { return renderDone.load(); }, [] { return 0; });
  for (std::thread& t : writersAndDevice) JoinWhileTimeGoes(t, "a writer's end");  // room comes with time
  EXPECT_EQ(app_->SetState(render, KSSTATE_RUN), ERROR_SUCCESS);
  const auto inputAccounted = [&] {
    return (clientReadBytes.load() + capturedBytes.load()) / 3 +
           (Adapter()->MidiPorts()->InputEventsDropped() - droppedBefore);
  };
  const auto handedBack = [&] {
    for (Writer& w : writers) {
      release(w);
      if (!w.kept.empty()) return false;
    }
    return true;
  };
  const std::vector<Bytes> expected = {pinExpected, writers[0].expected, writers[1].expected};
  const auto sentOut = [&] { return Tessaro().GetStats().midiOutEvents; };
  settle([&] { return handedBack() && DeviceBytes(kCables) == expected; }, sentOut, 50);
  const auto readIn = [&] { return Tessaro().GetStats().midiInEvents; };
  settle([&] { return readIn() == injectedCount; }, readIn);
  EXPECT_EQ(readIn(), injectedCount) << "the device's input was not all read";
  settle([&] { return inputAccounted() == injectedCount; }, inputAccounted);
  reading = false;
  EXPECT_EQ(app_->SetState(capture, KSSTATE_STOP), ERROR_SUCCESS);
  for (std::thread& t : readers) JoinWhileTimeGoes(t, "a reader's end");
  if (hung) return;

  std::array<Bytes, 2> read;
  read[kPinCable] = captured;
  read[kClientInCable] = clientRead;
  const MidiRecord record{expected, DeviceBytes(kCables), injected, read,
                          Adapter()->MidiPorts()->InputEventsDropped() - droppedBefore};
  for (const std::string& fault : MidiFaults(record)) ADD_FAILURE() << fault;
  EXPECT_TRUE(handedBack()) << "a taken buffer was never handed back";
  EXPECT_EQ(engine.Transport().MidiInLost(), 0u) << "MIDI input was given up";
  EXPECT_EQ(audioFault, "");
  size_t inRecovery = 0;
  for (const RestartAsk& ask : asks) {
    if (const std::string fault = RestartFault(ask); !fault.empty()) ADD_FAILURE() << fault;
    inRecovery += ask.inRecovery ? 1 : 0;
  }
  std::printf("[midi-threads] seed %u: %zu restarts asked, %zu while a MIDI IN recovery held the engine\n", seed,
              asks.size(), inRecovery);

  // The device goes while the writers write: nothing hangs, and what reached
  // the device is still the start of what they were told was taken.
  writing = true;
  for (Writer& w : writers) w.next.clear();
  std::thread late[] = {std::thread(writer, std::ref(writers[0]), actor + 1),
                        std::thread(writer, std::ref(writers[1]), actor + 2)};
  Clock::SleepUntil(Clock::Now() + static_cast<Clock::Time>(machineRandom() % 50) * Clock::kMillisecond);
  gone = true;
  UnplugTessaroSurprise();
  writing = false;
  for (std::thread& t : late) JoinWhileTimeGoes(t, "a writer after the removal");
  const std::vector<Bytes> after = DeviceBytes(kCables);
  for (ULONG cable = 1; cable < kCables; ++cable) {
    EXPECT_EQ(MidiFaultAfterRemoval(writers[cable - 1].expected, after[cable]), "")
        << "cable " << cable << " after the removal";
  }
  for (HANDLE pin : {render, capture}) {
    app_->SetState(pin, KSSTATE_STOP);
    app_->Close(pin);
  }
}

// What reached the device after it went must be the start of what the
// writers were told was taken: the check passes a start and fails on each
// fault planted in it. The checks at rest are the "midi" soak's (MidiFaults).
TEST(MidiThreadSoakCheck, AfterTheRemovalFailsOnEachPlantedFault) {
  Bytes told;
  for (UCHAR n = 0; n < 10; ++n) told.insert(told.end(), {0x91, n, static_cast<UCHAR>(n + 1)});
  for (const size_t reached : {size_t{0}, size_t{1}, size_t{12}, told.size()}) {
    EXPECT_EQ(MidiFaultAfterRemoval(told, Bytes(told.begin(), told.begin() + static_cast<std::ptrdiff_t>(reached))), "")
        << reached << " bytes reached";
  }
  // (what, the bytes of what was told it starts from, the fault planted)
  const struct {
    const char* what;
    size_t from;
    std::function<void(Bytes&)> plant;
  } cases[] = {
      {"a byte lost in the middle", 20, [](Bytes& b) { b.erase(b.begin() + 7); }},
      {"a byte doubled", 20, [](Bytes& b) { b.insert(b.begin() + 7, b[7]); }},
      {"two bytes swapped", 20, [](Bytes& b) { std::swap(b[7], b[8]); }},
      {"a byte no writer wrote", 20, [](Bytes& b) { b[4] = 0x7F; }},
      {"a byte past all that was taken", told.size(), [](Bytes& b) { b.push_back(0x91); }},
  };
  for (const auto& c : cases) {
    Bytes reached(told.begin(), told.begin() + static_cast<std::ptrdiff_t>(c.from));
    c.plant(reached);
    EXPECT_NE(MidiFaultAfterRemoval(told, reached), "") << c.what;
  }
}

// A restart asked must be carried out: the check passes a restart that was,
// and an ask the engine did not take, and fails on each fault planted in
// what the device's stream did after an ask.
TEST(MidiThreadSoakCheck, RestartsFailOnEachPlantedFault) {
  // (what, the ask's answer, the stream on the bus when it was let go and
  // whether it ran; the stream when asked began at frame 1000)
  const struct {
    const char* what;
    LONG answer;
    ULONG stream;
    bool ran;
    bool fault;
  } cases[] = {
      {"carried out: the stream began again and ran", kRequestQueued, 1200, true, false},
      {"covered by a restart queued before it", kRequestAlreadyPending, 1200, true, false},
      {"not taken: the engine was not started", kRequestNotStarted, 1000, true, false},
      {"not taken: nothing streamed", kRequestNothingToDo, 1000, true, false},
      {"a restart queued and never carried out", kRequestQueued, 1000, true, true},
      {"a restart left pending and never carried out", kRequestAlreadyPending, 1000, true, true},
      {"the stream began again and never ran", kRequestQueued, 1200, false, true},
  };
  for (const auto& c : cases) {
    for (const bool inRecovery : {false, true}) {
      RestartAsk ask;
      ask.answer = c.answer;
      ask.inRecovery = inRecovery;
      ask.streamAtAsk = 1000;
      ask.stream = c.stream;
      ask.ran = c.ran;
      const std::string fault = RestartFault(ask);
      EXPECT_EQ(!fault.empty(), c.fault) << c.what << (inRecovery ? ", in a recovery" : "") << ": " << fault;
      if (c.fault && inRecovery) {
        EXPECT_NE(fault.find("recovery"), std::string::npos) << c.what;
      }
    }
  }
}

TEST_F(MidiSoakThreadTest, ActorsOnThreadsOfTheirOwnLoseNothingAndReportEveryRefusal) {
  RunSeeds(SoakPlan::Of("midi-threads", {5, 41, 20261215}, 0.25),
           [&](std::uint32_t seed, long long milliseconds) { Run(seed, milliseconds); });
}

}  // namespace threaded
}  // namespace
