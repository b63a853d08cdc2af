// The device service of tessaro-sim. See SimService.h.
#include "SimService.h"

#include <unistd.h>

#include "Windows.h"

namespace {

// The one controller this machine has.
constexpr GUID kInstanceKey = {0x00000001, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 1}};

constexpr char16_t kInstallKey[] = u"Software\\Halvex\\Audio\\Drivers\\{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}";

bool SetText(HKEY key, const char16_t* name, const std::string& text) {
  const std::u16string wide(text.begin(), text.end());
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                        static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
}

// The installer's part: the folder and the name of the service's library.
bool InstallLibrary(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInstallKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  const bool written = SetText(key, u"SoftwarePath", path.substr(0, slash)) &&
                       SetText(key, u"DeviceInterfaceLib", path.substr(slash + 1));
  RegCloseKey(key);
  return written;
}

}  // namespace

SimService::SimService()
    : device_(std::make_shared<Parlink::ControlFilterDevice>(kInstanceKey)),
      deviceId_(service_.AddDevice(device_)),
      server_(service_) {
  started_ = InstallLibrary(TESSARO_PARLINK_LIBRARY) &&
             server_.Start("@tessaro-sim-parlink-" + std::to_string(getpid()));
}

SimService::~SimService() {
  server_.Stop();
  service_.RemoveDevice(deviceId_);
}
