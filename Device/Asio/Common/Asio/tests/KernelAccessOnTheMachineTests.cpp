// The driver's kernel access through the machine's own user-mode I/O and
// kernel streaming: a small control filter, loaded as a minidriver, answers
// the requests of 64-bit and 32-bit processes as the kernel driver would
// read them.

#include <cstring>
#include <string>
#include <vector>

#include "AsioComObject.h"
#include "AsioIds.h"
#include "KsAccess.h"
#include "KsTest.h"
#include "SimulatedDevices.h"
#include "Pool.h"

namespace {

// {7E57A510-0000-4000-8000-00000000C0F1}
TESSARO_DEFINE_GUID(kControlCategory, 0x7E57A510, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0xF1);

// What the filter read from the last buffer list and buffer events.
struct Received {
  // Channel c, half h sits at index 2 * c + h, so the first half of channel 5 is entry 10.
  std::vector<ULONG_PTR> halves;  // kernel-side addresses, two per channel
  ULONG halfBytes = 0;
  bool locked = false;            // every non-null half locked as the caller's memory
  NTSTATUS events[2] = {};        // the references of the two event handles
};
// Written by the handlers below and read by ExpectReceived. SetUp clears it, so that no test sees
// the requests of the one before.
Received g_received;

// A pointer-sized field of the requesting process at `at`.
ULONG_PTR CallerField(PIRP irp, const BYTE* at) {
  // The width of the field follows the process that sent the request, not this code's own pointer
  // size. A 32-bit caller's value is read as 4 bytes and then widened to a kernel-side address or
  // handle.
  if (IoIs32bitProcess(irp)) {
    ULONG value = 0;
    std::memcpy(&value, at, 4);
    return WinKernel::FromUser32(value);
  }
  ULONG_PTR value = 0;
  std::memcpy(&value, at, 8);
  return value;
}

// The 6 inputs and 4 outputs are the base of the channel counts expected further down: four
// controllers make 24 and 16.
NTSTATUS GetDescription(PIRP, PKSIDENTIFIER, PVOID data) {
  DriverDeviceDescription description{};
  description.inputChannels = 6;
  description.outputChannels = 4;
  std::strcpy(description.productName, "Tessaro");
  std::memcpy(data, &description, sizeof(description));
  return STATUS_SUCCESS;
}

// Reads 40 pointer-sized fields (20 channels of two halves) followed by the u32 half size, and
// tries to lock each half as the requesting process's memory. The outcome of the locking goes into
// `locked` rather than into the returned status, so the test can tell a bad address from a refused
// request.
NTSTATUS SetInputBuffers(PIRP irp, PKSIDENTIFIER, PVOID data) {
  const ULONG field = IoIs32bitProcess(irp) ? 4 : 8;
  const ULONG size = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  // The property table only demands 164 bytes, which is the 32-bit list. A 64-bit caller needs 40
  // * 8 + 4 = 324, and without this check a shorter list would be read past its end.
  if (size < 40 * field + 4) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  const auto* bytes = static_cast<const BYTE*>(data);
  Received received;
  std::memcpy(&received.halfBytes, bytes + 40 * field, 4);
  // Starts true and is cleared by the first half that fails to lock; nothing sets it again.
  received.locked = true;
  for (ULONG i = 0; i < 40; ++i) {
    const ULONG_PTR address = CallerField(irp, bytes + i * field);
    received.halves.push_back(address);
    // A channel without buffers has nothing to lock. Its null is already recorded above, which
    // keeps the later entries at their places.
    if (address == 0) {
      continue;
    }
    PMDL mdl = IoAllocateMdl(reinterpret_cast<PVOID>(address), received.halfBytes, FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    try {
      // RequestorMode makes the probe check the address as the caller's own user memory, and write
      // access is what filling an input buffer takes. A failing probe raises an exception instead
      // of returning a status, hence the catch.
      MmProbeAndLockPages(mdl, irp->RequestorMode, IoWriteAccess);
      MmUnlockPages(mdl);
    } catch (const KernelException&) {
      received.locked = false;
    }
    // Reached after a failed lock as well, so the MDL is freed on both paths.
    IoFreeMdl(mdl);
  }
  // Replaces the whole record, the event results included. Buffers therefore have to be sent
  // before events, or the results of SetBufferEvents are lost.
  g_received = received;
  return STATUS_SUCCESS;
}

// The two handles lie at offsets 0 and 8 for a 64-bit caller and at 0 and 4 for a 32-bit one. Each
// lookup's status is stored instead of returned, so the request itself succeeds even when a handle
// is bad.
NTSTATUS SetBufferEvents(PIRP irp, PKSIDENTIFIER, PVOID data) {
  const ULONG field = IoIs32bitProcess(irp) ? 4 : 8;
  for (ULONG i = 0; i < 2; ++i) {
    const HANDLE handle = reinterpret_cast<HANDLE>(CallerField(irp, static_cast<const BYTE*>(data) + i * field));
    PVOID event = nullptr;
    // With the requestor's mode the handle is looked up in the calling process and its granted
    // access is checked, so success means the handle belongs to that process and may be signalled.
    g_received.events[i] =
        ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, irp->RequestorMode, &event, nullptr);
    if (NT_SUCCESS(g_received.events[i])) {
      // Only the lookup matters here. Keeping the reference would keep the event object alive
      // after the process closes its handle.
      ObDereferenceObject(event);
    }
  }
  return STATUS_SUCCESS;
}

// A u32 answer.
template <ULONG kValue>
NTSTATUS GetWord(PIRP, PKSIDENTIFIER, PVOID data) {
  *static_cast<PULONG>(data) = kValue;
  return STATUS_SUCCESS;
}

// Accepts the value without reading it, for items whose set only has to succeed.
NTSTATUS SetAnything(PIRP, PKSIDENTIFIER, PVOID) { return STATUS_SUCCESS; }

NTSTATUS GetVersion(PIRP, PKSIDENTIFIER, PVOID data) {
  // The five words not listed are zero; all nine are copied, which is the 36 bytes the item asks
  // for.
  const ULONG words[9] = {1, 0, 0, 3504};
  std::memcpy(data, words, sizeof(words));
  return STATUS_SUCCESS;
}

// Stamp 7, three rates, the first current.
NTSTATUS GetRateState(PIRP, PKSIDENTIFIER, PVOID data) {
  const ULONG state[4] = {7, 3, 0, 0};
  std::memcpy(data, state, sizeof(state));
  return STATUS_SUCCESS;
}

// The index follows directly after the KSPROPERTY header in the request. Index 0 answers {7, 0,
// 44100}, and index 3 is refused because there are three rates. The 7 has to equal the stamp in
// GetRateState, so that both answers describe the same state.
NTSTATUS GetRateAt(PIRP, PKSIDENTIFIER request, PVOID data) {
  ULONG index = 0;
  std::memcpy(&index, reinterpret_cast<const BYTE*>(request) + sizeof(KSPROPERTY), 4);
  const ULONG rates[] = {44100, 48000, 96000};
  if (index >= std::size(rates)) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG entry[3] = {7, index, rates[index]};
  std::memcpy(data, entry, sizeof(entry));
  return STATUS_SUCCESS;
}

NTSTATUS GetClockSources(PIRP, PKSIDENTIFIER, PVOID data) {
  KsClockSourceList list{};
  list.count = 1;
  list.sources[0].isCurrentSource = 1;
  std::strcpy(list.sources[0].name, "Internal");
  std::memcpy(data, &list, sizeof(list));
  return STATUS_SUCCESS;
}

// Kernel streaming turns down requests smaller than MinProperty or MinData before a handler runs,
// which is why the handlers copy without checking sizes. Item 4 has a set handler only, so reading
// it fails. Item 15 asks for 4 bytes more than the header, because GetRateAt reads its index
// there.
const KSPROPERTY_ITEM kDeviceItems[] = {
    {.PropertyId = 0, .GetPropertyHandler = &GetDescription, .MinProperty = sizeof(KSPROPERTY), .MinData = 344},
    {.PropertyId = 1, .GetPropertyHandler = &GetVersion, .MinProperty = sizeof(KSPROPERTY), .MinData = 36},
    {.PropertyId = 4, .MinProperty = sizeof(KSPROPERTY), .MinData = 4, .SetPropertyHandler = &SetAnything},
    {.PropertyId = 5, .GetPropertyHandler = &GetWord<512>, .MinProperty = sizeof(KSPROPERTY), .MinData = 4},
    {.PropertyId = 14, .GetPropertyHandler = &GetRateState, .MinProperty = sizeof(KSPROPERTY), .MinData = 16},
    {.PropertyId = 15, .GetPropertyHandler = &GetRateAt, .MinProperty = sizeof(KSPROPERTY) + 4, .MinData = 12},
};
// The 164 bytes of item 3 are the 32-bit list, 40 * 4 + 4, the smaller of the two forms;
// SetInputBuffers checks the 64-bit size itself. Item 5 asks for 16 bytes from either width,
// although a 32-bit caller's handles fill only the first 8.
const KSPROPERTY_ITEM kAsioItems[] = {
    {.PropertyId = 0, .GetPropertyHandler = &GetClockSources, .MinProperty = sizeof(KSPROPERTY), .MinData = 580},
    {.PropertyId = 6, .MinProperty = sizeof(KSPROPERTY), .MinData = 4, .SetPropertyHandler = &SetAnything},
    {.PropertyId = 3, .MinProperty = sizeof(KSPROPERTY), .MinData = 164, .SetPropertyHandler = &SetInputBuffers},
    {.PropertyId = 5, .MinProperty = sizeof(KSPROPERTY), .MinData = 16, .SetPropertyHandler = &SetBufferEvents},
};
const KSPROPERTY_SET kPropertySets[] = {
    {.Set = &KSPROPSETID_DriverDevice, .PropertiesCount = std::size(kDeviceItems), .PropertyItem = kDeviceItems},
    {.Set = &KSPROPSETID_DriverAsio, .PropertiesCount = std::size(kAsioItems), .PropertyItem = kAsioItems},
};
const KSAUTOMATION_TABLE kAutomation = {
    .PropertySetsCount = std::size(kPropertySets),
    .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
    .PropertySets = kPropertySets,
};
// The category is what the filter's device interface is registered under, and the tests find the
// filter's path by the same GUID.
const KSFILTER_DESCRIPTOR kFilter = {
    .AutomationTable = &kAutomation,
    .Version = KSFILTER_DESCRIPTOR_VERSION,
    .ReferenceGuid = &kControlCategory,
    .CategoriesCount = 1,
    .Categories = &kControlCategory,
};
const KSFILTER_DESCRIPTOR* const kFilters[] = {&kFilter};
const KSDEVICE_DESCRIPTOR kDevice = {.FilterDescriptorsCount = 1,
                                     .FilterDescriptors = kFilters,
                                     .Version = KSDEVICE_DESCRIPTOR_VERSION};

NTSTATUS ControlFilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  return KsInitializeDriver(driver, registryPath, &kDevice);
}

