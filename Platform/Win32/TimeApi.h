// The multimedia timer's time and resolution, as user-mode code uses them.
#pragma once

#include "WinTypes.h"

using MMRESULT = UINT;
constexpr MMRESULT TIMERR_NOERROR = 0;
constexpr MMRESULT TIMERR_NOCANDO = 97;

// Milliseconds since the machine started, on the machine clock, wrapping at
// 2^32.
DWORD timeGetTime();

// Asks for (Begin) and gives back (End) a timer resolution of uPeriod
// milliseconds; every Begin needs an End with the same period. This machine's
// clock already has a finer resolution: the requests are only counted
// (Win32Test::TimerPeriodRequests). A period of 0, or an End without its
// Begin, answers TIMERR_NOCANDO.
MMRESULT timeBeginPeriod(UINT uPeriod);
MMRESULT timeEndPeriod(UINT uPeriod);
