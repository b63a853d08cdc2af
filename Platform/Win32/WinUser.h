// Windows, messages and the user-interface settings user-mode code reads:
// window classes and procedures, one message queue per thread, timers,
// painting, activation, focus, capture and key state, device contexts and
// message boxes.
//
// Every window keeps its client area's pixels in a store (premultiplied
// 32-bit ARGB, the bytes blue, green, red, alpha in memory). The GDI+
// stand-in draws into it through GdipCreateFromHWND, the WGL stand-in reads
// its pbuffer into it, and a window backend (WindowBackend.h) puts it on a
// screen or keeps it for tests to read.
//
// Threads: any thread may call these functions. A window belongs to the
// thread that created it; its procedure runs only on that thread, called
// from that thread's GetMessageW, PeekMessageW, DispatchMessageW or a send.
// No lock of the stand-in is held while a window procedure runs.
//
// Only the icon-title font is known here: "DejaVu Sans" at 9 points (a height
// of -12 pixels at 96 pixels per inch), regular. A test may set another one
// or make the call fail (Win32Test.h). LOGFONTW, which the platform declares
// with its graphics calls, comes here with its only user so far.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ShellApi.h"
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
constexpr UINT SPI_GETWORKAREA = 0x0030;

// SPI_GETICONTITLELOGFONT: copies the icon-title font into pvParam, a
// LOGFONTW of uiParam bytes. SPI_GETWORKAREA: the work area (a RECT, in
// screen coordinates) into pvParam. FALSE with ERROR_INVALID_PARAMETER for
// another action, a null record or a font record of another size.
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

// Message boxes. Each box is recorded (tests read it through
// Win32Test::TakeMessageBoxes). On a display (a window backend is set) with
// a box window installed (Win32Window::SetMessageBoxPresenter) the box is a
// window of its own that the user answers; otherwise (headless, in-process
// tests) it is answered at once with its default button. When the
// environment variable PX_LOG_MESSAGE_BOXES is set (not empty), each box is
// also written to the standard error stream as one line:
// "MessageBox: [caption] text".
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
constexpr UINT MB_YESNOCANCEL = 0x00000003;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_RETRYCANCEL = 0x00000005;
constexpr UINT MB_TYPEMASK = 0x0000000F;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_ICONWARNING = 0x00000030;
constexpr UINT MB_DEFBUTTON2 = 0x00000100;
constexpr UINT MB_DEFBUTTON3 = 0x00000200;
constexpr UINT MB_DEFMASK = 0x00000F00;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
// Recorded like MessageBoxA, its texts as UTF-8.
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

struct HMENU__;
using HMENU = HMENU__*;
struct HCURSOR__;
using HCURSOR = HCURSOR__*;
using HICON = HCURSOR;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct HRGN__;
using HRGN = HRGN__*;

using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;
using PDWORD_PTR = DWORD_PTR*;

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
using LPRECT = RECT*;
using LPCRECT = const RECT*;

struct POINT {
  LONG x;
  LONG y;
};
using LPPOINT = POINT*;

constexpr WORD LOWORD(ULONG_PTR v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(ULONG_PTR v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr LPARAM MAKELPARAM(int low, int high) {
  return static_cast<LPARAM>(static_cast<DWORD>((static_cast<WORD>(low)) | (static_cast<DWORD>(static_cast<WORD>(high)) << 16)));
}
constexpr WPARAM MAKEWPARAM(int low, int high) { return static_cast<WPARAM>(static_cast<DWORD>(MAKELPARAM(low, high))); }
// Signed coordinates of a mouse message's lParam.
constexpr int GET_X_LPARAM(LPARAM l) { return static_cast<SHORT>(LOWORD(static_cast<ULONG_PTR>(l))); }
constexpr int GET_Y_LPARAM(LPARAM l) { return static_cast<SHORT>(HIWORD(static_cast<ULONG_PTR>(l))); }
constexpr SHORT GET_WHEEL_DELTA_WPARAM(WPARAM w) { return static_cast<SHORT>(HIWORD(w)); }
constexpr WORD GET_KEYSTATE_WPARAM(WPARAM w) { return LOWORD(w); }
// A resource named by number rather than by text.
inline LPCWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(id)); }
inline bool IS_INTRESOURCE(LPCWSTR name) { return (reinterpret_cast<ULONG_PTR>(name) >> 16) == 0; }

