// Kernel timers, DPCs, work items and the time sources, on virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KernelTest.h"

namespace {

using WinKernel::KernelTest;
using WinKernel::Relative;
using WinKernel::Violation;
using WinKernel::ViolationCapture;

// What ran, when, and at which IRQL.
struct Trace {
  // The time and IRQL are taken when Add is called, so an entry describes the moment the callback
  // ran, not when it was queued.
  struct Entry {
    std::string what;
    Clock::Time at;
    KIRQL irql;
  };
  std::vector<Entry> entries;
  void Add(std::string what) { entries.push_back({std::move(what), Clock::Now(), KeGetCurrentIrql()}); }
  // Each name is followed by a space, the last one too, so expected strings end in a space.
  std::string Names() const {
    std::string s;
    for (const auto& e : entries) s += e.what + " ";
    return s;
  }
};

// A timer with a DPC that records each tick.
struct TracedTimer {
  KTIMER timer;
  KDPC dpc;
  Trace* trace;
  std::string name;

  // The DPC keeps this object's address as its context, so the object must stay where it is and
  // outlive a set timer or a queued DPC.
  TracedTimer(Trace* t, std::string n) : trace(t), name(std::move(n)) {
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, &OnDpc, this);
  }
  // Static because a DPC routine is a plain function; the object comes back through the context
  // pointer.
  static void OnDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<TracedTimer*>(context);
    self->trace->Add(self->name);
  }
};

class Timers : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Taken after the base class has set up the machine; the tests give their expected times
    // relative to it.
    t0_ = Clock::Now();
  }
  Trace trace_;
  Clock::Time t0_ = 0;
};

