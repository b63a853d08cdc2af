/*
 * Each operation calls through a function pointer that Load fills and Unload clears, so the null
 * test on that pointer is its only check before the library is called. Wide arguments are turned
 * into UTF-8 for the call, and a number, handle or text comes back through a local that reaches
 * the caller's variable only when the status is 0. The three text getters share GetText, which
 * owns the buffer and the one retry. The module handle alone decides whether Load and Unload have
 * anything to do.
 */
#include "Application/SetstoreProxy.h"

#include <cstring>
#include <type_traits>
#include <vector>

#include "HResult.h"
#include "LibLoaderApi.h"

namespace PX {

namespace {

constexpr char16_t kLibraryName[] = u"Setstore.dll";

// The text of a buffer the library filled, up to its NUL; false when there
// is no NUL within the buffer (a text cut at the buffer's end is no text).
bool TakeText(const std::vector<char>& buffer, WString& text) {
  // The search is bounded by the buffer's size, so a library that wrote no NUL cannot send it past
  // the end, as strlen could.
  const void* end = std::memchr(buffer.data(), 0, buffer.size());
  if (end == nullptr) {
    return false;
  }
  // The length is the distance to the NUL, which is left out: "abc" gives 3, and a NUL in the
  // first byte gives an empty text.
  text.SetUTF8(buffer.data(), static_cast<std::int32_t>(static_cast<const char*>(end) - buffer.data()));
  return true;
}

// The text getter protocol over `call(buffer, size, &needed)`: a first call
// with 1024 bytes, a second with the size asked for after -2; the text is
// taken only from a call that answers 0.
template <class CALL>
PXRESULT GetText(CALL call, WString& text) {
  // The zero fill makes a call that answers 0 without writing anything yield an empty text.
  std::vector<char> buffer(CSetstoreProxy::kFirstBufferBytes, 0);
  std::int32_t needed = 0;
  std::int32_t status = call(buffer.data(), static_cast<std::int32_t>(buffer.size()), &needed);
  if (status == CSetstoreProxy::kBufferTooSmall) {
    // needed is still 0 when the library answers -2 without setting it, so that case ends here
    // too. A negative size would become a huge one in the cast below.
    if (needed <= 0 || needed > CSetstoreProxy::kMaxTextBytes) {
      return status;
    }
    // Replaces the whole content, so nothing of the first attempt is left: a needed size of 3000
    // gives 3000 zero bytes, and 3000 is the size passed on.
    buffer.assign(static_cast<std::size_t>(needed), 0);
    // The size goes in by value, so the library may overwrite needed during the call without
    // changing the limit it was given.
    status = call(buffer.data(), needed, &needed);
  }
  if (status != 0) {
    return status;
  }
  // Read into a local first: if the NUL is missing, the caller's text keeps the default it was
  // given before the call.
  WString read;
  if (!TakeText(buffer, read)) {
    return E_FAIL;
  }
  text = read;
  return status;
}

}  // namespace

CSetstoreProxy::~CSetstoreProxy() {
  if (m_module != nullptr) {
    Unload();
  }
}

// A further Load never switches folders; Unload has to come first. After a partial bind the module
// stays set, so a repeated Load answers S_FALSE, not E_FAIL again.
PXRESULT CSetstoreProxy::Load(const WString& folder) {
  if (m_module != nullptr) {
    return S_FALSE;
  }
  WString path = folder;
  const std::int32_t length = folder.GetLength();
  // The length test guards the index and keeps an empty folder from becoming "\Setstore.dll", a
  // path at the drive's root. "C:\App" and "C:\App\" both give "C:\App\Setstore.dll".
  if (length > 0 && folder.GetData()[length - 1] != u'\\') {
    path.Append(u'\\');
  }
  path.Append(WString(kLibraryName));
  m_module = LoadLibraryW(path.GetData());
  if (m_module == nullptr) {
    return E_FAIL;
  }
  bool all = true;
  // The cast takes its type from the member passed in, so nothing checks the export's real
  // signature; a name paired with the wrong member still compiles.
  const auto bind = [this, &all](auto& address, const char* name) {
    address = reinterpret_cast<std::remove_reference_t<decltype(address)>>(GetProcAddress(m_module, name));
    // The address is stored before the result is combined, so one missing entry point does not
    // keep the later ones from being bound.
    all = all && address != nullptr;
  };
  bind(m_openIniFile, "OpenIniFile");
  bind(m_writeIniFile, "WriteIniFile");
  bind(m_closeIniFile, "CloseIniFile");
  bind(m_doesNodeExist, "DoesNodeExist");
  bind(m_getIniValueInt, "GetIniValueInt");
  bind(m_setIniValueInt, "SetIniValueInt");
  bind(m_getIniValueStr, "GetIniValueStr");
  bind(m_setIniValueStr, "SetIniValueStr");
  bind(m_getKeyCount, "GetKeyCount");
  bind(m_getKeyNameAt, "GetKeyNameAt");
  bind(m_getArrayCount, "GetArrayCount");
  bind(m_setArrayCount, "SetArrayCount");
  bind(m_getArrayItemAt, "GetArrayItemAt");
  bind(m_setArrayItemAt, "SetArrayItemAt");
  bind(m_removeArrayItemAt, "RemoveArrayItemAt");
  return all ? S_OK : E_FAIL;
}

PXRESULT CSetstoreProxy::Unload() {
  if (m_module == nullptr) {
    return S_FALSE;
  }
  const BOOL freed = FreeLibrary(m_module);
  // The handle and pointers are dropped even when freeing failed, so a second Unload answers
  // S_FALSE. A pointer left set would pass the null tests and call into code that may be unmapped;
  // a new entry point must therefore be cleared here as well.
  HMODULE module = nullptr;
  std::swap(module, m_module);
  m_openIniFile = nullptr;
  m_writeIniFile = nullptr;
  m_closeIniFile = nullptr;
  m_doesNodeExist = nullptr;
  m_getIniValueInt = nullptr;
  m_setIniValueInt = nullptr;
  m_getIniValueStr = nullptr;
  m_setIniValueStr = nullptr;
  m_getKeyCount = nullptr;
  m_getKeyNameAt = nullptr;
  m_getArrayCount = nullptr;
  m_setArrayCount = nullptr;
  m_getArrayItemAt = nullptr;
  m_setArrayItemAt = nullptr;
  m_removeArrayItemAt = nullptr;
  return freed ? S_OK : E_FAIL;
}

PXRESULT CSetstoreProxy::OpenIniFile(const WString& path, const WString& version, const WString& product,
                                     std::int32_t& handle) {
  handle = 0;
  if (m_openIniFile == nullptr) {
    return E_FAIL;
  }
  std::int32_t opened = 0;
  const std::int32_t status = m_openIniFile(path.ToUTF8().GetData(), version.ToUTF8().GetData(),
                                            product.ToUTF8().GetData(), &opened);
  // A handle the library wrote while failing is not passed on; the caller sees 0.
  if (status == 0) {
    handle = opened;
  }
  return status;
}

PXRESULT CSetstoreProxy::WriteIniFile(std::int32_t handle) {
  return m_writeIniFile != nullptr ? m_writeIniFile(handle) : E_FAIL;
}

bool CSetstoreProxy::DoesNodeExist(std::int32_t handle, const WString& key) {
  // Any non-zero answer counts as yes, a negative one included.
  return m_doesNodeExist != nullptr && m_doesNodeExist(handle, key.ToUTF8().GetData()) != 0;
}

PXRESULT CSetstoreProxy::CloseIniFile(std::int32_t handle, std::int32_t flag) {
  return m_closeIniFile != nullptr ? m_closeIniFile(handle, flag) : E_FAIL;
}

PXRESULT CSetstoreProxy::GetIniValueInt(std::int32_t handle, const WString& key, std::int32_t defaultValue,
                                        std::int32_t& value) {
  value = defaultValue;
  if (m_getIniValueInt == nullptr) {
    return E_FAIL;
  }
  // Starting from the default covers a library that answers 0 without writing. With default 1, a
  // failing call that writes 7 still leaves value at 1.
  std::int32_t read = defaultValue;
  const std::int32_t status = m_getIniValueInt(handle, key.ToUTF8().GetData(), defaultValue, &read);
  if (status == 0) {
    value = read;
  }
  return status;
}

PXRESULT CSetstoreProxy::SetIniValueInt(std::int32_t handle, const WString& key, std::int32_t value) {
  return m_setIniValueInt != nullptr ? m_setIniValueInt(handle, key.ToUTF8().GetData(), value) : E_FAIL;
}

PXRESULT CSetstoreProxy::GetIniValueStr(std::int32_t handle, const WString& key, const WString& defaultValue,
                                        WString& value) {
  value = defaultValue;
  if (m_getIniValueStr == nullptr) {
    return E_FAIL;
  }
  // Converted once, outside the lambda, because GetText may run it twice and both calls need the
  // same pointers to stay valid.
  const NString utf8Key = key.ToUTF8();
  const NString utf8Default = defaultValue.ToUTF8();
  return GetText(
      [&](char* buffer, std::int32_t size, std::int32_t* needed) {
        return m_getIniValueStr(handle, utf8Key.GetData(), utf8Default.GetData(), buffer, size, needed);
      },
      value);
}

PXRESULT CSetstoreProxy::SetIniValueStr(std::int32_t handle, const WString& key, const WString& value) {
  return m_setIniValueStr != nullptr
             ? m_setIniValueStr(handle, key.ToUTF8().GetData(), value.ToUTF8().GetData())
             : E_FAIL;
}

PXRESULT CSetstoreProxy::GetKeyCount(std::int32_t handle, const WString& key, std::int32_t& count) {
  count = 0;
  if (m_getKeyCount == nullptr) {
    return E_FAIL;
  }
  std::int32_t read = 0;
  const std::int32_t status = m_getKeyCount(handle, key.ToUTF8().GetData(), &read);
  if (status == 0) {
    count = read;
  }
  return status;
}

PXRESULT CSetstoreProxy::GetKeyNameAt(std::int32_t handle, const WString& key, std::int32_t index, WString& name) {
  // Cleared before key is converted, so name must not be the same object as key. The index goes to
  // the library unchecked.
  name.Clear();
  if (m_getKeyNameAt == nullptr) {
    return E_FAIL;
  }
  const NString utf8Key = key.ToUTF8();
  return GetText(
      [&](char* buffer, std::int32_t size, std::int32_t* needed) {
        return m_getKeyNameAt(handle, utf8Key.GetData(), index, buffer, size, needed);
      },
      name);
}

PXRESULT CSetstoreProxy::GetArrayCount(std::int32_t handle, const WString& key, std::int32_t& count) {
  count = 0;
  if (m_getArrayCount == nullptr) {
    return E_FAIL;
  }
  std::int32_t read = 0;
  const std::int32_t status = m_getArrayCount(handle, key.ToUTF8().GetData(), &read);
  if (status == 0) {
    count = read;
  }
  return status;
}

PXRESULT CSetstoreProxy::SetArrayCount(std::int32_t handle, const WString& key, std::int32_t count) {
  return m_setArrayCount != nullptr ? m_setArrayCount(handle, key.ToUTF8().GetData(), count) : E_FAIL;
}

PXRESULT CSetstoreProxy::GetArrayItemAt(std::int32_t handle, const WString& key, std::int32_t index,
                                        WString& item) {
  // GetText writes item only on success, so clearing it here leaves it empty on every failure.
  item.Clear();
  if (m_getArrayItemAt == nullptr) {
    return E_FAIL;
  }
  const NString utf8Key = key.ToUTF8();
  return GetText(
      [&](char* buffer, std::int32_t size, std::int32_t* needed) {
        return m_getArrayItemAt(handle, utf8Key.GetData(), index, buffer, size, needed);
      },
      item);
}

PXRESULT CSetstoreProxy::SetArrayItemAt(std::int32_t handle, const WString& key, std::int32_t index,
                                        const WString& item) {
  return m_setArrayItemAt != nullptr ? m_setArrayItemAt(handle, key.ToUTF8().GetData(), index,
                                                        item.ToUTF8().GetData())
                                     : E_FAIL;
}

// No count or index is cached here, so after a removal a caller should ask GetArrayCount again
// rather than reuse an earlier count.
PXRESULT CSetstoreProxy::RemoveArrayItemAt(std::int32_t handle, const WString& key, std::int32_t index) {
  return m_removeArrayItemAt != nullptr ? m_removeArrayItemAt(handle, key.ToUTF8().GetData(), index) : E_FAIL;
}

}  // namespace PX