// ---------------------------------------------------------------------------
// Messages.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_ACTIVATEAPP = 0x001C;
constexpr UINT WM_SETCURSOR = 0x0020;
constexpr UINT WM_MOUSEACTIVATE = 0x0021;
constexpr UINT WM_GETMINMAXINFO = 0x0024;
constexpr UINT WM_WINDOWPOSCHANGING = 0x0046;
constexpr UINT WM_WINDOWPOSCHANGED = 0x0047;
constexpr UINT WM_COPYDATA = 0x004A;
constexpr UINT WM_DISPLAYCHANGE = 0x007E;
constexpr UINT WM_SETICON = 0x0080;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_NCCALCSIZE = 0x0083;
constexpr UINT WM_NCHITTEST = 0x0084;
constexpr UINT WM_NCACTIVATE = 0x0086;
constexpr UINT WM_KEYFIRST = 0x0100;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_DEADCHAR = 0x0103;
constexpr UINT WM_SYSKEYDOWN = 0x0104;
constexpr UINT WM_SYSKEYUP = 0x0105;
constexpr UINT WM_SYSCHAR = 0x0106;
constexpr UINT WM_KEYLAST = 0x0109;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_ENTERIDLE = 0x0121;
// Presses over the frame (never sent without a window manager).
constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
constexpr UINT WM_NCRBUTTONDOWN = 0x00A4;
constexpr UINT WM_NCMBUTTONDOWN = 0x00A7;
constexpr UINT WM_MOUSEFIRST = 0x0200;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_RBUTTONDBLCLK = 0x0206;
constexpr UINT WM_MBUTTONDOWN = 0x0207;
constexpr UINT WM_MBUTTONUP = 0x0208;
constexpr UINT WM_MBUTTONDBLCLK = 0x0209;
constexpr UINT WM_MOUSEWHEEL = 0x020A;
constexpr UINT WM_MOUSEHWHEEL = 0x020E;
constexpr UINT WM_MOUSELAST = 0x020E;
constexpr UINT WM_SIZING = 0x0214;
constexpr UINT WM_CAPTURECHANGED = 0x0215;
constexpr UINT WM_MOVING = 0x0216;
constexpr UINT WM_POWERBROADCAST = 0x0218;
// Delayed clipboard rendering: never sent here (blocks are placed with their data).
constexpr UINT WM_RENDERFORMAT = 0x0305;
constexpr UINT WM_RENDERALLFORMATS = 0x0306;
constexpr UINT WM_DESTROYCLIPBOARD = 0x0307;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// WM_ACTIVATE's low word.
constexpr WORD WA_INACTIVE = 0;
constexpr WORD WA_ACTIVE = 1;
constexpr WORD WA_CLICKACTIVE = 2;
// WM_SIZE's wParam.
constexpr WPARAM SIZE_RESTORED = 0;
constexpr WPARAM SIZE_MINIMIZED = 1;
constexpr WPARAM SIZE_MAXIMIZED = 2;
// WM_SYSCOMMAND's wParam (the low four bits are the system's own).
constexpr WPARAM SC_SIZE = 0xF000;
constexpr WPARAM SC_MOVE = 0xF010;
constexpr WPARAM SC_MINIMIZE = 0xF020;
constexpr WPARAM SC_MAXIMIZE = 0xF030;
constexpr WPARAM SC_CLOSE = 0xF060;
constexpr WPARAM SC_RESTORE = 0xF120;
// Hit-test codes (WM_NCHITTEST, WM_SETCURSOR).
constexpr LRESULT HTNOWHERE = 0;
constexpr LRESULT HTCLIENT = 1;
constexpr LRESULT HTCAPTION = 2;
// WM_MOUSEACTIVATE answers.
constexpr LRESULT MA_ACTIVATE = 1;
constexpr LRESULT MA_NOACTIVATE = 3;
// Key and button flags of mouse messages' wParam.
constexpr WPARAM MK_LBUTTON = 0x0001;
constexpr WPARAM MK_RBUTTON = 0x0002;
constexpr WPARAM MK_SHIFT = 0x0004;
constexpr WPARAM MK_CONTROL = 0x0008;
constexpr WPARAM MK_MBUTTON = 0x0010;
constexpr int WHEEL_DELTA = 120;

