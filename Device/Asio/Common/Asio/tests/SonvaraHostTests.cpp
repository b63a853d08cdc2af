// libSonvara.so as a host loads it: through dlopen and its exports only.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Asio.h"
#include "AsioIds.h"
#include "LibLoaderApi.h"
#include "RegistryHive.h"
#include "Unknwn.h"
#include "Win32Test.h"

namespace {

// {00000000-0000-0000-0000-000000000001}
TESSARO_DEFINE_GUID(kOtherId, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01);

// Loads the library for each test and looks up its two main entry points, then asks at the end
// whether it could be unloaded. A test therefore has to release each object and undo each server
// lock it took, or its teardown fails.
class SonvaraHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests share the process's registry, so it is emptied before the library can look at it.
    Registry::Reset();
    // RTLD_NOW makes an unresolved symbol fail here rather than at its first call; RTLD_LOCAL
    // keeps the library's symbols out of the lookup of libraries loaded later.
    m_library = dlopen(SONVARA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_library, nullptr) << dlerror();
    getClassObject = Export<DllGetClassObjectFunction>("DllGetClassObject");
    canUnloadNow = Export<DllCanUnloadNowFunction>("DllCanUnloadNow");
    ASSERT_NE(getClassObject, nullptr);
    ASSERT_NE(canUnloadNow, nullptr);
  }

  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when there may be no library to ask.
    if (m_library != nullptr) {
      // Has to come before dlclose, since the function's code lives in the library.
      EXPECT_EQ(canUnloadNow(), S_OK) << "an object or a server lock was left behind";
      dlclose(m_library);
    }
  }

  // Gives null for a name the library does not export. Export<void> serves where only the presence
  // of a name matters.
  template <typename Function>
  Function* Export(const char* name) {
    return reinterpret_cast<Function*>(dlsym(m_library, name));
  }

  // The caller owns the one reference of the factory returned and has to release it; null after a
  // failure, which is also reported.
  IClassFactory* Factory() {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(getClassObject(CLSID_PellamAsio, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    return factory;
  }

  // A driver created through a factory, as a host creates it.
  IASIO* CreateDriver() {
    IClassFactory* factory = Factory();
    if (factory == nullptr) {
      return nullptr;
    }
    IASIO* driver = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IPellamAsio, reinterpret_cast<void**>(&driver)), S_OK);
    // The driver does not need its factory any more, so only the driver's reference is left to the
    // caller.
    factory->Release();
    return driver;
  }

  // Both pointers are valid only until TearDown closes the library.
  DllGetClassObjectFunction* getClassObject = nullptr;
  DllCanUnloadNowFunction* canUnloadNow = nullptr;

 private:
  void* m_library = nullptr;
};

// An outer object that counts what its aggregated driver forwards to it.
class CountingOuter final : public IUnknown {
 public:
  // Refuses each interface, IUnknown too, and so hands out no reference that a test would have to
  // release.
  HRESULT QueryInterface(REFIID, void** out) override {
    ++queries;
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references; }
  // Does not delete the object at zero, because it lives on the test's stack.
  ULONG Release() override { return --references; }

  int queries = 0;
  // Starts with the reference of the test itself.
  ULONG references = 1;
};

TEST_F(SonvaraHost, ExportsTheServerEntryPointsAndNothingOfItsOwnCode) {
  for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"}) {
    EXPECT_NE(Export<void>(name), nullptr) << name;
  }
  // The mangled names of AsioComObject::Discover() and ComObjectBase::ObjectCount(); they have to
  // follow a rename of either function.
  for (const char* name : {"_ZN13AsioComObject7DiscoverEv", "_ZN13ComObjectBase11ObjectCountEv"}) {
    EXPECT_EQ(Export<void>(name), nullptr) << name << " is visible to the host";
  }
}

