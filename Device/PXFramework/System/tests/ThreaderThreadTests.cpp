/*
 * Tests the two threaders, one started by an event and one by Trigger, and the pool from which
 * their worker records come. A probe worker stands in for the work: it counts its runs, can be
 * held inside a run and can call back on the threader's own thread. Tests hold a run to fix the
 * moment at which they set the gate, trigger again or destroy the threader, and then release it.
 * Reference counts show whether a threader has let go of its worker and parameter. The clock is
 * virtual and stands still, so a wait that should end by a thread cannot pass by timing out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <vector>
#include <mutex>
#include <thread>

#include "Clock.h"
#include "System/EventGatedThreader.h"
#include "System/RetriggerableThreader.h"
#include "System/ThreadPool.h"
#include "Win32Test.h"

namespace PX {
namespace {

// The threaders' own waits end by their threads, not by the clock: virtual
// time that nobody advances.
class Threaders : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::UseVirtualTime();
    Clock::SetAutoAdvance(false);
  }
  void TearDown() override { Clock::SetAutoAdvance(true); }
};

// A worker that counts its runs, records its parameter and, when asked,
// holds each run until the test releases it.
class LProbeWorker : public LThreadWorker {
 public:
  // Runs on the threader's thread. The run is counted and announced before it blocks, so a test
  // can wait for its start and act while it is held.
  int DoWork(const RCPtr<LRefCountedObject>& parameter) override {
    std::unique_lock lock(m_mutex);
    ++m_runs;
    m_lastParameter = parameter.Get();
    m_inRun = true;
    m_changed.notify_all();
    // Gives up the mutex while it waits, so the test can still read the counts and release the
    // run.
    m_changed.wait(lock, [&] { return !m_holdRuns || m_releases > 0; });
    // A release is used up by one run. One given before the run starts is kept and lets that run
    // pass.
    if (m_releases > 0) {
      --m_releases;
    }
    m_inRun = false;
    m_changed.notify_all();
    if (m_onRun) {
      // Moved out while the lock is held, and called after it is given up, so the callback does
      // not run under the worker's mutex. It may destroy the threader, which is why only the
      // worker's own members are used afterwards.
      auto onRun = std::move(m_onRun);
      lock.unlock();
      onRun();
    }
    // The result tells the runs apart: 101 for the first, 102 for the second.
    return 100 + m_runs;
  }

  void HoldRuns() {
    std::lock_guard lock(m_mutex);
    // Stays on for later runs too, so each of them needs its own ReleaseOneRun.
    m_holdRuns = true;
  }
  void ReleaseOneRun() {
    std::lock_guard lock(m_mutex);
    ++m_releases;
    m_changed.notify_all();
  }
  // Waits (real time, bounded) until `runs` runs have started.
  bool WaitForRuns(int runs) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_runs >= runs; });
  }
  bool WaitUntilIdle() {
    std::unique_lock lock(m_mutex);
    // Also true before a first run has begun, so call WaitForRuns first. Idle means that the held
    // part is over; the threader may still be finishing the run or dropping its references.
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return !m_inRun; });
  }
  int Runs() {
    std::lock_guard lock(m_mutex);
    return m_runs;
  }
  const LRefCountedObject* LastParameter() {
    std::lock_guard lock(m_mutex);
    return m_lastParameter;
  }
  void OnNextRun(std::function<void()> f) {
    std::lock_guard lock(m_mutex);
    m_onRun = std::move(f);
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_runs = 0;
  bool m_inRun = false;
  bool m_holdRuns = false;
  int m_releases = 0;
  // A plain pointer, used for comparison only, so that it does not add to the reference counts
  // under test.
  const LRefCountedObject* m_lastParameter = nullptr;
  std::function<void()> m_onRun;
};

class LParameter : public virtual LRefCountedObject {};

TEST_F(Threaders, GateSetWhileIdleRunsTheWorkerOnceWithItsParameter) {
  auto gate = LEvent::Create();
  RCPtr<LProbeWorker> worker(new LProbeWorker);
  RCPtr<LRefCountedObject> parameter(new LParameter);
  auto threader = LEventGatedThreader::Create(gate, worker, parameter, THREAD_PRIORITY_NORMAL);
  for (int run = 1; run <= 5; ++run) {
    gate->Set();
    // Waiting for each run before the next Set keeps two Sets from folding into one.
    ASSERT_TRUE(worker->WaitForRuns(run));
    ASSERT_TRUE(worker->WaitUntilIdle());
  }
  // Time for a surplus run to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(worker->Runs(), 5);
  EXPECT_EQ(worker->LastParameter(), parameter.Get());
  threader = nullptr;
  EXPECT_EQ(worker->GetRefCount(), 1) << "destruction releases the worker";
  EXPECT_EQ(parameter->GetRefCount(), 1);
}

TEST_F(Threaders, SetsDuringARunFoldIntoOneMoreRun) {
  auto gate = LEvent::Create();
  RCPtr<LProbeWorker> worker(new LProbeWorker);
  worker->HoldRuns();
  auto threader = LEventGatedThreader::Create(gate, worker, nullptr, THREAD_PRIORITY_NORMAL);
  gate->Set();
  ASSERT_TRUE(worker->WaitForRuns(1));
  // The worker is still held in its first run, so these three Sets find no waiter and leave the
  // gate signalled just once.
  gate->Set();
  gate->Set();
  gate->Set();
  worker->ReleaseOneRun();
  ASSERT_TRUE(worker->WaitForRuns(2));
  // Lets the second run end as well; otherwise the threader's destruction would wait for it.
  worker->ReleaseOneRun();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(worker->Runs(), 2);
}

TEST_F(Threaders, DestroyingAnIdleGatedThreaderReturnsAtOnceWithoutARun) {
  auto gate = LEvent::Create();
  RCPtr<LProbeWorker> worker(new LProbeWorker);
  auto threader = LEventGatedThreader::Create(gate, worker, nullptr, THREAD_PRIORITY_NORMAL);
  // Gives the thread time to reach its wait on the gate, so that an idle threader is destroyed.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Nobody advances the clock: a destruction that waited for its time-out
  // instead of for the thread would never return.
  const Clock::Time before = Clock::Now();
  threader = nullptr;
  EXPECT_EQ(Clock::Now(), before);
  EXPECT_EQ(worker->Runs(), 0);
  // The destructor wakes the thread through the same gate; a signal left over would start whoever
  // uses the event next.
  EXPECT_EQ(gate->Wait(0), WAIT_TIMEOUT) << "the stop signal was consumed by the thread";
}

TEST_F(Threaders, DestructionWaitsForTheRunningWork) {
  auto gate = LEvent::Create();
  RCPtr<LProbeWorker> worker(new LProbeWorker);
  worker->HoldRuns();
  auto threader = LEventGatedThreader::Create(gate, worker, nullptr, THREAD_PRIORITY_NORMAL);
  gate->Set();
  ASSERT_TRUE(worker->WaitForRuns(1));
  std::atomic<bool> destroyed{false};
  // Destroys the threader on another thread, because this one has to stay free to release the run.
  std::thread owner([&] {
    threader = nullptr;
    destroyed = true;
  });
  // Long enough for a destructor that does not wait to set the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed.load());
  worker->ReleaseOneRun();
  owner.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(worker->Runs(), 1);
  EXPECT_EQ(worker->GetRefCount(), 1);
}

TEST_F(Threaders, GatedThreaderReleasedFromItsOwnWorkDoesNotWaitOnItself) {
  // Unlike the other tests, this one lets time-outs happen, so a wrong wait shows in the clock
  // instead of hanging the test.
  Clock::SetAutoAdvance(true);  // a self-wait would jump the clock by 60 s
  auto gate = LEvent::Create();
  RCPtr<LProbeWorker> worker(new LProbeWorker);
  auto threader = LEventGatedThreader::Create(gate, worker, nullptr, THREAD_PRIORITY_NORMAL);
  std::atomic<bool> released{false};
  worker->OnNextRun([&] {
    threader = nullptr;  // the last reference, dropped on the threader's thread
    released = true;
  });
  gate->Set();
  ASSERT_TRUE(worker->WaitForRuns(1));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls in real time, because the run is counted before its callback has dropped the threader.
  while (!released && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(released.load());
  EXPECT_EQ(Clock::Now(), 0);
  // The thread ends on its own and drops the worker.
  while (worker->GetRefCount() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(worker->GetRefCount(), 1);
}

// Triggers until accepted (the busy flag clears just after the job returns).
PXRESULT TriggerWhenIdle(RetriggerableThreader& threader, const RCPtr<LThreadWorker>& job,
                         const RCPtr<LRefCountedObject>& parameter) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  PXRESULT result;
  // Tries again on any result but S_OK and gives up after 10 s, returning the last result, so the
  // caller must check it.
  while ((result = threader.Trigger(job, parameter, THREAD_PRIORITY_NORMAL)) != S_OK &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return result;
}

TEST_F(Threaders, SecondTriggerWhileTheJobRunsIsRefusedThenAcceptedAfterwards) {
  RetriggerableThreader threader(u"Poll");
  EXPECT_EQ(threader.ToString(), WString(u"Poll"));
  RCPtr<LProbeWorker> job(new LProbeWorker);
  RCPtr<LRefCountedObject> parameter(new LParameter);
  // Also holds the second run, which is why two releases follow.
  job->HoldRuns();
  ASSERT_EQ(threader.Trigger(job, parameter, THREAD_PRIORITY_HIGHEST), S_OK);
  ASSERT_TRUE(job->WaitForRuns(1));
  // The refused call must not be queued either: the count at the end is 2.
  EXPECT_EQ(threader.Trigger(job, parameter, THREAD_PRIORITY_NORMAL), E_FAIL);
  job->ReleaseOneRun();
  ASSERT_EQ(TriggerWhenIdle(threader, job, parameter), S_OK);
  ASSERT_TRUE(job->WaitForRuns(2));
  job->ReleaseOneRun();
  ASSERT_TRUE(job->WaitUntilIdle());
  EXPECT_EQ(job->Runs(), 2);
  EXPECT_EQ(job->LastParameter(), parameter.Get());
}

TEST_F(Threaders, JobAndParameterAreReleasedOnTheThreadAfterTheRun) {
  RetriggerableThreader threader(u"Release");
  RCPtr<LProbeWorker> job(new LProbeWorker);
  RCPtr<LRefCountedObject> parameter(new LParameter);
  ASSERT_EQ(threader.Trigger(job, parameter, THREAD_PRIORITY_NORMAL), S_OK);
  ASSERT_TRUE(job->WaitForRuns(1));
  // The next trigger is accepted only once busy is clear, which the thread
  // does after dropping both references.
  RCPtr<LProbeWorker> other(new LProbeWorker);
  // Acceptance of this trigger is the sign that the first job is finished, so its counts can be
  // checked without a further wait.
  ASSERT_EQ(TriggerWhenIdle(threader, other, nullptr), S_OK);
  // One reference is left, the test's own.
  EXPECT_EQ(job->GetRefCount(), 1);
  EXPECT_EQ(parameter->GetRefCount(), 1);
  ASSERT_TRUE(other->WaitForRuns(1));
  ASSERT_TRUE(other->WaitUntilIdle());
  EXPECT_EQ(TriggerWhenIdle(threader, other, nullptr), S_OK);
  ASSERT_TRUE(other->WaitForRuns(2));
}

TEST_F(Threaders, ResultOfTheLastJobIsKept) {
  RetriggerableThreader threader(u"Result");
  RCPtr<LProbeWorker> job(new LProbeWorker);
  job->HoldRuns();
  EXPECT_EQ(threader.GetLastResult(), 0);
  ASSERT_EQ(threader.Trigger(job, nullptr, THREAD_PRIORITY_NORMAL), S_OK);
  ASSERT_TRUE(job->WaitForRuns(1));
  job->ReleaseOneRun();
  ASSERT_EQ(TriggerWhenIdle(threader, job, nullptr), S_OK);  // first job done, second held
  // 101 is the result of run 1. Run 2 is held, so it cannot have replaced the result yet.
  EXPECT_EQ(threader.GetLastResult(), 101);
  ASSERT_TRUE(job->WaitForRuns(2));
  // Needed for the end of the test: the threader's destructor waits for the running job.
  job->ReleaseOneRun();
}

TEST_F(Threaders, DestroyingWhileAJobRunsWaitsForItAndRunsNothingMore) {
  RCPtr<LProbeWorker> job(new LProbeWorker);
  job->HoldRuns();
  auto threader = std::make_unique<RetriggerableThreader>(u"Stop");
  ASSERT_EQ(threader->Trigger(job, nullptr, THREAD_PRIORITY_NORMAL), S_OK);
  ASSERT_TRUE(job->WaitForRuns(1));
  // The reset blocks until the job ends, so it runs on its own thread while this one releases the
  // job.
  std::thread owner([&] { threader.reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  job->ReleaseOneRun();
  owner.join();
  EXPECT_EQ(job->Runs(), 1);
  EXPECT_EQ(job->GetRefCount(), 1);
}

TEST_F(Threaders, ThreaderDestroyedByItsOwnJobDoesNotWaitOnItself) {
  Clock::SetAutoAdvance(true);  // a self-wait would jump the clock by 60 s
  RCPtr<LProbeWorker> job(new LProbeWorker);
  // A plain pointer, because the job deletes the threader itself; an owner in this scope would
  // delete it a second time.
  auto* threader = new RetriggerableThreader(u"Self");
  std::atomic<bool> destroyed{false};
  job->OnNextRun([&] {
    delete threader;
    destroyed = true;
  });
  ASSERT_EQ(threader->Trigger(job, nullptr, THREAD_PRIORITY_NORMAL), S_OK);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for two things: the flag set inside the job, and the drop of the job reference, which
  // follows only after the job has returned.
  while ((!destroyed || job->GetRefCount() > 1) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(Clock::Now(), 0);
  EXPECT_EQ(job->GetRefCount(), 1) << "the thread ended and dropped the job";
}

TEST_F(Threaders, TriggerFailsWhenTheThreadCouldNotBeStarted) {
  // Makes the next thread creation fail, so it has to come before the threader is built.
  Win32Test::FailThreadCreations(1);
  RetriggerableThreader threader(u"NoThread");
  RCPtr<LProbeWorker> job(new LProbeWorker);
  EXPECT_EQ(threader.Trigger(job, nullptr, THREAD_PRIORITY_NORMAL), E_FAIL);
  // The refused trigger must not keep a reference to the job.
  EXPECT_EQ(job->GetRefCount(), 1);

  // The first failure was used up above, so the gated threader needs one of its own.
  Win32Test::FailThreadCreations(1);
  auto gate = LEvent::Create();
  auto gated = LEventGatedThreader::Create(gate, job, nullptr, THREAD_PRIORITY_NORMAL);
  // The gate is signalled, but there is no thread to answer it, so the worker must not run.
  gate->Set();
  gated = nullptr;  // nothing to wait for
  EXPECT_EQ(job->Runs(), 0);
  EXPECT_EQ(job->GetRefCount(), 1);
}

TEST_F(Threaders, WorkerRecordsComeFromTheLockedPool) {
  auto& pool = LThreadPool::Pool();
  const std::uint32_t blocksBefore = pool.GetBlockCount();
  // Blocks still in use at the start would make the comparisons below meaningless.
  ASSERT_EQ(pool.GetFreeCount(), blocksBefore);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        // The record goes back to the pool when its reference ends with the round, so 2000 rounds
        // can use the same few blocks again.
        RCPtr<LThreadPool::LWorkerParams> record(new LThreadPool::LWorkerParams);
        // The parameter makes each record own something that has to be released before its block
        // is used again.
        record->parameter = RCPtr<LRefCountedObject>(new LParameter);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Each thread holds one record at a time: at most one new block per thread,
  // and every block back on the free stack, none lost to a race.
  EXPECT_GT(pool.GetBlockCount(), blocksBefore);
  EXPECT_LE(pool.GetBlockCount(), blocksBefore + 4);
  EXPECT_EQ(pool.GetFreeCount(), pool.GetBlockCount());
}

}  // namespace
}  // namespace PX