// ---------------------------------------------------------------------------
// Virtual keys.
constexpr int VK_LBUTTON = 0x01;
constexpr int VK_RBUTTON = 0x02;
constexpr int VK_CANCEL = 0x03;
constexpr int VK_MBUTTON = 0x04;
constexpr int VK_BACK = 0x08;
constexpr int VK_TAB = 0x09;
constexpr int VK_CLEAR = 0x0C;
constexpr int VK_RETURN = 0x0D;
constexpr int VK_SHIFT = 0x10;
constexpr int VK_CONTROL = 0x11;
constexpr int VK_MENU = 0x12;
constexpr int VK_PAUSE = 0x13;
constexpr int VK_CAPITAL = 0x14;
constexpr int VK_ESCAPE = 0x1B;
constexpr int VK_SPACE = 0x20;
constexpr int VK_PRIOR = 0x21;
constexpr int VK_NEXT = 0x22;
constexpr int VK_END = 0x23;
constexpr int VK_HOME = 0x24;
constexpr int VK_LEFT = 0x25;
constexpr int VK_UP = 0x26;
constexpr int VK_RIGHT = 0x27;
constexpr int VK_DOWN = 0x28;
constexpr int VK_SNAPSHOT = 0x2C;
constexpr int VK_INSERT = 0x2D;
constexpr int VK_DELETE = 0x2E;
constexpr int VK_HELP = 0x2F;
constexpr int VK_LWIN = 0x5B;
constexpr int VK_RWIN = 0x5C;
constexpr int VK_APPS = 0x5D;
constexpr int VK_NUMPAD0 = 0x60;
constexpr int VK_MULTIPLY = 0x6A;
constexpr int VK_ADD = 0x6B;
constexpr int VK_SUBTRACT = 0x6D;
constexpr int VK_DECIMAL = 0x6E;
constexpr int VK_DIVIDE = 0x6F;
constexpr int VK_F1 = 0x70;
constexpr int VK_F4 = 0x73;
constexpr int VK_F10 = 0x79;
constexpr int VK_F24 = 0x87;
constexpr int VK_NUMLOCK = 0x90;
constexpr int VK_SCROLL = 0x91;
constexpr int VK_LSHIFT = 0xA0;
constexpr int VK_RSHIFT = 0xA1;
constexpr int VK_LCONTROL = 0xA2;
constexpr int VK_RCONTROL = 0xA3;
constexpr int VK_LMENU = 0xA4;
constexpr int VK_RMENU = 0xA5;
constexpr int VK_OEM_1 = 0xBA;
constexpr int VK_OEM_PLUS = 0xBB;
constexpr int VK_OEM_COMMA = 0xBC;
constexpr int VK_OEM_MINUS = 0xBD;
constexpr int VK_OEM_PERIOD = 0xBE;
constexpr int VK_OEM_2 = 0xBF;
constexpr int VK_OEM_3 = 0xC0;
constexpr int VK_OEM_4 = 0xDB;
constexpr int VK_OEM_5 = 0xDC;
constexpr int VK_OEM_6 = 0xDD;
constexpr int VK_OEM_7 = 0xDE;
constexpr int VK_OEM_102 = 0xE2;

// The state of a key at the time of the message being handled: bit 15 down,
// bit 0 toggled. Kept per thread, brought up to date as each input message
// is taken from the thread's queue.
SHORT GetKeyState(int nVirtKey);
// The state of a key now, whatever the thread has taken: bit 15 down.
SHORT GetAsyncKeyState(int vKey);

// ---------------------------------------------------------------------------
// Window classes and windows.
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr UINT CS_DBLCLKS = 0x0008;
constexpr UINT CS_OWNDC = 0x0020;

struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
};
static_assert(sizeof(WNDCLASSW) == 72);

// System colours, by index. A class background may name one as the index
// + 1 cast to HBRUSH ((HBRUSH)(COLOR_WINDOW + 1): the window colour).
constexpr int COLOR_WINDOW = 5;

constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_MINIMIZE = 0x20000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
constexpr DWORD WS_MAXIMIZE = 0x01000000;
constexpr DWORD WS_CAPTION = 0x00C00000;  // WS_BORDER | WS_DLGFRAME
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_DLGFRAME = 0x00400000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_HSCROLL = 0x00100000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
constexpr DWORD WS_EX_DLGMODALFRAME = 0x00000001;
constexpr DWORD WS_EX_TOPMOST = 0x00000008;
constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080;
constexpr DWORD WS_EX_WINDOWEDGE = 0x00000100;
constexpr DWORD WS_EX_CLIENTEDGE = 0x00000200;
constexpr DWORD WS_EX_APPWINDOW = 0x00040000;

constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

struct CREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};
static_assert(sizeof(CREATESTRUCTW) == 80);

// The class is process-wide (the module is not part of its name here). FALSE
// with ERROR_CLASS_ALREADY_EXISTS for a name taken, ERROR_INVALID_PARAMETER
// without a name or procedure. "STATIC" exists from the start.
ATOM RegisterClassW(const WNDCLASSW* lpWndClass);
BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
BOOL GetClassInfoW(HINSTANCE hInstance, LPCWSTR lpClassName, WNDCLASSW* lpWndClass);

// Creates a window on the calling thread, which then owns it: its messages
// go to that thread's queue. Sends WM_GETMINMAXINFO (top-level windows),
// WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE and WM_MOVE, and shows the
// window when WS_VISIBLE is given. nWidth and nHeight are the window's outer
// size; the client area is that less the frame (AdjustWindowRectEx). Null
// with ERROR_CANNOT_FIND_WND_CLASS for a class not registered, and when
// WM_NCCREATE answers FALSE or WM_CREATE answers -1.
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int x, int y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
// Only the owning thread may destroy a window (else ERROR_ACCESS_DENIED).
// Hides and deactivates it, gives up the capture and focus it holds, sends
// WM_DESTROY (parent first), then WM_NCDESTROY (children first); its timers,
// posted messages and pending paint go with it.
BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
BOOL IsChild(HWND hWndParent, HWND hWnd);
HWND GetParent(HWND hWnd);
HWND GetDesktopWindow();
DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);

constexpr int GWLP_WNDPROC = -4;
constexpr int GWLP_HINSTANCE = -6;
constexpr int GWLP_HWNDPARENT = -8;
constexpr int GWLP_ID = -12;
constexpr int GWL_STYLE = -16;
constexpr int GWL_EXSTYLE = -20;
constexpr int GWLP_USERDATA = -21;
constexpr int GCLP_HCURSOR = -12;
// Non-negative indices address the window's cbWndExtra bytes, 8 at a time.
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex);
ULONG_PTR SetClassLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
ULONG_PTR GetClassLongPtrW(HWND hWnd, int nIndex);

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Sends WM_SETTEXT (DefWindowProcW keeps the text).
BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString);
int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
int GetWindowTextLengthW(HWND hWnd);
// The first top-level window of the class and title (either may be null:
// any). A window of this process comes first; failing that, a window of
// another process of this user, found by its class (a class is published,
// by the first process that has top-level windows of it, in PX_WINDOW_DIR,
// else XDG_RUNTIME_DIR, else /tmp; a folder of more than 75 characters
// publishes nothing). Such a window's handle serves IsWindow,
// ShowWindow, IsIconic, BringWindowToTop, SetForegroundWindow,
// GetLastActivePopup, SendMessageW and SendMessageTimeoutW: the call is
// carried out in its process, the messages it causes delivered on the
// window's thread when that thread next takes its messages. WM_COPYDATA's
// data travels with it; messages from WM_USER up carry wParam and lParam as
// values; of the platform's other messages only WM_NULL and WM_CLOSE travel
// (the others fail with ERROR_INVALID_PARAMETER).
// While the caller waits for the answer it serves the messages sent to its
// thread. A call that gets no answer within 5 seconds (SendMessageTimeoutW:
// its time-out) fails with ERROR_TIMEOUT; on a window that is gone, with
// ERROR_INVALID_WINDOW_HANDLE.
HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);
HWND FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName);

