// The test minidriver's filter from simulated user processes: plug and play,
// opening, properties (synchronous, pending, cancelled), events, handles and
// user buffers, in 64-bit and 32-bit processes.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "KsTest.h"
#include "TestMinidriver.h"

namespace {

using namespace TestMinidriver;
using Ks::UserProcess;

// Tests start with the test minidriver loaded and one device plugged in and started. Reset comes
// before loading, so that the log a test compares begins with this device's Add and Start. path_
// is a copy of the interface's name and stays usable after the device is gone, which lets a test
// check that opening it then fails.
class KsFilterTest : public Ks::KsTest {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    Reset();
    LoadDriver(&DriverEntry);
    pdo_ = PlugIn();
    path_ = FilterPath(KSCATEGORY_AUDIO);
  }

  PDEVICE_OBJECT pdo_ = nullptr;
  std::u16string path_;
};

// Drops the log entries that begin with prefix; rfind at position 0 can match only there. With
// prefix P, the entries Add, Start, PostStart become Add, Start. The log is taken by value, so the
// caller's stays whole.
std::vector<std::string> Without(std::vector<std::string> log, const std::string& prefix) {
  std::erase_if(log, [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  return log;
}

// Walks one device through its stop, power and removal requests and compares the whole log at the
// end, so an extra, missing or misplaced routine fails it. SetUp's plug-in has already logged the
// first three entries.
TEST_F(KsFilterTest, PlugAndPlayCallsTheDeviceRoutinesInThePlatformsOrder) {
  DEVICE_CAPABILITIES caps{};
  EXPECT_EQ(WinKernel::SendPnp(pdo_, IRP_MN_QUERY_CAPABILITIES, PASSIVE_LEVEL, &caps), STATUS_SUCCESS);
  EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
  EXPECT_EQ(WinKernel::SendPnp(pdo_, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(WinKernel::SendPnp(pdo_, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(WinKernel::SendPnp(pdo_, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(WinKernel::SendPnp(pdo_, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_FALSE(Device(pdo_)->Started);
  EXPECT_EQ(WinKernel::SendPnp(pdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  // Runs the post-start item of the second start here, so that PostStart is logged before the
  // power requests.
  WinKernel::RunPending();
  EXPECT_TRUE(Device(pdo_)->Started);
  EXPECT_EQ(WinKernel::SendDevicePower(pdo_, IRP_MN_QUERY_POWER, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(WinKernel::SendDevicePower(pdo_, IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(WinKernel::SendDevicePower(pdo_, IRP_MN_SET_POWER, PowerDeviceD0, DISPATCH_LEVEL), STATUS_SUCCESS);
  EXPECT_EQ(WinKernel::SendPnp(pdo_, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(WinKernel::SendPnp(pdo_, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
  // The surprise removal is sent at DISPATCH_LEVEL, whose value is the 2 in SurpriseRemoval@2
  // below; Unplug then sends the ordinary removal that logs Stop and Remove.
  Unplug(pdo_, /*surprise=*/true, DISPATCH_LEVEL);
  const std::vector<std::string> expected = {
      "Add", "Start", "PostStart", "QueryCapabilities", "QueryStop", "CancelStop", "QueryStop", "Stop", "Start",
      "PostStart", "QueryPower D3", "SetPower D0->D3", "SetPower D3->D0", "QueryRemove", "CancelRemove",
      "SurpriseRemoval@2",
      // Removal after a surprise removal stops the device first.
      "Stop", "Remove"};
  EXPECT_EQ(Log(), expected);
}

// START queues the post-start routine in a work item; a removal that comes
// before the item runs deletes the device, and the item must then run
// nothing of it.
TEST_F(KsFilterTest, APostStartItemQueuedBeforeRemovalRunsNothingOfTheRemovedDevice) {
  WinKernel::RunPending();
  // Holds the item back: PlugIn runs pending work itself, and without the pause the post-start
  // routine would be over before the removal.
  WinKernel::PauseWorkItems(true);
  PDEVICE_OBJECT second = PlugIn(u"ROOT\\KSTEST\\0001");
  Unplug(second);
  WinKernel::PauseWorkItems(false);
  AdvanceMs(1);
  WinKernel::RunPending();
  // No item may be left, so the one queued before the removal has been through by the time the log
  // is read.
  EXPECT_EQ(WinKernel::WorkItemsQueued(), 0);
  const std::vector<std::string> log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Remove") << "a post-start routine ran after the device's removal";
}

// A start's post-start item still queued when the device stops runs
// nothing: the routine runs once per start that succeeded, once after a STOP
// and a second START, never after a second START that failed.
TEST_F(KsFilterTest, APostStartRoutineRunsOncePerStartThatSucceeded) {
  const struct {
    const char* name;
    bool restartFails;
    long runs;
  } rows[] = {{"restarted", false, 1}, {"restart failed", true, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WinKernel::RunPending();
    WinKernel::PauseWorkItems(true);
    PDEVICE_OBJECT second = PlugIn(u"ROOT\\KSTEST\\0001");  // its item stays queued
    EXPECT_EQ(WinKernel::SendPnp(second, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    FailStart(row.restartFails);
    WinKernel::SendPnp(second, IRP_MN_START_DEVICE);
    // Switched off at once, so the failure applies to this one start and not to a PlugIn that
    // follows.
    FailStart(false);
    // Taken with the items still held back, so only what they log once released is counted, and
    // the entries of the earlier rows and of the fixture's device are left out.
    const size_t before = Log().size();
    WinKernel::PauseWorkItems(false);
    AdvanceMs(1);
    WinKernel::RunPending();
    const std::vector<std::string> after(Log().begin() + static_cast<std::ptrdiff_t>(before), Log().end());
    EXPECT_EQ(std::count(after.begin(), after.end(), "PostStart"), row.runs);
    Unplug(second);
  }
}

TEST_F(KsFilterTest, StartEnablesTheInterfacesAndRemovalTakesThemAway) {
  EXPECT_EQ(WinKernel::DeviceInterfacePaths(&KSCATEGORY_AUDIO).size(), 1u);
  EXPECT_EQ(WinKernel::DeviceInterfacePaths(&KSCATEGORY_RENDER).size(), 1u);
  UserProcess& app = NewProcess(64);
  Unplug(pdo_, /*surprise=*/true);
  DWORD error = 0;
  // path_ was saved while the interface was enabled; with the device gone the name resolves to
  // nothing.
  EXPECT_EQ(app.Open(path_, 0, 0, &error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

// The parameter is the bitness of the calling process: each TEST_P of this fixture runs once for
// 64 and once for 32, as the request layouts and memory ranges differ.
class KsFilterBitnessTest : public KsFilterTest, public ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(Bitness, KsFilterBitnessTest, ::testing::Values(64, 32));

TEST_P(KsFilterBitnessTest, PropertiesRoundTripThroughTheFilter) {
  UserProcess& app = NewProcess(GetParam());
  HANDLE filter = app.Open(path_);
  ASSERT_NE(filter, INVALID_HANDLE_VALUE);
  auto* value = app.New<ULONG>();
  *value = 1234;
  EXPECT_EQ(app.Property(filter, TEST_PROPSETID, VALUE, KSPROPERTY_TYPE_SET, value, sizeof(*value)), ERROR_SUCCESS);
  *value = 0;
  ULONG returned = 0;
  EXPECT_EQ(app.Property(filter, TEST_PROPSETID, VALUE, KSPROPERTY_TYPE_GET, value, sizeof(*value), &returned),
            ERROR_SUCCESS);
  EXPECT_EQ(*value, 1234u);
  EXPECT_EQ(returned, sizeof(ULONG));
  const ULONG index = 3;
  // The index follows the KSPROPERTY, which makes 24 + 4 = 28 bytes of request; item 3 answers 30.
  EXPECT_EQ(app.Property(filter, TEST_PROPSETID, INDEXED, KSPROPERTY_TYPE_GET, value, sizeof(*value), &returned,
                         &index, sizeof(index)),
            ERROR_SUCCESS);
  EXPECT_EQ(*value, 30u);
  EXPECT_EQ(app.Close(filter), ERROR_SUCCESS);
  EXPECT_EQ(Without(Log(), "P"), (std::vector<std::string>{"Add", "Start", "FilterCreate", "FilterClose"}));
}

// What a malformed request gets, from the kernel-streaming layer or the handler.
struct Malformed {
  const char* name;
  ULONG code;
  ULONG id;
  ULONG flags;
  ULONG requestSize;  // bytes of the request buffer sent (the buffer holds a KSPROPERTY and a ULONG)
  ULONG dataSize;     // bytes of the data buffer sent (the buffer holds 8)
  bool dataNull;
  DWORD error;
  ULONG returned;
};

// The sizes are chosen around the structures: a KSPROPERTY takes 24 bytes, so 20 is too short for
// any item; INDEXED adds a 4-byte index, so it needs 28; a node request adds a node ID and a
// reserved field, so it needs 32 and 28 falls short. VALUE holds 4 bytes: 2 are too few, and a GET
// with none is answered with ERROR_MORE_DATA and 4 returned, the one row that returns anything.
const Malformed kMalformed[] = {
    {"RequestShorterThanAProperty", IOCTL_KS_PROPERTY, VALUE, KSPROPERTY_TYPE_GET, 20, 4, false,
     ERROR_INVALID_USER_BUFFER, 0},
    {"RequestShorterThanTheItemsMinimum", IOCTL_KS_PROPERTY, INDEXED, KSPROPERTY_TYPE_GET, 24, 4, false,
     ERROR_INVALID_USER_BUFFER, 0},
    {"DataShorterThanTheItemsMinimum", IOCTL_KS_PROPERTY, VALUE, KSPROPERTY_TYPE_GET, 24, 2, false,
     ERROR_INSUFFICIENT_BUFFER, 0},
    {"GetWithNoDataAsksForTheSize", IOCTL_KS_PROPERTY, VALUE, KSPROPERTY_TYPE_GET, 24, 0, true, ERROR_MORE_DATA, 4},
    {"SetWithNoData", IOCTL_KS_PROPERTY, VALUE, KSPROPERTY_TYPE_SET, 24, 0, true, ERROR_INSUFFICIENT_BUFFER, 0},
    {"UnknownItem", IOCTL_KS_PROPERTY, 99, KSPROPERTY_TYPE_GET, 24, 4, false, ERROR_NOT_FOUND, 0},
    {"VerbTheItemLacks", IOCTL_KS_PROPERTY, PENDING, KSPROPERTY_TYPE_SET, 24, 4, false, ERROR_NOT_FOUND, 0},
    {"IndexTheHandlerRefuses", IOCTL_KS_PROPERTY, INDEXED, KSPROPERTY_TYPE_GET, 28, 4, false, ERROR_INVALID_PARAMETER,
     0},
    {"NodePropertyOfAMissingNode", IOCTL_KS_PROPERTY, VALUE, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, 32, 4,
     false, ERROR_INVALID_FUNCTION, 0},
    {"NodePropertyTooShort", IOCTL_KS_PROPERTY, VALUE, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, 28, 4, false,
     ERROR_INVALID_USER_BUFFER, 0},
    {"UnknownIoControlCode", CTL_CODE(FILE_DEVICE_KS, 0x100, METHOD_NEITHER, FILE_ANY_ACCESS), VALUE,
     KSPROPERTY_TYPE_GET, 24, 4, false, ERROR_INVALID_FUNCTION, 0},
    {"MethodRequest", IOCTL_KS_METHOD, VALUE, KSPROPERTY_TYPE_GET, 24, 4, false, ERROR_SET_NOT_FOUND, 0},
    {"EnableWithoutEventData", IOCTL_KS_ENABLE_EVENT, 0, KSEVENT_TYPE_ENABLE, 24, 0, true, ERROR_INSUFFICIENT_BUFFER, 0},
    {"EnableUnknownEvent", IOCTL_KS_ENABLE_EVENT, 5, KSEVENT_TYPE_ENABLE, 24, 8, false, ERROR_NOT_FOUND, 0},
    {"DisableWithShortData", IOCTL_KS_DISABLE_EVENT, 0, 0, 8, 0, true, ERROR_INVALID_USER_BUFFER, 0},
    {"StreamWriteOnAFilter", IOCTL_KS_WRITE_STREAM, 0, 0, 0, 8, false, ERROR_INVALID_FUNCTION, 0},
};

class KsMalformedTest : public KsFilterTest,
                        public ::testing::WithParamInterface<std::tuple<int, Malformed>> {};

TEST_P(KsMalformedTest, IsAnsweredWithThePlatformsError) {
  const auto& [bitness, c] = GetParam();
  UserProcess& app = NewProcess(bitness);
  HANDLE filter = app.Open(path_);
  ASSERT_NE(filter, INVALID_HANDLE_VALUE);
  struct Request {
    KSPROPERTY property;
    ULONG index;
  };
  auto* request = app.New<Request>();
  request->property.Set = TEST_PROPSETID;
  request->property.Id = c.id;
  request->property.Flags = c.flags;
  // Read as the index by INDEXED, which refuses 7, and as the node ID by the topology rows, since
  // both sit right after the KSPROPERTY.
  request->index = 7;
  auto* data = static_cast<unsigned char*>(app.Allocate(8));
  // Starts at a value no row expects, so a 0 shows that the count was written on failure too.
  ULONG returned = 99;
  EXPECT_EQ(app.IoControl(filter, c.code, request, c.requestSize, c.dataNull ? nullptr : data, c.dataSize, &returned),
            c.error);
  EXPECT_EQ(returned, c.returned);
}

// Crosses the rows with both bitnesses and names each test after them, such as UnknownItem_32; a
// row's name may therefore hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, KsMalformedTest,
                         ::testing::Combine(::testing::Values(64, 32), ::testing::ValuesIn(kMalformed)),
                         [](const auto& info) {
                           return std::string(std::get<1>(info.param).name) + "_" +
                                  std::to_string(std::get<0>(info.param));
                         });

TEST_F(KsFilterTest, UnknownSetAndBadAddressesAreRefused) {
  UserProcess& app = NewProcess(64);
  HANDLE filter = app.Open(path_);
  auto* value = app.New<ULONG>();
  EXPECT_EQ(app.Property(filter, KSPROPSETID_Audio, 0, KSPROPERTY_TYPE_GET, value, 4), ERROR_SET_NOT_FOUND);
  // A request or data buffer that is not the caller's memory.
  auto* request = app.New<KSPROPERTY>();
  request->Set = TEST_PROPSETID;
  request->Flags = KSPROPERTY_TYPE_GET;
  // An address in the upper, kernel half of the 64-bit address space, tried below first as the
  // request and then as the data.
  auto* kernel = reinterpret_cast<void*>(0xFFFF800000001000ULL);
  EXPECT_EQ(app.IoControl(filter, IOCTL_KS_PROPERTY, kernel, sizeof(KSPROPERTY), value, 4), ERROR_NOACCESS);
  EXPECT_EQ(app.IoControl(filter, IOCTL_KS_PROPERTY, request, sizeof(KSPROPERTY), kernel, 4), ERROR_NOACCESS);
  // This is 0xFFFFFFFFFFFFFFFE: 4 bytes from there run past the top of the address space and end
  // at 2, so a check of the end address alone would accept it.
  auto* wrapping = reinterpret_cast<void*>(~ULONG_PTR{0} - 1);
  EXPECT_EQ(app.IoControl(filter, IOCTL_KS_PROPERTY, request, sizeof(KSPROPERTY), wrapping, 4), ERROR_NOACCESS);
}

// A request's lengths are the caller's claims: ones its memory does not back
// are refused before a buffer is sized by them.
TEST_F(KsFilterTest, ClaimsBeyondTheCallersBuffersAreRefusedBeforeAnythingIsCommitted) {
  // Counts pool allocations under the tag KsPb; the count must not move while the refused claims
  // are sent.
  const auto requestBuffers = [] { return WinKernel::PoolAllocationCounts()[WinKernel::PoolTag("KsPb")]; };
  for (int bitness : {64, 32}) {
    SCOPED_TRACE(bitness);
    UserProcess& app = NewProcess(bitness);
    HANDLE filter = app.Open(path_);
    auto* request = app.New<KSPROPERTY>();
    *request = {{{TEST_PROPSETID, VALUE, KSPROPERTY_TYPE_GET}}};
    void* data = app.Allocate(PAGE_SIZE);
    const ULONGLONG before = requestBuffers();
    // The claims are 512 MiB and the largest ULONG, one byte short of 4 GiB; each is made once for
    // the data and once for the request, against a block of one page or less.
    for (ULONG claim : {512u << 20, 0xFFFFFFFFu}) {
      EXPECT_EQ(app.IoControl(filter, IOCTL_KS_PROPERTY, request, sizeof(*request), data, claim), ERROR_NOACCESS);
      EXPECT_EQ(app.IoControl(filter, IOCTL_KS_PROPERTY, request, claim, data, 4), ERROR_NOACCESS);
    }
    EXPECT_EQ(requestBuffers(), before) << "no request buffer was committed";
    ULONG returned = 0;
    EXPECT_EQ(app.IoControl(filter, IOCTL_KS_PROPERTY, request, sizeof(*request), data, 4, &returned), ERROR_SUCCESS);
    EXPECT_EQ(returned, 4u);
    app.Close(filter);  // the filter is opened exclusively
  }
}

TEST_F(KsFilterTest, AGetIntoAReadOnlyBufferFailsAndWritesNothing) {
  UserProcess& app = NewProcess(64);
  HANDLE filter = app.Open(path_);
  auto* data = static_cast<ULONG*>(app.Allocate(PAGE_SIZE));
  data[0] = 0xCAFE;
  // Protection applies to whole pages, hence the page-sized buffer; the value is stored first,
  // while writing is still allowed.
  ASSERT_TRUE(WinKernel::ProtectUserMemory(data, PAGE_SIZE, WinKernel::PageAccess::ReadOnly));
  ULONG returned = 99;
  EXPECT_EQ(app.Property(filter, TEST_PROPSETID, VALUE, KSPROPERTY_TYPE_GET, data, 4, &returned), ERROR_NOACCESS);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(data[0], 0xCAFEu);
  ASSERT_TRUE(WinKernel::ProtectUserMemory(data, PAGE_SIZE, WinKernel::PageAccess::ReadWrite));
}

TEST_F(KsFilterTest, GetCopiesTheCallersDataInAndOnlyWhatTheHandlerReturnsBack) {
  UserProcess& app = NewProcess(64);
  HANDLE filter = app.Open(path_);
  auto* data = static_cast<ULONG*>(app.Allocate(16));
  data[0] = 1;
  data[1] = 0xCAFE;  // beyond what the handler returns: left as the caller sent it
  ULONG returned = 0;
  // Eight bytes are offered and four come back: data[0] changes from 1 to 0, the value before any
  // SET.
  EXPECT_EQ(app.Property(filter, TEST_PROPSETID, VALUE, KSPROPERTY_TYPE_GET, data, 8, &returned), ERROR_SUCCESS);
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(data[0], 0u);
  EXPECT_EQ(data[1], 0xCAFEu);
}

TEST_F(KsFilterTest, ASecondExclusiveOpenFailsWithSharingViolation) {
  UserProcess& first = NewProcess(64, "first");
  UserProcess& second = NewProcess(32, "second");
  HANDLE h = first.Open(path_);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD error = 0;
  // Sharing has to be allowed by both sides: this open offers it, but the first one was made with
  // share mode 0.
  EXPECT_EQ(second.Open(path_, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, &error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, ERROR_SHARING_VIOLATION);
  first.Close(h);
  HANDLE again = second.Open(path_, 0, 0, &error);
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << error;
  second.Close(again);
}

TEST_F(KsFilterTest, SharedOpensCoexist) {
  UserProcess& app = NewProcess(64);
  HANDLE a = app.Open(path_, FILE_SHARE_READ | FILE_SHARE_WRITE);
  HANDLE b = app.Open(path_, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_NE(a, INVALID_HANDLE_VALUE);
  EXPECT_NE(b, INVALID_HANDLE_VALUE);
  DWORD error = 0;
  // A share mode of 0 refuses the handles already open, so an exclusive open fails even though the
  // two before it allow sharing. a and b are left to the process's end.
  EXPECT_EQ(app.Open(path_, 0, 0, &error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, ERROR_SHARING_VIOLATION);
}

TEST_F(KsFilterTest, OpeningFailsForADisabledInterfaceAndAFailedCreate) {
  UserProcess& app = NewProcess(64);
  DWORD error = 0;
  EXPECT_EQ(app.Open(path_ + u"x", 0, 0, &error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  FailFilterCreate(true);
  // This open reaches the create routine, which logs FilterCreate; the one above, with an x added
  // to its path, leaves no entry.
  EXPECT_EQ(app.Open(path_, 0, 0, &error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, ERROR_NO_SYSTEM_RESOURCES);
  // A failed create is not closed.
  EXPECT_EQ(Without(Log(), "P"), (std::vector<std::string>{"Add", "Start", "FilterCreate"}));
}

TEST_F(KsFilterTest, FreeOnStopItemsGoAtStopAndTheFilterCannotBeOpenedAfterwards) {
  PKSFILTERFACTORY factory = nullptr;
  KSFILTER_DESCRIPTOR descriptor{};
  descriptor.Version = KSFILTER_DESCRIPTOR_VERSION;
  const GUID category = KSCATEGORY_CAPTURE;
  descriptor.CategoriesCount = 1;
  descriptor.Categories = &category;
  std::u16string reference = u"Late";
  ASSERT_EQ(KsCreateFilterFactory(Device(pdo_)->FunctionalDeviceObject, &descriptor, reference.data(), nullptr,
                                  KSCREATE_ITEM_FREEONSTOP, nullptr, nullptr, &factory),
            STATUS_SUCCESS);
  // The factory joins a device that is already started, so its interface is enabled by hand.
  EXPECT_EQ(KsFilterFactorySetDeviceClassesState(factory, TRUE), STATUS_SUCCESS);
  UserProcess& app = NewProcess(64);
  HANDLE late = app.Open(FilterPath(KSCATEGORY_CAPTURE, u"Late"));
  EXPECT_NE(late, INVALID_HANDLE_VALUE);
  app.Close(late);
  // The STOP takes away what KSCREATE_ITEM_FREEONSTOP marked; the START after it does not bring
  // the item back, and enabling the interface again does not either.
  WinKernel::SendPnp(pdo_, IRP_MN_STOP_DEVICE);
  WinKernel::SendPnp(pdo_, IRP_MN_START_DEVICE);
  WinKernel::RunPending();
  EXPECT_EQ(KsFilterFactorySetDeviceClassesState(factory, TRUE), STATUS_SUCCESS);
  DWORD error = 0;
  EXPECT_EQ(app.Open(FilterPath(KSCATEGORY_CAPTURE, u"Late"), 0, 0, &error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  // The descriptor's own factory is opened again after the start.
  HANDLE control = app.Open(path_);
  EXPECT_NE(control, INVALID_HANDLE_VALUE);
  // The flag covers the create item, not the factory object, which is still there to be deleted.
  EXPECT_EQ(KsDeleteFilterFactory(factory), STATUS_SUCCESS);
}

TEST_F(KsFilterTest, APendingRequestCompletesLaterAndWakesTheOverlappedCaller) {
  UserProcess& app = NewProcess(64);
  // Without FILE_FLAG_OVERLAPPED the call would wait for completion, and nothing on this thread
  // could then complete it.
  HANDLE filter = app.Open(path_, 0, FILE_FLAG_OVERLAPPED);
  // Built by hand because Property frees its request on return, while this one has to last until
  // completion.
  auto* request = app.New<KSPROPERTY>();
  request->Set = TEST_PROPSETID;
  request->Id = PENDING;
  request->Flags = KSPROPERTY_TYPE_GET;
  auto* value = app.New<ULONG>();
  auto* overlapped = app.New<OVERLAPPED>();
  // Manual reset keeps the event signalled after the wait below has seen it, as
  // GetOverlappedResult expects.
  overlapped->hEvent = app.CreateEvent(true);
  EXPECT_EQ(app.IoControl(filter, IOCTL_KS_PROPERTY, request, sizeof(*request), value, 4, nullptr, overlapped),
            ERROR_IO_PENDING);
  EXPECT_EQ(PendingCount(), 1u);
  DWORD bytes = 0;
  app.Run([&] {
    EXPECT_FALSE(GetOverlappedResult(filter, overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  });
  EXPECT_TRUE(CompletePending(77));
  app.Run([&] {
    EXPECT_EQ(WaitForSingleObject(overlapped->hEvent, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(filter, overlapped, &bytes, TRUE));
  });
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(*value, 77u);
}

TEST_F(KsFilterTest, CancelIoExAndClosingCancelPendingRequests) {
  UserProcess& app = NewProcess(32);
  HANDLE filter = app.Open(path_, 0, FILE_FLAG_OVERLAPPED);
  auto* request = app.New<KSPROPERTY>();
  request->Set = TEST_PROPSETID;
  request->Id = PENDING;
  request->Flags = KSPROPERTY_TYPE_GET;
  auto* value = app.New<ULONG>();
  // Both requests share one KSPROPERTY and one value; their OVERLAPPED blocks are what tells them
  // apart to CancelIoEx.
  OVERLAPPED* overlapped[2] = {app.New<OVERLAPPED>(), app.New<OVERLAPPED>()};
  for (OVERLAPPED* o : overlapped) {
    o->hEvent = app.CreateEvent(true);
    EXPECT_EQ(app.IoControl(filter, IOCTL_KS_PROPERTY, request, sizeof(*request), value, 4, nullptr, o),
              ERROR_IO_PENDING);
  }
  EXPECT_EQ(PendingCount(), 2u);
  app.Run([&] { EXPECT_TRUE(CancelIoEx(filter, overlapped[0])); });
  EXPECT_EQ(PendingCount(), 1u);
  DWORD bytes = 0;
  app.Run([&] {
    EXPECT_FALSE(GetOverlappedResult(filter, overlapped[0], &bytes, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  });
  app.Run([&] { EXPECT_FALSE(CancelIoEx(filter, overlapped[0])); });
  // Closing the handle cancels the other before the filter closes.
  EXPECT_EQ(app.Close(filter), ERROR_SUCCESS);
  // The handle is closed, so the status is read straight from the OVERLAPPED. STATUS_CANCELLED is
  // a negative 32-bit value, and the cast through ULONG keeps it from being sign-extended:
  // 0xC0000120 and not 0xFFFFFFFFC0000120.
  EXPECT_EQ(overlapped[1]->Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_CANCELLED)));
  EXPECT_EQ(Log().back(), "FilterClose");
}

TEST_P(KsFilterBitnessTest, EnabledEventsAreSignalledUntilDisabled) {
  UserProcess& app = NewProcess(GetParam());
  HANDLE filter = app.Open(path_);
  // An auto-reset event: the first successful wait clears it, so the later timeout shows that the
  // raise after disabling signalled nothing.
  HANDLE event = app.CreateEvent();
  void* eventData = nullptr;
  ASSERT_EQ(app.EnableEvent(filter, TEST_PROPSETID, 0, event, &eventData), ERROR_SUCCESS);
  RaiseEvent(DISPATCH_LEVEL);
  app.Run([&] { EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0); });
  EXPECT_EQ(app.DisableEvent(filter, eventData), ERROR_SUCCESS);
  // The entry went with the first disable, so the same event data no longer matches one.
  EXPECT_EQ(app.DisableEvent(filter, eventData), ERROR_GEN_FAILURE);
  RaiseEvent();
  app.Run([&] { EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT); });
  // An entry left enabled goes with the handle.
  ASSERT_EQ(app.EnableEvent(filter, TEST_PROPSETID, 0, event, &eventData), ERROR_SUCCESS);
  // No disable comes first: the close has to remove the entry, or the leak check at teardown fails
  // the test.
  app.Close(filter);
}

// An event whose add handler raises it at once (its condition held already)
// reaches the client that enabled it.
TEST_P(KsFilterBitnessTest, AnEventRaisedWhileItIsBeingEnabledIsSignalled) {
  UserProcess& app = NewProcess(GetParam());
  HANDLE filter = app.Open(path_);
  HANDLE event = app.CreateEvent();
  void* eventData = nullptr;
  // Set before enabling, because the add handler raises the event within that call; the test
  // itself never raises it.
  RaiseEventOnEnable(true);
  ASSERT_EQ(app.EnableEvent(filter, TEST_PROPSETID, 0, event, &eventData), ERROR_SUCCESS);
  app.Run([&] { EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0); });
  EXPECT_EQ(app.DisableEvent(filter, eventData), ERROR_SUCCESS);
  app.Close(filter);
}

TEST_P(KsFilterBitnessTest, HandlesAreCheckedAsThePlatformChecksThem) {
  UserProcess& app = NewProcess(GetParam());
  HANDLE filter = app.Open(path_);
  auto* data = static_cast<ULONG_PTR*>(app.Allocate(8));
  HANDLE closed = app.CreateEvent();
  app.Close(closed);
  PKEVENT kernelEvent = WinKernel::CreateEventObject(NotificationEvent, FALSE);
  // Puts the event in the system process's handle table, where the value means nothing to app. The
  // handle holds its own reference, so the creator's is dropped next.
  HANDLE kernel = WinKernel::InsertHandle(WinKernel::SystemProcess(), kernelEvent, EVENT_ALL_ACCESS);
  ObDereferenceObject(kernelEvent);
  struct Case {
    HANDLE handle;
    DWORD error;
  };
  const Case cases[] = {
      {app.CreateEvent(), ERROR_SUCCESS},
      {closed, ERROR_INVALID_HANDLE},
      {reinterpret_cast<HANDLE>(0x7FF0), ERROR_INVALID_HANDLE},
      {filter, ERROR_INVALID_HANDLE},  // a file, not an event: STATUS_OBJECT_TYPE_MISMATCH
      {NtCurrentProcess(), ERROR_INVALID_HANDLE},
      {kernel, ERROR_INVALID_HANDLE},
  };
  // The first case succeeds, which shows that the others are refused for their handles and not for
  // the request.
  for (const Case& c : cases) {
    *data = reinterpret_cast<ULONG_PTR>(c.handle);
    EXPECT_EQ(app.Property(filter, TEST_PROPSETID, EVENT, KSPROPERTY_TYPE_SET, data, 8), c.error) << c.handle;
  }
  // The driver's reference keeps the event alive after the user closes it.
  HANDLE held = app.CreateEvent();
  *data = reinterpret_cast<ULONG_PTR>(held);
  EXPECT_EQ(app.Property(filter, TEST_PROPSETID, EVENT, KSPROPERTY_TYPE_SET, data, 8), ERROR_SUCCESS);
  app.Close(held);
  SignalHeldEvents();
  // This handle is not in app's table, so ending the process would not close it.
  WinKernel::CloseHandleIn(WinKernel::SystemProcess(), kernel);
}

// A buffer the driver locks and writes: what a probe must refuse.
TEST_P(KsFilterBitnessTest, LockedUserBuffersAreProbed) {
  UserProcess& app = NewProcess(GetParam());
  HANDLE filter = app.Open(path_);
  auto* target = static_cast<unsigned char*>(app.Allocate(2 * PAGE_SIZE));
  auto* request = static_cast<unsigned char*>(app.Allocate(16));
  // Packs address and length as the calling process would lay them out: 4 + 4 bytes for a 32-bit
  // one, 8 + 4 for a 64-bit one. The whole 16-byte block is sent either way.
  auto send = [&](ULONG_PTR address, ULONG length) {
    if (app.Bitness() == 32) {
      const auto low = static_cast<ULONG>(address);
      std::memcpy(request, &low, 4);
      std::memcpy(request + 4, &length, 4);
    } else {
      std::memcpy(request, &address, 8);
      std::memcpy(request + 8, &length, 4);
    }
    return app.Property(filter, TEST_PROPSETID, BUFFER, KSPROPERTY_TYPE_SET, request, 16);
  };
  EXPECT_EQ(send(reinterpret_cast<ULONG_PTR>(target), 64), ERROR_SUCCESS);
  EXPECT_EQ(target[63], 0xA5);
  EXPECT_EQ(target[64], 0);
  WinKernel::ProtectUserMemory(target + PAGE_SIZE, PAGE_SIZE, WinKernel::PageAccess::ReadOnly);
  // One byte more than a page reaches into the second one, so the probe has to look past the first
  // page.
  EXPECT_EQ(send(reinterpret_cast<ULONG_PTR>(target), PAGE_SIZE + 1), ERROR_NOACCESS);  // a read-only page
  WinKernel::ProtectUserMemory(target + PAGE_SIZE, PAGE_SIZE, WinKernel::PageAccess::None);
  EXPECT_EQ(send(reinterpret_cast<ULONG_PTR>(target) + PAGE_SIZE, 16), ERROR_NOACCESS);  // no page there
  if (app.Bitness() == 32) {
    EXPECT_EQ(send(0x80000000u, 16), ERROR_NOACCESS);  // sign-extended: a kernel address
  } else {
    // Starts at 0xFFFFFFFFFFFFFFF7, and 16 bytes from there end at 7 after wrapping.
    EXPECT_EQ(send(~ULONG_PTR{0} - 8, 16), ERROR_NOACCESS);             // wraps
    // Starts 8 bytes under the limit and ends 8 bytes over it.
    EXPECT_EQ(send(MM_USER_PROBE_ADDRESS - 8, 16), ERROR_NOACCESS);     // reaches the limit
  }
}

// Whether this process can read the byte at p: the system call reports a
// page it cannot read instead of faulting.
bool Readable(const void* p) {
  int ends[2];
  if (pipe(ends) != 0) return false;
  // write copies the byte from p inside the kernel, which answers an unreadable page with an error
  // and not a signal; one byte fits the empty pipe, so the call does not block.
  const bool readable = write(ends[1], p, 1) == 1;
  close(ends[0]);
  close(ends[1]);
  return readable;
}

// A kernel mapping stays usable until its pages are unlocked; from the next
// instant of the machine's time on, a use of it faults.
TEST_F(KsFilterTest, KernelMappingsOfLockedPagesGoAtUnlock) {
  UserProcess& app = NewProcess(64);
  auto* buffer = static_cast<unsigned char*>(app.Allocate(PAGE_SIZE));
  // Locking with UserMode checks the address against the current process, so the whole sequence
  // runs as app. The returned pointer is kept only as an address to probe.
  auto* system = app.Run([&] {
    PMDL mdl = IoAllocateMdl(buffer + 16, 32, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
    auto* mapped = static_cast<unsigned char*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    EXPECT_NE(mapped, buffer + 16);  // an alias of the same pages
    mapped[0] = 0x5A;
    EXPECT_EQ(buffer[16], 0x5A);
    // Unlocking ends the mapping, so it comes after the last use of mapped and before the MDL is
    // freed.
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    return mapped;
  });
  unsigned char probe = 0;
  EXPECT_FALSE(WinKernel::TryCopyFromUser(&probe, system, 1));  // never the caller's memory
  // Until the clock moves a mapping may still be readable, so the fault is checked only
  // afterwards.
  AdvanceMs(1);
  EXPECT_FALSE(Readable(system)) << "a use after unlock faults";
  EXPECT_EQ(buffer[16], 0x5A);
}

// Many buffers unlocked within one instant: a bounded number of them wait
// for the clock, the earlier ones fault at once; after the clock has moved
// on, every one does.
TEST_F(KsFilterTest, ABurstOfUnlockedMappingsFaultsWithoutWaitingForTheClock) {
  UserProcess& app = NewProcess(64);
  constexpr size_t kBuffers = 100;  // more than may wait for the clock
  // One allocation for them all, because each allocation holds an open file until it is freed.
  auto* buffer = static_cast<unsigned char*>(app.Allocate(kBuffers * PAGE_SIZE));
  std::vector<unsigned char*> mappings;
  app.Run([&] {
    for (size_t i = 0; i < kBuffers; ++i) {
      PMDL mdl = IoAllocateMdl(buffer + i * PAGE_SIZE, 64, FALSE, FALSE, nullptr);
      MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
      auto* mapped = static_cast<unsigned char*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
      // The values 1 to 100 differ from page to page and from the zero fill, so a mapping that
      // reached the wrong page shows up below.
      mapped[0] = static_cast<unsigned char>(i + 1);
      MmUnlockPages(mdl);
      IoFreeMdl(mdl);
      mappings.push_back(mapped);
    }
  });
  EXPECT_FALSE(Readable(mappings.front())) << "the first of the burst faults within the instant";
  AdvanceMs(1);
  for (size_t i = 0; i < kBuffers; ++i) {
    EXPECT_FALSE(Readable(mappings[i])) << i;
    EXPECT_EQ(buffer[i * PAGE_SIZE], static_cast<unsigned char>(i + 1)) << i;
  }
}

TEST_F(KsFilterTest, ABufferMappedAgainReachesItsPagesAndEveryUnlockedMappingFaults) {
  UserProcess& app = NewProcess(64);
  auto* buffer = static_cast<unsigned char*>(app.Allocate(2 * PAGE_SIZE));
  // Locks and maps [offset, offset + 32) of `into`, writes `value` through
  // the mapping, unlocks; returns the mapping.
  const auto writeThrough = [&](unsigned char* into, size_t offset, unsigned char value) {
    return app.Run([&] {
      PMDL mdl = IoAllocateMdl(into + offset, 32, FALSE, FALSE, nullptr);
      MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
      auto* mapped = static_cast<unsigned char*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
      // The positive check before the unlock shows that Readable can tell the two states apart.
      EXPECT_TRUE(Readable(mapped));
      mapped[0] = value;
      MmUnlockPages(mdl);
      IoFreeMdl(mdl);
      // The clock moves inside the helper, so a mapping it returns has already expired and must
      // fault.
      AdvanceMs(1);
      EXPECT_FALSE(Readable(mapped)) << "a use after unlock faults";
      return mapped;
    });
  };
  // Each round writes new values, 1 to 3 at the first offset and 11 to 13 in the second page, so
  // data of an earlier round cannot pass for this one's.
  for (unsigned char round = 1; round <= 3; ++round) {
    SCOPED_TRACE(static_cast<int>(round));
    const unsigned char* first = writeThrough(buffer, 16, round);
    EXPECT_EQ(buffer[16], round);
    EXPECT_FALSE(Readable(first));
    // Another part of the same allocation, while the first is unmapped.
    writeThrough(buffer, PAGE_SIZE + 8, static_cast<unsigned char>(round + 10));
    EXPECT_EQ(buffer[PAGE_SIZE + 8], round + 10);
    EXPECT_FALSE(Readable(first));
  }
  // A new allocation, perhaps at the same addresses: its mapping reaches its
  // own pages, and the old mappings still fault.
  const unsigned char* old = writeThrough(buffer, 16, 0x41);
  app.Free(buffer);
  auto* next = static_cast<unsigned char*>(app.Allocate(2 * PAGE_SIZE));
  next[16] = 0;
  writeThrough(next, 16, 0x42);
  EXPECT_EQ(next[16], 0x42);
  EXPECT_FALSE(Readable(old));
  app.Free(next);
}

}  // namespace
