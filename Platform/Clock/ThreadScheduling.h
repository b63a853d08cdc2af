// Scheduling of the machine's time-critical threads on real time.
//
// The platform runs interrupts, DPCs and the "Pro Audio" task's threads
// above every ordinary thread. Here a thread in one of those roles asks for
// a real-time class: SCHED_FIFO, at a priority by role and within what the
// process may set (RLIMIT_RTPRIO, unless it may set any); where it may have
// none, the lowest nice value it may set; and where it may not raise itself
// at all, it stays as it is, quietly. What the threads got is kept for the
// programs' reports.
//
// Only on real time: on virtual time the calls change nothing.
#pragma once

#include <string>

namespace Clock {

// Highest first.
enum class ThreadRole { Interrupt, Dpc, ProAudio };

// The calling thread's scheduling before it was raised, to give back.
struct ThreadScheduling {
  int policy = -1;  // -1: nothing was changed
  int priority = 0;
  int nice = 0;
};

// Raises the calling thread for `role` as far as allowed.
ThreadScheduling RaiseThisThread(ThreadRole role);
// Gives the calling thread back what RaiseThisThread took from it.
void RestoreThisThread(const ThreadScheduling& before);

// One line on what the raised threads got, e.g. "SCHED_FIFO (interrupt 80,
// DPC 78, Pro Audio 76)" or "nice -10 (no real-time class allowed)"; empty
// when no thread asked.
std::string SchedulingReport();

}  // namespace Clock
