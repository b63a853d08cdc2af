// Dispatcher objects and waiting: events, kernel mutexes, semaphores, and the
// waits on them (timers, in TimerDpc.h, are dispatcher objects too).
//
// Waits run on the machine clock. A time-out is the platform's: negative for
// a relative time in 100-ns units, positive for an absolute system time,
// null for none, zero for a test of the state. Waiting with a non-zero
// time-out is allowed up to APC_LEVEL; a zero time-out up to DISPATCH_LEVEL.
//
// Kernel mutexes are re-entrant for their owning thread: each wait by the
// owner must be matched by a KeReleaseMutex.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "Irql.h"
#include "PiMutex.h"
#include "WinTypes.h"

using KPRIORITY = LONG;
using KPROCESSOR_MODE = CCHAR;
enum MODE { KernelMode, UserMode, MaximumMode };

enum EVENT_TYPE { NotificationEvent, SynchronizationEvent };
enum WAIT_TYPE { WaitAll, WaitAny, WaitNotification, WaitDequeue };
enum KWAIT_REASON {
  Executive,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest,
  WrExecutive,
};

// Priority boosts given to a waiter that an event releases.
constexpr KPRIORITY IO_NO_INCREMENT = 0;
constexpr KPRIORITY EVENT_INCREMENT = 1;
constexpr KPRIORITY IO_SOUND_INCREMENT = 8;

constexpr ULONG THREAD_WAIT_OBJECTS = 3;
constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;

// Dispatcher object types, in DISPATCHER_HEADER::Type.
constexpr UCHAR EventNotificationObject = 0;
constexpr UCHAR EventSynchronizationObject = 1;
constexpr UCHAR MutantObject = 2;
constexpr UCHAR SemaphoreObject = 5;
constexpr UCHAR TimerNotificationObject = 8;
constexpr UCHAR TimerSynchronizationObject = 9;

// Common head of every waitable object; SignalState is guarded by the
// stand-in's dispatcher lock.
struct DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Signalling;
  UCHAR Size;
  UCHAR Reserved1;
  LONG SignalState;
  LIST_ENTRY WaitListHead;
};

struct _KTHREAD;
using PKTHREAD = _KTHREAD*;
using PRKTHREAD = _KTHREAD*;
struct _ETHREAD;
using PETHREAD = _ETHREAD*;

struct _KEVENT {
  DISPATCHER_HEADER Header;
};
using KEVENT = _KEVENT;
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

// A mutant: SignalState 1 when free, 1 - n while its owner holds it n times.
struct _KMUTANT {
  DISPATCHER_HEADER Header;
  LIST_ENTRY MutantListEntry;
  PKTHREAD OwnerThread;
  BOOLEAN Abandoned;
  UCHAR ApcDisable;
};
using KMUTANT = _KMUTANT;
using KMUTEX = _KMUTANT;
using PKMUTEX = KMUTEX*;
using PRKMUTEX = KMUTEX*;

struct _KSEMAPHORE {
  DISPATCHER_HEADER Header;
  LONG Limit;
};
using KSEMAPHORE = _KSEMAPHORE;
using PKSEMAPHORE = KSEMAPHORE*;
using PRKSEMAPHORE = KSEMAPHORE*;

// A thread's link to one object it waits on, kept on the object's
// WaitListHead while the wait lasts. The stand-in keeps its own blocks: the
// array a caller passes to KeWaitForMultipleObjects is not used.
struct _KWAIT_BLOCK {
  LIST_ENTRY WaitListEntry;
  void* Waiter;  // the wait the block belongs to
  DISPATCHER_HEADER* Object;
};
using KWAIT_BLOCK = _KWAIT_BLOCK;
using PKWAIT_BLOCK = _KWAIT_BLOCK*;

// The calling thread's identity; stable for the thread's lifetime.
PKTHREAD KeGetCurrentThread();
PETHREAD PsGetCurrentThread();

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous state. Up to DISPATCH_LEVEL.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
void KeClearEvent(PRKEVENT Event);
LONG KeResetEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
// Returns the previous signal state. The caller must own the mutex.
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
LONG KeReadStateMutex(PRKMUTEX Mutex);

