// The driver's IASIO operations against a control filter that answers like
// the kernel driver's: queries, buffers, rates, clocks, the private
// selectors, and what a host may pass that it should not.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>

#include "AsioDriverFixture.h"
#include "DriverRegistry.h"
#include "KsAccess.h"
#include "Win32Test.h"
#include "Windows.h"

namespace {

using AsioOperations = AsioDriverFixture;

// Each selector is the four ASCII characters of its name, the first in the highest byte: 'P' 0x50,
// 'T' 0x54, '0' 0x30 and '1' 0x31 make 0x50543031.
constexpr AsioLong kPT01 = 0x50543031;
constexpr AsioLong kPT05 = 0x50543035;
constexpr AsioLong kPT06 = 0x50543036;
constexpr AsioLong kPT08 = 0x50543038;
constexpr AsioLong kGd01 = 0x47643031;
constexpr AsioLong kGd02 = 0x47643032;
constexpr AsioLong kDg01 = 0x44673031;
constexpr AsioLong kDg02 = 0x44673032;

TEST_F(AsioOperations, QueriesAnswerWhatTheMasterDeviceReports) {
  // The name the host sees is this registry value with " ASIO" appended. It is written before
  // Start(), so it is in place however early the driver reads it.
  SetDriverValue(u"DriverName", u"Tessaro");
  Start();
  char name[32] = {};
  driver->getDriverName(name);
  EXPECT_STREQ(name, "Tessaro ASIO");
  EXPECT_EQ(driver->getDriverVersion(), 3504);

  AsioLong in = 0, out = 0;
  EXPECT_EQ(driver->getLatencies(&in, &out), ASE_OK);
  EXPECT_EQ(std::make_pair(in, out), std::make_pair(983, 891));
  AsioLong sizes[4] = {};
  EXPECT_EQ(driver->getBufferSize(&sizes[0], &sizes[1], &sizes[2], &sizes[3]), ASE_OK);
  // IASIO's order is minimum, maximum, preferred, granularity. The sizes a host may ask for are 64
  // plus a multiple of 32: 512 is 64 + 14 * 32 and 4096 is 64 + 126 * 32.
  EXPECT_EQ(std::vector<AsioLong>(sizes, sizes + 4), (std::vector<AsioLong>{64, 4096, 512, 32}));
  ASIOSampleRate rate = 0;
  EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 44100.0);
  EXPECT_EQ(driver->canSampleRate(44100.0), ASE_OK);
  EXPECT_EQ(driver->canSampleRate(96000.0), ASE_NoClock);

  // The fields are seeded with values the driver must overwrite: an isActive of 7 or a type of 0
  // left behind would fail below. Channel numbers count from 0 and names from 1, so output 3 is
  // "Out 4".
  ASIOChannelInfo info{.channel = 3, .isInput = ASIOFalse, .isActive = 7, .channelGroup = 0, .type = 0, .name = {}};
  EXPECT_EQ(driver->getChannelInfo(&info), ASE_OK);
  EXPECT_STREQ(info.name, "Out 4");
  EXPECT_EQ(info.type, ASIOSTInt32LSB);
  EXPECT_EQ(info.channelGroup, 2);
  EXPECT_EQ(info.isActive, ASIOFalse) << "no buffers yet";

  // A refused request keeps the host's values and still answers ASE_OK.
  kernel->latenciesRefused = true;
  in = out = -5;
  EXPECT_EQ(driver->getLatencies(&in, &out), ASE_OK);
  EXPECT_EQ(std::make_pair(in, out), std::make_pair(-5, -5));
}

