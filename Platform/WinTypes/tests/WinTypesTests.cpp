#include <gtest/gtest.h>

#include "Guid.h"
#include "HResult.h"
#include "NtStatus.h"

namespace {

TESSARO_DEFINE_GUID(kSystemGuid, 0x2F2C3859, 0x81C9, 0x466E, 0x88, 0xC2, 0x23, 0xEF, 0x72, 0xC9, 0xEE, 0x7D);

TEST(Guid, FormatsInRegistryForm) {
  EXPECT_EQ(WinTypes::GuidToString(kSystemGuid), "{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}");
}

TEST(Guid, ParsesWhatItFormatsAndRejectsOtherText) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}", true},
      {"2f2c3859-81c9-466e-88c2-23ef72c9ee7d", true},
      {"{2F2C3859-81C9-466E-88C2-23EF72C9EE7D", false},
      {"{2F2C3859-81C9-466E-88C2-23EF72C9EE7G}", false},
      {"{2F2C3859+81C9-466E-88C2-23EF72C9EE7D}", false},
      {"", false},
      {"{}", false},
  };
  for (const Case& c : cases) {
    const auto parsed = WinTypes::GuidFromString(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (c.valid) {
      EXPECT_TRUE(*parsed == kSystemGuid) << c.text;
    }
  }
}

TEST(Status, SeverityFollowsTheTopBits) {
  EXPECT_TRUE(NT_SUCCESS(STATUS_SUCCESS));
  EXPECT_TRUE(NT_SUCCESS(STATUS_PENDING));
  EXPECT_TRUE(NT_SUCCESS(STATUS_TIMEOUT));
  EXPECT_FALSE(NT_SUCCESS(STATUS_BUFFER_OVERFLOW));
  EXPECT_TRUE(NT_WARNING(STATUS_BUFFER_OVERFLOW));
  EXPECT_TRUE(NT_ERROR(STATUS_UNSUCCESSFUL));
  EXPECT_EQ(static_cast<ULONG>(STATUS_INVALID_PARAMETER_1), 0xC00000EFu);
  EXPECT_TRUE(FAILED(E_INVALIDARG));
  EXPECT_FALSE(FAILED(S_FALSE));
  EXPECT_EQ(HRESULT_FROM_WIN32(5), E_ACCESSDENIED);
}

}  // namespace
