// What the panel program's start-up and its application base do that does
// not depend on the application class: the window-class name, the debug
// switches of the command line, the start-up error box, the hand-over to a
// running instance, the main window's style from its descriptor and the
// fitting of a restored window onto the desktop.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ControlBase/SkinDescriptors.h"
#include "ControlBase/StringTable.h"
#include "ObjectBase/Exception.h"
#include "Utilities/Storage/StringT.h"
#include "Windows.h"

namespace PX {

// The identifier of the command line one instance hands to the other
// (WM_COPYDATA's wParam and dwData).
inline constexpr ULONG_PTR kCommandLineCopyId = 1125;

// The panel's window class: the system GUID in braces and "_ControlPanel",
// built once per process.
const WString& GetWindowClassName();

// The debug switches of an upper-cased command line.
struct DebugSwitches {
  enum class Output { None, Console, Udp };
  Output output = Output::None;
  std::int32_t port = 0;
  bool hasHost = false;
  std::string host;
};
DebugSwitches ParseDebugSwitches(const std::string& upperCommandLine);
// Opens what the switches ask for. A UDP port outside 1 to 65535 opens
// nothing (false); otherwise true.
bool ApplyDebugSwitches(const DebugSwitches& switches);

// The command line as UTF-8, every byte upper-cased.
std::string UpperCaseUTF8(LPCWSTR text);

// The start-up error box: the framework table's STARTUP_ERROR and
// STARTUP_ERROR_CAPTION, or the built-in English texts without a table.
void ShowStartupErrorBox(const LStringTable* frameworkStrings);

// GDI+ for the program's life (version 1, no debug callback, its own
// background thread); the result of the start is not looked at.
void StartGdiPlus(ULONG_PTR& token);
void StopGdiPlus(ULONG_PTR token);

// Writes the text of what stopped the start-up to the debug output.
void LogStartupError(const char* text);

// The start-up results that end the program quietly.
bool IsQuietStartupResult(PXRESULT result);

// Another instance's main window found: brought to the front (restored when
// iconic, its last active popup on top) and given the command line (UTF-8
// with its zero) when not empty. False when no window of the class exists.
bool HandOverToRunningInstance(const WString& className, LPCWSTR commandLine);

// How long a second instance waits for the window of a first instance that
// is still starting, in milliseconds of the machine clock.
inline constexpr DWORD kFirstInstanceWindowWaitMs = 20000;

// What became of a second instance that found the first one's mutex but no
// window of it.
enum class FirstInstanceWait {
  HandedOver,  // the window appeared and was given the command line: end
  FirstEnded,  // the first instance ended meanwhile: this one is the first now
  TimedOut,    // the first instance never showed a window: carry on as well
};
// Polls, at a period of its own between 40 and 60 ms, up to timeoutMs, for
// the window of the first instance (then HandOverToRunningInstance) and for
// its end: mutex, this process's handle of the named mutex, is made again
// for each look, which tells whether another process still holds it, and
// closed while waiting (null then); after FirstEnded or TimedOut it is this
// process's handle, kept open as the first keeps its own.
FirstInstanceWait WaitForFirstInstance(const WString& className, const WString& mutexName, HANDLE& mutex,
                                       LPCWSTR commandLine, DWORD timeoutMs);

// Whether the descriptor's limits fix the window's size.
bool IsFixedSize(const LLayoutDescriptor& layout);
// The main window's style: caption, system menu and minimise box, with a
// sizing border and a maximise box as the limits allow.
DWORD MainWindowStyle(const LLayoutDescriptor& layout);

// The window rectangle fitted to the desktop: cut to the desktop's size,
// constrained, then moved inside it.
RECT FitWindowToDesktop(RECT window, const RECT& desktop, const std::function<void(RECT&)>& constrain);

}  // namespace PX