// The machine with one control filter plugged in, and the device service's
// library in place from the start (the driver looks for it once a process).
class KernelAccessOnTheMachine : public Ks::KsTest, public SimulatedMachine {
 protected:
  KernelAccessOnTheMachine() : SimulatedMachine(false) {}

  // The steps depend on each other: the driver is loaded before its device is plugged in, and the
  // path is asked for last, since the interface exists only once the filter is there.
  void SetUp() override {
    KsTest::SetUp();
    Publish();
    g_received = {};
    LoadDriver(&ControlFilterEntry, u"ControlFilter");
    PlugIn();
    const std::u16string wide = FilterPath(kControlCategory);
    ASSERT_FALSE(wide.empty());
    // Narrows each UTF-16 unit to one char, which keeps the path intact as long as it is ASCII.
    path.assign(wide.begin(), wide.end());
  }

  std::string path;
};

TEST_F(KernelAccessOnTheMachine, TheControlFilterOpensForOneHandleAtATime) {
  KsDeviceHandle first;
  KsDeviceHandle second;
  ASSERT_TRUE(first.Open(path.c_str()));
  EXPECT_FALSE(second.Open(path.c_str()));
  // Has to come straight after the failed Open, because any later system call may overwrite the
  // thread's last error.
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  first.Release();
  EXPECT_TRUE(second.Open(path.c_str()));
  DriverDeviceDescription description{};
  EXPECT_TRUE(KsSendProperty(second, KsPointerWidth::Bits64, KsItem::DeviceDescription, &description,
                             sizeof(description)));
  EXPECT_EQ(description.inputChannels, 6u);
  EXPECT_STREQ(description.productName, "Tessaro");
  ULONG rate = 0;
  EXPECT_FALSE(KsSendProperty(second, KsPointerWidth::Bits64, KsItem::GetDeviceSampleRate, &rate, sizeof(rate)))
      << "a verb the filter does not answer";
  second.Release();
  EXPECT_FALSE(second.Open("\\\\?\\no#such#device"));
}