// ---------------------------------------------------------------------------
// Geometry. Top-level windows are placed in screen coordinates, children in
// their parent's client coordinates.
BOOL AdjustWindowRectEx(LPRECT lpRect, DWORD dwStyle, BOOL bMenu, DWORD dwExStyle);
BOOL GetClientRect(HWND hWnd, LPRECT lpRect);
BOOL GetWindowRect(HWND hWnd, LPRECT lpRect);
BOOL ClientToScreen(HWND hWnd, LPPOINT lpPoint);
BOOL ScreenToClient(HWND hWnd, LPPOINT lpPoint);
// The deepest visible window at a screen point; null where there is none.
HWND WindowFromPoint(POINT Point);

const HWND HWND_TOP = nullptr;
const HWND HWND_BOTTOM = reinterpret_cast<HWND>(1);
const HWND HWND_TOPMOST = reinterpret_cast<HWND>(-1);
const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(-2);
const HWND HWND_MESSAGE = reinterpret_cast<HWND>(-3);
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOREDRAW = 0x0008;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_FRAMECHANGED = 0x0020;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;
constexpr UINT SWP_NOOWNERZORDER = 0x0200;

struct WINDOWPOS {
  HWND hwnd;
  HWND hwndInsertAfter;
  int x;
  int y;
  int cx;
  int cy;
  UINT flags;
};
static_assert(sizeof(WINDOWPOS) == 40);

struct MINMAXINFO {
  POINT ptReserved;
  POINT ptMaxSize;
  POINT ptMaxPosition;
  POINT ptMinTrackSize;
  POINT ptMaxTrackSize;
};

// Sends WM_WINDOWPOSCHANGING and WM_WINDOWPOSCHANGED; DefWindowProcW turns
// the latter into WM_MOVE and WM_SIZE. A size change invalidates the client
// area (unless SWP_NOREDRAW).
BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);
BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint);

constexpr int SW_SHOWNOACTIVATE = 4;
constexpr int SW_MAXIMIZE = 3;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_SHOWMINNOACTIVE = 7;
constexpr int SW_SHOWNA = 8;
constexpr int SW_RESTORE = 9;

// TRUE when the window was visible before. Showing a top-level window
// activates it unless the command says otherwise.
BOOL ShowWindow(HWND hWnd, int nCmdShow);
BOOL IsWindowVisible(HWND hWnd);
BOOL IsIconic(HWND hWnd);
BOOL IsZoomed(HWND hWnd);
// Sends WM_ENABLE when the state changes; a window being disabled loses the
// focus. Returns nonzero when the window was disabled before.
BOOL EnableWindow(HWND hWnd, BOOL bEnable);
BOOL IsWindowEnabled(HWND hWnd);

struct WINDOWPLACEMENT {
  UINT length;
  UINT flags;
  UINT showCmd;
  POINT ptMinPosition;
  POINT ptMaxPosition;
  RECT rcNormalPosition;
};
static_assert(sizeof(WINDOWPLACEMENT) == 44);
// Placements are in screen coordinates less the work area's origin. FALSE
// with ERROR_INVALID_PARAMETER when length is not sizeof(WINDOWPLACEMENT).
BOOL GetWindowPlacement(HWND hWnd, WINDOWPLACEMENT* lpwndpl);
BOOL SetWindowPlacement(HWND hWnd, const WINDOWPLACEMENT* lpwndpl);

struct COPYDATASTRUCT {
  ULONG_PTR dwData;
  DWORD cbData;
  PVOID lpData;
};
static_assert(sizeof(COPYDATASTRUCT) == 24);

