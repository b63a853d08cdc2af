// The system's known folders, version and user-interface settings.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "UserInternal.h"
#include "ShlObj.h"
#include "SysInfoApi.h"
#include "Win32Internal.h"
#include "Win32Test.h"
#include "Win32Paths.h"
#include "WinError.h"
#include "WinUser.h"

namespace {

constexpr char kDefaultFontsFolder[] = "/usr/share/fonts/truetype/dejavu";

// The record starts zeroed, and that supplies the NUL after the face name, because copy writes
// only the 11 units of the name.
LOGFONTW DefaultIconTitleFont() {
  LOGFONTW font{};
  font.lfHeight = -12;
  font.lfWeight = FW_NORMAL;
  const std::u16string face = u"DejaVu Sans";
  face.copy(font.lfFaceName, face.size());
  return font;
}

// Holds the folder setting, the failure switches and the font that the Win32Test functions change
// and the queries below read. One mutex covers them all, so take it before touching a field.
struct SystemState {
  std::mutex mutex;
  std::u16string fontsFolder;  // empty: PX_FONTS_DIR or the default; guarded by mutex
  bool failKnownFolders = false;    // guarded by mutex
  bool failVersion = false;         // guarded by mutex
  bool failSystemParameters = false;  // guarded by mutex
  LOGFONTW iconTitleFont = DefaultIconTitleFont();  // guarded by mutex
};

// The state is made on first use and never deleted, so it stays usable while other static objects
// are being destroyed.
SystemState& System() {
  static auto* state = new SystemState;
  return *state;
}

// Call it with the mutex held, since it reads the state through a reference. A folder set by a
// test wins over PX_FONTS_DIR, and an empty variable counts as unset.
std::u16string FontsFolder(const SystemState& system) {
  if (!system.fontsFolder.empty()) {
    return system.fontsFolder;
  }
  const char* configured = std::getenv("PX_FONTS_DIR");
  return Win32Internal::ToUtf16(configured != nullptr && configured[0] != 0 ? configured : kDefaultFontsFolder);
}

// The data folders' roots: PX_COMMON_APPDATA, PX_LOCAL_APPDATA and
// PX_DOCUMENTS, else folders under the user's data home. Native paths;
// empty for a folder this machine does not know.
std::string DataFolder(int csidl) {
  const char* variable = nullptr;
  const char* fallback = nullptr;
  switch (csidl) {
    case CSIDL_COMMON_APPDATA:
      variable = "PX_COMMON_APPDATA", fallback = "tessaro/ProgramData";
      break;
    case CSIDL_LOCAL_APPDATA:
      variable = "PX_LOCAL_APPDATA", fallback = "tessaro/AppData/Local";
      break;
    case CSIDL_PERSONAL:
      variable = "PX_DOCUMENTS", fallback = "tessaro/Documents";
      break;
    default:
      return {};
  }
  const char* configured = std::getenv(variable);
  // An override is returned just as it is written. Unlike the two home variables below, it need
  // not begin with a slash.
  if (configured != nullptr && configured[0] != 0) {
    return configured;
  }
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && dataHome[0] == '/') {
    return std::string(dataHome) + "/" + fallback;
  }
  const char* home = std::getenv("HOME");
  // With HOME=/home/u and no XDG_DATA_HOME, CSIDL_PERSONAL gives
  // /home/u/.local/share/tessaro/Documents. A home that is unset or relative is replaced by /tmp.
  return std::string(home != nullptr && home[0] == '/' ? home : "/tmp") + "/.local/share/" + fallback;
}

// Makes a folder and the folders above it that are missing.
bool MakeFolders(const std::string& native) {
  // The search starts at index 1, so the root slash is not taken for a folder. For "/a/b" the
  // first pass makes "/a"; the second finds no slash, takes the whole string and ends the loop.
  for (std::size_t slash = native.find('/', 1);; slash = native.find('/', slash + 1)) {
    const std::string part = native.substr(0, slash);
    // A folder that already exists is no failure. On any other error errno is left for
    // SHGetFolderPathW to translate.
    if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return false;
    }
    if (slash == std::string::npos) {
      return true;
    }
  }
}

}  // namespace

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR pszPath) {
  if (pszPath == nullptr) {
    return E_INVALIDARG;
  }
  // Emptied before anything can fail, so each later error return leaves the caller an empty
  // string.
  pszPath[0] = 0;
  std::u16string folder;
  {
    // The lock covers just the failure switch and the fonts folder. It is released before the
    // environment is read for a data folder and before any folder is made on disk.
    SystemState& system = System();
    std::lock_guard lock(system.mutex);
    if (system.failKnownFolders) {
      return E_FAIL;
    }
    if ((csidl & ~CSIDL_FLAG_CREATE) == CSIDL_FONTS) {
      folder = FontsFolder(system);
    }
  }
  if ((csidl & ~CSIDL_FLAG_CREATE) != CSIDL_FONTS) {
    const std::string native = DataFolder(csidl & ~CSIDL_FLAG_CREATE);
    if (native.empty()) {
      return E_FAIL;
    }
    // Folders are made only when the caller adds CSIDL_FLAG_CREATE; without it the path is
    // returned whether or not it exists. For the fonts folder the flag has no effect.
    if ((csidl & CSIDL_FLAG_CREATE) != 0 && !MakeFolders(native)) {
      return HRESULT_FROM_WIN32(Win32Internal::ErrorFromErrno(errno));
    }
    folder = Win32Internal::ToUtf16(Win32Internal::ToPlatformPath(native).c_str());
  }
  // The buffer is taken to hold MAX_PATH (260) units with the NUL, so 259 units fit and 260 fail.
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
  // The size was read first because this clears it with the rest. Just the bytes the caller
  // declared are cleared, 276 or 284, and the size is then put back.
  std::memset(lpVersionInformation, 0, size);
  lpVersionInformation->dwOSVersionInfoSize = size;
  lpVersionInformation->dwMajorVersion = 10;
  lpVersionInformation->dwMinorVersion = 0;
  lpVersionInformation->dwBuildNumber = 19045;
  lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // The product type lies beyond the basic record, so it is written only when the caller declared
  // the extended size.
  if (size == sizeof(OSVERSIONINFOEXW)) {
    reinterpret_cast<OSVERSIONINFOEXW*>(lpVersionInformation)->wProductType = VER_NT_WORKSTATION;
  }
  return TRUE;
}

BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT) {
  SystemState& system = System();
  std::lock_guard lock(system.mutex);
  // WorkArea takes the user lock while this mutex is held, so the order is this mutex first.
  // uiParam is not looked at for this action.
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

// The font is copied, so the caller's record need not outlive the call. Null brings back the
// default font.
void SetIconTitleFont(const LOGFONTW* font) {
  SystemState& system = System();
  std::lock_guard lock(system.mutex);
  system.iconTitleFont = font != nullptr ? *font : DefaultIconTitleFont();
}

// Makes both the work area and the icon font query fail with ERROR_INVALID_PARAMETER.
void FailSystemParameters(bool fail) {
  SystemState& system = System();
  std::lock_guard lock(system.mutex);
  system.failSystemParameters = fail;
}

}  // namespace Win32Test
