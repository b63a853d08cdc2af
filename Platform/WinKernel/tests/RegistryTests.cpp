// The kernel's registry calls over the machine's hive.
#include <gtest/gtest.h>

#include <vector>

#include "KernelTest.h"

namespace {

using WinKernel::KernelTest;
using WinKernel::Violation;
using WinKernel::ViolationCapture;

// Runs the Zw and Rtl registry calls against the simulated hive and checks status codes, reported
// sizes and the bytes returned. The fixture's Open and Create wrap the attribute setup and hand
// back a raw handle, which the test must close because open handles are counted and reported at
// teardown. SeedSettings fills this key with a number, a string, a binary block and a string list,
// and the RtlQueryRegistryValues tests read them back. Lookups ignore case, so several tests
// deliberately spell a name differently from how it was stored.
constexpr const WCHAR* kSettings = u"\\Registry\\Machine\\Software\\Halvex\\Audio";

// Rounds v up to a multiple of a, which must be a power of two for the mask to work: AlignUp(45,
// 4) is 48 & ~3 = 48, while 44 stays 44.
ULONG AlignUp(ULONG v, ULONG a) { return (v + a - 1) & ~(a - 1); }

class RegistryTest : public KernelTest {
 protected:

  // Returns the handle, which stays null if the call stores none. With a root the path is relative
  // to that key; without one it must be a full path. The status is dropped when no pointer is
  // given.
  HANDLE Open(const WCHAR* path, ACCESS_MASK access, NTSTATUS* status = nullptr, HANDLE root = nullptr) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    // The attributes keep a pointer to name and not a copy, so name must live until the call below
    // has returned.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    HANDLE key = nullptr;
    const NTSTATUS s = ZwOpenKey(&key, access, &attributes);
    if (status != nullptr) *status = s;
    return key;
  }
  // Opens the key if it exists and creates it otherwise; disposition tells which. Only the last
  // component is created, so a missing parent is a failure.
  HANDLE Create(const WCHAR* path, ULONG* disposition = nullptr, NTSTATUS* status = nullptr) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    const NTSTATUS s = ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   disposition);
    if (status != nullptr) *status = s;
    return key;
  }
  // The assertion leaves only this helper: on failure the test is marked failed but carries on
  // after the call.
  void SetDword(HANDLE key, const WCHAR* valueName, ULONG value) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);
  }
  // The settings key with a few values, created the way an installer would.
  void SeedSettings() {
    // The path is two levels below Software and no other call here makes the level between, so
    // this one has to create both.
    ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kSettings)), STATUS_SUCCESS);
    ULONG offset = 3;
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kSettings, u"SafetyOffset", REG_DWORD, &offset, 4),
              STATUS_SUCCESS);
    const WCHAR name[] = u"Corvane DJ Tessaro";
    // sizeof counts the terminator, as REG_SZ data should: 18 characters and the null make 38
    // bytes.
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kSettings, u"Name", REG_SZ, const_cast<WCHAR*>(name),
                                    sizeof(name)),
              STATUS_SUCCESS);
    UCHAR blob[40];
    // Each byte holds its own index, so a reader that starts at the wrong offset is caught by
    // checking the last byte.
    for (int i = 0; i < 40; ++i) blob[i] = static_cast<UCHAR>(i);
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kSettings, u"Format", REG_BINARY, blob, sizeof(blob)),
              STATUS_SUCCESS);
    // The written \0 at the end closes the second string and the literal's own terminator closes
    // the list, giving the double null REG_MULTI_SZ needs.
    const WCHAR list[] = u"USB\\VID_2A7C&PID_0C41&MI_00\0USB\\VID_2A7C&PID_0C41\0";
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kSettings, u"Ids", REG_MULTI_SZ, const_cast<WCHAR*>(list),
                                    sizeof(list)),
              STATUS_SUCCESS);
  }
};

