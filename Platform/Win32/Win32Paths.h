// Wide platform paths to this machine's paths. Not for callers.
#pragma once

#include <string>

#include "WinTypes.h"

namespace Win32Internal {

// UTF-8 with every '\' turned into '/'.
std::string ToNativePath(LPCWSTR path);

// errno of a failed call to the platform's error code.
DWORD ErrorFromErrno(int error);

}  // namespace Win32Internal
