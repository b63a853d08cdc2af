// The remove lock: counts the I/O and deferred work that keeps a device in
// use, so that removal can wait for all of it.
//
// The count starts at 1 (the bias that IoReleaseRemoveLockAndWait drops).
// Once removal began, acquiring fails with STATUS_DELETE_PENDING. Acquire and
// release are interlocked operations on the count, without a lock or an
// allocation: the transport calls them at DISPATCH_LEVEL for every transfer.
// The stand-in also counts every lock's references beyond the bias in a
// record of its own that it makes when the lock is initialised (and keeps,
// so that it outlives the lock's memory): a release without an acquire, more
// references than the high watermark, and references left at teardown are
// reported.
#pragma once

#include "Dispatcher.h"
#include "WinTypes.h"

struct IO_REMOVE_LOCK_COMMON_BLOCK {
  BOOLEAN Removed;
  BOOLEAN Reserved[3];
  LONG volatile IoCount;
  KEVENT RemoveEvent;  // set when the count reaches 0
};

struct IO_REMOVE_LOCK_DBG_BLOCK {
  LONG Signature;
  ULONG HighWatermark;  // 0: no limit
  LONGLONG MaxLockedTicks;
  LONG AllocateTag;
  void* Accounting;  // the stand-in's record of the lock, made at initialisation
};

struct _IO_REMOVE_LOCK {
  IO_REMOVE_LOCK_COMMON_BLOCK Common;
  IO_REMOVE_LOCK_DBG_BLOCK Dbg;
};
using IO_REMOVE_LOCK = _IO_REMOVE_LOCK;
using PIO_REMOVE_LOCK = IO_REMOVE_LOCK*;

void IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes, ULONG HighWatermark,
                              ULONG RemlockSize);
// STATUS_SUCCESS, or STATUS_DELETE_PENDING once removal began. Up to DISPATCH_LEVEL.
NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line, ULONG RemlockSize);
void IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize);
// Marks removal, drops the caller's reference and the bias, and waits until
// every other holder released. PASSIVE_LEVEL.
void IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize);

inline void IoInitializeRemoveLock(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                                   ULONG HighWatermark) {
  IoInitializeRemoveLockEx(Lock, AllocateTag, MaxLockedMinutes, HighWatermark, sizeof(IO_REMOVE_LOCK));
}
inline NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag) {
  return IoAcquireRemoveLockEx(RemoveLock, Tag, "", 0, sizeof(IO_REMOVE_LOCK));
}
inline void IoReleaseRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag) {
  IoReleaseRemoveLockEx(RemoveLock, Tag, sizeof(IO_REMOVE_LOCK));
}
inline void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK RemoveLock, PVOID Tag) {
  IoReleaseRemoveLockAndWaitEx(RemoveLock, Tag, sizeof(IO_REMOVE_LOCK));
}

namespace WinKernel {
// References held on `lock` beyond its bias.
long RemoveLockReferences(const IO_REMOVE_LOCK* lock);
}  // namespace WinKernel
