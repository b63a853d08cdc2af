// Everything of the user-mode stand-in, as code that includes the platform's
// main header expects it.
#pragma once

#include "DebugApi.h"
#include "FileApi.h"
#include "Handles.h"
#include "IoApi.h"
#include "LibLoaderApi.h"
#include "ProcessThreadsApi.h"
#include "ProfileApi.h"
#include "ObjIdl.h"
#include "ShellApi.h"
#include "ShlObj.h"
#include "SynchApi.h"
#include "SysInfoApi.h"
#include "TimeApi.h"
#include "WinBase.h"
#include "WinDef.h"
#include "WinError.h"
#include "WinReg.h"
#include "WinUser.h"
#include "WinTypes.h"
#include "HResult.h"