TEST_F(Timers, OneShotTimerQueuesItsDpcOnceAtItsDueTimeAtDispatchLevel) {
  TracedTimer t(&trace_, "t");
  EXPECT_FALSE(KeSetTimerEx(&t.timer, Relative(5 * Clock::kMillisecond), 0, &t.dpc));
  // One millisecond short of the due time, so nothing may have run and the timer is not signalled.
  Clock::AdvanceBy(4 * Clock::kMillisecond);
  EXPECT_TRUE(trace_.entries.empty());
  EXPECT_FALSE(KeReadStateTimer(&t.timer));
  Clock::AdvanceBy(100 * Clock::kMillisecond);
  ASSERT_EQ(trace_.entries.size(), 1u);
  // The clock moved on to 104 ms in one step, yet the DPC ran at 5 ms: advancing stops at each due
  // time on the way.
  EXPECT_EQ(trace_.entries[0].at, t0_ + 5 * Clock::kMillisecond);
  EXPECT_EQ(trace_.entries[0].irql, DISPATCH_LEVEL);
  EXPECT_TRUE(KeReadStateTimer(&t.timer));
  // An expired one-shot timer is no longer set, so cancelling returns FALSE, although the timer
  // still reads as signalled.
  EXPECT_FALSE(KeCancelTimer(&t.timer));
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(Timers, PeriodicTimerTicksEveryPeriodUntilCancelled) {
  TracedTimer t(&trace_, "t");
  // First due after 1 ms and then every 1 ms, so the ticks fall at 1, 2, ... 1000 ms and the end
  // of the advance is included.
  KeSetTimerEx(&t.timer, Relative(Clock::kMillisecond), 1, &t.dpc);
  Clock::AdvanceBy(1000 * Clock::kMillisecond);
  ASSERT_EQ(trace_.entries.size(), 1000u);
  EXPECT_EQ(trace_.entries.back().at, t0_ + 1000 * Clock::kMillisecond);
  // A periodic timer is set again after each tick, so here cancelling returns TRUE, and no tick
  // may follow.
  EXPECT_TRUE(KeCancelTimer(&t.timer));
  Clock::AdvanceBy(10 * Clock::kMillisecond);
  EXPECT_EQ(trace_.entries.size(), 1000u);
}

TEST_F(Timers, SettingASetTimerReArmsItAndReportsThat) {
  TracedTimer t(&trace_, "t");
  EXPECT_FALSE(KeSetTimerEx(&t.timer, Relative(10 * Clock::kMillisecond), 0, &t.dpc));
  // TRUE says that the timer was still set. The 10 ms setting is dropped, and the third tick of
  // the new one, at 120 ms, lies beyond the advance.
  EXPECT_TRUE(KeSetTimerEx(&t.timer, Relative(40 * Clock::kMillisecond), 40, &t.dpc));
  Clock::AdvanceBy(100 * Clock::kMillisecond);
  ASSERT_EQ(trace_.entries.size(), 2u);  // at 40 and 80 ms
  EXPECT_EQ(trace_.entries[0].at, t0_ + 40 * Clock::kMillisecond);
  EXPECT_EQ(trace_.entries[1].at, t0_ + 80 * Clock::kMillisecond);
  EXPECT_TRUE(KeCancelTimer(&t.timer));
}

// A periodic timer set again on another processor just as it falls due (here
// inside the firing, before it signals): the new setting replaces the one
// that fell due. The old firing neither signals the timer (a thread that
// waits on it from the new setting on waits for the new due time) nor
// queues its DPC, and the next tick comes at the new due time, not a period
// after it; a one-shot setting stays set as well.
TEST_F(Timers, ATimerSetAgainAsItFiresKeepsOnlyTheNewSetting) {
  // The old setting falls due at 10 ms and is replaced there by one due 3 ms later, at 13 ms. With
  // a period of 10 ms the next ticks are 23 and 33, and 43 is past the end; without a period 13 is
  // the only one.
  struct Case {
    const char* name;
    LONG newPeriodMs;
    std::vector<Clock::Time> ticksMs;  // from the start, within 40 ms
  };
  const Case cases[] = {{"periodic", 10, {13, 23, 33}}, {"one-shot", 0, {13}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases run in one test, so the trace and the start time are set anew for each.
    trace_.entries.clear();
    t0_ = Clock::Now();
    TracedTimer t(&trace_, "t");
    KeSetTimerEx(&t.timer, Relative(10 * Clock::kMillisecond), 10, &t.dpc);
    bool fired = false;
    WinKernel::SetTimerFiringHook(&t.timer, [&] {
      // The timer is set again at the first firing only. Otherwise the firings at 13 and 23 ms
      // would each move the due time again and the periodic ticks would not come out as listed.
      if (!fired) KeSetTimerEx(&t.timer, Relative(3 * Clock::kMillisecond), c.newPeriodMs, &t.dpc);
      fired = true;
    });
    Clock::AdvanceBy(10 * Clock::kMillisecond);
    ASSERT_TRUE(fired);
    // Checked at 10 ms, after the old firing has finished and before the new setting falls due.
    EXPECT_FALSE(KeReadStateTimer(&t.timer)) << "the firing of the replaced setting signalled the timer";
    EXPECT_TRUE(trace_.entries.empty()) << "the firing of the replaced setting queued the DPC";
    Clock::AdvanceBy(30 * Clock::kMillisecond);
    std::vector<Clock::Time> ticks;
    // Converted to whole milliseconds from this case's start, to compare with the table.
    for (const auto& e : trace_.entries) ticks.push_back((e.at - t0_) / Clock::kMillisecond);
    EXPECT_EQ(ticks, c.ticksMs);
    EXPECT_TRUE(KeReadStateTimer(&t.timer));
    // The hook refers to locals of this iteration, so it has to be removed before they go out of
    // scope.
    WinKernel::SetTimerFiringHook(nullptr, nullptr);
    // The periodic timer is still set at 40 ms, while the one-shot one expired at 13 ms.
    EXPECT_EQ(KeCancelTimer(&t.timer), c.newPeriodMs > 0 ? TRUE : FALSE);
  }
}

TEST_F(Timers, ADpcAlreadyQueuedIsNotQueuedTwice) {
  TracedTimer t(&trace_, "d");
  EXPECT_TRUE(KeInsertQueueDpc(&t.dpc, nullptr, nullptr));
  // The DPC is already in the queue, so the second insert returns FALSE and adds no second run.
  EXPECT_FALSE(KeInsertQueueDpc(&t.dpc, nullptr, nullptr));
  WinKernel::RunPending();
  EXPECT_EQ(trace_.Names(), "d ");
  // Once it has run, the DPC can be queued again. This time it is removed before anything runs it,
  // so the trace keeps its single entry.
  EXPECT_TRUE(KeInsertQueueDpc(&t.dpc, nullptr, nullptr));
  EXPECT_TRUE(KeRemoveQueueDpc(&t.dpc));
  EXPECT_FALSE(KeRemoveQueueDpc(&t.dpc));
  WinKernel::RunPending();
  EXPECT_EQ(trace_.Names(), "d ");
}

TEST_F(Timers, AtEachInstantTimersRunThenDpcsThenWorkItemsInOrder) {
  // Bundles what the work item's routine needs. It stays in scope until the clock has been
  // advanced, because the routine and the extra DPC both get its address.
  struct Fixture {
    Trace* trace;
    PIO_WORKITEM item;
    KDPC extraDpc;
  } f{&trace_, IoAllocateWorkItem(nullptr), {}};
  ASSERT_NE(f.item, nullptr);
  KeInitializeDpc(
      &f.extraDpc, [](PKDPC, PVOID c, PVOID, PVOID) { static_cast<Fixture*>(c)->trace->Add("dpc2"); }, &f);
  TracedTimer a(&trace_, "a");
  TracedTimer b(&trace_, "b");
  // Set before b but due after it, so the order in the trace must come from the due times and not
  // from the order of the calls.
  KeSetTimer(&a.timer, Relative(2 * Clock::kMillisecond), &a.dpc);
  KeSetTimer(&b.timer, Relative(1 * Clock::kMillisecond), &b.dpc);
  IoQueueWorkItem(
      f.item,
      [](PDEVICE_OBJECT, PVOID c) {
        auto* fx = static_cast<Fixture*>(c);
        fx->trace->Add("work");
        KeInsertQueueDpc(&fx->extraDpc, nullptr, nullptr);  // runs before anything later
        IoFreeWorkItem(fx->item);
      },
      DelayedWorkQueue, &f);
  // Queued after the work item, but DPCs go first, so "dpc2" heads the trace. The work routine
  // queues the same DPC again, which gives the second "dpc2", still before the timer due at 1 ms.
  KeInsertQueueDpc(&f.extraDpc, nullptr, nullptr);
  Clock::AdvanceBy(5 * Clock::kMillisecond);
  EXPECT_EQ(trace_.Names(), "dpc2 work dpc2 b a ");
  EXPECT_EQ(trace_.entries[1].irql, PASSIVE_LEVEL);
  // Entry 3 is b, the first timer to fire; entry 1 above is the work item, which runs at
  // PASSIVE_LEVEL.
  EXPECT_EQ(trace_.entries[3].at, t0_ + 1 * Clock::kMillisecond);
}

TEST_F(Timers, FlushRunsTheQueuedDpcsBeforeReturning) {
  TracedTimer t(&trace_, "d");
  KeInsertQueueDpc(&t.dpc, nullptr, nullptr);
  // The flush itself runs the DPC, with no clock step and no RunPending.
  KeFlushQueuedDpcs();
  EXPECT_EQ(trace_.Names(), "d ");
}

TEST_F(Timers, DpcThatReturnsHoldingASpinLockIsReported) {
  // Static so that the DPC routine, a lambda without captures, can reach it.
  static KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KDPC dpc;
  KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeAcquireSpinLockAtDpcLevel(&lock); }, nullptr);
  ViolationCapture capture;
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  WinKernel::RunPending();
  // Reported when the DPC returns, although the acquire itself was made at the right level.
  EXPECT_TRUE(capture.Saw(Violation::SpinLockHeld));
  KIRQL old;
  // The report leaves the lock held. The FromDpcLevel release belongs at DISPATCH_LEVEL, so the
  // level is raised around it.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeReleaseSpinLockFromDpcLevel(&lock);
  KeLowerIrql(old);
}

