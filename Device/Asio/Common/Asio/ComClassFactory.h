// The class factory of this in-process server and the table of the classes
// it creates.
//
// DllGetClassObject hands a host one ComClassFactory per call for a class of
// the table; the host creates objects through it and releases it. The lock
// count (LockServer) and ComObjectBase's object count together tell
// DllCanUnloadNow whether the library is still in use.
//
// A factory is used by one thread at a time: its reference count is a plain
// integer.
#pragma once

#include <span>

#include "ComObjectBase.h"
#include "Unknwn.h"

// Creates an object of a class, aggregated into `outer` when it is not null.
// Sets *result to a failure code when the object was built but cannot be
// used (the factory then deletes it); returns null when it cannot be
// allocated.
using ComCreateFunction = ComObjectBase* (*)(IUnknown* outer, HRESULT* result);

struct ComFactoryTemplate {
  const char16_t* name;
  const CLSID* clsid;
  ComCreateFunction create;
};

// The classes this server creates.
std::span<const ComFactoryTemplate> ComFactoryTemplates();

class ComClassFactory final : public IClassFactory {
 public:
  explicit ComClassFactory(const ComFactoryTemplate& entry) : m_entry(entry) {}

  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
  HRESULT LockServer(BOOL lock) override;

  // Outstanding LockServer(TRUE) calls in this process.
  static LONG LockCount();

 private:
  ~ComClassFactory() = default;

  ULONG m_referenceCount = 0;
  const ComFactoryTemplate& m_entry;
};
