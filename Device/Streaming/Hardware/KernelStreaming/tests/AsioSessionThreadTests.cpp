// The ASIO session with the host's threads: a buffer-switch thread that
// waits on the half events while the clock runs, buffers released from
// another thread while periods flow through them, the buffer-switch
// thread's requests beside a host thread of ordinary priority, and a host
// thread's STOP or START inside the switch thread's restart or a position
// read; and a HALF_DONE with an external clock selected beside a clock
// request that holds the transport's control mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "AsioSession.h"
#include "AsioSessionStatus.h"
#include "AsioTestClient.h"
#include "Clock.h"
#include "Dispatcher.h"
#include "DriverTest.h"
#include "ObjectManager.h"
#include "OneCoreContention.h"
#include "StreamingEngine.h"
#include "TestUsbDevice.h"
#include "UserMemory.h"

namespace {

// What the session's test point runs (set while one test thread acts on it).
std::function<void(AsioClientSession::TestPoint)> gAtSessionPoint;

// Installs the session's test point for one scope.
class SessionPointScope {
 public:
  explicit SessionPointScope(std::function<void(AsioClientSession::TestPoint)> action) {
    gAtSessionPoint = std::move(action);
    AsioClientSession::SetTestHook([](AsioClientSession::TestPoint point) { gAtSessionPoint(point); });
  }
  ~SessionPointScope() {
    AsioClientSession::SetTestHook(nullptr);
    gAtSessionPoint = nullptr;
  }
  SessionPointScope(const SessionPointScope&) = delete;
  SessionPointScope& operator=(const SessionPointScope&) = delete;
};

// Waits for `done` with a deadline; false when it never came.
bool AwaitFlag(const std::atomic<bool>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class AsioSessionThreadTest : public DriverTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    LoadDriver(&DriverEntry, u"Tessaro");
    PlugTessaro();
    Tessaro().SetAudioLoopback(true);
    Ks::UserProcess& process = NewProcess(GetParam());
    client_ = std::make_unique<AsioTestClient>(process.Get(), ControlPath());
  }
  void TearDown() override {
    client_.reset();
    DriverTest::TearDown();
  }
  // The host thread, with this thread alone moving the clock: the host's
  // waits with a time-out do not move it themselves (auto-advance), which
  // would let periods pass while this thread thinks the host idle.
  void StartHostThread() {
    Clock::SetAutoAdvance(false);
    client_->StartHostThread();
  }
  // Auto-advance comes back first: the host thread's timed wait then ends.
  void StopHostThread() {
    Clock::SetAutoAdvance(true);
    client_->StopHostThread();
  }
  // The clock moves on a millisecond once the host thread has handled every
  // half that is due: the host is never late, however the threads run.
  void RunWithHostThread(int milliseconds) {
    for (int i = 0; i < milliseconds; ++i) {
      AdvanceMs(1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!client_->HostIdle()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the host thread never caught up";
        std::this_thread::yield();
      }
    }
  }

  // The clock moves `milliseconds` with this thread answering every half.
  void RunPolling(int milliseconds) {
    for (int i = 0; i < milliseconds; ++i) {
      AdvanceMs(1);
      while (client_->Poll() != 0) {
      }
    }
  }
  ULONG64 PositionNow() {
    AsioPosition position{};
    EXPECT_EQ(client_->GetAsio(KSPROPERTY_DRIVERASIO_POSITION, &position, sizeof(position)), ERROR_SUCCESS);
    return position.position;
  }
  ULONG StreamRunning() {
    ULONG running = 7;
    EXPECT_EQ(client_->GetAsio(KSPROPERTY_DRIVERASIO_STREAM_RUNNING, &running, sizeof(running)), ERROR_SUCCESS);
    return running;
  }
  // Asks the engine for a restart and sends the host's `property` (STOP or
  // START) from another thread once a HALF_DONE(1) has taken the restart,
  // before the restart runs; the answer. Fails the test when no HALF_DONE
  // took the restart or the request waited for the switch thread.
  DWORD SendWhenARestartIsTaken(ULONG property) {
    UCHAR* scratch = client_->NewScratch();
    EXPECT_NE(scratch, nullptr);
    if (scratch == nullptr) return ERROR_GEN_FAILURE;
    std::atomic<bool> tookRestart{false};
    std::atomic<bool> returned{false};
    DWORD error = ERROR_GEN_FAILURE;
    std::thread hostThread;
    {
      SessionPointScope scope([&](AsioClientSession::TestPoint point) {
        if (point != AsioClientSession::TestPoint::kRestartTaken || hostThread.joinable()) return;
        tookRestart = true;
        hostThread = std::thread([&] {
          ULONG one = 1;
          error = client_->RequestOn(scratch, KSPROPSETID_DriverAsio, property, KSPROPERTY_TYPE_SET, &one,
                                     sizeof(one));
          returned = true;
        });
        EXPECT_TRUE(AwaitFlag(returned)) << "the host's request waited for the switch thread";
      });
      EXPECT_EQ(Adapter()->Device()->GetEngine().RequestStreamState(kStreamRestart, true), kRequestDone);
      for (int ms = 0; ms < 500 && !tookRestart.load(); ++ms) RunPolling(1);
    }
    EXPECT_TRUE(tookRestart.load()) << "no HALF_DONE took the restart";
    if (hostThread.joinable()) hostThread.join();
    return error;
  }

