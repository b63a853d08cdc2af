// System-wide user-interface settings, as user-mode code reads them, the
// device contexts of windows, message boxes, and windows themselves as far as
// drawing needs them.
//
// A window here is a client area with a pixel store (premultiplied 32-bit
// ARGB, the bytes blue, green, red, alpha in memory); it has no messages of
// its own. The GDI+ stand-in draws into that store through
// GdipCreateFromHWND, and tests read it (Win32Window::ReadPixels).
//
// Only the icon-title font is known here: "DejaVu Sans" at 9 points (a height
// of -12 pixels at 96 pixels per inch), regular. A test may set another one
// or make the call fail (Win32Test.h). LOGFONTW, which the platform declares
// with its graphics calls, comes here with its only user so far.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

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
constexpr UINT MB_ICONWARNING = 0x00000030;
constexpr int IDOK = 1;

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
// Recorded like MessageBoxA, its texts as UTF-8.
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

struct HMENU__;
using HMENU = HMENU__*;

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
using LPRECT = RECT*;

struct POINT {
  LONG x;
  LONG y;
};

constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_SYSMENU = 0x00080000;

// GetDeviceCaps indices.
constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;

// A window with a client area of nWidth x nHeight pixels (negative sizes count
// as 0); the class, style and position are kept for nobody. Returns null when
// the size is beyond what a pixel store may hold.
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int x, int y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
// The first top-level window (created without a parent) of the class; only
// a search by class (lpWindowName null) is known here.
HWND FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName);
// Records the show command (Win32Window::ShowCommand); TRUE when the window
// was visible before.
BOOL ShowWindow(HWND hWnd, int nCmdShow);
BOOL SetForegroundWindow(HWND hWnd);
HWND GetForegroundWindow();
// Resizes the client area; the pixels that stay inside keep their values.
BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint);
BOOL GetClientRect(HWND hWnd, LPRECT lpRect);

// LOGPIXELSX and LOGPIXELSY answer the screen's pixels per inch (96 unless a
// test set another, Win32Window::SetScreenDpi); other indices answer 0.
int GetDeviceCaps(HDC hdc, int index);

// The stand-ins' and tests' side of windows: not for the code under test.
namespace Win32Window {

// A view of a window's pixels while the window's store is held.
struct PixelStore {
  std::uint32_t* pixels;  // premultiplied ARGB, row after row
  int width;
  int height;
  int stride;  // bytes per row
};

struct WindowState;

// Holds a window's store for its life (other holders wait), so that the
// pixels can be drawn into or read; holds nothing for a window that does not
// exist (the store is then all zero). The window's state outlives the hold
// even when the window is destroyed meanwhile.
class PixelHold {
 public:
  explicit PixelHold(HWND window);
  ~PixelHold();
  PixelHold(const PixelHold&) = delete;
  PixelHold& operator=(const PixelHold&) = delete;

  explicit operator bool() const { return window_ != nullptr; }
  PixelStore store{};

 private:
  std::shared_ptr<WindowState> window_;
};

// A copy of the client area's pixels (premultiplied ARGB), row after row;
// empty for a window that does not exist.
std::vector<std::uint32_t> ReadPixels(HWND window, int* width = nullptr, int* height = nullptr);

void SetScreenDpi(int dpi);
// The last ShowWindow command of a window (SW_HIDE until one was given).
int ShowCommand(HWND window);

// The largest client area a window accepts, in pixels per side.
constexpr int kMaxClientSize = 16384;

}  // namespace Win32Window
