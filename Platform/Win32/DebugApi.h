// The debugger's output and the console, as user-mode code calls them.
//
// OutputDebugStringA/W hand a text to an attached debugger. On this machine
// a test attaches one with Win32Test::CaptureDebugOutput; otherwise the text
// goes nowhere, as on the platform when no debugger listens.
//
// AllocConsole gives the process a console: here the console is the
// process's own standard streams, and the calls on its screen buffer only
// keep and report its size.
#pragma once

#include "Handles.h"
#include "WinTypes.h"

void OutputDebugStringA(LPCSTR lpOutputString);
void OutputDebugStringW(LPCWSTR lpOutputString);

constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

struct COORD {
  SHORT X;
  SHORT Y;
};

struct SMALL_RECT {
  SHORT Left;
  SHORT Top;
  SHORT Right;
  SHORT Bottom;
};

struct CONSOLE_SCREEN_BUFFER_INFO {
  COORD dwSize;
  COORD dwCursorPosition;
  WORD wAttributes;
  SMALL_RECT srWindow;
  COORD dwMaximumWindowSize;
};
using PCONSOLE_SCREEN_BUFFER_INFO = CONSOLE_SCREEN_BUFFER_INFO*;

// FALSE (ERROR_ACCESS_DENIED) when the process has a console already.
BOOL AllocConsole();
BOOL FreeConsole();
// A handle of the console's standard stream; null while there is no console.
HANDLE GetStdHandle(DWORD nStdHandle);
BOOL GetConsoleScreenBufferInfo(HANDLE hConsoleOutput, PCONSOLE_SCREEN_BUFFER_INFO lpConsoleScreenBufferInfo);
BOOL SetConsoleScreenBufferSize(HANDLE hConsoleOutput, COORD dwSize);