TEST_F(AsioOperations, BadHostArgumentsAreAnsweredWithErrors) {
  Start();
  ASIOCallbacks* callbacks = &host.callbacks;
  ASIOBufferInfo one[1] = {{.isInput = ASIOTrue, .channelNum = 0, .buffers = {}}};
  // Takes the list by value, so every case works on its own copy, which lives until createBuffers
  // returns. A null cb stands for the valid callbacks, so the case that needs null callbacks has
  // to call createBuffers directly.
  auto create = [&](std::vector<ASIOBufferInfo> list, AsioLong frames, ASIOCallbacks* cb = nullptr) {
    return driver->createBuffers(list.data(), static_cast<AsioLong>(list.size()), frames,
                                 cb != nullptr ? cb : callbacks);
  };
  // A copy that differs from the valid callbacks in the one missing function, so a refusal can
  // come from nothing else.
  ASIOCallbacks noMessages = host.callbacks;
  noMessages.asioMessage = nullptr;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  AsioLong value = 0;
  ASIOClockSource clocks[1] = {};
  ASIOSamples samples{};

  struct Case {
    const char* what;
    std::function<ASIOError()> call;
    ASIOError expected;
  };
  // The calls are closures that run later, in this order, on one driver. They capture the locals
  // above by reference, so those must outlive the table. No createBuffers row may succeed: buffers
  // left behind would change what later rows meet.
  const Case cases[] = {
      {"start before createBuffers", [&] { return driver->start(); }, ASE_NotPresent},
      {"getChannels(null)", [&] { return driver->getChannels(nullptr, &value); }, ASE_InvalidParameter},
      {"getLatencies(null)", [&] { return driver->getLatencies(&value, nullptr); }, ASE_InvalidParameter},
      {"getBufferSize(null)", [&] { return driver->getBufferSize(&value, &value, nullptr, &value); },
       ASE_InvalidParameter},
      {"getSampleRate(null)", [&] { return driver->getSampleRate(nullptr); }, ASE_InvalidParameter},
      {"getClockSources(null)", [&] { return driver->getClockSources(clocks, nullptr); }, ASE_InvalidParameter},
      {"getSamplePosition(null)", [&] { return driver->getSamplePosition(&samples, nullptr); },
       ASE_InvalidParameter},
      {"getChannelInfo(null)", [&] { return driver->getChannelInfo(nullptr); }, ASE_InvalidParameter},
      {"input 6 of 6",
       [&] {
         // Channels run from 0 to 5 here, so 6 is the first number past the end.
         ASIOChannelInfo info{.channel = 6, .isInput = ASIOTrue, .isActive = 0, .channelGroup = 0, .type = 0,
                              .name = {}};
         return driver->getChannelInfo(&info);
       },
       ASE_InvalidParameter},
      {"output -1",
       [&] {
         // A negative number passes a check against the channel count alone, so the lower bound
         // needs a case of its own.
         ASIOChannelInfo info{.channel = -1, .isInput = ASIOFalse, .isActive = 0, .channelGroup = 0, .type = 0,
                              .name = {}};
         return driver->getChannelInfo(&info);
       },
       ASE_InvalidParameter},
      {"canSampleRate(NaN)", [&] { return driver->canSampleRate(nan); }, ASE_NoClock},
      {"canSampleRate(-44100)", [&] { return driver->canSampleRate(-44100.0); }, ASE_NoClock},
      {"canSampleRate(inf)", [&] { return driver->canSampleRate(inf); }, ASE_NoClock},
      {"canSampleRate(1e12)", [&] { return driver->canSampleRate(1e12); }, ASE_NoClock},
      {"setSampleRate(NaN)", [&] { return driver->setSampleRate(nan); }, ASE_InvalidParameter},
      {"setSampleRate(-48000)", [&] { return driver->setSampleRate(-48000.0); }, ASE_InvalidParameter},
      {"setSampleRate(0)", [&] { return driver->setSampleRate(0.0); }, ASE_InvalidParameter},
      {"setClockSource(-1)", [&] { return driver->setClockSource(-1); }, ASE_NotPresent},
      {"setClockSource(1) of 1", [&] { return driver->setClockSource(1); }, ASE_NotPresent},
      {"createBuffers(null infos)", [&] { return driver->createBuffers(nullptr, 1, 512, callbacks); },
       ASE_InvalidParameter},
      {"createBuffers(0 channels)", [&] { return driver->createBuffers(one, 0, 512, callbacks); },
       ASE_InvalidParameter},
      {"createBuffers(null callbacks)", [&] { return driver->createBuffers(one, 1, 512, nullptr); },
       ASE_InvalidParameter},
      {"createBuffers(no asioMessage)", [&] { return create({one[0]}, 512, &noMessages); }, ASE_InvalidParameter},
      {"createBuffers(0 frames)", [&] { return create({one[0]}, 0, nullptr); }, ASE_InvalidParameter},
      {"createBuffers(-512 frames)", [&] { return create({one[0]}, -512); }, ASE_InvalidParameter},
      {"createBuffers(100 frames: off the granularity)", [&] { return create({one[0]}, 100); },
       ASE_InvalidParameter},
      {"createBuffers(8192 frames: above the maximum)", [&] { return create({one[0]}, 8192); },
       ASE_InvalidParameter},
      {"createBuffers(input 6 of 6)", [&] { return create({{ASIOTrue, 6, {}}}, 512); }, ASE_InvalidParameter},
      {"createBuffers(output -1)", [&] { return create({{ASIOFalse, -1, {}}}, 512); }, ASE_InvalidParameter},
      {"createBuffers(input 0 twice)", [&] { return create({{ASIOTrue, 0, {}}, {ASIOTrue, 0, {}}}, 512); },
       ASE_InvalidParameter},
      {"createBuffers(isInput 2)", [&] { return create({{2, 0, {}}}, 512); }, ASE_InvalidParameter},
      {"Dg01(null)", [&] { return driver->future(kDg01, nullptr); }, ASE_InvalidParameter},
      {"Dg02(null)", [&] { return driver->future(kDg02, nullptr); }, ASE_InvalidParameter},
      {"Gd01(null)", [&] { return driver->future(kGd01, nullptr); }, ASE_InvalidParameter},
      {"Gd02(null)", [&] { return driver->future(kGd02, nullptr); }, ASE_InvalidParameter},
      {"PT05(null)", [&] { return driver->future(kPT05, nullptr); }, ASE_InvalidParameter},
      {"PT06(null)", [&] { return driver->future(kPT06, nullptr); }, ASE_InvalidParameter},
      {"PT01(null)", [&] { return driver->future(kPT01, nullptr); }, ASE_InvalidParameter},
      {"PT08(null)", [&] { return driver->future(kPT08, nullptr); }, ASE_InvalidParameter},
      {"input monitor(null)", [&] { return driver->future(kAsioSetInputMonitor, nullptr); }, ASE_InvalidParameter},
  };
  // The call comes before the lock and the lock ends with the turn, so no driver call is made
  // while this thread holds it. The mapping is checked after every row, which ties buffers handed
  // over by mistake to the case that did it.
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.expected) << c.what;
    std::lock_guard hold(kernel->lock);
    EXPECT_FALSE(kernel->inputsMapped || kernel->outputsMapped) << c.what << ": no buffers were handed over";
  }
  // 77 marks an entry the driver must not touch. The count is set back to 0 because it is the room
  // offered on the way in, and rows above passed the same variable to other calls.
  clocks[0].index = 77;
  value = 0;
  EXPECT_EQ(driver->getClockSources(clocks, &value), ASE_OK);
  EXPECT_EQ(value, 1) << "the count, with no room to copy into";
  EXPECT_EQ(clocks[0].index, 77) << "nothing written";
  EXPECT_TRUE(host.RateChanges().empty());
  // Neither call has a result that is checked here: the test passes if both return with a null
  // pointer.
  driver->getDriverName(nullptr);
  driver->getErrorMessage(nullptr);
}