TEST_F(RegistryTest, CreateOpenSetAndQueryAValueInTwoCalls) {
  ULONG disposition = 0;
  HANDLE created = Create(u"\\Registry\\Machine\\Software\\Halvex", &disposition);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
  SetDword(created, u"SafetyOffset", 5);
  ZwClose(created);
  // The same path in other case must find the existing key and not make a second one.
  HANDLE reopened = Create(u"\\Registry\\MACHINE\\software\\halvex", &disposition);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
  EXPECT_EQ(WinKernel::OpenRegistryHandles(), 1);
  ZwClose(reopened);

  HANDLE key = Open(u"\\Registry\\Machine\\Software\\Halvex", KEY_READ);
  ASSERT_NE(key, nullptr);
  EXPECT_NE(reinterpret_cast<ULONG_PTR>(key) & 0x80000000u, 0u);  // a kernel handle
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"safetyoffset");
  ULONG needed = 0;
  // With no buffer not even the fixed part fits, which is "too small" and not "overflow". The
  // needed size is still returned, ready for the second call.
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, nullptr, 0, &needed), STATUS_BUFFER_TOO_SMALL);
  // Five ULONG fields take 20 bytes and the 12-character name 24. The 44 bytes are already
  // 4-aligned, so the DWORD's data starts there and the total is 48.
  const ULONG expected = AlignUp(20 + 24, 4) + 4;
  EXPECT_EQ(needed, expected);
  std::vector<UCHAR> buffer(needed);
  // Room for the fixed part only: it is filled and the call says so.
  ULONG again = 0;
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer.data(), 20, &again), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(again, needed);
  ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer.data(), needed, &again), STATUS_SUCCESS);
  auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer.data());
  EXPECT_EQ(info->Type, REG_DWORD);
  EXPECT_EQ(info->DataLength, 4u);
  EXPECT_EQ(info->NameLength, 24u);
  // The name comes back as it was stored, not as it was asked for. It is built from an explicit
  // length because the structure does not terminate it.
  EXPECT_EQ(std::u16string(info->Name, 12), u"SafetyOffset");
  ULONG value;
  // Data is found through DataOffset, counted from the start of the structure, since its place
  // depends on the name's length.
  std::memcpy(&value, buffer.data() + info->DataOffset, 4);
  EXPECT_EQ(value, 5u);

  // Exactly enough: three ULONG fields before the data (12 bytes) and the 4 bytes of the value.
  UCHAR partial[16];
  ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, partial, sizeof(partial), &again), STATUS_SUCCESS);
  EXPECT_EQ(reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(partial)->Data[0], 5);
  ZwClose(key);
  EXPECT_EQ(WinKernel::OpenRegistryHandles(), 0);
}

TEST_F(RegistryTest, FailuresReturnThePlatformsCodes) {
  NTSTATUS status;
  EXPECT_EQ(Open(u"\\Registry\\Machine\\Software\\Missing", KEY_READ, &status), nullptr);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Create(u"\\Registry\\Machine\\Software\\Missing\\Child", nullptr, &status), nullptr);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
  // Without a root the path must start with a backslash, so it is rejected for its form before any
  // key is looked up.
  Open(u"Machine\\Software", KEY_READ, &status);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_INVALID);

  HANDLE readOnly = Open(u"\\Registry\\Machine\\Software", KEY_READ);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"x");
  ULONG one = 1;
  EXPECT_EQ(ZwSetValueKey(readOnly, &name, 0, REG_DWORD, &one, 4), STATUS_ACCESS_DENIED);
  ULONG needed;
  // The missing value is reported ahead of the missing buffer: a null buffer of length 0 does not
  // turn this into a size error.
  EXPECT_EQ(ZwQueryValueKey(readOnly, &name, KeyValuePartialInformation, nullptr, 0, &needed),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwClose(readOnly), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(readOnly), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwSetValueKey(readOnly, &name, 0, REG_DWORD, &one, 4), STATUS_INVALID_HANDLE);

  HANDLE parent = Create(u"\\Registry\\Machine\\Software\\P");
  HANDLE child = Create(u"\\Registry\\Machine\\Software\\P\\C");
  // A key with a subkey cannot be deleted, so the child has to go first.
  EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE);
  EXPECT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
  // Deleting the key does not close its handle. The handle remains valid but its key is gone,
  // hence a different code from the closed handle above, and it still has to be closed.
  EXPECT_EQ(ZwSetValueKey(child, &name, 0, REG_DWORD, &one, 4), STATUS_KEY_DELETED);
  ZwClose(child);
  ZwClose(parent);
}

