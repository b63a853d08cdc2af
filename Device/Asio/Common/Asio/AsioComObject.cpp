// The driver object's life and its devices: creation and destruction with
// the COM identity, the discovery that opens the devices, reads their
// descriptions and numbers their channels, a device's return reported by the
// device-control service, the private settings sent to that service, the
// closing of the devices, and the lookups of the control filter that kernel
// access is sent to. The IASIO operations are in
// AsioComObjectOperations.cpp, the buffer-switch thread and the reset watch
// in AsioComObjectStreaming.cpp.
#include "AsioComObject.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "AsioDriverKey.h"
#include "AsioIds.h"
#include "DeviceParameters.h"
#include "Windows.h"

namespace {

constexpr char kRateRefusedText[] =
    "The ASIO sample rate is not supported by one of the interfaces!\nPlease check your sync settings in the Control "
    "Panel.";
constexpr char kMessageCaption[] = "Pellam ASIO driver";

// What ReadDevicePath answers for a value that is no usable path.
constexpr LSTATUS kUnusablePath = 13;  // ERROR_INVALID_DATA

// The thread's report under way, so that a host that releases the driver
// from inside a reset request does not wait for its own report.
thread_local const AsioComObject* t_reportingTo = nullptr;

std::atomic<LONG> g_reportBlocks{0};

std::atomic<AsioComObject::ServiceTestHook> g_serviceTestHook{nullptr};

void ReachServiceTestPoint(AsioComObject::ServiceTestPoint point, const void* driver) {
  if (const AsioComObject::ServiceTestHook hook = g_serviceTestHook.load()) hook(point, driver);
}

// The drivers of the process that are connected to the service, from before
// their discovery until their destruction begins. A binder's end releases
// the service library, which closes every connection of the process: those
// of a driver made while an older driver's report was inside the host (its
// binders end only once the report is out) among them. So the drivers that
// live on connect again once the last end under way is over, and a driver
// that connects while one is under way leaves it to that end. A record is
// connected once between two ends, outside the lock: the library's call may
// wait for a callback whose host releases or makes a driver. A driver may
// so be destroyed while a connection of it is being made: its reports reach
// it only while it is in the list.
struct LiveDrivers {
  std::mutex lock;
  std::vector<AsioComObject*> drivers;
  int releasing = 0;        // binders' ends under way
  std::condition_variable over;  // releasing came to 0
  std::uint64_t period = 1;  // counts the binders' ends begun
  // A binder a connection is being made on, outside the lock; an end that
  // comes for it leaves it here, for the maker to end.
  struct InUse {
    PX::ParlinkInterface* binder = nullptr;
    std::unique_ptr<PX::ParlinkInterface> left;
  };
  std::vector<InUse> inUse;
};

LiveDrivers& Live() {
  static LiveDrivers live;
  return live;
}

// A value that points at the caller's block (type 6), which the caller keeps
// alive while the value is in use.
class BorrowedBlock : public PX::Variant {
 public:
  BorrowedBlock(const void* data, std::uint32_t size) { SetBorrowed(kBorrowedElements, data, size); }
};

// 16 key bytes as 32 upper-case hexadecimal digits, two per byte in byte order.
std::u16string HexKey(const std::uint8_t (&bytes)[16]) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string text;
  for (std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace

ComObjectBase* AsioComObject::CreateInstance(IUnknown* outer, HRESULT* /*result*/) {
  return new (std::nothrow) AsioComObject(outer);
}

KsPointerWidth AsioComObject::ProcessPointerWidth() {
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64 ? KsPointerWidth::Bits32 : KsPointerWidth::Bits64;
}

AsioComObject::AsioComObject(IUnknown* outer) : ComObjectBase(outer) {
  for (AsioDeviceRecord& record : m_devices) {
    record.binder = std::make_unique<PX::ParlinkInterface>(PX::GetParlinkPath());
  }
  {
    LiveDrivers& live = Live();
    std::lock_guard hold(live.lock);
    live.drivers.push_back(this);
  }
  m_discoveryResult = Discover();
  if (m_discoveryResult != 0 && (!StartResetWatch() || CheckDriverVersion() == 0)) {
    m_discoveryResult = 0;
  }
  // An unusable driver holds no filter: another client may use the devices.
  if (m_discoveryResult == 0) {
    CloseDevices();
  }
  std::lock_guard hold(m_closeLock);
  m_reports = Reports::Taken;
}

AsioComObject::~AsioComObject() {
  // A call into the host on this thread, under way below this destruction,
  // touches nothing of the object once it returns.
  m_life->gone = true;
  {
    // Not connected again from here on: its binders end below.
    LiveDrivers& live = Live();
    std::lock_guard hold(live.lock);
    live.drivers.erase(std::remove(live.drivers.begin(), live.drivers.end(), this), live.drivers.end());
  }
  {
    // No report may act on the object from here on; one under way on
    // another thread ends first.
    {
      std::lock_guard hold(m_closeLock);
      m_reports = Reports::Closing;
    }
    ReportsUnderWay& reports = *m_reportsUnderWay;
    std::unique_lock hold(reports.lock);
    const int own = t_reportingTo == this ? 1 : 0;
    reports.ended.wait(hold, [&] { return reports.count - reports.inHost == 0; });
    // One inside the host's call (whose handler may wait for this very
    // caller) is given the time-out: it touches only its block once the call
    // returns.
    reports.ended.wait_for(hold, std::chrono::milliseconds(kReportStopMs),
                           [&] { return reports.count == own; });
  }
  if (m_discoveryResult != 0) {
    SendParam241(false, true);
    SendParam240(false);
    EndStreamForGood();
    CloseDevices();
  }
  m_deferredCalls.Stop();
  // Released from inside the reset watch's own call to the host: the thread
  // ends once that call returns.
  if (m_resetWatchThread != nullptr) {
    CloseHandle(m_resetWatchThread);
  }
  ReleaseBinders();
  for (AsioDeviceRecord& record : m_devices) {
    record.identifier.Clear();
    record.handle.Close();
  }
}

AsioComObject::ReportsUnderWay::ReportsUnderWay() { ++g_reportBlocks; }

AsioComObject::ReportsUnderWay::~ReportsUnderWay() { --g_reportBlocks; }

LONG AsioComObject::ReportBlocks() { return g_reportBlocks.load(); }

void AsioComObject::SetServiceTestHook(ServiceTestHook hook) { g_serviceTestHook = hook; }

void AsioComObject::ReleaseBinders() {
  // A report still inside the host's call (given up on above, or this very
  // caller's) runs on the service library's thread: the library's end waits
  // for that call to return, and the host's handler may wait for this
  // caller. So the reports end the connections and a thread of its own
  // unloads the library once they are out.
  ReportsUnderWay& reports = *m_reportsUnderWay;
  {
    std::lock_guard hold(reports.lock);
    if (reports.count != 0) {
      auto* release = new (std::nothrow) BinderRelease{.reports = m_reportsUnderWay, .binders = {}};
      if (release != nullptr) {
        // The thread is counted until the library is unloaded: the driver's
        // code runs until then.
        ComObjectBase::ThreadStarting();
        HANDLE thread = CreateThread(nullptr, 0, &AsioComObject::BinderReleaseThread, release, CREATE_SUSPENDED,
                                     nullptr);
        if (thread != nullptr) {
          reports.closing = std::move(m_devices[0].binder);
          for (ULONG k = 1; k < kAsioMaxDevices; ++k) {
            release->binders[k] = std::move(m_devices[k].binder);
          }
          ResumeThread(thread);
          CloseHandle(thread);
          return;
        }
        ComObjectBase::ThreadEnded();
        delete release;
      }
    }
  }
  // No report under way (or no thread to leave the binders to): the library
  // ends here, once any callback of it has returned.
  std::unique_ptr<PX::ParlinkInterface> binders[kAsioMaxDevices];
  for (ULONG k = 0; k < kAsioMaxDevices; ++k) {
    binders[k] = std::move(m_devices[k].binder);
  }
  EndBinders(binders, kAsioMaxDevices);
}

void AsioComObject::EndBinders(std::unique_ptr<PX::ParlinkInterface>* binders, std::size_t count) {
  LiveDrivers& live = Live();
  {
    std::lock_guard hold(live.lock);
    ++live.releasing;
    ++live.period;
    // Ended by the connection's maker once its call returns: that call may
    // wait for a callback whose host is waiting for this very caller.
    for (LiveDrivers::InUse& use : live.inUse) {
      for (std::size_t i = 0; i < count; ++i) {
        if (binders[i] != nullptr && binders[i].get() == use.binder) {
          use.left = std::move(binders[i]);
          ++live.releasing;
        }
      }
    }
  }
  // Each end releases the library (and waits for its callbacks, unless it
  // is made from inside one): not under the lock, which a driver made from
  // inside a callback takes.
  for (std::size_t i = 0; i < count; ++i) {
    binders[i].reset();
  }
  EndOver();
}

void AsioComObject::EndOver() {
  LiveDrivers& live = Live();
  std::vector<std::pair<AsioComObject*, ULONG>> again;
  {
    std::lock_guard hold(live.lock);
    if (--live.releasing != 0) {
      return;
    }
    live.over.notify_all();
    for (AsioComObject* driver : live.drivers) {
      for (ULONG k = 0; k < kAsioMaxDevices; ++k) {
        if (driver->m_devices[k].connects) {
          again.emplace_back(driver, k);
        }
      }
    }
  }
  // Each is looked at again under the lock: a driver may have gone, or
  // another end begun, since.
  for (const auto& [driver, k] : again) {
    ConnectRecord(driver, k);
  }
}

AsioComObject::EndsSeen AsioComObject::EndsNow() {
  LiveDrivers& live = Live();
  std::lock_guard hold(live.lock);
  return {.period = live.period, .underWay = live.releasing != 0};
}

std::int32_t AsioComObject::AskThroughEnds(const std::function<std::int32_t()>& call) {
  // Each time it failed so, an end overlapped it: the count only bounds a
  // library that keeps failing while ends keep coming.
  constexpr int kAttempts = 8;
  LiveDrivers& live = Live();
  for (int attempt = 1;; ++attempt) {
    const EndsSeen before = EndsNow();
    const std::int32_t result = call();
    if (result != PLNK_E_NO_SERVICE || attempt == kAttempts) {
      return result;
    }
    std::unique_lock hold(live.lock);
    if (!before.underWay && live.releasing == 0 && before.period == live.period) {
      return result;  // the service itself did not answer
    }
    // An end releases the library once a binder (four a driver), and each
    // release fails what is asked meanwhile: asked again once it is over.
    // Not for long: the end may wait for a callback that waits for this
    // caller, and the library takes calls then.
    live.over.wait_for(hold, std::chrono::milliseconds(kReportStopMs), [&] { return live.releasing == 0; });
  }
}

void AsioComObject::ConnectRecord(AsioComObject* driver, ULONG index) {
  LiveDrivers& live = Live();
  PX::ParlinkInterface* binder = nullptr;
  PX::Variant identifier;
  {
    std::lock_guard hold(live.lock);
    if (live.releasing != 0 ||
        std::find(live.drivers.begin(), live.drivers.end(), driver) == live.drivers.end()) {
      return;
    }
    AsioDeviceRecord& record = driver->m_devices[index];
    if (!record.connects || record.connectedIn == live.period || record.binder == nullptr) {
      return;
    }
    record.connectedIn = live.period;
    binder = record.binder.get();
    identifier = record.identifier;
    live.inUse.push_back({.binder = binder, .left = nullptr});
  }
  ReachServiceTestPoint(ServiceTestPoint::kConnecting, driver);
  binder->ConnectDevice(&identifier, &AsioComObject::OnValuesReceived, driver);
  ReachServiceTestPoint(ServiceTestPoint::kConnected, driver);
  std::unique_ptr<PX::ParlinkInterface> left;
  {
    std::lock_guard hold(live.lock);
    const auto use = std::find_if(live.inUse.begin(), live.inUse.end(),
                                  [&](const LiveDrivers::InUse& entry) { return entry.binder == binder; });
    left = std::move(use->left);
    live.inUse.erase(use);
  }
  // An end came for the binder while the call ran: it is this caller's now.
  if (left != nullptr) {
    left.reset();
    EndOver();
  }
}

DWORD AsioComObject::BinderReleaseThread(LPVOID context) {
  std::unique_ptr<BinderRelease> release(static_cast<BinderRelease*>(context));
  {
    ReportsUnderWay& reports = *release->reports;
    std::unique_lock hold(reports.lock);
    reports.ended.wait(hold, [&] { return reports.count == 0; });
  }
  EndBinders(release->binders, kAsioMaxDevices);
  release.reset();
  ComObjectBase::ThreadEnded();  // counted by ReleaseBinders
  return 0;
}

HRESULT AsioComObject::QueryInterface(REFIID iid, void** out) {
  return GetControllingUnknown()->QueryInterface(iid, out);
}

ULONG AsioComObject::AddRef() { return GetControllingUnknown()->AddRef(); }

ULONG AsioComObject::Release() { return GetControllingUnknown()->Release(); }

HRESULT AsioComObject::NonDelegatingQueryInterface(REFIID iid, void** out) {
  if (iid == IID_IPellamAsio) {
    return GetInterface(static_cast<IASIO*>(this), out);
  }
  return ComObjectBase::NonDelegatingQueryInterface(iid, out);
}

// Discovery --------------------------------------------------------------

ULONG AsioComObject::FindDevices() {
  PX::ParlinkInterface& parlink = *m_devices[0].binder;
  PX::Variant list;
  if (AskThroughEnds([&] { return parlink.FindDevices(nullptr, 0, &list); }) < 0) {
    return 0;
  }
  ULONG found = 0;
  const std::uint32_t listed = list.GetArrayCount();
  for (std::uint32_t i = 0; i < listed && found < kAsioMaxDevices; ++i) {
    PX::Variant device;
    if (list.GetArrayItem(i, device) != 0) {
      continue;
    }
    // A device the library cannot describe has no key to find its path by.
    PX::DeviceInfo info{};
    if (AskThroughEnds([&] { return parlink.GetDeviceInfo(&device, &info); }) < 0) {
      continue;
    }
    AsioDeviceRecord& record = m_devices[found];
    if (ReadDevicePath(info, record.devicePath) == ERROR_SUCCESS) {
      record.identifier = device;
      ++found;
    }
  }
  return found;
}

LSTATUS AsioComObject::ReadDevicePath(const PX::DeviceInfo& info, char path[260]) {
  path[0] = '\0';
  const std::u16string keyPath = std::u16string(kPackageKey) + u"\\" + HexKey(info.deviceKey) + u"\\" + kInstancesKey +
                                 u"\\" + HexKey(info.instanceKey);
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key);
  if (status != ERROR_SUCCESS) {
    return status;
  }
  WCHAR text[260] = {};
  DWORD type = 0;
  DWORD size = sizeof(text);
  status = RegQueryValueExW(key, kLastPathValue, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    return status;
  }
  // A path must be text that ends within the value, and narrow.
  const std::size_t units = size / sizeof(WCHAR);
  const std::size_t length = static_cast<std::size_t>(std::find(text, text + units, u'\0') - text);
  if (type != REG_SZ || length == units || length == 0) {
    return kUnusablePath;
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] > 0x7F) {
      return kUnusablePath;
    }
    path[i] = static_cast<char>(text[i]);
  }
  path[length] = '\0';
  return ERROR_SUCCESS;
}