TEST_F(Timers, TimeSourcesFollowTheMachineClock) {
  LARGE_INTEGER frequency;
  const LARGE_INTEGER before = KeQueryPerformanceCounter(&frequency);
  const ULONGLONG interruptBefore = KeQueryInterruptTime();
  LARGE_INTEGER systemBefore;
  KeQuerySystemTime(&systemBefore);
  Clock::AdvanceBy(250 * Clock::kMillisecond);
  // 10 MHz means one count per 100 ns, the unit of interrupt and system time as well, so 250 ms is
  // 2,500,000 in all three.
  EXPECT_EQ(frequency.QuadPart, 10'000'000);
  EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart - before.QuadPart, 2'500'000);
  EXPECT_EQ(KeQueryInterruptTime() - interruptBefore, 2'500'000u);
  LARGE_INTEGER systemAfter;
  KeQuerySystemTime(&systemAfter);
  EXPECT_EQ(systemAfter.QuadPart - systemBefore.QuadPart, 2'500'000);
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  // The tick count is the interrupt time in whole increments, with the remainder dropped.
  EXPECT_EQ(ticks.QuadPart, static_cast<LONGLONG>(KeQueryInterruptTime() / KeQueryTimeIncrement()));
}

TEST_F(Timers, TimerResolutionRequestsAreRecorded) {
  EXPECT_FALSE(WinKernel::TimerResolutionState().raised);
  // The resolution is in units of 100 ns, so 10000 asks for 1 ms.
  EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);
  EXPECT_TRUE(WinKernel::TimerResolutionState().raised);
  EXPECT_EQ(WinKernel::TimerResolutionState().current, 10000u);
  // FALSE withdraws the request. The state keeps separate counts of the set and clear calls, so a
  // driver that forgets one of them can be told from one that makes both.
  ExSetTimerResolution(0, FALSE);
  const auto state = WinKernel::TimerResolutionState();
  EXPECT_FALSE(state.raised);
  EXPECT_EQ(state.setCalls, 1u);
  EXPECT_EQ(state.clearCalls, 1u);
}

