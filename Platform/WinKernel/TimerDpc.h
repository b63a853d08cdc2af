// DPCs, kernel timers and the time sources, all on the machine clock.
//
// A queued DPC runs at DISPATCH_LEVEL: on virtual time when the clock steps
// (Clock::AdvanceBy, or WinKernel::RunPending for "now"), on the advancing
// thread, before the work items; on real time on the stand-in's DPC thread.
// A DPC already queued is not queued again.
//
// A kernel timer is a dispatcher object that is signalled when it expires; if
// it has a DPC, each expiry queues it. A periodic timer (KeSetTimerEx with a
// period in milliseconds) expires again every period after its first due time,
// without drift.
#pragma once

#include "Clock.h"
#include "Dispatcher.h"
#include "WinTypes.h"

struct _KDPC;
// Runs at DISPATCH_LEVEL. Must not wait or touch pageable memory.
using KDEFERRED_ROUTINE = VOID(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
using PKDEFERRED_ROUTINE = KDEFERRED_ROUTINE*;

enum KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance, MediumHighImportance };

struct _KDPC {
  UCHAR Type;
  UCHAR Importance;
  USHORT Number;
  LIST_ENTRY DpcListEntry;  // guarded by the stand-in's DPC queue lock
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID DpcData;  // non-null while queued
};
using KDPC = _KDPC;
using PKDPC = KDPC*;
using PRKDPC = KDPC*;

enum TIMER_TYPE { NotificationTimer, SynchronizationTimer };

struct _KTIMER {
  DISPATCHER_HEADER Header;
  ULARGE_INTEGER DueTime;  // clock time of the next expiry
  LIST_ENTRY TimerListEntry;
  PKDPC Dpc;
  ULONG Processor;
  LONG Period;  // milliseconds, 0 for a one-shot timer
  Clock::Alarm Alarm;  // the stand-in's hold on the clock
};
using KTIMER = _KTIMER;
using PKTIMER = KTIMER*;
using PRKTIMER = KTIMER*;

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
void KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
// FALSE when the DPC was already queued. Any IRQL.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// TRUE when the DPC was queued and is removed.
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
// Returns when every DPC queued before the call has run. PASSIVE_LEVEL.
void KeFlushQueuedDpcs();

void KeInitializeTimer(PKTIMER Timer);
void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// `DueTime` as a wait time-out (negative: relative, 100 ns); `Period` in ms.
// TRUE when the timer was already set (it is re-armed). Up to DISPATCH_LEVEL.
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
// TRUE when the timer was set. Does not wait for a DPC it already queued.
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// Time sources.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
ULONGLONG KeQueryInterruptTime();  // 100 ns since the machine started
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);  // 100 ns since 1601
void KeQueryTickCount(PLARGE_INTEGER TickCount);  // ticks of KeQueryTimeIncrement
ULONG KeQueryTimeIncrement();  // 100-ns units per tick: 156250 (15.625 ms)

// Requests a system timer resolution of `DesiredTime` (100 ns) or withdraws
// the request; returns the resolution now in effect. The stand-in records the
// requests (WinKernel::TimerResolutionState) and changes no timing.
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);

namespace WinKernel {
struct TimerResolution {
  bool raised = false;   // a request is in effect
  ULONG current = 0;     // 100-ns units
  ULONG setCalls = 0;
  ULONG clearCalls = 0;
};
TimerResolution TimerResolutionState();
void ResetTimerResolution();
// Test hook: `beforeFiring` runs on the clock's thread each time `timer`
// falls due, before the firing signals it, queues its DPC or sets its next
// period, so that a test can put another processor's KeSetTimerEx or
// KeCancelTimer exactly there. One hook at a time; a null timer removes it.
// ResetMachine removes it too.
void SetTimerFiringHook(PKTIMER timer, std::function<void()> beforeFiring);
}  // namespace WinKernel