void AsioComObject::ConnectDevice(ULONG index) {
  {
    LiveDrivers& live = Live();
    std::lock_guard hold(live.lock);
    m_devices[index].connects = true;
  }
  ConnectRecord(this, index);
}

ULONG AsioComObject::UsableChannels(ULONG reported) { return std::min(reported, kKsBufferListChannels); }

int AsioComObject::Discover() {
  if (!m_deferredCalls.Start()) {
    return 0;
  }
  for (AsioDeviceRecord& record : m_devices) {
    record.active = 0;
  }
  m_deviceCount = FindDevices();
  if (m_deviceCount == 0) {
    return 0;
  }

  ULONG usable = 0;
  for (ULONG i = 0; i < m_deviceCount; ++i) {
    AsioDeviceRecord& record = m_devices[i];
    record.active = 1;
    if (!record.handle.Open(record.devicePath)) {
      // Held by another process or gone: it becomes active when the service
      // reports it present again.
      record.active = 0;
      ConnectDevice(i);
      continue;
    }
    // A refused request leaves the description empty: a device without channels.
    record.description = {};
    KsGetDeviceDescription(Target(i), record.description);
    if (record.description.inputChannels == 0 && record.description.outputChannels == 0) {
      record.handle.Release();
      record.active = 0;
      continue;
    }
    ++usable;
    m_masterIndex = m_devices[0].active != 0 ? 0 : i;
    ConnectDevice(i);
  }
  if (usable == 0) {
    return 0;
  }

  // Without a rate from the master there is no rate to set on the others.
  ASIOSampleRate rate = 0;
  if (getSampleRate(&rate) != ASE_OK) {
    return 0;
  }
  m_sampleRate = rate;
  for (ULONG k = 0; k < m_deviceCount; ++k) {
    if (m_devices[k].active != 0 && !KsSetDeviceSampleRate(Target(k), static_cast<ULONG>(m_sampleRate))) {
      m_devices[k].active = 0;
      MessageBoxA(nullptr, kRateRefusedText, kMessageCaption, MB_OK);
      return 0;
    }
  }

  m_largestBufferSize = 0;
  for (ULONG k = 0; k < m_deviceCount; ++k) {
    ULONG frames = 0;
    if (m_devices[k].active != 0 && KsGetDeviceBufferSize(Target(k), &frames)) {
      m_largestBufferSize = std::max(m_largestBufferSize, frames);
    }
  }

  m_totalInputs = 0;
  m_totalOutputs = 0;
  for (ULONG k = 0; k < m_deviceCount; ++k) {
    if (m_devices[k].active != 0) {
      KsSetAsioReleaseEvents(Target(k));
      m_totalInputs += static_cast<LONG>(UsableChannels(m_devices[k].description.inputChannels));
      m_totalOutputs += static_cast<LONG>(UsableChannels(m_devices[k].description.outputChannels));
    }
  }
  MapChannels();

  ASIOClockSource clocks[5];
  AsioLong count = static_cast<AsioLong>(std::size(clocks));
  getClockSources(clocks, &count);

  // Both are sent as false to every found device.
  m_param241.last = true;
  m_param240.last = true;
  SendParam241(false, true);
  SendParam240(false);
  return 1;
}

