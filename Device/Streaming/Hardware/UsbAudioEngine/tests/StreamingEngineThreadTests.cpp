// The streaming engine's mutex between its work items, on real time with two
// workers: a restart of the device's stream that a work item leaves for the
// holder of the engine mutex, with the MIDI IN recovery as that holder,
// parked inside the mutex by the test or overlapping the restart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "Clock.h"
#include "HeldBulkLower.h"
#include "KernelMachine.h"
#include "RecordingEngineTest.h"
#include "WorkItem.h"

namespace {

// MIDI output the clock never finds due; input taken.
class QuietMidi final : public IMidiClockSource, public IMidiInputSink {
 public:
  HRESULT NextPacket(ULONG, LONGLONG, UCHAR*, LONGLONG* delay) override {
    *delay = 0x7FFFFFFFFFFFFFFF;
    return S_OK;
  }
  LONG DeliverInput(ULONG, LONGLONG, ULONG, const UCHAR*) override { return 0; }
  bool AnyStreamRunning() override { return true; }
};

// Waits until `done` holds, with a deadline; false when it never did.
bool AwaitCondition(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

LONG RestartAtDispatch(StreamingEngine* engine) {
  return AtDispatch([engine] { return engine->RequestStreamState(kStreamRestart, false); });
}

class StreamingEngineThreadTest : public WinKernel::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    WinKernel::UseRealTime(2);
    machine = std::make_unique<TransportMachine>();
    router = std::make_unique<RecordingRouter>();
    engine = MakeRecordedEngine(&machine->link, router.get());
    engine->SetMidiRouter(&midi);
    engine->SetMidiPortManager(&midi);
    ASSERT_EQ(engine->OnMidiConfigurationChanged(7, 2, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
    lower = std::make_unique<HeldBulkLower>(&machine->link);
    lower->Attach();
    ASSERT_EQ(engine->RequestStreamState(kStreamStart, false), kRequestDone);
    ASSERT_TRUE(AwaitCondition([this] { return engine->Transport().IsStreaming(); })) << "the stream never started";
    engine->SetMidiActive(0);
    ASSERT_EQ(engine->ClockState(), kClockRunning);
    ASSERT_TRUE(ReadsOut());
  }
  void TearDown() override {
    if (lower) lower->SetSubmitHook(nullptr);
    // A recovery or restart whose work item still runs would otherwise meet
    // the stop, and then the engine's destruction, halfway through.
    EXPECT_TRUE(WorkItemsFinished()) << "the engine's work items never finished";
    if (engine) engine->Stop();
    if (lower) lower->Detach();
    EXPECT_TRUE(WorkItemsFinished()) << "the engine's work items never finished after the stop";
    engine.reset();
    router.reset();
    lower.reset();
    machine.reset();
    WinKernel::UseVirtualTime(KernelTest::kStartTime);
    KernelTest::TearDown();
  }
  // Every work item queued so far has run to its end, not only left the queue.
  static bool WorkItemsFinished() {
    return AwaitCondition([] { return WinKernel::WorkItemsPending() == 0; });
  }
  // A MIDI IN read ends on a stalled endpoint: a recovery's work item is
  // queued, which cancels the other read, resets the pipe and sends both
  // again. The other read stalls too unless the recovery took it first.
  void StallMidiIn() {
    EXPECT_TRUE(lower->CompleteOldest(true, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID));
    lower->CompleteOldest(true, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
  }
  // Both MIDI IN reads are out (held by the lower driver).
  bool ReadsOut() { return lower->WaitHeld(true, 2, std::chrono::seconds(10)); }
  // The restart the engine carried out since `resets` was read.
  bool RestartCarriedOut(ULONG resets) {
    return AwaitCondition([&] { return router->resets.load() > resets && engine->Transport().IsStreaming(); },
                          std::chrono::seconds(2));
  }

  QuietMidi midi;
  std::unique_ptr<TransportMachine> machine;
  std::unique_ptr<HeldBulkLower> lower;  // holds the MIDI reads
  std::unique_ptr<RecordingRouter> router;
  std::unique_ptr<StreamingEngine> engine;
};

// The recovery holds the engine mutex, parked by the test as it sends its
// first new read; meanwhile a restart of the device's stream is queued, and
// its work item runs on the other worker, finds the mutex held and leaves
// the restart to the holder. The recovery carries it out as it lets go.
TEST_F(StreamingEngineThreadTest, ARestartLeftForTheMidiRecoveryRunsWhenTheRecoveryLetsGo) {
  const ULONG resets = router->resets.load();
  std::atomic<int> stage{0};  // 1: stalled; 2: the recovery parked; 3: the restart's work item ran
  std::atomic<LONG> answer{kRequestNotStarted};
  lower->SetSubmitHook([&](PIRP, bool in) {
    int stalled = 1;
    if (!in || !stage.compare_exchange_strong(stalled, 2)) return;
    answer = RestartAtDispatch(engine.get());
    if (AwaitCondition([] { return WinKernel::WorkItemsQueued() == 0; })) {
      // Taken by the other worker: a moment for it to find the mutex held.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      stage = 3;
    }
  });
  stage = 1;
  // One read stalls: a second stall, once the recovery has begun, would
  // queue a second recovery, which could take the other worker and wait
  // there for the mutex in place of the restart's work item.
  EXPECT_TRUE(lower->CompleteOldest(true, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID));
  ASSERT_TRUE(AwaitCondition([&] { return stage.load() >= 2; })) << "the recovery never sent a read again";
  ASSERT_TRUE(AwaitCondition([&] { return stage.load() == 3; }))
      << "the restart's work item did not run while the recovery held the mutex";
  // A stream that fell behind on a loaded machine may have queued its own
  // restart a moment before: that one is then the restart left to the holder.
  EXPECT_TRUE(answer.load() == kRequestQueued || answer.load() == kRequestAlreadyPending) << answer.load();
  EXPECT_TRUE(RestartCarriedOut(resets)) << "the restart left for the recovery was never carried out";
  EXPECT_TRUE(ReadsOut());
  EXPECT_EQ(engine->Transport().MidiInLost(), 0u);
}

// A MIDI recovery and a restart of the device's stream queued together, run
// by two workers at once: whichever takes the engine mutex first, both are
// carried out, round after round.
TEST_F(StreamingEngineThreadTest, AMidiRecoveryAndARestartQueuedTogetherAreBothCarriedOut) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Reads that stayed out a while worked: a stall now is no pipe that fails
    // at once after every reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ULONG resets = router->resets.load();
    StallMidiIn();
    EXPECT_EQ(RestartAtDispatch(engine.get()), kRequestQueued);
    EXPECT_TRUE(RestartCarriedOut(resets)) << "the restart was never carried out";
    EXPECT_TRUE(ReadsOut());
    if (HasFailure()) break;
  }
  EXPECT_EQ(engine->Transport().MidiInLost(), 0u);
}

}  // namespace
