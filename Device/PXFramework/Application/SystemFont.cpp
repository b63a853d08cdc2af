/*
 * Asks the system for the icon-title font and turns its pixel height, weight and flags into a face
 * name, points and style bits.
 */
#include "Application/SystemFont.h"

#include <cstdlib>

#include "WinUser.h"

namespace PX {

PXRESULT GetSystemFont(WString& faceName, float& size, std::int32_t& style) {
  LOGFONTW font{};
  if (!SystemParametersInfoW(SPI_GETICONTITLELOGFONT, sizeof(font), &font, 0)) {
    faceName.Clear();
    size = 0;
    style = 0;
    return E_FAIL;
  }
  font.lfFaceName[LF_FACESIZE - 1] = 0;
  faceName = WString(font.lfFaceName);
  // The height may be negative, so its sign is dropped: -12 gives 12 * 72 / 96 = 9 points.
  size = static_cast<float>(std::abs(static_cast<double>(font.lfHeight)) * 72.0 / 96.0);
  style = (font.lfWeight >= FW_BOLD ? 1 : 0) | (font.lfItalic != 0 ? 2 : 0) | (font.lfUnderline != 0 ? 4 : 0) |
          (font.lfStrikeOut != 0 ? 8 : 0);
  return S_OK;
}

}  // namespace PX
