// The rewrite of the stored formats of this device's audio endpoints after
// a rate change, on the machine's registry: which endpoints are this
// device's, which values are rewritten, and what is left alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DriverTest.h"

namespace {

const std::u16string kRender =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";
const std::u16string kCapture =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture";
// Value name under which an endpoint's Properties key holds the path of its device. The tests vary
// only this text to make an endpoint this device's or another's.
constexpr char16_t kDevicePath[] = u"{b3f8fa53-0004-438e-9003-51a46e139bfc},2";
// Each name gets the same bytes from PutEndpoint, and the first test checks all three, so a
// rewrite that missed one of them would fail.
constexpr const char16_t* kFormats[] = {
    u"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},0",
    u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0",
    u"{3d6e1656-2e50-4c4c-8d85-d0acae3c6c68},2",
};

// A stored format: 8 bytes of header, then a wave format.
std::vector<UCHAR> StoredFormat(ULONG rate, USHORT blockAlign, ULONG average, size_t bytes = 48) {
  // The fields end at byte 22: tag at 8, channels at 10, rate at 12, average bytes per second at
  // 16, block align at 20. A shorter value stays all zero, so with 20 bytes the rate and average
  // passed in are not stored.
  std::vector<UCHAR> value(bytes, 0);
  const USHORT tag = 0xFFFE, channels = 2;
  if (bytes >= 22) {
    std::memcpy(&value[8], &tag, 2);
    std::memcpy(&value[10], &channels, 2);
    std::memcpy(&value[12], &rate, 4);
    std::memcpy(&value[16], &average, 4);
    std::memcpy(&value[20], &blockAlign, 2);
  }
  return value;
}

// Gives 0 when four bytes don't fit at the offset, so a value that Read could not get fails a
// comparison with a real rate instead of reading past the end.
ULONG U32At(const std::vector<UCHAR>& value, size_t at) {
  ULONG v = 0;
  if (value.size() >= at + 4) std::memcpy(&v, &value[at], 4);
  return v;
}

// Each test begins with the driver loaded and the device plugged in, writes its endpoints straight
// to the registry, then calls the adapter and reads the values back.
class EndpointFormatTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    LoadDriver(&DriverEntry, u"Tessaro");
    PlugTessaro();
  }
  static std::u16string Properties(const std::u16string& root, const std::u16string& endpoint) {
    return root + u"\\" + endpoint + u"\\Properties";
  }
  static void Put(const std::u16string& key, const char16_t* name, ULONG type, const void* data, ULONG size) {
    // Runs for every value written; creating a key that already exists just opens it, so the
    // values written before stay.
    RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(key.c_str()));
    // A failed assertion leaves only this helper: the calling test is marked failed but goes on.
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, key.c_str(), name, type, const_cast<void*>(data), size),
              STATUS_SUCCESS);
  }
  static void PutEndpoint(const std::u16string& key, const std::u16string& devicePath, bool withFormats = true,
                          const std::vector<UCHAR>& format = StoredFormat(44100, 8, 44100 * 8)) {
    // The size is in bytes and counts the terminating null: the four characters of "{1}." take (4
    // + 1) * 2 = 10.
    Put(key, kDevicePath, 1 /* REG_SZ */, devicePath.c_str(), static_cast<ULONG>((devicePath.size() + 1) * 2));
    if (!withFormats) return;
    for (const char16_t* name : kFormats) Put(key, name, 3 /* REG_BINARY */, format.data(), static_cast<ULONG>(format.size()));
  }
  // Empty stands for a key that can't be opened, a missing value, or one that doesn't fit the
  // buffer together with its header.
  static std::vector<UCHAR> Read(const std::u16string& key, const char16_t* name) {
    HANDLE handle = nullptr;
    // Lengths here are in bytes and leave out the terminating null.
    UNICODE_STRING keyName{static_cast<USHORT>(key.size() * 2), static_cast<USHORT>(key.size() * 2),
                           const_cast<char16_t*>(key.data())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    if (!NT_SUCCESS(ZwOpenKey(&handle, 0x20019, &attributes))) return {};
    std::u16string text(name);
    UNICODE_STRING valueName{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
    UCHAR buffer[600] = {};
    ULONG length = 0;
    std::vector<UCHAR> result;
    if (NT_SUCCESS(ZwQueryValueKey(handle, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer), &length))) {
      const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
      result.assign(info->Data, info->Data + info->DataLength);
    }
    ZwClose(handle);
    return result;
  }
};