TEST_F(AsioOperations, CreateBuffersHandsTheKernelOneListPerDirectionAndDevice) {
  Start();
  // Output 2 is the only output asked for, which tells a list indexed by channel number from one
  // filled in the order of the request: its addresses must be in entry 2, with entry 0 empty.
  infos = {{.isInput = ASIOTrue, .channelNum = 0, .buffers = {}},
           {.isInput = ASIOTrue, .channelNum = 1, .buffers = {}},
           {.isInput = ASIOFalse, .channelNum = 2, .buffers = {}}};
  ASSERT_EQ(driver->createBuffers(infos.data(), 3, 256, &host.callbacks), ASE_OK);
  std::vector<BYTE> inputs;
  std::vector<BYTE> outputs;
  {
    std::lock_guard hold(kernel->lock);
    EXPECT_EQ(kernel->bufferSize, 256u);
    inputs = kernel->inputList;
    outputs = kernel->outputList;
  }
  // A list has 20 entries of 16 bytes, one 8-byte address for each half, which fill bytes 0 to
  // 319. The size of a half in bytes follows at offset 320.
  ASSERT_EQ(inputs.size(), 328u);
  EXPECT_EQ(ReadU32(inputs, 320), 1024u) << "256 frames of 4 bytes per half";
  for (std::size_t channel = 0; channel < 20; ++channel) {
    // For channel 1 the two addresses are at offsets 16 and 24. The lists carry the very addresses
    // the host got in its infos, so both sides work on the same memory.
    const ULONG64 half0 = ReadU64(inputs, channel * 16);
    const ULONG64 half1 = ReadU64(inputs, channel * 16 + 8);
    if (channel < 2) {
      EXPECT_EQ(half0, reinterpret_cast<ULONG64>(infos[channel].buffers[0]));
      // The two halves of a channel lie back to back: 256 frames of 4 bytes put the second 1024
      // bytes after the first.
      EXPECT_EQ(half1, half0 + 1024);
    } else {
      EXPECT_EQ(half0 | half1, 0u) << channel;
    }
  }
  EXPECT_EQ(ReadU64(outputs, 2 * 16), reinterpret_cast<ULONG64>(infos[2].buffers[0]));
  EXPECT_EQ(ReadU64(outputs, 0), 0u);
  // The halves are zeroed and writable to their ends.
  auto* samples = static_cast<std::int32_t*>(infos[2].buffers[1]);
  EXPECT_EQ(samples[255], 0);
  samples[255] = 1;

  // Input 1 has buffers and input 2 has none, although output 2 does: isActive has to go by
  // direction and number together.
  ASIOChannelInfo info{.channel = 1, .isInput = ASIOTrue, .isActive = 0, .channelGroup = 0, .type = 0, .name = {}};
  EXPECT_EQ(driver->getChannelInfo(&info), ASE_OK);
  EXPECT_EQ(info.isActive, ASIOTrue);
  info = {.channel = 2, .isInput = ASIOTrue, .isActive = 0, .channelGroup = 0, .type = 0, .name = {}};
  EXPECT_EQ(driver->getChannelInfo(&info), ASE_OK);
  EXPECT_EQ(info.isActive, ASIOFalse);
  ASSERT_FALSE(host.Messages().empty());
  // The driver asks about time information first, and does so within createBuffers: start has not
  // been called in this test.
  EXPECT_EQ(host.Messages()[0].selector, kAsioSupportsTimeInfo);

  // A second call replaces the buffers: the kernel takes the new lists.
  ASSERT_EQ(CreateBuffers(6, 4, 512), ASE_OK);
  {
    std::lock_guard hold(kernel->lock);
    // CreateBuffers lists the inputs first, so after six inputs infos[6] is output 0. The half
    // size doubles with the frames: 512 * 4 = 2048.
    EXPECT_EQ(ReadU64(kernel->outputList, 0), reinterpret_cast<ULONG64>(infos[6].buffers[0]));
    EXPECT_EQ(ReadU32(kernel->inputList, 320), 2048u);
  }
  EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
  std::lock_guard hold(kernel->lock);
  EXPECT_FALSE(kernel->inputsMapped || kernel->outputsMapped);
}

