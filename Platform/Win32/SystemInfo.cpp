// The system's known folders, version and user-interface settings.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "UserInternal.h"
#include "ShlObj.h"
#include "SysInfoApi.h"
#include "Win32Internal.h"
#include "Win32Test.h"
#include "WinError.h"
#include "WinUser.h"

namespace {

constexpr char kDefaultFontsFolder[] = "/usr/share/fonts/truetype/dejavu";

LOGFONTW DefaultIconTitleFont() {
  LOGFONTW font{};
  font.lfHeight = -12;
  font.lfWeight = FW_NORMAL;
  const std::u16string face = u"DejaVu Sans";
  face.copy(font.lfFaceName, face.size());
  return font;
}

struct SystemState {
  std::mutex mutex;
  std::u16string fontsFolder;  // empty: PX_FONTS_DIR or the default; guarded by mutex
  bool failKnownFolders = false;    // guarded by mutex
  bool failVersion = false;         // guarded by mutex
  bool failSystemParameters = false;  // guarded by mutex
  LOGFONTW iconTitleFont = DefaultIconTitleFont();  // guarded by mutex
};

SystemState& System() {
  static auto* state = new SystemState;
  return *state;
}

std::u16string FontsFolder(const SystemState& system) {
  if (!system.fontsFolder.empty()) {
    return system.fontsFolder;
  }
  const char* configured = std::getenv("PX_FONTS_DIR");
  return Win32Internal::ToUtf16(configured != nullptr && configured[0] != 0 ? configured : kDefaultFontsFolder);
}

}  // namespace

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR pszPath) {
  if (pszPath == nullptr) {
    return E_INVALIDARG;
  }
  pszPath[0] = 0;
  SystemState& system = System();
  std::lock_guard lock(system.mutex);
  if (system.failKnownFolders || csidl != CSIDL_FONTS) {
    return E_FAIL;
  }
  const std::u16string folder = FontsFolder(system);
  if (folder.size() >= MAX_PATH) {
    return E_FAIL;
  }
  folder.copy(pszPath, folder.size());
  pszPath[folder.size()] = 0;
  return S_OK;
}

BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
  SystemState& system = System();
  std::lock_guard lock(system.mutex);
  if (lpVersionInformation == nullptr || system.failVersion) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD size = lpVersionInformation->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memset(lpVersionInformation, 0, size);
  lpVersionInformation->dwOSVersionInfoSize = size;
  lpVersionInformation->dwMajorVersion = 10;
  lpVersionInformation->dwMinorVersion = 0;
  lpVersionInformation->dwBuildNumber = 19045;
  lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
  if (size == sizeof(OSVERSIONINFOEXW)) {
    reinterpret_cast<OSVERSIONINFOEXW*>(lpVersionInformation)->wProductType = VER_NT_WORKSTATION;
  }
  return TRUE;
}

BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT) {
  SystemState& system = System();
  std::lock_guard lock(system.mutex);
  if (uiAction == SPI_GETWORKAREA && pvParam != nullptr && !system.failSystemParameters) {
    *static_cast<RECT*>(pvParam) = Win32User::WorkArea();
    return TRUE;
  }
  if (uiAction != SPI_GETICONTITLELOGFONT || pvParam == nullptr || uiParam != sizeof(LOGFONTW) ||
      system.failSystemParameters) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memcpy(pvParam, &system.iconTitleFont, sizeof(LOGFONTW));
  return TRUE;
}

namespace Win32Test {

void SetFontsFolder(const std::u16string& folder) {
  SystemState& system = System();
  std::lock_guard lock(system.mutex);
  system.fontsFolder = folder;
}

void FailKnownFolders(bool fail) {
  SystemState& system = System();
  std::lock_guard lock(system.mutex);
  system.failKnownFolders = fail;
}

void FailVersionQueries(bool fail) {
  SystemState& system = System();
  std::lock_guard lock(system.mutex);
  system.failVersion = fail;
}

void SetIconTitleFont(const LOGFONTW* font) {
  SystemState& system = System();
  std::lock_guard lock(system.mutex);
  system.iconTitleFont = font != nullptr ? *font : DefaultIconTitleFont();
}

void FailSystemParameters(bool fail) {
  SystemState& system = System();
  std::lock_guard lock(system.mutex);
  system.failSystemParameters = fail;
}

}  // namespace Win32Test
