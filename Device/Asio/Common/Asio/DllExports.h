// The exports of libSonvara.so, looked up by name by the host's COM runtime.
#pragma once

#include "Unknwn.h"

#define SONVARA_EXPORT extern "C" __attribute__((visibility("default")))

// A new factory (one reference) for a class of this library. E_NOINTERFACE
// for an interface other than IUnknown and IClassFactory (checked first),
// CLASS_E_CLASSNOTAVAILABLE for a class id not in the table.
SONVARA_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);
// S_OK when no object lives and no LockServer(TRUE) is outstanding, else S_FALSE.
SONVARA_EXPORT HRESULT DllCanUnloadNow();
// Both do nothing: the installer registers the driver.
SONVARA_EXPORT HRESULT DllRegisterServer();
SONVARA_EXPORT HRESULT DllUnregisterServer();