class WorkItems : public KernelTest {
 protected:
  Trace trace_;
};

// Passed to the work routines by address, so it has to live until the queued item has run.
struct WorkContext {
  Trace* trace;
  PIO_WORKITEM item;
  std::string name;
};

void TraceAndFree(PDEVICE_OBJECT, PVOID context) {
  auto* c = static_cast<WorkContext*>(context);
  c->trace->Add(c->name);
  // The routine frees its own item, so the tests that queue it do not free it again.
  IoFreeWorkItem(c->item);
}

// Traces "<name>-begin", waits 10 ms, traces "<name>-end".
void TraceWaitAndFree(PDEVICE_OBJECT, PVOID context) {
  auto* c = static_cast<WorkContext*>(context);
  c->trace->Add(c->name + "-begin");
  LARGE_INTEGER interval = Relative(10 * Clock::kMillisecond);
  // The delay blocks this work item on virtual time; whatever else may run in those 10 ms shows up
  // between the two entries.
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  c->trace->Add(c->name + "-end");
  IoFreeWorkItem(c->item);
}

TEST_F(WorkItems, RunInOrderAtPassiveLevelWhenTheClockSteps) {
  WorkContext a{&trace_, IoAllocateWorkItem(nullptr), "a"};
  WorkContext b{&trace_, IoAllocateWorkItem(nullptr), "b"};
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);  // queued from DISPATCH_LEVEL, as the driver does
  IoQueueWorkItem(a.item, &TraceAndFree, DelayedWorkQueue, &a);
  IoQueueWorkItem(b.item, &TraceAndFree, DelayedWorkQueue, &b);
  KeLowerIrql(old);
  // Lowering the IRQL does not run work items; they wait for RunPending or a clock step.
  EXPECT_EQ(WinKernel::CurrentBalance().workItemsQueued, 2);
  EXPECT_TRUE(trace_.entries.empty());
  WinKernel::RunPending();
  EXPECT_EQ(trace_.Names(), "a b ");
  EXPECT_EQ(trace_.entries[0].irql, PASSIVE_LEVEL);
  // Both routines freed their items, so none is left allocated.
  EXPECT_EQ(WinKernel::CurrentBalance().workItemsAllocated, 0);
}

