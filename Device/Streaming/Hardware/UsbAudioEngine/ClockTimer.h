// A 1 ms kernel timer whose callback runs directly in its DPC, at
// DISPATCH_LEVEL: the streaming engine's MIDI clock.
//
// A plain structure embedded in its owner. Each tick calls back only while
// the timer runs, the device's run state is Started and its remove lock is
// granted (held for the duration of the callback). A running timer holds one
// remove-lock reference, taken by Start and released by Stop.
//
// Threads: Initialize at PASSIVE_LEVEL; Start and Stop up to DISPATCH_LEVEL,
// serialised by the owner. Stop at PASSIVE_LEVEL also waits until no DPC of
// the timer is running, so that the owner may free it afterwards; at
// DISPATCH_LEVEL the owner must wait on its own signal of the last tick.
//
//   clock.Initialize(link, &OnClockTick, this);
//   ExSetTimerResolution(10000, TRUE);
//   clock.Start();
//   ...
//   clock.Stop();
#pragma once

#include "AdapterLink.h"
#include "WinKernel.h"

// Called at DISPATCH_LEVEL from the timer's DPC. Must not wait or allocate.
using ClockTimerCallback = void (*)(PVOID context);

struct ClockTimer {
  AdapterLink* link;
  KTIMER timer;
  KDPC dpc;
  UCHAR running;  // set when the owner starts it, cleared by Stop
  ClockTimerCallback callback;
  PVOID context;

  static constexpr LONG kPeriodMs = 1;

  // Fills the link, callback and context, and initialises the timer and its
  // DPC. The timer is stopped.
  void Initialize(AdapterLink* deviceLink, ClockTimerCallback tickCallback, PVOID tickContext);
  // Takes the remove lock when not running yet (and arms nothing when it is
  // refused), then arms the timer: first tick 1 ms from now, then every
  // 1 ms. Returns whether the timer runs.
  bool Start();
  // When running: clears the flag, cancels the timer, drops a queued tick and
  // releases the remove-lock reference; returns whether the timer was still
  // set. Returns false when not running.
  bool Stop();

  bool IsRunning() const { return __atomic_load_n(&running, __ATOMIC_ACQUIRE) != 0; }

  // DISPATCH_LEVEL, context = the ClockTimer.
  static KDEFERRED_ROUTINE OnTimerDpc;
};