TEST_F(RegistryTest, EnumeratesSubkeysAndValuesUntilNoMoreEntries) {
  HANDLE software = Open(u"\\Registry\\Machine\\Software", KEY_READ);
  HANDLE sub = Open(u"\\Registry\\Machine\\System\\CurrentControlSet", KEY_READ);
  UCHAR buffer[64];
  ULONG needed;
  std::u16string names;
  for (ULONG i = 0;; ++i) {
    const NTSTATUS status = ZwEnumerateKey(sub, i, KeyBasicInformation, buffer, sizeof(buffer), &needed);
    // The normal end of the enumeration, tested before the assertion below, which would treat it
    // as an error.
    if (status == STATUS_NO_MORE_ENTRIES) break;
    ASSERT_EQ(status, STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
    // NameLength is in bytes and the name is not terminated, so it is halved to get the character
    // count.
    names += std::u16string(info->Name, info->NameLength / 2) + u";";
  }
  EXPECT_EQ(names, u"Control;Services;");
  // The fixed part is 16 bytes. A buffer of 16 holds it but not the name, so the call overflows
  // and asks for 14 more, the 7 characters of "Control". With 8 bytes even the fixed part does not
  // fit.
  EXPECT_EQ(ZwEnumerateKey(sub, 0, KeyBasicInformation, buffer, 16, &needed), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, 16u + 14u);
  EXPECT_EQ(ZwEnumerateKey(sub, 0, KeyBasicInformation, buffer, 8, &needed), STATUS_BUFFER_TOO_SMALL);
  ZwClose(sub);
  HANDLE writable = Create(u"\\Registry\\Machine\\Software\\V");
  // Stored as b, then a, so that index 1 yielding 'a' shows values are enumerated in the order
  // they were written and not sorted.
  SetDword(writable, u"b", 2);
  SetDword(writable, u"a", 1);
  EXPECT_EQ(ZwEnumerateValueKey(writable, 1, KeyValueBasicInformation, buffer, sizeof(buffer), &needed),
            STATUS_SUCCESS);
  EXPECT_EQ(reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer)->Name[0], u'a');
  // Two values occupy indexes 0 and 1, so 2 is the first index past the end.
  EXPECT_EQ(ZwEnumerateValueKey(writable, 2, KeyValueBasicInformation, buffer, sizeof(buffer), &needed),
            STATUS_NO_MORE_ENTRIES);
  KEY_FULL_INFORMATION full;
  ASSERT_EQ(ZwQueryKey(writable, KeyFullInformation, &full, sizeof(full), &needed), STATUS_SUCCESS);
  EXPECT_EQ(full.Values, 2u);
  EXPECT_EQ(full.SubKeys, 0u);
  ZwClose(writable);
  ZwClose(software);
}

TEST_F(RegistryTest, KeysOpenRelativeToAnOpenKey) {
  HANDLE control = Open(u"\\Registry\\Machine\\System\\CurrentControlSet", KEY_READ);
  NTSTATUS status;
  HANDLE relative = Open(u"Control", KEY_READ, &status, control);
  EXPECT_EQ(status, STATUS_SUCCESS);
  // A leading backslash marks a full path, which may not be combined with a root handle.
  Open(u"\\Control", KEY_READ, &status, control);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_INVALID);
  ZwClose(relative);
  ZwClose(control);
}

