// The application object, its profile and the program's start and end.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "LibLoaderApi.h"
#include "MfcTest.h"
#include "RegistryHive.h"
#include "ShlObj.h"
#include "Win32Paths.h"
#include "WinError.h"
#include "WinReg.h"
#include "afxwin.h"

namespace {

// Keeps the one registered application object and stores its binary profile values in the
// registry, backed by a hive file. AfxWinInit must run first, since it picks that file and loads
// it; SetRegistryKey must also come before profile calls, because OpenSection builds its path from
// the names stored there. A write goes through OpenSection into the registry and then SaveUserHive
// writes the whole user key out. The hive's lock covers both the file name and the loading and
// saving.
std::atomic<CWinApp*> currentApp{nullptr};
std::atomic<bool> failOleInit{false};

struct UserHive {
  std::mutex lock;
  std::string file;  // native; empty until AfxWinInit chose it
};

// Allocated once and never deleted, so the lock and name stay usable by code that runs during
// static destruction.
UserHive& TheUserHive() {
  static auto* hive = new UserHive;
  return *hive;
}

// The program file's name without its folder and extension.
std::u16string ProgramName() {
  char16_t path[4096];
  const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
  // The call returns 0 on failure and the buffer size when the path was cut off; both give an
  // empty name rather than a partial one.
  std::u16string name(path, length < 4096 ? length : 0);
  const std::size_t slash = name.find_last_of(u"\\/");
  if (slash != std::u16string::npos) name.erase(0, slash + 1);
  const std::size_t dot = name.rfind(u'.');
  // Only the last extension goes: "Panel.v2.exe" gives "Panel.v2". A name whose only dot comes
  // first, such as ".panel", stays whole.
  if (dot != std::u16string::npos && dot > 0) name.erase(dot);
  return name;
}

Registry::KeyId CurrentUserKey() {
  Registry::KeyId key = 0;
  bool created = false;
  Registry::CreateKey(Registry::Root(), u"User\\.Default", true, &key, &created);
  return key;
}

// The file the user's keys live in: PX_USER_HIVE, else beside the user's
// local application data.
std::string ChooseUserHiveFile() {
  const char* configured = std::getenv("PX_USER_HIVE");
  if (configured != nullptr && configured[0] != 0) return configured;
  char16_t folder[MAX_PATH];
  if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, folder) !=
      S_OK) {
    // An empty name turns saving off: SaveUserHive skips the write and AfxWinInit loads nothing.
    return {};
  }
  return Win32Internal::ToNativePath((std::u16string(folder) + u"\\" + ProgramName() + u".hive").c_str());
}

void SaveUserHive() {
  UserHive& hive = TheUserHive();
  std::lock_guard hold(hive.lock);
  if (!hive.file.empty()) Registry::SaveKey(CurrentUserKey(), hive.file);
}

// The profile key of a section, opened (and made, when `create`).
HKEY OpenSection(const std::u16string& registryKey, const std::u16string& profileName, LPCWSTR section,
                 bool create) {
  if (registryKey.empty() || section == nullptr) return nullptr;
  const std::u16string path = u"Software\\" + registryKey + u"\\" + profileName + u"\\" + section;
  HKEY key = nullptr;
  // Reading opens with KEY_READ and creates nothing, so looking up a missing section leaves the
  // registry as it was.
  const LSTATUS status = create ? RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                  nullptr, &key, nullptr)
                                : RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key);
  return status == ERROR_SUCCESS ? key : nullptr;
}

}  // namespace

BOOL CWinThread::InitInstance() { return TRUE; }

int CWinThread::ExitInstance() { return m_exitCode; }

CWinApp::CWinApp(LPCWSTR lpszAppName) noexcept : m_pszAppName(lpszAppName) {
  CWinApp* none = nullptr;
  // Registers this object only if none is registered; a second one made meanwhile leaves the first
  // in place.
  currentApp.compare_exchange_strong(none, this);
}

CWinApp::~CWinApp() {
  CWinApp* self = this;
  // Clears the pointer only if it still names this object, so destroying an unregistered one
  // changes nothing.
  currentApp.compare_exchange_strong(self, nullptr);
}

BOOL CWinApp::InitApplication() { return TRUE; }

