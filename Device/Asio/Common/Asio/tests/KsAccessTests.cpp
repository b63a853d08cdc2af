/*
 * Checks the exact bytes that the property wrappers hand to the system call, and what they return
 * when a request is refused or cannot be sent. Most tests open a record of the fixture's driver on
 * a named fake filter, register an answer by item id and verb, call a wrapper through the driver's
 * target, and then read the recorded request back. An answer has to be registered before the call
 * that needs it. Where a test expects no request at all, the item usually has a willing answer, so
 * the failure must come from the wrapper's side. The last test needs no device and checks how a
 * time stamp is split into two words.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "AsioIds.h"
#include "Clock.h"
#include "DriverObjectFixture.h"
#include "KsAccess.h"

namespace {

using KsAccess = DriverObjectFixture;

// One row per wrapper: the call, then the header and value size it must produce. A `value` of 0
// leaves the sent data unchecked; for any other value in a SET row, the first u32 of the data is
// compared.
struct WrapperCase {
  const char* name;
  std::function<bool(KsTarget)> call;
  const GUID* set;
  ULONG id;
  ULONG flags;
  ULONG dataSize;
  ULONG value;  // the u32 a SET sends at offset 0 (checked when the size is 4)
};

// Made-up handle values that are only passed along, so that the low word can be recognised in the
// sent data (0x40 in the rows for events).
const HANDLE kEvent0 = reinterpret_cast<HANDLE>(0x40);
const HANDLE kEvent1 = reinterpret_cast<HANDLE>(0x44);

TEST_F(KsAccess, EachWrapperSendsItsItemWithTheValueSize) {
  OpenDevice(1, "filter-1");
  ULONG word = 0;
  ULONG words[9] = {};
  ULONG64 frames = 0;
  ULONG64 ns = 0;
  KsBufferHalves halves{};
  DriverDeviceDescription description{};
  KsClockSourceList clocks{};
  constexpr ULONG GET = KSPROPERTY_TYPE_GET;
  constexpr ULONG SET = KSPROPERTY_TYPE_SET;
  const GUID* device = &KSPROPSETID_DriverDevice;
  const GUID* asio = &KSPROPSETID_DriverAsio;
  // The order of the rows matters: the checks after the loop find the requests of "set clock
  // source" and "input buffers" by their positions, 11 and 12.
  const WrapperCase cases[] = {
      {"description", [&](KsTarget t) { return KsGetDeviceDescription(t, description); }, device, 0, GET, 344, 0},
      {"version", [&](KsTarget t) { return KsGetDeviceVersion(t, words); }, device, 1, GET, 36, 0},
      {"get rate", [&](KsTarget t) { return KsGetDeviceSampleRate(t, &word); }, device, 4, GET, 4, 0},
      {"set rate", [](KsTarget t) { return KsSetDeviceSampleRate(t, 48000); }, device, 4, SET, 4, 48000},
      {"get buffer", [&](KsTarget t) { return KsGetDeviceBufferSize(t, &word); }, device, 5, GET, 4, 0},
      {"set buffer", [](KsTarget t) { return KsSetDeviceBufferSize(t, 256); }, device, 5, SET, 4, 256},
      {"notify event", [](KsTarget t) { return KsSetDeviceNotifyEvent(t, kEvent0); }, device, 7, SET, 8, 0x40},
      {"release notify", [](KsTarget t) { return KsSetDeviceReleaseNotifyEvent(t); }, device, 8, SET, 4, 1},
      {"clock state", [&](KsTarget t) { return KsGetDeviceClockState(t, &word); }, device, 10, GET, 4, 0},
      {"rate state", [&](KsTarget t) { return KsGetDeviceSampleRateState(t, words); }, device, 14, GET, 16, 0},
      {"get clock sources", [&](KsTarget t) { return KsGetAsioClockSources(t, clocks); }, asio, 0, GET, 580, 0},
      {"set clock source", [](KsTarget t) { return KsSetAsioClockSources(t, 2); }, asio, 0, SET, 580, 0},
      {"input buffers", [&](KsTarget t) { return KsSetAsioInputBuffers(t, halves, 2048); }, asio, 3, SET, 328, 0},
      {"output buffers", [&](KsTarget t) { return KsSetAsioOutputBuffers(t, halves, 2048); }, asio, 4, SET, 328, 0},
      {"buffer events", [](KsTarget t) { return KsSetAsioBufferEvents(t, kEvent0, kEvent1); }, asio, 5, SET, 16, 0x40},
      {"release events", [](KsTarget t) { return KsSetAsioReleaseEvents(t); }, asio, 6, SET, 4, 1},
      {"release inputs", [](KsTarget t) { return KsSetAsioReleaseInputBuffers(t); }, asio, 7, SET, 4, 1},
      {"release outputs", [](KsTarget t) { return KsSetAsioReleaseOutputBuffers(t); }, asio, 8, SET, 4, 1},
      {"half done", [](KsTarget t) { return KsSetAsioHalfDone(t, 1); }, asio, 9, SET, 4, 1},
      {"start", [](KsTarget t) { return KsSetAsioStart(t); }, asio, 10, SET, 4, 1},
      {"stop", [](KsTarget t) { return KsSetAsioStop(t); }, asio, 11, SET, 4, 1},
      {"status", [&](KsTarget t) { return KsGetAsioStatus(t, &word); }, asio, 12, GET, 4, 0},
      {"position", [&](KsTarget t) { return KsGetAsioPosition(t, &frames, &ns); }, asio, 15, GET, 16, 0},
      {"can rate", [](KsTarget t) { return KsSetAsioCanSampleRate(t, 96000); }, asio, 18, SET, 4, 96000},
      {"latencies", [&](KsTarget t) { return KsGetAsioLatencies(t, &word, &word); }, asio, 19, GET, 8, 0},
      {"buffer sizes", [&](KsTarget t) { return KsGetAsioBufferSizes(t, words); }, asio, 20, GET, 16, 0},
  };
  // Answers are chosen by id and verb without the property set, so rows of both sets can share
  // one, such as id 4 with SET. That does no harm as they all simply accept.
  for (const WrapperCase& c : cases) {
    ks.Answer(c.id, c.flags, [](const FakeKsRequest&, BYTE*) { return true; });
  }
  for (const WrapperCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = ks.Requests().size();
    EXPECT_TRUE(c.call(driver->Target(1)));
    const std::vector<FakeKsRequest> requests = ks.Requests();
    // Exactly one more request than before: a wrapper may neither repeat its request nor send an
    // extra one. This also keeps request n matched to row n.
    ASSERT_EQ(requests.size(), before + 1);
    const FakeKsRequest& sent = requests.back();
    EXPECT_EQ(sent.path, "filter-1");
    EXPECT_EQ(sent.code, 0x2F0003u);
    // The header is the 16-byte set GUID, then the id at offset 16 and the verb flags at offset
    // 20.
    ASSERT_EQ(sent.request.size(), 24u);
    EXPECT_EQ(std::memcmp(sent.request.data(), c.set, 16), 0);
    EXPECT_EQ(ReadU32(sent.request, 16), c.id);
    EXPECT_EQ(ReadU32(sent.request, 20), c.flags);
    EXPECT_EQ(sent.dataSize, c.dataSize);
    if (c.flags == SET && c.value != 0) {
      EXPECT_EQ(ReadU32(sent.data, 0), c.value);
    }
  }
  // The wanted clock source is the u32 at offset 4.
  const std::vector<FakeKsRequest> requests = ks.Requests();
  // Request 11 belongs to row 11, since each row sent exactly one.
  EXPECT_EQ(ReadU32(requests[11].data, 4), 2u);
  // Twenty channels of two 8-byte pointers take 20 * 2 * 8 = 320 bytes, so the half size follows
  // at offset 320.
  EXPECT_EQ(ReadU32(requests[12].data, 320), 2048u) << "half size after twenty 64-bit pairs";
}

TEST_F(KsAccess, IndexedItemsCarryTheIndexAndChannelItemsTheDeviceChannel) {
  OpenDevice(0, "filter-0");
  ks.Answer(15, KSPROPERTY_TYPE_GET, [](const FakeKsRequest&, BYTE*) { return true; });
  ULONG words[3] = {};
  ASSERT_TRUE(KsGetDeviceSampleRateAt(driver->Target(0), 7, words));
  const FakeKsRequest sent = ks.Requests().back();
  // An indexed request is 32 bytes instead of 24: the index comes right after the plain header, at
  // offset 24.
  ASSERT_EQ(sent.request.size(), 32u);
  EXPECT_EQ(ReadU32(sent.request, 16), 15u);
  EXPECT_EQ(ReadU32(sent.request, 24), 7u);
  EXPECT_EQ(sent.dataSize, 12u);
}

TEST_F(KsAccess, AThirtyTwoBitCallerSendsTheShortBufferListAndOnlyThat) {
  OpenDevice(0, "filter-0");
  ks.Answer(3, KSPROPERTY_TYPE_SET, [](const FakeKsRequest&, BYTE*) { return true; });
  KsBufferHalves halves{};
  // Only channel 1 has buffers. In the 32-bit list its halves land at 1 * 2 * 4 = 8 and at 12, and
  // the half size at 40 * 4 = 160.
  halves[1] = {reinterpret_cast<const void*>(0x2000), reinterpret_cast<const void*>(0x2800)};
  std::array<BYTE, kKsBufferListMaxSize> list{};
  ASSERT_TRUE(BuildKsBufferList(KsPointerWidth::Bits32, halves, 2048, list));
  KsDeviceHandle& handle = *driver->DeviceHandle(0);
  // The size is checked against the caller's width before anything is sent, which is why the
  // request list is still empty afterwards.
  EXPECT_FALSE(KsSendProperty(handle, KsPointerWidth::Bits32, KsItem::AsioInputBuffers, list.data(), 328))
      << "the 64-bit size from a 32-bit caller";
  EXPECT_TRUE(ks.Requests().empty());
  ASSERT_TRUE(KsSendProperty(handle, KsPointerWidth::Bits32, KsItem::AsioInputBuffers, list.data(), 164));
  const FakeKsRequest sent = ks.Requests().back();
  ASSERT_EQ(sent.dataSize, 164u);
  EXPECT_EQ(ReadU32(sent.data, 8), 0x2000u);
  EXPECT_EQ(ReadU32(sent.data, 12), 0x2800u);
  EXPECT_EQ(ReadU32(sent.data, 160), 2048u);
}

TEST_F(KsAccess, AClosedHandleFailsWithoutASystemCall) {
  OpenDevice(0, "filter-0");
  // The fake would accept this read, so the failures below can only come from the missing handle.
  ks.Answer(4, KSPROPERTY_TYPE_GET, [](const FakeKsRequest&, BYTE*) { return true; });
  ULONG hz = 0;
  EXPECT_FALSE(KsGetDeviceSampleRate(driver->Target(2), &hz)) << "record 2 was never opened";
  EXPECT_FALSE(KsGetDeviceSampleRate(driver->Target(4), &hz)) << "no record 4";
  driver->DeviceHandle(0)->Release();
  EXPECT_FALSE(KsGetDeviceSampleRate(driver->Target(0), &hz));
  EXPECT_TRUE(ks.Requests().empty());
}

TEST_F(KsAccess, ARefusedRequestFails) {
  OpenDevice(0, "filter-0");
  ks.Answer(12, KSPROPERTY_TYPE_GET, [](const FakeKsRequest&, BYTE*) { return false; });
  ULONG status = 0;
  EXPECT_FALSE(KsGetAsioStatus(driver->Target(0), &status));
  // In contrast to a closed handle, the request did reach the system here; it is the refusal that
  // makes the wrapper fail.
  EXPECT_EQ(ks.Requests().size(), 1u);
}

// Channel information, as the kernel answers it: name and group.
FakeKsAnswer ChannelAnswer(std::u16string name, ULONG group) {
  // The name is captured by value, because the answer runs long after this function has returned.
  return [name, group](const FakeKsRequest&, BYTE* data) {
    AsioChannelInfo info{};
    // Copies at most 64 UTF-16 units of 2 bytes. A shorter name is ended by the zeroed structure,
    // while one of 64 units fills the field and has no terminator.
    std::memcpy(info.name, name.data(), std::min<std::size_t>(name.size(), 64) * 2);
    info.group = group;
    std::memcpy(data, &info, sizeof(info));
    return true;
  };
}

TEST(KsChannelInfoName, KeepsTheLowByteOfAtMost31Characters) {
  FakeKsSystem ks;
  ks.AddFilter("f");
  KsDeviceHandle handle;
  ASSERT_TRUE(handle.Open("f"));
  struct Case {
    const char* what;
    std::u16string name;
    const char* expected;
  };
  // The caller's buffer holds 32 chars, so 31 characters and the terminator fit. In the last case
  // U+0141 keeps only its low byte 0x41, which is "A", and U+00E9 becomes the byte 0xE9.
  const Case cases[] = {
      {"short", u"In 1", "In 1"},
      {"40 characters", u"0123456789012345678901234567890123456789", "0123456789012345678901234567890"},
      {"64 characters without a terminator", std::u16string(64, u'x'), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {"no code-page conversion", u"\u0141\u00e9", "A\xe9"},
  };
  for (const Case& c : cases) {
    ks.Answer(16, KSPROPERTY_TYPE_GET, ChannelAnswer(c.name, 3));
    char name[32];
    // Filled with a non-zero character so that a missing terminator shows up in the comparison.
    std::memset(name, 'z', sizeof(name));
    LONG group = -1;
    ASSERT_TRUE(KsGetChannelInfo(handle, KsPointerWidth::Bits64, true, 5, name, &group)) << c.what;
    EXPECT_STREQ(name, c.expected) << c.what;
    EXPECT_EQ(group, 3) << c.what;
  }
  // The channel number travels where an indexed item has its index, at offset 24.
  EXPECT_EQ(ReadU32(ks.Requests().back().request, 24), 5u);

  // Outputs are asked for through item 17, inputs through item 16. The old name and group are set
  // first to show which of them a failure touches.
  ks.Answer(17, KSPROPERTY_TYPE_GET, [](const FakeKsRequest&, BYTE*) { return false; });
  char name[32] = "stale";
  LONG group = 9;
  EXPECT_FALSE(KsGetChannelInfo(handle, KsPointerWidth::Bits64, false, 0, name, &group));
  EXPECT_STREQ(name, "") << "a failed request leaves an empty name";
  EXPECT_EQ(group, 9) << "and the group unwritten";
  handle.Release();
}

TEST_F(KsAccess, ChannelWrappersOfAnUnmappedChannelFailWithAnEmptyName) {
  OpenDevice(0, "filter-0");
  ks.Answer(16, KSPROPERTY_TYPE_GET, ChannelAnswer(u"In 1", 0));
  // Opening record 0 maps no channels, so 0 and 79 fail just as -1 and 80 do. The target is passed
  // on unchecked, as the wrapper itself has to clear the name.
  for (LONG channel : {-1, 0, 79, 80}) {
    char name[32] = "stale";
    LONG group = 0;
    ULONG deviceChannel = 0;
    const KsTarget target = driver->ChannelTarget(true, channel, &deviceChannel);
    EXPECT_FALSE(KsGetAsioInputChannelInfo(target, deviceChannel, name, &group)) << channel;
    EXPECT_STREQ(name, "") << channel;
  }
  EXPECT_TRUE(ks.Requests().empty());
}

TEST(GetSystemTimeStamp, SplitsTheNanosecondsOfTheMultimediaTime) {
  struct Case {
    Clock::Time now;
    ULONG hi;
    ULONG lo;
  };
  // 4294 ms are 4294000000 ns, still below 2^32 = 4294967296, so the high word stays 0. The extra
  // 9999 clock units are dropped.
  const Case cases[] = {
      {0, 0, 0},
      {5000 * Clock::kMillisecond, 1, 705032704},  // 5e9 ns = 2^32 + 705032704
      {4294 * Clock::kMillisecond + 9999, 0, 4294000000u},  // below a millisecond does not count
  };
  for (const Case& c : cases) {
    Clock::UseVirtualTime(c.now);
    ASIOTimeStamp stamp{};
    GetSystemTimeStamp(&stamp);
    EXPECT_EQ(stamp.hi, c.hi) << c.now;
    EXPECT_EQ(stamp.lo, c.lo) << c.now;
  }
}

}  // namespace
