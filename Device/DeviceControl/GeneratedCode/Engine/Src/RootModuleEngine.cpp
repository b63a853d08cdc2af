#include "RootModuleEngine.h"

#include "Application/ApplicationNotificationCenter.h"
#include "ProcessThreadsApi.h"
#include "SynchApi.h"

#include <thread>

namespace PX {

namespace {

constexpr const char16_t* kConnectionStateChange = u"NID_DEVICE_CONNECTION_STATE_CHANGE";
constexpr const char16_t* kRemoteDeviceListChange = u"NID_REMOTE_DEVICE_LIST_CHANGE";
constexpr const char16_t* kParamModuleStateChange = u"NID_PARAM_MODULE_STATE_CHANGE";
constexpr const char16_t* kParamModuleChangeRequest = u"NID_PARAM_MODULE_CHANGE_REQ";

constexpr const char* kEngineSource = "..\\..\\DeviceControl\\GeneratedCode\\Engine\\Src\\RootModuleEngine";

// The engine thread's pacing, in milliseconds of the machine clock.
constexpr std::uint32_t kPassMs = 1500;
constexpr std::uint32_t kWaitingPasses = 8;
// WaitForEngineThreadStop: polls of 1 ms.
constexpr std::uint32_t kStopPolls = 10000;

}  // namespace

WString ParamDescriptorToString(const ParamDescriptor& descriptor) {
  return WString::UIntToString(static_cast<std::uint32_t>(descriptor.id), 0);
}

LRootModuleEngine::LRootModuleEngine() : m_runner(WString()) {}

LRootModuleEngine::~LRootModuleEngine() {
  if (m_root) m_root->StopReceiving();
}

PXRESULT LRootModuleEngine::Initialize(std::int32_t firstId) {
  CreateHandler();
  if (!m_handler) return E_FAIL;
  m_center = GetApplicationNotificationCenter();
  const PXRESULT subscribed = m_handler->Subscribe(&LRootModuleEngine::OnParamModuleChangeRequest,
                                                    RCPtr<LNotificationDistributor>(m_center), kParamModuleChangeRequest);
  if (FAILED(subscribed)) {
    ThrowFailedResult(subscribed, {"PX::LRootModuleEngine::Initialize", kEngineSource, 237});
  }

  m_link = LDeviceCommunicationInterface::Create();
  m_cache = RCPtr<LParamCache>(new LParamCache(kPublicParamCount));
  m_offline = false;
  Array<Variant> local;
  if (m_link->Bind() < 0) {
    m_offline = true;
  } else {
    m_link->FindDevices(Array<GUID>(), local);
  }

  m_root = LRootModule::Create(m_offline);
  m_root->Initialize(&LRootModuleEngine::PostParamChanges, this, m_cache, m_link, firstId);
  m_initialized = true;

  // Announce the defaults, all in one notification.
  const ParamRange all{m_root->GetFirstParamID(), kPublicParamCount};
  ParamRanges ranges;
  ranges.SetRanges(&all, 1);
  ParamDescriptors descriptors;
  descriptors.SetFromRanges(ranges);
  Array<ParamValue> values;
  for (std::uint32_t i = 0; i < descriptors.GetArrayCount(); ++i) {
    ParamValue entry;
    if (descriptors.GetDescriptor(i, entry.descriptor.id, entry.descriptor.qualifier) != 0) continue;
    m_root->GetParamValue(entry.descriptor, entry.value);
    values.AddItem(entry);
  }
  PostParamChanges(values);

  if (!m_offline && local.GetCount() != 0) {
    ConnectToDevice(local.GetAt(0));
  }
  return 0;
}

std::int32_t LRootModuleEngine::ConnectToDevice(const Variant& device) {
  m_connecting = true;
  Disconnect();
  std::int32_t result;
  {
    CAutoLock hold(&m_lock);
    result = m_root->ConnectDevice(device);
    if (result >= 0) {
      m_currentDevice = device;
      if (IsAvailable(device)) StartEngineThread();
    } else {
      m_currentDevice.Clear();
    }
  }
  m_connecting = false;
  UpdateConnectionState();
  StopEngineThreadIfIdle();
  return result;
}

std::int32_t LRootModuleEngine::Disconnect() {
  CAutoLock hold(&m_lock);
  m_currentDevice.Clear();
  return m_link->DisconnectDevice();
}

void LRootModuleEngine::UpdateConnectionState() {
  CAutoLock hold(&m_lock);
  const DeviceConnectionState state = m_link->IsDeviceConnected() ? kConnected : kNotConnected;
  if (state == m_state) return;
  m_state = state;
  RCPtr<LHolder<DeviceConnectionState>> holder(new LHolder<DeviceConnectionState>);
  holder->SetValue(state);
  if (m_center) m_center->PostNotification(kConnectionStateChange, holder);
}

bool LRootModuleEngine::IsAvailable(const Variant& device) {
  if (device.GetType() == Variant::kEmpty || !m_link) return false;
  DeviceInfo info{};
  return m_link->GetDeviceInfo(device, info) >= 0 && info.available != 0;
}

std::int32_t LRootModuleEngine::SetActive(bool on) {
  if (on == m_active) return 0;
  m_active = on;
  if (!on) {
    StopEngineThreadIfIdle();
    return 0;
  }
  if (!m_firstSearchDone) {
    Array<Variant> found;
    m_firstSearchResult = m_link ? m_link->WaitForDeviceListChange(Array<GUID>(), found, 0) : -1;
    m_firstSearchDone = true;
    if (m_firstSearchResult < 0) {
      // Nobody answered the search (no service): whether the hardware is
      // there is not known, which the views hear as an empty presence, as
      // when the service goes away under a connection.
      PostParamChange(ParamValue{ParamDescriptor(kHardwareAttachedId), Variant()});
    }
  }
  if (m_firstSearchResult < 0) {
    m_active = false;
  } else {
    StartEngineThread();
  }
  return m_firstSearchResult;
}

bool LRootModuleEngine::IsEngineThreadBusy() { return m_runner.IsBusy() && !m_runner.IsFinished(); }

std::int32_t LRootModuleEngine::StartEngineThread() {
  if (IsEngineThreadBusy()) {
    if (!m_stop) return 1;
    WaitForEngineThreadStop();
    if (IsEngineThreadBusy()) return E_FAIL;
  }
  m_stop = false;
  // The runner holds us as its job from now until the job has returned: a
  // reference back to us from our own member, counted from the trigger on
  // (counted only once the job starts, a release in between would miss the
  // cycle and leave the thread running with nobody to stop it).
  AddCircularReferences(1);
  const PXRESULT result = m_runner.Trigger(RCPtr<LThreadWorker>(this), nullptr, THREAD_PRIORITY_NORMAL);
  if (FAILED(result)) AddCircularReferences(-1);
  return result;
}

bool LRootModuleEngine::WaitForEngineThreadStop() {
  if (IsEngineThreadBusy()) {
    m_stop = true;
    // The job's last reference may go on the engine thread itself: it
    // cannot wait for its own end.
    if (m_engineThread.load() == std::this_thread::get_id()) return false;
    for (std::uint32_t poll = 0; poll < kStopPolls && IsEngineThreadBusy(); ++poll) {
      Sleep(1);
    }
  }
  return !IsEngineThreadBusy();
}

void LRootModuleEngine::StopEngineThreadIfIdle() {
  if (!IsEngineThreadBusy() || m_stop || m_active || m_connecting) return;
  CAutoLock hold(&m_lock);
  if (m_state == kNotConnected || (m_state == kConnected && !IsAvailable(m_currentDevice))) {
    m_stop = true;
  }
}

void LRootModuleEngine::SetDeviceList(const Array<Variant>& devices) {
  m_devices.Assign(devices);
  RCPtr<LHolder<unsigned int>> count(new LHolder<unsigned int>);
  count->SetValue(devices.GetCount());
  if (m_center) m_center->PostNotification(kRemoteDeviceListChange, count);
}

// The engine thread: keeps the connection state while the device is there
// and, with monitoring on, watches the remote devices. Sees a set stop flag
// at the end of its current pass at the latest.
int LRootModuleEngine::DoWork(const RCPtr<LRefCountedObject>&) {
  m_engineThread = std::this_thread::get_id();
  const RCPtr<LNotificationCenter> center = GetApplicationNotificationCenter();
  if (center) {
    std::uint32_t pass = 0;
    bool oneShot = false;
    Array<Variant> local;
    while (!m_stop) {
      bool available;
      {
        CAutoLock hold(&m_lock);
        available = IsAvailable(m_currentDevice);
      }
      if (available) UpdateConnectionState();
      if (!m_active) {
        Sleep(kPassMs);
        continue;
      }
      if (!oneShot && pass < kWaitingPasses) {
        ++pass;
        {
          CAutoLock hold(&m_lock);
          local.Assign(m_devices);
        }
        const std::int32_t result = m_link->WaitForDeviceListChange(Array<GUID>(), local, kPassMs);
        if (!m_stop && result == 0) {
          CAutoLock hold(&m_lock);
          SetDeviceList(local);
        }
        // A search that failed at once (no service) must not make the pass
        // a spin.
        if (result < 0) Sleep(kPassMs);
        continue;
      }
      pass = 0;
      local.RemoveAll();
      const std::int32_t result = m_link->FindRemoteDevices(Array<GUID>(), local);
      if (!m_stop && result >= 0) {
        oneShot = result == 1;
        CAutoLock hold(&m_lock);
        if (local != m_devices) SetDeviceList(local);
      }
      Sleep(kPassMs);
    }
  }
  // The runner lets go of us right after this; counted since the trigger.
  AddCircularReferences(-1);
  return 0;
}

void LRootModuleEngine::PostParamChanges(void* context, const IArray<ParamValue>& values) {
  static_cast<LRootModuleEngine*>(context)->PostParamChanges(values);
}

void LRootModuleEngine::PostParamChanges(const IArray<ParamValue>& values) {
  const std::uint32_t count = values.GetCount();
  if (count > 2) {
    RCPtr<LWrapper<ParamValues>> list(new LWrapper<ParamValues>(ParamValues()));
    list->SetFromArray(values.GetBuffer(), count);
    if (m_center) m_center->PostNotification(kParamModuleStateChange, list);
    return;
  }
  for (std::uint32_t i = 0; i < count; ++i) PostParamChange(values.GetAt(i));
}

void LRootModuleEngine::PostParamChange(const ParamValue& value) {
  if (m_center) m_center->PostNotification(kParamModuleStateChange, ParamPair::Create(value.descriptor, value.value));
}

std::int32_t LRootModuleEngine::SetParamValue(const ParamDescriptor& descriptor, const Variant& value) {
  for (bool asked = false;; asked = true) {
    {
      CAutoLock hold(&m_lock);
      if (m_state == kConnected) break;
    }
    // The state may be old: the library connects again by itself after the
    // service came back, with nobody to tell the engine.
    if (asked) return E_FAIL;
    UpdateConnectionState();
  }
  // Without the engine lock: the root module takes its own.
  const std::int32_t result = m_root->SetParamValue(descriptor, value);
  if (result < 0) UpdateConnectionState();
  return result;
}

std::int32_t LRootModuleEngine::GetParamValue(const ParamDescriptor& descriptor, Variant& value) {
  if (!m_root) {
    value.Clear();
    return E_FAIL;
  }
  return m_root->GetParamValue(descriptor, value);
}

std::int32_t LRootModuleEngine::GetDeviceList(Array<Variant>& devices) {
  Array<Variant> found;
  const std::int32_t result = m_link ? m_link->WaitForDeviceListChange(Array<GUID>(), found, 0) : -1;
  CAutoLock hold(&m_lock);
  if (m_active) {
    // The engine thread keeps the list and tells of its changes; the search
    // above only finds out whether the service still answers, so that a
    // cached list is not taken for a working service.
    if (result < 0) return result;
    devices.Assign(m_devices);
    return 0;
  }
  m_devices.Assign(found);
  return result < 0 ? result : 0;
}

std::int32_t LRootModuleEngine::GetFirstParamID() { return m_root ? m_root->GetFirstParamID() : 0; }

PXRESULT LRootModuleEngine::OnParamModuleChangeRequest(const RCPtr<LNotificationDistributor>&,
                                                       const RCPtr<LNotification>& notification) {
  const RCPtr<ParamPair> pair(notification ? notification->GetParameter() : nullptr);
  bool connected;
  {
    CAutoLock hold(&m_lock);
    connected = m_state == kConnected;
  }
  if (pair && connected && m_root->SetParamValue(pair->key, pair->value) < 0) {
    UpdateConnectionState();
  }
  return 1;
}

PXRESULT LRootModuleEngine::ReleaseCircularReferences() {
  WaitForEngineThreadStop();
  UnsubscribeAll();
  return LRefCountedObject::ReleaseCircularReferences();
}

}  // namespace PX