TEST_F(AsioOperations, BuffersTheKernelRefusesAreNotKept) {
  Start();
  // The refusal touches one direction, yet the whole call has to fail and leave neither direction
  // mapped.
  kernel->refuseInputBuffers = true;
  EXPECT_EQ(CreateBuffers(2, 2, 512), ASE_HWMalfunction);
  {
    std::lock_guard hold(kernel->lock);
    EXPECT_FALSE(kernel->outputsMapped) << "the other direction is released again";
  }
  ASIOChannelInfo info{.channel = 0, .isInput = ASIOTrue, .isActive = 0, .channelGroup = 0, .type = 0, .name = {}};
  driver->getChannelInfo(&info);
  EXPECT_EQ(info.isActive, ASIOFalse);
  EXPECT_EQ(driver->start(), ASE_NotPresent) << "nothing to stream: no buffers, and no callbacks kept without them";
}

TEST_F(AsioOperations, ARateADeviceRefusesIsNeitherAnnouncedNorLeftOnTheOthers) {
  Start(2);
  ASSERT_EQ(CreateBuffers(1, 1, 512), ASE_OK);
  // Of the two devices just the second refuses. A new rate the first has already taken must then
  // be undone, or the two would run at different rates.
  kernel->refuseRatePath = "filter-1";
  EXPECT_EQ(driver->setSampleRate(48000.0), ASE_NoClock);
  EXPECT_TRUE(host.RateChanges().empty()) << "no change to announce";
  {
    std::lock_guard hold(kernel->lock);
    EXPECT_EQ(kernel->rate, 44100u) << "the first device is set back";
  }
  kernel->refuseRatePath.clear();
  EXPECT_EQ(driver->setSampleRate(48000.0), ASE_OK);
  // One entry covers both attempts: the refused one must add no notice, the one that succeeds adds
  // exactly one.
  EXPECT_EQ(host.RateChanges(), std::vector<double>{48000.0});
  ASIOSampleRate rate = 0;
  EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 48000.0);
  EXPECT_EQ(driver->setSampleRate(96000.0), ASE_NoClock) << "one the devices cannot run at";
}

