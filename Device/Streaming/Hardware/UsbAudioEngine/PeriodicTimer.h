// A kernel timer whose callback runs at PASSIVE_LEVEL.
//
// Every tick of the timer's DPC queues a work item (its own, so callbacks may
// overlap when one takes longer than the period), and the work routine calls
// the callback, but only while the timer runs and the device's run state is
// Started. Each queued tick holds a remove-lock reference of the device until
// its routine has finished, so that a device removal waits for it.
//
// The device uses one with a 750 ms period for its clock check; every audio
// pin uses one with a 1 ms period.
//
// Threads: Start, Stop and SetArguments may be called up to DISPATCH_LEVEL;
// the owner serialises them (the running flag is not locked). The destructor
// runs at PASSIVE_LEVEL: it stops the timer and waits until no DPC or queued
// tick of this timer can touch it any more.
//
// Created on its own with `new`, it lives in non-paged pool (tag "PcNw") and
// `new` returns null when the pool is exhausted; it may also be embedded.
//
//   auto* timer = new PeriodicTimer(link, 750, &OnClockCheck, this);
//   if (timer != nullptr && timer->Start(0)) { ... }
//   delete timer;   // stops it and waits for its ticks in flight
#pragma once

#include <cstddef>

#include "AdapterLink.h"
#include "WinKernel.h"

// Called at PASSIVE_LEVEL on a system worker thread.
using PeriodicTimerCallback = void (*)(PVOID context);

class PeriodicTimer {
 public:
  PeriodicTimer(AdapterLink* link, ULONG periodMs, PeriodicTimerCallback callback, PVOID context);
  virtual ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* block) noexcept;

  // Replaces the callback and its context; allowed while the timer runs.
  virtual void SetArguments(PeriodicTimerCallback callback, PVOID context);
  // Arms the timer with `periodMs` (0 keeps the stored period). The first
  // Start of a run takes the device's remove lock and returns false, arming
  // nothing, when it is refused. Otherwise returns KeSetTimerEx's result:
  // true when the timer was already set and is re-armed.
  virtual bool Start(ULONG periodMs);
  // Clears the running flag, cancels the timer and releases the run's
  // remove-lock reference; nothing when not running. Does not wait for ticks
  // already queued: their routines skip the callback.
  virtual void Stop();

  bool IsRunning() const { return __atomic_load_n(&running_, __ATOMIC_ACQUIRE) != 0; }
  ULONG Period() const { return period_; }

  static constexpr ULONG kPoolTag = WinKernel::PoolTag("PcNw");
  static constexpr ULONG kWorkBlockTag = WinKernel::PoolTag("PTwk");

 private:
  // The per-tick block (non-paged pool, "PTwk"): one for each tick queued and
  // not yet run.
  struct WorkBlock {
    PIO_WORKITEM workItem;
    PeriodicTimer* timer;
  };
  static_assert(sizeof(WorkBlock) == 16);

  // DISPATCH_LEVEL, context = the timer.
  static KDEFERRED_ROUTINE OnTimerDpc;
  // PASSIVE_LEVEL, context = the work block.
  static IO_WORKITEM_ROUTINE OnWorkItem;

  void TickQueued();
  void TickFinished();

  KTIMER timer_;
  KDPC dpc_;
  AdapterLink* link_;
  UCHAR running_ = 0;  // set by the first Start, cleared by Stop
  ULONG period_;       // milliseconds
  PeriodicTimerCallback callback_;
  PVOID context_;

  // Ticks queued as work items and not finished; the destructor waits for
  // `idle_` (set while the count is 0) before the timer's memory goes. Both
  // are guarded by `tickLock_`.
  KSPIN_LOCK tickLock_ = 0;
  LONG ticksInFlight_ = 0;
  KEVENT idle_;
};
