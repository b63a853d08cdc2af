// The multimedia timer's time, as user-mode code reads it.
#pragma once

#include "WinTypes.h"

// Milliseconds since the machine started, on the machine clock, wrapping at
// 2^32.
DWORD timeGetTime();
