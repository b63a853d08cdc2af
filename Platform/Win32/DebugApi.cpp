/*
 * Keeps a simulated debugger and console in one mutex-guarded DebugState. The OutputDebugString
 * calls append to its message list only while a test has capturing switched on, and
 * TakeDebugOutput hands that list over. The console is just a flag and a size: AllocConsole sets
 * them, GetStdHandle gives out fixed handle values while the flag is set, and the screen buffer
 * calls accept only the output and error handles.
 */
#include "DebugApi.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Win32Test.h"

namespace {

struct DebugState {
  std::mutex mutex;
  bool capturing = false;                        // guarded by mutex
  std::vector<Win32Test::DebugMessage> messages;  // guarded by mutex

  bool consoleAllocated = false;  // guarded by mutex
  COORD consoleSize{80, 300};     // guarded by mutex
};

// The state is allocated once and never deleted, so calls made during static destruction still
// find a live mutex.
DebugState& Debug() {
  static auto* state = new DebugState;
  return *state;
}

// The console's three standard handles: values outside the handle table.
HANDLE ConsoleHandle(DWORD which) {
  // Unsigned subtraction turns the three ids into small steps: input gives 0x10, output 0x14 and
  // error 0x18. GetStdHandle checks the id first, because another value would give an arbitrary
  // handle.
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x10 + 4 * (static_cast<DWORD>(-10) - which)));
}

bool IsConsoleOutput(HANDLE handle) {
  return handle == ConsoleHandle(STD_OUTPUT_HANDLE) || handle == ConsoleHandle(STD_ERROR_HANDLE);
}

}  // namespace

void OutputDebugStringA(LPCSTR lpOutputString) {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.mutex);
  // Without capturing the text is dropped, so the list does not grow when no test reads it. A null
  // text is recorded as an empty message.
  if (debug.capturing) {
    debug.messages.push_back(
        Win32Test::DebugMessage{false, lpOutputString != nullptr ? lpOutputString : "", std::u16string()});
  }
}

void OutputDebugStringW(LPCWSTR lpOutputString) {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.mutex);
  if (debug.capturing) {
    debug.messages.push_back(
        Win32Test::DebugMessage{true, std::string(), lpOutputString != nullptr ? lpOutputString : u""});
  }
}

BOOL AllocConsole() {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.mutex);
  if (debug.consoleAllocated) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  debug.consoleAllocated = true;
  // A new console starts at the default size again, whatever an earlier one was set to.
  debug.consoleSize = COORD{80, 300};
  return TRUE;
}

BOOL FreeConsole() {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.mutex);
  // Freeing succeeds even when there is no console. The size stays as it was until the next
  // AllocConsole.
  debug.consoleAllocated = false;
  return TRUE;
}

HANDLE GetStdHandle(DWORD nStdHandle) {
  if (nStdHandle != STD_INPUT_HANDLE && nStdHandle != STD_OUTPUT_HANDLE && nStdHandle != STD_ERROR_HANDLE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  DebugState& debug = Debug();
  std::lock_guard lock(debug.mutex);
  return debug.consoleAllocated ? ConsoleHandle(nStdHandle) : nullptr;
}

BOOL GetConsoleScreenBufferInfo(HANDLE hConsoleOutput, PCONSOLE_SCREEN_BUFFER_INFO lpConsoleScreenBufferInfo) {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.mutex);
  if (!debug.consoleAllocated || !IsConsoleOutput(hConsoleOutput) || lpConsoleScreenBufferInfo == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *lpConsoleScreenBufferInfo = CONSOLE_SCREEN_BUFFER_INFO{};
  lpConsoleScreenBufferInfo->dwSize = debug.consoleSize;
  // The window's edges are inclusive: a buffer 80 wide gives columns 0 to 79, and rows 0 to 24
  // make the 25 rows reported as the maximum.
  lpConsoleScreenBufferInfo->srWindow =
      SMALL_RECT{0, 0, static_cast<SHORT>(debug.consoleSize.X - 1), 24};
  lpConsoleScreenBufferInfo->dwMaximumWindowSize = COORD{debug.consoleSize.X, 25};
  return TRUE;
}

BOOL SetConsoleScreenBufferSize(HANDLE hConsoleOutput, COORD dwSize) {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.mutex);
  if (!debug.consoleAllocated || !IsConsoleOutput(hConsoleOutput)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The height may not go below the fixed 25-row window, which would otherwise reach past the
  // buffer.
  if (dwSize.X < 1 || dwSize.Y < 25) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  debug.consoleSize = dwSize;
  return TRUE;
}

namespace Win32Test {

void CaptureDebugOutput(bool on) {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.mutex);
  debug.capturing = on;
  // Switching in either direction discards what was recorded, so take the messages before
  // switching off.
  debug.messages.clear();
}

std::vector<DebugMessage> TakeDebugOutput() {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.mutex);
  // The list is moved out and left empty; capturing goes on as before.
  return std::exchange(debug.messages, {});
}

bool ConsoleAllocated(COORD* size) {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.mutex);
  if (size != nullptr) {
    *size = debug.consoleSize;
  }
  return debug.consoleAllocated;
}

}  // namespace Win32Test
