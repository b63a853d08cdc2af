// The streaming half of the USB transport on real time: completions run on the
// DPC thread while the transport stops and is destroyed.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HeldBulkLower.h"
#include "TransportMachine.h"
#include "UsbTransport.h"

namespace {

// Plays silence and counts the calls that come after the test marked the
// stream as stopped.
class SilentClient final : public ITransportClient {
 public:
  PUCHAR FillOutput(ULONG, ULONG, ULONG, PUCHAR buffer, ULONG, ULONG, ULONG) override {
    Note();
    return buffer;
  }
  void OutputDone(ULONG, ULONG, ULONG, PUCHAR) override { Note(); }
  void TransferComplete(ULONG, ULONG, ULONG, const UCHAR*, ULONG, ULONG, LONG) override { Note(); }
  void StreamError() override { Note(); }

  std::atomic<bool> stopped{false};
  std::atomic<int> callsAfterStop{0};

 private:
  void Note() {
    if (stopped.load()) callsAfterStop.fetch_add(1);
  }
};

// Keeps every thread of the process (the kernel's DPC threads among them) on
// one processor for its scope: the thread that a completion wakes then tends
// to run before that completion has returned.
class OneProcessor {
 public:
  OneProcessor() {
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof(all), &all) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      const pid_t thread = static_cast<pid_t>(std::stoi(entry.path().filename().string()));
      cpu_set_t mask;
      if (sched_getaffinity(thread, sizeof(mask), &mask) != 0) continue;
      if (sched_setaffinity(thread, sizeof(one), &one) == 0) saved_.emplace_back(thread, mask);
    }
  }
  ~OneProcessor() {
    for (const auto& [thread, mask] : saved_) sched_setaffinity(thread, sizeof(mask), &mask);
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> saved_;
};

class RealTimeTransportTest : public WinKernel::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    WinKernel::UseRealTime(2);
    machine = std::make_unique<TransportMachine>();
  }
  void TearDown() override {
    machine.reset();
    WinKernel::UseVirtualTime(KernelTest::kStartTime);
    KernelTest::TearDown();
  }

  std::unique_ptr<TransportMachine> machine;
};

// The DPC thread finishes the last OUT and feedback transfers while the
// stopping thread waits for them; once StopStreaming has returned, the
// transport may be freed at once.
TEST_F(RealTimeTransportTest, NoCompletionTouchesTheTransportAfterItsStopReturned) {
  SilentClient client;
  int startedRounds = 0;
  for (int round = 0; round < 20; ++round) {
    OneProcessor pinned;
    auto transport = std::make_unique<UsbTransport>();
    transport->SetAdapterLink(&machine->link);
    ASSERT_EQ(transport->Initialize(&kStreamingSelection), STATUS_SUCCESS);
    ASSERT_EQ(transport->SetClockRate(44100), STATUS_SUCCESS);
    client.stopped = false;
    // On a loaded machine the first transfers can miss their start frame and
    // end the stream during its start; the failed start drains them itself.
    const NTSTATUS started = transport->StartStreaming(&client);
    if (started == STATUS_SUCCESS) {
      ++startedRounds;
      Clock::SleepUntil(Clock::Now() + (12 + round % 5) * Clock::kMillisecond);
      transport->StopStreaming();
    } else {
      EXPECT_EQ(started, STATUS_UNSUCCESSFUL) << "round " << round;
    }
    client.stopped = true;
    EXPECT_FALSE(transport->IsStreaming());
    for (ULONG i = 0; i < transport->PipeCount(); ++i) {
      EXPECT_EQ(transport->Pipe(i)->outstanding.load(), 0) << "pipe " << i << ", round " << round;
    }
    transport.reset();
  }
  EXPECT_GT(startedRounds, 0);
  EXPECT_EQ(client.callsAfterStop.load(), 0);
}

// MIDI reads complete and are sent again on the DPC thread, with looped-back
// output keeping them busy, while the stopping thread cancels them; once
// StopMidiTransfers has returned, no read is out and the transport may be
// freed at once.
TEST_F(RealTimeTransportTest, NoMidiTransferOutlivesTheMidiStop) {
  machine->tessaro.SetMidiLoopback(true);
  const UCHAR note[4] = {0x09, 0x90, 0x3C, 0x64};
  for (int round = 0; round < 40; ++round) {
    OneProcessor pinned;
    auto transport = std::make_unique<UsbTransport>();
    transport->SetAdapterLink(&machine->link);
    ASSERT_EQ(transport->Initialize(&kStreamingSelection), STATUS_SUCCESS);
    PipeRecord* in = transport->MidiInPipe();
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(transport->StartMidiInTransfers(in, 2), STATUS_SUCCESS);
    transport->SetMidiTransfersRunning();
    for (int ms = 0; ms < 2 + round % 4; ++ms) {
      AtDispatch([&] {
        for (int i = 0; i < 4; ++i) transport->AppendMidiOutPacket(note, 0);
        transport->FlushMidiOut();
        return 0;
      });
      Clock::SleepUntil(Clock::Now() + Clock::kMillisecond / 2 + (round % 7) * Clock::kMillisecond / 10);
    }
    transport->StopMidiTransfers();
    EXPECT_EQ(in->outstanding.load(), 0);
    EXPECT_EQ(transport->MidiOutInFlight(), 0);
    transport.reset();
  }
}