std::u16string CWinApp::GetAppName() const {
  return m_pszAppName != nullptr && m_pszAppName[0] != 0 ? std::u16string(m_pszAppName) : ProgramName();
}

void CWinApp::SetRegistryKey(LPCWSTR lpszRegistryKey) {
  m_registryKey = lpszRegistryKey != nullptr ? lpszRegistryKey : u"";
  m_profileName = GetAppName();
  // These pointers refer to the member strings' own text, so they are taken after both assignments
  // and hold only until the next SetRegistryKey or the object's end.
  m_pszRegistryKey = m_registryKey.c_str();
  m_pszProfileName = m_profileName.c_str();
}

BOOL CWinApp::GetProfileBinary(LPCWSTR lpszSection, LPCWSTR lpszEntry, LPBYTE* ppData, UINT* pBytes) {
  if (ppData == nullptr || pBytes == nullptr) return FALSE;
  *ppData = nullptr;
  *pBytes = 0;
  HKEY key = OpenSection(m_registryKey, m_profileName, lpszSection, false);
  if (key == nullptr) return FALSE;
  DWORD type = 0;
  DWORD size = 0;
  BOOL found = FALSE;
  if (RegQueryValueExW(key, lpszEntry, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_BINARY) {
    std::vector<BYTE> bytes(size);
    // The value may change between the size query and this read, so status, type and size are
    // checked again.
    if (RegQueryValueExW(key, lpszEntry, nullptr, &type, bytes.data(), &size) == ERROR_SUCCESS &&
        type == REG_BINARY && size <= bytes.size()) {
      *ppData = new BYTE[size > 0 ? size : 1];
      // An empty value still gets a one-byte block, so the caller receives a non-null pointer with
      // size 0.
      std::copy(bytes.begin(), bytes.begin() + size, *ppData);
      *pBytes = size;
      found = TRUE;
    }
  }
  RegCloseKey(key);
  return found;
}

BOOL CWinApp::WriteProfileBinary(LPCWSTR lpszSection, LPCWSTR lpszEntry, LPBYTE pData, UINT nBytes) {
  if (lpszEntry == nullptr || (pData == nullptr && nBytes != 0)) return FALSE;
  HKEY key = OpenSection(m_registryKey, m_profileName, lpszSection, true);
  if (key == nullptr) return FALSE;
  const bool stored = RegSetValueExW(key, lpszEntry, 0, REG_BINARY, pData, nBytes) == ERROR_SUCCESS;
  RegCloseKey(key);
  if (stored) SaveUserHive();
  return stored ? TRUE : FALSE;
}

CWinApp* AfxGetApp() { return currentApp.load(); }

BOOL AfxWinInit(HINSTANCE hInstance, HINSTANCE, LPWSTR lpCmdLine, int nCmdShow) {
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return FALSE;
  app->m_hInstance = hInstance != nullptr ? hInstance : GetModuleHandleW(nullptr);
  app->m_lpCmdLine = lpCmdLine;
  app->m_nCmdShow = nCmdShow;
  const char* machine = std::getenv("PX_MACHINE_HIVE");
  if (machine != nullptr && machine[0] != 0) Registry::Load(machine);
  UserHive& hive = TheUserHive();
  // Held until the load is over, so a profile write on another thread cannot save over the file
  // before it has been read.
  std::lock_guard hold(hive.lock);
  hive.file = ChooseUserHiveFile();
  // A file that cannot be read is kept aside rather than written over by
  // the next profile write.
  if (!hive.file.empty() && !Registry::LoadKey(CurrentUserKey(), hive.file) && access(hive.file.c_str(), F_OK) == 0) {
    // On a first run the load fails too, but access finds no file and nothing is renamed.
    std::rename(hive.file.c_str(), (hive.file + ".damaged").c_str());
  }
  return TRUE;
}

void AfxWinTerm() {}

BOOL AfxOleInit() { return failOleInit.load() ? FALSE : TRUE; }

namespace MfcTest {

void FailOleInit(bool fail) { failOleInit = fail; }

std::string UserHiveFile() {
  UserHive& hive = TheUserHive();
  std::lock_guard hold(hive.lock);
  return hive.file;
}

}  // namespace MfcTest