// ---------------------------------------------------------------------------
// Activation, focus and capture. One desktop, one active window, one focus
// and one capture for the process (see Win32Window for how input arrives).
HWND SetActiveWindow(HWND hWnd);
HWND GetActiveWindow();
BOOL SetForegroundWindow(HWND hWnd);
HWND GetForegroundWindow();
BOOL BringWindowToTop(HWND hWnd);
// The last active window that hWnd owns, or hWnd itself.
HWND GetLastActivePopup(HWND hWnd);
// Sends WM_KILLFOCUS to the window losing the focus, then WM_SETFOCUS to the
// one taking it; activates the top-level window of hWnd first. Null with
// ERROR_INVALID_WINDOW_HANDLE for a window that does not exist, and for a
// disabled window (which cannot take the focus) with no change.
HWND SetFocus(HWND hWnd);
HWND GetFocus();
// Mouse input goes to the capture window, wherever the pointer is, until it
// is released. The window losing the capture gets WM_CAPTURECHANGED with
// the new holder (or null) in lParam.
HWND SetCapture(HWND hWnd);
BOOL ReleaseCapture();
HWND GetCapture();

// ---------------------------------------------------------------------------
// Messages and queues. Every thread that creates a window or calls one of
// these gets a queue of its own.
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
  DWORD lPrivate;
};
using LPMSG = MSG*;
static_assert(sizeof(MSG) == 48);

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

// Posts to the queue of the thread that owns hWnd (null: the caller's own
// thread, as a thread message). FALSE with ERROR_INVALID_WINDOW_HANDLE for a
// window that does not exist.
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// FALSE with ERROR_INVALID_THREAD_ID when the thread has no queue.
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// Calls the window procedure now on the owning thread: at once when that is
// the caller, else when the owner next waits in GetMessageW, PeekMessageW,
// WaitMessage or a send of its own; meanwhile the caller serves messages
// sent to it. 0 when the window does not exist or its thread has ended.
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_BLOCK = 0x0001;
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;
// As SendMessageW, giving up after uTimeout milliseconds of the machine
// clock: 0 with ERROR_TIMEOUT (the receiver never sees the message if it has
// not taken it by then). Nonzero on success, the result in lpdwResult.
LRESULT SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                            PDWORD_PTR lpdwResult);
// The thread's next message: messages sent to it are handled first (never
// returned); then, in order, posted messages, input, WM_QUIT, WM_PAINT for a
// window whose update region is not empty, and WM_TIMER for a due timer.
// Filters: hWnd (null: any, (HWND)-1: thread messages only) and a message
// range (0, 0: all). Returns 0 for WM_QUIT, -1 for a bad window.
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// As GetMessageW without waiting; FALSE when nothing is there.
BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// Waits until something is in the queue (serving sent messages meanwhile).
BOOL WaitMessage();
// Posts WM_CHAR (WM_SYSCHAR) for a key message that gives a character.
BOOL TranslateMessage(const MSG* lpMsg);
// Calls the window procedure with the message; a WM_TIMER whose lParam is the
// TIMERPROC SetTimer took for that timer calls that procedure instead.
LRESULT DispatchMessageW(const MSG* lpMsg);
// WM_QUIT comes once everything posted before it has been taken.
void PostQuitMessage(int nExitCode);
DWORD GetMessageTime();
DWORD GetMessagePos();
BOOL GetInputState();

// Timers run on the machine clock. A timer due more than once before its
// WM_TIMER is taken gives one WM_TIMER. Periods below USER_TIMER_MINIMUM are
// raised to it. With hWnd null the id is made up and returned.
constexpr UINT USER_TIMER_MINIMUM = 0x0000000A;
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// ---------------------------------------------------------------------------
// Painting. The update region is kept as its bounding rectangle.
struct PAINTSTRUCT {
  HDC hdc;
  BOOL fErase;
  RECT rcPaint;
  BOOL fRestore;
  BOOL fIncUpdate;
  BYTE rgbReserved[32];
};
static_assert(sizeof(PAINTSTRUCT) == 72);

