// How windows reach a display, and how a display's input reaches windows.
// For backends, the other stand-ins and tests; not for the code under test.
//
// A backend shows the top-level windows somewhere: the X11 backend
// (Win32X11.h) gives each an X window; with no backend set the windows are
// headless, their pixels only in their stores. Either way native input comes
// in as NativeEvents through Translate, the one translation to the
// platform's messages, so the rules are the same for a real display and a
// test that injects events (HeadlessInput.h).
//
// Example (a headless test):
//   HWND w = CreateWindowExW(0, u"MyClass", u"", WS_POPUP | WS_VISIBLE, 0, 0, 100, 80, ...);
//   Win32Headless::Click(w, 10, 20);          // WM_LBUTTONDOWN, WM_LBUTTONUP queued
//   MSG msg;
//   while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinUser.h"

namespace Win32Window {

// Pixels as a screen shows them: RGBA bytes, row after row, not premultiplied.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  // The pixel at x, y as 0xAARRGGBB (0 outside).
  std::uint32_t At(int x, int y) const;
};

// A display for the top-level windows. Calls come from the thread that
// changed the window, with no lock of the stand-in held; a backend guards its
// own state.
class Backend {
 public:
  virtual ~Backend() = default;
  // A top-level window was made (hidden) or is gone.
  virtual void WindowCreated(HWND /*window*/, const std::u16string& /*className*/) {}
  virtual void WindowDestroyed(HWND /*window*/) {}
  // Shown or hidden; moved or resized (the client area in screen coordinates).
  virtual void WindowShown(HWND /*window*/, bool /*visible*/) {}
  virtual void WindowMoved(HWND /*window*/, RECT /*client*/) {}
  virtual void WindowTitled(HWND /*window*/, const std::u16string& /*title*/) {}
  // The program activated this top-level window (null: none is active).
  virtual void WindowActivated(HWND /*window*/) {}
  // The window's pixel store may hold new pixels (a drawing was finished).
  virtual void StoreChanged(HWND /*window*/) {}
  virtual void CursorChanged(HCURSOR /*cursor*/) {}
  // True when windows have no frame on this display (no window manager).
  virtual bool FramesAreZero() const { return false; }
  // A descriptor that a waiting thread watches; when it is readable the
  // thread calls ReadEvents. -1: none.
  virtual int EventDescriptor() const { return -1; }
  virtual void ReadEvents() {}
  // The window's client area as the display shows it; false when it cannot.
  virtual bool Capture(HWND /*window*/, Image* /*image*/) { return false; }
};

// Sets the backend (null: headless). Set it before the first window is made
// and keep it until the last is gone.
void SetBackend(Backend* backend);

// The top-level window's client area as a user sees it: from the display
// when a backend shows it, else from its pixel store. False for a window
// that does not exist.
bool CaptureWindow(HWND window, Image* image);
// Writes an image as a PNG file; false when the file cannot be written.
bool WritePng(const Image& image, const std::string& path);

// Message boxes on a display. With a presenter set and a backend set,
// MessageBoxW hands its box to the presenter, which shows it as a window
// owned by `owner` (a top-level window, or null), runs its modal loop on the
// calling thread and returns the answer (IDOK ...). Without either the box
// is answered at once with its default button. Set it before the first box
// and keep it while windows may show boxes; null removes it.
using MessageBoxPresenter = int (*)(HWND owner, const char16_t* text, const char16_t* caption, UINT type);
void SetMessageBoxPresenter(MessageBoxPresenter presenter);
// The buttons of a box type, left to right, as the answers they give
// (IDOK ...); returns their count, 1 to 3. A type this machine does not know
// gives OK alone.
int MessageBoxButtons(UINT type, int (&answers)[3]);
// The index of the default button (MB_DEFBUTTON2, MB_DEFBUTTON3; the first
// when the type names none or one it does not have).
int MessageBoxDefaultButton(UINT type);

// One event of a display, as it comes from the user.
struct NativeEvent {
  enum class Kind : std::uint8_t {
    PointerMove,
    ButtonPress,
    ButtonRelease,
    KeyPress,
    KeyRelease,
    CloseBox,  // the user asked the window to close
    FocusIn,   // the display gave the window the keyboard (it becomes active)
    FocusOut,
  };
  Kind kind = Kind::PointerMove;
  HWND window = nullptr;  // the top-level window the event came to
  int x = 0;              // the pointer, in that window's client coordinates
  int y = 0;
  int button = 0;  // 1 left, 2 middle, 3 right, 4 and 5 wheel up and down, 6 and 7 wheel left and right
  DWORD time = 0;  // milliseconds, the display's clock
  std::uint32_t keysym = 0;    // the key's symbol without modifiers (X keysym values)
  std::uint16_t keycode = 0;   // the display's key code, for keys the table does not know
  char text[8] = {};           // UTF-8 the key gives with the modifiers held, may be empty
};

// Turns a native event into the platform's input messages, queued for the
// thread that owns the target window; updates the pointer and the keys as
// they are now (GetAsyncKeyState). Any thread may call it.
void Translate(const NativeEvent& event);

// The virtual key, scan code and extended flag of a keysym; VK 0 and scan 0
// for one the table does not know.
struct KeyInfo {
  std::uint8_t vk;
  std::uint16_t scan;
  bool extended;
};
KeyInfo KeyFromKeysym(std::uint32_t keysym);

// What a backend needs of a window.
HCURSOR ClassCursor(HWND window);
// The resource number of a module cursor (LoadCursorW(module, n)), or the
// IDC_ number of a system cursor; 0 for an unknown handle.
int CursorNumber(HCURSOR cursor, bool* fromModule);
// Forgets every window, class and queue state and input state: for test
// fixtures between tests, with no window procedure running.
void ResetForTests();

}  // namespace Win32Window

// Keysyms the translation knows by name (the X protocol's values).
namespace Keysym {
constexpr std::uint32_t BackSpace = 0xff08;
constexpr std::uint32_t Tab = 0xff09;
constexpr std::uint32_t Return = 0xff0d;
constexpr std::uint32_t Escape = 0xff1b;
constexpr std::uint32_t Home = 0xff50;
constexpr std::uint32_t Left = 0xff51;
constexpr std::uint32_t Up = 0xff52;
constexpr std::uint32_t Right = 0xff53;
constexpr std::uint32_t Down = 0xff54;
constexpr std::uint32_t Page_Up = 0xff55;
constexpr std::uint32_t Page_Down = 0xff56;
constexpr std::uint32_t End = 0xff57;
constexpr std::uint32_t Insert = 0xff63;
constexpr std::uint32_t KP_Enter = 0xff8d;
constexpr std::uint32_t F1 = 0xffbe;
constexpr std::uint32_t F4 = 0xffc1;
constexpr std::uint32_t F10 = 0xffc7;
constexpr std::uint32_t Shift_L = 0xffe1;
constexpr std::uint32_t Shift_R = 0xffe2;
constexpr std::uint32_t Control_L = 0xffe3;
constexpr std::uint32_t Control_R = 0xffe4;
constexpr std::uint32_t Caps_Lock = 0xffe5;
constexpr std::uint32_t Alt_L = 0xffe9;
constexpr std::uint32_t Alt_R = 0xffea;
constexpr std::uint32_t Super_L = 0xffeb;
constexpr std::uint32_t Super_R = 0xffec;
constexpr std::uint32_t ISO_Level3_Shift = 0xfe03;  // AltGr
constexpr std::uint32_t Delete = 0xffff;
}  // namespace Keysym
