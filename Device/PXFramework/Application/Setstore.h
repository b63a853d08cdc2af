// The framework's settings files: ISetstore and its object LSetstore.
//
// The program keeps its settings (the renderer type, the current skin ...) in
// ini files through the maker's settings library, Setstore.dll, loaded at
// run time. LSetstore forwards every operation to a CSetstoreProxy
// (SetstoreProxy.h), which binds the library and converts between the
// framework's wide strings and the library's UTF-8.
//
// Soft failure: when the library or one of its entry points is missing, the
// operations that need it answer E_FAIL (DoesNodeExist: false). Each
// operation with an out value writes its default (or empty, or 0) there
// first, so a caller that reads the out value whatever the result keeps
// working with defaults:
//
//   RCPtr<LSetstore> settings = new LSetstore;
//   settings->Load(WString());                      // the system's search order
//   std::int32_t file = 0;
//   settings->OpenIniFile(path, WString(u"1_0_0"), product, file);
//   std::int32_t renderer = 1;
//   settings->GetIniValueInt(file, WString(u"RendererType"), 1, renderer);   // 1 without a library
//
// Every other result is the library's own status, unchanged: 0 for success,
// a negative status for failure (-2 never comes back from the text getters
// unless the library contradicts itself, see SetstoreProxy.h).
//
// Handles of open files belong to the library; callers keep them and pass
// them back. Keys name nodes as the library reads them ("Section\Name").
//
// Threads: the user-interface thread only; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <memory>

#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

class CSetstoreProxy;

class ISetstore {
 public:
  // Loads folder + "\" (unless the folder is empty or ends with one) +
  // "Setstore.dll" and binds its fifteen entry points: 0 when all were
  // found; E_FAIL when the library did not load, or when an entry point is
  // missing (the library stays loaded and the others work); 1 when a library
  // was loaded already.
  virtual PXRESULT Load(const WString& folder) = 0;
  // 1 when nothing is loaded; else frees the library and forgets every entry
  // point: 0, or E_FAIL when freeing failed.
  virtual PXRESULT Unload() = 0;

  virtual PXRESULT OpenIniFile(const WString& path, const WString& version, const WString& product,
                               std::int32_t& handle) = 0;
  virtual PXRESULT WriteIniFile(std::int32_t handle) = 0;
  virtual bool DoesNodeExist(std::int32_t handle, const WString& key) = 0;
  virtual PXRESULT CloseIniFile(std::int32_t handle, std::int32_t flag) = 0;
  virtual PXRESULT GetIniValueInt(std::int32_t handle, const WString& key, std::int32_t defaultValue,
                                  std::int32_t& value) = 0;
  virtual PXRESULT SetIniValueInt(std::int32_t handle, const WString& key, std::int32_t value) = 0;
  virtual PXRESULT GetIniValueStr(std::int32_t handle, const WString& key, const WString& defaultValue,
                                  WString& value) = 0;
  virtual PXRESULT SetIniValueStr(std::int32_t handle, const WString& key, const WString& value) = 0;
  virtual PXRESULT GetKeyCount(std::int32_t handle, const WString& key, std::int32_t& count) = 0;
  virtual PXRESULT GetKeyNameAt(std::int32_t handle, const WString& key, std::int32_t index, WString& name) = 0;
  virtual PXRESULT GetArrayCount(std::int32_t handle, const WString& key, std::int32_t& count) = 0;
  virtual PXRESULT SetArrayCount(std::int32_t handle, const WString& key, std::int32_t count) = 0;
  virtual PXRESULT GetArrayItemAt(std::int32_t handle, const WString& key, std::int32_t index, WString& item) = 0;
  virtual PXRESULT SetArrayItemAt(std::int32_t handle, const WString& key, std::int32_t index,
                                  const WString& item) = 0;
  virtual PXRESULT RemoveArrayItemAt(std::int32_t handle, const WString& key, std::int32_t index) = 0;

 protected:
  ~ISetstore() = default;
};

// The framework's settings object: one per application, made when the
// application object is built. Owns its proxy; the library is unloaded when
// the object goes.
class LSetstore : public ISetstore, public virtual LRefCountedObject {
 public:
  LSetstore();
  ~LSetstore() override;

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
  std::unique_ptr<CSetstoreProxy> m_proxy;
};

}  // namespace PX
