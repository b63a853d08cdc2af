/*
 * Supplies the steps a program takes around opening its main window: reading debug switches,
 * yielding to a running instance, choosing a window style and placing the window. The functions
 * keep no state between calls except the cached class name. The command line has to pass through
 * UpperCaseUTF8 before ParseDebugSwitches, whose result ApplyDebugSwitches acts on.
 * WaitForFirstInstance calls HandOverToRunningInstance on each round of its polling.
 */
#include "StartupSupport.h"

#include <cctype>
#include <cstdlib>
#include <ostream>
#include <random>

#include "GdiPlusFlat.h"
#include "ProductRegistry.h"
#include "System/DebugOutput.h"
#include "SynchApi.h"
#include "WinUser.h"

namespace PX {

namespace {

constexpr const char16_t* kStartupErrorText = u"The application encountered problems during startup and will now close.";
constexpr const char16_t* kStartupErrorCaption = u"Error";

bool SameLimit(const LayoutLimitSpec& a, const LayoutLimitSpec& b) {
  return a.ToControl == b.ToControl && a.Rel == b.Rel && a.Abs == b.Abs;
}

}  // namespace

const WString& GetWindowClassName() {
  static const WString name(kControlPanelWindowClass);
  return name;
}

// Matches capitals only. The plain switch is a prefix of the UDP one, so the first search covers
// both. In "-DEBUG_CONSOLE:9000:HOST X", p is at the 9, c at the second colon and s at the space,
// giving port 9000 and host "HOST". In "-DEBUG_CONSOLE:9000 C:" the colon lies beyond s: atoi
// stops at the space, and no host is set.
DebugSwitches ParseDebugSwitches(const std::string& text) {
  DebugSwitches switches;
  static const std::string kSwitch = "-DEBUG_CONSOLE";
  static const std::string kUdpSwitch = "-DEBUG_CONSOLE:";
  if (text.find(kSwitch) == std::string::npos) return switches;
  const std::size_t udp = text.find(kUdpSwitch);
  if (udp == std::string::npos) {
    switches.output = DebugSwitches::Output::Console;
    return switches;
  }
  const std::size_t p = udp + kUdpSwitch.size();
  std::size_t s = text.find(' ', p);
  if (s == std::string::npos) s = text.size();
  std::size_t c = text.find(':', p);
  if (c == std::string::npos) c = s;
  // With no port text the output stays None, so ApplyDebugSwitches opens nothing and returns true.
  if (c == p) return switches;
  switches.output = DebugSwitches::Output::Udp;
  switches.port = std::atoi(text.substr(p, c - p).c_str());
  if (c + 1 < s) {
    switches.hasHost = true;
    switches.host = text.substr(c + 1, s - c - 1);
  }
  return switches;
}

bool ApplyDebugSwitches(const DebugSwitches& switches) {
  switch (switches.output) {
    case DebugSwitches::Output::None: return true;
    case DebugSwitches::Output::Console: DebugOutput::Get().OpenConsole(); return true;
    case DebugSwitches::Output::Udp:
      // A port no datagram can go to is a mistyped switch: nothing opens.
      if (switches.port < 1 || switches.port > 65535) return false;
      DebugOutput::Get().SetLogSink(switches.hasHost ? switches.host.c_str() : nullptr, switches.port);
      return true;
  }
  return false;
}

std::string UpperCaseUTF8(LPCWSTR text) {
  std::string bytes = text != nullptr ? WString(text).ToUTF8().GetData() : "";
  // toupper is undefined for negative values, which UTF-8 bytes above 127 can be as plain char;
  // hence the unsigned cast.
  for (char& c : bytes) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return bytes;
}

void ShowStartupErrorBox(const LStringTable* frameworkStrings) {
  WString text(kStartupErrorText);
  WString caption(kStartupErrorCaption);
  if (frameworkStrings != nullptr) {
    WString found;
    // Each text falls back on its own, so a table with only one of the two still works.
    if (frameworkStrings->GetString(u"STARTUP_ERROR", found)) text = found;
    if (frameworkStrings->GetString(u"STARTUP_ERROR_CAPTION", found)) caption = found;
  }
  MessageBoxW(nullptr, text.GetData(), caption.GetData(), MB_ICONERROR);
}

void LogStartupError(const char* text) {
  DebugOutput::Get().Narrow() << "Start-up failed: " << (text != nullptr ? text : "") << std::endl;
}

void StartGdiPlus(ULONG_PTR& token) {
  GdiplusStartupInput input{};
  GdiplusStartup(&token, &input, nullptr);
}

void StopGdiPlus(ULONG_PTR token) { GdiplusShutdown(token); }

// The cast makes the range test unsigned. 0x8000A003 is quiet, 0x8000A004 is not.
bool IsQuietStartupResult(PXRESULT result) {
  const auto code = static_cast<std::uint32_t>(result);
  return (code >= 0x8000A000u && code <= 0x8000A003u) || code == 0x8000A010u || code == 0x8000A020u;
}

bool HandOverToRunningInstance(const WString& className, LPCWSTR commandLine) {
  HWND window = FindWindowW(className.GetData(), nullptr);
  if (window == nullptr) return false;
  HWND popup = GetLastActivePopup(window);
  BringWindowToTop(window);
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  // GetLastActivePopup returns the window itself when it has no popup, which needs no second
  // raise.
  if (popup != nullptr && popup != window) BringWindowToTop(popup);
  const NString text = commandLine != nullptr ? WString(commandLine).ToUTF8() : NString();
  if (!text.IsEmpty()) {
    COPYDATASTRUCT copy{};
    copy.dwData = kCommandLineCopyId;
    // The terminating zero is counted, so "ABC" sends 4 bytes. SendMessageW returns only after the
    // receiver has handled the message, so the local text lives long enough.
    copy.cbData = static_cast<DWORD>(text.GetLength() + 1);
    copy.lpData = const_cast<char*>(text.GetData());
    // A running instance that does not answer lets the call time out.
    SendMessageW(window, WM_COPYDATA, kCommandLineCopyId, reinterpret_cast<LPARAM>(&copy));
  }
  return true;
}

FirstInstanceWait WaitForFirstInstance(const WString& className, const WString& mutexName, HANDLE& mutex,
                                       LPCWSTR commandLine, DWORD timeoutMs) {
  // Each process polls at a period of its own: two that waited side by
  // side and asked at the same moment do not ask together again.
  const DWORD pollMs = 40 + std::random_device{}() % 21;
  // The unsigned difference taken from this start stays right when the tick count wraps: from
  // 0xFFFFFF00 to 0x00000100 is 512 ms.
  const DWORD start = GetTickCount();
  for (;;) {
    if (HandOverToRunningInstance(className, commandLine)) return FirstInstanceWait::HandedOver;
    // The name stays taken while any process holds a handle of it: this
    // one's own goes first, so that only the first instance's is asked
    // about.
    if (mutex != nullptr) CloseHandle(mutex);
    mutex = CreateMutexW(nullptr, TRUE, mutexName.GetData());
    // Read straight after CreateMutexW, before another call can replace the error code.
    const bool taken = GetLastError() == ERROR_ALREADY_EXISTS;
    // Only the existence of the name carries meaning, not ownership, so ownership is given up at
    // once while the handle stays open.
    if (mutex != nullptr) ReleaseMutex(mutex);
    if (!taken) return FirstInstanceWait::FirstEnded;
    // Carrying on as well, it keeps its handle as the first does.
    if (GetTickCount() - start >= timeoutMs) return FirstInstanceWait::TimedOut;
    // None is held while waiting: another second start's check would find
    // the name taken by it, as it by the other's, and both would wait until
    // their time is up, then run as two panels.
    if (mutex != nullptr) CloseHandle(mutex);
    mutex = nullptr;
    Sleep(pollMs);
  }
}

// Equal limits count only if some minimum is nonzero, because all zeros means no limit was given.
// Minimum and maximum both at 800 by 600 fix the size; so do four limits that are all bound to
// controls.
bool IsFixedSize(const LLayoutDescriptor& layout) {
  LayoutLimitSpec xMin, xMax, yMin, yMax;
  layout.GetAxisLimits(0, xMin, xMax);
  layout.GetAxisLimits(1, yMin, yMax);
  const bool noMinimum = xMin.Rel == 0 && xMin.Abs == 0 && yMin.Rel == 0 && yMin.Abs == 0;
  const bool minEqualsMax = SameLimit(xMin, xMax) && SameLimit(yMin, yMax);
  const bool allBound = xMin.ToControl && xMax.ToControl && yMin.ToControl && yMax.ToControl;
  return (!noMinimum && minEqualsMax) || allBound;
}

DWORD MainWindowStyle(const LLayoutDescriptor& layout) {
  if (IsFixedSize(layout)) return WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  LayoutLimitSpec xMin, xMax, yMin, yMax;
  layout.GetAxisLimits(0, xMin, xMax);
  layout.GetAxisLimits(1, yMin, yMax);
  DWORD style = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_THICKFRAME;
  // An absolute or control-bound maximum on either axis rules out the maximise box.
  if (xMax.Abs == 0 && yMax.Abs == 0 && !xMax.ToControl && !yMax.ToControl) style |= WS_MAXIMIZEBOX;
  return style;
}

// On a 1920 wide desktop, a window from 1500 to 2300 moves to 1120 to 1920. If constrain forces a
// width of 2000, the right edge becomes 2000 and the left 0, so the excess hangs over on the
// right.
RECT FitWindowToDesktop(RECT r, const RECT& desktop, const std::function<void(RECT&)>& constrain) {
  const LONG desktopWidth = desktop.right - desktop.left;
  const LONG desktopHeight = desktop.bottom - desktop.top;
  if (r.right - r.left > desktopWidth) r.right = r.left + desktopWidth;
  if (r.bottom - r.top > desktopHeight) r.bottom = r.top + desktopHeight;
  if (constrain) constrain(r);
  // Measured after constrain, which may have changed the size; the moves below keep this size.
  const LONG width = r.right - r.left;
  const LONG height = r.bottom - r.top;
  if (r.left < 0) {
    r.left = 0;
    r.right = width;
  }
  if (r.top < 0) {
    r.top = 0;
    r.bottom = height;
  }
  if (r.right > desktop.right) {
    r.right = desktopWidth < width ? width : desktop.right;
    r.left = r.right - width;
  }
  if (r.bottom > desktop.bottom) {
    r.bottom = desktopHeight < height ? height : desktop.bottom;
    r.top = r.bottom - height;
  }
  return r;
}

}  // namespace PX
