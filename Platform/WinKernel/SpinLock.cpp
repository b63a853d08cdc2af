#include "SpinLock.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <thread>

#include "KernelInternal.h"
#include "RealTimeTrace.h"

namespace {

// A held lock's word is its holder's thread id, the layout of a
// priority-inheriting futex: a thread that finds the lock taken sleeps in
// the kernel, which runs the holder at the sleeper's priority until it lets
// go (FUTEX_LOCK_PI). A real-time thread so never spins behind a preempted
// ordinary holder on its own processor. The kernel reads the low 32 bits of
// the word, which on this little-endian machine come first; the high 32 stay
// 0. FUTEX_WAITERS in the word says that the release must go through the
// kernel.
// Initial-exec, as the IRQL (Irql.cpp): read on every spin lock. A forked
// child's one thread is a new thread with the forking thread's copy: the id
// is read again there, else the child's locks would name its parent's thread
// and the kernel would refuse their release.
__attribute__((tls_model("initial-exec"))) thread_local KSPIN_LOCK spinLockOwnerId = 0;
const int forgetOwnerIdInChild = pthread_atfork(nullptr, nullptr, [] { spinLockOwnerId = 0; });

KSPIN_LOCK OwnerId() {
  (void)forgetOwnerIdInChild;
  if (spinLockOwnerId == 0) spinLockOwnerId = static_cast<KSPIN_LOCK>(::syscall(SYS_gettid));
  return spinLockOwnerId;
}

// Times the kernel may say the holder is exiting (EAGAIN) before the waiter
// polls instead: a holder that ended without letting go leaves the word as
// it was, and the kernel says so for good.
constexpr int kExitingRefusals = 8;

KSPIN_LOCK HolderOf(KSPIN_LOCK word) { return word & FUTEX_TID_MASK; }

std::uint32_t* FutexWord(PKSPIN_LOCK lock) { return reinterpret_cast<std::uint32_t*>(lock); }

long SpinLockFutex(PKSPIN_LOCK lock, int operation) {
  return ::syscall(SYS_futex, FutexWord(lock), operation, 0, nullptr, nullptr, 0);
}

std::string Describe(const char* what, PKSPIN_LOCK lock) {
  std::ostringstream text;
  text << what << " (lock " << static_cast<const void*>(lock) << ")";
  return text.str();
}

// Where the kernel refuses the priority-inheriting sleep (no support, or an
// owner it cannot find), the waiter polls; it sleeps between tries, so that
// a holder of lower priority on its processor still runs.
void PollForSpinLock(PKSPIN_LOCK lock, KSPIN_LOCK me) {
  for (int tries = 0;; ++tries) {
    KSPIN_LOCK expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    if (tries < 64) {
      std::this_thread::yield();
    } else {
      const timespec pause{.tv_sec = 0, .tv_nsec = 20'000};
      nanosleep(&pause, nullptr);
    }
  }
}

// The lock itself; the IRQL is the caller's business.
void Take(PKSPIN_LOCK lock, const char* caller) {
  const KSPIN_LOCK me = OwnerId();
  KSPIN_LOCK expected = 0;
  if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    WinKernel::NoteSpinLockAcquired();
    return;
  }
  if (HolderOf(expected) == me) {
    WinKernel::ReportViolation(WinKernel::Violation::SpinLockRecursion,
                               Describe((std::string(caller) + ": spin lock already held by this thread").c_str(), lock));
    return;  // taking it again would hang the thread for good
  }
  const bool traced = Clock::Trace::Traced();
  const auto holder = static_cast<pid_t>(HolderOf(expected));
  const std::int64_t from = traced ? Clock::Trace::Now() : 0;
  for (int exiting = 0;;) {
    if (SpinLockFutex(lock, FUTEX_LOCK_PI_PRIVATE) == 0) {
      // The kernel made this thread the holder. The acquire orders what the
      // previous holder wrote before its release (Give) before what follows.
      (void)__atomic_load_n(lock, __ATOMIC_ACQUIRE);
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN && ++exiting < kExitingRefusals) continue;  // the holder is exiting
    PollForSpinLock(lock, me);
    break;
  }
  WinKernel::NoteSpinLockAcquired();
  if (traced) Clock::Trace::NoteWait("waiting for a spin lock", holder, from, Clock::Trace::Now());
}

bool TryTake(PKSPIN_LOCK lock) {
  KSPIN_LOCK expected = 0;
  if (!__atomic_compare_exchange_n(lock, &expected, OwnerId(), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    return false;
  }
  WinKernel::NoteSpinLockAcquired();
  return true;
}

void Give(PKSPIN_LOCK lock, const char* caller) {
  const KSPIN_LOCK me = OwnerId();
  if (HolderOf(__atomic_load_n(lock, __ATOMIC_RELAXED)) != me) {
    WinKernel::ReportViolation(WinKernel::Violation::SpinLockNotOwned,
                               Describe((std::string(caller) + ": spin lock not held by this thread").c_str(), lock));
    return;
  }
  WinKernel::NoteSpinLockReleased();
  KSPIN_LOCK expected = me;  // no FUTEX_WAITERS: nobody sleeps on it
  if (__atomic_compare_exchange_n(lock, &expected, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
    return;
  }
  // Waiters sleep in the kernel: it hands the lock to the highest of them.
  // The release here orders this holder's writes before the next one's
  // acquire (Take); the kernel's own update of the word is not seen by the
  // race detector.
  (void)__atomic_fetch_or(lock, 0, __ATOMIC_RELEASE);
  if (SpinLockFutex(lock, FUTEX_UNLOCK_PI_PRIVATE) == 0) return;
  const int error = errno;
  if ((__atomic_load_n(lock, __ATOMIC_RELAXED) & FUTEX_WAITERS) != 0) {
    // Threads sleep in the kernel on the word: cleared here, nothing would
    // wake them. The word stays as it is.
    WinKernel::ReportViolation(
        WinKernel::Violation::SpinLockNotOwned,
        Describe((std::string(caller) + ": the kernel refused the release of a spin lock that threads sleep on (" +
                  std::strerror(error) + ")")
                     .c_str(),
                 lock));
    return;
  }
  // The kernel does not know the word (its waiters poll): cleared here.
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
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