void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// STATUS_SUCCESS (STATUS_WAIT_0 + index for WaitAny) or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
inline NTSTATUS KeWaitForMutexObject(PRKMUTEX Mutex, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                     BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  return KeWaitForSingleObject(Mutex, WaitReason, WaitMode, Alertable, Timeout);
}

// Sleeps on the machine clock; `Interval` as a wait time-out. Below DISPATCH_LEVEL.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

namespace WinKernel {
// Test hook: `beforeSignal` runs inside every KeSetEvent on `event`, on the
// setting thread, before the event is signalled, so that a test can put
// another processor's work exactly there. One hook at a time; a null event
// removes it. ResetMachine removes it too.
void SetEventSetHook(PRKEVENT event, std::function<void()> beforeSignal);

// Test hook: `whileHeld` runs once on the calling thread, as soon as the
// thread has taken a kernel mutex it did not own, with the mutex held (and
// the dispatcher's own lock free), so that a test can park a thread inside
// whatever a kernel mutex guards on a path. Null removes it.
void SetMutexTakenHook(std::function<void()> whileHeld);

// Test hook: true when a wait is linked on every one of `objects` (events or
// semaphores) and none of them is signalled, looked at under the dispatcher
// lock. A thread that waits on them all at once has then taken every signal
// they had and sleeps on them again: a test that moves virtual time on its
// own (auto-advance off) waits for this before the next step, so that the
// thread handles each signal at the instant it was given, however the
// machine's threads run. A satisfied wait takes its signal and leaves the
// objects' lists in one step under the lock, so the answer has no gap.
bool AllWaitedOnAndClear(PVOID const* objects, ULONG count);

// The lock that guards the state of every dispatcher object. The user-mode
// stand-in guards its waitable objects with the same, so that a user event is
// the kernel's event. The machine's time-critical threads take it as often
// as ordinary ones: it lends priority (PiMutex.h).
Clock::PiMutex& DispatcherLock();

// Every wait has a condition of its own, and a wait block on each object it
// waits on: signalling an object wakes only the waits linked on it. Changes
// that concern every wait (a step of virtual time, a user-mode object that has
// no dispatcher header) wake them all through WakeAllWaiters.
//
// WaitOnObjects blocks, with DispatcherLock() held in `lock`, until
// `satisfied()` or the clock reaches `deadline` (Clock::kNever: none), woken
// when one of `objects` is signalled (null entries are skipped) and by
// WakeAllWaiters. On virtual time with auto-advance the waiting thread moves
// the clock itself (Clock::WaitFor). `caller`, when not null, names the wait
// in the report of an infinite wait on virtual time that nothing can end.
// Returns whether `satisfied()` held.
bool WaitOnObjects(std::unique_lock<Clock::PiMutex>& lock, DISPATCHER_HEADER* const* objects, ULONG count,
                   std::int64_t deadline, const std::function<bool()>& satisfied, const char* caller);
// Like WaitOnObjects without the clock: no time-out, virtual time is neither
// read nor moved (for the machine's own service threads).
void WaitForSignal(std::unique_lock<Clock::PiMutex>& lock, DISPATCHER_HEADER* object,
                   const std::function<bool()>& satisfied);
// Wakes every wait; takes the dispatcher lock.
void WakeAllWaiters();

// The waits to wake after an object is signalled: collected with the
// dispatcher lock held, woken once it is released, so that a woken thread
// does not run into the lock still held.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { Wake(); }
  // With the dispatcher lock held: every wait linked on `object`.
  void Collect(const DISPATCHER_HEADER* object);
  // With the dispatcher lock released.
  void Wake();

 private:
  static constexpr int kHeld = 8;  // more than this are woken in Collect
  void* m_waits[kHeld];
  int m_count = 0;
};
}  // namespace WinKernel