// The halves of channels 0 and 5 in `app`'s memory, 1024 bytes each.
KsBufferHalves HalvesIn(Ks::UserProcess& app) {
  // Both halves of a channel come from one block of 2048 bytes, the second starting at byte 1024.
  // The other 18 channels keep null halves, which ExpectReceived relies on for channel 1.
  KsBufferHalves halves{};
  auto* channel0 = static_cast<BYTE*>(app.Allocate(2 * 1024));
  auto* channel5 = static_cast<BYTE*>(app.Allocate(2 * 1024));
  halves[0] = {channel0, channel0 + 1024};
  halves[5] = {channel5, channel5 + 1024};
  return halves;
}

void ExpectReceived(const KsBufferHalves& halves) {
  // Stops here on a wrong count, since the checks below index up to entry 10 and an empty list
  // would be read out of range.
  ASSERT_EQ(g_received.halves.size(), 40u);
  EXPECT_EQ(g_received.halves[0], reinterpret_cast<ULONG_PTR>(halves[0][0]));
  EXPECT_EQ(g_received.halves[1], reinterpret_cast<ULONG_PTR>(halves[0][1]));
  EXPECT_EQ(g_received.halves[2], 0u) << "a channel without buffers";
  EXPECT_EQ(g_received.halves[10], reinterpret_cast<ULONG_PTR>(halves[5][0]));
  EXPECT_EQ(g_received.halfBytes, 1024u);
  EXPECT_TRUE(g_received.locked) << "the halves are the process's own memory";
  EXPECT_EQ(g_received.events[0], STATUS_SUCCESS);
  EXPECT_EQ(g_received.events[1], STATUS_SUCCESS);
}

