// The control filter and its device property set, through DeviceIoControl
// from 64-bit and 32-bit processes: every item's answer, what each needs of
// the device, malformed requests, the notify event and the driver's events.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "ControlFilter.h"
#include "DeviceParameters.h"
#include "DriverTest.h"
#include "TestUsbDevice.h"
#include "UsbAudioDevice.h"

namespace {

constexpr ULONG GET = KSPROPERTY_TYPE_GET;
constexpr ULONG SET = KSPROPERTY_TYPE_SET;
constexpr ULONG kLine = 0x6C696E65;  // 'line'

// The test parameter is the caller's bitness, so each TEST_P body below runs twice, once for a
// 64-bit process and once for a 32-bit one. Results must be the same for both, because the
// expected values are written once.
class ControlFilterTest : public DriverTest, public ::testing::WithParamInterface<int> {
 protected:
  // Each test starts with the driver loaded and the device plugged in, so the bodies can use
  // Adapter(), Pdo() and ControlPath() straight away.
  void SetUp() override {
    DriverTest::SetUp();
    LoadDriver(&DriverEntry, u"Tessaro");
    PlugTessaro();
  }
  // A process of the test's bitness with the control filter open.
  ControlClient OpenClient(int bitness = 0, DWORD share = 0) {
    // A bitness of 0 stands for the test's own parameter. The default share of 0 opens the filter
    // exclusively, so a test that wants a second handle has to pass sharing flags on both opens.
    Ks::UserProcess& app = NewProcess(bitness != 0 ? bitness : GetParam());
    HANDLE handle = app.Open(ControlPath(), share);
    // This is an EXPECT because the ASSERT macros return without a value, which does not compile
    // in a function that returns a client.
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    return ControlClient(app, handle);
  }
  // Sends the query before the stop, in the order the PnP manager uses, then runs the deferred
  // work so that its effects are visible when this returns. A failed ASSERT leaves only this
  // helper; the calling test carries on.
  void StopDevice() {
    ASSERT_EQ(WinKernel::SendPnp(Pdo(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(WinKernel::SendPnp(Pdo(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    WinKernel::RunPending();
  }
};

// The suffix becomes Caller64 or Caller32. Test names may hold only letters, digits and
// underscores, so the text is kept to those.
INSTANTIATE_TEST_SUITE_P(Bitness, ControlFilterTest, ::testing::Values(64, 32),
                         [](const auto& info) { return "Caller" + std::to_string(info.param); });

TEST_P(ControlFilterTest, DescribesTheDeviceAndLeavesTheUnusedGroupEntriesAsSent) {
  ControlClient client = OpenClient();
  DriverDeviceDescription d;
  // The fill makes an entry that the driver leaves alone read back as 0xEEEEEEEE, which could not
  // be told from a written zero if the buffer started cleared.
  std::memset(&d, 0xEE, sizeof(d));
  ASSERT_EQ(client.Get(KSPROPERTY_DRIVERDEVICE_DESCRIPTION, &d, sizeof(d)), ERROR_SUCCESS);
  EXPECT_EQ(d.inputChannels, 6u);
  EXPECT_EQ(d.outputChannels, 4u);
  EXPECT_EQ(d.productId, 0x0C41u);
  EXPECT_EQ(d.one, 1u);
  EXPECT_EQ(d.productValueA, 512u);
  EXPECT_STREQ(d.productName, "Tessaro");
  // Both arrays have 36 entries, but only as many as there are channels are filled: inputs 0 to 5
  // and outputs 0 to 3. From there on the fill pattern must survive.
  for (ULONG i = 0; i < 36; ++i) {
    EXPECT_EQ(d.inputGroupTypes[i], i < 6 ? kLine : 0xEEEEEEEEu) << "input " << i;
    EXPECT_EQ(d.outputGroupTypes[i], i < 4 ? kLine : 0xEEEEEEEEu) << "output " << i;
  }
  EXPECT_EQ(d.productValueB, 96u);

  // Nine ULONGs make 36 bytes: five words with fixed expected values, then four words of firmware
  // version. A buffer of 35 bytes is refused in the malformed request test.
  ULONG version[9] = {};
  ASSERT_EQ(client.Get(KSPROPERTY_DRIVERDEVICE_VERSION, version, sizeof(version)), ERROR_SUCCESS);
  EXPECT_EQ(std::vector<ULONG>(version, version + 5), (std::vector<ULONG>{7, 0, 0, 3504, 0}));
  ULONG firmware[4] = {};
  // The firmware words are compared with what the device itself reports, so this holds whatever
  // version the test device carries.
  Adapter()->Device()->GetFirmwareVersion(firmware);
  EXPECT_EQ(std::vector<ULONG>(version + 5, version + 9), std::vector<ULONG>(firmware, firmware + 4));
}

// A device that keeps the timed option it was given (and refuses it, as the
// product does).
class TimedOptionDevice final : public TestUsbDevice {
 public:
  using TestUsbDevice::TestUsbDevice;
  // Builds the configuration for argument 0 and applies it before StartBase, so that the base
  // start already finds it in place.
  NTSTATUS Start() override {
    StreamConfiguration config;
    BuildStreamConfiguration(0, &config);
    ApplyStreamConfiguration(config);
    return StartBase();
  }
  // Returns a failure on purpose. The test still expects ERROR_SUCCESS from the property set,
  // which shows that the handler does not pass the device's result on to the caller.
  HRESULT SetTimedOption(bool enable, USHORT value) override {
    calls.push_back({enable, value});
    return E_FAIL;
  }
  // Static because the driver creates the device through the factory and the test holds no
  // instance of its own. The list therefore outlives each device and has to be cleared before use.
  static inline std::vector<std::pair<bool, USHORT>> calls;
};

class TimedOptionTest : public DriverTest {};

TEST_F(TimedOptionTest, TheOptionsEnableAndValueReachTheDeviceAndTheAnswerIsSuccess) {
  // The factory has to be in place before the device is plugged in; otherwise the adapter would
  // already have built its usual device and no call would be recorded.
  KsAdapter::SetDeviceFactory(&CreateTestUsbDevice<TimedOptionDevice>);
  TimedOptionDevice::calls.clear();
  LoadDriver(&DriverEntry, u"Tessaro");
  PlugTessaro();
  Ks::UserProcess& app = NewProcess(64);
  ControlClient client(app, app.Open(ControlPath()));
  // The payload is two 16-bit words, the enable first and the value second. Four bytes in all, so
  // the same item can also be set as one ULONG.
  const USHORT on[2] = {1, 0x1234};
  const USHORT off[2] = {0, 7};
  EXPECT_EQ(client.Set(KSPROPERTY_DRIVERDEVICE_TIMED_OPTION, on, sizeof(on)), ERROR_SUCCESS);
  EXPECT_EQ(client.Set(KSPROPERTY_DRIVERDEVICE_TIMED_OPTION, off, sizeof(off)), ERROR_SUCCESS);
  // Compares the whole list, so a lost, repeated or reordered call fails as well as a wrong value.
  // The disabled call must still carry its value, 7.
  EXPECT_EQ(TimedOptionDevice::calls, (std::vector<std::pair<bool, USHORT>>{{true, 0x1234}, {false, 7}}));
}

TEST_P(ControlFilterTest, AnswersTheRateClockAndOptionItems) {
  ControlClient client = OpenClient();
  ULONG value = 0;
  EXPECT_EQ(client.GetU32(KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE, &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 44100u);
  // Setting the rate that is already current succeeds. 48000 is refused because this device offers
  // a single rate, as rateCount shows further down.
  EXPECT_EQ(client.SetU32(KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE, 44100), ERROR_SUCCESS);
  EXPECT_EQ(client.SetU32(KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE, 48000), ERROR_GEN_FAILURE);
  EXPECT_EQ(client.SetU32(KSPROPERTY_DRIVERDEVICE_ALT_HOST_MODE, 1), ERROR_SUCCESS);
  EXPECT_EQ(client.GetU32(KSPROPERTY_DRIVERDEVICE_STREAMING, &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(client.GetU32(KSPROPERTY_DRIVERDEVICE_CLOCK_STATE, &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  // Read as little-endian words, 0x00050001 is 1 followed by 5: enable on, value 5.
  EXPECT_EQ(client.SetU32(KSPROPERTY_DRIVERDEVICE_TIMED_OPTION, 0x00050001), ERROR_SUCCESS);

  // Starting from 9 in every word means that the zeros expected in the answer must really have
  // been written by the driver.
  ULONG selection[3] = {9, 9, 9};
  EXPECT_EQ(client.Get(KSPROPERTY_DRIVERDEVICE_CLOCK_SELECTION, selection, sizeof(selection)), ERROR_SUCCESS);
  EXPECT_EQ(std::vector<ULONG>(selection, selection + 3), (std::vector<ULONG>{0, 1, 0}));
  // Another domain: success, and nothing changes; this domain: the device decides.
  const ULONG otherDomain[3] = {5, 1, 1};
  EXPECT_EQ(client.Set(KSPROPERTY_DRIVERDEVICE_CLOCK_SELECTION, otherDomain, sizeof(otherDomain)), ERROR_SUCCESS);
  const ULONG external[3] = {0, 1, 1};
  // The same second and third words as in the request before, but with domain 0, so this one
  // reaches the device. It refuses the external clock, and the check after it confirms that the
  // selection did not move.
  EXPECT_EQ(client.Set(KSPROPERTY_DRIVERDEVICE_CLOCK_SELECTION, external, sizeof(external)), ERROR_GEN_FAILURE);
  EXPECT_FALSE(Adapter()->Device()->IsExternalClockSelected());

  UCHAR record[16];
  // The answer for source 0 is expected to be all zeros, so the record is filled with 0x11 first
  // to prove that all 16 bytes are written.
  std::memset(record, 0x11, sizeof(record));
  EXPECT_EQ(client.Get(KSPROPERTY_DRIVERDEVICE_CLOCK_SOURCE_INFO, record, sizeof(record), 0), ERROR_SUCCESS);
  EXPECT_EQ(std::vector<UCHAR>(record, record + 16), std::vector<UCHAR>(16, 0));
  // The last argument is the index of the source. Index 1 is already past the end of the list
  // here.
  EXPECT_EQ(client.Get(KSPROPERTY_DRIVERDEVICE_CLOCK_SOURCE_INFO, record, sizeof(record), 1), ERROR_GEN_FAILURE);

  DriverSampleRateState state{};
  EXPECT_EQ(client.Get(KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_STATE, &state, sizeof(state)), ERROR_SUCCESS);
  ULONG at[3] = {};
  EXPECT_EQ(client.Get(KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_AT, at, sizeof(at), 0), ERROR_SUCCESS);
  // Both items must report the same configuration key, which ties the rate read by index to the
  // list that the state describes.
  EXPECT_EQ(state.configKey, at[0]);
  EXPECT_EQ(state.rateCount, 1u);
  EXPECT_EQ(state.selectedIndex, 0u);
  EXPECT_EQ(state.fixedIndex, -1);
  EXPECT_EQ(at[1], 0u);
  EXPECT_EQ(at[2], 44100u);
  // With rateCount at 1 the only valid index is 0, so index 1 is the first one past the end.
  EXPECT_EQ(client.Get(KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_AT, at, sizeof(at), 1), ERROR_GEN_FAILURE);

  EXPECT_EQ(client.SetU32(KSPROPERTY_DRIVERDEVICE_OPTION_16, 1), ERROR_GEN_FAILURE);
  for (ULONG id : {KSPROPERTY_DRIVERDEVICE_OPTION_FLAG, KSPROPERTY_DRIVERDEVICE_ENGINE_FLAG,
                   KSPROPERTY_DRIVERDEVICE_OPTION_VALUE}) {
    // Set again on every round, so that a zero from the previous item cannot pass for an answer to
    // this one.
    value = 7;
    EXPECT_EQ(client.GetU32(id, &value), ERROR_SUCCESS) << id;
    EXPECT_EQ(value, 0u) << id;
  }
  std::vector<UCHAR> block(1024, 0x5A);
  EXPECT_EQ(client.Get(KSPROPERTY_DRIVERDEVICE_OPTION_BLOCK, block.data(), 1024), ERROR_SUCCESS);
  EXPECT_EQ(block, std::vector<UCHAR>(1024, 0));

  // The option is kept as on or off, not as a number: 5 reads back as 1, and 0 reads back as 0.
  EXPECT_EQ(client.SetU32(KSPROPERTY_DRIVERDEVICE_ROUTER_OPTION, 5), ERROR_SUCCESS);
  EXPECT_EQ(client.GetU32(KSPROPERTY_DRIVERDEVICE_ROUTER_OPTION, &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(client.SetU32(KSPROPERTY_DRIVERDEVICE_ROUTER_OPTION, 0), ERROR_SUCCESS);
  EXPECT_EQ(client.GetU32(KSPROPERTY_DRIVERDEVICE_ROUTER_OPTION, &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 0u);

  // 64 ULONGs are 256 bytes, the size each meter item needs. The levels themselves are not
  // checked, only that both requests succeed.
  ULONG meters[64];
  EXPECT_EQ(client.Get(KSPROPERTY_DRIVERDEVICE_METERS_A, meters, sizeof(meters)), ERROR_SUCCESS);
  EXPECT_EQ(client.Get(KSPROPERTY_DRIVERDEVICE_METERS_B, meters, sizeof(meters)), ERROR_SUCCESS);

  // Ids 3 and 6 do not exist.
  EXPECT_EQ(client.GetU32(3, &value), ERROR_NOT_FOUND);
  EXPECT_EQ(client.GetU32(6, &value), ERROR_NOT_FOUND);
}

TEST_P(ControlFilterTest, BufferSizeTakesOnlySizesTheDeviceRunsAtAndIsDriverWide) {
  constexpr DWORD kShared = FILE_SHARE_READ | FILE_SHARE_WRITE;
  ControlClient client = OpenClient(0, kShared);
  // Picks the other bitness: 96 - 64 is 32, and 96 - 32 is 64. The size set by one process is then
  // read by a process of the other kind.
  ControlClient other = OpenClient(64 + 32 - GetParam(), kShared);
  ULONG value = 0;
  EXPECT_EQ(client.GetU32(KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 512u);
  EXPECT_EQ(client.SetU32(KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, 256), ERROR_SUCCESS);
  EXPECT_EQ(other.GetU32(KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 256u);
  // Covers zero, sizes that are too small or uneven, one that is far too large (1048576) and the
  // largest ULONG. The read after the loop shows that none of them replaced 256.
  for (ULONG refused : {0u, 1u, 100u, 1u << 20, 0xFFFFFFFFu}) {
    EXPECT_EQ(client.SetU32(KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, refused), ERROR_GEN_FAILURE) << refused;
  }
  EXPECT_EQ(client.GetU32(KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 256u);
}

TEST_P(ControlFilterTest, GainMatrixRoundTripsAndRefusesRangesBeyondItWithoutWrapping) {
  ControlClient client = OpenClient();
  // Positions in the block are absolute: gains[row][column].
  auto request = std::make_unique<DriverMatrixGains>();
  *request = {};
  request->firstRow = 1;
  request->rows = 2;
  request->firstColumn = 1;
  request->columns = 2;
  for (int r = 1; r < 3; ++r) {
    // The row goes into the upper 32 bits and the column into the lower ones, so gains[2][1] is
    // 0x200000001. A gain cut to 32 bits, or rows swapped with columns, would read back
    // differently.
    for (int c = 1; c < 3; ++c) request->gains[r][c] = 0x100000000LL * r + c;
  }
  ASSERT_EQ(client.Set(KSPROPERTY_DRIVERDEVICE_MATRIX_GAINS, request.get(), sizeof(*request)), ERROR_SUCCESS);
  auto read = std::make_unique<DriverMatrixGains>();
  *read = {};
  // The range travels in the same block as the gains, so a read has to fill it in before the call
  // too.
  read->firstRow = 1;
  read->rows = 2;
  read->firstColumn = 1;
  read->columns = 2;
  ASSERT_EQ(client.Get(KSPROPERTY_DRIVERDEVICE_MATRIX_GAINS, read.get(), sizeof(*read)), ERROR_SUCCESS);
  for (int r = 1; r < 3; ++r) {
    for (int c = 1; c < 3; ++c) EXPECT_EQ(read->gains[r][c], request->gains[r][c]) << r << "," << c;
  }
  // Position 0,0 lies outside the requested range and must stay as the caller sent it.
  EXPECT_EQ(read->gains[0][0], 0);

  struct Range {
    ULONG firstRow, rows, firstColumn, columns;
  };
  // Each range has to be refused even though the 32-bit sum of start and count may look valid.
  // 0xFFFFFFF0 + 0x20 wraps to 0x10, and 0x80000000 + 0x80000001 wraps to 1, both of which would
  // pass a plain check of the end against the matrix size.
  const Range kBeyond[] = {
      {0, 1, 0xFFFFFFF0, 0x20},   // columns that wrap to 0x10
      {0xFFFFFFFF, 2, 0, 1},      // rows that wrap to 1
      {0, 0xFFFFFFFF, 0, 1},      // four billion rows
      {0, 1, 0, 65},              // one column too many
      {0x80000000, 0x80000001, 0, 1},
  };
  for (const Range& r : kBeyond) {
    for (ULONG verb : {GET, SET}) {
      auto bad = std::make_unique<DriverMatrixGains>();
      *bad = {};
      bad->firstRow = r.firstRow;
      bad->rows = r.rows;
      bad->firstColumn = r.firstColumn;
      bad->columns = r.columns;
      EXPECT_EQ(client.Request(KSPROPERTY_DRIVERDEVICE_MATRIX_GAINS, verb, bad.get(), sizeof(*bad)), ERROR_GEN_FAILURE)
          << r.firstRow << " " << r.rows << " " << r.firstColumn << " " << r.columns << " verb " << verb;
    }
  }
  // A range that runs past the matrix's last row fails, yet the rows inside are applied.
  auto probe = std::make_unique<DriverMatrixGains>();
  ULONG lastRow = 0;
  // Finds the last row by reading one gain per row until a read fails. lastRow keeps the last row
  // that succeeded, so the test does not depend on a fixed number of rows.
  for (ULONG row = 0; row < 64; ++row) {
    *probe = {};
    probe->firstRow = row;
    probe->rows = 1;
    probe->columns = 1;
    if (client.Get(KSPROPERTY_DRIVERDEVICE_MATRIX_GAINS, probe.get(), sizeof(*probe)) != ERROR_SUCCESS) break;
    lastRow = row;
  }
  *probe = {};
  probe->firstRow = lastRow;
  // Two rows starting at the last one: the first exists and the second does not.
  probe->rows = 2;
  probe->columns = 1;
  // 0x80000000 does not fit in a signed 32-bit number, so this gain would come back negative if it
  // were narrowed on the way.
  probe->gains[lastRow][0] = 0x80000000LL;
  // A failed set does not mean that nothing changed. The valid row has been applied by then, and
  // callers cannot treat the error as a rollback.
  EXPECT_EQ(client.Set(KSPROPERTY_DRIVERDEVICE_MATRIX_GAINS, probe.get(), sizeof(*probe)), ERROR_GEN_FAILURE);
  *probe = {};
  // The block was cleared just before, so the gain found below can only have come from the driver.
  probe->firstRow = lastRow;
  probe->rows = 1;
  probe->columns = 1;
  ASSERT_EQ(client.Get(KSPROPERTY_DRIVERDEVICE_MATRIX_GAINS, probe.get(), sizeof(*probe)), ERROR_SUCCESS);
  EXPECT_EQ(probe->gains[lastRow][0], 0x80000000LL);
}

TEST_P(ControlFilterTest, RefusesMalformedRequestsWithoutWritingOutsideTheCallersBuffer) {
  ControlClient client = OpenClient();
  struct Case {
    const char* what;
    ULONG id;
    ULONG verb;
    ULONG size;
    // -1 means that the request carries no index. The field is 64 bits wide so that the index
    // 0xFFFFFFFF stays a real, positive value and is not mistaken for -1.
    LONG64 index;
    DWORD error;
  };
  // Most sizes are one unit below what the item needs. An empty GET answers ERROR_MORE_DATA, the
  // usual way to ask for a size, while an empty SET is simply too short. The two huge indexes
  // would turn negative in a signed 32-bit comparison and slip below the end of the list.
  const Case kCases[] = {
      {"description one byte short", KSPROPERTY_DRIVERDEVICE_DESCRIPTION, GET, 343, -1, ERROR_INSUFFICIENT_BUFFER},
      {"version one byte short", KSPROPERTY_DRIVERDEVICE_VERSION, GET, 35, -1, ERROR_INSUFFICIENT_BUFFER},
      {"rate state one byte short", KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_STATE, GET, 15, -1, ERROR_INSUFFICIENT_BUFFER},
      {"notify handle in four bytes", KSPROPERTY_DRIVERDEVICE_NOTIFY_EVENT, SET, 4, -1, ERROR_INSUFFICIENT_BUFFER},
      {"gain block one byte short", KSPROPERTY_DRIVERDEVICE_MATRIX_GAINS, SET, sizeof(DriverMatrixGains) - 1, -1,
       ERROR_INSUFFICIENT_BUFFER},
      {"option block short", KSPROPERTY_DRIVERDEVICE_OPTION_BLOCK, GET, 1023, -1, ERROR_INSUFFICIENT_BUFFER},
      {"meters short", KSPROPERTY_DRIVERDEVICE_METERS_A, GET, 255, -1, ERROR_INSUFFICIENT_BUFFER},
      {"rate with no data", KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE, GET, 0, -1, ERROR_MORE_DATA},
      {"rate set with no data", KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE, SET, 0, -1, ERROR_INSUFFICIENT_BUFFER},
      {"indexed item without its index", KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_AT, GET, 12, -1,
       ERROR_INVALID_USER_BUFFER},
      {"rate index past the list", KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_AT, GET, 12, 0xFFFFFFFF, ERROR_GEN_FAILURE},
      {"clock source index past the list", KSPROPERTY_DRIVERDEVICE_CLOCK_SOURCE_INFO, GET, 16, 0x80000000,
       ERROR_GEN_FAILURE},
      {"set on a read-only item", KSPROPERTY_DRIVERDEVICE_DESCRIPTION, SET, 344, -1, ERROR_NOT_FOUND},
      {"get on a write-only item", KSPROPERTY_DRIVERDEVICE_NOTIFY_EVENT, GET, 8, -1, ERROR_NOT_FOUND},
      {"unknown item", 25, GET, 4, -1, ERROR_NOT_FOUND},
      {"unknown verb", KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE, 0x10, 4, -1, ERROR_NOT_FOUND},
  };
  for (const Case& c : kCases) {
    // The buffer is exactly as long as the case says, so a handler that wrote its full answer
    // would run past the end of it. For size 0 a null pointer is sent, because data() of an empty
    // vector may or may not be null.
    std::vector<UCHAR> in(c.size, 0);
    EXPECT_EQ(client.Request(c.id, c.verb, c.size > 0 ? in.data() : nullptr, c.size, nullptr, c.index), c.error)
        << c.what;
  }
  ULONG value = 0;
  // A property set that the filter lacks gives its own error, distinct from the ERROR_NOT_FOUND of
  // an unknown item in a known set.
  EXPECT_EQ(client.Request(0, GET, &value, sizeof(value), nullptr, -1, nullptr, KSPROPSETID_Synth),
            ERROR_SET_NOT_FOUND);  // a set the control filter does not have
}

TEST_P(ControlFilterTest, NotifyEventIsRegisteredOnceAndSignalledWhenTheDeviceStops) {
  ControlClient client = OpenClient();
  Ks::UserProcess& app = client.Process();
  HANDLE first = app.CreateEvent(true);
  HANDLE second = app.CreateEvent(true);
  // The item takes a 64-bit handle from callers of either bitness, hence the size of 8 below.
  // Going through the unsigned ULONG_PTR widens the value without sign extension.
  auto handleValue = [&](HANDLE h) { return static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(h)); };
  ULONG64 value = handleValue(first);
  ASSERT_EQ(client.Set(KSPROPERTY_DRIVERDEVICE_NOTIFY_EVENT, &value, 8), ERROR_SUCCESS);
  value = handleValue(second);
  // One registration is held at a time. The second handle is refused and the first stays in force,
  // which the signal checks after the stop confirm.
  EXPECT_EQ(client.Set(KSPROPERTY_DRIVERDEVICE_NOTIFY_EVENT, &value, 8), ERROR_GEN_FAILURE);
  // Handle 0 is refused as a second registration too, and releases nothing.
  ULONG64 zero = 0;
  EXPECT_EQ(client.Set(KSPROPERTY_DRIVERDEVICE_NOTIFY_EVENT, &zero, 8), ERROR_GEN_FAILURE);
  StopDevice();
  EXPECT_TRUE(IsSignalled(app, first));
  EXPECT_FALSE(IsSignalled(app, second));
  // The stop signals the event but keeps its registration. Only after this release can the second
  // handle, still in value, be registered, and that works while the device is stopped.
  EXPECT_EQ(client.SetU32(KSPROPERTY_DRIVERDEVICE_RELEASE_NOTIFY_EVENT, 0), ERROR_SUCCESS);
  EXPECT_EQ(client.Set(KSPROPERTY_DRIVERDEVICE_NOTIFY_EVENT, &value, 8), ERROR_SUCCESS);
  app.Close(first);
  app.Close(second);
}

TEST_P(ControlFilterTest, NotifyHandlesThatAreNoEventsAreRefusedAndStayRegisteredUntilReleased) {
  ControlClient client = OpenClient();
  Ks::UserProcess& app = client.Process();
  // Closed at once, so that the value was a real handle in this process but no longer names
  // anything.
  HANDLE closed = app.CreateEvent();
  app.Close(closed);
  HANDLE notAnEvent = client.Handle();  // a file
  HANDLE good = app.CreateEvent(true);
  // The values cover a stale handle, a handle to another kind of object, pseudo handles, and one
  // whose upper half is set: cut to 32 bits, 0x1234567800000010 would become 0x10.
  const ULONG64 kBad[] = {
      static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(closed)),
      static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(notAnEvent)),
      0xFFFFFFFFull,  // a 32-bit caller's -1: the current process, not an event
      0xFFFFFFFFFFFFFFFEull,
      0x1234567800000010ull,
  };
  for (ULONG64 bad : kBad) {
    ULONG64 value = bad;
    // Only failure is required here, as the exact error may depend on what is wrong with the
    // handle.
    EXPECT_NE(client.Set(KSPROPERTY_DRIVERDEVICE_NOTIFY_EVENT, &value, 8), ERROR_SUCCESS) << std::hex << bad;
    // The refused handle stays registered until released.
    value = static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(good));
    EXPECT_EQ(client.Set(KSPROPERTY_DRIVERDEVICE_NOTIFY_EVENT, &value, 8), ERROR_GEN_FAILURE) << std::hex << bad;
    // Without this release the next bad handle would be refused merely for coming second, and its
    // own fault would never be tried.
    EXPECT_EQ(client.SetU32(KSPROPERTY_DRIVERDEVICE_RELEASE_NOTIFY_EVENT, 0), ERROR_SUCCESS);
  }
  // Handle 0 names no event and registers nothing.
  ULONG64 zero = 0;
  // With nothing registered, handle 0 gives ERROR_INVALID_HANDLE; while a registration is held it
  // gives ERROR_GEN_FAILURE. The good handle is accepted next without a release, which proves that
  // the slot stayed free.
  EXPECT_EQ(client.Set(KSPROPERTY_DRIVERDEVICE_NOTIFY_EVENT, &zero, 8), ERROR_INVALID_HANDLE);
  ULONG64 value = static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(good));
  EXPECT_EQ(client.Set(KSPROPERTY_DRIVERDEVICE_NOTIFY_EVENT, &value, 8), ERROR_SUCCESS);
  app.Close(good);
}

TEST_P(ControlFilterTest, RaisesTheDeviceEventOnRateAndBufferChangesAndTheUsbEventAtEveryStart) {
  ControlClient client = OpenClient();
  Ks::UserProcess& app = client.Process();
  HANDLE deviceEvent = app.CreateEvent(false);
  HANDLE usbEvent = app.CreateEvent(false);
  // EnableEvent hands back a pointer that identifies the registration. It has to be kept, since
  // DisableEvent needs it at the end of the test.
  void* deviceData = nullptr;
  void* usbData = nullptr;
  ASSERT_EQ(app.EnableEvent(client.Handle(), KSEVENTSETID_DriverDevice, KSEVENT_DRIVERDEVICE_CHANGED, deviceEvent,
                            &deviceData),
            ERROR_SUCCESS);
  ASSERT_EQ(app.EnableEvent(client.Handle(), KSEVENTSETID_DriverUsbRequest, KSEVENT_DRIVERUSBREQUEST_CHANGED, usbEvent,
                            &usbData),
            ERROR_SUCCESS);
  // A refused rate still tells the clients; a rate request on a stopped device does not.
  EXPECT_EQ(client.SetU32(KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE, 48000), ERROR_GEN_FAILURE);
  // Checking an event also takes its signal, so the second check, after the buffer size change,
  // needs a new one to pass.
  EXPECT_TRUE(IsSignalled(app, deviceEvent));
  EXPECT_EQ(client.SetU32(KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, 1024), ERROR_SUCCESS);
  EXPECT_TRUE(IsSignalled(app, deviceEvent));
  EXPECT_FALSE(IsSignalled(app, usbEvent));

  StopDevice();
  // The result is dropped on purpose. The call clears any signal left by the stop, so that the
  // next check sees only what the rate request does.
  IsSignalled(app, deviceEvent);
  // 44100 is the rate the running device accepts, so this failure comes from the stopped state and
  // not from the value.
  EXPECT_EQ(client.SetU32(KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE, 44100), ERROR_GEN_FAILURE);
  EXPECT_FALSE(IsSignalled(app, deviceEvent));
  ASSERT_EQ(WinKernel::SendPnp(Pdo(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
  // Lets the work that the start has put off run before the events are checked.
  AdvanceMs(20);
  EXPECT_TRUE(IsSignalled(app, usbEvent));
  // The rebuild at the start raised the device event too.
  EXPECT_TRUE(IsSignalled(app, deviceEvent));
  EXPECT_EQ(app.DisableEvent(client.Handle(), deviceData), ERROR_SUCCESS);
  EXPECT_EQ(app.DisableEvent(client.Handle(), usbData), ERROR_SUCCESS);
}

TEST_P(ControlFilterTest, AStoppedDeviceAnswersOnlyTheItemsThatNeedNoStartedDevice) {
  ControlClient client = OpenClient();
  StopDevice();
  struct Case {
    ULONG id;
    ULONG verb;
    ULONG size;
    LONG64 index;
    DWORD error;
  };
  // Sizes and indexes are all valid, so an error here cannot come from a malformed request. The
  // same item may differ by verb: the sample rate can still be read on a stopped device but not
  // set.
  const Case kCases[] = {
      {KSPROPERTY_DRIVERDEVICE_DESCRIPTION, GET, 344, -1, ERROR_SUCCESS},
      {KSPROPERTY_DRIVERDEVICE_VERSION, GET, 36, -1, ERROR_GEN_FAILURE},
      {KSPROPERTY_DRIVERDEVICE_ALT_HOST_MODE, SET, 4, -1, ERROR_SUCCESS},
      {KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE, GET, 4, -1, ERROR_SUCCESS},
      {KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE, SET, 4, -1, ERROR_GEN_FAILURE},
      {KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, GET, 4, -1, ERROR_SUCCESS},
      {KSPROPERTY_DRIVERDEVICE_RELEASE_NOTIFY_EVENT, SET, 4, -1, ERROR_SUCCESS},
      {KSPROPERTY_DRIVERDEVICE_STREAMING, GET, 4, -1, ERROR_SUCCESS},
      {KSPROPERTY_DRIVERDEVICE_CLOCK_STATE, GET, 4, -1, ERROR_SUCCESS},
      {KSPROPERTY_DRIVERDEVICE_TIMED_OPTION, SET, 4, -1, ERROR_GEN_FAILURE},
      {KSPROPERTY_DRIVERDEVICE_CLOCK_SELECTION, GET, 12, -1, ERROR_GEN_FAILURE},
      {KSPROPERTY_DRIVERDEVICE_CLOCK_SOURCE_INFO, GET, 16, 0, ERROR_GEN_FAILURE},
      {KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_STATE, GET, 16, -1, ERROR_GEN_FAILURE},
      {KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_AT, GET, 12, 0, ERROR_GEN_FAILURE},
      {KSPROPERTY_DRIVERDEVICE_OPTION_16, SET, 4, -1, ERROR_GEN_FAILURE},
      {KSPROPERTY_DRIVERDEVICE_OPTION_FLAG, GET, 4, -1, ERROR_SUCCESS},
      {KSPROPERTY_DRIVERDEVICE_ENGINE_FLAG, GET, 4, -1, ERROR_SUCCESS},
      {KSPROPERTY_DRIVERDEVICE_OPTION_BLOCK, GET, 1024, -1, ERROR_GEN_FAILURE},
      {KSPROPERTY_DRIVERDEVICE_OPTION_VALUE, GET, 4, -1, ERROR_SUCCESS},
      {KSPROPERTY_DRIVERDEVICE_MATRIX_GAINS, GET, sizeof(DriverMatrixGains), -1, ERROR_GEN_FAILURE},
      {KSPROPERTY_DRIVERDEVICE_METERS_A, GET, 256, -1, ERROR_GEN_FAILURE},
      {KSPROPERTY_DRIVERDEVICE_METERS_B, GET, 256, -1, ERROR_GEN_FAILURE},
      {KSPROPERTY_DRIVERDEVICE_ROUTER_OPTION, GET, 4, -1, ERROR_GEN_FAILURE},
  };
  for (const Case& c : kCases) {
    std::vector<UCHAR> data(c.size, 0);
    // The bytes 44 AC 00 00 are 0xAC44 in little-endian order, which is 44100. A zero rate could
    // be refused for its value and would say nothing about the stopped device.
    if (c.id == KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE && c.verb == SET) data = {0x44, 0xAC, 0, 0};
    EXPECT_EQ(client.Request(c.id, c.verb, data.data(), c.size, &data, c.index), c.error)
        << "item " << c.id << " verb " << c.verb;
    // These three items answer 0 when the device is stopped, the same as they do when it runs.
    if (c.error == ERROR_SUCCESS && (c.id == KSPROPERTY_DRIVERDEVICE_OPTION_FLAG ||
                                     c.id == KSPROPERTY_DRIVERDEVICE_ENGINE_FLAG ||
                                     c.id == KSPROPERTY_DRIVERDEVICE_OPTION_VALUE)) {
      EXPECT_EQ(data, std::vector<UCHAR>(4, 0)) << "item " << c.id;
    }
  }
}

TEST(ControlFilterItems, TheFilterOpensAndClosesThroughItsOwnDispatch) {
  EXPECT_EQ(kControlFilterDescriptor.Dispatch->Create, &ControlFilter::Create);
  EXPECT_EQ(kControlFilterDescriptor.Dispatch->Close, &ControlFilter::Close);
}

// The device service reads and sets each device parameter through the item
// that the parameter table names: the control filter serves every one of
// them, in each direction the table uses it.
TEST(ControlFilterItems, ServeEveryItemThatTheParameterTableReadsOrSets) {
  const KSAUTOMATION_TABLE& automation = *kControlFilterDescriptor.AutomationTable;
  // Looks the item up by property set and id and returns null if either is absent. The sets are
  // compared by GUID value, because two pointers to the same GUID need not be equal.
  const auto find = [&](const DriverItem& wanted) -> const KSPROPERTY_ITEM* {
    for (ULONG s = 0; s < automation.PropertySetsCount; ++s) {
      const KSPROPERTY_SET& set = automation.PropertySets[s];
      if (!(*set.Set == *wanted.set)) continue;
      for (ULONG i = 0; i < set.PropertiesCount; ++i) {
        if (set.PropertyItem[i].PropertyId == wanted.id) return &set.PropertyItem[i];
      }
    }
    return nullptr;
  };
  for (const DeviceParam& param : kDeviceParams) {
    // A null set means that the table does not use the parameter in this direction, so reading and
    // setting are checked separately.
    if (param.read.set != nullptr) {
      const KSPROPERTY_ITEM* item = find(param.read);
      // Finding the item is not enough: one that can only be set is in the table too, with no GET
      // handler. EXPECT lets the loop go on and name every parameter that fails.
      EXPECT_TRUE(item != nullptr && item->GetPropertyHandler != nullptr) << param.name << " is read from no GET item";
    }
    if (param.write.set != nullptr) {
      const KSPROPERTY_ITEM* item = find(param.write);
      EXPECT_TRUE(item != nullptr && item->SetPropertyHandler != nullptr)
          << param.name << " is set through no SET item";
    }
  }
}

}  // namespace

namespace {

class DeviceSinkTest : public DriverTest {};

// Which of the control filter's events each of the device's reports raises:
// the clock, rate and state changes the device event, a start the USB-request
// event.
TEST_F(DeviceSinkTest, EachDeviceReportRaisesItsEventOnTheOpenControlFilters) {
  LoadDriver(&DriverEntry, u"Tessaro");
  PlugTessaro();
  Ks::UserProcess& app = NewProcess(64);
  HANDLE control = app.Open(ControlPath());
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  HANDLE device = app.CreateEvent(false);
  HANDLE usb = app.CreateEvent(false);
  void* deviceData = nullptr;
  void* usbData = nullptr;
  ASSERT_EQ(app.EnableEvent(control, KSEVENTSETID_DriverDevice, KSEVENT_DRIVERDEVICE_CHANGED, device, &deviceData),
            ERROR_SUCCESS);
  ASSERT_EQ(app.EnableEvent(control, KSEVENTSETID_DriverUsbRequest, KSEVENT_DRIVERUSBREQUEST_CHANGED, usb, &usbData),
            ERROR_SUCCESS);
  struct Case {
    const char* report;
    // The lambdas in the table capture nothing, so they convert to plain function pointers. The
    // sink is passed in when the case runs.
    void (*call)(IDeviceEventSink*);
    bool deviceEvent;
    bool usbEvent;
  };
  const Case kCases[] = {
      {"clock changed",
       [](IDeviceEventSink* s) {
         const ULONG info[3] = {0, 1, 0};
         s->OnClockChanged(info, kClockLocked, 44100);
       },
       true, false},
      {"rate changed", [](IDeviceEventSink* s) { s->OnRateChanged(); }, true, false},
      {"device started", [](IDeviceEventSink* s) { s->OnDeviceStarted(); }, false, true},
      {"device state changed", [](IDeviceEventSink* s) { s->OnDeviceStateChanged(); }, true, false},
  };
  for (const Case& c : kCases) {
    // Calls the adapter through the sink interface, as the device would. Both events are checked
    // for every report, and the checks take the signals, so each case starts with neither event
    // set.
    c.call(static_cast<IDeviceEventSink*>(Adapter()));
    EXPECT_EQ(IsSignalled(app, device), c.deviceEvent) << c.report;
    EXPECT_EQ(IsSignalled(app, usb), c.usbEvent) << c.report;
  }
  // Both registrations are removed while the handle they belong to is still open.
  EXPECT_EQ(app.DisableEvent(control, deviceData), ERROR_SUCCESS);
  EXPECT_EQ(app.DisableEvent(control, usbData), ERROR_SUCCESS);
  app.Close(control);
}

// The device and the stream manager call the device context at raised IRQL
// too: the clock change raises the event at once, the layout change defers
// its rebuild (and the event at its end) to a work item.
TEST_F(DeviceSinkTest, ClockAndLayoutChangesAtDispatchLevelReachTheClients) {
  LoadDriver(&DriverEntry, u"Tessaro");
  PlugTessaro();
  Ks::UserProcess& app = NewProcess(64);
  HANDLE control = app.Open(ControlPath());
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  HANDLE changed = app.CreateEvent(false);
  void* eventData = nullptr;
  ASSERT_EQ(app.EnableEvent(control, KSEVENTSETID_DriverDevice, KSEVENT_DRIVERDEVICE_CHANGED, changed, &eventData),
            ERROR_SUCCESS);
  KIRQL old;
  // The calls are made at DISPATCH_LEVEL, where code must not wait or touch pageable memory. The
  // IRQL is lowered again before the checks, which belong to a user process.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  const ULONG info[3] = {0, 1, 0};
  static_cast<IDeviceEventSink*>(Adapter())->OnClockChanged(info, kClockLocked, 44100);
  KeLowerIrql(old);
  // No pending work has been run yet, so the signal must have been raised inside the call itself.
  // The check also takes it, which leaves the event clear for the layout change.
  EXPECT_TRUE(IsSignalled(app, changed));

  KeRaiseIrql(DISPATCH_LEVEL, &old);
  static_cast<IDeviceEventSink*>(Adapter())->OnChannelLayoutChanged();
  KeLowerIrql(old);
  // At this point the rebuild is only queued: it is marked as pending and the clients have heard
  // nothing.
  EXPECT_TRUE(Adapter()->IsRebuildPending());
  EXPECT_FALSE(IsSignalled(app, changed));
  // Runs the work item. The pending mark must be gone afterwards, and the event raised at the end
  // of the rebuild must have reached the client.
  WinKernel::RunPending();
  EXPECT_FALSE(Adapter()->IsRebuildPending());
  EXPECT_TRUE(IsSignalled(app, changed));
  // The same layout again re-enabled the same factories: one interface per
  // name (three audio render filters and the MIDI filter).
  const auto paths = WinKernel::DeviceInterfacePaths(&KSCATEGORY_RENDER);
  EXPECT_EQ(paths.size(), 4u);
  EXPECT_EQ(app.DisableEvent(control, eventData), ERROR_SUCCESS);
  app.Close(control);
}

}  // namespace