TEST_F(SonvaraHost, RegistrationDoesNothing) {
  auto* registerServer = Export<DllRegisterServerFunction>("DllRegisterServer");
  auto* unregisterServer = Export<DllUnregisterServerFunction>("DllUnregisterServer");
  EXPECT_EQ(registerServer(), S_OK);
  EXPECT_EQ(unregisterServer(), S_OK);
  EXPECT_EQ(registerServer, unregisterServer) << "one function behind both names";
  EXPECT_EQ(Win32Test::OpenRegistryKeys(), 0);
  Registry::KeyId key = 0;
  // SetUp emptied the registry, so a class key found here would have been written by the calls
  // above.
  EXPECT_NE(Registry::OpenKey(Registry::Root(), u"Machine\\Software\\Classes\\CLSID", &key), Registry::Status::Ok);
}

TEST_F(SonvaraHost, GetClassObjectAnswersOnlyItsClassAndTheFactoryInterfaces) {
  struct Case {
    const char* what;
    // References, so a row may only name GUIDs that outlive the table, as the constants do.
    const GUID& clsid;
    const GUID& iid;
    HRESULT expected;
  };
  const Case cases[] = {
      {"factory of the driver class", CLSID_PellamAsio, IID_IClassFactory, S_OK},
      {"IUnknown of the factory", CLSID_PellamAsio, IID_IUnknown, S_OK},
      {"another class", kOtherId, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
      {"the driver interface instead of a factory", CLSID_PellamAsio, IID_IPellamAsio, E_NOINTERFACE},
      {"another interface is refused before the class is looked at", kOtherId, kOtherId, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    // A non-null start value: finding null after a refusal proves that the call cleared it.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(getClassObject(c.clsid, c.iid, &out), c.expected) << c.what;
    if (c.expected == S_OK) {
      ASSERT_NE(out, nullptr) << c.what;
      // Zero shows that the successful call left exactly one reference, and it also frees the
      // factory before the next row.
      EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 0u) << c.what << ": the factory has one reference";
    } else {
      EXPECT_EQ(out, nullptr) << c.what;
    }
  }
  // Class and interface are both right here, so the null out pointer alone causes the error.
  EXPECT_EQ(getClassObject(CLSID_PellamAsio, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(SonvaraHost, FactoryHandsOutItsTwoInterfacesOnly) {
  IClassFactory* factory = Factory();
  ASSERT_NE(factory, nullptr);
  void* out = nullptr;
  ASSERT_EQ(factory->QueryInterface(IID_IUnknown, &out), S_OK);
  // Both interfaces share one pointer and one count: the query made it 2, so the release below
  // returns 1.
  EXPECT_EQ(out, factory);
  EXPECT_EQ(factory->Release(), 1u);
  out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(factory->QueryInterface(IID_IPellamAsio, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
  // Reaching zero here also proves that the refused calls above took no reference.
  EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(SonvaraHost, CreatesTheDriverByClassIdWithOneReference) {
  IClassFactory* factory = Factory();
  ASSERT_NE(factory, nullptr);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  // The factory goes first; the driver object must live on without it.
  EXPECT_EQ(factory->Release(), 0u);
  ASSERT_NE(unknown, nullptr);

  IASIO* driver = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IPellamAsio, reinterpret_cast<void**>(&driver)), S_OK);
  EXPECT_EQ(driver->AddRef(), 3u) << "the query raised the count to 2";
  EXPECT_EQ(driver->Release(), 2u);
  void* other = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(driver->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(canUnloadNow(), S_FALSE) << "a driver object lives";
  // Both pointers count on the same object: of the two references left, this gives back the first,
  // and the driver pointer holds the last.
  EXPECT_EQ(unknown->Release(), 1u);
  EXPECT_EQ(driver->Release(), 0u);
  EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(SonvaraHost, CreatesTheDriverInterfaceDirectly) {
  IASIO* driver = CreateDriver();
  ASSERT_NE(driver, nullptr);
  // Asking for the driver interface at creation must leave one reference too, with none kept from
  // the construction.
  EXPECT_EQ(driver->Release(), 0u);
}

TEST_F(SonvaraHost, RefusesAnInterfaceTheDriverLacksAndLeavesNothingAlive) {
  IClassFactory* factory = Factory();
  ASSERT_NE(factory, nullptr);
  void* out = reinterpret_cast<void*>(0x1);
  // The driver has no class factory interface, so the query made for the caller fails after the
  // object exists, and the object has to go with it.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  factory->Release();
  EXPECT_EQ(canUnloadNow(), S_OK) << "the failed query destroyed the new object";
}

TEST_F(SonvaraHost, AnAggregatedDriverIsAskedOnlyForItsUnknownAndForwardsToTheOuter) {
  IClassFactory* factory = Factory();
  ASSERT_NE(factory, nullptr);
  CountingOuter outer;
  void* out = reinterpret_cast<void*>(0x1);
  // COM lets an outer object ask only for IUnknown at creation, since it needs the inner object's
  // own, non-forwarding one.
  EXPECT_EQ(factory->CreateInstance(&outer, IID_IPellamAsio, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // The factory is still held at this point, so a live factory alone does not keep the library
  // loaded.
  EXPECT_EQ(canUnloadNow(), S_OK) << "nothing was created";

  IUnknown* inner = nullptr;
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  factory->Release();
  // The outer object hands out the driver interface it gets from the inner one.
  IASIO* driver = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IPellamAsio, reinterpret_cast<void**>(&driver)), S_OK);
  // 1 for the test and 1 for the driver interface.
  EXPECT_EQ(outer.references, 2u) << "the driver interface's AddRef went to the outer object";
  void* ignored = nullptr;
  // Goes to the outer object, which counts the query and refuses it, so there is nothing to
  // release.
  driver->QueryInterface(IID_IUnknown, &ignored);
  EXPECT_EQ(outer.queries, 1);
  driver->Release();
  EXPECT_EQ(outer.references, 1u);
  // The inner unknown keeps its own count. The driver interface's reference went to the outer
  // object, so this one release ends the driver.
  EXPECT_EQ(inner->Release(), 0u);
}

TEST_F(SonvaraHost, ServerLocksKeepTheLibraryLoaded) {
  IClassFactory* factory = Factory();
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  factory->Release();
  EXPECT_EQ(canUnloadNow(), S_FALSE);
  // The lock outlives the factory that took it, and a factory fetched later can undo it.
  factory = Factory();
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  factory->Release();
  EXPECT_EQ(canUnloadNow(), S_OK);
}

// The driver raises its buffer-switch thread through the machine's avrt.dll,
// which the loader looks for beside the Win32 library: a host built with the
// driver finds it there, the real one, not a test's stand-in.
TEST_F(SonvaraHost, FindsTheMultimediaSchedulerWhereTheDriverLoadsIt) {
  HMODULE avrt = LoadLibraryA("avrt.dll");
  ASSERT_NE(avrt, nullptr) << "avrt.dll was not built with the driver: its buffer-switch thread would miss the Pro Audio task";
  for (const char* name : {"AvSetMmThreadCharacteristicsA", "AvSetMmThreadPriority", "AvRevertMmThreadCharacteristics"}) {
    // Looked up by name, so a library that loads but lacks one of the functions fails as well.
    EXPECT_NE(GetProcAddress(avrt, name), nullptr) << name;
  }
  FreeLibrary(avrt);
}

TEST_F(SonvaraHost, ADriverWithoutHardwareIsCreatedAndItsInitFails) {
  IASIO* driver = CreateDriver();
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->init(nullptr), ASIOFalse);
  char message[128];
  // Without zeros in the buffer, the comparison below also fails if the driver leaves out the
  // terminating null.
  std::memset(message, 'x', sizeof(message));
  driver->getErrorMessage(message);
  EXPECT_STREQ(message, "No hardware found or already in use!");
  // Starting at -1 shows that the zeros come from the call, which succeeds even after the failed
  // init.
  AsioLong inputs = -1;
  AsioLong outputs = -1;
  EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
  EXPECT_EQ(inputs, 0);
  EXPECT_EQ(outputs, 0);
  driver->Release();
}

}  // namespace
