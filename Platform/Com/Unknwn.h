// The component object model's two base interfaces, as an in-process server
// implements them and a host calls them: IUnknown (interface lookup and
// reference counting) and IClassFactory (creation of a class's objects).
//
// Interfaces are abstract classes without data and without a virtual
// destructor; their operations take the vtable slots in declaration order, so
// an interface pointer can be handed across a shared-library boundary and
// called through its slots. Reference counts are returned as ULONG (32-bit).
//
//   IClassFactory* factory = nullptr;
//   if (SUCCEEDED(DllGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
//     IUnknown* object = nullptr;
//     factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object));
//     factory->Release();
//     ...
//     object->Release();
//   }
#pragma once

#include "Guid.h"
#include "HResult.h"
#include "WinTypes.h"

// {00000000-0000-0000-C000-000000000046}
TESSARO_DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
// {00000001-0000-0000-C000-000000000046}
TESSARO_DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

class IUnknown {
 public:
  // S_OK and one reference on *object for an interface the object has;
  // E_NOINTERFACE (and *object null) otherwise; E_POINTER for a null object.
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  // The new count; meant for diagnostics only.
  virtual ULONG AddRef() = 0;
  // The new count; the object is gone once it reaches 0.
  virtual ULONG Release() = 0;

 protected:
  IUnknown() = default;
  IUnknown(const IUnknown&) = default;
  IUnknown& operator=(const IUnknown&) = default;
  ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

class IClassFactory : public IUnknown {
 public:
  // A new object of the factory's class. With an outer (controlling)
  // IUnknown the object is aggregated into it and only IID_IUnknown may be
  // asked for.
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  // Keeps the server loaded (lock true) until the matching unlock (false).
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// The entry points of an in-process server, looked up by name in the loaded
// library. Signatures only: each server defines its own.
using DllGetClassObjectFunction = HRESULT(REFCLSID clsid, REFIID iid, void** object);
using DllCanUnloadNowFunction = HRESULT();
using DllRegisterServerFunction = HRESULT();
using DllUnregisterServerFunction = HRESULT();
