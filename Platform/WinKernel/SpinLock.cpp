#include "SpinLock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "KernelInternal.h"
#include "RealTimeTrace.h"

namespace {

// The thread's token: the address of a thread-local, never 0, which also
// holds the thread's system id once it took a lock (for the wait trace).
// Initial-exec, as the IRQL (Irql.cpp): read on every spin lock.
struct Marker {
  pid_t tid;
};
__attribute__((tls_model("initial-exec"))) thread_local Marker threadMarker;
KSPIN_LOCK Token() { return reinterpret_cast<KSPIN_LOCK>(&threadMarker); }

void NoteHeld() {
  if (threadMarker.tid == 0) threadMarker.tid = static_cast<pid_t>(::syscall(SYS_gettid));
  WinKernel::NoteSpinLockAcquired();
}

std::string Describe(const char* what, PKSPIN_LOCK lock) {
  std::ostringstream text;
  text << what << " (lock " << static_cast<const void*>(lock) << ")";
  return text.str();
}

// The lock itself; the IRQL is the caller's business.
void Take(PKSPIN_LOCK lock, const char* caller) {
  const KSPIN_LOCK me = Token();
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) == me) {
    WinKernel::ReportViolation(WinKernel::Violation::SpinLockRecursion,
                               Describe((std::string(caller) + ": spin lock already held by this thread").c_str(), lock));
    return;  // taking it again would hang the thread for good
  }
  KSPIN_LOCK expected = 0;
  if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    NoteHeld();
    return;
  }
  // Taken: the holder's token says who (for the wait trace).
  const bool traced = Clock::Trace::Traced();
  const pid_t holder = traced && expected != 0 ? reinterpret_cast<const Marker*>(expected)->tid : 0;
  const std::int64_t from = traced ? Clock::Trace::Now() : 0;
  for (;;) {
    std::this_thread::yield();
    expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      break;
    }
  }
  NoteHeld();
  if (traced) Clock::Trace::NoteWait("spinning for a spin lock", holder, from, Clock::Trace::Now());
}

bool TryTake(PKSPIN_LOCK lock) {
  KSPIN_LOCK expected = 0;
  if (!__atomic_compare_exchange_n(lock, &expected, Token(), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    return false;
  }
  NoteHeld();
  return true;
}

void Give(PKSPIN_LOCK lock, const char* caller) {
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) != Token()) {
    WinKernel::ReportViolation(WinKernel::Violation::SpinLockNotOwned,
                               Describe((std::string(caller) + ": spin lock not held by this thread").c_str(), lock));
    return;
  }
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
  WinKernel::NoteSpinLockReleased();
}

void RequireDispatch(const char* caller) {
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
    WinKernel::ReportViolation(WinKernel::Violation::IrqlMismatch,
                               std::string(caller) + " called at IRQL " + std::to_string(KeGetCurrentIrql()) +
                                   " instead of DISPATCH_LEVEL");
  }
}

}  // namespace

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELAXED); }

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "KeAcquireSpinLock");
  KeRaiseIrql(DISPATCH_LEVEL, OldIrql);
  Take(SpinLock, "KeAcquireSpinLock");
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
  KIRQL old;
  KeAcquireSpinLock(SpinLock, &old);
  return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  Give(SpinLock, "KeReleaseSpinLock");
  KeLowerIrql(NewIrql);
}

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "KeAcquireInStackQueuedSpinLock");
  KeRaiseIrql(DISPATCH_LEVEL, &LockHandle->OldIrql);
  LockHandle->LockQueue.Next = nullptr;
  LockHandle->LockQueue.Lock = SpinLock;
  Take(SpinLock, "KeAcquireInStackQueuedSpinLock");
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle) {
  Give(LockHandle->LockQueue.Lock, "KeReleaseInStackQueuedSpinLock");
  KeLowerIrql(LockHandle->OldIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  RequireDispatch("KeAcquireSpinLockAtDpcLevel");
  Take(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) { Give(SpinLock, "KeReleaseSpinLockFromDpcLevel"); }

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  RequireDispatch("KeTryToAcquireSpinLockAtDpcLevel");
  return TryTake(SpinLock) ? TRUE : FALSE;
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
  RequireDispatch("KeAcquireInStackQueuedSpinLockAtDpcLevel");
  LockHandle->OldIrql = DISPATCH_LEVEL;
  LockHandle->LockQueue.Next = nullptr;
  LockHandle->LockQueue.Lock = SpinLock;
  Take(SpinLock, "KeAcquireInStackQueuedSpinLockAtDpcLevel");
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle) {
  Give(LockHandle->LockQueue.Lock, "KeReleaseInStackQueuedSpinLockFromDpcLevel");
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) { return __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0 ? TRUE : FALSE; }
