#include "ControlFilterDevice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <set>
#include <utility>

#include "DeviceInterface.h"
#include "DeviceParameters.h"
#include "DeviceValues.h"
#include "DriverPropertySets.h"
#include "DriverRecords.h"
#include "Guid.h"
#include "KsMedia.h"
#include "ProductRegistry.h"
#include "Parlink.h"
#include "WinKernel.h"

namespace Parlink {

namespace {

// Bounds of what the driver's lists may hold.
constexpr ULONG kMaxRates = 32;
constexpr LONG kMaxClockSources = 12;
// Readings of the rate list before its configuration keys must agree.
constexpr int kRateListAttempts = 4;

// A control filter's interface path ends in its reference string.
bool IsControlFilterPath(const std::u16string& path) {
  const std::size_t length = std::size(kSystemGuidText) - 1;
  if (path.size() <= length || path[path.size() - length - 1] != u'\\') return false;
  const auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
  for (std::size_t i = 0; i < length; ++i) {
    if (fold(path[path.size() - length + i]) != kSystemGuidText[i]) return false;
  }
  return true;
}

// What a client may set an item the service keeps to: 0 or a PLNK_ result.
std::int32_t CheckKept(std::int32_t id, const PX::Variant& value) {
  switch (id) {
    case kDeviceTextId:
      return value.GetType() == PX::Variant::kString ? 0 : PLNK_E_VALUE_REFUSED;
    case kMonitorActiveId:
    case kMonitorRoutingId:
      return value.GetType() == PX::Variant::kBool ? 0 : PLNK_E_VALUE_REFUSED;
    case kMonitorGainsId:
      return 0;
    default:
      return PLNK_E_UNKNOWN_PARAMETER;
  }
}

// What a client may set a driver item to: 0 or a PLNK_ result.
std::int32_t CheckDriverValue(std::int32_t id, const PX::Variant& value) {
  const PX::Variant::Type type = static_cast<PX::Variant::Type>(value.GetType());
  switch (id) {
    case kBufferSizeId:
      return type == PX::Variant::kInt32 && value.GetInt32() > 0 ? 0 : PLNK_E_VALUE_REFUSED;
    case kSampleRateId: {
      // Whole hertz that fit the driver's u32.
      const double hz = value.GetDouble();
      const bool number = type == PX::Variant::kDouble || type == PX::Variant::kInt32;
      return number && hz > 0 && hz <= 4294967295.0 && std::floor(hz) == hz ? 0 : PLNK_E_VALUE_REFUSED;
    }
    case kClockSourceId:
      return type == PX::Variant::kInt32 && value.GetInt32() >= 0 ? 0 : PLNK_E_VALUE_REFUSED;
    default:
      return PLNK_E_UNKNOWN_PARAMETER;
  }
}

std::string Dotted(std::initializer_list<ULONG> words) {
  std::string text;
  for (ULONG word : words) {
    if (!text.empty()) text.push_back('.');
    text.append(std::to_string(word));
  }
  return text;
}

}  // namespace

ControlFilterDevice::ControlFilterDevice(const GUID& instanceKey, Clock::Time pollInterval)
    : m_pollInterval(pollInterval) {
  static_assert(sizeof(GUID) == 16);
  std::memcpy(m_info.deviceKey, &kSystemGuid, 16);
  std::memcpy(m_info.instanceKey, &instanceKey, 16);
  m_kept = {
      {kDeviceTextId, TextValue("Tessaro")},
      {kMakerNameId, TextValue("Corvane DJ")},
      {kProductNameId, TextValue("Tessaro")},
      {kMonitorActiveId, BoolValue(false)},
      {kMonitorRoutingId, BoolValue(false)},
      {kMonitorGainsId, PX::Variant()},
  };
  m_process = WinKernel::CreateUserProcess(64, "parlink-service");
  {
    WinKernel::CurrentProcessScope scope(m_process);
    m_changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    PVOID object = nullptr;
    if (NT_SUCCESS(ObReferenceObjectByHandle(m_changed, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object,
                                             nullptr))) {
      m_changedEvent = static_cast<PRKEVENT>(object);
    }
  }
  Refresh();
  if (m_changedEvent != nullptr) m_thread = std::thread(&ControlFilterDevice::Run, this);
  Clock::InitializeAlarm(&m_poll, &ControlFilterDevice::OnPoll, this);
  Clock::Schedule(&m_poll, Clock::Now() + m_pollInterval);
}

ControlFilterDevice::~ControlFilterDevice() {
  Clock::Cancel(&m_poll);
  m_stopping = true;
  if (m_changedEvent != nullptr) KeSetEvent(m_changedEvent, IO_NO_INCREMENT, FALSE);
  if (m_thread.joinable()) m_thread.join();
  {
    std::lock_guard io(m_ioLock);
    Close();
  }
  {
    WinKernel::CurrentProcessScope scope(m_process);
    CloseHandle(m_changed);
  }
  if (m_changedEvent != nullptr) ObDereferenceObject(m_changedEvent);
  WinKernel::TerminateUserProcess(m_process);
}

void ControlFilterDevice::SetListener(ParlinkDeviceListener* listener) {
  std::lock_guard hold(m_listenerLock);
  m_listener = listener;
}

std::int32_t ControlFilterDevice::GetInfo(PX::DeviceInfo& info) {
  std::lock_guard hold(m_lock);
  info = m_info;
  info.available = m_attached ? 1 : 0;
  return 0;
}

std::int32_t ControlFilterDevice::Connect() { return 0; }

std::int32_t ControlFilterDevice::Request() { return 0; }

std::vector<std::int32_t> ControlFilterDevice::GetIds() {
  std::lock_guard hold(m_lock);
  std::set<std::int32_t> ids = {kHardwareAttachedId};
  for (const auto& [id, _] : m_kept) ids.insert(id);
  for (const auto& [id, _] : m_snapshot) ids.insert(id);
  return {ids.begin(), ids.end()};
}

std::int32_t ControlFilterDevice::GetValue(const PX::ParamDescriptor& descriptor, PX::Variant& value) {
  const std::int32_t id = descriptor.id;
  if (IsDriverParam(id)) {
    PX::Variant fresh;
    bool read = false;
    {
      std::lock_guard io(m_ioLock);
      read = Read(id, fresh);
    }
    if (read) {
      value.Assign(fresh);
      return 0;
    }
  }
  std::lock_guard hold(m_lock);
  if (id == kHardwareAttachedId) {
    value.Assign(BoolValue(m_attached));
    return 0;
  }
  // A driver item that the driver does not answer now: its last reading.
  for (const Snapshot* values : {&m_kept, &m_snapshot}) {
    if (auto it = values->find(id); it != values->end()) {
      value.Assign(it->second);
      return 0;
    }
  }
  return PLNK_E_UNKNOWN_PARAMETER;
}

std::int32_t ControlFilterDevice::SetValues(const std::vector<PX::ParamValue>& values) {
  for (const PX::ParamValue& v : values) {
    const std::int32_t id = v.descriptor.id;
    if (const std::int32_t refused = IsDriverParam(id) ? CheckDriverValue(id, v.value) : CheckKept(id, v.value)) {
      return refused;
    }
  }
  // In order, up to the first that the driver refuses: what the driver took
  // before it stays, and is reported. The re-read lock is held throughout,
  // so that the device's thread, woken by the driver's event for these very
  // writes, does not read everything again (see Run).
  std::unique_lock serial(m_refreshLock);
  const std::uint64_t wakesBefore = m_wakes;
  std::int32_t result = 0;
  std::set<std::int32_t> written;
  std::vector<PX::ParamValue> kept;
  for (const PX::ParamValue& v : values) {
    const std::int32_t id = v.descriptor.id;
    if (IsDriverParam(id)) {
      std::lock_guard io(m_ioLock);
      result = Write(id, v.value);
      if (result != 0) break;
      written.insert(id);
    } else {
      std::lock_guard hold(m_lock);
      m_kept[id] = v.value;
      kept.push_back({v.descriptor, v.value});
    }
  }
  if (!kept.empty()) Report(ValuesOf(kept));
  if (!written.empty()) {
    // What the writes can change, read back once: a buffer size changes
    // itself and the latencies; anything else may change every item.
    const bool sizeOnly = written == std::set<std::int32_t>{kBufferSizeId};
    if (!sizeOnly || !ReadBackLocked({kBufferSizeId, kLatenciesId})) RefreshLocked();
    // The driver's event for the writes (and any other raised meanwhile,
    // which the next poll finds) is spent.
    {
      WinKernel::CurrentProcessScope scope(m_process);
      ResetEvent(m_changed);
    }
    if (m_wakes != wakesBefore) m_absorbedWakes = m_wakes;
  }
  return result;
}

void ControlFilterDevice::Refresh() {
  std::lock_guard serial(m_refreshLock);
  RefreshLocked();
}

bool ControlFilterDevice::ReadBackLocked(std::initializer_list<std::int32_t> ids) {
  Snapshot fresh;
  {
    std::lock_guard io(m_ioLock);
    for (std::int32_t id : ids) {
      PX::Variant value;
      if (!Read(id, value)) return false;
      fresh[id] = value;
    }
  }
  std::vector<PX::ParamValue> changes;
  {
    std::lock_guard hold(m_lock);
    if (!m_attached) return false;
    for (const auto& [id, value] : fresh) {
      PX::Variant& last = m_snapshot[id];
      if (!(last == value)) changes.push_back({PX::ParamDescriptor(id), value});
      last = value;
    }
  }
  if (!changes.empty()) Report(ValuesOf(changes));
  return true;
}

void ControlFilterDevice::RefreshLocked() {
  Snapshot fresh;
  bool attached = false;
  {
    std::lock_guard io(m_ioLock);
    if (Open()) {
      for (std::int32_t id : kDriverParamIds) {
        PX::Variant value;
        if (Read(id, value)) {
          fresh[id] = value;
        } else if (id == kDriverVersionId) {
          break;
        }
      }
      attached = fresh.count(kDriverVersionId) != 0;
      // Stopped or gone: the handle goes, so that the device can be removed.
      if (!attached) Close();
    }
  }
  std::vector<PX::ParamValue> changes;
  {
    std::lock_guard hold(m_lock);
    if (attached != m_attached) changes.push_back({PX::ParamDescriptor(kHardwareAttachedId), BoolValue(attached)});
    if (attached) {
      for (const auto& [id, value] : fresh) {
        auto it = m_snapshot.find(id);
        if (it == m_snapshot.end() || !(it->second == value)) changes.push_back({PX::ParamDescriptor(id), value});
      }
      // An item the driver did not answer this time keeps its last value.
      fresh.insert(m_snapshot.begin(), m_snapshot.end());
      m_snapshot = std::move(fresh);
    } else if (auto it = m_snapshot.find(kStreamingId); it != m_snapshot.end() && it->second.GetBool()) {
      // A device that is gone streams nothing: reported with the detach, so
      // that no client shows a detached device streaming, and read as such
      // until a reading finds it streaming again.
      it->second = BoolValue(false);
      changes.push_back({PX::ParamDescriptor(kStreamingId), it->second});
    }
    m_attached = attached;
  }
  if (!changes.empty()) Report(ValuesOf(changes));
}

std::u16string ControlFilterDevice::Path() {
  std::lock_guard io(m_ioLock);
  return m_file != nullptr ? m_path : std::u16string();
}

bool ControlFilterDevice::Open() {
  if (m_file != nullptr) return true;
  std::u16string chosen;
  for (const std::u16string& path : WinKernel::DeviceInterfacePaths(&KSCATEGORY_TOPOLOGY)) {
    if (!IsControlFilterPath(path)) continue;
    if (chosen.empty() || path == m_path) chosen = path;
    if (path == m_path) break;
  }
  if (chosen.empty()) return false;
  WinKernel::CurrentProcessScope scope(m_process);
  // No data access: the handle takes no share access (see the header).
  const HANDLE file =
      CreateFileW(chosen.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  m_file = file;
  m_path = chosen;
  // The device event and the notify event both wake the device's thread.
  // Without them the polls still find every change, later.
  KSEVENT event{};
  event.Set = KSEVENTSETID_DriverDevice;
  event.Id = KSEVENT_DRIVERDEVICE_CHANGED;
  event.Flags = KSEVENT_TYPE_ENABLE;
  m_eventData = {};
  m_eventData.NotificationType = KSEVENTF_EVENT_HANDLE;
  m_eventData.EventHandle.Event = m_changed;
  DWORD bytes = 0;
  DeviceIoControl(m_file, IOCTL_KS_ENABLE_EVENT, &event, sizeof(event), &m_eventData, sizeof(m_eventData), &bytes,
                  nullptr);
  ULONG64 notify = reinterpret_cast<ULONG64>(m_changed);
  Property(KSPROPSETID_DriverDevice, KSPROPERTY_DRIVERDEVICE_NOTIFY_EVENT, KSPROPERTY_TYPE_SET, &notify,
           sizeof(notify));
  return true;
}

void ControlFilterDevice::Close() {
  if (m_file == nullptr) return;
  // Closing ends the handle's events and its notify event with it.
  WinKernel::CurrentProcessScope scope(m_process);
  CloseHandle(m_file);
  m_file = nullptr;
}

bool ControlFilterDevice::Property(const GUID& set, ULONG id, ULONG flags, void* data, ULONG size, LONG index) {
  if (m_file == nullptr) return false;
  struct {
    KSPROPERTY property;
    ULONG index;
    ULONG reserved;
  } request{};
  static_assert(sizeof(request) == 32);
  request.property.Set = set;
  request.property.Id = id;
  request.property.Flags = flags;
  request.index = static_cast<ULONG>(index);
  const DWORD requestSize = index >= 0 ? sizeof(request) : sizeof(KSPROPERTY);
  ++m_requests;
  WinKernel::CurrentProcessScope scope(m_process);
  DWORD bytes = 0;
  return DeviceIoControl(m_file, IOCTL_KS_PROPERTY, &request, requestSize, data, size, &bytes, nullptr) != FALSE;
}

// The item behind each id is the table's (kDeviceParams: `read` for a read,
// `write` for a set); the switches below only give each id its format.
bool ControlFilterDevice::Read(std::int32_t id, PX::Variant& value) {
  const DeviceParam* param = FindDeviceParam(id);
  if (param == nullptr || param->read.set == nullptr) return false;
  const GUID& set = *param->read.set;
  const ULONG item = param->read.id;
  const auto get = [&](void* data, ULONG size, LONG index = -1) {
    return Property(set, item, KSPROPERTY_TYPE_GET, data, size, index);
  };
  ULONG number = 0;
  switch (id) {
    case kDriverVersionId:
    case kFirmwareVersionId: {
      DriverVersionInfo version = {};
      if (!get(&version, sizeof(version))) return false;
      const std::string text =
          id == kDriverVersionId
              ? Dotted({version.major, version.minor, version.build})
              : Dotted({version.firmware[0], version.firmware[1], version.firmware[2]});
      value = TextValue(text.c_str());
      return true;
    }
    case kBufferSizeId:
    case kClockStatusId:
      if (!get(&number, sizeof(number))) return false;
      value = Int32Value(static_cast<std::int32_t>(number));
      return true;
    case kBufferSizeRangeId: {
      AsioBufferSizes sizes = {};  // granularity not positive: none
      if (!get(&sizes, sizeof(sizes))) return false;
      value = ListValue({Int32Value(static_cast<std::int32_t>(sizes.minimum)),
                         Int32Value(static_cast<std::int32_t>(sizes.maximum)),
                         Int32Value(sizes.granularity > 0 ? sizes.granularity : -1)});
      return true;
    }
    case kSampleRateId:
      if (!get(&number, sizeof(number))) return false;
      value = DoubleValue(number);
      return true;
    case kSampleRateListId:
      // The state, then each rate of its list (SAMPLE_RATE_AT of the same
      // set). The rates belong to one configuration: read again when it
      // changed between the state and a rate.
      for (int attempt = 0; attempt < kRateListAttempts; ++attempt) {
        DriverSampleRateState state = {};
        if (!get(&state, sizeof(state))) return false;
        if (state.rateCount > kMaxRates) return false;
        std::vector<PX::Variant> items = {Int32Value(static_cast<std::int32_t>(state.selectedIndex)),
                                          Int32Value(state.fixedIndex)};
        bool agree = true;
        for (ULONG i = 0; i < state.rateCount && agree; ++i) {
          DriverSampleRateAt at = {};
          if (!Property(set, KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_AT, KSPROPERTY_TYPE_GET, &at, sizeof(at),
                        static_cast<LONG>(i))) {
            return false;
          }
          agree = at.configKey == state.configKey;
          items.push_back(DoubleValue(at.rate));
        }
        if (agree) {
          value = ListValue(items);
          return true;
        }
      }
      return false;
    case kClockSourceId: {
      DriverClockSelection selection = {};
      if (!get(&selection, sizeof(selection))) return false;
      value = Int32Value(static_cast<std::int32_t>(selection.selectedSource));
      return true;
    }
    case kClockSourceListId: {
      std::vector<PX::Variant> sources;
      for (LONG i = 0; i < kMaxClockSources; ++i) {
        DriverClockSourceInfo record = {};
        if (!get(&record, sizeof(record), i)) break;
        sources.push_back(ListValue({Int32Value(static_cast<std::int32_t>(record.type)), Int32Value(i)}));
      }
      if (sources.empty()) return false;
      value = ListValue(sources);
      return true;
    }
    case kStreamingId:
    case kEngineFlagId:
      if (!get(&number, sizeof(number))) return false;
      value = BoolValue(number != 0);
      return true;
    case kLatenciesId: {
      AsioLatencies frames = {};
      if (!get(&frames, sizeof(frames))) return false;
      const ParamLatencies latencies = {.input = static_cast<std::int32_t>(frames.input),
                                        .output = static_cast<std::int32_t>(frames.output)};
      value.SetData(&latencies, sizeof(latencies));
      return true;
    }
    default:
      return false;
  }
}

std::int32_t ControlFilterDevice::Write(std::int32_t id, const PX::Variant& value) {
  if (m_file == nullptr) return PLNK_E_DEVICE_FAILED;
  const DeviceParam* param = FindDeviceParam(id);
  if (param == nullptr || param->write.set == nullptr) return PLNK_E_UNKNOWN_PARAMETER;
  const GUID& set = *param->write.set;
  const ULONG item = param->write.id;
  const auto put = [&](void* data, ULONG size) { return Property(set, item, KSPROPERTY_TYPE_SET, data, size); };
  bool taken = false;
  switch (id) {
    case kBufferSizeId: {
      ULONG frames = static_cast<ULONG>(value.GetInt32());
      taken = put(&frames, sizeof(frames));
      break;
    }
    case kSampleRateId: {
      ULONG hz = static_cast<ULONG>(value.GetDouble());
      taken = put(&hz, sizeof(hz));
      break;
    }
    case kClockSourceId: {
      // The selection keeps the driver's first two words.
      DriverClockSelection selection = {};
      if (!Property(set, item, KSPROPERTY_TYPE_GET, &selection, sizeof(selection))) return PLNK_E_DEVICE_FAILED;
      selection.selectedSource = static_cast<ULONG>(value.GetInt32());
      taken = put(&selection, sizeof(selection));
      break;
    }
    default:
      return PLNK_E_UNKNOWN_PARAMETER;
  }
  return taken ? 0 : PLNK_E_VALUE_REFUSED;
}

void ControlFilterDevice::Report(const PX::ParamValues& values) {
  std::lock_guard hold(m_listenerLock);
  if (m_listener != nullptr) {
    m_listener->OnValuesChanged(*this, values);
  }
}

// The device's thread: a re-read whenever the event is set (by the driver
// or a poll). It sleeps on the event without the clock rather than in a wait
// of the machine, which would move virtual time while it waits.
void ControlFilterDevice::Run() {
  WinKernel::CurrentProcessScope scope(m_process);
  for (;;) {
    {
      std::unique_lock hold(WinKernel::DispatcherLock());
      WinKernel::WaitForSignal(hold, &m_changedEvent->Header, [&] { return m_changedEvent->Header.SignalState != 0; });
    }
    if (m_stopping) return;
    // Counted before the signal is taken: a set that finds the count moved
    // during its writes knows this wake is its own.
    const std::uint64_t wake = ++m_wakes;
    // A zero wait takes the signal (the event resets itself); a set may
    // have spent it first.
    if (WaitForSingleObject(m_changed, 0) != WAIT_OBJECT_0) continue;
    const bool poll = m_pollDue.exchange(false);
    std::lock_guard serial(m_refreshLock);
    if (!poll && wake <= m_absorbedWakes) continue;  // a set read back what it changed
    RefreshLocked();
  }
}

// Runs on the clock's advancing thread (or its own thread on real time).
void ControlFilterDevice::OnPoll(Clock::Alarm* alarm, void* context) {
  auto* self = static_cast<ControlFilterDevice*>(context);
  self->m_pollDue = true;
  if (self->m_changedEvent != nullptr) KeSetEvent(self->m_changedEvent, IO_NO_INCREMENT, FALSE);
  Clock::Schedule(alarm, Clock::Now() + self->m_pollInterval);
}

}  // namespace Parlink
