// UTF-16 <-> UTF-8 for the platform's text at the edges of the simulated
// machine (paths, names, debug text). A unit that is not part of a valid
// sequence becomes U+FFFD; the text ends at its terminator.
#pragma once

#include <string>

#include "WinTypes.h"

namespace WinTypes {

std::string Utf16ToUtf8(const WCHAR* text);
std::u16string Utf8ToUtf16(const char* text);

}  // namespace WinTypes
