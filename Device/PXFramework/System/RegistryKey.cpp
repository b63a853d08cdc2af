#include "System/RegistryKey.h"

#include <cstring>
#include <vector>

namespace PX {

namespace {

const HKEY kClosed = reinterpret_cast<HKEY>(static_cast<LONG_PTR>(-1));

// The predefined key of a root index; null (no key) for any other index.
HKEY RootKey(std::int32_t root) {
  switch (root) {
    case LRegistryKey::ClassesRoot:
      return HKEY_CLASSES_ROOT;
    case LRegistryKey::CurrentUser:
      return HKEY_CURRENT_USER;
    case LRegistryKey::LocalMachine:
      return HKEY_LOCAL_MACHINE;
    case LRegistryKey::Users:
      return HKEY_USERS;
    default:
      return nullptr;
  }
}

// Subkey names are at most 255 characters; one more for the NUL.
constexpr DWORD kNameBufferLength = 256;
constexpr DWORD kClassBufferLength = 260;

}  // namespace

RCPtr<LRegistryKey> LRegistryKey::Create(std::int32_t root, const WString& path, std::int32_t viewFlag) {
  return RCPtr<LRegistryKey>(new LRegistryKey(root, path, viewFlag));
}

LRegistryKey::LRegistryKey(std::int32_t root, const WString& path, std::int32_t viewFlag)
    : m_key(kClosed), m_root(root), m_path(path), m_viewFlag(viewFlag) {}

LRegistryKey::~LRegistryKey() {
  CAutoLock hold(&m_mutex);
  Close();
}

PXRESULT LRegistryKey::Open() {
  if (m_key != kClosed) {
    return 1;
  }
  const REGSAM access = m_viewFlag != 0 ? KEY_READ | KEY_WOW64_64KEY : KEY_READ;
  HKEY key = nullptr;
  if (RegOpenKeyExW(RootKey(m_root), m_path.GetData(), 0, access, &key) != ERROR_SUCCESS) {
    m_key = kClosed;
    return E_FAIL;
  }
  m_key = key;
  return 0;
}

void LRegistryKey::Close() {
  if (m_key != kClosed) {
    RegCloseKey(m_key);
    m_key = kClosed;
  }
}

template <class F>
PXRESULT LRegistryKey::WithKeyOpen(F work) {
  CAutoLock hold(&m_mutex);
  const PXRESULT opened = Open();
  if (FAILED(opened)) {
    return E_FAIL;
  }
  const PXRESULT result = work();
  if (opened == 0) {
    Close();
  }
  return result;
}

PXRESULT LRegistryKey::GetValue(const WString& name, VariantEx& value) {
  // Nothing from before survives: a failed read leaves the value empty.
  value.Clear();
  // A locked name that fills its whole buffer ends in no NUL; its copy does.
  const WString valueName(name);
  return WithKeyOpen([&]() -> PXRESULT {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(m_key, valueName.GetData(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
      return E_FAIL;
    }
    std::vector<BYTE> bytes(size);
    DWORD read = size;
    // The value may have changed since its size was taken: then this fails.
    if (RegQueryValueExW(m_key, valueName.GetData(), nullptr, &type, bytes.data(), &read) != ERROR_SUCCESS) {
      return E_FAIL;
    }
    if (type == REG_SZ) {
      // Up to the first NUL within the whole units of the data; a value
      // stored without a terminator, or with an odd byte count, has none.
      const std::uint32_t units = read / sizeof(char16_t);
      std::u16string text(units, u'\0');
      if (units > 0) {
        std::memcpy(text.data(), bytes.data(), units * sizeof(char16_t));
      }
      const size_t end = text.find(u'\0');
      if (end != std::u16string::npos) {
        text.resize(end);
      }
      value.SetString(WString(text.c_str(), static_cast<std::int32_t>(text.size())));
      return 0;
    }
    // A value that was read is no failure: bytes that are no packed record
    // (a REG_DWORD or REG_BINARY written by someone else) arrive as they are.
    if (FAILED(value.UnpackItem(bytes.data(), read))) {
      value.SetData(bytes.data(), read);
    }
    return 0;
  });
}

PXRESULT LRegistryKey::GetSubKeyNames(StringArrayT<char16_t, char>& names) {
  return WithKeyOpen([&]() -> PXRESULT {
    char16_t className[kClassBufferLength];
    DWORD classLength = kClassBufferLength;
    DWORD count = 0;
    if (RegQueryInfoKeyW(m_key, className, &classLength, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      return E_FAIL;
    }
    names.SetCount(count);
    for (DWORD index = 0; index < count; ++index) {
      char16_t name[kNameBufferLength];
      DWORD length = kNameBufferLength;
      if (RegEnumKeyExW(m_key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        return E_FAIL;
      }
      names.GetAt(index) = WString(name, static_cast<std::int32_t>(length));
    }
    return 0;
  });
}

RCPtr<LRegistryKey> LRegistryKey::OpenSubKey(const WString& name) {
  CAutoLock hold(&m_mutex);
  StringArrayT<char16_t, char> names;
  if (GetSubKeyNames(names) != 0 || names.Find(name, true) < 0) {
    return nullptr;
  }
  // Below a root itself the subkey's path is its name alone.
  const WString path = m_path.IsEmpty() ? name : m_path + WString(u"\\") + name;
  return Create(m_root, path, m_viewFlag);
}

}  // namespace PX
