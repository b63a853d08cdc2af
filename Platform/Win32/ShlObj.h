// The shell's known folders, as far as user-mode code asks for them.
//
// The fonts folder is the one named by the environment variable PX_FONTS_DIR,
// or else the system's DejaVu folder; a test may name another one
// (Win32Test.h). It is reported as this machine writes it, whether or not it
// exists.
//
// The data folders are the user's documents (CSIDL_PERSONAL), the user's
// local application data (CSIDL_LOCAL_APPDATA) and the application data of
// every user (CSIDL_COMMON_APPDATA). Their roots are named by PX_DOCUMENTS,
// PX_LOCAL_APPDATA and PX_COMMON_APPDATA, else they lie under the user's data
// home ($XDG_DATA_HOME, else ~/.local/share) in tessaro/Documents,
// tessaro/AppData/Local and tessaro/ProgramData. They are reported as
// platform paths ('\' between folders); with CSIDL_FLAG_CREATE they are
// made first when missing, otherwise they are reported whether or not they
// exist.
#pragma once

#include "WinDef.h"
#include "WinTypes.h"
#include "HResult.h"

constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_FONTS = 0x0014;
constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
// Or'ed into the id: the folder is made (with the folders above it) when missing.
constexpr int CSIDL_FLAG_CREATE = 0x8000;

constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// Writes the folder (at most MAX_PATH units with its NUL) into pszPath.
// S_OK; E_INVALIDARG for a null buffer, E_FAIL for a folder this machine does
// not know or a path too long for the buffer.
HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);