TEST_F(RegistryTest, WriteCreatesTheLastKeyOnlyWhenItsParentExists) {
  ULONG one = 1;
  // The path is relative to the Control key. MediaCategories, the parent of the key to be created,
  // does not exist yet, so nothing is written.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, u"MediaCategories\\{GUID}", u"Name", REG_DWORD, &one, 4),
            STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_CONTROL, const_cast<PWSTR>(u"MediaCategories")), STATUS_SUCCESS);
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, u"MediaCategories\\{GUID}", u"Name", REG_DWORD, &one, 4),
            STATUS_SUCCESS);
  // Looks the new key up by its full path and in other case, which shows where
  // RTL_REGISTRY_CONTROL is rooted and that the write created the last key.
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(
                                                           u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\"
                                                           u"MediaCategories\\{guid}")),
            STATUS_SUCCESS);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_CONTROL, u"MediaCategories\\{GUID}", u"name"), STATUS_SUCCESS);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_CONTROL, u"MediaCategories\\{GUID}", u"name"),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, QueryDirectStoresStringsSmallValuesAndSizedBuffers) {
  SeedSettings();
  WCHAR nameBuffer[175];  // 350 bytes
  UNICODE_STRING name;
  RtlInitEmptyUnicodeString(&name, nameBuffer, sizeof(nameBuffer));
  // A null Buffer asks the query to allocate the string itself; the caller then frees it with
  // RtlFreeUnicodeString.
  UNICODE_STRING allocated{0, 0, nullptr};
  ULONG offset = 0;
  LONG sized[16];  // 64 bytes: {length, type, data}
  // The first LONG tells the query how large the buffer is and, by its sign, which layout to use.
  // A positive 64 asks for length and type ahead of the data, so 8 + 40 = 48 bytes are used. The
  // negative size below asks for the data alone, 40 bytes from the start.
  sized[0] = sizeof(sized);
  LONG raw[16];  // 64 bytes: the data alone
  raw[0] = -static_cast<LONG>(sizeof(raw));
  LONG untouched[16];
  // A marker to show that a missing value, neither required nor given a default, leaves its
  // destination as it was.
  untouched[0] = 0x5A5A5A5A;
  // The query walks the entries until the empty one, so the table must end with it.
  RTL_QUERY_REGISTRY_TABLE table[] = {
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Name"), &name, REG_NONE, nullptr, 0},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"name"), &allocated, REG_NONE, nullptr, 0},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"SafetyOffset"), &offset, REG_NONE, nullptr, 0},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Format"), sized, REG_NONE, nullptr, 0},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Format"), raw, REG_NONE, nullptr, 0},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Missing"), untouched, REG_NONE, nullptr, 0},
      {},
  };
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kSettings, table, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(name.Buffer, name.Length / 2), u"Corvane DJ Tessaro");
  // Length leaves out the terminator, but the query writes one after the string if there is room.
  EXPECT_EQ(name.Buffer[name.Length / 2], 0);
  ASSERT_NE(allocated.Buffer, nullptr);
  EXPECT_EQ(allocated.Length, name.Length);
  RtlFreeUnicodeString(&allocated);
  EXPECT_EQ(offset, 3u);
  // The size put in by the caller has been replaced by the data's length. The type follows it, so
  // the data begins at byte 8 and its last byte is at 8 + 39.
  EXPECT_EQ(sized[0], 40);
  EXPECT_EQ(sized[1], static_cast<LONG>(REG_BINARY));
  EXPECT_EQ(reinterpret_cast<UCHAR*>(sized)[8 + 39], 39);
  EXPECT_EQ(reinterpret_cast<UCHAR*>(raw)[39], 39);
  EXPECT_EQ(untouched[0], 0x5A5A5A5A);
}

TEST_F(RegistryTest, QueryFailsAsThePlatformDoes) {
  SeedSettings();
  struct Case {
    const char* name;
    RTL_QUERY_REGISTRY_TABLE entry;
    NTSTATUS expected;
  };
  static LONG small[4];
  static WCHAR tinyBuffer[4];
  static UNICODE_STRING tiny;
  // 16 bytes leave 8 for data after length and type, while the binary value needs 48 in all. The
  // string buffer below is likewise 8 bytes for a string of 38.
  small[0] = sizeof(small);
  RtlInitEmptyUnicodeString(&tiny, tinyBuffer, sizeof(tinyBuffer));
  // For the type check the expected type travels in the high bits of the default-type field. The
  // last row expects REG_SZ there but the value is a REG_DWORD, so it fails before the size of the
  // destination matters.
  const Case cases[] = {
      {"a required value is missing",
       {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(u"Missing"), small,
        REG_NONE, nullptr, 0},
       STATUS_OBJECT_NAME_NOT_FOUND},
      {"a sized buffer too small for length, type and data",
       {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Format"), small, REG_NONE, nullptr, 0},
       STATUS_BUFFER_TOO_SMALL},
      {"a string buffer too small",
       {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Name"), &tiny, REG_NONE, nullptr, 0},
       STATUS_BUFFER_TOO_SMALL},
      {"a value of another type than checked",
       {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK, const_cast<PWSTR>(u"SafetyOffset"), small,
        REG_SZ << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT, nullptr, 0},
       STATUS_OBJECT_TYPE_MISMATCH},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh table with its own empty end entry, so one failing entry cannot hide
    // another.
    RTL_QUERY_REGISTRY_TABLE table[] = {c.entry, {}};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kSettings, table, nullptr, nullptr), c.expected)
        << c.name;
  }
  RTL_QUERY_REGISTRY_TABLE table[] = {{nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Name"), &tiny, 0,
                                       nullptr, 0},
                                      {}};
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\Software\\Nowhere", table, nullptr,
                                   nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // The optional flag turns a missing key into success. The entry's string buffer is too small for
  // the seeded value, so success cannot come from having read it.
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL,
                                   u"\\Registry\\Machine\\Software\\Nowhere", table, nullptr, nullptr),
            STATUS_SUCCESS);
}

