// Performance-counter readings (KeQueryPerformanceCounter) as 100-ns units
// and as nanoseconds, exact and without overflow for a counter that has run
// for weeks: the whole seconds and the remainder are scaled apart, so the
// only product is remainder x units, below frequency x 10^9 (no overflow for
// counters of up to 18 GHz). A frequency of 0 gives 0. Any IRQL.
#pragma once

#include "TimerDpc.h"
#include "WinTypes.h"

namespace PerfCounterDetail {

constexpr ULONGLONG Scale(ULONGLONG counter, ULONGLONG frequency, ULONGLONG unitsPerSecond) {
  if (frequency == 0) return 0;
  return counter / frequency * unitsPerSecond + counter % frequency * unitsPerSecond / frequency;
}

}  // namespace PerfCounterDetail

constexpr ULONGLONG PerfCounterTo100ns(ULONGLONG counter, ULONGLONG frequency) {
  return PerfCounterDetail::Scale(counter, frequency, 10'000'000);
}

constexpr ULONGLONG PerfCounterToNs(ULONGLONG counter, ULONGLONG frequency) {
  return PerfCounterDetail::Scale(counter, frequency, 1'000'000'000);
}

// The performance counter now, in 100-ns units (the time base of the pins'
// positions and of MIDI events) and in nanoseconds.
inline ULONGLONG PerformanceCounter100ns() {
  LARGE_INTEGER frequency;
  const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  return PerfCounterTo100ns(static_cast<ULONGLONG>(counter.QuadPart), static_cast<ULONGLONG>(frequency.QuadPart));
}
inline ULONGLONG PerformanceCounterNs() {
  LARGE_INTEGER frequency;
  const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  return PerfCounterToNs(static_cast<ULONGLONG>(counter.QuadPart), static_cast<ULONGLONG>(frequency.QuadPart));
}
