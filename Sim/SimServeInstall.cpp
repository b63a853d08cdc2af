// The installer's part of `tessaro-sim serve`. See SimServeInstall.h.
#include "SimServeInstall.h"

#include <filesystem>
#include <utility>

#include "ParlinkInstall.h"
#include "ProductRegistry.h"
#include "Windows.h"

namespace {

// Sets up the installed package: it puts two symlinks into one folder, registers the library by
// its path there, then writes string values under HKEY_LOCAL_MACHINE. Each of those values goes
// through SetText, which opens, writes and closes its own key. The first failure ends the run with
// false and leaves the earlier links and values in place.
constexpr char16_t kUninstallKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// The package's product code and version (ours).
constexpr char16_t kProductCode[] = u"{6D1B8F0E-4C2A-4E55-9B3D-7A0C51E2F9A4}";
constexpr char16_t kDisplayVersion[] = u"7.0.3504";
constexpr char16_t kInstalledDriverName[] = u"Tessaro";
constexpr char16_t kPanelProgram[] = u"Tessaro";

bool SetText(const std::u16string& keyPath, const char16_t* name, const std::u16string& text) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, Win32Registry::KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  // The size is in bytes and counts the terminating null, as REG_SZ data needs: "Tessaro" has 7
  // characters, so (7 + 1) * 2 = 16 bytes are written.
  const bool written = RegSetValueExW(key, name, 0, Win32Registry::REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                      static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
  RegCloseKey(key);
  return written;
}

}  // namespace

bool InstallPackage(const std::string& programs) {
  std::error_code error;
  std::filesystem::create_directories(programs, error);
  const std::pair<const char*, const char*> links[] = {{"libParlink.so", TESSARO_PARLINK_LIBRARY},
                                                       {"Tessaro", TESSARO_PANEL_PROGRAM}};
  for (const auto& [name, target] : links) {
    const std::string link = programs + "/" + name;
    // create_symlink fails when the name already exists, so an earlier link goes first and the
    // install can run again on the same folder. A missing link is no error for remove.
    std::filesystem::remove(link, error);
    std::filesystem::create_symlink(target, link, error);
    if (error) return false;
  }
  return Parlink::InstallLibrary(programs + "/libParlink.so") &&
         SetText(kPackageKey, kControlPanelAppValue, kPanelProgram) &&
         SetText(kPackageKey, kProductCodeValue, kProductCode) && SetText(kPackageKey, kDriverNameValue, kInstalledDriverName) &&
         SetText(std::u16string(kUninstallKey) + kProductCode, u"DisplayVersion", kDisplayVersion);
}
