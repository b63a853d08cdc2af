// GUID text in the platform's registry form, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "WinTypes.h"

namespace WinTypes {

// Upper-case hexadecimal, with braces.
std::string GuidToString(const GUID& guid);
// Accepts the form above, with or without braces, in either case; nothing else.
std::optional<GUID> GuidFromString(std::string_view text);

}  // namespace WinTypes

// Defines a GUID constant of our own.
#define TESSARO_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
