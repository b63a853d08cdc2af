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
// denied). Anything else (a web address, a document) is not opened.
#pragma once

#include "WinDef.h"
#include "WinTypes.h"

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_NORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;
constexpr int SW_SHOW = 5;

HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters, LPCWSTR lpDirectory,
                        INT nShowCmd);
