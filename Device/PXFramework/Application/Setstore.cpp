/*
 * Hands settings calls on to a CSetstoreProxy that the object owns alone: arguments go down
 * unchanged, and the proxy's result comes back as it is. No handle, key or index is checked and no
 * lock is taken at this level, so those rules belong in the proxy.
 */
#include "Application/Setstore.h"

#include "Application/SetstoreProxy.h"

namespace PX {

// The proxy is created here and not replaced by the methods below, which is why they use m_proxy
// without a null test.
LSetstore::LSetstore() : m_proxy(std::make_unique<CSetstoreProxy>()) {}

// Defined where SetstoreProxy.h is included, because unique_ptr needs the complete CSetstoreProxy
// to delete it; defaulting this where the type is only forward declared would not compile.
LSetstore::~LSetstore() = default;

PXRESULT LSetstore::Load(const WString& folder) { return m_proxy->Load(folder); }

PXRESULT LSetstore::Unload() { return m_proxy->Unload(); }

PXRESULT LSetstore::OpenIniFile(const WString& path, const WString& version, const WString& product,
                                std::int32_t& handle) {
  return m_proxy->OpenIniFile(path, version, product, handle);
}

PXRESULT LSetstore::WriteIniFile(std::int32_t handle) { return m_proxy->WriteIniFile(handle); }

// The answer is a plain bool, so a caller gets no PXRESULT to tell a failed lookup from a missing
// node.
bool LSetstore::DoesNodeExist(std::int32_t handle, const WString& key) {
  return m_proxy->DoesNodeExist(handle, key);
}

// Does not call WriteIniFile itself; flag reaches the proxy uninterpreted.
PXRESULT LSetstore::CloseIniFile(std::int32_t handle, std::int32_t flag) {
  return m_proxy->CloseIniFile(handle, flag);
}

// The default is not applied here: the proxy receives it and is the one to fill value.
PXRESULT LSetstore::GetIniValueInt(std::int32_t handle, const WString& key, std::int32_t defaultValue,
                                   std::int32_t& value) {
  return m_proxy->GetIniValueInt(handle, key, defaultValue, value);
}

PXRESULT LSetstore::SetIniValueInt(std::int32_t handle, const WString& key, std::int32_t value) {
  return m_proxy->SetIniValueInt(handle, key, value);
}

PXRESULT LSetstore::GetIniValueStr(std::int32_t handle, const WString& key, const WString& defaultValue,
                                   WString& value) {
  return m_proxy->GetIniValueStr(handle, key, defaultValue, value);
}

PXRESULT LSetstore::SetIniValueStr(std::int32_t handle, const WString& key, const WString& value) {
  return m_proxy->SetIniValueStr(handle, key, value);
}

PXRESULT LSetstore::GetKeyCount(std::int32_t handle, const WString& key, std::int32_t& count) {
  return m_proxy->GetKeyCount(handle, key, count);
}

PXRESULT LSetstore::GetKeyNameAt(std::int32_t handle, const WString& key, std::int32_t index, WString& name) {
  return m_proxy->GetKeyNameAt(handle, key, index, name);
}

PXRESULT LSetstore::GetArrayCount(std::int32_t handle, const WString& key, std::int32_t& count) {
  return m_proxy->GetArrayCount(handle, key, count);
}

PXRESULT LSetstore::SetArrayCount(std::int32_t handle, const WString& key, std::int32_t count) {
  return m_proxy->SetArrayCount(handle, key, count);
}

PXRESULT LSetstore::GetArrayItemAt(std::int32_t handle, const WString& key, std::int32_t index, WString& item) {
  return m_proxy->GetArrayItemAt(handle, key, index, item);
}

PXRESULT LSetstore::SetArrayItemAt(std::int32_t handle, const WString& key, std::int32_t index,
                                   const WString& item) {
  return m_proxy->SetArrayItemAt(handle, key, index, item);
}

// An index of -1, for instance, would reach the proxy as -1.
PXRESULT LSetstore::RemoveArrayItemAt(std::int32_t handle, const WString& key, std::int32_t index) {
  return m_proxy->RemoveArrayItemAt(handle, key, index);
}

}  // namespace PX
