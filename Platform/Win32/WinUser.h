// System-wide user-interface settings, as user-mode code reads them, the
// device contexts of windows, and message boxes.
//
// Only the icon-title font is known here: "DejaVu Sans" at 9 points (a height
// of -12 pixels at 96 pixels per inch), regular. A test may set another one
// or make the call fail (Win32Test.h). LOGFONTW, which the platform declares
// with its graphics calls, comes here with its only user so far.
#pragma once

#include "WinDef.h"
#include "WinTypes.h"

constexpr LONG LF_FACESIZE = 32;

struct LOGFONTW {
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  WCHAR lfFaceName[LF_FACESIZE];
};
using LPLOGFONTW = LOGFONTW*;
static_assert(sizeof(LOGFONTW) == 92);

constexpr LONG FW_NORMAL = 400;
constexpr LONG FW_BOLD = 700;

constexpr UINT SPI_GETICONTITLELOGFONT = 0x001F;

// SPI_GETICONTITLELOGFONT: copies the icon-title font into pvParam, a
// LOGFONTW of uiParam bytes. FALSE with ERROR_INVALID_PARAMETER for another
// action, a null record or a size other than sizeof(LOGFONTW).
BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni);

// Device contexts. A device context names the drawing surface of one window
// (or of the screen for a null window) until ReleaseDC gives it back. Here it
// carries only the window it belongs to; the drawing stand-ins look that
// window up through WindowFromDC. Any thread may take and release them.

// A new device context of hWnd (null: the screen); never fails.
HDC GetDC(HWND hWnd);

// Gives hDC back: 1 when it was handed out for hWnd, else 0 (unknown or
// already released, or taken for another window).
int ReleaseDC(HWND hWnd, HDC hDC);

// The window whose device context hDC is; null for the screen's and for a
// device context that is not handed out.
HWND WindowFromDC(HDC hDC);

// This machine has no user at the screen: a message box is recorded (tests
// read it through Win32Test::TakeMessageBoxes) and answered at once with its
// default button.
constexpr UINT MB_OK = 0x00000000;
constexpr int IDOK = 1;

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
