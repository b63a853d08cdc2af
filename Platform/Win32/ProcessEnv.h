// The running program's command line, as user-mode code reads it.
#pragma once

#include "WinTypes.h"

// The command line of the program as one text, the platform's way: the
// program's arguments (from the system, /proc/self/cmdline) joined by spaces,
// each one that is empty or holds a blank or a double quote written between
// double quotes, with a quote inside written \" and the backslashes before a
// quote doubled. Valid for the life of the process; a test may set another
// text (Win32Test.h), after which a pointer taken before still reads the old
// one.
LPWSTR GetCommandLineW();
