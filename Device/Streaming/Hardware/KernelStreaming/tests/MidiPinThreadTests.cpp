// A capture pin whose input arrives on a thread of its own while its fills
// run on the machine's: every message lands in a frame or is counted as
// dropped, none waits in the stream with frames waiting and no fill coming.
// The MIDI pins with a Process or a fill held on a thread of its own while
// the pin is paused or stopped on another, as on a multiprocessor: the state
// change waits for them, so that nothing touches the port stream after it is
// destroyed (the sanitizers watch), no write starts a paused pin's stream
// again and no event left queued refers to a frame the stop completed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MidiFilter.h"
#include "MidiPin.h"
#include "MidiTest.h"
#include "WorkItem.h"

namespace {

using Bytes = std::vector<UCHAR>;

// What the pin's test hook does: holds the first thread that reaches
// `holdAt` until released (or, when `act` is set, runs it there instead),
// and notes a state change that waits.
struct PinThreadHold {
  MidiPin::TestPoint holdAt = MidiPin::TestPoint::kWriteEventHasStream;
  std::function<void()> act;
  std::atomic<int> arrivals{0};
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::atomic<bool> stateChangeWaited{false};
};
PinThreadHold* pinThreadHold = nullptr;

void HoldPinThread(MidiPin::TestPoint point, MidiPin*) {
  PinThreadHold& hold = *pinThreadHold;
  if (point == MidiPin::TestPoint::kStateChangeWaits) {
    hold.stateChangeWaited = true;
    return;
  }
  if (point != hold.holdAt || hold.arrivals.fetch_add(1) != 0) return;
  if (hold.act) {
    hold.act();
    hold.held = true;
    return;
  }
  hold.held = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!hold.release.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

// What the input stream's push hook runs, once, on the delivering thread.
std::function<void()> beforeInputRingPush;
void RunBeforeInputRingPush(MidiInPortStream*) {
  if (std::function<void()> act = std::exchange(beforeInputRingPush, nullptr); act) act();
}

// Waits for `done` with a deadline; false when it passed.
template <typename Done>
bool AwaitPinThread(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class MidiPinThreadTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    LoadDriver(&DriverEntry, u"Tessaro");
    PlugTessaro();
    app_ = &NewProcess(64);
    filter_ = app_->Open(FilterPath(KSCATEGORY_AUDIO, u"TESSARO"));
    ASSERT_NE(filter_, INVALID_HANDLE_VALUE);
    pinThreadHold = &hold_;
    MidiPin::SetTestHook(&HoldPinThread);
  }
  void TakeNoHold() { hold_.arrivals = 1; }
  void TearDown() override {
    hold_.release = true;
    MidiPin::SetTestHook(nullptr);
    MidiInPortStream::SetPushTestHook(nullptr);
    beforeInputRingPush = nullptr;
    pinThreadHold = nullptr;
    DriverTest::TearDown();
  }

  HANDLE NewPin(ULONG id) {
    const KSDATAFORMAT format = MidiFormat();
    HANDLE pin = nullptr;
    EXPECT_EQ(app_->CreatePin(filter_, id, &format, &pin), ERROR_SUCCESS);
    return pin;
  }

  // Writes `records` to the running render pin in a frame, from a thread of
  // its own whose Process is held inside WriteEvent; returns that thread.
  std::thread HeldRenderWrite(HANDLE render, StreamFrame& frame, const Bytes& records) {
    std::memcpy(frame.Data(), records.data(), records.size());
    hold_.holdAt = MidiPin::TestPoint::kWriteEventHasStream;
    std::thread writer([&frame, render, size = static_cast<ULONG>(records.size())] {
      EXPECT_EQ(frame.Write(render, size), ERROR_IO_PENDING);
    });
    EXPECT_TRUE(AwaitPinThread([&] { return hold_.held.load(); })) << "the Process never wrote";
    return writer;
  }

  // Takes `pin` to `state` on a thread of its own while the held thread
  // waits; lets it go once the change either waits for it or is over. True
  // when the change was over while the held thread still held the stream.
  bool ChangeStateWhileHeld(HANDLE pin, KSSTATE state, std::thread& held) {
    std::atomic<bool> stopped{false};
    DWORD result = ERROR_GEN_FAILURE;
    std::thread stopper([&] {
      result = app_->SetState(pin, state);
      stopped = true;
    });
    EXPECT_TRUE(AwaitPinThread([&] { return stopped.load() || hold_.stateChangeWaited.load(); }))
        << "the state change neither ended nor waited";
    const bool overWhileHeld = stopped.load();
    hold_.release = true;
    held.join();
    stopper.join();
    EXPECT_EQ(result, ERROR_SUCCESS);
    return overWhileHeld;
  }

  // Runs the machine until the capture `frame` is done, for 100 virtual ms
  // at most; true when it then holds the note-on of `note`.
  bool FilledWithNote(StreamFrame& frame, UCHAR note) {
    for (int i = 0; i < 10 && !frame.Done(); ++i) AdvanceMs(10);
    return frame.Done() && frame.DataUsed() == 11u && frame.Data()[9] == note;
  }

  Ks::UserProcess* app_ = nullptr;
  HANDLE filter_ = nullptr;
  PinThreadHold hold_;
};

TEST_F(MidiPinThreadTest, ACapturePinGetsEveryMessageThatArrivesWhileItsFillsRunOrCountsItDropped) {
  TakeNoHold();
  Tessaro().SetMidiLoopback(false);
  MidiPortManager* ports = Adapter()->MidiPorts();
  constexpr int kMessages = 2000;
  constexpr size_t kFramesOut = 4;  // few: messages wait in the ring, and fills take them
  for (const unsigned seed : {1u, 2u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    HANDLE capture = NewPin(kMidiCapturePinKind2);
    ASSERT_NE(capture, nullptr);
    ASSERT_EQ(app_->SetState(capture, KSSTATE_RUN), ERROR_SUCCESS);
    const ULONGLONG droppedBefore = ports->InputEventsDropped();
    const ULONG key = ports->Configuration().key;
    // The device side: one message after another, with random pauses, as
    // the MIDI IN pipe's completions hand them on at DISPATCH_LEVEL.
    std::atomic<bool> delivered{false};
    std::thread device([&] {
      std::mt19937 random(seed);
      for (int i = 0; i < kMessages; ++i) {
        const UCHAR e[4] = {0x09, 0x90, static_cast<UCHAR>(i & 0x7F), 0x40};
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_EQ(ports->DeliverInput(key, i, 0, e), 0);
        KeLowerIrql(old);
        for (unsigned pause = random() % 16; pause > 0; --pause) std::this_thread::yield();
      }
      delivered = true;
    });
    // The client keeps a few frames queued; the machine's thread runs the
    // fills' work items, until every message is accounted for.
    std::vector<std::unique_ptr<StreamFrame>> frames;
    size_t done = 0;
    size_t filled = 0;
    const auto accounted = [&] { return filled + (ports->InputEventsDropped() - droppedBefore); };
    // The bound runs from the last message accounted for, not from the start:
    // on a loaded machine the whole run may take longer than the bound, while
    // a ring that stops giving its messages to waiting frames still ends it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t seen = 0;
    for (;;) {
      const bool last = delivered.load();
      while (frames.size() - done < kFramesOut) {
        frames.push_back(std::make_unique<StreamFrame>(*app_, 64));
        ASSERT_EQ(frames.back()->Read(capture), ERROR_IO_PENDING);
      }
      WinKernel::RunPending();
      for (; done < frames.size() && frames[done]->Done(); ++done) {
        if (frames[done]->DataUsed() == 0) continue;
        EXPECT_EQ(frames[done]->DataUsed(), 11u);
        EXPECT_EQ(frames[done]->Data()[8], 0x90);
        ++filled;
      }
      if (last && accounted() >= kMessages) break;
      if (const size_t now = accounted(); now != seen) {
        seen = now;
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::yield();
    }
    device.join();
    EXPECT_EQ(accounted(), static_cast<size_t>(kMessages)) << "messages wait in the stream while frames wait for them";
    EXPECT_EQ(app_->SetState(capture, KSSTATE_STOP), ERROR_SUCCESS);
    app_->Close(capture);
    frames.clear();
  }
}

// The device hands a message on while the ring still holds an older one, so
// that the capture pin does not take it; before it is pushed, frames arrive
// and a fill takes the older one, leaving the ring empty. The push must
// still tell the pin, whose next frame waits for it.
TEST_F(MidiPinThreadTest, AMessagePushedAfterAFillEmptiedTheRingIsStillNoticed) {
  TakeNoHold();
  Tessaro().SetMidiLoopback(false);
  MidiPortManager* ports = Adapter()->MidiPorts();
  HANDLE capture = NewPin(kMidiCapturePinKind2);
  ASSERT_NE(capture, nullptr);
  ASSERT_EQ(app_->SetState(capture, KSSTATE_RUN), ERROR_SUCCESS);
  const ULONG key = ports->Configuration().key;
  const auto deliver = [&](UCHAR note) {
    const UCHAR e[4] = {0x09, 0x90, note, 0x40};
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(ports->DeliverInput(key, 0, 0, e), 0);
    KeLowerIrql(old);
  };
  deliver(0x3C);  // waits in the ring: no frame yet
  StreamFrame first(*app_, 64);
  StreamFrame second(*app_, 64);
  bool ran = false;
  beforeInputRingPush = [&] {
    ran = true;
    std::thread client([&] {
      EXPECT_EQ(first.Read(capture), ERROR_IO_PENDING);
      EXPECT_EQ(second.Read(capture), ERROR_IO_PENDING);
    });
    client.join();
    std::thread machine([] { WinKernel::RunPending(); });  // the fill takes 0x3C and ends
    machine.join();
  };
  MidiInPortStream::SetPushTestHook(&RunBeforeInputRingPush);
  deliver(0x3D);  // held before its push while the fill runs
  MidiInPortStream::SetPushTestHook(nullptr);
  ASSERT_TRUE(ran);
  EXPECT_TRUE(FilledWithNote(first, 0x3C));
  EXPECT_TRUE(FilledWithNote(second, 0x3D)) << "a message waits in the ring while a frame waits and no fill comes";
  EXPECT_EQ(app_->SetState(capture, KSSTATE_STOP), ERROR_SUCCESS);
  app_->Close(capture);
}

// A fill that found no frame left for the second message waiting in the
// ring is about to end, when a new frame asks for a fill that finds it still
// busy. The ending fill must answer that ask.
TEST_F(MidiPinThreadTest, AFrameThatAsksForAFillWhileTheLastFillEndsIsFilled) {
  Tessaro().SetMidiLoopback(false);
  HANDLE capture = NewPin(kMidiCapturePinKind2);
  ASSERT_NE(capture, nullptr);
  ASSERT_EQ(app_->SetState(capture, KSSTATE_RUN), ERROR_SUCCESS);
  Tessaro().InjectMidiIn({{0x09, 0x90, 0x3C, 0x40}, {0x09, 0x90, 0x3D, 0x40}});
  AdvanceMs(10);
  WinKernel::SetVirtualWorkerCount(2);  // the new frame's fill runs while the last one is under way
  StreamFrame first(*app_, 64);
  StreamFrame second(*app_, 64);
  hold_.holdAt = MidiPin::TestPoint::kFillEnds;
  hold_.act = [&] {
    std::thread client([&] { EXPECT_EQ(second.Read(capture), ERROR_IO_PENDING); });
    client.join();
    WinKernel::RunPending();
  };
  ASSERT_EQ(first.Read(capture), ERROR_IO_PENDING);
  AdvanceMs(5);
  ASSERT_TRUE(hold_.held.load()) << "no fill ended";
  EXPECT_TRUE(FilledWithNote(first, 0x3C));
  EXPECT_TRUE(FilledWithNote(second, 0x3D)) << "a frame waits while a message waits in the stream, and no fill comes";
  EXPECT_EQ(app_->SetState(capture, KSSTATE_STOP), ERROR_SUCCESS);
  app_->Close(capture);
}

TEST_F(MidiPinThreadTest, AStopWaitsForTheProcessThatWritesAndLeavesNoEventOnTheFramesItCompletes) {
  HANDLE render = NewPin(kMidiRenderPin);
  ASSERT_NE(render, nullptr);
  ASSERT_EQ(app_->SetState(render, KSSTATE_RUN), ERROR_SUCCESS);
  // A system-exclusive message: the stream sends it from the frame's bytes.
  Bytes sysex = {0xF0};
  for (UCHAR b = 0x20; b < 0x60; ++b) sysex.push_back(b);
  sysex.push_back(0xF7);
  StreamFrame frame(*app_, 256);
  std::thread writer = HeldRenderWrite(render, frame, MusicRecords({{0, sysex}}));
  EXPECT_FALSE(ChangeStateWhileHeld(render, KSSTATE_STOP, writer))
      << "the stop was over while a Process still wrote to the stream";

  // The frame is done: the client may use its memory again. Nothing queued
  // may still send from it.
  ASSERT_TRUE(frame.Done());
  std::memset(frame.Data(), 0x11, frame.Extent());
  AdvanceMs(50);
  for (const auto& packet : Tessaro().MidiOut()) {
    EXPECT_TRUE(std::none_of(packet.begin() + 1, packet.end(), [](UCHAR b) { return b == 0x11; }))
        << "a packet sent from a completed frame";
  }
}

TEST_F(MidiPinThreadTest, APauseWaitsForTheProcessThatWritesSoThatTheStreamStaysStopped) {
  HANDLE render = NewPin(kMidiRenderPin);
  ASSERT_NE(render, nullptr);
  ASSERT_EQ(app_->SetState(render, KSSTATE_RUN), ERROR_SUCCESS);
  StreamFrame frame(*app_, 64);
  std::thread writer = HeldRenderWrite(render, frame, MusicRecords({{0, {0x90, 0x3C, 0x40}}}));
  // A second frame queues behind the one being written.
  const Bytes second = MusicRecords({{0, {0x90, 0x3D, 0x40}}});
  StreamFrame next(*app_, 64);
  std::memcpy(next.Data(), second.data(), second.size());
  ASSERT_EQ(next.Write(render, static_cast<ULONG>(second.size())), ERROR_IO_PENDING);
  EXPECT_FALSE(ChangeStateWhileHeld(render, KSSTATE_PAUSE, writer))
      << "the pause was over while a Process still wrote to the stream";
  // A write after the stream stopped would have started it again; the
  // pause waited for the frame under way only.
  EXPECT_FALSE(Adapter()->MidiPorts()->AnyStreamRunning()) << "a paused pin's stream runs";
  EXPECT_FALSE(next.Done()) << "the Process went on to the next frame after the pause was asked for";
  EXPECT_EQ(app_->SetState(render, KSSTATE_STOP), ERROR_SUCCESS);
  EXPECT_TRUE(next.Done());
}

TEST_F(MidiPinThreadTest, AStopWaitsForTheFillThatReadsTheStreamBeforeDestroyingIt) {
  Tessaro().SetMidiLoopback(false);
  HANDLE capture = NewPin(kMidiCapturePinKind2);
  ASSERT_NE(capture, nullptr);
  ASSERT_EQ(app_->SetState(capture, KSSTATE_RUN), ERROR_SUCCESS);
  // A message waits in the stream's ring (no frame to take it yet); a frame
  // then has it filled by a work item.
  Tessaro().InjectMidiIn({{0x09, 0x90, 0x3C, 0x40}});
  AdvanceMs(10);
  StreamFrame frame(*app_, 64);
  ASSERT_EQ(frame.Read(capture), ERROR_IO_PENDING);

  hold_.holdAt = MidiPin::TestPoint::kFillHasStream;
  std::thread machine([&] { AdvanceMs(5); });  // runs the fill's work item, which is held
  ASSERT_TRUE(AwaitPinThread([&] { return hold_.held.load(); })) << "no fill ran";
  EXPECT_FALSE(ChangeStateWhileHeld(capture, KSSTATE_STOP, machine))
      << "the stop was over while a fill still read the stream";
  EXPECT_TRUE(frame.Done());
}

}  // namespace