// A device that comes back running at another rate (another client set it
// while the device was held elsewhere) is brought to the driver's rate when
// the host sets that rate again. The host's rate did not change: no notice.
TEST_F(AsioOperations, TheDriversOwnRateBringsADeviceThatCameBackAtAnotherRateToIt) {
  // A fatal assertion inside a helper ends the helper and not its caller. The wrapper ends this
  // test too, so the steps below never run on a half-made setup.
  ASSERT_NO_FATAL_FAILURE(StartWithTheSecondHeld(1, 1));
  {
    std::lock_guard hold(kernel->lock);
    // Gives this device a rate of its own, apart from kernel->rate. It is set before the device is
    // reported present, so the driver finds it already at 48000.
    kernel->otherRates["filter-1"] = 48000;
  }
  ReportPresent("SIM:TESSARO:1");
  EXPECT_EQ(driver->setSampleRate(44100.0), ASE_OK);
  {
    std::lock_guard hold(kernel->lock);
    EXPECT_EQ(kernel->RateOf("filter-1"), 44100u) << "the device that came back runs at the driver's rate";
    EXPECT_EQ(kernel->rate, 44100u);
  }
  EXPECT_TRUE(host.RateChanges().empty()) << "the host's rate did not change";
  // The count is taken after the call that corrected the device, since that one may have stopped
  // streams. The lambda gives the lock back before the driver is called again.
  const int stops = [&] {
    std::lock_guard hold(kernel->lock);
    return kernel->stops;
  }();
  EXPECT_EQ(driver->setSampleRate(44100.0), ASE_OK);
  std::lock_guard hold(kernel->lock);
  EXPECT_EQ(kernel->stops, stops) << "every device at the rate: nothing to do";
}

TEST_F(AsioOperations, ClockSourcesCopyNoMoreThanTheHostHasRoomFor) {
  // Set before Start(), so that the driver comes up on a device with three sources, numbered 0 to
  // 2.
  clockSources = 3;
  Start();
  ASIOClockSource clocks[2] = {};
  // The count works both ways: the room in entries going in, the number of sources coming out.
  // Here 2 becomes 3, with entries 0 and 1 filled; copying a third would write past the array.
  AsioLong count = 2;
  EXPECT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(clocks[1].index, 1);
  EXPECT_EQ(driver->setClockSource(0), ASE_OK) << "refused by the device, but the first is always there";
  EXPECT_EQ(driver->setClockSource(2), ASE_NotPresent);
  // Until now the device refused every change of source. With that lifted source 2 is taken, while
  // 3 stays refused because it is past the last one.
  kernel->clockSourcesSettable = true;
  EXPECT_EQ(driver->setClockSource(2), ASE_OK);
  EXPECT_EQ(driver->setClockSource(3), ASE_NotPresent);
}