TEST_F(KernelAccessOnTheMachine, ASixtyFourBitDriversBuffersAndEventsReachTheKernelAsItsProcesssOwn) {
  Ks::UserProcess& app = NewProcess(64);
  // The whole exchange runs inside the process, because the buffer addresses and event handles
  // mean something only there.
  app.Run([&] {
    auto* driver = static_cast<AsioComObject*>(AsioComObject::CreateInstance(nullptr, nullptr));
    driver->NonDelegatingAddRef();
    EXPECT_EQ(driver->PointerWidth(), KsPointerWidth::Bits64);
    // Record 0 is opened directly on the filter's path, so this test does not depend on discovery.
    ASSERT_TRUE(driver->DeviceHandle(0)->Open(path.c_str()));
    const KsBufferHalves halves = HalvesIn(app);
    // Sent before the events, as SetInputBuffers resets the recorded event results.
    EXPECT_TRUE(KsSetAsioInputBuffers(driver->Target(0), halves, 1024));
    HANDLE half0 = app.CreateEvent();
    HANDLE half1 = app.CreateEvent();
    EXPECT_TRUE(KsSetAsioBufferEvents(driver->Target(0), half0, half1));
    ExpectReceived(halves);
    app.Close(half0);
    app.Close(half1);
    driver->CloseDevices();
    driver->NonDelegatingRelease();
  });
}

