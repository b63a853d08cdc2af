// The simulated machine's time and threads, as the kernel sees them.
//
// Virtual time (tests): nothing runs on its own. Clock::AdvanceBy and
// Clock::AdvanceTo run, at each instant on the way, the due timers, then the
// queued DPCs (DISPATCH_LEVEL), then the queued work items (PASSIVE_LEVEL),
// all on the advancing thread. RunPending runs what is queued now.
//
// Real time (programs, thread tests): a DPC thread and worker threads run
// them as they become due.
#pragma once

#include "Clock.h"
#include "WinTypes.h"

namespace WinKernel {

// Stops the stand-in's threads and puts the machine on virtual time at `start`.
void UseVirtualTime(Clock::Time start = 0);
// Puts the machine on real time with a DPC thread and `workerThreads` workers.
void UseRealTime(ULONG workerThreads = 2);
// Virtual time: runs the queued DPCs and work items without moving time.
void RunPending();
// Back to the defaults a test starts from: no fault plans, no timer
// resolution request, one virtual worker, work items not paused,
// auto-advance on, a 10 MHz
// performance counter, a fresh registry hive.
void ResetMachine();

}  // namespace WinKernel
