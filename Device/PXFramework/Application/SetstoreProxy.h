// The binding of the settings library, Setstore.dll: its module handle, its
// fifteen entry points and the conversions between the framework's wide
// strings and the library's UTF-8. LSetstore (Setstore.h) is its only user.
//
// The library's calls are cdecl; texts are zero-terminated UTF-8, handles,
// counts, indexes and sizes 32-bit, and every call answers a 32-bit status
// (0 for success) except "DoesNodeExist", which answers non-zero for yes.
//
// The text getters ("GetIniValueStr", "GetKeyNameAt", "GetArrayItemAt") are
// called with a buffer of 1024 bytes; when the library answers -2 with the
// size it needs, they are called once more with a buffer of that size. The
// text is taken only from a call that answers 0, and only up to its NUL
// within the buffer; so a value that grew between the two calls (the second
// call answers -2 again) leaves the out text at its default and returns -2,
// and a text without its NUL within the buffer is refused with E_FAIL
// rather than read past the buffer or cut short. A needed size that is not
// positive or over kMaxTextBytes returns the -2 unchanged without a second
// call.
//
// Threads: as LSetstore.
#pragma once

#include <cstdint>

#include "Application/Setstore.h"
#include "WinDef.h"

namespace PX {

class CSetstoreProxy : public ISetstore {
 public:
  // The library's answer for a buffer that is too small.
  static constexpr std::int32_t kBufferTooSmall = -2;
  // The size of the first buffer of a text getter.
  static constexpr std::int32_t kFirstBufferBytes = 1024;
  // The largest buffer a second call may ask for.
  static constexpr std::int32_t kMaxTextBytes = 16 << 20;

  using OpenIniFileProc = std::int32_t (*)(const char* path, const char* version, const char* product,
                                           std::int32_t* handle);
  using WriteIniFileProc = std::int32_t (*)(std::int32_t handle);
  using CloseIniFileProc = std::int32_t (*)(std::int32_t handle, std::int32_t flag);
  using DoesNodeExistProc = std::int32_t (*)(std::int32_t handle, const char* key);
  using GetIniValueIntProc = std::int32_t (*)(std::int32_t handle, const char* key, std::int32_t defaultValue,
                                              std::int32_t* value);
  using SetIniValueIntProc = std::int32_t (*)(std::int32_t handle, const char* key, std::int32_t value);
  using GetIniValueStrProc = std::int32_t (*)(std::int32_t handle, const char* key, const char* defaultValue,
                                              char* buffer, std::int32_t size, std::int32_t* needed);
  using SetIniValueStrProc = std::int32_t (*)(std::int32_t handle, const char* key, const char* value);
  using GetCountProc = std::int32_t (*)(std::int32_t handle, const char* key, std::int32_t* count);
  using GetTextAtProc = std::int32_t (*)(std::int32_t handle, const char* key, std::int32_t index, char* buffer,
                                         std::int32_t size, std::int32_t* needed);
  using SetArrayCountProc = std::int32_t (*)(std::int32_t handle, const char* key, std::int32_t count);
  using SetArrayItemAtProc = std::int32_t (*)(std::int32_t handle, const char* key, std::int32_t index,
                                              const char* value);
  using RemoveArrayItemAtProc = std::int32_t (*)(std::int32_t handle, const char* key, std::int32_t index);

  CSetstoreProxy() = default;
  CSetstoreProxy(const CSetstoreProxy&) = delete;
  CSetstoreProxy& operator=(const CSetstoreProxy&) = delete;
  // Unloads the library when it is loaded.
  virtual ~CSetstoreProxy();

  PXRESULT Load(const WString& folder) override;
  PXRESULT Unload() override;
  PXRESULT OpenIniFile(const WString& path, const WString& version, const WString& product,
                       std::int32_t& handle) override;
  PXRESULT WriteIniFile(std::int32_t handle) override;
  bool DoesNodeExist(std::int32_t handle, const WString& key) override;
  PXRESULT CloseIniFile(std::int32_t handle, std::int32_t flag) override;
  PXRESULT GetIniValueInt(std::int32_t handle, const WString& key, std::int32_t defaultValue,
                          std::int32_t& value) override;
  PXRESULT SetIniValueInt(std::int32_t handle, const WString& key, std::int32_t value) override;
  PXRESULT GetIniValueStr(std::int32_t handle, const WString& key, const WString& defaultValue,
                          WString& value) override;
  PXRESULT SetIniValueStr(std::int32_t handle, const WString& key, const WString& value) override;
  PXRESULT GetKeyCount(std::int32_t handle, const WString& key, std::int32_t& count) override;
  PXRESULT GetKeyNameAt(std::int32_t handle, const WString& key, std::int32_t index, WString& name) override;
  PXRESULT GetArrayCount(std::int32_t handle, const WString& key, std::int32_t& count) override;
  PXRESULT SetArrayCount(std::int32_t handle, const WString& key, std::int32_t count) override;
  PXRESULT GetArrayItemAt(std::int32_t handle, const WString& key, std::int32_t index, WString& item) override;
  PXRESULT SetArrayItemAt(std::int32_t handle, const WString& key, std::int32_t index,
                          const WString& item) override;
  PXRESULT RemoveArrayItemAt(std::int32_t handle, const WString& key, std::int32_t index) override;

 private:
  // The entry points in the order they are bound, then the module.
  OpenIniFileProc m_openIniFile = nullptr;
  WriteIniFileProc m_writeIniFile = nullptr;
  CloseIniFileProc m_closeIniFile = nullptr;
  DoesNodeExistProc m_doesNodeExist = nullptr;
  GetIniValueIntProc m_getIniValueInt = nullptr;
  SetIniValueIntProc m_setIniValueInt = nullptr;
  GetIniValueStrProc m_getIniValueStr = nullptr;
  SetIniValueStrProc m_setIniValueStr = nullptr;
  GetCountProc m_getKeyCount = nullptr;
  GetTextAtProc m_getKeyNameAt = nullptr;
  GetCountProc m_getArrayCount = nullptr;
  SetArrayCountProc m_setArrayCount = nullptr;
  GetTextAtProc m_getArrayItemAt = nullptr;
  SetArrayItemAtProc m_setArrayItemAt = nullptr;
  RemoveArrayItemAtProc m_removeArrayItemAt = nullptr;
  HMODULE m_module = nullptr;
};

}  // namespace PX
