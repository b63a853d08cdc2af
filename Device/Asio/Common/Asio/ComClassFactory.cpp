#include "ComClassFactory.h"

#include <atomic>

namespace {
std::atomic<LONG> g_lockCount{0};
}

LONG ComClassFactory::LockCount() { return g_lockCount.load(); }

HRESULT ComClassFactory::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IClassFactory) {
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG ComClassFactory::AddRef() { return ++m_referenceCount; }

ULONG ComClassFactory::Release() {
  const ULONG count = --m_referenceCount;
  if (count == 0) {
    delete this;
  }
  return count;
}

HRESULT ComClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  // An aggregated object can only be asked for its own IUnknown.
  if (outer != nullptr && iid != IID_IUnknown) {
    return E_NOINTERFACE;
  }
  HRESULT result = S_OK;
  ComObjectBase* object = m_entry.create(outer, &result);
  if (object == nullptr) {
    return E_OUTOFMEMORY;
  }
  if (FAILED(result)) {
    delete object;
    return result;
  }
  // The extra reference keeps the object alive through the query; a failed
  // query leaves it with none, and the release deletes it.
  object->NonDelegatingAddRef();
  result = object->NonDelegatingQueryInterface(iid, out);
  object->NonDelegatingRelease();
  return result;
}

HRESULT ComClassFactory::LockServer(BOOL lock) {
  if (lock) {
    g_lockCount.fetch_add(1);
  } else {
    g_lockCount.fetch_sub(1);
  }
  return S_OK;
}
