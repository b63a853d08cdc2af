/*
 * Stores a device's filter path in the registry and holds one counted reference on a driver object
 * from construction to destruction. The queries all go to that object's device 0.
 */
#include "AsioHost.h"

#include "AsioComObject.h"
#include "KsAccess.h"
#include "Windows.h"

void AsioHost::RegisterDevicePath(const PX::DeviceInfo& info, const std::u16string& path) {
  std::u16string key = u"Software\\Halvex\\Audio\\Drivers\\{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}\\";
  const auto hex = [&](const std::uint8_t (&bytes)[16]) {
    for (std::uint8_t b : bytes) {
      key += u"0123456789ABCDEF"[b >> 4];
      key += u"0123456789ABCDEF"[b & 15];
    }
  };
  hex(info.deviceKey);
  key += u"\\Instances\\";
  hex(info.instanceKey);
  HKEY instance = nullptr;
  // This is the 32-bit registry view, so a reader must open the same one. If the key cannot be
  // created, nothing is written and the caller is not told.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr,
                      &instance, nullptr) != ERROR_SUCCESS) {
    return;
  }
  // The size counts the terminating zero: a path of 10 characters is stored as 22 bytes.
  RegSetValueExW(instance, u"LastPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                 static_cast<DWORD>((path.size() + 1) * sizeof(char16_t)));
  RegCloseKey(instance);
}

AsioHost::AsioHost() : driver_(static_cast<AsioComObject*>(AsioComObject::CreateInstance(nullptr, nullptr))) {
  driver_->NonDelegatingAddRef();
}

AsioHost::~AsioHost() { driver_->NonDelegatingRelease(); }

bool AsioHost::DeviceOpen() const { return driver_->DeviceHandle(0)->IsOpen(); }

ULONG AsioHost::InputChannels() const { return driver_->DeviceDescription(0)->inputChannels; }

bool AsioHost::BufferSize(ULONG* frames) { return KsGetDeviceBufferSize(driver_, 0, frames); }