// lpRect null: the whole client area.
BOOL InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase);
BOOL ValidateRect(HWND hWnd, const RECT* lpRect);
BOOL GetUpdateRect(HWND hWnd, LPRECT lpRect, BOOL bErase);
// Validates the update region, sends WM_ERASEBKGND when it asked for erasing.
HDC BeginPaint(HWND hWnd, PAINTSTRUCT* lpPaint);
BOOL EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint);
// Sends WM_PAINT now when the update region is not empty.
BOOL UpdateWindow(HWND hWnd);
constexpr UINT RDW_INVALIDATE = 0x0001;
constexpr UINT RDW_INTERNALPAINT = 0x0002;
constexpr UINT RDW_ERASE = 0x0004;
constexpr UINT RDW_VALIDATE = 0x0008;
constexpr UINT RDW_NOINTERNALPAINT = 0x0010;
constexpr UINT RDW_NOERASE = 0x0020;
constexpr UINT RDW_NOCHILDREN = 0x0040;
constexpr UINT RDW_ALLCHILDREN = 0x0080;
constexpr UINT RDW_UPDATENOW = 0x0100;
constexpr UINT RDW_ERASENOW = 0x0200;
constexpr UINT RDW_FRAME = 0x0400;
constexpr UINT RDW_NOFRAME = 0x0800;
// Regions are not kept here: hrgnUpdate must be null (else FALSE with
// ERROR_INVALID_PARAMETER). Children are not redrawn with their parent.
BOOL RedrawWindow(HWND hWnd, const RECT* lprcUpdate, HRGN hrgnUpdate, UINT flags);

// ---------------------------------------------------------------------------
// Pointer and cursors.
BOOL GetCursorPos(LPPOINT lpPoint);
BOOL SetCursorPos(int X, int Y);
// The display count: the cursor shows while it is 0 or more.
int ShowCursor(BOOL bShow);
// System cursors: LoadCursorW(nullptr, IDC_*). A module's cursors by
// resource number (RT_GROUP_CURSOR, or RT_CURSOR); null with
// ERROR_RESOURCE_NAME_NOT_FOUND when there is none.
inline LPCWSTR IDC_ARROW = MAKEINTRESOURCEW(32512);
inline LPCWSTR IDC_IBEAM = MAKEINTRESOURCEW(32513);
inline LPCWSTR IDC_WAIT = MAKEINTRESOURCEW(32514);
inline LPCWSTR IDC_CROSS = MAKEINTRESOURCEW(32515);
inline LPCWSTR IDC_UPARROW = MAKEINTRESOURCEW(32516);
inline LPCWSTR IDC_SIZENWSE = MAKEINTRESOURCEW(32642);
inline LPCWSTR IDC_SIZENESW = MAKEINTRESOURCEW(32643);
inline LPCWSTR IDC_SIZEWE = MAKEINTRESOURCEW(32644);
inline LPCWSTR IDC_SIZENS = MAKEINTRESOURCEW(32645);
inline LPCWSTR IDC_SIZEALL = MAKEINTRESOURCEW(32646);
inline LPCWSTR IDC_NO = MAKEINTRESOURCEW(32648);
inline LPCWSTR IDC_HAND = MAKEINTRESOURCEW(32649);
inline LPCWSTR IDC_APPSTARTING = MAKEINTRESOURCEW(32650);
inline LPCWSTR IDC_HELP = MAKEINTRESOURCEW(32651);
HCURSOR LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName);
// A module's icon by resource number (RT_GROUP_ICON, or RT_ICON), the same
// handle for each load; null with ERROR_RESOURCE_NAME_NOT_FOUND when there
// is none. The system's icons are not kept.
HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);
// The process-wide cursor; returns the one before.
HCURSOR SetCursor(HCURSOR hCursor);
HCURSOR GetCursor();

// ---------------------------------------------------------------------------
// System metrics.
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CXBORDER = 5;
constexpr int SM_CYBORDER = 6;
constexpr int SM_CXDLGFRAME = 7;
constexpr int SM_CYDLGFRAME = 8;
constexpr int SM_CYCAPTION = 4;
constexpr int SM_CXFRAME = 32;
constexpr int SM_CYFRAME = 33;
constexpr int SM_CXDOUBLECLK = 36;
constexpr int SM_CYDOUBLECLK = 37;
int GetSystemMetrics(int nIndex);
UINT GetDoubleClickTime();

