/*
 * Implements the registry calls on top of the key hive. An HKEY is first resolved to a hive key id
 * and the rights granted through it: predefined keys map to fixed hive paths with full access,
 * while opened handles carry both in a KeyObject. Calls then run hive operations and turn their
 * Status into a Win32 code, which is the return value. Two atomics record open handles and
 * requested access for the tests.
 */
#include "WinReg.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "Handles.h"
#include "RegistryHive.h"
#include "Win32Internal.h"
#include "Win32Test.h"

namespace {

using Registry::KeyId;
using Registry::Status;

// Counts KeyObjects, not distinct keys: two handles on one key count as 2, predefined keys as
// none.
std::atomic<long> openKeys{0};
// The access as last requested by an open or create call, view bits included, even if that call
// then fails.
std::atomic<REGSAM> lastAccess{0};

// What an opened HKEY stands for. Both fields are const, so they can be read without a lock; the
// object is never signalled.
class KeyObject : public Win32Internal::KernelObject {
 public:
  KeyObject(KeyId id, REGSAM access) : id(id), access(access) { ++openKeys; }
  ~KeyObject() override { --openKeys; }
  bool IsSignalled() const override { return false; }

  const KeyId id;
  const REGSAM access;
};

// Several causes share a code: a missing parent reads as a missing key, and a key that still has
// subkeys is reported as access denied.
LSTATUS FromStatus(Status status) {
  switch (status) {
    case Status::Ok:
      return ERROR_SUCCESS;
    case Status::NotFound:
    case Status::ParentMissing:
      return ERROR_FILE_NOT_FOUND;
    case Status::KeyDeleted:
      return ERROR_KEY_DELETED;
    case Status::HasSubkeys:
      return ERROR_ACCESS_DENIED;
    case Status::BadName:
      return ERROR_BAD_PATHNAME;
    case Status::NoMoreEntries:
      return ERROR_NO_MORE_ITEMS;
  }
  return ERROR_INVALID_FUNCTION;
}

// The hive key behind a predefined key, created when missing.
bool PredefinedKey(HKEY hKey, KeyId* id) {
  const char16_t* path = nullptr;
  if (hKey == HKEY_LOCAL_MACHINE) {
    path = u"Machine";
  } else if (hKey == HKEY_CLASSES_ROOT) {
    // Lies inside the HKEY_LOCAL_MACHINE tree, so both routes reach the same keys.
    path = u"Machine\\Software\\Classes";
  } else if (hKey == HKEY_USERS) {
    path = u"User";
  } else if (hKey == HKEY_CURRENT_USER) {
    // Likewise a branch of HKEY_USERS, reachable there as .Default.
    path = u"User\\.Default";
  } else {
    return false;
  }
  bool created = false;
  return Registry::CreateKey(Registry::Root(), path, true, id, &created) == Status::Ok;
}

// The key and the access granted through hKey; false for a handle that
// names no key.
bool Resolve(HKEY hKey, KeyId* id, REGSAM* access) {
  if (PredefinedKey(hKey, id)) {
    *access = KEY_ALL_ACCESS;
    return true;
  }
  // The id and rights are copied out while this shared_ptr keeps the object alive, so a handle
  // closed meanwhile does no harm here.
  const auto key = Win32Internal::LookupHandleAs<KeyObject>(reinterpret_cast<HANDLE>(hKey));
  if (key == nullptr) {
    return false;
  }
  *id = key->id;
  *access = key->access;
  return true;
}

// Resolves hKey and checks that it grants `needed`; ERROR_SUCCESS or why not.
LSTATUS Access(HKEY hKey, REGSAM needed, KeyId* id) {
  REGSAM access = 0;
  if (!Resolve(hKey, id, &access)) {
    return ERROR_INVALID_HANDLE;
  }
  // Every needed bit must be present: a handle opened with KEY_QUERY_VALUE alone is denied in
  // RegSetValueExW.
  return (access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Null becomes the empty name, since a string_view must not be built from a null pointer. For
// values, the empty name means the key's default value.
std::u16string_view Name(LPCWSTR name) { return name == nullptr ? std::u16string_view() : std::u16string_view(name); }

HKEY NewHandle(KeyId id, REGSAM access) {
  return reinterpret_cast<HKEY>(Win32Internal::InsertHandle(std::make_shared<KeyObject>(id, access)));
}

// These bits select a registry view rather than a right, so they are removed before the access is
// stored in a handle.
constexpr REGSAM kViewBits = KEY_WOW64_64KEY | KEY_WOW64_32KEY;

}  // namespace

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  if (phkResult == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *phkResult = nullptr;
  lastAccess = samDesired;
  KeyId base = 0;
  REGSAM granted = 0;
  // The rights of hKey are not consulted here, unlike in RegCreateKeyExW, which demands
  // KEY_CREATE_SUB_KEY.
  if (!Resolve(hKey, &base, &granted)) {
    return ERROR_INVALID_HANDLE;
  }
  KeyId key = base;
  const std::u16string_view path = Name(lpSubKey);
  // With a null or empty path the result is a second handle on the same key, with its own access,
  // to be closed separately.
  if (!path.empty()) {
    const Status status = Registry::OpenKey(base, path, &key);
    if (status != Status::Ok) {
      return FromStatus(status);
    }
  }
  *phkResult = NewHandle(key, samDesired & ~kViewBits);
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired, const void*,
                        PHKEY phkResult, LPDWORD lpdwDisposition) {
  if (phkResult == nullptr || lpSubKey == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *phkResult = nullptr;
  lastAccess = samDesired;
  KeyId base = 0;
  // The right is required even when the key turns out to exist already and is merely opened.
  const LSTATUS access = Access(hKey, KEY_CREATE_SUB_KEY, &base);
  if (access != ERROR_SUCCESS) {
    return access;
  }
  KeyId key = 0;
  bool created = false;
  const Status status = Registry::CreateKey(base, lpSubKey, true, &key, &created);
  if (status != Status::Ok) {
    return FromStatus(status);
  }
  if (lpdwDisposition != nullptr) {
    *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  *phkResult = NewHandle(key, samDesired & ~kViewBits);
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
  KeyId id = 0;
  // Predefined keys have no entry in the handle table, so closing one does nothing and it stays
  // usable.
  if (PredefinedKey(hKey, &id)) {
    return ERROR_SUCCESS;
  }
  // Checks the object's type first, so that a handle of another kind, such as a thread's, is
  // refused and not closed.
  if (Win32Internal::LookupHandleAs<KeyObject>(reinterpret_cast<HANDLE>(hKey)) == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  CloseHandle(reinterpret_cast<HANDLE>(hKey));
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  KeyId base = 0;
  REGSAM granted = 0;
  if (!Resolve(hKey, &base, &granted)) {
    return ERROR_INVALID_HANDLE;
  }
  // Keeps an empty path from naming hKey itself for deletion, and guarantees that lpSubKey is not
  // null below.
  if (Name(lpSubKey).empty()) {
    return ERROR_BAD_PATHNAME;
  }
  KeyId key = 0;
  const Status opened = Registry::OpenKey(base, lpSubKey, &key);
  if (opened != Status::Ok) {
    return FromStatus(opened);
  }
  return FromStatus(Registry::DeleteKey(key));
}

// Serves size queries and reads alike. For an 8-byte value, a null lpData yields just the size 8;
// a 4-byte buffer yields ERROR_MORE_DATA and 8; a 16-byte buffer receives the data, and the count
// becomes 8.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  if (lpData != nullptr && lpcbData == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  KeyId key = 0;
  const LSTATUS access = Access(hKey, KEY_QUERY_VALUE, &key);
  if (access != ERROR_SUCCESS) {
    return access;
  }
  Registry::Value value;
  const Status status = Registry::QueryValue(key, Name(lpValueName), &value);
  if (status != Status::Ok) {
    return FromStatus(status);
  }
  // Written before the size checks, so the caller learns the type even when the buffer is too
  // small.
  if (lpType != nullptr) {
    *lpType = value.type;
  }
  const DWORD size = static_cast<DWORD>(value.data.size());
  if (lpcbData == nullptr) {
    return ERROR_SUCCESS;
  }
  if (lpData == nullptr) {
    *lpcbData = size;
    return ERROR_SUCCESS;
  }
  if (*lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  // An empty value may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (size > 0) {
    std::memcpy(lpData, value.data.data(), size);
  }
  *lpcbData = size;
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  // Null data is accepted with a zero size, which stores an empty value.
  if (lpData == nullptr && cbData > 0) {
    return ERROR_INVALID_PARAMETER;
  }
  KeyId key = 0;
  const LSTATUS access = Access(hKey, KEY_SET_VALUE, &key);
  if (access != ERROR_SUCCESS) {
    return access;
  }
  return FromStatus(Registry::SetValue(key, Name(lpValueName), dwType, lpData, cbData));
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  KeyId key = 0;
  // Deleting a value takes the same right as writing one.
  const LSTATUS access = Access(hKey, KEY_SET_VALUE, &key);
  if (access != ERROR_SUCCESS) {
    return access;
  }
  return FromStatus(Registry::DeleteValue(key, Name(lpValueName)));
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
  KeyId key = 0;
  const LSTATUS access = Access(hKey, KEY_QUERY_VALUE, &key);
  if (access != ERROR_SUCCESS) {
    return access;
  }
  Registry::KeyInfo info;
  const Status status = Registry::QueryKey(key, &info);
  if (status != Status::Ok) {
    return FromStatus(status);
  }
  // Key classes are not kept: the class is reported as an empty string of length 0.
  if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) {
    lpClass[0] = 0;
  }
  if (lpcchClass != nullptr) *lpcchClass = 0;
  if (lpcSubKeys != nullptr) *lpcSubKeys = info.subkeys;
  // The hive measures names in bytes, callers expect characters: 10 bytes become 5. The longest
  // value data below stays in bytes.
  if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = info.maxSubkeyNameBytes / sizeof(WCHAR);
  if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = 0;
  if (lpcValues != nullptr) *lpcValues = info.values;
  if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = info.maxValueNameBytes / sizeof(WCHAR);
  if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = info.maxValueDataBytes;
  if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;
  if (lpftLastWriteTime != nullptr) {
    // Splits the 64-bit time into halves: 0x0000000212345678 gives low 0x12345678 and high 2.
    lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(info.lastWriteTime);
    lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(info.lastWriteTime) >> 32);
  }
  return ERROR_SUCCESS;
}

// Callers raise dwIndex from 0 until ERROR_NO_MORE_ITEMS ends the enumeration.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (lpName == nullptr || lpcchName == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  KeyId key = 0;
  const LSTATUS access = Access(hKey, KEY_ENUMERATE_SUB_KEYS, &key);
  if (access != ERROR_SUCCESS) {
    return access;
  }
  Registry::KeyInfo info;
  const Status status = Registry::EnumerateSubkey(key, dwIndex, &info);
  if (status != Status::Ok) {
    return FromStatus(status);
  }
  // The capacity must include the terminator, but the count returned does not: "Run" needs 4
  // characters and reports 3. When the buffer is too small, the count is left as it was.
  if (info.name.size() + 1 > *lpcchName) {
    return ERROR_MORE_DATA;
  }
  std::memcpy(lpName, info.name.c_str(), (info.name.size() + 1) * sizeof(WCHAR));
  *lpcchName = static_cast<DWORD>(info.name.size());
  if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) {
    lpClass[0] = 0;
  }
  if (lpcchClass != nullptr) *lpcchClass = 0;
  if (lpftLastWriteTime != nullptr) {
    lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(info.lastWriteTime);
    lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(info.lastWriteTime) >> 32);
  }
  return ERROR_SUCCESS;
}

namespace Win32Test {

// Returns to its earlier value once the handles opened since are gone, which lets a test detect a
// leaked key.
long OpenRegistryKeys() { return openKeys.load(); }

REGSAM LastRegistryAccess() { return lastAccess.load(); }

}  // namespace Win32Test
