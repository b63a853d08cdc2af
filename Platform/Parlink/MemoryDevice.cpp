/*
 * Answers a device's reads and writes from a map of parameter values, with failures and delays
 * that a test can script. SetValues and Update store under m_lock, release it, and hand the
 * changed values to Report. Report calls the listener on the same thread, or queues the list for
 * the clock alarm, whose handler OnReportDue drains the queue in order. Because m_lock is free
 * during a delivery, a listener can read values back from inside its callback.
 */
#include "MemoryDevice.h"

#include <algorithm>
#include <cstring>

#include "DeviceParameters.h"
#include "DeviceValues.h"
#include "Parlink.h"

namespace Parlink {

namespace {

constexpr double kRates[] = {44100.0, 48000.0, 88200.0, 96000.0};
constexpr std::int32_t kMinBuffer = 64;
constexpr std::int32_t kMaxBuffer = 4096;
constexpr std::int32_t kBufferStep = 32;

// The rate list (kSampleRateListId): the selected rate's index, no fixed rate, the rates.
PX::Variant RateList(double selected) {
  // Index 0 stands until a rate matches. RateList(48000.0) gives [1, -1, 44100, 48000, 88200,
  // 96000]. The exact comparison works because Check lets through only numbers equal to an entry
  // of kRates.
  std::vector<PX::Variant> items = {Int32Value(0), Int32Value(-1)};
  for (std::size_t i = 0; i < std::size(kRates); ++i) {
    if (kRates[i] == selected) items[0] = Int32Value(static_cast<std::int32_t>(i));
    items.push_back(DoubleValue(kRates[i]));
  }
  return ListValue(items);
}

}  // namespace

MemoryDevice::MemoryDevice(const GUID& deviceKey, const GUID& instanceKey) {
  static_assert(sizeof(GUID) == 16);
  // The keys are copied as raw memory, so they keep the GUID's in-memory byte order; the assertion
  // above guards the two fixed lengths.
  std::memcpy(m_info.deviceKey, &deviceKey, 16);
  std::memcpy(m_info.instanceKey, &instanceKey, 16);
  m_info.available = 1;
  const ParamLatencies latencies = {.input = 96, .output = 128};
  PX::Variant latency;
  latency.SetData(&latencies, sizeof(latencies));
  m_values = {
      {kDriverVersionId, TextValue("1.0.0")},
      {kFirmwareVersionId, TextValue("1.00")},
      {kBufferSizeId, Int32Value(512)},
      {kBufferSizeRangeId, ListValue({Int32Value(kMinBuffer), Int32Value(kMaxBuffer), Int32Value(kBufferStep)})},
      {kSampleRateId, DoubleValue(44100.0)},
      {kSampleRateListId, RateList(44100.0)},
      {kClockSourceId, Int32Value(0)},
      {kClockSourceListId, ListValue({ListValue({Int32Value(0), Int32Value(0)})})},
      {kClockStatusId, Int32Value(1)},
      {kStreamingId, BoolValue(false)},
      {kEngineFlagId, BoolValue(false)},
      {kHardwareAttachedId, BoolValue(true)},
      {kDeviceTextId, TextValue("Tessaro")},
      {kMakerNameId, TextValue("Corvane DJ")},
      {kProductNameId, TextValue("Tessaro")},
      {kLatenciesId, latency},
      {kMonitorActiveId, BoolValue(false)},
      {kMonitorRoutingId, BoolValue(false)},
      {kMonitorGainsId, PX::Variant()},
  };
  // The alarm carries a bare pointer to this object, which is why the destructor has to cancel it:
  // an alarm still scheduled would run OnReportDue on a destroyed device.
  Clock::InitializeAlarm(&m_alarm, &MemoryDevice::OnReportDue, this);
}

MemoryDevice::~MemoryDevice() { Clock::Cancel(&m_alarm); }

void MemoryDevice::SetListener(ParlinkDeviceListener* listener) {
  std::lock_guard hold(m_listenerLock);
  m_listener = listener;
}

std::int32_t MemoryDevice::TakeFailure(Operation operation) {
  auto it = m_failures.find(operation);
  if (it == m_failures.end()) {
    return 0;
  }
  const std::int32_t result = it->second.first;
  // The count drops after the result is read. FailNext(Get, -6, 2) makes two reads answer -6; the
  // second removes the entry, and the third read works normally.
  if (--it->second.second <= 0) {
    m_failures.erase(it);
  }
  return result;
}

std::int32_t MemoryDevice::GetInfo(PX::DeviceInfo& info) {
  std::lock_guard hold(m_lock);
  if (const std::int32_t failure = TakeFailure(Operation::Info)) {
    return failure;
  }
  info = m_info;
  return 0;
}

std::int32_t MemoryDevice::Connect() {
  std::lock_guard hold(m_lock);
  return TakeFailure(Operation::Connect);
}

std::int32_t MemoryDevice::Request() {
  std::lock_guard hold(m_lock);
  return TakeFailure(Operation::Request);
}

std::vector<std::int32_t> MemoryDevice::GetIds() {
  std::lock_guard hold(m_lock);
  std::vector<std::int32_t> ids;
  // The map iterates by key, which gives the ascending order that the interface promises.
  for (const auto& entry : m_values) ids.push_back(entry.first);
  return ids;
}

std::int32_t MemoryDevice::GetValue(const PX::ParamDescriptor& descriptor, PX::Variant& value) {
  std::lock_guard hold(m_lock);
  if (const std::int32_t failure = TakeFailure(Operation::Get)) {
    return failure;
  }
  auto it = m_values.find(descriptor.id);
  if (it == m_values.end()) {
    return PLNK_E_UNKNOWN_PARAMETER;
  }
  value.Assign(it->second);
  return 0;
}

std::int32_t MemoryDevice::Check(std::int32_t id, const PX::Variant& value) const {
  // Who may set an id is the table's: any setter but none.
  const DeviceParam* param = FindDeviceParam(id);
  // An id must be in both the map and the table. A read-only id gets the same answer as an unknown
  // one.
  if (m_values.count(id) == 0 || param == nullptr || param->setter == ParamSetter::None) {
    return PLNK_E_UNKNOWN_PARAMETER;
  }
  switch (id) {
    case kBufferSizeId: {
      const std::int32_t frames = value.GetInt32();
      // Both bounds are included and the size must be a multiple of the step: 96 passes, while 100
      // is in range but leaves 4 and is refused.
      return value.GetType() == PX::Variant::kInt32 && frames >= kMinBuffer && frames <= kMaxBuffer &&
                     frames % kBufferStep == 0
                 ? 0
                 : PLNK_E_VALUE_REFUSED;
    }
    case kSampleRateId:
      // The variant's type is not tested here; the number that GetDouble reads has to equal a
      // rate, and SetValues then stores that number as a double.
      return std::find(std::begin(kRates), std::end(kRates), value.GetDouble()) != std::end(kRates)
                 ? 0
                 : PLNK_E_VALUE_REFUSED;
    case kClockSourceId:
      return value.GetType() == PX::Variant::kInt32 && value.GetInt32() == 0 ? 0 : PLNK_E_VALUE_REFUSED;
    case kDeviceTextId:
      return value.GetType() == PX::Variant::kString ? 0 : PLNK_E_VALUE_REFUSED;
    case kMonitorActiveId:
    case kMonitorRoutingId:
      return value.GetType() == PX::Variant::kBool ? 0 : PLNK_E_VALUE_REFUSED;
    default:
      return 0;
  }
}

std::int32_t MemoryDevice::SetValues(const std::vector<PX::ParamValue>& values) {
  std::vector<PX::ParamValue> changes;
  {
    std::lock_guard hold(m_lock);
    if (const std::int32_t failure = TakeFailure(Operation::Set)) {
      return failure;
    }
    // The whole list is checked before the first value is stored, under one hold of the lock, so a
    // refusal in the middle leaves every value as it was.
    for (const PX::ParamValue& v : values) {
      if (const std::int32_t refused = Check(v.descriptor.id, v.value)) {
        return refused;
      }
    }
    for (const PX::ParamValue& v : values) {
      PX::Variant stored = v.value;
      if (v.descriptor.id == kSampleRateId) {
        stored = DoubleValue(v.value.GetDouble());
        // The list holds the index of the selected rate, so it is rebuilt under the same lock as
        // the rate and no reader sees the two disagree. Setting 88200 puts 2 in its first item and
        // reports the list, then the rate.
        m_values[kSampleRateListId] = RateList(stored.GetDouble());
        changes.push_back({PX::ParamDescriptor(kSampleRateListId), m_values[kSampleRateListId]});
      }
      m_values[v.descriptor.id] = stored;
      changes.push_back({v.descriptor, stored});
    }
  }
  // Report takes m_lock itself and the mutex is not recursive, so the block above must end first.
  // An empty input succeeds without a report.
  if (!changes.empty()) {
    Report(ValuesOf(changes));
  }
  return 0;
}

void MemoryDevice::FailNext(Operation operation, std::int32_t result, int count) {
  std::lock_guard hold(m_lock);
  // A new script replaces the one still pending for the same operation; the counts do not add up.
  m_failures[operation] = {result, count};
}

void MemoryDevice::Update(std::int32_t id, const PX::Variant& value) {
  {
    std::lock_guard hold(m_lock);
    // Check is not consulted, so this can also change ids that SetValues refuses, such as the
    // clock state.
    m_values[id] = value;
  }
  PX::ParamValues values;
  values.SetSingle(PX::ParamDescriptor(id), value);
  Report(values);
}

void MemoryDevice::SetAttached(bool attached) {
  {
    std::lock_guard hold(m_lock);
    // The info changes before the report goes out, so a listener that calls GetInfo on hearing it
    // finds the new state.
    m_info.available = attached ? 1 : 0;
  }
  Update(kHardwareAttachedId, BoolValue(attached));
}

void MemoryDevice::SetReportDelay(Clock::Time delay) {
  std::lock_guard hold(m_lock);
  m_delay = delay;
}

void MemoryDevice::ReportRaw(const std::vector<std::uint8_t>& bytes) {
  PX::Variant list;
  list.SetValue(PX::Variant::kPackedList, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  // The bytes go only to the listener, after any report delay; the stored values stay as they are.
  Report(PX::ParamValues(list));
}

void MemoryDevice::Vanish() {
  std::lock_guard hold(m_listenerLock);
  if (m_listener != nullptr) {
    // This bypasses the report queue, so the listener hears it ahead of reports that are still
    // waiting.
    m_listener->OnDeviceGone(*this);
  }
}

void MemoryDevice::Report(const PX::ParamValues& values) {
  {
    std::lock_guard hold(m_lock);
    if (m_delay > 0 || !m_reports.empty()) {
      // Late reports keep their order behind the ones already waiting.
      m_reports.push_back({Clock::Now() + m_delay, values});
      // The alarm is set for the front entry, not the new one. If a report due at 150 waits and
      // the delay is then set to 0, a change at 120 queues behind it, and both go out at 150.
      Clock::Schedule(&m_alarm, m_reports.front().due);
      return;
    }
  }
  std::lock_guard hold(m_listenerLock);
  if (m_listener != nullptr) {
    m_listener->OnValuesChanged(*this, values);
  }
}

// Runs on the clock's advancing thread when the first waiting report is due.
void MemoryDevice::OnReportDue(Clock::Alarm*, void* context) {
  auto* self = static_cast<MemoryDevice*>(context);
  // Each pass takes one report and looks at the queue afresh, since the listener may add to it.
  // The loop ends when the queue is empty, or sets the alarm again for a front entry that is not
  // due yet.
  for (;;) {
    PX::ParamValues values;
    {
      std::lock_guard hold(self->m_lock);
      if (self->m_reports.empty()) {
        return;
      }
      if (self->m_reports.front().due > Clock::Now()) {
        Clock::Schedule(&self->m_alarm, self->m_reports.front().due);
        return;
      }
      // The values are taken out before the pop destroys their entry, and are delivered once
      // m_lock is released. With no listener set, the report is dropped.
      values = self->m_reports.front().values;
      self->m_reports.pop_front();
    }
    std::lock_guard hold(self->m_listenerLock);
    if (self->m_listener != nullptr) {
      self->m_listener->OnValuesChanged(*self, values);
    }
  }
}

}  // namespace Parlink
