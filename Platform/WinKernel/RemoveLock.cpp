#include "RemoveLock.h"

#include <map>
#include <mutex>
#include <sstream>

#include "KernelInternal.h"
#include "NtStatus.h"
#include "SpinLock.h"

namespace {

// References beyond the bias, per lock that has any; guarded by `lockTable`.
std::mutex lockTable;
std::map<const IO_REMOVE_LOCK*, long> references;

std::string Name(const IO_REMOVE_LOCK* lock) {
  std::ostringstream text;
  text << "remove lock " << static_cast<const void*>(lock);
  if (lock->Dbg.AllocateTag != 0) {
    text << " (tag " << WinKernel::PoolTagText(static_cast<ULONG>(lock->Dbg.AllocateTag)) << ")";
  }
  return text.str();
}

void Count(const IO_REMOVE_LOCK* lock, long delta) {
  std::lock_guard guard(lockTable);
  long& n = references[lock];
  n += delta;
  if (n == 0) {
    references.erase(lock);
  }
}

// Drops one count; sets the event at 0. Returns the new count.
LONG Drop(PIO_REMOVE_LOCK lock) {
  const LONG count = InterlockedDecrement(&lock->Common.IoCount);
  if (count == 0) {
    KeSetEvent(&lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
  }
  return count;
}

}  // namespace

void IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes, ULONG HighWatermark,
                              ULONG) {
  {
    std::lock_guard guard(lockTable);
    references.erase(Lock);
  }
  Lock->Common.Removed = FALSE;
  Lock->Common.IoCount = 1;
  KeInitializeEvent(&Lock->Common.RemoveEvent, SynchronizationEvent, FALSE);
  Lock->Dbg.Signature = 0x4B4C4D52;  // "RMLK"
  Lock->Dbg.HighWatermark = HighWatermark;
  Lock->Dbg.MaxLockedTicks = static_cast<LONGLONG>(MaxLockedMinutes) * 60 * 10'000'000;
  Lock->Dbg.AllocateTag = static_cast<LONG>(AllocateTag);
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID, PCSTR, ULONG, ULONG) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "IoAcquireRemoveLock");
  const LONG count = InterlockedIncrement(&RemoveLock->Common.IoCount);
  if (__atomic_load_n(&RemoveLock->Common.Removed, __ATOMIC_SEQ_CST)) {
    Drop(RemoveLock);
    return STATUS_DELETE_PENDING;
  }
  Count(RemoveLock, +1);
  if (RemoveLock->Dbg.HighWatermark != 0 && static_cast<ULONG>(count - 1) > RemoveLock->Dbg.HighWatermark) {
    WinKernel::ReportViolation(WinKernel::Violation::RemoveLockOverflow,
                               Name(RemoveLock) + " holds " + std::to_string(count - 1) +
                                   " references, above its high watermark " +
                                   std::to_string(RemoveLock->Dbg.HighWatermark));
  }
  return STATUS_SUCCESS;
}

void IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID, ULONG) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "IoReleaseRemoveLock");
  const bool removed = __atomic_load_n(&RemoveLock->Common.Removed, __ATOMIC_SEQ_CST);
  const LONG floor = removed ? 0 : 1;  // the bias stays until removal
  if (__atomic_load_n(&RemoveLock->Common.IoCount, __ATOMIC_SEQ_CST) <= floor) {
    WinKernel::ReportViolation(WinKernel::Violation::RemoveLockUnbalanced,
                               Name(RemoveLock) + " released more often than acquired");
    return;
  }
  Count(RemoveLock, -1);
  Drop(RemoveLock);
}

void IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID, ULONG) {
  WinKernel::RequireIrql(PASSIVE_LEVEL, "IoReleaseRemoveLockAndWait");
  if (__atomic_load_n(&RemoveLock->Common.Removed, __ATOMIC_SEQ_CST) ||
      __atomic_load_n(&RemoveLock->Common.IoCount, __ATOMIC_SEQ_CST) < 2) {
    WinKernel::ReportViolation(WinKernel::Violation::RemoveLockUnbalanced,
                               Name(RemoveLock) + ": IoReleaseRemoveLockAndWait without an acquired reference");
    return;
  }
  __atomic_store_n(&RemoveLock->Common.Removed, TRUE, __ATOMIC_SEQ_CST);
  Count(RemoveLock, -1);
  Drop(RemoveLock);            // the caller's reference
  if (Drop(RemoveLock) > 0) {  // the bias
    KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
  }
}

namespace WinKernel {

long RemoveLockReferences(const IO_REMOVE_LOCK* lock) {
  std::lock_guard guard(lockTable);
  const auto it = references.find(lock);
  return it == references.end() ? 0 : it->second;
}

void AddRemoveLockBalance(Balance& balance) {
  std::lock_guard guard(lockTable);
  for (const auto& [lock, n] : references) {
    balance.removeLockReferences += n;
  }
}

int ReportRemoveLockLeftovers() {
  std::map<const IO_REMOVE_LOCK*, long> left;
  {
    std::lock_guard guard(lockTable);
    left.swap(references);
  }
  for (const auto& [lock, n] : left) {
    std::ostringstream text;
    text << "remove lock " << static_cast<const void*>(lock) << " still holds " << n
         << " reference(s) at teardown";
    ReportViolation(Violation::RemoveLockUnbalanced, text.str());
  }
  return static_cast<int>(left.size());
}

}  // namespace WinKernel
