/*
 * Writes the registry values through which clients find the library and a device's control filter.
 * Both functions build a key path and text, then go through SetText, which creates the key if
 * needed and reports failure as false.
 */
#include "ParlinkInstall.h"

#include "ProductRegistry.h"
#include "Windows.h"

namespace Parlink {

namespace {

bool SetText(const std::u16string& keyPath, REGSAM view, const char16_t* name, const std::u16string& text) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  // The size is in bytes and includes the terminating zero: three characters give (3 + 1) * 2 = 8.
  const bool written = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                      static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
  RegCloseKey(key);
  return written;
}

// 16 key bytes as 32 upper-case hexadecimal digits, in byte order.
std::u16string Hex(const std::uint8_t (&bytes)[16]) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string text;
  for (std::uint8_t b : bytes) {
    // The high half comes first, so 0x3F becomes "3F".
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

}  // namespace

bool InstallLibrary(const std::string& libraryPath) {
  // "/opt/lib/a.so" splits into "/opt/lib" and "a.so"; the slash itself is dropped.
  const std::size_t slash = libraryPath.rfind('/');
  if (slash == std::string::npos) return false;
  const std::u16string folder(libraryPath.begin(), libraryPath.begin() + static_cast<std::ptrdiff_t>(slash));
  const std::u16string file(libraryPath.begin() + static_cast<std::ptrdiff_t>(slash) + 1, libraryPath.end());
  // If the folder cannot be written, the file name is not attempted.
  return SetText(kPackageKey, 0, kSoftwarePathValue, folder) && SetText(kPackageKey, 0, kDeviceInterfaceLibValue, file);
}

bool InstallDevicePath(const PX::DeviceInfo& info, const std::u16string& controlFilterPath) {
  const std::u16string key =
      std::u16string(kPackageKey) + u"\\" + Hex(info.deviceKey) + u"\\" + kInstancesKey + u"\\" + Hex(info.instanceKey);
  // The ASIO driver reads it in the 32-bit view.
  return SetText(key, KEY_WOW64_32KEY, kLastPathValue, controlFilterPath);
}

}  // namespace Parlink