void AsioComObject::MapChannels() {
  std::lock_guard layout(m_layoutLock);
  m_inputMap = {};
  m_outputMap = {};
  ULONG nextInput = 0;
  ULONG nextOutput = 0;
  for (ULONG l = 0; l < m_deviceCount; ++l) {
    const AsioDeviceRecord& record = m_devices[l];
    if (record.active == 0) {
      continue;
    }
    // At most 20 channels a device and four devices: the maps always have room.
    for (ULONG m = 0; m < UsableChannels(record.description.inputChannels); ++m) {
      m_inputMap[nextInput++] = {.mapped = true, .device = l, .deviceChannel = m};
    }
    for (ULONG m = 0; m < UsableChannels(record.description.outputChannels); ++m) {
      m_outputMap[nextOutput++] = {.mapped = true, .device = l, .deviceChannel = m};
    }
  }
}

void AsioComObject::ActivateDevice(ULONG index) {
  if (m_closed || index >= m_deviceCount || m_devices[index].active != 0) {
    return;
  }
  AsioDeviceRecord& record = m_devices[index];
  if (!record.handle.Open(record.devicePath)) {
    return;
  }
  record.description = {};
  KsGetDeviceDescription(Target(index), record.description);
  // Streaming state, the master and the channel layout change together, and
  // not under a stream: the host's buffers stay with the devices that have
  // them until they are disposed of.
  std::lock_guard stream(m_streamLock);
  record.active = 1;
  if (m_bufferBlockCount == 0 && m_bufferSwitchThread == nullptr) {
    Relayout();
  } else {
    m_relayoutPending = true;
  }
}

