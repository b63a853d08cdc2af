#include "DeviceCommunicationInterface.h"

#include "DeviceParameters.h"
#include "ProcessThreadsApi.h"
#include "SynchApi.h"
#include "System/Event.h"
#include "System/EventGatedThreader.h"
#include "System/Mutex.h"
#include "Utilities/Storage/RCPtrQueue.h"

namespace PX {

namespace {

constexpr std::uint32_t kQueueSlots = 256;
constexpr std::uint32_t kDeviceListPollMs = 250;

// The ids that only the ASIO driver sends.
bool IsAsioDriverId(std::int32_t id) {
  const DeviceParam* param = FindDeviceParam(id);
  return param != nullptr && param->setter == ParamSetter::AsioDriver;
}

// Maker names of the device kinds, then their product names: the maker of
// kind k is entry k, its product entry k + 3.
constexpr const char* kBuiltInNames[6] = {
    "Corvane DJ", "Corvane DJ", "Corvane DJ", "Tessaro", "Tessaro Display Left", "Tessaro Display Right",
};
constexpr std::int32_t kDeviceKinds = 3;

// The identifiers in a device list answered by the library; none when the
// answer is not a list with records.
void ReadDeviceList(const Variant& answer, Array<Variant>& devices) {
  devices.RemoveAll();
  const std::uint32_t count = answer.GetArrayCount();
  for (std::uint32_t i = 0; i < count; ++i) {
    Variant device;
    answer.GetArrayItem(i, device);
    devices.AddItem(device);
  }
}

}  // namespace

struct DeviceCommunicationState {
  DeviceCommunicationState() : queue(&queueLock, kQueueSlots) {}

