// The shell's "open" call.
//
// On this machine nothing is launched: each call is recorded (Win32Test.h
// lists them) and answers with the result that a test set, by default 42,
// a success (the platform reports success as a value greater than 32).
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