void AsioComObject::Relayout() {
  m_relayoutPending = false;
  for (ULONG k = 0; k < m_deviceCount; ++k) {
    if (m_devices[k].active != 0) {
      m_masterIndex = k;  // device 0 when it is there, as at discovery
      break;
    }
  }
  LONG inputs = 0;
  LONG outputs = 0;
  for (ULONG k = 0; k < m_deviceCount; ++k) {
    if (m_devices[k].active != 0) {
      inputs += static_cast<LONG>(UsableChannels(m_devices[k].description.inputChannels));
      outputs += static_cast<LONG>(UsableChannels(m_devices[k].description.outputChannels));
    }
  }
  MapChannels();
  m_totalInputs = inputs;
  m_totalOutputs = outputs;
}

void AsioComObject::OnValuesReceived(void* context, const PX::Variant* device, const PX::Variant* values) {
  ReachServiceTestPoint(ServiceTestPoint::kValuesReceived, context);
  if (context == nullptr || device == nullptr || values == nullptr) {
    return;
  }
  // A connection made outside the live drivers' lock may outlive its
  // driver until the maker ends its binder: the context is used only while
  // its driver lives. Its close lock, taken while it still does, keeps its
  // destruction from going past the report's start.
  AsioComObject* driver = nullptr;
  std::unique_lock<std::mutex> closeHeld;
  {
    LiveDrivers& live = Live();
    std::lock_guard hold(live.lock);
    const auto it = std::find(live.drivers.begin(), live.drivers.end(), static_cast<AsioComObject*>(context));
    if (it == live.drivers.end()) {
      return;
    }
    driver = *it;
    closeHeld = std::unique_lock(driver->m_closeLock);
  }
  driver->ValuesReceived(*device, *values, std::move(closeHeld));
}