TEST_F(RegistryTest, QueryRoutinesSeeEachValueDefaultsAndEachStringOfAList) {
  SeedSettings();
  // Collects what the routine is told on each call; strings holds only the REG_SZ data, while
  // names and types grow with every call.
  struct Seen {
    std::vector<std::u16string> names;
    std::vector<ULONG> types;
    std::vector<std::u16string> strings;
  } seen;
  // Captures nothing, so it can be used as a plain function pointer; the Seen to fill arrives
  // through the context argument handed to RtlQueryRegistryValues.
  auto routine = [](PWSTR valueName, ULONG type, PVOID data, ULONG length, PVOID context, PVOID) -> NTSTATUS {
    auto* s = static_cast<Seen*>(context);
    s->names.push_back(valueName != nullptr ? std::u16string(valueName) : u"");
    s->types.push_back(type);
    // The length is in bytes and includes the terminator: 44 bytes are 22 characters, of which 21
    // are text.
    if (type == REG_SZ) s->strings.emplace_back(static_cast<const WCHAR*>(data), length / 2 - 1);
    return STATUS_SUCCESS;
  };
  // Used as the default for the missing value, which is then reported to the routine as if it were
  // stored.
  ULONG fallback = 7;
  RTL_QUERY_REGISTRY_TABLE table[] = {
      {routine, 0, const_cast<PWSTR>(u"Ids"), nullptr, REG_NONE, nullptr, 0},
      {routine, 0, const_cast<PWSTR>(u"Missing"), nullptr, REG_DWORD, &fallback, 4},
      {routine, RTL_QUERY_REGISTRY_NOEXPAND, const_cast<PWSTR>(u"Ids"), nullptr, REG_NONE, nullptr, 0},
      {},
  };
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kSettings, table, &seen, nullptr), STATUS_SUCCESS);
  // The expanded list gives two REG_SZ calls, the default one, and the unexpanded list a single
  // REG_MULTI_SZ call: four in all, in table order.
  ASSERT_EQ(seen.types.size(), 4u);
  EXPECT_EQ(seen.strings, (std::vector<std::u16string>{u"USB\\VID_2A7C&PID_0C41&MI_00", u"USB\\VID_2A7C&PID_0C41"}));
  EXPECT_EQ(seen.types[2], REG_DWORD);  // the default
  EXPECT_EQ(seen.types[3], REG_MULTI_SZ);

  Seen all;
  // A null name makes the entry cover all values of the key. NOEXPAND keeps the list to one call;
  // expanded, "Ids" would be seen twice.
  RTL_QUERY_REGISTRY_TABLE every[] = {{routine, RTL_QUERY_REGISTRY_NOEXPAND, nullptr, nullptr, 0, nullptr, 0}, {}};
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kSettings, every, &all, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(all.names, (std::vector<std::u16string>{u"SafetyOffset", u"Name", u"Format", u"Ids"}));
}

TEST_F(RegistryTest, CallsAtDispatchLevelAndHandlesLeftOpenAreReported) {
  {
    ViolationCapture capture;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Open(u"\\Registry\\Machine", KEY_READ);
    // Lowered before the expectation so that the rest of the test runs at the original level.
    KeLowerIrql(old);
    EXPECT_TRUE(capture.Saw(Violation::IrqlTooHigh));
  }
  // The handle is dropped on purpose. Exactly one report is expected below, so the call made at
  // the raised level must not have left a handle open as well.
  Open(u"\\Registry\\Machine", KEY_READ);
  ViolationCapture capture;
  EXPECT_EQ(WinKernel::CheckTeardown(), 1);
  EXPECT_TRUE(capture.Saw(Violation::HandleLeak));
}

}  // namespace
