/*
 * Checks the byte layout of LPixelBuffer: the default stride, the copying of initial data, the
 * address lookup with its limits, and resizing by height. An address is y * stride + x and is
 * tested against the whole buffer, not against the width. Sizes that cannot be had make the
 * constructor throw and SetHeight fail.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Utilities/Graphics/PixelBuffer.h"

namespace PX {
namespace {

using Bytes = LPixelBuffer<unsigned char>;

TEST(PixelBuffer, AZeroStrideIsTheWidthRoundedUpToSixteen) {
  struct Case {
    std::int32_t width;
    std::int32_t stride;
    std::int32_t expected;
  };
  // 17 rounds up to 32, while 16 stays. A stride that is not zero is taken as given, like 7 for
  // width 5.
  for (const Case& c : {Case{5, 0, 16}, Case{16, 0, 16}, Case{17, 0, 32}, Case{0, 0, 0}, Case{5, 7, 7}}) {
    RCPtr<Bytes> buffer(new Bytes(c.width, 3, c.stride, nullptr));
    EXPECT_EQ(buffer->GetStride(), c.expected) << c.width << "/" << c.stride;
  }
}

TEST(PixelBuffer, CopiesGivenBytesOrStartsAtZero) {
  const std::vector<unsigned char> data = {1, 2, 3, 4, 5, 6};
  // Width 2 with stride 3: (1, 1) is byte 1 * 3 + 1 = 4, which holds 5. The padding byte at (2, 1)
  // is copied too.
  RCPtr<Bytes> copied(new Bytes(2, 2, 3, data.data()));
  EXPECT_EQ(*copied->GetPixelAddress(1, 1), 5);
  EXPECT_EQ(*copied->GetPixelAddress(2, 1), 6);
  RCPtr<Bytes> fresh(new Bytes(4, 4, 0, nullptr));
  for (std::int32_t y = 0; y < 4; ++y) {
    EXPECT_EQ(*fresh->GetPixelAddress(15, y), 0);
  }
}

TEST(PixelBuffer, AddressesOutsideTheBytesAreNull) {
  RCPtr<Bytes> buffer(new Bytes(5, 2, 0, nullptr));  // 2 rows of 16
  EXPECT_NE(buffer->GetPixelAddress(15, 1), nullptr);
  EXPECT_NE(buffer->GetPixelAddress(17, 0), nullptr) << "past the width but inside the buffer";
  EXPECT_EQ(buffer->GetPixelAddress(0, 2), nullptr);
  EXPECT_EQ(buffer->GetPixelAddress(-1, 0), nullptr);
  EXPECT_EQ(buffer->GetPixelAddress(0, -1), nullptr);
  // The offset of this position does not fit 32 bits; a wrapped one could land inside the buffer.
  EXPECT_EQ(buffer->GetPixelAddress(0x7FFFFFFF, 0x7FFFFFFF), nullptr);
  const RCPtr<Bytes>& constant = buffer;
  EXPECT_EQ(static_cast<const Bytes&>(*constant).GetPixelAddress(3, 1), buffer->GetPixelAddress(3, 1));
}

TEST(PixelBuffer, GrowingKeepsTheRowsAndAddsZeros) {
  RCPtr<Bytes> buffer(new Bytes(3, 1, 0, nullptr));
  *buffer->GetPixelAddress(2, 0) = 0xAB;
  ASSERT_EQ(buffer->SetHeight(4), S_OK);
  EXPECT_EQ(buffer->GetHeight(), 4);
  EXPECT_EQ(*buffer->GetPixelAddress(2, 0), 0xAB);
  EXPECT_EQ(*buffer->GetPixelAddress(2, 3), 0);
  // Shrinking takes effect on the lookup at once: row 1 has no address any more.
  ASSERT_EQ(buffer->SetHeight(1), S_OK);
  EXPECT_EQ(buffer->GetPixelAddress(0, 1), nullptr);
}

TEST(PixelBuffer, ASizeThatCannotBeHadFailsAndChangesNothing) {
  RCPtr<Bytes> buffer(new Bytes(16, 2, 0, nullptr));
  // 16 * 0x7FFFFFFF is nearly 32 GiB. The old height has to survive the failure.
  EXPECT_EQ(buffer->SetHeight(0x7FFFFFFF), E_FAIL);
  EXPECT_EQ(buffer->GetHeight(), 2);
  // 2^30 * 16 = 2^34 bytes, a product that would wrap to 0 in 32 bits and pass for a tiny buffer.
  EXPECT_THROW(Bytes(0x40000000, 0x10, 0, nullptr), std::bad_alloc);
}

}  // namespace
}  // namespace PX
