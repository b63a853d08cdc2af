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

#include <condition_variable>
#include <functional>
#include <mutex>

#include "Irql.h"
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

struct _KWAIT_BLOCK;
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

// The lock that guards the state of every dispatcher object, and the
// condition its waiters sleep on (notified whenever an object is signalled
// or the clock steps). The user-mode stand-in waits on the same, so that a
// user event is the kernel's event.
std::mutex& DispatcherLock();
std::condition_variable& DispatcherChanged();
}  // namespace WinKernel
