// The shell's known folders, as far as user-mode code asks for them.
//
// Only the fonts folder is known here. On this machine it is the folder named
// by the environment variable PX_FONTS_DIR, or else the system's DejaVu
// folder; a test may name another one (Win32Test.h). The folder is reported
// whether or not it exists, as the platform reports a known folder.
#pragma once

#include "WinDef.h"
#include "WinTypes.h"
#include "HResult.h"

constexpr int CSIDL_FONTS = 0x0014;

constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// Writes the folder (at most MAX_PATH units with its NUL) into pszPath.
// S_OK; E_INVALIDARG for a null buffer, E_FAIL for a folder this machine does
// not know or a path too long for the buffer.
HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);