TEST_F(WorkItems, AllocationFailsWhenInjected) {
  // The first number is how many calls succeed before the failures and the second how many fail,
  // so the third call works again.
  WinKernel::FailCalls("IoAllocateWorkItem", 1, 1);  // the second one fails
  PIO_WORKITEM first = IoAllocateWorkItem(nullptr);
  PIO_WORKITEM second = IoAllocateWorkItem(nullptr);
  PIO_WORKITEM third = IoAllocateWorkItem(nullptr);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  IoFreeWorkItem(first);
  IoFreeWorkItem(third);
}

TEST_F(WorkItems, MisuseIsReported) {
  ViolationCapture capture;
  PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
  WorkContext c{&trace_, item, "x"};
  IoQueueWorkItem(item, &TraceAndFree, DelayedWorkQueue, &c);
  // The item is still queued, so this is reported and adds no second run.
  IoQueueWorkItem(item, &TraceAndFree, DelayedWorkQueue, &c);
  EXPECT_EQ(capture.Count(Violation::WorkItemQueued), 1u);
  // Also reported, and the item stays queued and valid: it runs once below, and its routine then
  // does the real free.
  IoFreeWorkItem(item);  // still queued
  EXPECT_EQ(capture.Count(Violation::WorkItemQueued), 2u);
  WinKernel::RunPending();
  // A single entry, although the item was queued twice and freed once before it ran.
  EXPECT_EQ(trace_.Names(), "x ");
}

TEST_F(WorkItems, AWorkItemThatWaitsLetsTimeAndDpcsGoOnButNotOtherWorkItems) {
  WorkContext slow{&trace_, IoAllocateWorkItem(nullptr), "slow"};
  WorkContext next{&trace_, IoAllocateWorkItem(nullptr), "next"};
  TracedTimer tick(&trace_, "tick");
  KeSetTimer(&tick.timer, Relative(5 * Clock::kMillisecond), &tick.dpc);
  IoQueueWorkItem(slow.item, &TraceWaitAndFree, DelayedWorkQueue, &slow);
  IoQueueWorkItem(next.item, &TraceAndFree, DelayedWorkQueue, &next);
  // RunPending carries on through the delay: slow starts at 0, the tick comes at 5 ms, and slow
  // ends at 10 ms. With a single worker, next has to wait until slow has returned, although it was
  // ready from the start.
  WinKernel::RunPending();
  EXPECT_EQ(trace_.Names(), "slow-begin tick slow-end next ");
}

TEST_F(WorkItems, TwoVirtualWorkersLetAWaitingWorkItemOverlapTheNext) {
  // The second worker takes next while slow is blocked in its delay, so next lands between slow's
  // two entries. Work items that share state cannot count on running one after the other here.
  WinKernel::SetVirtualWorkerCount(2);
  WorkContext slow{&trace_, IoAllocateWorkItem(nullptr), "slow"};
  WorkContext next{&trace_, IoAllocateWorkItem(nullptr), "next"};
  IoQueueWorkItem(slow.item, &TraceWaitAndFree, DelayedWorkQueue, &slow);
  IoQueueWorkItem(next.item, &TraceAndFree, DelayedWorkQueue, &next);
  WinKernel::RunPending();
  EXPECT_EQ(trace_.Names(), "slow-begin next slow-end ");
}

}  // namespace
