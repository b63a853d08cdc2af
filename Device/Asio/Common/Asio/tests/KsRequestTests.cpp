/*
 * Checks, byte by byte, the requests, buffer lists and event records that KsRequest.h builds for
 * 64-bit and 32-bit callers. Each test builds a record and reads its fields back at fixed offsets,
 * so a change of field order, width or padding fails here. The refusal cases pass values or
 * storage that do not fit and expect false. No device is opened: the pointers and handles are
 * plain numbers that nothing dereferences.
 */
#include <gtest/gtest.h>

#include <vector>

#include "AsioIds.h"
#include "FakeKsSystem.h"
#include "KsRequest.h"

namespace {

// Copies only the first `size` bytes, so a comparison with an expected vector also fails on a
// wrong length.
std::vector<BYTE> Bytes(const KsPropertyRequest& request) {
  return {request.bytes.begin(), request.bytes.begin() + request.size};
}

TEST(KsRequest, HeaderCarriesTheSetInPlatformByteOrderThenItemAndFlags) {
  const std::vector<BYTE> expected = {
      0xF3, 0xC0, 0xA8, 0x55, 0xA0, 0x67, 0xF8, 0x4A, 0x9C, 0x0D, 0xEC, 0x86, 0xAE, 0x3F, 0x67, 0x89,  // set
      0x04, 0x00, 0x00, 0x00,  // item 4
      0x02, 0x00, 0x00, 0x00,  // SET
  };
  EXPECT_EQ(Bytes(BuildKsPropertyRequest(KSPROPSETID_DriverDevice, 4, KSPROPERTY_TYPE_SET)), expected);
}

TEST(KsRequest, IndexedHeaderIs32BytesWithTheIndexAt24) {
  const KsPropertyRequest request =
      BuildKsIndexedPropertyRequest(KSPROPSETID_DriverAsio, 16, KSPROPERTY_TYPE_GET, 0x0A0B0C0D);
  const std::vector<BYTE> bytes = Bytes(request);
  // Fatal, because the reads below go up to byte 31.
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(ReadU32(bytes, 0), 0xEC564D60u);
  EXPECT_EQ(ReadU32(bytes, 16), 16u);
  EXPECT_EQ(ReadU32(bytes, 20), KSPROPERTY_TYPE_GET);
  // Four different bytes in the index would show a swapped byte order; the four bytes after it are
  // padding and must be zero.
  EXPECT_EQ(ReadU32(bytes, 24), 0x0A0B0C0Du);
  EXPECT_EQ(ReadU32(bytes, 28), 0u);
}

struct BufferListCase {
  KsPointerWidth width;
  std::size_t size;
  std::size_t pointer;  // bytes of one pointer field
};

class KsBufferList : public ::testing::TestWithParam<BufferListCase> {};

TEST_P(KsBufferList, HoldsTwentyPairsInChannelOrderThenTheHalfSize) {
  const BufferListCase c = GetParam();
  KsBufferHalves halves{};
  // Channels 0 and 19 have buffers, the others none.
  halves[0] = {reinterpret_cast<const void*>(0x10000), reinterpret_cast<const void*>(0x10400)};
  // All four addresses lie below 4 GB, so the same values serve both widths.
  halves[19] = {reinterpret_cast<const void*>(0x7FFF0000), reinterpret_cast<const void*>(0x7FFF0400)};
  // The 0xCC fill makes each byte the builder leaves alone visible.
  std::vector<BYTE> list(kKsBufferListMaxSize, 0xCC);
  ASSERT_TRUE(BuildKsBufferList(c.width, halves, 1024, list));
  ASSERT_EQ(KsBufferListSize(c.width), c.size);

  auto pointerAt = [&](std::size_t channel, std::size_t half) -> ULONG64 {
    // Pairs lie one after another: channel 19, half 1 is pointer 39, at byte 312 with 8-byte
    // pointers and 156 with 4-byte ones.
    const std::size_t at = (channel * 2 + half) * c.pointer;
    return c.pointer == 8 ? ReadU64(list, at) : ReadU32(list, at);
  };
  EXPECT_EQ(pointerAt(0, 0), 0x10000u);
  EXPECT_EQ(pointerAt(0, 1), 0x10400u);
  EXPECT_EQ(pointerAt(1, 0), 0u) << "a channel without buffers is sent as null";
  EXPECT_EQ(pointerAt(19, 0), 0x7FFF0000u);
  EXPECT_EQ(pointerAt(19, 1), 0x7FFF0400u);
  EXPECT_EQ(ReadU32(list, 40 * c.pointer), 1024u);
  // Starts right after the half size, at byte 324 or 164, and runs to the end of the storage: the
  // builder must clear the rest, not just the list's own padding.
  for (std::size_t i = 40 * c.pointer + 4; i < list.size(); ++i) {
    ASSERT_EQ(list[i], 0) << "byte " << i << " after the list";
  }
}

// 40 pointers and a 4-byte half size: 40 * 8 + 4 = 324, padded to 328 for 8-byte alignment, and 40
// * 4 + 4 = 164, which needs no padding.
INSTANTIATE_TEST_SUITE_P(BothWidths, KsBufferList,
                         ::testing::Values(BufferListCase{KsPointerWidth::Bits64, 328, 8},
                                           BufferListCase{KsPointerWidth::Bits32, 164, 4}));

TEST(KsRequest, AThirtyTwoBitCallerSendsOnlyThirtyTwoBitValues) {
  KsBufferHalves halves{};
  // The low 32 bits of this address are zero, so cutting it down would send it as a channel
  // without buffers.
  halves[3][1] = reinterpret_cast<const void*>(0x100000000ull);
  std::vector<BYTE> list(kKsBufferListMaxSize, 0xCC);
  EXPECT_FALSE(BuildKsBufferList(KsPointerWidth::Bits32, halves, 1024, list));
  EXPECT_EQ(list[0], 0xCC) << "nothing written";
  EXPECT_TRUE(BuildKsBufferList(KsPointerWidth::Bits64, halves, 1024, list));
  // One byte short of the 164 a 32-bit list needs.
  std::vector<BYTE> small(163);
  EXPECT_FALSE(BuildKsBufferList(KsPointerWidth::Bits32, KsBufferHalves{}, 1024, small));

  std::array<BYTE, 8> notify{};
  EXPECT_FALSE(BuildKsNotifyEvent(KsPointerWidth::Bits32, reinterpret_cast<HANDLE>(0x1'0000'0010ull), notify));
  std::array<BYTE, 16> events{};
  // The first handle fits and the second does not, so checking the first alone is not enough.
  EXPECT_FALSE(BuildKsBufferEvents(KsPointerWidth::Bits32, reinterpret_cast<HANDLE>(0x10),
                                   reinterpret_cast<HANDLE>(0x1'0000'0010ull), events));
}

TEST(KsRequest, EventHandlesTakeTheCallersWidth) {
  const HANDLE first = reinterpret_cast<HANDLE>(0x124);
  const HANDLE second = reinterpret_cast<HANDLE>(0x7FFFFFF8);
  std::array<BYTE, 16> events{};
  ASSERT_TRUE(BuildKsBufferEvents(KsPointerWidth::Bits64, first, second, events));
  std::vector<BYTE> bytes(events.begin(), events.end());
  EXPECT_EQ(ReadU64(bytes, 0), 0x124u);
  EXPECT_EQ(ReadU64(bytes, 8), 0x7FFFFFF8u);
  // Reuses the array of the 64-bit call, whose bytes 8 to 15 still hold the second handle; the
  // zero expected there below proves that the builder clears them.
  ASSERT_TRUE(BuildKsBufferEvents(KsPointerWidth::Bits32, first, second, events));
  bytes.assign(events.begin(), events.end());
  EXPECT_EQ(ReadU32(bytes, 0), 0x124u);
  EXPECT_EQ(ReadU32(bytes, 4), 0x7FFFFFF8u);
  EXPECT_EQ(ReadU64(bytes, 8), 0u) << "8 unused bytes";

  std::array<BYTE, 8> notify{};
  // A pseudo handle is a sign-extended 32-bit value.
  ASSERT_TRUE(BuildKsNotifyEvent(KsPointerWidth::Bits32, reinterpret_cast<HANDLE>(-1), notify));
  bytes.assign(notify.begin(), notify.end());
  EXPECT_EQ(ReadU32(bytes, 0), 0xFFFFFFFFu);
  // The sign extension must not spill into the upper four bytes.
  EXPECT_EQ(ReadU32(bytes, 4), 0u);
}

}  // namespace