TEST_F(EndpointFormatTest, RewritesOnlyThisDevicesEndpointsWhoseRateDiffers) {
  struct Endpoint {
    const char* what;
    std::u16string root;
    std::u16string name;
    std::u16string devicePath;
    std::vector<UCHAR> format;
    ULONG rateAfter;
    ULONG averageAfter;
  };
  // A rewritten average is the new rate times the stored block align: 44100 * 8 = 352800 becomes
  // 48000 * 8 = 384000. The row already at 48000 stores 12345, which doesn't match its block
  // align, so a needless rewrite would show as 384000.
  const std::vector<Endpoint> kEndpoints = {
      {"this device's render endpoint", kRender, u"{0.0.0.00000000}.{a1}", u"{1}.USB\\VID_2A7C&PID_0C41&MI_00\\7",
       StoredFormat(44100, 8, 44100 * 8), 48000, 48000 * 8},
      {"this device's capture endpoint, written in lower case", kCapture, u"{0.0.1.00000000}.{a2}",
       u"{1}.usb\\vid_2a7c&pid_0c41&mi_00\\7", StoredFormat(96000, 24, 96000 * 24), 48000, 48000 * 24},
      {"already at the rate: not written", kRender, u"{0.0.0.00000000}.{a3}", u"{1}.USB\\VID_2A7C&PID_0C41",
       StoredFormat(48000, 8, 12345), 48000, 12345},
      {"another device", kRender, u"{0.0.0.00000000}.{a4}", u"{1}.USB\\VID_2A7C&PID_0C42&MI_00\\7",
       StoredFormat(44100, 8, 44100 * 8), 44100, 44100 * 8},
      {"a device path of four characters", kRender, u"{0.0.0.00000000}.{a5}", u"{1}.",
       StoredFormat(44100, 8, 44100 * 8), 44100, 44100 * 8},
      {"a device path that ends inside the prefix", kRender, u"{0.0.0.00000000}.{a6}", u"{1}.USB\\VID_2A7C",
       StoredFormat(44100, 8, 44100 * 8), 44100, 44100 * 8},
      {"no rate stored", kRender, u"{0.0.0.00000000}.{a7}", u"{1}.USB\\VID_2A7C&PID_0C41", StoredFormat(0, 8, 5), 0,
       5},
      {"a value too short for the wave format", kRender, u"{0.0.0.00000000}.{a8}", u"{1}.USB\\VID_2A7C&PID_0C41",
       StoredFormat(44100, 8, 44100 * 8, 20), 44100, 44100 * 8},
  };
  for (const Endpoint& e : kEndpoints) PutEndpoint(Properties(e.root, e.name), e.devicePath, true, e.format);
  // This device's endpoint without formats, after one with them: nothing of
  // the previous endpoint's values may be written into it.
  PutEndpoint(Properties(kRender, u"{0.0.0.00000000}.{a9}"), u"{1}.USB\\VID_2A7C&PID_0C41", false);
  // An endpoint without properties.
  RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>((kRender + u"\\{0.0.0.00000000}.{b0}").c_str()));

  // The rewrite is finished when this returns, as the values are read next without running pending
  // work. Success here is the status of an enumeration that reached its end.
  ASSERT_EQ(Adapter()->UpdateEndpointFormats(48000), STATUS_NO_MORE_ENTRIES);
  for (const Endpoint& e : kEndpoints) {
    for (const char16_t* name : kFormats) {
      const auto value = Read(Properties(e.root, e.name), name);
      ASSERT_EQ(value.size(), e.format.size()) << e.what;
      // The 20-byte value holds no rate, so U32At would give 0 against the row's 44100; it must
      // come back byte for byte instead.
      if (value.size() < 22) {
        EXPECT_EQ(value, e.format) << e.what;
        continue;
      }
      EXPECT_EQ(U32At(value, 12), e.rateAfter) << e.what;
      EXPECT_EQ(U32At(value, 16), e.averageAfter) << e.what;
    }
  }
  for (const char16_t* name : kFormats) {
    EXPECT_TRUE(Read(Properties(kRender, u"{0.0.0.00000000}.{a9}"), name).empty());
  }
}

TEST_F(EndpointFormatTest, AtRaisedIrqlTheRewriteRunsInAWorkItem) {
  const std::u16string key = Properties(kRender, u"{0.0.0.00000000}.{c1}");
  PutEndpoint(key, u"{1}.USB\\VID_2A7C&PID_0C41&MI_00");
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // An EXPECT, not an ASSERT: returning from here would skip KeLowerIrql and leave the IRQL
  // raised.
  EXPECT_EQ(Adapter()->UpdateEndpointFormats(48000), STATUS_SUCCESS);
  KeLowerIrql(old);
  // Success above meant only that the work was queued: the old rate stands until RunPending runs
  // it. Reading waits for the lowered IRQL because the Zw registry calls need PASSIVE_LEVEL.
  EXPECT_EQ(U32At(Read(key, kFormats[0]), 12), 44100u);
  WinKernel::RunPending();
  EXPECT_EQ(U32At(Read(key, kFormats[0]), 12), 48000u);
}

}  // namespace
