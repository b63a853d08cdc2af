// The system's user-interface font, as the framework application reports it
// to the parts that need a font when none is named: the icon-title font.
//
//   PX::WString face;
//   float size = 0;
//   std::int32_t style = 0;
//   if (PX::GetSystemFont(face, size, style) == S_OK) { ... }   // "DejaVu Sans", 9, 0
//
// Threads: any.
#pragma once

#include <cstdint>

#include "ObjectBase/Exception.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

// The icon-title font: its face name, its size in points (the height in
// pixels x 72 / 96) and its style bits (1 bold for a weight of 700 or more,
// 2 italic, 4 underline, 8 strike-out). 0, or E_FAIL with an empty name and
// zero size and style when the system does not tell.
PXRESULT GetSystemFont(WString& faceName, float& size, std::int32_t& style);

}  // namespace PX
