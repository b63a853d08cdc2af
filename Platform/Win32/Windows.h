// Everything of the user-mode stand-in, as code that includes the platform's
// main header expects it.
#pragma once

#include "Handles.h"
#include "ProcessThreadsApi.h"
#include "SynchApi.h"
#include "WinError.h"
#include "WinTypes.h"
#include "HResult.h"
