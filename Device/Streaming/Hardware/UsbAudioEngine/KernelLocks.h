// Scope holds for the engine's kernel locks.
//
// QueuedLock takes a spin lock as an in-stack queued lock and raises to
// DISPATCH_LEVEL until the scope ends: the engine takes its spin locks this
// way, except where one scope lets a lock go on several paths before its end
// (the MIDI output queues, the engine's collection of a period's input
// blocks, the stream manager's configuration and run-state checks), which
// spell out the in-stack handle, and the transport's cancel lock, which
// UsbTransport::CancelLockHold takes only when the thread does not hold it
// already.
// MutexHold waits for a kernel mutex at PASSIVE_LEVEL; the mutex is re-entrant
// for its owner.
#pragma once

#include "WinKernel.h"

class QueuedLock {
 public:
  explicit QueuedLock(KSPIN_LOCK* lock) { KeAcquireInStackQueuedSpinLock(lock, &handle_); }
  ~QueuedLock() { KeReleaseInStackQueuedSpinLock(&handle_); }
  QueuedLock(const QueuedLock&) = delete;
  QueuedLock& operator=(const QueuedLock&) = delete;

 private:
  KLOCK_QUEUE_HANDLE handle_;
};

class MutexHold {
 public:
  explicit MutexHold(KMUTEX* mutex) : mutex_(mutex) {
    KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
  }
  ~MutexHold() { KeReleaseMutex(mutex_, FALSE); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  KMUTEX* mutex_;
};
