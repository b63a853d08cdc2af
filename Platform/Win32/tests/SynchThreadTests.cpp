/*
 * Exercises events, waits, timer periods, sleeping, threads and critical sections, mostly on a
 * clock the tests control. With auto-advance on, a timed wait that nothing satisfies ends by
 * moving the virtual clock, so no real time is spent; two tests switch that off and let the clock
 * stand or push it by hand. Pauses made through the standard library run in real time whatever the
 * clock does, and give other threads the chance to block, or to misbehave visibly. A test that
 * starts threads joins them, or waits for their handle, before it closes the handle they use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Clock.h"
#include "Windows.h"
#include "Win32Test.h"

namespace {

// Each test runs on a fresh virtual clock with auto-advance; the real-time
// cases switch over themselves.
class Synch : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::UseVirtualTime();
    Clock::SetAutoAdvance(true);
  }
  // Runs after a failed assertion too, so a test that left real time on or auto-advance off does
  // not pass that on to what follows.
  void TearDown() override {
    Clock::UseVirtualTime();
    Clock::SetAutoAdvance(true);
  }
};

// Threads blocked on one event, and the number of them let through. They keep a pointer to this
// object and wait without a time-out, so the event must release them all and Join must run before
// the object goes: destroying a thread that was not joined ends the program.
struct Waiter {
  explicit Waiter(HANDLE e) : event(e) {}
  HANDLE event;
  std::atomic<int> released{0};
  std::vector<std::thread> threads;

  void Start(int count) {
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([this] {
        // A wait that fails is not counted, so the count falls short and the test sees it.
        if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) {
          ++released;
        }
      });
    }
  }
  void Join() {
    for (auto& t : threads) {
      t.join();
    }
  }
};

// Polls in real time and gives up silently after 10 seconds; the caller's next expectation on the
// count reports that. It also returns when the count is higher than expected, so callers check the
// exact value themselves.
void WaitForCount(const std::atomic<int>& count, int expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count.load() < expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(Synch, AutoResetEventReleasesOneWaiterPerSet) {
  Waiter w(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_NE(w.event, nullptr);
  w.Start(2);
  // This may come before either thread is waiting: the event stays signalled until one wait takes
  // it.
  ASSERT_TRUE(SetEvent(w.event));
  WaitForCount(w.released, 1);
  // A second waiter released by mistake gets time to show up; the count having reached 1 does not
  // prove it stays there.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(w.released.load(), 1);
  // Set again only after the first set was taken. Two sets on an event still signalled count as
  // one, and Join would then wait forever for the second thread.
  ASSERT_TRUE(SetEvent(w.event));
  WaitForCount(w.released, 2);
  w.Join();
  EXPECT_EQ(w.released.load(), 2);
  // Both sets were consumed: the event is reset again.
  EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_TIMEOUT);
  CloseHandle(w.event);
}

TEST_F(Synch, ManualResetEventReleasesEveryWaiterAndStaysSignalled) {
  Waiter w(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  w.Start(3);
  // One set is enough for three threads, even for those that begin waiting late, since nothing
  // resets the event before Join returns.
  ASSERT_TRUE(SetEvent(w.event));
  w.Join();
  EXPECT_EQ(w.released.load(), 3);
  EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(w.event));
  EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_TIMEOUT);
  CloseHandle(w.event);
}

TEST_F(Synch, InitiallySignalledAutoResetEventSatisfiesOneWait) {
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST_F(Synch, TimeOutOnVirtualTimeMovesTheClockByExactlyTheTimeOut) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const Clock::Time start = Clock::Now();
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  // A time-out of 0 only looks at the event and leaves the clock alone.
  EXPECT_EQ(Clock::Now(), start);
  EXPECT_EQ(WaitForSingleObject(event, 250), WAIT_TIMEOUT);
  EXPECT_EQ(Clock::Now() - start, 250 * Clock::kMillisecond);
  CloseHandle(event);
}

TEST_F(Synch, WaitOnVirtualTimeEndsWhenAnotherThreadAdvancesTheClock) {
  Clock::SetAutoAdvance(false);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // A marker that no wait returns, so a wait still going on can be told from WAIT_OBJECT_0, which
  // is 0.
  std::atomic<DWORD> result{0xDEAD};
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    started = true;
    result = WaitForSingleObject(event, 100);
  });
  // The time-out counts from when the waiter reads the clock: on a loaded
  // machine its thread may start late, and must not miss the advances.
  while (!started) std::this_thread::yield();
  // The flag is raised just before the wait is called, so the thread still needs a moment to read
  // the clock and block.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result.load(), 0xDEADu) << "no time has passed on the clock";
  // 99 of the 100 ms: one short, so the wait must go on. The 1 ms added below reaches the time-out
  // exactly.
  Clock::AdvanceBy(99 * Clock::kMillisecond);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result.load(), 0xDEADu);
  Clock::AdvanceBy(1 * Clock::kMillisecond);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST_F(Synch, SetDuringAVirtualWaitEndsItBeforeTheTimeOut) {
  Clock::SetAutoAdvance(false);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] { result = WaitForSingleObject(event, 100); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  SetEvent(event);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  // Nobody moved the clock, so it was the set and not the time-out that ended the wait.
  EXPECT_EQ(Clock::Now(), 0);
  CloseHandle(event);
}

TEST_F(Synch, WaitForAnyTakesTheLowestSignalledIndexAndResetsOnlyThatOne) {
  HANDLE events[3] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr),
                      CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  // The highest index is set first, so an answer of index 1 shows that position decides and not
  // the order of the sets.
  SetEvent(events[2]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2) << "the auto-reset one was reset";
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2) << "a manual-reset one stays set";
  ResetEvent(events[2]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 250), WAIT_TIMEOUT);

  std::thread setter([&] { SetEvent(events[0]); });
  // The manual-reset event is left out by the count of 2. The setter may run before or after the
  // wait begins; both give index 0.
  EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, INFINITE), WAIT_OBJECT_0);
  setter.join();

  SetEvent(events[0]);
  // The wait for all that times out must not use up events[0]: the next one succeeds after
  // events[1] alone is set.
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 100), WAIT_TIMEOUT) << "all: one is not enough";
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 100), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 0), WAIT_TIMEOUT) << "both were satisfied";

  EXPECT_EQ(WaitForMultipleObjects(0, events, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(1, nullptr, FALSE, 0), WAIT_FAILED);
  // The first handle is valid, so it is the unknown one at index 1 that makes the whole call fail.
  HANDLE stale[2] = {events[0], reinterpret_cast<HANDLE>(0x7FFFFFF0)};
  EXPECT_EQ(WaitForMultipleObjects(2, stale, FALSE, 0), WAIT_FAILED);
  for (HANDLE event : events) {
    CloseHandle(event);
  }
}

TEST_F(Synch, TimerPeriodRequestsAreCountedUntilEnded) {
  EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
  EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
  // Requests for the same period add up, 2 after two begins, and each end takes one away; the
  // third end finds none left and is refused.
  EXPECT_EQ(Win32Test::TimerPeriodRequests(1), 2);
  EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
  EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
  EXPECT_EQ(Win32Test::TimerPeriodRequests(1), 0);
  EXPECT_EQ(timeEndPeriod(1), TIMERR_NOCANDO) << "an end without its begin";
  EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
}

TEST_F(Synch, TimeOutOnRealTimeTakesAboutThatLong) {
  Clock::UseRealTime();
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 40), WAIT_TIMEOUT);
  const auto took = std::chrono::steady_clock::now() - start;
  // The bounds are loose: 1 ms less than the 40 asked is accepted, and a busy machine may take up
  // to 5 seconds.
  EXPECT_GE(took, std::chrono::milliseconds(39));
  EXPECT_LT(took, std::chrono::seconds(5));

  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    SetEvent(event);
  });
  // The time-out is far longer than the setter's 10 ms pause, so the set is what ends this wait.
  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  setter.join();
  CloseHandle(event);
}

TEST_F(Synch, SleepAndTickCountFollowTheClock) {
  const DWORD before = GetTickCount();
  // With auto-advance on, this moves the virtual clock by 1500 ms and does not block for that
  // long.
  Sleep(1500);
  EXPECT_EQ(GetTickCount() - before, 1500u);
  // 2^32 + 5 ms: the 32-bit count keeps the low 32 bits, 5, while the 64-bit one gives 4294967301.
  Clock::UseVirtualTime((1LL << 32) * Clock::kMillisecond + 5 * Clock::kMillisecond);
  EXPECT_EQ(GetTickCount(), 5u) << "wraps at 2^32 ms";
  EXPECT_EQ(GetTickCount64(), (1ULL << 32) + 5);
}

TEST_F(Synch, ClosedOrUnknownHandlesFail) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  // The same call without a name succeeds above; with one it gives no event.
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Named"), nullptr);
}

// Thread body: the context is the test's counter, which must outlive the thread. The 42 comes back
// as the exit code and differs from STILL_ACTIVE, 259.
DWORD Record(LPVOID context) {
  auto* ran = static_cast<std::atomic<int>*>(context);
  ++*ran;
  return 42;
}

TEST_F(Synch, SuspendedThreadStartsOnResumeAndSignalsItsHandleWhenDone) {
  std::atomic<int> ran{0};
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, &Record, &ran, CREATE_SUSPENDED, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(GetThreadId(thread), id);
  // A thread that ignored CREATE_SUSPENDED would have run by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);

  EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_FALSE(SetThreadPriority(thread, 7));
  // TRUE switches the boost off: the argument says whether it is disabled.
  EXPECT_TRUE(SetThreadPriorityBoost(thread, TRUE));
  BOOL disabled = FALSE;
  EXPECT_TRUE(GetThreadPriorityBoost(thread, &disabled));
  EXPECT_TRUE(disabled);

  // The result is the suspend count before the call: 1 here, which lets the thread start, and 0
  // further down, where it is no longer suspended.
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "a thread stays signalled";
  EXPECT_EQ(ran.load(), 1);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(ResumeThread(thread), 0u);
  CloseHandle(thread);
}

TEST_F(Synch, ThreadIdsDifferPerThread) {
  std::atomic<DWORD> other{0};
  // A thread not made by CreateThread has an id too.
  std::thread t([&] { other = GetCurrentThreadId(); });
  t.join();
  EXPECT_NE(GetCurrentThreadId(), 0u);
  EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
  EXPECT_NE(other.load(), GetCurrentThreadId());
}

TEST_F(Synch, InjectedCreationFailureGivesNullHandle) {
  std::atomic<int> ran{0};
  // Fails just the next creation. The one after it works, and the final count of 1 shows that the
  // failed one never ran its function.
  Win32Test::FailThreadCreations(1);
  EXPECT_EQ(CreateThread(nullptr, 0, &Record, &ran, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  HANDLE thread = CreateThread(nullptr, 0, &Record, &ran, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(Synch, CriticalSectionIsReentrantAndExcludesOthers) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  long counter = 0;  // guarded by section
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        // Entered twice and left twice: the first leave must keep the section held. Four threads
        // of 5000 rounds make 20000, and a lost update would lower that.
        EnterCriticalSection(&section);
        EnterCriticalSection(&section);
        ++counter;
        LeaveCriticalSection(&section);
        LeaveCriticalSection(&section);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EnterCriticalSection(&section);
  EXPECT_EQ(counter, 20000);
  std::atomic<BOOL> entered{TRUE};
  // Tried from another thread because the holder would get in again. The flag starts as TRUE, so
  // only a refusal can clear it.
  std::thread other([&] { entered = TryEnterCriticalSection(&section); });
  other.join();
  EXPECT_FALSE(entered.load());
  LeaveCriticalSection(&section);
  DeleteCriticalSection(&section);
}

}  // namespace
