// The wait trace: what a time-critical thread waited on, and for whom.
//
// Off unless the environment sets TESSARO_TRACE_WAITS (to anything but
// "0"). A program marks the threads it wants to see (TraceThisThread); the
// machine's locks and waits then note, on a traced thread only, every
// stretch it spent waiting: for a PiMutex or a spin lock (which lock, which
// thread held it), on a dispatcher object (until the signalling thread woke
// it) and from that wake-up until it ran again. A holder is described by
// what it recorded of itself when it named itself (NameThisThread: its name
// and scheduling); the trace reads nothing of the holding thread, which may
// have ended by the time its wait is reported. The
// program closes windows of interest (for the buffer-switch thread: from a
// half event's signal to the host's call) and the trace sums what fell into
// them, by what was waited on and who held it; the rest of a window the
// thread ran, or was ready to run without a processor.
//
// Nothing of it allocates while tracing; the report does.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace Clock::Trace {

// Whether the environment asked for the trace (read once).
bool Enabled();

// The calling thread is traced from now on (when Enabled()).
void TraceThisThread();
// Whether the calling thread is traced.
bool Traced();

// steady_clock's time in nanoseconds, the trace's times.
std::int64_t Now();

// The calling thread's name in reports (a literal), e.g. "the DPC thread",
// with its scheduling now (name a thread after raising it).
void NameThisThread(const char* name);

// On a traced thread: it waited from `from` to `to` for `what` (a literal),
// which thread `holder` (0: none known) held or signalled.
void NoteWait(const char* what, pid_t holder, std::int64_t from, std::int64_t to);

// On a traced thread: sums the stretches noted that fall into [from, to]
// into the report, as one window, and forgets the thread's notes.
void CloseWindow(std::int64_t from, std::int64_t to);

// Forgets every window summed so far.
void Clear();

// The windows summed: how many, their time, and each kind of wait with its
// holder (count, total and longest), one line each.
std::string Report();

}  // namespace Clock::Trace
