// What the stand-in's parts share among themselves; not for callers.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "Clock.h"
#include "KernelContract.h"
#include "PiMutex.h"
#include "WinTypes.h"

struct _DEVICE_OBJECT;

namespace WinKernel {

// An address as the reports show it (hexadecimal, as an ostream writes it).
std::string PointerText(const void* p);

void SetIrqlForStandIn(KIRQL irql);

// Spin locks held: by this thread, and by every thread together.
void NoteSpinLockAcquired();
void NoteSpinLockReleased();
long SpinLocksHeldByThisThread();

// Kernel mutexes owned by this thread (recursion counted once).
long MutexesOwnedByThisThread();

// The dispatcher lock guards the state of every dispatcher object (events,
// mutexes, semaphores, timers). Signalling an object wakes the waits linked on
// it (Wakeups, Dispatcher.h); NotifyDispatcher wakes every wait, as a step of
// the clock must.
Clock::PiMutex& DispatcherLock();
void NotifyDispatcher();

// Blocks, with the dispatcher lock held by `lock`, until `satisfied()` or the
// clock reaches `deadline` (Clock::kNever: no time-out). On virtual time with
// auto-advance, the waiting thread advances the clock itself. Returns whether
// `satisfied()` held.
bool WaitWithDeadline(std::unique_lock<Clock::PiMutex>& lock, Clock::Time deadline, const std::function<bool()>& satisfied,
                      const char* caller);

// Converts a platform time-out (negative: relative 100 ns; positive: absolute
// system time; null: none) to a clock deadline.
Clock::Time DeadlineFromTimeout(const LARGE_INTEGER* timeout);
// System time (100 ns since 1601) at clock time 0.
inline constexpr LONGLONG kSystemTimeAtBoot = 134'000'000'000'000'000LL;

// The I/O manager's last open file on `device` was closed (IRP_MJ_CLOSE
// sent): a removal held for it goes (PnpManager.h).
void OnLastFileClosed(_DEVICE_OBJECT* device);
// A device object is deleted: what plug and play kept of it goes.
void ForgetRemoval(_DEVICE_OBJECT* device);

// DPCs and work items: run what is queued on this thread (virtual time).
bool RunQueuedDpcs();
bool RunQueuedWorkItems();
void StartDpcThread();
void StopDpcThread();
void StartWorkerThreads(ULONG count);
void StopWorkerThreads();
long WorkItemDepthOfThisThread();

// Leftover reports, one per part; each returns how many it reported and
// forgets what it reported.
int ReportSpinLockLeftovers();
int ReportPoolLeftovers();
int ReportWorkItemLeftovers();
int ReportDpcAndTimerLeftovers();
int ReportRemoveLockLeftovers();
int ReportIrpLeftovers();
int ReportRegistryLeftovers();

// Whether the range touches a pool or contiguous block (header included):
// kernel memory that no user address may name.
bool PoolOverlaps(ULONG_PTR start, SIZE_T length);

void AddSpinLockBalance(Balance& balance);
void AddPoolBalance(Balance& balance);
void AddWorkItemBalance(Balance& balance);
void AddDpcAndTimerBalance(Balance& balance);
void AddRemoveLockBalance(Balance& balance);
void AddIrpBalance(Balance& balance);
void AddRegistryBalance(Balance& balance);
void AddObjectBalance(Balance& balance);
void AddUserMemoryBalance(Balance& balance);
int ReportObjectLeftovers();
int ReportUserMemoryLeftovers();
void ResetRegistry();

}  // namespace WinKernel