// GetDeviceCaps indices.
constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;

// LOGPIXELSX and LOGPIXELSY answer the screen's pixels per inch (96 unless a
// test set another, Win32Window::SetScreenDpi); other indices answer 0.
int GetDeviceCaps(HDC hdc, int index);

// ---------------------------------------------------------------------------
// The clipboard: one for the machine, shared with the other programs of the
// user (Win32Test.h has a hook that acts as one). A window opens it, one at a
// time; emptying it makes the opener its owner, and the owner before that
// receives WM_DESTROYCLIPBOARD at once (sent, also when it is the opener
// itself). Data is placed as a global memory block (WinBase.h) that belongs
// to the system from then on: the caller must not free it, and it is freed
// when the clipboard is next emptied. CF_TEXT and CF_UNICODETEXT stand for
// each other: either placed makes both available, the other one converted
// (CF_TEXT is UTF-8 here) when it is first read. The sequence number counts
// the changes of the contents.
constexpr UINT CF_TEXT = 1;
constexpr UINT CF_UNICODETEXT = 13;
constexpr UINT CF_PRIVATEFIRST = 0x0200;
constexpr UINT CF_PRIVATELAST = 0x02FF;

// FALSE with ERROR_ACCESS_DENIED while another window or program has it
// open; TRUE when the calling thread has it open for the same window already.
// hWndNewOwner may be null: emptying then leaves the clipboard without an
// owner, and nothing can be placed.
BOOL OpenClipboard(HWND hWndNewOwner);
// FALSE with ERROR_CLIPBOARD_NOT_OPEN when the calling thread has not opened it.
BOOL CloseClipboard();
// Frees every block, makes the opener the owner and counts a change. FALSE
// with ERROR_CLIPBOARD_NOT_OPEN when the calling thread has not opened it.
BOOL EmptyClipboard();
// Places hMem (null: the format with no data) for the format, replacing (and
// freeing) what was there. Returns hMem; null with ERROR_CLIPBOARD_NOT_OPEN
// when the calling thread has not opened it or the clipboard has no owner.
HANDLE SetClipboardData(UINT uFormat, HANDLE hMem);
// The block of the format, owned by the system (valid until the clipboard is
// emptied or closed): lock it to read it. Null when the format is absent or
// has no data, and with ERROR_CLIPBOARD_NOT_OPEN when the calling thread has
// not opened the clipboard.
HANDLE GetClipboardData(UINT uFormat);
BOOL IsClipboardFormatAvailable(UINT format);
DWORD GetClipboardSequenceNumber();
// The window that emptied it last (null: none, or another program).
HWND GetClipboardOwner();
HWND GetOpenClipboardWindow();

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
// even when the window is destroyed meanwhile. When a drawing hold ends, the
// window backend is told the store may have changed (it puts it on screen);
// a hold that only reads (drawing false) tells nobody.
class PixelHold {
 public:
  explicit PixelHold(HWND window, bool drawing = true);
  ~PixelHold();
  PixelHold(const PixelHold&) = delete;
  PixelHold& operator=(const PixelHold&) = delete;

  explicit operator bool() const { return window_ != nullptr; }
  PixelStore store{};

 private:
  std::shared_ptr<WindowState> window_;
  bool drawing_;
};

// A copy of the client area's pixels (premultiplied ARGB), row after row;
// empty for a window that does not exist.
std::vector<std::uint32_t> ReadPixels(HWND window, int* width = nullptr, int* height = nullptr);

void SetScreenDpi(int dpi);
// The last ShowWindow command of a window (SW_HIDE until one was given).
int ShowCommand(HWND window);
// The screen's size and work area (by default both 1280 x 1024 at 0, 0); a
// display backend sets them from its screen.
void SetScreen(int width, int height, RECT workArea);

// The largest client area a window accepts, in pixels per side.
constexpr int kMaxClientSize = 16384;

}  // namespace Win32Window