  Mutex stateLock;
  RCPtr<LEventGatedThreader> threader;
  RCPtr<LEvent> gate;
  Mutex queueLock;
  RCPtrQueue<LWrapper<ParamValues>, kQueueSlots> queue;  // under queueLock
  Mutex receiveLock;
  RCPtr<LDeviceCommunicationThreadWorker> worker;
  std::unique_ptr<ParlinkInterface> binder;  // under stateLock; kept once made
  Variant device;                            // under stateLock
  std::atomic<bool> receiverEnabled{false};  // read under receiveLock per entry
  std::atomic<DeviceCommunicationReceiver*> receiver{nullptr};
};

RCPtr<LDeviceCommunicationInterface> LDeviceCommunicationInterface::Create() {
  return RCPtr<LDeviceCommunicationInterface>(new LDeviceCommunicationInterface);
}

LDeviceCommunicationInterface::LDeviceCommunicationInterface() : m_state(std::make_unique<DeviceCommunicationState>()) {
  DeviceCommunicationState& state = *m_state;
  state.worker = RCPtr<LDeviceCommunicationThreadWorker>(new LDeviceCommunicationThreadWorker);
  state.gate = LEvent::Create();
  // The threader holds this object as its worker's parameter: a reference
  // back to us from our own member.
  state.threader = LEventGatedThreader::Create(state.gate, state.worker, RCPtr<LRefCountedObject>(this),
                                               THREAD_PRIORITY_NORMAL);
  AddCircularReferences(1);
}

LDeviceCommunicationInterface::~LDeviceCommunicationInterface() {
  DeviceCommunicationState& state = *m_state;
  SetReceiverEnabled(false);
  if (state.binder) {
    Variant device;
    {
      CAutoLock hold(&state.stateLock);
      device = state.device;
    }
    state.binder->DisconnectDevice(&device);
    state.binder.reset();
  }
  state.receiver = nullptr;
}

PXRESULT LDeviceCommunicationInterface::ReleaseCircularReferences() {
  RCPtr<LEventGatedThreader> threader;
  {
    CAutoLock hold(&m_state->stateLock);
    threader = std::move(m_state->threader);
  }
  if (threader) {
    AddCircularReferences(-1);
    // Stops the worker thread and drops its reference to us (on the worker
    // thread itself, the thread lets go of it when its current drain ends).
    threader = nullptr;
  }
  return LRefCountedObject::ReleaseCircularReferences();
}

PXRESULT LDeviceCommunicationInterface::Bind() {
  DeviceCommunicationState& state = *m_state;
  {
    CAutoLock hold(&state.stateLock);
    if (state.binder) return 1;
  }
  const WString path = LocateParlinkLibrary();
  auto binder = std::make_unique<ParlinkInterface>(path.IsEmpty() ? nullptr : path.GetData());
  CAutoLock hold(&state.stateLock);
  if (state.binder) return 1;  // bound meanwhile on another thread; ours goes
  state.binder = std::move(binder);
  return S_OK;
}

ParlinkInterface* LDeviceCommunicationInterface::TakeBinder(Variant* device) {
  CAutoLock hold(&m_state->stateLock);
  if (device != nullptr) *device = m_state->device;
  return m_state->binder.get();
}

bool LDeviceCommunicationInterface::LoopBack(std::int64_t token) {
  DeviceCommunicationReceiver* receiver = m_state->receiver;
  if (receiver == nullptr) return false;
  const bool local = IsLocal();
  Variant items[2];
  items[0].SetValue(Variant::kInt64, &token, sizeof(token));
  items[1].SetBool(local);
  Variant payload;
  payload.SetPackedList(items, 2);
  ParamValues values;
  values.SetSingle(ParamDescriptor(kLoopBackId), payload);
  // Delivered without the state lock: the receiver takes the root module's
  // lock, which is always taken before the state lock, never inside it.
  WaitForStateLock();
  receiver->Receive(values);
  return local;
}

void LDeviceCommunicationInterface::WaitForStateLock() { CAutoLock hold(&m_state->stateLock); }

std::int32_t LDeviceCommunicationInterface::FindDevices(const Array<GUID>& filter, Array<Variant>& devices) {
  devices.RemoveAll();
  ParlinkInterface* binder = TakeBinder(nullptr);
  if (binder == nullptr) return -1;
  Variant answer;
  if (binder->FindDevices(filter.GetBuffer(), filter.GetCount(), &answer) < 0) return E_FAIL;
  ReadDeviceList(answer, devices);
  return 0;
}

std::int32_t LDeviceCommunicationInterface::QueryRemoteDevices(ParlinkInterface& binder, const Array<GUID>& filter,
                                                               Array<Variant>& devices, bool single) {
  Variant answer;
  const std::int32_t result = binder.FindRemoteDevices(filter.GetBuffer(), filter.GetCount(), &answer, single);
  if (result >= 0) ReadDeviceList(answer, devices);
  return result;
}

std::int32_t LDeviceCommunicationInterface::WaitForDeviceListChange(const Array<GUID>& filter, Array<Variant>& devices,
                                                                    std::uint32_t timeoutMs) {
  ParlinkInterface* binder = TakeBinder(nullptr);
  if (binder == nullptr) return -1;
  const Array<Variant> before = devices;
  for (std::uint32_t elapsed = 0;; elapsed += kDeviceListPollMs) {
    if (QueryRemoteDevices(*binder, filter, devices, false) < 0) return E_FAIL;
    if (devices != before) return 0;
    if (elapsed >= timeoutMs) return 1;
    Sleep(kDeviceListPollMs);
  }
}

std::int32_t LDeviceCommunicationInterface::FindRemoteDevices(const Array<GUID>& filter, Array<Variant>& devices) {
  ParlinkInterface* binder = TakeBinder(nullptr);
  if (binder == nullptr) return -1;
  return QueryRemoteDevices(*binder, filter, devices, true);
}

std::int32_t LDeviceCommunicationInterface::ConnectDevice(const Variant& device) {
  ParlinkInterface* binder = nullptr;
  {
    CAutoLock hold(&m_state->stateLock);
    binder = m_state->binder.get();
    if (binder == nullptr) return -1;
    m_state->device = device;
  }
  return binder->ConnectDevice(&device, &LDeviceCommunicationInterface::OnValuesReceived, this);
}

std::int32_t LDeviceCommunicationInterface::RequestParamRanges(const ParamRanges& ranges) {
  Variant device;
  ParlinkInterface* binder = TakeBinder(&device);
  return binder != nullptr ? binder->RequestParamRanges(&device, &ranges) : -1;
}

std::int32_t LDeviceCommunicationInterface::RequestParamValues(const ParamDescriptors& descriptors) {
  Variant device;
  ParlinkInterface* binder = TakeBinder(&device);
  return binder != nullptr ? binder->RequestParamValues(&device, &descriptors) : -1;
}

std::int32_t LDeviceCommunicationInterface::RequestParamValue(const ParamDescriptor& descriptor) {
  Variant device;
  ParlinkInterface* binder = TakeBinder(&device);
  return binder != nullptr ? binder->RequestParamValue(&device, &descriptor) : -1;
}

std::int32_t LDeviceCommunicationInterface::GetParamRanges(const ParamRanges* ranges, ParamValues* values) {
  Variant device;
  ParlinkInterface* binder = TakeBinder(&device);
  return binder != nullptr ? binder->GetParamRanges(&device, ranges, values) : -1;
}

std::int32_t LDeviceCommunicationInterface::GetParamValues(const ParamDescriptors* descriptors, ParamValues* values) {
  Variant device;
  ParlinkInterface* binder = TakeBinder(&device);
  return binder != nullptr ? binder->GetParamValues(&device, descriptors, values) : -1;
}

std::int32_t LDeviceCommunicationInterface::GetOfflineValue(std::int32_t id, Variant& value) {
  switch (id) {
    case kHardwareAttachedId:
      value.SetBool(IsLocal());
      return 0;
    case kDeviceTextId:
      return GetDeviceString(value);
    case kMakerNameId:
    case kProductNameId: {
      std::int32_t kind = 0;
      GetDeviceKindIndex(kind);
      if (kind < 0 || kind >= kDeviceKinds) return E_FAIL;
      value.SetString(kBuiltInNames[id == kMakerNameId ? kind : kind + kDeviceKinds]);
      return 0;
    }
    default:
      return E_FAIL;
  }
}

std::int32_t LDeviceCommunicationInterface::GetParamValue(const ParamDescriptor& descriptor, Variant& value) {
  Variant device;
  ParlinkInterface* binder = TakeBinder(&device);
  if (binder == nullptr) return GetOfflineValue(descriptor.id, value);
  return binder->GetParamValue(&device, &descriptor, &value);
}

std::int32_t LDeviceCommunicationInterface::SetParamValue(const ParamDescriptor& descriptor, const Variant& value) {
  if (m_state->receiver == nullptr) return E_FAIL;
  if (descriptor.id == kLoopBackId) return LoopBack(value.GetInt64()) ? 0 : 1;
  if (IsAsioDriverId(descriptor.id)) return E_FAIL;
  Variant device;
  ParlinkInterface* binder = TakeBinder(&device);
  if (binder != nullptr) return binder->SetParamValue(&device, &descriptor, &value);
  if (descriptor.id == kDeviceTextId) return SetDeviceString(value);
  return E_FAIL;
}

std::int32_t LDeviceCommunicationInterface::SetParamValues(const ParamValues& values) {
  Variant device;
  ParlinkInterface* binder = TakeBinder(&device);
  return binder != nullptr ? binder->SetParamValues(&device, &values) : -1;
}

bool LDeviceCommunicationInterface::IsDeviceConnected() {
  Variant device;
  ParlinkInterface* binder = TakeBinder(&device);
  return binder != nullptr && binder->IsDeviceConnected(&device);
}

std::int32_t LDeviceCommunicationInterface::GetConnectedDevice(Variant& device) {
  if (TakeBinder(&device) == nullptr) return -1;
  return IsDeviceConnected() ? 0 : -3;
}

std::int32_t LDeviceCommunicationInterface::DisconnectDevice() {
  Variant device;
  ParlinkInterface* binder = TakeBinder(&device);
  return binder != nullptr ? binder->DisconnectDevice(&device) : -1;
}

std::int32_t LDeviceCommunicationInterface::GetDeviceInfo(const Variant& device, DeviceInfo& info) {
  ParlinkInterface* binder = TakeBinder(nullptr);
  return binder != nullptr ? binder->GetDeviceInfo(&device, &info) : -1;
}

std::int32_t LDeviceCommunicationInterface::GetDeviceString(Variant& text) {
  Variant device;
  ParlinkInterface* binder = TakeBinder(&device);
  const ParamDescriptor descriptor(kDeviceTextId);
  return binder != nullptr ? binder->GetParamValue(&device, &descriptor, &text) : -1;
}

std::int32_t LDeviceCommunicationInterface::SetDeviceString(const Variant& text) {
  Variant device;
  ParlinkInterface* binder = TakeBinder(&device);
  const ParamDescriptor descriptor(kDeviceTextId);
  return binder != nullptr ? binder->SetParamValue(&device, &descriptor, &text) : -1;
}

std::int32_t LDeviceCommunicationInterface::GetDeviceKindIndex(std::int32_t& index) {
  index = 0;
  return E_FAIL;
}

void LDeviceCommunicationInterface::SetReceiver(DeviceCommunicationReceiver* receiver) { m_state->receiver = receiver; }

void LDeviceCommunicationInterface::SetReceiverEnabled(bool enabled) {
  m_state->receiverEnabled = enabled;
  if (!enabled) {
    // A drain in progress holds the receive lock and reads the switch per
    // entry: once we had the lock, no delivery runs or will start.
    CAutoLock hold(&m_state->receiveLock);
  }
}

// Called by the library on its own thread. Copies and queues only; the
// library guarantees no call once the device is disconnected, which the
// destructor does before anything here goes.
void LDeviceCommunicationInterface::OnValuesReceived(void* context, const Variant*, const Variant* values) {
  auto* self = static_cast<LDeviceCommunicationInterface*>(context);
  if (self == nullptr || values == nullptr) return;
  RCPtr<LWrapper<ParamValues>> copy(new LWrapper<ParamValues>(ParamValues(*values)));
  self->m_state->queue.Enqueue(copy);
  self->m_state->gate->Set();
}

void LDeviceCommunicationInterface::DeliverReceived() {
  DeviceCommunicationState& state = *m_state;
  CAutoLock hold(&state.receiveLock);
  while (state.queue.GetCount() != 0) {
    const RCPtr<LWrapper<ParamValues>> values = state.queue.Dequeue();
    DeviceCommunicationReceiver* receiver = state.receiver;
    if (values && state.receiverEnabled && receiver != nullptr) {
      receiver->Receive(*values);
    }
  }
}

// Runs on the worker thread each time the gate was set. The threader holds
// the interface (the parameter) until its thread has ended, so no reference
// of our own is taken: the last outside release then stops this thread and
// destroys the interface on the releasing thread, never later on this one
// (where its disconnection could cut the connections that the process made
// meanwhile).
int LDeviceCommunicationThreadWorker::DoWork(const RCPtr<LRefCountedObject>& parameter) {
  auto* link = dynamic_cast<LDeviceCommunicationInterface*>(parameter.Get());
  if (link == nullptr) return 0;
  link->DeliverReceived();
  return 0;
}

}  // namespace PX