void AsioComObject::ValuesReceived(const PX::Variant& device, const PX::Variant& values,
                                   std::unique_lock<std::mutex> closeHeld) {
  bool reset = false;
  {
    const std::unique_lock hold(std::move(closeHeld));
    if (m_reports != Reports::Taken) {
      return;
    }
    const PX::ParamValues list(values);
    PX::Variant value;
    PX::Variant qualifier;
    std::int32_t id = 0;
    for (std::uint32_t i = 0; list.GetParamValue(i, value, id, qualifier) != PX::kParamNoEntry; ++i) {
      if (id != kHardwareAttachedId || !value.GetBool()) {
        continue;
      }
      for (ULONG k = 0; k < m_deviceCount; ++k) {
        if (m_devices[k].active == 0 && m_devices[k].identifier == device) {
          ActivateDevice(k);
          if (m_devices[k].active != 0 && m_callbacks.load() != nullptr) {
            reset = true;
          }
          break;
        }
      }
    }
    if (!reset) {
      return;
    }
    std::lock_guard count(m_reportsUnderWay->lock);
    ++m_reportsUnderWay->count;
    // The library's code runs on this thread until the report has counted
    // itself out, also once the driver is gone.
    ComObjectBase::ThreadStarting();
  }
  // The host restarts the driver; it may release it from inside the call:
  // from here on only the block and the stack are touched.
  std::shared_ptr<ReportsUnderWay> reports = m_reportsUnderWay;
  t_reportingTo = this;
  // Read now: another host thread may have disposed of the callbacks since.
  const auto send = HostCallback(&ASIOCallbacks::asioMessage);
  if (send != nullptr) {
    {
      std::lock_guard count(reports->lock);
      ++reports->inHost;
      // A destruction waiting for the reports outside the host's call no
      // longer waits for this one.
      reports->ended.notify_all();
    }
    send(kAsioResetRequest, 0, nullptr, nullptr);
  }
  t_reportingTo = nullptr;
  std::unique_ptr<PX::ParlinkInterface> closing;
  {
    std::lock_guard count(reports->lock);
    closing = std::move(reports->closing);
    if (send != nullptr) {
      --reports->inHost;
    }
    --reports->count;
    reports->ended.notify_all();
  }
  // Left by the destruction: ending it here closes the connections without
  // waiting for this callback, and no report comes after this one to the
  // freed driver. The library stays loaded: the binders' thread ends it
  // once this callback has returned.
  if (closing != nullptr) {
    EndBinders(&closing, 1);
  }
  // Counted out as the last act of the library's code on this thread: once
  // it is, the library may be unloaded, so the block (whose end may be the
  // last) goes first.
  reports.reset();
  ComObjectBase::ThreadEnded();
}

