// Wide platform paths to this machine's paths. Not for callers.
#pragma once

#include <string>

#include "WinTypes.h"

namespace Win32Internal {

// UTF-8 with every '\' turned into '/'.
std::string ToNativePath(LPCWSTR path);

// A path of this machine with every '/' turned into '\'.
inline std::string ToPlatformPath(std::string native) {
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  return native;
}

// errno of a failed call to the platform's error code.
DWORD ErrorFromErrno(int error);

}  // namespace Win32Internal
