// The text helpers that the driver object's files share, and the package
// key they read (kPackageKey, under HKEY_LOCAL_MACHINE in the 32-bit view).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "ProductRegistry.h"

// Copies at most room - 1 characters of `from` and a zero.
inline void CopyText(char* to, std::size_t room, const char* from) {
  const std::size_t length = std::min(std::strlen(from), room - 1);
  std::memcpy(to, from, length);
  to[length] = '\0';
}
