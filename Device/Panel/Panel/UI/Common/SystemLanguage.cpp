/*
 * Wraps three Windows language calls so that callers get plain integers without WinNls.h.
 */
#include "SystemLanguage.h"

#include "WinNls.h"

namespace PX {

std::uint16_t GetUserLanguage() { return GetUserDefaultLangID(); }
std::uint16_t GetSystemLanguage() { return GetSystemDefaultLangID(); }
std::uint32_t GetUserLocale() { return GetUserDefaultLCID(); }

}  // namespace PX
