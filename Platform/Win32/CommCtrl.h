// The common controls, as far as programs here use them: the progress bar.
//
// InitCommonControls registers the window class "msctls_progress32"
// (PROGRESS_CLASSW): a bar that fills its client area from the left in
// proportion to its position within its range, in its bar colour (default
// blue) on a light grey ground. Its messages: PBM_SETRANGE (the range
// 0..65535 packed as MAKELPARAM(low, high); answers the previous one packed
// the same way), PBM_SETPOS (answers the previous position), PBM_SETBARCOLOR
// (a COLORREF, CLR_DEFAULT for the default; answers the previous one),
// PBM_GETPOS, PBM_GETRANGE (wParam TRUE: the low end, else the high end;
// lParam a PBRANGE to fill, or null). A position is kept within the range.
#pragma once

#include "WinDef.h"
#include "WinTypes.h"
#include "WinUser.h"

using COLORREF = DWORD;
constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
  return static_cast<COLORREF>(r) | static_cast<COLORREF>(g) << 8 | static_cast<COLORREF>(b) << 16;
}
constexpr COLORREF CLR_DEFAULT = 0xFF000000;

constexpr char16_t PROGRESS_CLASSW[] = u"msctls_progress32";

constexpr UINT PBM_SETRANGE = WM_USER + 1;
constexpr UINT PBM_SETPOS = WM_USER + 2;
constexpr UINT PBM_GETRANGE = WM_USER + 7;
constexpr UINT PBM_GETPOS = WM_USER + 8;
constexpr UINT PBM_SETBARCOLOR = WM_USER + 9;

struct PBRANGE {
  int iLow;
  int iHigh;
};

// Registers the common controls' classes (once; later calls do nothing).
void InitCommonControls();