TEST_F(AsioOperations, FutureSelectorsAnswerAsTheHostsExpect) {
  Start();
  ASSERT_EQ(CreateBuffers(2, 2, 512), ASE_OK);
  // These selectors need no parameter, so all are called with null. future() reports success as
  // ASE_SUCCESS, which is a different value from ASE_OK, and hosts compare with it. An unknown
  // selector such as 12345 answers ASE_NotPresent.
  const std::pair<AsioLong, ASIOError> plain[] = {
      {kAsioEnableTimeCodeRead, ASE_SUCCESS}, {kAsioDisableTimeCodeRead, ASE_SUCCESS},
      {kAsioTransport, ASE_NotPresent},       {kAsioSetInputGain, ASE_NotPresent},
      {kAsioGetInputMeter, ASE_NotPresent},   {kAsioSetOutputGain, ASE_NotPresent},
      {kAsioGetOutputMeter, ASE_NotPresent},  {kAsioCanInputMonitor, ASE_SUCCESS},
      {kAsioCanTimeInfo, ASE_SUCCESS},        {kAsioCanTimeCode, ASE_SUCCESS},
      {0x50543032, ASE_SUCCESS},              {0x50543033, ASE_InvalidParameter},
      {0x50543034, ASE_InvalidParameter},     {0x50543037, ASE_InvalidParameter},
      {0x44673033, ASE_SUCCESS},              {12345, ASE_NotPresent},
  };
  for (const auto& [selector, expected] : plain) {
    EXPECT_EQ(driver->future(selector, nullptr), expected) << std::hex << selector;
  }

  std::int32_t word = -1;
  EXPECT_EQ(driver->future(kDg01, &word), ASE_SUCCESS);
  EXPECT_EQ(word, 0) << "no late reports";
  std::int32_t diagnostics[4] = {};
  EXPECT_EQ(driver->future(kDg02, diagnostics), ASE_SUCCESS);
  EXPECT_EQ(std::vector<std::int32_t>(diagnostics, diagnostics + 4), (std::vector<std::int32_t>{44100, 44100, 0, 1}));
  word = 5;
  EXPECT_EQ(driver->future(kPT05, &word), ASE_SUCCESS);
  // PT05 stores the word and PT06 reads it back. It is cleared in between, so the 5 can come only
  // from the driver.
  word = 0;
  EXPECT_EQ(driver->future(kPT06, &word), ASE_SUCCESS);
  EXPECT_EQ(word, 5);

  // PT08: the name of a channel, with the size it needs when there is too little room.
  struct {
    std::int32_t channel;
    std::int32_t isInput;
    char* text;
    std::uint32_t size;
  } name = {3, 0, nullptr, 4};
  char text[32] = {};
  name.text = text;
  EXPECT_EQ(driver->future(kPT08, &name), ASE_NoMemory);
  EXPECT_EQ(name.size, 6u) << "\"Out 4\" and its zero";
  // The refused call raised size from 4 to 6, so the same structure passes the second time
  // unchanged. A host can thus ask with too little room, allocate and ask again.
  EXPECT_EQ(driver->future(kPT08, &name), ASE_SUCCESS);
  EXPECT_STREQ(text, "Out 4");
  // No room at all is a bad argument, not a request for the size: it answers ASE_InvalidParameter
  // where 4 bytes answered ASE_NoMemory.
  name.size = 0;
  EXPECT_EQ(driver->future(kPT08, &name), ASE_InvalidParameter);
  name = {9, 0, text, 32};
  EXPECT_EQ(driver->future(kPT08, &name), ASE_InvalidParameter) << "no such channel";

  // PT01: parts of the description, pointing into the driver's copy.
  struct {
    std::int32_t unused;
    void* block;
    std::uint32_t size;
    std::uint32_t value;
  } description = {0, nullptr, 40, 0};
  // The size is already sufficient here, so the null block alone causes the refusal. Below, 39
  // bytes is one short and 40 fits exactly.
  EXPECT_EQ(driver->future(kPT01, &description), ASE_InvalidParameter);
  BYTE block[40] = {};
  description.block = block;
  description.size = 39;
  EXPECT_EQ(driver->future(kPT01, &description), ASE_NoMemory);
  description.size = 40;
  EXPECT_EQ(driver->future(kPT01, &description), ASE_SUCCESS);
  const char* deviceName = nullptr;
  // A BYTE array is not sure to be aligned for a pointer, so the address at offset 8 is copied out
  // instead of read in place. The text stays the driver's and is read while the driver is alive.
  std::memcpy(&deviceName, block + 8, sizeof(deviceName));
  EXPECT_STREQ(deviceName, "Tessaro");
}

