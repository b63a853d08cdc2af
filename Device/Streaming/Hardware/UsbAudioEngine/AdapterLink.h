// The part of the device context that every asynchronous piece of the engine
// holds: the device objects, the remove lock and the run state.
//
// The device context owns the block and outlives every user of it. A timer,
// work item or USB request takes the remove lock for as long as it is in
// flight; work items act only while the run state is Started.
#pragma once

#include "WinKernel.h"

enum AdapterRunState : LONG {
  NotStarted = 0,
  Started = 1,
  StopPending = 2,
  RemovePending = 3,
  SurpriseRemoved = 4,
  Stopped = 5,
  SurpriseStopped = 6,
  Removed = 7,
  PoweredDown = 8,
};

struct AdapterLink {
  PDEVICE_OBJECT functionalDevice;  // work items are allocated for it
  PDEVICE_OBJECT nextDevice;        // USB requests go down to it
  PDEVICE_OBJECT physicalDevice;
  IO_REMOVE_LOCK removeLock;
  // AdapterRunState, written by the plug-and-play thread and read at any
  // IRQL on any processor (a clock DPC, a completion): both through the
  // atomic loads and stores below.
  volatile LONG previousRunState;
  volatile LONG runState;
};

inline LONG LoadRunState(const volatile LONG* state) { return __atomic_load_n(state, __ATOMIC_ACQUIRE); }
inline void StoreRunState(volatile LONG* state, LONG value) { __atomic_store_n(state, value, __ATOMIC_RELEASE); }

// True when the remove lock was granted; taken and released without a tag.
// Any IRQL up to DISPATCH_LEVEL.
inline bool AcquireRemoveLock(AdapterLink* link) {
  return IoAcquireRemoveLock(&link->removeLock, nullptr) == STATUS_SUCCESS;
}
inline void ReleaseRemoveLock(AdapterLink* link) { IoReleaseRemoveLock(&link->removeLock, nullptr); }

inline bool IsRunStateStarted(const AdapterLink* link) { return LoadRunState(&link->runState) == Started; }