// A 32-bit process's requests live in its own memory (below 2 GiB), as the
// 32-bit driver's stack would: they are sent from there.
TEST_F(KernelAccessOnTheMachine, AThirtyTwoBitCallersListAndEventsReadAsItsOwnInTheKernel) {
  Ks::UserProcess& app = NewProcess(32);
  // The driver object is only asked for its width here. The requests follow below, laid out for 32
  // bits by the same build functions and sent through the process's own calls.
  app.Run([&] {
    auto* driver = static_cast<AsioComObject*>(AsioComObject::CreateInstance(nullptr, nullptr));
    driver->NonDelegatingAddRef();
    EXPECT_EQ(driver->PointerWidth(), KsPointerWidth::Bits32) << "the driver takes its process's width";
    driver->NonDelegatingRelease();
  });

  HANDLE filter = app.Open(std::u16string(path.begin(), path.end()));
  ASSERT_NE(filter, INVALID_HANDLE_VALUE);
  const KsBufferHalves halves = HalvesIn(app);
  // The list is built right in the process's memory, so its own address as well as the addresses
  // inside it fit in 32 bits.
  auto* list = static_cast<BYTE*>(app.Allocate(KsBufferListSize(KsPointerWidth::Bits32)));
  ASSERT_TRUE(BuildKsBufferList(KsPointerWidth::Bits32, halves, 1024,
                                std::span<BYTE>(list, KsBufferListSize(KsPointerWidth::Bits32))));
  EXPECT_EQ(app.Property(filter, KSPROPSETID_DriverAsio, 3, KSPROPERTY_TYPE_SET, list, 164), ERROR_SUCCESS);

  HANDLE half0 = app.CreateEvent();
  HANDLE half1 = app.CreateEvent();
  std::array<BYTE, 16> events{};
  ASSERT_TRUE(BuildKsBufferEvents(KsPointerWidth::Bits32, half0, half1, events));
  // `events` is a local of the test, outside the process's memory, so its bytes are copied into a
  // block of the process before sending.
  auto* value = static_cast<BYTE*>(app.Allocate(events.size()));
  std::memcpy(value, events.data(), events.size());
  EXPECT_EQ(app.Property(filter, KSPROPSETID_DriverAsio, 5, KSPROPERTY_TYPE_SET, value, 16), ERROR_SUCCESS);
  ExpectReceived(halves);
  app.Close(half0);
  app.Close(half1);
  app.Close(filter);
}

// Controllers on the machine's bus, each with its control filter published
// by kernel streaming, found through the service library.
class DiscoveryOnTheMachine : public KernelAccessOnTheMachine {
 protected:
  // `count` controllers plugged in, listed by the library in plug order.
  void PlugInControllers(int count) {
    // Starts at 1 because SetUp has already plugged in the first controller; a count of 4 adds
    // 0001, 0002 and 0003. The instance number is a single digit, so the count must not exceed 10.
    for (int n = 1; n < count; ++n) {
      PlugIn(u"ROOT\\KSTEST\\000" + std::u16string(1, static_cast<char16_t>(u'0' + n)));
    }
    const std::vector<std::u16string> paths = WinKernel::DeviceInterfacePaths(&kControlCategory);
    ASSERT_EQ(paths.size(), static_cast<std::size_t>(count));
    AddDevices(count);
    for (int n = 0; n < count; ++n) {
      // The simulated device entries get the paths of the real interfaces, so the driver opens the
      // filters on the bus.
      devices[static_cast<std::size_t>(n)].path.assign(paths[static_cast<std::size_t>(n)].begin(),
                                                       paths[static_cast<std::size_t>(n)].end());
    }
    // SetUp published before these devices were added, so the list has to be published again.
    Publish();
  }
};

TEST_F(DiscoveryOnTheMachine, FourControllersOnTheBusMakeOneDriverAndKeepASecondOneOut) {
  PlugInControllers(4);
  AsioComObject* driver = Create();
  EXPECT_EQ(driver->init(nullptr), ASIOTrue);
  // Four controllers of 6 inputs and 4 outputs each: 4 * 6 = 24 and 4 * 4 = 16.
  EXPECT_EQ(Channels(driver), std::make_pair(24, 16));
  ASIOSampleRate rate = 0;
  EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
  // The filter does not answer a read of item 4. The value matches entry 0 of GetRateAt, the one
  // GetRateState reports as current.
  EXPECT_EQ(rate, 44100.0);

  AsioComObject* second = Create();
  // Each filter opens for one handle at a time and the first driver holds all four, so nothing is
  // left for this one.
  EXPECT_EQ(second->init(nullptr), ASIOFalse) << "every controller is in use";
  Destroy(second);
  Destroy(driver);

  AsioComObject* again = Create();
  EXPECT_EQ(again->init(nullptr), ASIOTrue) << "free again once released";
  Destroy(again);
}

}  // namespace