TEST_F(AsioOperations, InputMonitoringSendsTheGainsOfTheInputsWithBuffers) {
  Start();
  ASSERT_EQ(CreateBuffers(3, 2, 512), ASE_OK);
  // 0x20000000 is ASIO's unity gain and 0x3FFFFFFF the middle of the pan range. State 0 sends -200
  // dB on both sides whatever the gain. State 1 splits the centred signal at equal power,
  // 1/sqrt(2) per side: 20 * log10(0.7071) = -3.0103 dB.
  ASIOInputMonitor monitor{.input = 2, .output = 0, .gain = 0x20000000, .state = 0, .pan = 0x3FFFFFFF};
  EXPECT_EQ(driver->future(kAsioSetInputMonitor, &monitor), ASE_SUCCESS);
  monitor.state = 1;
  EXPECT_EQ(driver->future(kAsioSetInputMonitor, &monitor), ASE_SUCCESS);
  const std::vector<Gains> gains = SentGains();
  ASSERT_EQ(gains.size(), 2u);
  EXPECT_EQ(gains[0].left, -200.0);
  EXPECT_EQ(gains[0].right, -200.0);
  EXPECT_EQ(gains[0].channel, 2);
  EXPECT_NEAR(gains[1].left, -3.0103, 1e-3);
  EXPECT_NEAR(gains[1].right, -3.0103, 1e-3);
  int routingOn = 0;
  for (const SentParam& sent : Sent()) {
    // Counts true values only, so a false sent for either parameter does not disturb the total.
    routingOn += (sent.id == -240 || sent.id == -241) && sent.value.GetBool() ? 1 : 0;
  }
  EXPECT_EQ(routingOn, 2) << "-240 and -241 true, once each";

  monitor.input = 3;
  EXPECT_EQ(driver->future(kAsioSetInputMonitor, &monitor), ASE_SUCCESS) << "taken...";
  EXPECT_EQ(SentGains().size(), 2u) << "...with no gains: only three inputs have buffers";
  // -1 addresses all inputs at once, and one gain goes out for each input with buffers: the 2 sent
  // so far and 3 more make 5.
  monitor.input = -1;
  EXPECT_EQ(driver->future(kAsioSetInputMonitor, &monitor), ASE_SUCCESS);
  EXPECT_EQ(SentGains().size(), 5u) << "all three";

  const struct {
    std::int32_t input;
    std::uint16_t second;
    std::uint16_t first;
  } gd01 = {1, 8192, 4096};
  // The fields are linear gains with 8192 as unity: first goes to the left and second to the
  // right. 4096 / 8192 is a half, or -6.0206 dB, and 8192 / 8192 is 0 dB. future() takes a plain
  // void*, hence the cast; gd01 is const, so the driver may only read it.
  EXPECT_EQ(driver->future(kGd01, const_cast<void*>(static_cast<const void*>(&gd01))), ASE_SUCCESS);
  EXPECT_NEAR(SentGains().back().left, -6.0206, 1e-3);
  EXPECT_EQ(SentGains().back().right, 0.0);
}

