// The driver's registry key, written by the installer, and the text helpers
// that the driver object's files share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

// Under HKEY_LOCAL_MACHINE, in the 32-bit view.
inline constexpr char16_t kDriversKey[] = u"Software\\Halvex\\Audio\\Drivers\\{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}";

// Copies at most room - 1 characters of `from` and a zero.
inline void CopyText(char* to, std::size_t room, const char* from) {
  const std::size_t length = std::min(std::strlen(from), room - 1);
  std::memcpy(to, from, length);
  to[length] = '\0';
}
