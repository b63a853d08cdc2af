/*
 * Checks the descriptor walks, the URB size formulas and the vendor request builder against
 * literal expected values. The walk tests share one small configuration built in memory, and each
 * takes its own copy so that it can damage or measure it freely. Expected results are byte offsets
 * into that configuration, so a change to its layout means changing the numbers in the tests as
 * well.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Usb.h"

namespace {

// A configuration of two interfaces (0 alt 0, 1 alt 0 and 1), with wTotalLength patched.
std::vector<UCHAR> TwoInterfaces() {
  std::vector<UCHAR> d = {
      9, 2, 0, 0, 2, 1, 0, 0x80, 50,  // configuration
      9, 4, 0, 0, 0, 1, 1, 0x20, 0,   // interface 0
      9, 4, 1, 0, 0, 1, 2, 0x20, 0,   // interface 1 alt 0
      9, 4, 1, 1, 1, 1, 2, 0x20, 0,   // interface 1 alt 1
      7, 5, 0x01, 0x05, 128, 0, 1,    // its endpoint
  };
  // The total is patched in last, from the real size: 9 + 9 + 9 + 9 + 7 = 43 bytes. The interfaces
  // therefore start at offsets 9, 18 and 27, and the endpoint at 36.
  UsbWriteLe16(&d[2], static_cast<USHORT>(d.size()));
  return d;
}

PUSB_CONFIGURATION_DESCRIPTOR AsConfig(std::vector<UCHAR>& d) {
  // The result is a view of the vector's storage, so the vector must outlive it and must not be
  // resized meanwhile.
  return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(d.data());
}

TEST(Usbdlib, FindsInterfacesByEachCriterion) {
  auto d = TwoInterfaces();
  auto* c = AsConfig(d);
  struct Case {
    LONG number, alternate, cls, subClass;
    ptrdiff_t offset;  // -1: not found
  };
  // Where several descriptors fit, the first wins: class 1 with subclass 2 fits offsets 18 and 27,
  // and 18 is expected.
  const Case cases[] = {
      {0, 0, -1, -1, 9},  {1, 0, -1, -1, 18}, {1, 1, -1, -1, 27}, {-1, -1, 1, 2, 18},
      {-1, 1, -1, -1, 27}, {2, -1, -1, -1, -1}, {1, 2, -1, -1, -1}, {-1, -1, 3, -1, -1},
  };
  for (const Case& k : cases) {
    auto* found = USBD_ParseConfigurationDescriptorEx(c, c, k.number, k.alternate, k.cls, k.subClass, -1);
    if (k.offset < 0) {
      EXPECT_EQ(found, nullptr) << k.number << "/" << k.alternate;
    } else {
      // The fatal form ends the test here, so the subtraction below never runs on a null pointer.
      ASSERT_NE(found, nullptr) << k.number << "/" << k.alternate;
      EXPECT_EQ(reinterpret_cast<UCHAR*>(found) - d.data(), k.offset);
    }
  }
}

TEST(Usbdlib, StopsAtBrokenDescriptorsWithoutReadingPastTheEnd) {
  struct Case {
    const char* name;
    size_t at;
    UCHAR length;
  };
  // Each damaged descriptor lies before the ones searched for. A length of 40 at offset 18
  // overruns, as only 43 - 18 = 25 bytes remain.
  const Case cases[] = {
      {"zero length", 9, 0}, {"length one", 9, 1}, {"past the end", 18, 40},
  };
  for (const Case& k : cases) {
    auto d = TwoInterfaces();
    d[k.at] = k.length;
    // Copy into an exact-size heap block so that an over-read shows under ASan.
    std::vector<UCHAR> exact(d);
    auto* c = AsConfig(exact);
    auto* found = USBD_ParseConfigurationDescriptorEx(c, c, 1, 1, -1, -1, -1);
    EXPECT_EQ(found, nullptr) << k.name;
    // The sole endpoint descriptor is at offset 36, behind the damage, so this walk must give up
    // as well instead of skipping ahead.
    EXPECT_EQ(USBD_ParseDescriptors(c, UsbReadLe16(&c->wTotalLength), c, USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr)
        << k.name;
  }
}

TEST(Usbdlib, StartPositionOutsideTheDescriptorFindsNothing) {
  auto d = TwoInterfaces();
  auto* c = AsConfig(d);
  // Every criterion is a wildcard, so only the start position can cause the null: first one past
  // the last byte, then one before the first.
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, d.data() + d.size(), -1, -1, -1, -1, -1), nullptr);
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, d.data() - 1, -1, -1, -1, -1, -1), nullptr);
}

TEST(Usbdlib, InterfaceLengthCoversItsEndpointsOnly) {
  auto d = TwoInterfaces();
  auto* alt1 = USBD_ParseConfigurationDescriptorEx(AsConfig(d), d.data(), 1, 1, -1, -1, -1);
  ASSERT_NE(alt1, nullptr);
  // The 9-byte interface descriptor plus its 7-byte endpoint gives 16, and the walk ends at the
  // buffer's end.
  EXPECT_EQ(USBD_GetInterfaceLength(alt1, d.data() + d.size()), 16u);
  auto* if0 = USBD_ParseConfigurationDescriptorEx(AsConfig(d), d.data(), 0, 0, -1, -1, -1);
  // Interface 0 has no endpoints, so the count stops at the next interface descriptor after 9
  // bytes.
  EXPECT_EQ(USBD_GetInterfaceLength(if0, d.data() + d.size()), 9u);
}

TEST(Usbdlib, RequestSizesFollowThePlatform) {
  EXPECT_EQ(GET_ISO_URB_SIZE(8), 152u + 12u * 8u);
  EXPECT_EQ(GET_SELECT_INTERFACE_REQUEST_SIZE(2), 56u + 24u * 2u);
  EXPECT_EQ(GET_USBD_INTERFACE_SIZE(2), 24u + 24u * 2u);
  EXPECT_EQ(GET_USBD_INTERFACE_SIZE(0), 24u);
  EXPECT_EQ(GET_SELECT_INTERFACE_REQUEST_SIZE(0), 56u);
  // One interface and one pipe: 40 + 24 + 24 = 88.
  EXPECT_EQ(GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 1), 88u);
  EXPECT_EQ(USBD_UNCONFIGURE_URB_SIZE, 40u);
}

TEST(Usbdlib, VendorRequestBuilderFillsEveryField) {
  // The URB starts uninitialised, so the values checked below must come from the builder.
  URB urb;
  UCHAR buffer[4];
  UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 1, 0x0100, 0x2900, buffer, nullptr, 4,
                        nullptr);
  const auto& r = urb.UrbControlVendorClassRequest;
  EXPECT_EQ(r.Hdr.Function, URB_FUNCTION_CLASS_INTERFACE);
  EXPECT_EQ(r.Hdr.Length, 136);
  EXPECT_EQ(r.Request, 1);
  EXPECT_EQ(r.Value, 0x0100);
  EXPECT_EQ(r.Index, 0x2900);
  EXPECT_EQ(r.TransferBuffer, buffer);
  EXPECT_EQ(r.TransferBufferLength, 4u);
  EXPECT_EQ(r.TransferFlags, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
}

}  // namespace