void AsioComObject::SendParam(std::int32_t id, const PX::Variant& value, ULONG device) {
  const PX::ParamDescriptor descriptor(id);
  AsioDeviceRecord& record = m_devices[device];
  AskThroughEnds([&] { return record.binder->SetParamValue(&record.identifier, &descriptor, &value); });
}

void AsioComObject::SendFlag(std::int32_t id, bool value, Flag& flag) {
  std::lock_guard hold(flag.lock);
  if (flag.last == value) {
    return;
  }
  flag.last = value;
  PX::Variant sent;
  sent.SetBool(value);
  for (ULONG k = 0; k < m_deviceCount; ++k) {
    SendParam(id, sent, k);
  }
}

void AsioComObject::SendParam240(bool value) { SendFlag(kMonitorActiveId, value, m_param240); }

void AsioComObject::SendParam241(bool value, bool atOnce) {
  // The value is remembered when it is queued, so that a change queued
  // behind another is compared with the one that will be sent before it;
  // decided and queued (or sent, after what is queued) under the lock, so
  // that the changes are sent in the order they were decided. The worker's
  // step takes no lock of the driver.
  std::lock_guard hold(m_param241.lock);
  if (m_param241.last == value) {
    return;
  }
  m_param241.last = value;
  const auto self = reinterpret_cast<ULONG_PTR>(this);
  if (atOnce) {
    m_deferredCalls.RunNow(&AsioComObject::SendParam241Step, self, value);
  } else if (m_deferredCalls.Enqueue(&AsioComObject::SendParam241Step, self, value) != 0) {
    SendParam241Step(self, value, 0, 0);
  }
}

