// The shell's "open" call.
//
// Each call is recorded (Win32Test.h lists them) and answers with the result
// that a test set, by default 42, a success (the platform reports success as
// a value greater than 32). Opening (the default verb or "open") a file that
// is a program of this machine (the path with '\' read as '/', a regular
// file that may be executed) also starts it, as a process of its own with
// the parameters as its arguments (split at blanks; double quotes keep a
// stretch whole), in the given folder, if any, with no input and the
// caller's output; a program that cannot be started answers 5 (access
// denied). Opening a web address (http or https) hands it, as the one
// argument, to the desktop's opener (xdg-open, the first on PATH) the same
// way; with no opener on PATH the answer is 31 (SE_ERR_NOASSOC, no program
// is associated). Neither is waited for: the call returns once the process
// is started, and the process is reaped when it ends. Anything else (a
// document, another verb) is not opened.
#pragma once

#include "WinDef.h"
#include "WinTypes.h"

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_NORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;
constexpr int SW_SHOW = 5;

// ShellExecuteW's failures (its result, a value of 32 or less).
constexpr ULONG_PTR SE_ERR_ACCESSDENIED = 5;
constexpr ULONG_PTR SE_ERR_NOASSOC = 31;

HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters, LPCWSTR lpDirectory,
                        INT nShowCmd);
