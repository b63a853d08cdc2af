/*
 * Holds off a device's removal with one interlocked count that starts at 1 and a flag that closes
 * the lock to newcomers. Acquiring raises the count before it looks at the flag, and removal sets
 * the flag before it lowers the count, so a newcomer either sees the flag or is waited for.
 * Whoever brings the count to 0 sets the event the remover sleeps on. Beside it runs a tally per
 * lock address, which decides nothing and feeds only the reports and balance figures.
 */
#include "RemoveLock.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "KernelInternal.h"
#include "NtStatus.h"
#include "SpinLock.h"

namespace {

constexpr LONG kRemoveLockSignature = 0x4B4C4D52;  // "RMLK"

// The stand-in's count of one lock's references beyond the bias. Made when a
// lock is first initialised at an address, reused when one is initialised
// there again, and never freed: a lock's memory may go while a reference is
// still counted, and the teardown check still reports it then.
struct RemoveLockRecord {
  std::atomic<long> references{0};
};

// The records by lock address; guarded by `recordLock`, which only
// initialisation and the checks take, never acquire or release.
std::mutex recordLock;
std::map<const IO_REMOVE_LOCK*, std::unique_ptr<RemoveLockRecord>>& Records() {
  static auto* records = new std::map<const IO_REMOVE_LOCK*, std::unique_ptr<RemoveLockRecord>>;
  return *records;
}

// The record of an initialised lock; null for memory that never was one.
RemoveLockRecord* RecordOf(const IO_REMOVE_LOCK* lock) {
  // Without the signature the Accounting pointer is not used. The record is found through the lock
  // itself and not the map, which is what lets acquire and release do without `recordLock`.
  if (lock->Dbg.Signature != kRemoveLockSignature) return nullptr;
  return static_cast<RemoveLockRecord*>(lock->Dbg.Accounting);
}

void Count(const IO_REMOVE_LOCK* lock, long delta) {
  if (RemoveLockRecord* record = RecordOf(lock)) record->references.fetch_add(delta, std::memory_order_relaxed);
}

std::string Name(const IO_REMOVE_LOCK* lock) {
  std::ostringstream text;
  text << "remove lock " << static_cast<const void*>(lock);
  if (lock->Dbg.AllocateTag != 0) {
    text << " (tag " << WinKernel::PoolTagText(static_cast<ULONG>(lock->Dbg.AllocateTag)) << ")";
  }
  return text.str();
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
  RemoveLockRecord* record;
  {
    std::lock_guard guard(recordLock);
    auto& slot = Records()[Lock];
    if (slot == nullptr) slot = std::make_unique<RemoveLockRecord>();
    record = slot.get();
  }
  record->references.store(0, std::memory_order_relaxed);
  Lock->Common.Removed = FALSE;
  Lock->Common.IoCount = 1;
  KeInitializeEvent(&Lock->Common.RemoveEvent, SynchronizationEvent, FALSE);
  Lock->Dbg.Signature = kRemoveLockSignature;
  Lock->Dbg.Accounting = record;
  Lock->Dbg.HighWatermark = HighWatermark;
  Lock->Dbg.MaxLockedTicks = static_cast<LONGLONG>(MaxLockedMinutes) * 60 * 10'000'000;
  Lock->Dbg.AllocateTag = static_cast<LONG>(AllocateTag);
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID, PCSTR, ULONG, ULONG) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "IoAcquireRemoveLock");
  // Counted before the flag is read: the other way round, a removal could set the flag and drain
  // the count between the two steps, and this caller would hold a reference nobody waited for.
  const LONG count = InterlockedIncrement(&RemoveLock->Common.IoCount);
  if (__atomic_load_n(&RemoveLock->Common.Removed, __ATOMIC_SEQ_CST)) {
    Drop(RemoveLock);
    return STATUS_DELETE_PENDING;
  }
  Count(RemoveLock, +1);
  // The bias is taken off: with a watermark of 2, the third reference makes the count 4, and 3 > 2
  // is reported. The reference is granted all the same.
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
  // Before removal a count of 1 is only the bias and the release is refused; after it, a count of
  // 1 is a real reference and may go.
  if (__atomic_load_n(&RemoveLock->Common.IoCount, __ATOMIC_SEQ_CST) <= floor) {
    WinKernel::ReportViolation(WinKernel::Violation::RemoveLockUnbalanced,
                               Name(RemoveLock) + " released more often than acquired");
    return;
  }
  // The tally goes first: the drop may wake the remover, whose owner may then free the memory that
  // Count reads.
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
  // With two other holders the count goes 4, 3, 2 and the remover waits. With none it goes 2, 1,
  // 0: Drop has set the event itself and there is nothing to wait for.
  if (Drop(RemoveLock) > 0) {  // the bias
    KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
  }
}

namespace WinKernel {

long RemoveLockReferences(const IO_REMOVE_LOCK* lock) {
  const RemoveLockRecord* record = RecordOf(lock);
  return record != nullptr ? record->references.load(std::memory_order_relaxed) : 0;
}

void AddRemoveLockBalance(Balance& balance) {
  std::lock_guard guard(recordLock);
  for (const auto& [lock, record] : Records()) {
    balance.removeLockReferences += record->references.load(std::memory_order_relaxed);
  }
}

int ReportRemoveLockLeftovers() {
  std::vector<std::pair<const IO_REMOVE_LOCK*, long>> left;
  {
    std::lock_guard guard(recordLock);
    for (const auto& [lock, record] : Records()) {
      // Swapped for 0, so that a second teardown check does not report the same references again.
      if (const long n = record->references.exchange(0, std::memory_order_relaxed); n != 0) left.emplace_back(lock, n);
    }
  }
  for (const auto& [lock, n] : left) {
    std::ostringstream text;
    // Only the address is printed: Name would read the lock, whose memory may be gone.
    text << "remove lock " << static_cast<const void*>(lock) << " still holds " << n
         << " reference(s) at teardown";
    ReportViolation(Violation::RemoveLockUnbalanced, text.str());
  }
  return static_cast<int>(left.size());
}

}  // namespace WinKernel
