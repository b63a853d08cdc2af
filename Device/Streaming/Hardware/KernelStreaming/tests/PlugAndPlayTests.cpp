// The driver in the simulated machine: loaded through DriverEntry, the
// virtual Tessaro plugged in and started, the filters it publishes, and the
// plug-and-play and power sequences that follow.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "AudioFilter.h"
#include "DriverTest.h"
#include "TestUsbDevice.h"

namespace {

struct PublishedFilter {
  const char16_t* reference;
  const GUID* category;  // render or capture
  const char16_t* name;  // FriendlyName
};

const PublishedFilter kProductFilters[] = {
    {u"CORVANEDJTESSAROOUT12", &KSCATEGORY_RENDER, u"Corvane DJ Tessaro Out 1-2"},
    {u"CORVANEDJTESSAROOUT34", &KSCATEGORY_RENDER, u"Corvane DJ Tessaro Out 3-4"},
    {u"CORVANEDJTESSAROMULTIOUT", &KSCATEGORY_RENDER, u"Corvane DJ Tessaro Multi Out"},
    {u"CORVANEDJTESSAROIN12", &KSCATEGORY_CAPTURE, u"Corvane DJ Tessaro In 1-2"},
    {u"CORVANEDJTESSAROIN34", &KSCATEGORY_CAPTURE, u"Corvane DJ Tessaro In 3-4"},
    {u"CORVANEDJTESSAROIN56", &KSCATEGORY_CAPTURE, u"Corvane DJ Tessaro In 5-6"},
    {u"CORVANEDJTESSAROMULTIIN", &KSCATEGORY_CAPTURE, u"Corvane DJ Tessaro Multi In"},
};

class PlugAndPlayTest : public DriverTest {
 protected:
  // The REG_SZ `value` under an absolute registry key, or "<none>".
  static std::u16string RegistryString(const std::u16string& key, const char16_t* value) {
    HANDLE handle = nullptr;
    UNICODE_STRING name{static_cast<USHORT>(key.size() * 2), static_cast<USHORT>(key.size() * 2),
                        const_cast<char16_t*>(key.data())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    if (!NT_SUCCESS(ZwOpenKey(&handle, 0x20019 /* read */, &attributes))) return u"<none>";
    std::u16string text(value);
    UNICODE_STRING valueName{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
    UCHAR buffer[600] = {};
    ULONG length = 0;
    std::u16string result = u"<none>";
    if (NT_SUCCESS(ZwQueryValueKey(handle, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer), &length))) {
      const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
      result.assign(reinterpret_cast<const char16_t*>(info->Data), info->DataLength / 2);
      while (!result.empty() && result.back() == 0) result.pop_back();
    }
    ZwClose(handle);
    return result;
  }
  static std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }
};

TEST_F(PlugAndPlayTest, LoadsStartsTheEngineAndPublishesTheControlAndAudioFilters) {
  LoadDriver(&DriverEntry, u"Tessaro");
  PlugTessaro();
  ASSERT_NE(Adapter(), nullptr);
  EXPECT_EQ(Adapter()->RunState(), Started);
  EXPECT_TRUE(Adapter()->IsDeviceStarted());
  EXPECT_FALSE(ControlPath().empty());
  for (const auto& f : kProductFilters) {
    SCOPED_TRACE(std::string(f.reference, f.reference + std::char_traits<char16_t>::length(f.reference)));
    EXPECT_FALSE(AudioPath(*f.category, f.reference).empty());
    const std::u16string path = AudioPath(KSCATEGORY_AUDIO, f.reference);
    ASSERT_FALSE(path.empty());
    const std::u16string key = WinKernel::DeviceInterfaceKeyPath(path);
    EXPECT_EQ(Narrow(RegistryString(key, u"FriendlyName")), Narrow(f.name));
    EXPECT_EQ(Narrow(RegistryString(key, u"CLSID")), "{17CCA71B-ECD7-11D0-B908-00A0C9223196}");
  }
  // The media-category names of the bridge pins.
  for (const MediaCategoryName& row : kMediaCategoryNames) {
    const std::string guid = WinTypes::GuidToString(row.guid);
    const std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\" +
                               std::u16string(guid.begin(), guid.end());
    EXPECT_EQ(Narrow(RegistryString(key, u"Name")), Narrow(row.name)) << guid;
  }
}

// A stop takes the audio and MIDI factories' create items, so each start
// makes new ones: the old ones go, at once or once their last filter closed.
// A START that fails leaves the device as it found it, not started; the next
// one, with the device answering, starts it.
TEST_F(PlugAndPlayTest, AFailedStartLeavesTheRunStateNotStarted) {
  LoadDriver(&DriverEntry, u"Tessaro");
  PlugTessaro(/*start=*/false);
  ASSERT_NE(Adapter(), nullptr);
  // Every attempt of the first device descriptor read fails.
  Port()->InjectUrbFailure(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 11, USBD_STATUS_DEV_NOT_RESPONDING,
                           STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(NT_SUCCESS(WinKernel::SendPnp(Pdo(), IRP_MN_START_DEVICE)));
  WinKernel::RunPending();
  EXPECT_EQ(Adapter()->RunState(), NotStarted);
  EXPECT_FALSE(Adapter()->IsDeviceStarted());
  EXPECT_EQ(WinKernel::SendPnp(Pdo(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
  WinKernel::RunPending();
  AdvanceMs(20);
  EXPECT_EQ(Adapter()->RunState(), Started);
  EXPECT_TRUE(Adapter()->IsDeviceStarted());
}

TEST_F(PlugAndPlayTest, StopsAndStartsLeaveOneFactoryPerFilterAndThePoolAsItWas) {
  LoadDriver(&DriverEntry, u"Tessaro");
  PlugTessaro();
  Ks::UserProcess& app = NewProcess(64);
  auto factories = [&] {
    int n = 0;
    for (PVOID f = KsGetFirstChild(Adapter()->KsDevice()); f != nullptr; f = KsGetNextSibling(f)) ++n;
    return n;
  };
  const int first = factories();
  const std::string pool = WinKernel::PoolSummary();
  for (int round = 0; round < 3; ++round) {
    // In the second round an audio filter stays open across the stop.
    const bool keepOpen = round == 1;
    HANDLE audio = keepOpen ? app.Open(AudioPath(KSCATEGORY_AUDIO, u"CORVANEDJTESSAROOUT12")) : INVALID_HANDLE_VALUE;
    ASSERT_EQ(audio != INVALID_HANDLE_VALUE, keepOpen);
    ASSERT_EQ(WinKernel::SendPnp(Pdo(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    WinKernel::SendPnp(Pdo(), IRP_MN_STOP_DEVICE);
    ASSERT_EQ(WinKernel::SendPnp(Pdo(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
    AdvanceMs(20);
    EXPECT_EQ(factories(), first + (keepOpen ? 1 : 0)) << "round " << round;
    if (keepOpen) app.Close(audio);
  }
  EXPECT_EQ(factories(), first);
  EXPECT_EQ(WinKernel::PoolSummary(), pool);
  HANDLE audio = app.Open(AudioPath(KSCATEGORY_AUDIO, u"CORVANEDJTESSAROOUT12"));
  EXPECT_NE(audio, INVALID_HANDLE_VALUE);
  if (audio != INVALID_HANDLE_VALUE) app.Close(audio);
}

TEST_F(PlugAndPlayTest, OlderSystemsGetNoMediaCategoryNames) {
  WinKernel::SetSystemVersion(0x05010000);
  LoadDriver(&DriverEntry, u"Tessaro");
  PlugTessaro();
  EXPECT_EQ(Adapter()->GetSystemVersion(), 0x05010000u);
  const std::string guid = WinTypes::GuidToString(kMediaCategoryNames[1].guid);
  const std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\" +
                             std::u16string(guid.begin(), guid.end());
  EXPECT_EQ(Narrow(RegistryString(key, u"Name")), "<none>");
  EXPECT_FALSE(AudioPath(KSCATEGORY_AUDIO, u"CORVANEDJTESSAROOUT12").empty());
}

// A factory that cannot be made leaves nothing behind (the teardown checks
// the pool), and a refused bag takes the factory with it. The layout is
// built twice at a start (when the device applies it, and at the end of the
// start), so the second build makes what the first could not.
TEST_F(PlugAndPlayTest, AudioFiltersThatCannotBeMadeLeaveNothingBehind) {
  LoadDriver(&DriverEntry, u"Tessaro");
  WinKernel::FailCalls("KsCreateFilterFactory", 1, 1);  // the control filter's factory goes first
  WinKernel::FailCalls("KsAddItemToObjectBag", 1, 1);   // and the adapter before the audio factories
  PlugTessaro();
  size_t published = 0;
  for (const auto& f : kProductFilters) published += AudioPath(KSCATEGORY_AUDIO, f.reference).empty() ? 0 : 1;
  EXPECT_EQ(published, std::size(kProductFilters));
  EXPECT_TRUE(Adapter()->IsDeviceStarted());
}

// What a client sees of an audio filter: its pins, their flows and ranges.
struct PinShape {
  KSPIN_DATAFLOW flow;
  ULONG ranges;
  ULONG maxChannels;  // of the first range; 0 for the bridge
};
struct FilterShape {
  const char16_t* reference;
  std::vector<PinShape> pins;
};

TEST_F(PlugAndPlayTest, AudioFiltersShowTheirPinsFlowsAndRangesToClients) {
  LoadDriver(&DriverEntry, u"Tessaro");
  PlugTessaro();
  const FilterShape kShapes[] = {
      {u"CORVANEDJTESSAROOUT34", {{KSPIN_DATAFLOW_IN, 2, 2}, {KSPIN_DATAFLOW_OUT, 1, 0}}},
      {u"CORVANEDJTESSAROMULTIOUT", {{KSPIN_DATAFLOW_IN, 2, 4}, {KSPIN_DATAFLOW_OUT, 1, 0}}},
      {u"CORVANEDJTESSAROIN56", {{KSPIN_DATAFLOW_OUT, 2, 2}, {KSPIN_DATAFLOW_IN, 1, 0}}},
      {u"CORVANEDJTESSAROMULTIIN", {{KSPIN_DATAFLOW_OUT, 2, 6}, {KSPIN_DATAFLOW_IN, 1, 0}}},
  };
  Ks::UserProcess& app = NewProcess(64);
  for (const FilterShape& shape : kShapes) {
    SCOPED_TRACE(Narrow(shape.reference));
    HANDLE filter = app.Open(AudioPath(KSCATEGORY_AUDIO, shape.reference));
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    auto* count = app.New<ULONG>();
    ASSERT_EQ(app.Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, count, 4),
              ERROR_SUCCESS);
    ASSERT_EQ(*count, shape.pins.size());
    for (ULONG pin = 0; pin < shape.pins.size(); ++pin) {
      const ULONG pinId[2] = {pin, 0};
      auto* flow = app.New<KSPIN_DATAFLOW>();
      ASSERT_EQ(app.Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET, flow,
                             sizeof(*flow), nullptr, pinId, sizeof(pinId)),
                ERROR_SUCCESS);
      EXPECT_EQ(*flow, shape.pins[pin].flow) << "pin " << pin;
      auto* ranges = static_cast<UCHAR*>(app.Allocate(1024));
      ASSERT_EQ(app.Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET, ranges, 1024,
                             nullptr, pinId, sizeof(pinId)),
                ERROR_SUCCESS);
      const auto* items = reinterpret_cast<const KSMULTIPLE_ITEM*>(ranges);
      EXPECT_EQ(items->Count, shape.pins[pin].ranges) << "pin " << pin;
      const auto* first = reinterpret_cast<const KSDATARANGE_AUDIO*>(ranges + sizeof(KSMULTIPLE_ITEM));
      if (shape.pins[pin].maxChannels != 0) {
        EXPECT_EQ(first->DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
        EXPECT_EQ(first->MaximumChannels, shape.pins[pin].maxChannels);
        EXPECT_EQ(first->MinimumBitsPerSample, 16u);
        EXPECT_EQ(first->MaximumBitsPerSample, 32u);
        EXPECT_EQ(first->MinimumSampleFrequency, 44100u);
        EXPECT_EQ(first->MaximumSampleFrequency, 44100u);
      } else {
        EXPECT_EQ(first->DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
      }
    }
    auto* id = app.New<KSCOMPONENTID>();
    ASSERT_EQ(app.Property(filter, KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, id,
                           sizeof(*id)),
              ERROR_SUCCESS);
    EXPECT_EQ(id->Product, kSystemGuid);
    EXPECT_EQ(id->Version, 7u);
    EXPECT_EQ(id->Revision, 3504u);
    EXPECT_EQ(app.Close(filter), ERROR_SUCCESS);
  }
}

TEST(AudioFilterNames, ReferenceStringsKeepLettersDigitsAndUnderscoresOnly) {
  const struct {
    const char16_t* name;
    const char16_t* reference;
  } kCases[] = {
      {u"Corvane DJ Tessaro Out 1-2", u"CORVANEDJTESSAROOUT12"},
      {u"a/b\\c-d_e f", u"ABCD_EF"},
      {u"x\u00A0y", u"X_Y"},
      {u"\u00E9t\u00E9 2", u"T2"},
      {u"0123456789012345678901234567890123456789", u"01234567890123456789012345678901"},
      {u"", u""},
  };
  for (const auto& c : kCases) {
    WCHAR name[64] = {};
    std::char_traits<char16_t>::copy(name, c.name, std::char_traits<char16_t>::length(c.name));
    WCHAR out[33];
    MakeReferenceString(name, out);
    EXPECT_EQ(std::u16string(out), std::u16string(c.reference));
  }
}

}  // namespace

namespace {

// The product's device, keeping the reason of every stop (in a list that
// outlives it), with kReturned where a REMOVE came back.
constexpr int kReturned = -1;
class StopRecordingDevice final : public ProductUsbDevice {
 public:
  using ProductUsbDevice::ProductUsbDevice;
  NTSTATUS Stop(DeviceStopReason reason) override {
    Log().push_back(reason);
    if (reason == kStopPowerDown && InPowerDown()) {
      auto hook = std::move(InPowerDown());
      InPowerDown() = nullptr;
      hook();
    }
    return ProductUsbDevice::Stop(reason);
  }
  static std::vector<int>& Log() {
    static std::vector<int> log;
    return log;
  }
  // Runs once, inside the next power-down's stop.
  static std::function<void()>& InPowerDown() {
    static std::function<void()> hook;
    return hook;
  }
};

// One plug-and-play or power sequence after the device started, with a
// control handle open whose notify event is registered, and what it leaves:
// the run state (the adapter gone after a REMOVE), how often the notify event
// was set, and the reasons the device was stopped for.
enum Step { kQueryStop, kCancelStop, kStop, kStart, kQueryRemove, kCancelRemove, kSurprise, kSurpriseRaised,
            kPowerD0, kPowerD0Raised, kPowerD1, kPowerD3, kPowerD3Raised, kSurpriseRaisedInPowerDown, kRunPending,
            kRemovalBegun, kRemove };
struct PnpRow {
  const char* name;
  std::vector<Step> steps;
  AdapterRunState state;  // Removed: the adapter is gone
  bool deviceStarted;
  int signals;              // KeSetEvent calls on the notify event
  std::vector<int> reasons;  // of the device's stops, kReturned where REMOVE returned
  bool controlOpens;         // the control filter can be opened afterwards
  bool audioOpens;           // and an audio filter
};

const PnpRow kPnpRows[] = {
    {"QueryStopThenCancel", {kQueryStop, kCancelStop}, Started, true, 0, {}, true, true},
    {"StopThenStartAgain", {kQueryStop, kStop, kStart}, Started, true, 1, {kStopPnp}, true, true},
    {"StopThenStartTwice", {kQueryStop, kStop, kStart, kQueryStop, kStop, kStart}, Started, true, 2,
     {kStopPnp, kStopPnp}, true, true},
    {"RemoveQueryCancelledAfterAStop", {kQueryStop, kStop, kQueryRemove, kCancelRemove}, Started, false, 1,
     {kStopPnp}, false, false},
    {"QueryRemoveThenCancel", {kQueryRemove, kCancelRemove}, Started, true, 0, {}, true, true},
    {"PowerDown", {kPowerD3}, PoweredDown, false, 0, {kStopPowerDown}, true, true},
    {"PowerDownAndUp", {kPowerD3, kPowerD0}, Started, true, 0, {kStopPowerDown}, true, true},
    {"PowerDownAtDispatchRunsInAWorkItem", {kPowerD3Raised, kRunPending}, PoweredDown, false, 0, {kStopPowerDown},
     true, true},
    {"D1ToD3ChangesNothingMore", {kPowerD1, kPowerD3}, PoweredDown, false, 0, {kStopPowerDown}, true, true},
    // Signalled once: at the removal, not again.
    {"SurpriseRemoval", {kSurprise}, SurpriseStopped, false, 1, {kStopSurpriseRemoval}, false, false},
    // The deferred stop signals when it stops the device and again at its end.
    {"SurpriseRemovalAtDispatchThenStop", {kSurpriseRaised, kStop}, Stopped, false, 2, {kStopSurpriseRemoval}, false,
     false},
    // (REMOVE comes once the control handle closed.) It stops the device
    // first, then waits for the queued power change that holds the remove
    // lock: the change runs before REMOVE returns.
    {"RemoveWaitsForAHeldRemoveLock", {kPowerD3Raised, kRemove}, Removed, false, 0,
     {kStopPnp, kStopPowerDown, kReturned}, false, false},
    // Removal already began: the remove lock refuses, and REMOVE drops no
    // reference it did not take.
    {"RemoveAfterRemovalBegan", {kRemovalBegun, kRemove}, Removed, false, 0, {kStopPnp, kReturned}, false, false},
    // A power-up queued before the device was surprise-removed finds it gone
    // when it runs: it neither starts it nor calls it started.
    {"PowerUpQueuedBeforeASurpriseRemoval", {kPowerD3, kPowerD0Raised, kSurprise, kRunPending}, SurpriseStopped,
     false, 1, {kStopPowerDown, kStopSurpriseRemoval}, false, false},
    // Plug and play stopped the device while it was powered down: the
    // power-up leaves it to plug and play's START.
    // A power-up that PnP's query overtook (queued at DISPATCH_LEVEL and run
    // after the query, or sent while the query is pending) still starts the
    // device, and the cancelled query leaves it started.
    {"PowerUpQueuedThenQueryStopCancelled", {kPowerD3, kPowerD0Raised, kQueryStop, kCancelStop}, Started, true, 0,
     {kStopPowerDown}, true, true},
    {"PowerUpQueuedThenQueryRemoveCancelled", {kPowerD3, kPowerD0Raised, kQueryRemove, kCancelRemove}, Started,
     true, 0, {kStopPowerDown}, true, true},
    {"PowerUpDuringQueryRemove", {kPowerD3, kQueryRemove, kPowerD0, kCancelRemove}, Started, true, 0,
     {kStopPowerDown}, true, true},
    {"PowerUpDuringQueryStopThenStop", {kPowerD3, kQueryStop, kPowerD0, kStop}, Stopped, false, 1,
     {kStopPowerDown, kStopPnp}, false, false},
    // A surprise removal at DISPATCH_LEVEL while a queued power-down stops the
    // device: the power-down keeps its mark, and STOP stops the device for it.
    {"SurpriseRemovalAtDispatchDuringAQueuedPowerDown", {kSurpriseRaisedInPowerDown, kStop}, Stopped, false, 2,
     {kStopPowerDown, kStopSurpriseRemoval}, false, false},
    {"PowerUpAfterAStopLeavesItStopped", {kPowerD3, kQueryStop, kStop, kPowerD0}, Stopped, false, 1,
     {kStopPowerDown, kStopPnp}, false, false},
};

class PnpSequenceTest : public DriverTest, public ::testing::WithParamInterface<PnpRow> {
 protected:
  void Run(Step step) {
    switch (step) {
      case kQueryStop: EXPECT_EQ(WinKernel::SendPnp(Pdo(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS); break;
      case kCancelStop: WinKernel::SendPnp(Pdo(), IRP_MN_CANCEL_STOP_DEVICE); break;
      case kStop: WinKernel::SendPnp(Pdo(), IRP_MN_STOP_DEVICE); break;
      case kStart:
        EXPECT_EQ(WinKernel::SendPnp(Pdo(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
        AdvanceMs(20);
        break;
      case kQueryRemove: EXPECT_EQ(WinKernel::SendPnp(Pdo(), IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS); break;
      case kCancelRemove: WinKernel::SendPnp(Pdo(), IRP_MN_CANCEL_REMOVE_DEVICE); break;
      case kSurprise:
      case kSurpriseRaised:
        Port()->Unplug();
        WinKernel::SendPnp(Pdo(), IRP_MN_SURPRISE_REMOVAL, step == kSurprise ? PASSIVE_LEVEL : DISPATCH_LEVEL);
        break;
      case kPowerD0: WinKernel::SendDevicePower(Pdo(), IRP_MN_SET_POWER, PowerDeviceD0); break;
      case kPowerD1: WinKernel::SendDevicePower(Pdo(), IRP_MN_SET_POWER, PowerDeviceD1); break;
      case kPowerD3: WinKernel::SendDevicePower(Pdo(), IRP_MN_SET_POWER, PowerDeviceD3); break;
      case kPowerD3Raised:
        // Its work item stays queued until a later step runs it.
        WinKernel::SendDevicePower(Pdo(), IRP_MN_SET_POWER, PowerDeviceD3, DISPATCH_LEVEL);
        return;
      case kPowerD0Raised:
        WinKernel::SendDevicePower(Pdo(), IRP_MN_SET_POWER, PowerDeviceD0, DISPATCH_LEVEL);
        return;
      case kSurpriseRaisedInPowerDown:
        StopRecordingDevice::InPowerDown() = [this] {
          Port()->Unplug();
          WinKernel::SendPnp(Pdo(), IRP_MN_SURPRISE_REMOVAL, DISPATCH_LEVEL);
        };
        // The power-down's work item runs below.
        WinKernel::SendDevicePower(Pdo(), IRP_MN_SET_POWER, PowerDeviceD3, DISPATCH_LEVEL);
        break;
      case kRunPending: WinKernel::RunPending(); break;
      case kRemovalBegun: {
        // Someone else already released the lock and waited on it.
        IO_REMOVE_LOCK* lock = &Adapter()->Link()->removeLock;
        ASSERT_EQ(IoAcquireRemoveLock(lock, nullptr), STATUS_SUCCESS);
        IoReleaseRemoveLockAndWait(lock, nullptr);
        break;
      }
      case kRemove:
        // Kernel streaming keeps a device whose filters are open.
        EXPECT_EQ(app_->Close(control_), ERROR_SUCCESS);
        control_ = nullptr;
        WinKernel::SendPnp(Pdo(), IRP_MN_REMOVE_DEVICE);
        StopRecordingDevice::Log().push_back(kReturned);
        break;
    }
    WinKernel::RunPending();
  }

  Ks::UserProcess* app_ = nullptr;
  HANDLE control_ = nullptr;
};

TEST_P(PnpSequenceTest, LeavesTheExpectedStateAndNothingBehind) {
  const PnpRow& row = GetParam();
  StopRecordingDevice::Log().clear();
  StopRecordingDevice::InPowerDown() = nullptr;
  KsAdapter::SetDeviceFactory(&CreateTestUsbDevice<StopRecordingDevice>);
  LoadDriver(&DriverEntry, u"Tessaro");
  PlugTessaro();
  Ks::UserProcess& app = NewProcess(64);
  HANDLE control = app.Open(ControlPath());
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  app_ = &app;
  control_ = control;
  ControlClient client(app, control);
  HANDLE notify = app.CreateEvent(true);
  ULONG64 value = reinterpret_cast<ULONG_PTR>(notify);
  ASSERT_EQ(client.Set(KSPROPERTY_DRIVERDEVICE_NOTIFY_EVENT, &value, sizeof(value)), ERROR_SUCCESS);
  PVOID event = nullptr;
  ASSERT_EQ(app.Run([&] {
    return ObReferenceObjectByHandle(notify, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &event, nullptr);
  }),
            STATUS_SUCCESS);
  int signals = 0;
  WinKernel::SetEventSetHook(static_cast<PRKEVENT>(event), [&signals] { ++signals; });

  for (Step step : row.steps) Run(step);

  WinKernel::SetEventSetHook(nullptr, {});
  ObDereferenceObject(event);
  if (row.state == Removed) {
    EXPECT_EQ(Adapter(), nullptr);
  } else {
    EXPECT_EQ(Adapter()->RunState(), row.state);
    EXPECT_EQ(Adapter()->IsDeviceStarted(), row.deviceStarted);
  }
  EXPECT_EQ(signals, row.signals);
  EXPECT_EQ(IsSignalled(app, notify), row.signals > 0);
  EXPECT_EQ(StopRecordingDevice::Log(), row.reasons);
  EXPECT_EQ(WinKernel::CurrentBalance().removeLockReferences, 0);
  if (control_ != nullptr) {
    EXPECT_EQ(app.Close(control_), ERROR_SUCCESS);
  }
  const std::u16string controlPath = ControlPath();
  const std::u16string audioPath = AudioPath(KSCATEGORY_AUDIO, u"CORVANEDJTESSAROOUT12");
  HANDLE again = controlPath.empty() ? INVALID_HANDLE_VALUE : app.Open(controlPath);
  EXPECT_EQ(again != INVALID_HANDLE_VALUE, row.controlOpens) << "control filter";
  HANDLE audio = audioPath.empty() ? INVALID_HANDLE_VALUE : app.Open(audioPath);
  EXPECT_EQ(audio != INVALID_HANDLE_VALUE, row.audioOpens) << "audio filter";
  if (again != INVALID_HANDLE_VALUE) app.Close(again);
  if (audio != INVALID_HANDLE_VALUE) app.Close(audio);
  app.Close(notify);
}

INSTANTIATE_TEST_SUITE_P(Rows, PnpSequenceTest, ::testing::ValuesIn(kPnpRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