void AsioComObject::SendParam241Step(ULONG_PTR driver, ULONG_PTR value, ULONG_PTR, ULONG_PTR) {
  auto* self = reinterpret_cast<AsioComObject*>(driver);
  PX::Variant flag;
  flag.SetBool(value != 0);
  for (ULONG k = 0; k < self->m_deviceCount; ++k) {
    self->SendParam(kMonitorRoutingId, flag, k);
  }
}

ASIOError AsioComObject::SendMonitorGains(double leftDb, double rightDb, LONG asioInput) {
  if (asioInput < 0 || asioInput >= static_cast<LONG>(kAsioChannelMapSize)) {
    return ASE_SUCCESS;  // no device owns that input
  }
  AsioChannelMapEntry entry;
  {
    std::lock_guard layout(m_layoutLock);
    entry = m_inputMap[static_cast<std::size_t>(asioInput)];
  }
  if (!entry.mapped) {
    return ASE_SUCCESS;
  }
  const ParamMonitorGains gains = {
      .leftDb = leftDb, .rightDb = rightDb, .channel = static_cast<std::int32_t>(entry.deviceChannel), .unused = 0};
  SendParam(kMonitorGainsId, BorrowedBlock(&gains, sizeof(gains)), entry.device);
  return ASE_SUCCESS;
}

int AsioComObject::CheckDriverVersion() {
  for (ULONG k = 0; k < m_deviceCount; ++k) {
    if (m_devices[k].active != 0) {
      ULONG words[9] = {};
      return KsGetDeviceVersion(Target(k), words) && words[0] != 0 ? 1 : 0;
    }
  }
  return 1;
}

void AsioComObject::CloseDevices() {
  // Not under the lock: the watch thread, which may be waited for here, closes
  // the devices itself.
  StopResetWatch();
  std::lock_guard hold(m_closeLock);
  m_closed = true;
  for (AsioDeviceRecord& record : m_devices) {
    record.active = 0;
    record.handle.Release();
  }
  m_initialised = false;
}

// Kernel-access support ----------------------------------------------------

KsDeviceHandle* AsioComObject::DeviceHandle(ULONG device) {
  return device < kAsioMaxDevices ? &m_devices[device].handle : nullptr;
}

DriverDeviceDescription* AsioComObject::DeviceDescription(ULONG device) {
  return device < kAsioMaxDevices ? &m_devices[device].description : nullptr;
}

KsTarget AsioComObject::Target(ULONG device) { return {.handle = DeviceHandle(device), .width = m_pointerWidth}; }

KsTarget AsioComObject::ChannelTarget(bool input, LONG asioChannel, ULONG* deviceChannel) {
  if (asioChannel < 0 || asioChannel >= static_cast<LONG>(kAsioChannelMapSize)) {
    return {.handle = nullptr, .width = m_pointerWidth};
  }
  AsioChannelMapEntry entry;
  {
    std::lock_guard layout(m_layoutLock);
    entry = (input ? m_inputMap : m_outputMap)[static_cast<std::size_t>(asioChannel)];
  }
  if (!entry.mapped) {
    return {.handle = nullptr, .width = m_pointerWidth};
  }
  *deviceChannel = entry.deviceChannel;
  return {.handle = &m_devices[entry.device].handle, .width = m_pointerWidth};
}
