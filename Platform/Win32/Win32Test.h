// Hooks for tests: failures to inject and what the stand-in records. Not for
// the code under test.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DebugApi.h"
#include "WinDef.h"
#include "WinTypes.h"
#include "WinUser.h"

namespace Win32Test {

// The next `count` CreateThread calls fail with ERROR_NOT_ENOUGH_MEMORY.
void FailThreadCreations(int count);

// timeBeginPeriod calls for `period` milliseconds not yet ended by timeEndPeriod.
int TimerPeriodRequests(UINT period);

// Handles of the current process open now (events, threads and the other
// kernel objects' handles not yet closed by CloseHandle).
long OpenKernelHandles();

// From now on GetSystemTime reports `unixMilliseconds` (UTC, since 1970)
// moved on by the machine clock, so that a test on virtual time sees a known
// date; ClearSystemTime returns to the host's calendar clock.
void SetSystemTime(std::int64_t unixMilliseconds);
void ClearSystemTime();

// One ShellExecuteW call, as made.
struct ShellCall {
  HWND window;
  bool hasOperation;  // false: the operation was null (the default verb)
  std::u16string operation;
  std::u16string file;
  std::u16string parameters;
  std::u16string directory;
  int show;
};
// The calls since the last take, oldest first.
std::vector<ShellCall> TakeShellCalls();
// What ShellExecuteW returns from now on (a value above 32 is success).
void SetShellResult(ULONG_PTR result);

// What the debugger received: one OutputDebugStringA (narrow) or
// OutputDebugStringW (wide) call each.
struct DebugMessage {
  bool wide;
  std::string narrow;
  std::u16string text;
};
// Attaches (on) or detaches the debugger; either way forgets what it had.
void CaptureDebugOutput(bool on);
// The messages since the last take, oldest first.
std::vector<DebugMessage> TakeDebugOutput();

// Whether the process has a console, and its screen buffer's size.
bool ConsoleAllocated(COORD* size);

// One MessageBoxA call, as made.
struct MessageBoxCall {
  HWND owner;
  std::string text;
  std::string caption;
  UINT type;
};
// The message boxes shown since the last take, oldest first.
std::vector<MessageBoxCall> TakeMessageBoxes();

// Registry handles open now (RegOpenKeyExW and RegCreateKeyExW not yet
// closed), and the access asked for by the last open or create.
long OpenRegistryKeys();
DWORD LastRegistryAccess();

// The folder SHGetFolderPathW reports for CSIDL_FONTS from now on; an empty
// one goes back to PX_FONTS_DIR or the system's DejaVu folder.
void SetFontsFolder(const std::u16string& folder);
// While on, SHGetFolderPathW fails with E_FAIL.
void FailKnownFolders(bool fail);
// While on, GetVersionExW fails whatever the record's size.
void FailVersionQueries(bool fail);
// The icon-title font from now on; null goes back to the default.
void SetIconTitleFont(const LOGFONTW* font);
// While on, SystemParametersInfoW fails.
void FailSystemParameters(bool fail);

// The next `count` CreateWindowExW calls fail with ERROR_NOT_ENOUGH_MEMORY.
void FailWindowCreations(int count);

// Device contexts handed out by GetDC and not yet given back by ReleaseDC.
long OpenDeviceContexts();

// A module that LoadLibrary finds at a path in place of a file: its exports
// by name, and what to run when its last count is freed.
struct TestModule {
  std::map<std::string, void*> exports;
  std::function<void()> onUnload;
};
// From now on LoadLibrary of `path` (a platform path) loads `module`; a module
// already loaded from there stays as it is until freed.
void AddTestModule(const std::u16string& path, TestModule module);
void RemoveTestModule(const std::u16string& path);
// The load count of the module at `path`, 0 when it is not loaded.
int LoadedModuleCount(const std::u16string& path);

// The user's and the system's language ids from now on (WinNls.h).
void SetLanguages(WORD user, WORD system);

// GetCommandLineW answers `text` from now on.
void SetCommandLine(const std::u16string& text);
// One argument as GetCommandLineW writes it.
std::u16string QuoteArgument(const std::u16string& argument);

// The clipboard as the other programs of the user use it. Each call acts
// as one other program that opens, empties, places and closes in one go
// (the owner before it receives WM_DESTROYCLIPBOARD, sent from the calling
// thread); false, with nothing changed, while the clipboard is open.
// The blocks hold the bytes as given: any length, terminated or not.
bool SetClipboardAsOtherProgram(const std::map<UINT, std::vector<std::uint8_t>>& formats);
// Another program's read of a format (converted as GetClipboardData does),
// every byte of the block; false when it is absent or has no data, or the
// clipboard is open. Not counted by ClipboardDataReads.
bool ReadClipboardAsOtherProgram(UINT format, std::vector<std::uint8_t>* bytes);
// While held, another program has the clipboard open: OpenClipboard fails
// with ERROR_ACCESS_DENIED.
void HoldClipboardOpen(bool held);
// The next `count` EmptyClipboard calls fail with ERROR_ACCESS_DENIED.
void FailClipboardEmpties(int count);
// GetClipboardData calls of this program since the last reset.
long ClipboardDataReads();
// How long a call on a window of another process waits for its answer
// (FindWindowW, SendMessageW and the others); 0 goes back to 5 seconds.
// A program started by a test takes its time-out from the environment
// variable PX_REMOTE_WINDOW_TIMEOUT_MS, when that holds a positive number.
void SetRemoteWindowTimeout(UINT milliseconds);

// Top-level windows are found across the processes that share a window
// folder (PX_WINDOW_DIR), and CTest runs the cases of one suite in processes
// side by side: a case that looks for a window by its class calls this first
// to see only its own process's windows. Makes a folder of this process's
// own under the current one and uses it from now on (once per process).
void UseOwnWindowFolder();

// An empty clipboard nobody owns or holds, a new sequence number, no
// failures to come, the reads counted from 0.
void ResetClipboard();

}  // namespace Win32Test

namespace Win32Version {
struct Block;
}

namespace Win32Test {

// The program's version block from now on: a copy of `block`, or none at all
// for null. ResetVersionBlock goes back to the one the build described.
void SetVersionBlock(const Win32Version::Block* block);
void ResetVersionBlock();

}  // namespace Win32Test