  std::unique_ptr<AsioTestClient> client_;
};

INSTANTIATE_TEST_SUITE_P(Bitness, AsioSessionThreadTest, ::testing::Values(64, 32),
                         [](const auto& info) { return "Caller" + std::to_string(info.param); });

TEST_P(AsioSessionThreadTest, AHostThreadWaitingOnTheHalfEventsGetsEveryHalfWhole) {
  ASSERT_EQ(client_->Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(client_->Start(), ERROR_SUCCESS);
  StartHostThread();
  RunWithHostThread(700);
  StopHostThread();
  EXPECT_EQ(client_->Stop(), ERROR_SUCCESS);
  EXPECT_EQ(client_->Release(), ERROR_SUCCESS);
  const AsioTestClient::Report& report = client_->GetReport();
  EXPECT_GT(report.halves, 100u);
  EXPECT_EQ(report.lateHalves, 0u);
  EXPECT_EQ(report.rampErrors, 0u);
  EXPECT_GT(report.samplesChecked, 0u);
}

// Releasing the buffers of a running session stops and destroys its stream
// before their pages are unlocked: a period that still copied into them
// would fault on the unlocked pages (their kernel alias is gone).
TEST_P(AsioSessionThreadTest, BuffersReleasedFromAnotherThreadWhilePeriodsFlowAreNeverTouchedAfterwards) {
  for (ULONG id : {KSPROPERTY_DRIVERASIO_RELEASE_INPUT_BUFFERS, KSPROPERTY_DRIVERASIO_RELEASE_OUTPUT_BUFFERS}) {
    ASSERT_EQ(client_->Prepare(64, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
    ASSERT_EQ(client_->Start(), ERROR_SUCCESS);
    StartHostThread();
    RunWithHostThread(50);
    StopHostThread();
    std::atomic<bool> released{false};
    std::thread other([&] {
      EXPECT_EQ(client_->SetAsioU32(id, 1), ERROR_SUCCESS);
      released = true;
    });
    // Periods go on (the device streams) while the other thread releases.
    for (int ms = 0; !released; ++ms) {
      ASSERT_LT(ms, 10000) << "the release never returned";
      AdvanceMs(1);
      // Room for the other thread: the release needs no time of the clock.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    other.join();
    AdvanceMs(20);
    StopHostThread();
    ULONG running = 7;
    EXPECT_EQ(client_->GetAsio(KSPROPERTY_DRIVERASIO_STREAM_RUNNING, &running, sizeof(running)), ERROR_SUCCESS);
    EXPECT_EQ(running, 0u);
    EXPECT_EQ(client_->SetAsioU32(KSPROPERTY_DRIVERASIO_START, 1), ERROR_GEN_FAILURE);
    // One direction stays locked: 2 halves of each of its channels.
    EXPECT_EQ(WinKernel::LockedMdls(), id == KSPROPERTY_DRIVERASIO_RELEASE_INPUT_BUFFERS ? 8 : 12);
    EXPECT_EQ(client_->Release(), ERROR_SUCCESS);
    EXPECT_EQ(WinKernel::LockedMdls(), 0);
  }
}

// START sets the first half event before its request returns, and the
// host's buffer-switch thread may answer that event at once, from its own
// thread, while START is still on its way out: the session runs from the
// moment the event is set (its HALF_DONE is taken), at position 0.
TEST_P(AsioSessionThreadTest, TheHostsSwitchThreadFindsTheSessionRunningAtTheFirstHalfEvent) {
  ASSERT_EQ(client_->Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  UCHAR* switchScratch = client_->NewScratch();
  ASSERT_NE(switchScratch, nullptr);
  PVOID object = nullptr;
  {
    WinKernel::CurrentProcessScope scope(client_->Process());
    ASSERT_EQ(ObReferenceObjectByHandle(client_->Event(1), EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object,
                                        nullptr),
              STATUS_SUCCESS);
  }
  auto* firstEvent = static_cast<PRKEVENT>(object);
  ULONG running = 7;
  AsioPosition position{};
  std::atomic<bool> answered{false};
  bool answeredInTime = false;
  std::thread switchThread;
  // Inside START, just before the first event is set: the switch thread asks
  // what it would find, and START waits for the answer.
  WinKernel::SetEventSetHook(firstEvent, [&] {
    if (switchThread.joinable()) return;
    switchThread = std::thread([&] {
      client_->RequestOn(switchScratch, KSPROPSETID_DriverAsio, KSPROPERTY_DRIVERASIO_STREAM_RUNNING,
                         KSPROPERTY_TYPE_GET, &running, sizeof(running));
      client_->RequestOn(switchScratch, KSPROPSETID_DriverAsio, KSPROPERTY_DRIVERASIO_POSITION, KSPROPERTY_TYPE_GET,
                         &position, sizeof(position));
      answered = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    answeredInTime = answered.load();
  });
  EXPECT_EQ(client_->Start(), ERROR_SUCCESS);
  WinKernel::SetEventSetHook(nullptr, nullptr);
  ObDereferenceObject(firstEvent);
  ASSERT_TRUE(switchThread.joinable()) << "START set no half event";
  switchThread.join();
  EXPECT_TRUE(answeredInTime) << "the switch thread's requests waited for START";
  EXPECT_EQ(running, 1u) << "a HALF_DONE at the first event would be refused";
  EXPECT_EQ(position.position, 0u);
  // The first half event is answered as a host answers it.
  ULONG half = 0;
  EXPECT_EQ(client_->RequestOn(switchScratch, KSPROPSETID_DriverAsio, KSPROPERTY_DRIVERASIO_HALF_DONE,
                               KSPROPERTY_TYPE_SET, &half, sizeof(half)),
            ERROR_SUCCESS);
  EXPECT_EQ(client_->Stop(), ERROR_SUCCESS);
  EXPECT_EQ(client_->Release(), ERROR_SUCCESS);
}

// The buffer-switch thread runs real-time; the host's other threads do not.
// One of them, preempted inside a request (a position request: the host's
// getSamplePosition; or a buffer-size request, which takes the session's
// operation lock), holds nothing the switch thread's HALF_DONE or position
// read waits for: on one processor kept busy by another real-time thread,
// the switch thread's request completes in time. The host thread is parked
// as soon as its request has taken a kernel mutex (or after the request,
// when it takes none).
TEST_P(AsioSessionThreadTest, TheSwitchThreadsRequestsCompleteWhileAnOrdinaryHostThreadIsPreemptedInARequest) {
  struct Row {
    const char* name;
    const GUID* hostSet;
    ULONG hostId;
    ULONG hostFlags;
    ULONG switchId;
    ULONG switchFlags;
  };
  const Row rows[] = {
      {"HALF_DONE beside a position request", &KSPROPSETID_DriverAsio, KSPROPERTY_DRIVERASIO_POSITION,
       KSPROPERTY_TYPE_GET, KSPROPERTY_DRIVERASIO_HALF_DONE, KSPROPERTY_TYPE_SET},
      {"HALF_DONE beside a buffer-size request", &KSPROPSETID_DriverDevice, KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE,
       KSPROPERTY_TYPE_SET, KSPROPERTY_DRIVERASIO_HALF_DONE, KSPROPERTY_TYPE_SET},
      {"a position read beside a buffer-size request", &KSPROPSETID_DriverDevice,
       KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, KSPROPERTY_TYPE_SET, KSPROPERTY_DRIVERASIO_POSITION,
       KSPROPERTY_TYPE_GET},
  };
  constexpr ULONG kFrames = 256;
  ASSERT_EQ(client_->Prepare(kFrames, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(client_->Start(), ERROR_SUCCESS);
  RunPolling(50);
  UCHAR* hostScratch = client_->NewScratch();
  UCHAR* switchScratch = client_->NewScratch();
  ASSERT_NE(hostScratch, nullptr);
  ASSERT_NE(switchScratch, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The host reports its last half again: the session takes it as done.
    const ULONG half = static_cast<ULONG>(client_->GetReport().lastHalfDone);
    DWORD switchError = ERROR_SUCCESS;
    bool parkedInside = false;
    const WinKernel::OneCoreContentionResult result = WinKernel::ContendOnOneCore(
        [&](const std::function<void()>& inside) {
          bool parked = false;
          WinKernel::SetMutexTakenHook([&] {
            parked = true;
            inside();
          });
          // Big enough for a position; a buffer-size request sets the size the session has.
          AsioPosition data{};
          ULONG size = kFrames;
          const bool position = row.hostId == KSPROPERTY_DRIVERASIO_POSITION && row.hostSet == &KSPROPSETID_DriverAsio;
          client_->RequestOn(hostScratch, *row.hostSet, row.hostId, row.hostFlags,
                             position ? static_cast<void*>(&data) : &size,
                             position ? sizeof(data) : sizeof(size));
          WinKernel::SetMutexTakenHook(nullptr);
          parkedInside = parked;
          if (!parked) inside();
        },
        [&] {
          AsioPosition data{};
          ULONG value = half;
          const bool position = row.switchId == KSPROPERTY_DRIVERASIO_POSITION;
          switchError = client_->RequestOn(switchScratch, KSPROPSETID_DriverAsio, row.switchId, row.switchFlags,
                                           position ? static_cast<void*>(&data) : &value,
                                           position ? sizeof(data) : sizeof(value));
        });
    if (!result.refused.empty()) GTEST_SKIP() << result.refused;
    EXPECT_TRUE(result.tookInTime) << "the switch thread's request completed after "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(result.waited).count()
                                   << " ms"
                                   << (parkedInside ? ", the host thread parked holding a kernel mutex" : "");
    EXPECT_EQ(switchError, ERROR_SUCCESS);
  }
  EXPECT_EQ(client_->Stop(), ERROR_SUCCESS);
  EXPECT_EQ(client_->Release(), ERROR_SUCCESS);
}

// A restart the engine asked for runs at the host's HALF_DONE(1), on the
// switch thread. The host's STOP, sent from another thread after that
// HALF_DONE took the restart and before the restart ran, stays a stop: the
// stream does not run after STOP returned, and the next START is the
// host's own, from position 0.
TEST_P(AsioSessionThreadTest, AHostsStopDuringARestartTheSwitchThreadTookStaysAStop) {
  ASSERT_EQ(client_->Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(client_->Start(), ERROR_SUCCESS);
  RunPolling(100);
  EXPECT_EQ(SendWhenARestartIsTaken(KSPROPERTY_DRIVERASIO_STOP), ERROR_SUCCESS);
  EXPECT_EQ(StreamRunning(), 0u) << "the restart started the stream after the host's STOP";
  AdvanceMs(20);
  ASSERT_EQ(client_->Start(), ERROR_SUCCESS);
  EXPECT_EQ(PositionNow(), 0u) << "START found the stream running";
  RunPolling(20);
  EXPECT_EQ(client_->Stop(), ERROR_SUCCESS);
  EXPECT_EQ(client_->Release(), ERROR_SUCCESS);
}

// A START sent while the session runs (the ASIO driver sends one after a
// setSampleRate) that lands between the HALF_DONE(1) that took the engine's
// restart and its look at the host's runs is no new run: the restart is still
// carried out, and the stream the manager unplaced for it is placed again.
TEST_P(AsioSessionThreadTest, AStartWhileRunningDuringARestartLeavesTheStreamPlaced) {
  ASSERT_EQ(client_->Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(client_->Start(), ERROR_SUCCESS);
  RunPolling(300);
  ASSERT_GT(client_->GetReport().samplesChecked, 0u);
  EXPECT_EQ(SendWhenARestartIsTaken(KSPROPERTY_DRIVERASIO_START), ERROR_SUCCESS);
  RunPolling(300);
  const ULONG64 before = client_->GetReport().samplesChecked;
  RunPolling(1000);
  EXPECT_EQ(StreamRunning(), 1u);
  const auto& r = client_->GetReport();
  EXPECT_GT(r.samplesChecked, before + 44100) << "the ramp never came back after the restart; halves " << r.halves
      << ", refused " << r.lateHalves << ", status seen 0x" << std::hex << r.statusSeen << std::dec << ", ramp errors "
      << r.rampErrors;
  EXPECT_EQ(client_->Stop(), ERROR_SUCCESS);
  EXPECT_EQ(client_->Release(), ERROR_SUCCESS);
}

// The switch thread's HALF_DONE(1) has found the session running and is
// preempted; meanwhile another host thread STOPs and STARTs, and the engine
// restarts the device's stream and tells the session in the new run. The
// HALF_DONE of the run that ended leaves that restart to the new run's own
// HALF_DONE(1), which carries it out: the new run's stream is placed again
// and its halves are taken, rather than all of them played late.
TEST_P(AsioSessionThreadTest, AHalfDoneOfARunThatEndedLeavesTheNextRunsRestartToThatRun) {
  ASSERT_EQ(client_->Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(client_->Start(), ERROR_SUCCESS);
  RunPolling(300);
  UCHAR* switchScratch = client_->NewScratch();
  ASSERT_NE(switchScratch, nullptr);
  AudioStreamManager* manager = Adapter()->StreamManager();
  std::atomic<bool> armed{true};
  std::atomic<bool> preempted{false};
  std::atomic<bool> resume{false};
  std::atomic<bool> resumedInTime{true};
  std::thread switchThread;
  {
    SessionPointScope scope([&](AsioClientSession::TestPoint point) {
      if (point != AsioClientSession::TestPoint::kHalfDoneRunning || !armed.exchange(false)) return;
      preempted = true;
      if (!AwaitFlag(resume)) resumedInTime = false;
    });
    switchThread = std::thread([&] {
      ULONG half = 1;
      client_->RequestOn(switchScratch, KSPROPSETID_DriverAsio, KSPROPERTY_DRIVERASIO_HALF_DONE, KSPROPERTY_TYPE_SET,
                         &half, sizeof(half));
    });
    const bool reached = AwaitFlag(preempted);
    if (reached) {
      EXPECT_EQ(client_->Stop(), ERROR_SUCCESS);
      EXPECT_EQ(client_->Start(), ERROR_SUCCESS);
      // The new run streams (the device's streaming stopped with the old one).
      for (int ms = 0; ms < 500 && PositionNow() == 0; ++ms) AdvanceMs(1);
      EXPECT_GT(PositionNow(), 0u);
      const ULONG64 restarted = manager->RestartedPeriods();
      EXPECT_EQ(Adapter()->Device()->GetEngine().RequestStreamState(kStreamRestart, false), kRequestDone);
      for (int ms = 0; ms < 200 && manager->RestartedPeriods() == restarted; ++ms) AdvanceMs(1);
      EXPECT_GT(manager->RestartedPeriods(), restarted) << "the session was never told of the restart";
    }
    resume = true;
    switchThread.join();
    ASSERT_TRUE(reached) << "the HALF_DONE never reached its test point";
  }
  EXPECT_TRUE(resumedInTime.load());
  RunPolling(500);
  const ULONG64 refused = client_->GetReport().lateHalves;
  const ULONG64 checked = client_->GetReport().samplesChecked;
  RunPolling(500);
  const AsioTestClient::Report& report = client_->GetReport();
  EXPECT_EQ(report.lateHalves, refused) << "the new run's halves are still played late; status seen 0x" << std::hex
                                         << report.statusSeen;
  EXPECT_GT(report.samplesChecked, checked + 4 * 44100 / 4) << "the ramp does not come back in the new run";
  EXPECT_NEAR(static_cast<double>(report.delay),
              static_cast<double>(LONG64{report.latencies.input} + report.latencies.output), 46);
  EXPECT_EQ(client_->Stop(), ERROR_SUCCESS);
  EXPECT_EQ(client_->Release(), ERROR_SUCCESS);
}

// The device's configuration changes (from the engine's period, on another
// processor) while the switch thread runs a restart the engine asked for:
// the change stops the stream the restart has just begun again and lays its
// capture ring out afresh, outside any lock of the session's. The restart's
// half bookkeeping, which comes after, leaves the stopped stream alone
// (ThreadSanitizer sees no access of the switch thread to the ring the
// change wrote), and the host still hears that it should start again.
TEST_P(AsioSessionThreadTest, AConfigurationChangeDuringARestartLeavesTheStoppedStreamsRingAlone) {
  ASSERT_EQ(client_->Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(client_->Start(), ERROR_SUCCESS);
  RunPolling(100);
  AudioStreamManager* manager = Adapter()->StreamManager();
  ASSERT_NE(manager, nullptr);
  const StreamConfiguration config = manager->Configuration();
  StreamConfiguration changed = config;
  ++changed.key;
  // Relaxed on purpose: the threads hand each other the turn without
  // ordering their memory, so that only the session's own locks order the
  // stream's ring.
  std::atomic<int> stage{0};  // 1: restarted; 2: the change configured the stream; 3: the restart is over
  const auto awaitStage = [&stage](int wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stage.load(std::memory_order_relaxed) < wanted) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  std::atomic<bool> changeTimedOut{false};
  std::atomic<bool> restartTimedOut{false};
  std::thread change;
  {
    SessionPointScope scope([&](AsioClientSession::TestPoint point) {
      if (point == AsioClientSession::TestPoint::kStreamRestarted && stage.load(std::memory_order_relaxed) == 0) {
        stage.store(1, std::memory_order_relaxed);
        change = std::thread([&] {
          KIRQL old;
          KeRaiseIrql(DISPATCH_LEVEL, &old);
          manager->OnConfigurationChanged(changed);
          manager->OnConfigurationChanged(config);
          KeLowerIrql(old);
        });
        if (!awaitStage(2)) changeTimedOut = true;
      } else if (point == AsioClientSession::TestPoint::kFormatConfigured &&
                 stage.load(std::memory_order_relaxed) == 1) {
        stage.store(2, std::memory_order_relaxed);
        if (!awaitStage(3)) restartTimedOut = true;
      }
    });
    ASSERT_EQ(Adapter()->Device()->GetEngine().RequestStreamState(kStreamRestart, true), kRequestDone);
    // The clock stands while the change holds the manager's list: the
    // change goes on once the restart's HALF_DONE is over.
    for (int ms = 0; ms < 500 && stage.load(std::memory_order_relaxed) == 0; ++ms) {
      AdvanceMs(1);
      while (stage.load(std::memory_order_relaxed) == 0 && client_->Poll() != 0) {
      }
    }
    stage.store(3, std::memory_order_relaxed);
    if (change.joinable()) change.join();
  }
  ASSERT_NE(stage.load(), 0) << "no HALF_DONE ran the restart";
  EXPECT_FALSE(changeTimedOut) << "the configuration change never configured the stream";
  EXPECT_FALSE(restartTimedOut);
  EXPECT_EQ(StreamRunning(), 0u);
  // The wake the stopped stream left: its refused HALF_DONE says why.
  for (int ms = 0; ms < 50 && (client_->GetReport().statusSeen & kAsioStatusResetWanted) == 0; ++ms) RunPolling(1);
  EXPECT_EQ(client_->GetReport().statusSeen & kAsioStatusResetWanted, kAsioStatusResetWanted);
  // The host starts again (its stream, configured while the change was
  // told, meets the device's configuration again and asks once more) and
  // streams.
  ULONG64 halves = 0;
  for (int start = 0; start < 2; ++start) {
    halves = client_->GetReport().halves;
    ASSERT_EQ(client_->Stop(), ERROR_SUCCESS);
    ASSERT_EQ(client_->Start(), ERROR_SUCCESS);
    RunPolling(300);
  }
  EXPECT_GT(client_->GetReport().halves, halves + 30);
  EXPECT_EQ(client_->Stop(), ERROR_SUCCESS);
  EXPECT_EQ(client_->Release(), ERROR_SUCCESS);
}

// The host's position read (getSamplePosition, on a thread of its own)
// finds the session stopped and is held before it answers, while another
// host thread STARTs and periods pass: the read leaves the new run's
// position alone.
TEST_P(AsioSessionThreadTest, APositionReadThatFoundTheSessionStoppedLeavesTheNextRunsPositionAlone) {
  ASSERT_EQ(client_->Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  UCHAR* readScratch = client_->NewScratch();
  ASSERT_NE(readScratch, nullptr);
  std::atomic<bool> looked{false};
  std::atomic<bool> answer{false};
  AsioPosition held{};
  ULONG64 sinceStart = 0;
  std::thread reader;
  {
    SessionPointScope scope([&](AsioClientSession::TestPoint point) {
      if (point != AsioClientSession::TestPoint::kPositionStopped || looked.load()) return;
      looked = true;
      AwaitFlag(answer);
    });
    reader = std::thread([&] {
      client_->RequestOn(readScratch, KSPROPSETID_DriverAsio, KSPROPERTY_DRIVERASIO_POSITION, KSPROPERTY_TYPE_GET,
                         &held, sizeof(held));
    });
    const bool readerLooked = AwaitFlag(looked);
    EXPECT_TRUE(readerLooked) << "the position read never found the session stopped";
    EXPECT_EQ(client_->Start(), ERROR_SUCCESS);
    // Until the device's stream runs, then some periods more.
    for (int ms = 0; ms < 1000 && PositionNow() == 0; ++ms) RunPolling(1);
    RunPolling(20);
    sinceStart = PositionNow();
    answer = true;
    reader.join();
  }
  EXPECT_EQ(held.position, 0u);
  EXPECT_GT(sinceStart, 0u) << "no period passed";
  // No clock moved since: the position still counts every frame since START.
  EXPECT_EQ(PositionNow(), sinceStart) << "the read wiped the run's position";
  EXPECT_EQ(client_->Stop(), ERROR_SUCCESS);
  EXPECT_EQ(client_->Release(), ERROR_SUCCESS);
}

// A HALF_DONE that found the session running, and then waited (the switch
// thread preempted) while the host's other thread released the buffers and
// registered new ones, reads the new stream only under the half lock, as the
// registration stores it: no unordered access for ThreadSanitizer to
// report, and the stale report leaves the new, stopped session alone.
TEST_P(AsioSessionThreadTest, AStaleHalfDoneAcrossNewBuffersReadsTheNewStreamInOrder) {
  ASSERT_EQ(client_->Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(client_->Start(), ERROR_SUCCESS);
  RunPolling(50);
  UCHAR* switchScratch = client_->NewScratch();
  ASSERT_NE(switchScratch, nullptr);
  // Relaxed on purpose: the threads hand each other the turn without
  // ordering their memory, so that only the session's own locks order the
  // stream's pointer.
  std::atomic<int> stage{0};  // 1: HALF_DONE waits; 2: new stream stored; 3: HALF_DONE done
  const auto awaitStage = [&stage](int wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stage.load(std::memory_order_relaxed) < wanted) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  std::atomic<bool> switchTimedOut{false};
  std::atomic<bool> storeTimedOut{false};
  SessionPointScope scope([&](AsioClientSession::TestPoint point) {
    if (point == AsioClientSession::TestPoint::kHalfDoneRunning && stage.load(std::memory_order_relaxed) == 0) {
      stage.store(1, std::memory_order_relaxed);
      if (!awaitStage(2)) switchTimedOut = true;
    } else if (point == AsioClientSession::TestPoint::kStreamStored && stage.load(std::memory_order_relaxed) == 1) {
      stage.store(2, std::memory_order_relaxed);
      if (!awaitStage(3)) storeTimedOut = true;
    }
  });
  DWORD stale = ERROR_SUCCESS;
  std::thread switchThread([&] {
    ULONG half = 0;
    stale = client_->RequestOn(switchScratch, KSPROPSETID_DriverAsio, KSPROPERTY_DRIVERASIO_HALF_DONE,
                               KSPROPERTY_TYPE_SET, &half, sizeof(half));
    stage.store(3, std::memory_order_relaxed);
  });
  ASSERT_TRUE(awaitStage(1)) << "the switch thread's HALF_DONE never came";
  EXPECT_EQ(client_->Release(), ERROR_SUCCESS);
  EXPECT_EQ(client_->Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  switchThread.join();
  EXPECT_FALSE(switchTimedOut) << "the new stream was never stored";
  EXPECT_FALSE(storeTimedOut) << "the stale HALF_DONE never ended";
  (void)stale;  // refused or not: the new session has not started
  ULONG running = 7;
  EXPECT_EQ(client_->GetAsio(KSPROPERTY_DRIVERASIO_STREAM_RUNNING, &running, sizeof(running)), ERROR_SUCCESS);
  EXPECT_EQ(running, 0u);
  // The new session runs as any does.
  const ULONG64 halves = client_->GetReport().halves;
  ASSERT_EQ(client_->Start(), ERROR_SUCCESS);
  RunPolling(300);
  EXPECT_EQ(client_->Stop(), ERROR_SUCCESS);
  EXPECT_EQ(client_->Release(), ERROR_SUCCESS);
  EXPECT_GT(client_->GetReport().halves, halves + 30);
}

// The controller with a second, external clock source (index 1, entity
// 0x2A) that a test selects. Selecting it starts no 750 ms check: the clock
// state stays what the last check found.
class ExternalClockTessaro final : public ProductUsbDevice {
 public:
  using ProductUsbDevice::ProductUsbDevice;
  NTSTATUS SetClockSource(LONG index) override {
    clockSource_ = index;
    return STATUS_SUCCESS;
  }
  // wIndex of the external clock's controls (entity 0x2A, interface 1).
  static constexpr USHORT kClockControlIndex = 0x2A01;
};

class AsioSessionExternalClockTest : public AsioSessionThreadTest {
 protected:
  void SetUp() override {
    KsAdapter::SetDeviceFactory(&CreateTestUsbDevice<ExternalClockTessaro>);
    AsioSessionThreadTest::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Bitness, AsioSessionExternalClockTest, ::testing::Values(64, 32),
                         [](const auto& info) { return "Caller" + std::to_string(info.param); });

// With an external clock selected, a request for the clock's rate holds the
// transport's control mutex for as long as the device takes to answer (here:
// it does not answer). A HALF_DONE of the host's buffer-switch thread
// meanwhile reads the clock state the device's last check found: it neither
// waits for the mutex nor sends a request of its own.
TEST_P(AsioSessionExternalClockTest, AClockRequestHeldInTheControlMutexDoesNotDelayAHalfDone) {
  constexpr USHORT kSamplingFrequencyControl = 0x0100;
  ASSERT_EQ(client_->Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(client_->Start(), ERROR_SUCCESS);
  RunPolling(50);
  UsbAudioDevice* device = Adapter()->Device();
  ASSERT_EQ(device->SetClockSource(1), STATUS_SUCCESS);
  ASSERT_TRUE(device->IsExternalClockSelected());
  UCHAR* switchScratch = client_->NewScratch();
  ASSERT_NE(switchScratch, nullptr);

  // The device never answers the rate request; only this thread moves the
  // clock, so that the request's time-out does not end the hold.
  Tessaro().AddControlRule({.bmRequestType = 0xA1, .bRequest = 1, .wValue = kSamplingFrequencyControl,
                            .wIndex = ExternalClockTessaro::kClockControlIndex,
                            .action = VirtualTessaro::ControlRule::Action::NeverAnswer, .times = 1});
  Clock::SetAutoAdvance(false);
  std::thread clockRequest([&] {
    const ClassRequest request = {.request = 1, .value = kSamplingFrequencyControl,
                                  .index = ExternalClockTessaro::kClockControlIndex, .length = 4};
    UCHAR rate[4] = {};
    ULONG transferred = 0;
    device->GetEngine().ClassRequestIn(request, rate, &transferred);
  });
  const auto heldByTheDevice = [&] {
    for (const auto& r : Tessaro().ControlLog()) {
      if (r.setup.wIndex == ExternalClockTessaro::kClockControlIndex && r.setup.wValue == kSamplingFrequencyControl &&
          r.status == USBD_STATUS_PENDING) {
        return true;
      }
    }
    return false;
  };
  // The request waits for the next isochronous completion before it goes
  // out: the clock moves (the host answers no half meanwhile) until the
  // device holds it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!heldByTheDevice() && std::chrono::steady_clock::now() < deadline) {
    AdvanceMs(1);
    std::this_thread::yield();
  }
  EXPECT_TRUE(heldByTheDevice()) << "the clock request never reached the device";

  // Its answer may ask the host to read the status (the halves it let pass
  // while the clock moved): what counts is that it comes.
  std::atomic<bool> returned{false};
  std::thread switchThread([&] {
    ULONG half = static_cast<ULONG>(std::max(client_->GetReport().lastHalfDone, LONG{0}));
    client_->RequestOn(switchScratch, KSPROPSETID_DriverAsio, KSPROPERTY_DRIVERASIO_HALF_DONE,
                               KSPROPERTY_TYPE_SET, &half, sizeof(half));
    returned = true;
  });
  EXPECT_TRUE(AwaitFlag(returned)) << "the HALF_DONE waited for the clock request in the control mutex";
  // The held request times out (5 s of the clock) once waits move the clock again.
  Clock::SetAutoAdvance(true);
  clockRequest.join();
  switchThread.join();
  EXPECT_EQ(client_->Stop(), ERROR_SUCCESS);
  EXPECT_EQ(client_->Release(), ERROR_SUCCESS);
}

}  // namespace
