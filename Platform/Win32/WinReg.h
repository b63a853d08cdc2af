// The registry, as user-mode code calls it, over the machine's one hive
// (RegistryHive.h) that the kernel's Zw and Rtl calls see as well.
//
// The predefined keys name these keys of the hive:
//   HKEY_LOCAL_MACHINE  \Registry\Machine
//   HKEY_CLASSES_ROOT   \Registry\Machine\Software\Classes
//   HKEY_USERS          \Registry\User
//   HKEY_CURRENT_USER   \Registry\User\.Default (the machine's one user)
// There is one view of the registry: KEY_WOW64_64KEY and KEY_WOW64_32KEY are
// accepted and change nothing.
//
// An opened key is a handle until RegCloseKey. Access is checked as on the
// platform: reading values needs KEY_QUERY_VALUE, listing subkeys
// KEY_ENUMERATE_SUB_KEYS, writing KEY_SET_VALUE (ERROR_ACCESS_DENIED
// otherwise). Results are the platform's error codes (WinError.h).
//
//   HKEY key;
//   if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Corvane", 0, KEY_READ, &key) == ERROR_SUCCESS) {
//     DWORD type, size = 0;
//     RegQueryValueExW(key, u"InstallDir", nullptr, &type, nullptr, &size);   // size first
//     ...
//     RegCloseKey(key);
//   }
#pragma once

#include "WinDef.h"
#include "WinError.h"
#include "WinTypes.h"

using LSTATUS = LONG;
using ACCESS_MASK = ULONG;
using REGSAM = ACCESS_MASK;
using LPBYTE = BYTE*;

inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000000)));
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000001)));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000002)));
inline const HKEY HKEY_USERS = reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000003)));

// Access rights and value types. The kernel's registry header defines the
// same names with the same values at global scope; here they come through a
// using-directive, so that a file may include both headers (and then names
// the user-mode ones as Win32Registry::).
namespace Win32Registry {
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;
}  // namespace Win32Registry

using namespace Win32Registry;

constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_BAD_PATHNAME = 161;

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// Opens or creates lpSubKey and every missing key above it.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const void* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegCloseKey(HKEY hKey);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some).
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);

// lpValueName null or empty: the key's default value. With lpData null,
// reports the type and size only; with a buffer smaller than the value,
// ERROR_MORE_DATA and the size needed in *lpcbData. Strings come back as
// stored: a REG_SZ value stored without a terminator has none.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

// Counts and longest lengths (in characters without the NUL, data in bytes);
// every out parameter may be null. The class is always empty.
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime);
// The name of subkey dwIndex (in the order of their names): *lpcchName is
// the buffer's size in characters on entry and the name's length on return;
// ERROR_MORE_DATA when the name and its NUL do not fit, ERROR_NO_MORE_ITEMS
// past the last one.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
