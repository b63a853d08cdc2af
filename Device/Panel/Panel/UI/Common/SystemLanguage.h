// The user's and the system's language and locale ids, for code that
// cannot include the national-language header beside the drawing layer's.
#pragma once

#include <cstdint>

namespace PX {

std::uint16_t GetUserLanguage();
std::uint16_t GetSystemLanguage();
std::uint32_t GetUserLocale();

}  // namespace PX
