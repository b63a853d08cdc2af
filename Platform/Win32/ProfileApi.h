// The performance counter, as user-mode code reads it: the machine clock's
// counter (Clock::PerformanceCounter), the same one the kernel reads.
#pragma once

#include "WinTypes.h"

// Both always succeed for a non-null argument.
BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
