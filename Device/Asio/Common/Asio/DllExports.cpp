// The entry points through which a host's COM runtime loads this library,
// creates its classes and asks whether it may unload it. Registration is the
// installer's job.

#include <new>

#include "ComClassFactory.h"
#include "ComObjectBase.h"
#include "DllExports.h"

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IClassFactory) {
    return E_NOINTERFACE;
  }
  for (const ComFactoryTemplate& entry : ComFactoryTemplates()) {
    if (*entry.clsid == clsid) {
      auto* factory = new (std::nothrow) ComClassFactory(entry);
      if (factory == nullptr) {
        return E_OUTOFMEMORY;
      }
      factory->AddRef();
      *out = static_cast<IClassFactory*>(factory);
      return S_OK;
    }
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT DllCanUnloadNow() {
  // Also not while a thread of an object that is gone still runs the library's code.
  return ComClassFactory::LockCount() > 0 || ComObjectBase::ObjectCount() != 0 || ComObjectBase::ThreadCount() != 0
             ? S_FALSE
             : S_OK;
}

HRESULT DllRegisterServer() { return S_OK; }
// The same function under the second name.
HRESULT DllUnregisterServer() __attribute__((alias("DllRegisterServer")));
