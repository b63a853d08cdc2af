/*
 * Checks ParlinkInterface, which binds to a library at run time and forwards calls to its exports,
 * and the two ways of finding that library's path. Install registers a set of fake exports as a
 * module under a path; a binder created on that path then calls them, and each records its name in
 * the fixture's FakeLibrary. Tests compare that record, in order, with the expected export names,
 * including the release and unload when a binder is destroyed. The path tests write registry
 * values and look at the path that results.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ParlinkInterface.h"
#include "RegistryHive.h"
#include "Win32Test.h"
#include "Windows.h"

namespace PX {
namespace {

// A library in place of the service's: every export records its call and
// answers what the test set for it.
struct FakeLibrary {
  std::vector<std::string> calls;
  std::map<std::string, std::int32_t> results;
  std::vector<std::uint8_t> lastList;  // the list bytes of the last request
  std::int32_t lastType = -1;          // its Variant type

  // An export answers 0 unless the test set a result for it. The count check keeps the lookup from
  // adding entries for names that were not set.
  std::int32_t Call(const char* name) {
    calls.emplace_back(name);
    return results.count(name) != 0 ? results[name] : 0;
  }
  // Copies the bytes out during the call, since the list belongs to the caller and may be gone
  // when the test looks.
  void Keep(const Variant* list) {
    std::uint32_t size = 0;
    const auto* data = static_cast<const std::uint8_t*>(list->GetData(size));
    lastList.assign(data, data + size);
    lastType = list->GetType();
  }
};

// The exports are plain functions with no context argument, so they reach the running test's
// record through this pointer. It has to be set for as long as a binder lives, as destroying one
// calls PLNK_ReleaseAll.
FakeLibrary* g_fake = nullptr;

std::int32_t FindDevices(const GUID*, std::uint32_t, Variant* devices) {
  devices->SetInt32(1);
  return g_fake->Call("PLNK_FindDevices");
}
std::int32_t FindRemoteDevices(const GUID*, std::uint32_t, Variant*, bool) {
  return g_fake->Call("PLNK_FindRemoteDevices");
}
std::int32_t ConnectDevice(const Variant*, PLNK_ValuesCallback, void*) { return g_fake->Call("PLNK_ConnectDevice"); }
std::int32_t RequestParamRanges(const Variant*, const ParamRanges* ranges) {
  g_fake->Keep(ranges);
  return g_fake->Call("PLNK_RequestParamRanges");
}
std::int32_t RequestParamValues(const Variant*, const ParamDescriptors* descriptors) {
  g_fake->Keep(descriptors);
  return g_fake->Call("PLNK_RequestParamValues");
}
std::int32_t GetParamRanges(const Variant*, const ParamRanges*, ParamValues*) {
  return g_fake->Call("PLNK_GetParamRanges");
}
std::int32_t GetParamValues(const Variant*, const ParamDescriptors*, ParamValues*) {
  return g_fake->Call("PLNK_GetParamValues");
}
std::int32_t GetParamValue(const Variant*, const ParamDescriptor*, Variant*) { return g_fake->Call("PLNK_GetParamValue"); }
std::int32_t SetParamValue(const Variant*, const ParamDescriptor*, const Variant*) {
  return g_fake->Call("PLNK_SetParamValue");
}
std::int32_t SetParamValues(const Variant*, const ParamValues*) { return g_fake->Call("PLNK_SetParamValues"); }
std::int32_t DisconnectDevice(const Variant*) { return g_fake->Call("PLNK_DisconnectDevice"); }
std::int32_t IsDeviceConnected(const Variant*) { return g_fake->Call("PLNK_IsDeviceConnected"); }
std::int32_t GetDeviceInfo(const Variant*, DeviceInfo*) { return g_fake->Call("PLNK_GetDeviceInfo"); }
std::int32_t ReleaseAll() { return g_fake->Call("PLNK_ReleaseAll"); }

// Install works on a copy of this table, so leaving names out for one test does not affect the
// next.
const std::map<std::string, void*> kExports = {
    {"PLNK_FindDevices", reinterpret_cast<void*>(&FindDevices)},
    {"PLNK_FindRemoteDevices", reinterpret_cast<void*>(&FindRemoteDevices)},
    {"PLNK_ConnectDevice", reinterpret_cast<void*>(&ConnectDevice)},
    {"PLNK_RequestParamRanges", reinterpret_cast<void*>(&RequestParamRanges)},
    {"PLNK_RequestParamValues", reinterpret_cast<void*>(&RequestParamValues)},
    {"PLNK_GetParamRanges", reinterpret_cast<void*>(&GetParamRanges)},
    {"PLNK_GetParamValues", reinterpret_cast<void*>(&GetParamValues)},
    {"PLNK_GetParamValue", reinterpret_cast<void*>(&GetParamValue)},
    {"PLNK_SetParamValue", reinterpret_cast<void*>(&SetParamValue)},
    {"PLNK_SetParamValues", reinterpret_cast<void*>(&SetParamValues)},
    {"PLNK_DisconnectDevice", reinterpret_cast<void*>(&DisconnectDevice)},
    {"PLNK_IsDeviceConnected", reinterpret_cast<void*>(&IsDeviceConnected)},
    {"PLNK_GetDeviceInfo", reinterpret_cast<void*>(&GetDeviceInfo)},
    {"PLNK_ReleaseAll", reinterpret_cast<void*>(&ReleaseAll)},
};

// Equals the folder and file name that the registry tests write, joined by a backslash.
constexpr char16_t kLibraryPath[] = u"\\opt\\halvex\\Parlink.dll";

// Every operation once, in the order of kOperationExports; their results
// (IsDeviceConnected as 0 or -1).
std::vector<std::int32_t> CallEveryOperation(ParlinkInterface& binder) {
  Variant device, out;
  device.SetString("SIM:TESSARO:0");
  const ParamDescriptor descriptor(4);
  ParamDescriptors descriptors;
  ParamRanges ranges;
  ParamValues values;
  DeviceInfo info{};
  // A braced list is evaluated left to right, unlike function arguments, so the calls are made in
  // the order written and result i belongs to export i.
  return {
      binder.FindDevices(nullptr, 0, &out),
      binder.FindRemoteDevices(nullptr, 0, &out, true),
      binder.ConnectDevice(&device, nullptr, nullptr),
      binder.RequestParamRanges(&device, &ranges),
      binder.RequestParamValues(&device, &descriptors),
      binder.GetParamRanges(&device, &ranges, &values),
      binder.GetParamValues(&device, &descriptors, &values),
      binder.GetParamValue(&device, &descriptor, &out),
      binder.SetParamValue(&device, &descriptor, &out),
      binder.SetParamValues(&device, &values),
      binder.DisconnectDevice(&device),
      binder.IsDeviceConnected(&device) ? 0 : -1,
      binder.GetDeviceInfo(&device, &info),
  };
}

// Must keep the order of CallEveryOperation, because the tests use one index for both.
// PLNK_ReleaseAll is absent since no operation calls it; it belongs to the binder's destruction.
const std::vector<std::string> kOperationExports = {
    "PLNK_FindDevices",   "PLNK_FindRemoteDevices", "PLNK_ConnectDevice",    "PLNK_RequestParamRanges",
    "PLNK_RequestParamValues", "PLNK_GetParamRanges", "PLNK_GetParamValues", "PLNK_GetParamValue",
    "PLNK_SetParamValue", "PLNK_SetParamValues",    "PLNK_DisconnectDevice", "PLNK_IsDeviceConnected",
    "PLNK_GetDeviceInfo"};

class ParlinkInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake;
    // An emptied registry means that no service key is left over from an earlier test.
    Registry::Reset();
  }
  void TearDown() override {
    // Only this path is removed here; a test that installs a module elsewhere has to remove it
    // itself. The binders are locals of the test bodies and so are gone by now.
    Win32Test::RemoveTestModule(kLibraryPath);
    g_fake = nullptr;
  }

  // The fake library at path, with every export but the ones left out.
  void Install(const std::u16string& path, const std::vector<std::string>& leftOut = {}) {
    // Unloading goes into the same record as the exports, which lets a test check that the release
    // comes before it.
    Win32Test::TestModule module{kExports, [this] { fake.calls.emplace_back("unload"); }};
    for (const std::string& name : leftOut) module.exports.erase(name);
    Win32Test::AddTestModule(path, module);
  }

  FakeLibrary fake;
};

TEST_F(ParlinkInterfaceTest, WithoutTheLibraryEveryOperationAnswersMinusOne) {
  ParlinkInterface binder(u"\\no\\such\\Parlink.dll");
  EXPECT_FALSE(binder.IsBound());
  Variant devices;
  // A known text in the output shows that a failed search leaves it alone.
  devices.SetString("untouched");
  EXPECT_EQ(binder.FindDevices(nullptr, 0, &devices), -1);
  EXPECT_STREQ(devices.GetString(), "untouched");
  for (std::int32_t result : CallEveryOperation(binder)) EXPECT_EQ(result, -1);
}

TEST_F(ParlinkInterfaceTest, ForwardsEachOperationToItsExport) {
  Install(kLibraryPath);
  {
    ParlinkInterface binder(kLibraryPath);
    ASSERT_TRUE(binder.IsBound());
    for (std::int32_t result : CallEveryOperation(binder)) EXPECT_EQ(result, 0);
    EXPECT_EQ(fake.calls, kOperationExports);

    // Results come back unchanged; connected means exactly 0.
    const Variant device;
    // Any value other than 0 would do here: the point is that the binder hands it on rather than
    // turning it into its own -1. The null list is handed on too, since the export is still
    // reached.
    fake.results["PLNK_SetParamValues"] = -7;
    EXPECT_EQ(binder.SetParamValues(&device, nullptr), -7);
    // A positive result would count as success under a test for negative values, but not for this
    // operation.
    fake.results["PLNK_IsDeviceConnected"] = 1;
    EXPECT_FALSE(binder.IsDeviceConnected(&device));
    // Cleared just before the scope ends, so that what follows in the record comes from the
    // destructor alone.
    fake.calls.clear();
  }
  // ReleaseAll once, before the library goes.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"PLNK_ReleaseAll", "unload"}));
  EXPECT_EQ(Win32Test::LoadedModuleCount(kLibraryPath), 0);
}

// One export missing at a time: that operation answers -1 and calls nothing;
// the others still reach the library.
TEST_F(ParlinkInterfaceTest, AMissingExportAnswersMinusOne) {
  for (std::size_t missing = 0; missing < kOperationExports.size(); ++missing) {
    SCOPED_TRACE(kOperationExports[missing]);
    // The name left out is the one at this index. For index 2, PLNK_ConnectDevice is missing:
    // result 2 is -1, the other twelve are 0, and the record holds twelve operations plus the
    // release and the unload.
    Install(kLibraryPath, {kOperationExports[missing]});
    // Drops the previous round's calls, its release and unload included.
    fake.calls.clear();
    {
      ParlinkInterface binder(kLibraryPath);
      const std::vector<std::int32_t> results = CallEveryOperation(binder);
      for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], i == missing ? -1 : 0);
    }
    std::vector<std::string> expected = kOperationExports;
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(missing));
    expected.insert(expected.end(), {"PLNK_ReleaseAll", "unload"});
    EXPECT_EQ(fake.calls, expected);
  }
  // Without PLNK_ReleaseAll the library is only unloaded.
  Install(kLibraryPath, {"PLNK_ReleaseAll"});
  fake.calls.clear();
  { ParlinkInterface binder(kLibraryPath); }
  EXPECT_EQ(fake.calls, std::vector<std::string>{"unload"});
}

TEST_F(ParlinkInterfaceTest, RequestParamValueSendsAOneEntryList) {
  Install(kLibraryPath);
  ParlinkInterface binder(kLibraryPath);
  const Variant device;
  const ParamDescriptor deviceText(-8);
  // The library has no export for requesting a single value; the binder wraps the descriptor in a
  // list and uses PLNK_RequestParamValues.
  EXPECT_EQ(binder.RequestParamValue(&device, &deviceText), 0);
  EXPECT_EQ(fake.lastType, Variant::kPackedList);
  // 0x28 is 40: the entry's 12-byte header, a 16-byte id record and a 12-byte empty qualifier. The
  // id -8 appears as F8 FF FF FF.
  EXPECT_EQ(fake.lastList, (std::vector<std::uint8_t>{0x28, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0,        //
                                                      0x10, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0,        //
                                                      0xF8, 0xFF, 0xFF, 0xFF,                          //
                                                      0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // A null descriptor does not stop the request: the export is still called, with a list that was
  // never filled and so has the empty type.
  EXPECT_EQ(binder.RequestParamValue(&device, nullptr), 0);
  EXPECT_EQ(fake.lastType, Variant::kEmpty);
}

// The size is in bytes and includes the terminator: "Parlink.dll" has 11 characters, so (11 + 1) *
// 2 = 24. A failed ASSERT leaves only this helper; the calling test goes on.
void SetText(HKEY key, const char16_t* name, const std::u16string& text) {
  ASSERT_EQ(RegSetValueExW(key, name, 0, Win32Registry::REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * 2)),
            ERROR_SUCCESS);
}

// The caller closes the key. EXPECT is used because ASSERT needs a function that returns nothing.
HKEY CreateServiceKey() {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                            u"Software\\Halvex\\Audio\\Drivers\\{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}", 0, nullptr,
                            0, Win32Registry::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  return key;
}

std::u16string ProgramFolder() {
  WCHAR path[MAX_PATH];
  // Both arguments are evaluated before the string is built, so the buffer is filled by the time
  // it is copied.
  const std::u16string program(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
  // Keeps the trailing backslash, so a file name can be appended directly. With no backslash at
  // all, npos + 1 wraps to 0 and the result is empty.
  return program.substr(0, program.rfind(u'\\') + 1);
}

// The panel finds the library through the installer's values, or, with one
// of them missing, at its own folder.
TEST_F(ParlinkInterfaceTest, PanelLocatesTheLibraryThroughTheRegistry) {
  EXPECT_TRUE(LocateParlinkLibrary().IsEmpty());
  HKEY key = CreateServiceKey();
  SetText(key, u"SoftwarePath", u"\\opt\\halvex");
  // One of the two values is not enough, and no library lies beside the program yet.
  EXPECT_TRUE(LocateParlinkLibrary().IsEmpty());

  const std::u16string besideProgram = ProgramFolder() + u"Parlink.dll";
  Install(besideProgram);
  {
    const WString path = LocateParlinkLibrary();
    // An empty path is handed on as null. The test asks only that the binder ends up bound, not
    // whether the path was found here or by the binder.
    ParlinkInterface binder(path.IsEmpty() ? nullptr : path.GetData());
    EXPECT_TRUE(binder.IsBound());
  }
  // TearDown does not know this path, and with the module gone the next result can come only from
  // the registry.
  Win32Test::RemoveTestModule(besideProgram);

  SetText(key, u"DeviceInterfaceLib", u"Parlink.dll");
  // No module is installed under this path in this test, so it is put together from the two values
  // without the library being loaded.
  EXPECT_TRUE(LocateParlinkLibrary() == WString(kLibraryPath));
  RegCloseKey(key);
}

// The ASIO driver's build works the path out once per process, from the
// process's native registry view: the key is opened with no view flag, so
// that a 32-bit build reads the 32-bit view (not forced to the 64-bit one).
// The process's first call is this test's: the others do not call it.
TEST_F(ParlinkInterfaceTest, AsioBuildReadsItsNativeViewOnceAndKeepsThePath) {
  HKEY key = CreateServiceKey();
  // Both values have to be written before the first call below, because what that call finds is
  // kept for the rest of the process.
  SetText(key, u"SoftwarePath", u"\\opt\\halvex");
  SetText(key, u"DeviceInterfaceLib", u"Parlink.dll");
  ASSERT_NE(GetParlinkPath(), nullptr);
  // Looked at straight after the first call, before another registry call can replace the recorded
  // access. Neither view flag may be set.
  EXPECT_EQ(Win32Test::LastRegistryAccess() & (Win32Registry::KEY_WOW64_64KEY | Win32Registry::KEY_WOW64_32KEY), 0u);
  EXPECT_STREQ(GetParlinkPath(), "\\opt\\halvex\\Parlink.dll");
  // The registry now names another file, so an unchanged answer shows that the path was not worked
  // out again.
  SetText(key, u"DeviceInterfaceLib", u"Other.dll");
  EXPECT_STREQ(GetParlinkPath(), "\\opt\\halvex\\Parlink.dll");
  RegCloseKey(key);

  Install(kLibraryPath);
  // This path is narrow text, while the module was registered under the same path in UTF-16; the
  // binder has to match the two.
  ParlinkInterface binder(GetParlinkPath());
  EXPECT_TRUE(binder.IsBound());
}

}  // namespace
}  // namespace PX
