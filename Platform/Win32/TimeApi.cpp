#include "TimeApi.h"

#include "Clock.h"

DWORD timeGetTime() { return static_cast<DWORD>(Clock::Now() / Clock::kMillisecond); }