// A read's completion is busy handing its bytes on when the stop comes: the
// stop's cancel misses it, and the completion must not send the read again.
// The completion holds the bytes until the stopping thread is about to stop,
// and a little longer; both sides wait on events, not on the time.
struct ReadInHand {
  std::mutex mutex;
  std::condition_variable changed;
  int reads = 0;
  bool stopping = false;
} gReadInHand;

void SlowMidiIn(PVOID, const UCHAR*, ULONG) {
  std::unique_lock lock(gReadInHand.mutex);
  ++gReadInHand.reads;
  gReadInHand.changed.notify_all();
  gReadInHand.changed.wait(lock, [] { return gReadInHand.stopping; });
  lock.unlock();
  // Room for the stop to take the cancel lock and cancel the reads while
  // this one is still in hand.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(RealTimeTransportTest, AReadCompletingWhileTheMidiStopCancelsIsNotSentAgain) {
  machine->tessaro.SetMidiLoopback(true);
  const UCHAR note[4] = {0x09, 0x90, 0x3C, 0x64};
  for (int round = 0; round < 5; ++round) {
    auto transport = std::make_unique<UsbTransport>();
    transport->SetAdapterLink(&machine->link);
    ASSERT_EQ(transport->Initialize(&kStreamingSelection), STATUS_SUCCESS);
    transport->SetMidiInData(&SlowMidiIn, nullptr);
    PipeRecord* in = transport->MidiInPipe();
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(transport->StartMidiInTransfers(in, 2), STATUS_SUCCESS);
    transport->SetMidiTransfersRunning();
    {
      std::lock_guard lock(gReadInHand.mutex);
      gReadInHand.reads = 0;
      gReadInHand.stopping = false;
    }
    AtDispatch([&] {
      transport->AppendMidiOutPacket(note, 0);
      transport->FlushMidiOut();
      return 0;
    });
    bool inHand = false;
    {
      // Bounded only against a hang: the looped-back note comes in at once.
      std::unique_lock lock(gReadInHand.mutex);
      inHand = gReadInHand.changed.wait_for(lock, std::chrono::seconds(30), [] { return gReadInHand.reads > 0; });
      gReadInHand.stopping = true;
      gReadInHand.changed.notify_all();
    }
    ASSERT_TRUE(inHand);
    transport->StopMidiTransfers();
    EXPECT_EQ(in->outstanding.load(), 0);
    transport.reset();
  }
}

// A thread of its own that runs what it is given, in order: a completion
// that comes again on the same thread, as on one processor's DPC.
class TaskThread {
 public:
  TaskThread() : thread_([this] { Loop(); }) {}
  ~TaskThread() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  std::future<void> Run(std::function<void()> task) {
    auto packaged = std::make_shared<std::packaged_task<void()>>(std::move(task));
    std::future<void> result = packaged->get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back([packaged] { (*packaged)(); });
    }
    changed_.notify_all();
    return result;
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return done_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool done_ = false;
  std::thread thread_;
};