TEST_F(AsioOperations, MonitoringBeforeBuffersIsTakenAndSendsNoGains) {
  Start();
  ASIOInputMonitor monitor{.input = 0, .output = 0, .gain = 0x20000000, .state = 1, .pan = 0};
  EXPECT_EQ(driver->future(kAsioSetInputMonitor, &monitor), ASE_SUCCESS);
  const struct {
    std::int32_t input;
    std::uint16_t second;
    std::uint16_t first;
  } gd01 = {0, 8192, 8192};
  EXPECT_EQ(driver->future(kGd01, const_cast<void*>(static_cast<const void*>(&gd01))), ASE_SUCCESS);
  EXPECT_TRUE(SentGains().empty());
  int monitorOn = 0;
  for (const SentParam& sent : Sent()) {
    // One true for -240 across both calls: the monitor request turns monitoring on, and Gd01 must
    // not send it again.
    monitorOn += sent.id == -240 && sent.value.GetBool() ? 1 : 0;
  }
  EXPECT_EQ(monitorOn, 1) << "monitoring is on for the inputs to come";
  std::lock_guard hold(kernel->lock);
  EXPECT_FALSE(kernel->inputsMapped || kernel->outputsMapped);
}

TEST_F(AsioOperations, RoutingChangesThroughTheWorkerArriveInTheOrderTheyWereMade) {
  Start();
  // The value is passed by address and the variable is gone after its turn, so the driver has to
  // take the value during the call, not when the worker sends it. Alternating values make a lost,
  // merged or swapped change visible.
  for (std::int32_t on : {1, 0, 1, 0}) {
    EXPECT_EQ(driver->future(kGd02, &on), ASE_SUCCESS);
  }
  Destroy(driver);  // the worker has sent everything once the driver is gone
  // The pointer belongs to the fixture, so it must not go on naming a destroyed driver.
  driver = nullptr;
  std::vector<bool> routing;
  for (const SentParam& sent : Sent()) {
    if (sent.id == -241) {
      routing.push_back(sent.value.GetBool());
    }
  }
  EXPECT_EQ(routing, (std::vector<bool>{false, true, false, true, false})) << "discovery's false, then in order";
}

TEST_F(AsioOperations, TheControlPanelIsShownWhenOpenAndStartedOtherwise) {
  Start();
  SetDriverValue(u"SoftwarePath", u"C:\\Program Files\\Tessaro");
  // Taking the calls also empties the record, so the checks below see nothing from before this
  // point.
  Win32Test::TakeShellCalls();
  EXPECT_EQ(driver->controlPanel(), ASE_OK);
  EXPECT_TRUE(Win32Test::TakeShellCalls().empty()) << "no program registered yet: nothing is started";

  // Written after Start(), so the driver must look the program up when the panel is asked for. The
  // started file is SoftwarePath, a backslash and this name.
  SetDriverValue(u"ControlPanelApp", u"Tessaro.exe");
  EXPECT_EQ(driver->controlPanel(), ASE_OK);
  const std::vector<Win32Test::ShellCall> calls = Win32Test::TakeShellCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].file, u"C:\\Program Files\\Tessaro\\Tessaro.exe");
  EXPECT_EQ(calls[0].parameters, u"");
  EXPECT_EQ(calls[0].show, SW_SHOWNORMAL);

  WNDCLASSW panelClass{};
  panelClass.lpfnWndProc = &DefWindowProcW;
  // The braces hold the driver's class id. The window's title is empty, so it can be recognised by
  // this class name and not by its text.
  panelClass.lpszClassName = u"{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}_ControlPanel";
  RegisterClassW(&panelClass);
  // Created without the visible style, so the show state and foreground checked below come from
  // the driver's call. The program is still registered, yet an open panel must keep it from being
  // started again.
  HWND panel = CreateWindowExW(0, panelClass.lpszClassName, u"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(driver->controlPanel(), ASE_OK);
  EXPECT_TRUE(Win32Test::TakeShellCalls().empty());
  EXPECT_EQ(Win32Window::ShowCommand(panel), SW_SHOWNORMAL);
  EXPECT_EQ(GetForegroundWindow(), panel);
  DestroyWindow(panel);
}

}  // namespace