// A one-shot signal between threads, waited for with a deadline.
class Signal {
 public:
  void Raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// Both MIDI reads complete at once on two threads: one is sending its read
// again, under the cancel lock, while the other waits for that lock. The
// thread that waited must not leave the first one marked as the lock's
// owner: the first one's next completion would then send its read again
// without the lock, and a stop landing meanwhile would cancel a read that is
// being sent. Here the lower driver holds that next resubmission until a
// stop's cancel reaches it, or for a while when none comes (the stop waits
// for the lock).
TEST_F(RealTimeTransportTest, BothReadsCompletingAtOnceLeaveNoResubmissionOutsideTheCancelLock) {
  auto transport = std::make_unique<UsbTransport>();
  transport->SetAdapterLink(&machine->link);
  ASSERT_EQ(transport->Initialize(&kStreamingSelection), STATUS_SUCCESS);
  auto lower = std::make_unique<HeldBulkLower>(&machine->link);
  lower->Attach();
  PipeRecord* in = transport->MidiInPipe();
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(transport->StartMidiInTransfers(in, 2), STATUS_SUCCESS);
  transport->SetMidiTransfersRunning();
  ASSERT_TRUE(lower->WaitHeld(true, 2, std::chrono::seconds(10)));

  static std::atomic<Signal*> secondInCompletion{nullptr};
  Signal second;
  secondInCompletion = &second;
  transport->SetMidiInData([](PVOID, const UCHAR*, ULONG) {
    if (Signal* s = secondInCompletion.load(); s != nullptr) s->Raise();
  }, nullptr);
  const UCHAR note[4] = {0x09, 0x90, 0x3C, 0x64};
  TaskThread first;
  std::thread other;
  std::atomic<int> hookCalls{0};
  Signal secondResubmission;
  Signal stopStarted;
  lower->SetSubmitHook([&](PIRP, bool isIn) {
    if (!isIn) return;
    const int call = hookCalls.fetch_add(1);
    if (call == 0) {
      // The first read is being sent again, the cancel lock held: the second
      // completes now on another thread and waits for the lock.
      other = std::thread([&] {
        secondInCompletion = &second;
        lower->CompleteOldest(true, STATUS_SUCCESS, USBD_STATUS_SUCCESS, note, sizeof note);
      });
      EXPECT_TRUE(second.WaitFor(std::chrono::seconds(10)));
      secondInCompletion = nullptr;
      // Room for it to reach the lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (call == 2) {
      // The first thread's next resubmission: a stop starts; had this thread
      // sent without the lock, the stop's cancel would reach the read now.
      secondResubmission.Raise();
      stopStarted.WaitFor(std::chrono::seconds(10));
      for (int i = 0; i < 200 && lower->cancelsDuringSubmission.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  // The first read completes on the first thread; the second on another while
  // the first is sent again (hook call 0), which is sent again in turn (1).
  secondInCompletion = nullptr;
  ASSERT_EQ(first.Run([&] { lower->CompleteOldest(true, STATUS_SUCCESS, USBD_STATUS_SUCCESS, note, sizeof note); })
                .wait_for(std::chrono::seconds(20)),
            std::future_status::ready);
  other.join();
  ASSERT_TRUE(lower->WaitHeld(true, 2, std::chrono::seconds(10)));
  // The first read completes again on the first thread (hook call 2) while a
  // stop comes.
  std::future<void> again =
      first.Run([&] { lower->CompleteOldest(true, STATUS_SUCCESS, USBD_STATUS_SUCCESS, note, sizeof note); });
  ASSERT_TRUE(secondResubmission.WaitFor(std::chrono::seconds(10)));
  std::future<void> stop = std::async(std::launch::async, [&] {
    stopStarted.Raise();
    transport->StopMidiTransfers();
  });
  const bool stopped = stop.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!stopped) lower->CancelAll();  // lets a stop that hangs go, to end the test
  stop.wait();
  again.wait();
  const int submissionsAtStop = lower->inSubmissions.load();
  EXPECT_TRUE(stopped) << "the stop did not return";
  EXPECT_EQ(lower->cancelsDuringSubmission.load(), 0) << "a read was cancelled while it was being sent";
  EXPECT_EQ(in->outstanding.load(), 0);
  EXPECT_EQ(lower->Held(true), 0u) << "a read is out after the stop";
  lower->SetSubmitHook(nullptr);
  EXPECT_EQ(lower->inSubmissions.load(), submissionsAtStop) << "a read was sent after the stop";
  lower.reset();
  transport->ReleaseConfiguration();
  transport.reset();
}

// The device keeps an OUT transfer, and the MIDI stop's first abort cannot
// be sent (no IRP for it): the stop must send the abort again rather than
// wait for ever for a transfer that nothing brings back, and must not return
// while the transfer is out.
TEST_F(RealTimeTransportTest, AMidiStopWhoseFirstAbortWasNotSentStillBringsTheTransferBack) {
  auto transport = std::make_unique<UsbTransport>();
  transport->SetAdapterLink(&machine->link);
  ASSERT_EQ(transport->Initialize(&kStreamingSelection), STATUS_SUCCESS);
  auto lower = std::make_unique<HeldBulkLower>(&machine->link);
  lower->Attach();
  transport->SetMidiTransfersRunning();
  PipeRecord* out = transport->MidiOutPipe();
  ASSERT_NE(out, nullptr);
  const UCHAR note[4] = {0x09, 0x90, 0x3C, 0x64};
  AtDispatch([&] {
    for (int i = 0; i < 4; ++i) transport->AppendMidiOutPacket(note, 0);
    transport->FlushMidiOut();
    return 0;
  });
  ASSERT_TRUE(lower->WaitHeld(false, 1, std::chrono::seconds(10)));
  WinKernel::FailCalls("IoAllocateIrp", 1);  // the abort's IRP
  std::future<void> stop = std::async(std::launch::async, [&] { transport->StopMidiTransfers(); });
  const bool returned = stop.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!returned) lower->CancelAll();  // lets a stop that hangs go, to end the test
  stop.wait();
  WinKernel::ClearFaults();
  EXPECT_TRUE(returned) << "the MIDI stop waited for ever: its abort was never sent";
  EXPECT_EQ(out->outstanding.load(), 0) << "the stop returned with a transfer out";
  EXPECT_EQ(lower->Held(false), 0u);
  lower.reset();
  transport->ReleaseConfiguration();
  transport.reset();
}

// The control filter asks for the product id whenever the device object
// exists, stopped too, while a stop frees the descriptor table and a start
// fills it again: every start must find a whole table, and every answer must
// be the device's.
TEST_F(RealTimeTransportTest, TheIdsReadWhileTheDeviceStopsAndStartsAreRightAndEveryStartSucceeds) {
  auto transport = std::make_unique<UsbTransport>();
  transport->SetAdapterLink(&machine->link);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (transport->GetProductId() != VirtualTessaro::kControllerProductId) wrong.fetch_add(1);
      if (transport->GetVendorId() == 0) wrong.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  int failedStarts = 0;
  for (int round = 0; round < 200; ++round) {
    if (transport->Initialize(&kStreamingSelection) != STATUS_SUCCESS) ++failedStarts;
    // Let the reader in between the start and the stop now and then.
    if (round % 8 == 0) {
      const int seen = reads.load();
      for (int i = 0; i < 2000 && reads.load() == seen; ++i) std::this_thread::yield();
    }
    transport->ReleaseConfiguration();
  }
  done = true;
  reader.join();
  EXPECT_EQ(failedStarts, 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(reads.load(), 0);
  transport.reset();
}

// The interleaving that let the MIDI stop return early, put in place on
// virtual time: an OUT transfer's completion has brought the pipe's count to 0
// and is about to signal the idle event when the clock tick of another
// processor sends the next transfer. The tick must wait for the completion
// (their count and event changes are one step each under the cancel lock);
// had it not, the completion's signal would land after the tick's clear and
// the stop would find the pipe idle with a transfer still out.
class MidiOutTransportTest : public TransportTest {
 protected:
  void BeforeMachineGoes() override {
    if (transport) transport->StopMidiTransfers();
    transport.reset();
  }
  std::unique_ptr<UsbTransport> transport;
};

TEST_F(MidiOutTransportTest, ATransferSentWhileTheLastOneCompletesKeepsThePipeBusy) {
  transport = std::make_unique<UsbTransport>();
  transport->SetAdapterLink(&machine->link);
  ASSERT_EQ(transport->Initialize(&kStreamingSelection), STATUS_SUCCESS);
  transport->SetMidiTransfersRunning();
  PipeRecord* out = transport->MidiOutPipe();
  ASSERT_NE(out, nullptr);
  const UCHAR note[4] = {0x09, 0x90, 0x3C, 0x64};
  const auto send = [&] {
    return AtDispatch([&] {
      transport->AppendMidiOutPacket(note, 0);
      transport->FlushMidiOut();
      return 0;
    });
  };
  send();
  ASSERT_EQ(out->outstanding.load(), 1);

  std::thread tick;
  std::atomic<bool> tickDone{false};
  bool hooked = false;
  WinKernel::SetEventSetHook(&out->idle, [&] {
    if (hooked) return;
    hooked = true;
    tick = std::thread([&] {
      send();
      tickDone = true;
    });
    // Give the tick the time it needs unless it waits for this completion.
    for (int i = 0; i < 200 && !tickDone.load(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(250));
  });
  // Bulk OUT transfers complete at the next frame: the first one at the end
  // of this millisecond, the second one a millisecond later.
  TransportMachine::AdvanceMs(1);
  WinKernel::SetEventSetHook(nullptr, nullptr);
  ASSERT_TRUE(hooked);
  tick.join();
  EXPECT_EQ(out->outstanding.load(), 1);
  EXPECT_EQ(KeReadStateEvent(&out->idle), 0) << "the pipe must not look idle while a transfer is out";
  TransportMachine::AdvanceMs(1);
  EXPECT_EQ(out->outstanding.load(), 0);
  EXPECT_EQ(KeReadStateEvent(&out->idle), 1);
}

}  // namespace
