#include "RootModule.h"

namespace PX {

RCPtr<LRootModule> LRootModule::Create(bool offline) {
  RCPtr<LRootModule> root(new LRootModule(offline));
  root->CreateChildren();
  return root;
}

void LRootModule::CreateChildren() { m_device = LDevice::Create(); }

LRootModule::~LRootModule() {
  if (m_link) {
    m_link->SetReceiverEnabled(false);
    // The loop-back calls the receiver whatever the switch says: it must not
    // find us once we are gone.
    m_link->SetReceiver(nullptr);
    m_link->DisconnectDevice();
  }
}

std::int32_t LRootModule::Initialize(ParamChangesCallback callback, void* context, const RCPtr<LParamCache>& cache,
                                     const RCPtr<LDeviceCommunicationInterface>& link, std::int32_t firstId) {
  {
    CAutoLock hold(&m_lock);
    m_callback = callback;
    m_context = context;
    m_cache = cache;
    m_link = link;
    SetFirstParamID(nullptr, firstId, 0);
    if (m_cache) {
      for (std::int32_t k = 0; k < kPublicParamCount; ++k) {
        if (const RCPtr<LParameterizedModule> module = GetParamModule(firstId + k)) {
          m_cache->Set(ParamDescriptor(k), module->GetParamValueDefault(firstId + k), false);
        }
      }
      m_cache->Enable(true);
    }
  }
  if (m_link) {
    m_link->SetReceiver(this);
    m_link->SetReceiverEnabled(true);
  }
  return 0;
}

std::int32_t LRootModule::ConnectDevice(const Variant& device) {
  m_link->DisconnectDevice();
  const std::int32_t result = m_link->ConnectDevice(device);
  if (result < 0) {
    m_offline = true;
    return result;
  }
  m_offline = false;
  RequestPublicValues();
  return result;
}

void LRootModule::RequestPublicValues() {
  if (!m_link) return;
  const ParamRange all{GetFirstParamID(), kPublicParamCount};
  ParamRanges ranges;
  ranges.SetRanges(&all, 1);
  m_link->RequestParamRanges(ranges);
  m_link->RequestParamValue(ParamDescriptor(kDeviceTextId));
}

std::int32_t LRootModule::StopReceiving() {
  if (m_link) m_link->SetReceiverEnabled(false);
  return 0;
}

PXRESULT LRootModule::ReceiveReport(const Variant&, std::int32_t, const Variant&) { return E_FAIL; }

// On the communication worker thread, or on a loop-back caller's thread.
// The device's word is applied whatever the connection state.
PXRESULT LRootModule::Receive(const ParamValues& values) {
  CAutoLock hold(&m_lock);
  // What the list changes is announced at the end, as one list: a full
  // refresh costs the engine one notification (two values or fewer go one
  // by one all the same). A loop-back's receive inside a set nests.
  Array<ParamValue> announced;
  Array<ParamValue>* const outer = m_batch;
  m_batch = &announced;
  for (std::uint32_t i = 0; i < values.GetArrayCount(); ++i) {
    Variant value, qualifier;
    std::int32_t id = -1;
    // An entry that does not read leaves id -1 and an empty value, which is
    // announced as such.
    values.GetParamValue(i, value, id, qualifier);
    RCPtr<LParameterizedModule> module;
    if (id >= 0) {
      module = GetParamModule(id);
    } else if (IsPrivateModuleId(id)) {
      module = GetPrivateModule(id);
    } else if (id == kHardwareAttachedId && value.GetBool()) {
      OnHardwareAttached();
      if (m_deviceLost && !m_offline) {
        // Back after it was gone (plugged in again, or the service came
        // back): what the device holds now may differ from what was cached.
        RequestPublicValues();
      }
      m_deviceLost = false;
    } else if (id == kHardwareAttachedId) {
      m_deviceLost = true;
    }
    if (module) {
      module->SetParamValueLocal(ParamDescriptor(id, qualifier), value, true);
    } else {
      NotifyParamValue(ParamDescriptor(id), value);
    }
  }
  m_batch = outer;
  if (announced.GetCount() != 0) NotifyParamValues(announced);
  return S_OK;
}

std::int32_t LRootModule::SetParamValueChild(const ParamDescriptor& descriptor, const Variant& value) {
  return StoreParamValue(descriptor, value);
}

Variant LRootModule::GetParamValueChild(const ParamDescriptor& descriptor) { return ReadParamValue(descriptor); }

std::int32_t LRootModule::StoreParamValue(const ParamDescriptor& descriptor, const Variant& value) {
  CAutoLock hold(&m_lock);
  const ParamDescriptor slot(descriptor.id - GetFirstParamID(), descriptor.qualifier);
  if (!m_cache || static_cast<std::uint32_t>(slot.id) >= kPublicParamCount) return -1;
  Variant cached;
  m_cache->Get(slot, cached);
  if (value != cached && value.GetType() != Variant::kEmpty) {
    m_cache->Set(slot, value, true);
    NotifyParamValue(descriptor, value);
  }
  return 0;
}

Variant LRootModule::ReadParamValue(const ParamDescriptor& descriptor) {
  CAutoLock hold(&m_lock);
  Variant value;
  if (m_cache) m_cache->Get(ParamDescriptor(descriptor.id - GetFirstParamID(), descriptor.qualifier), value);
  return value;
}

void LRootModule::NotifyParamValue(const ParamDescriptor& descriptor, const Variant& value) {
  CAutoLock hold(&m_lock);
  if (m_batch != nullptr) {
    m_batch->AddItem(ParamValue{descriptor, value});
    return;
  }
  m_single.SetCount(1);
  m_single.GetAt(0) = ParamValue{descriptor, value};
  NotifyParamValues(m_single);
}

void LRootModule::NotifyParamValues(const IArray<ParamValue>& values) {
  CAutoLock hold(&m_lock);
  if (m_callback != nullptr) m_callback(m_context, values);
}

std::int32_t LRootModule::SetParamValue(const ParamDescriptor& descriptor, const Variant& value) {
  CAutoLock hold(&m_lock);
  if (descriptor.id == kLoopBackId) {
    return m_link && m_link->LoopBack(value.GetInt64()) ? 0 : 1;
  }
  if (m_offline) return StoreParamValue(descriptor, value);
  RCPtr<LParameterizedModule> module;
  Variant before;
  if (descriptor.id >= 0) {
    // Stored and announced now; the device's answer corrects it later.
    if ((module = GetParamModule(descriptor.id))) {
      before = ReadParamValue(descriptor);
      module->SetParamValueLocal(descriptor, value, false);
    }
  }
  const std::int32_t result = m_link ? m_link->SetParamValue(descriptor, value) : E_FAIL;
  if (result < 0 && module) {
    // Refused: the device kept what it had, and no answer of it will say
    // so. The model goes back to the device's last word, and asks for the
    // value in case it changed meanwhile.
    module->SetParamValueLocal(descriptor, before, true);
    if (m_link) m_link->RequestParamValue(descriptor);
  }
  return result;
}

std::int32_t LRootModule::GetParamValue(const ParamDescriptor& descriptor, Variant& value) {
  CAutoLock hold(&m_lock);
  if (descriptor.id < 0) {
    value.Clear();
    return m_link ? m_link->GetParamValue(descriptor, value) : E_FAIL;
  }
  if (m_offline) {
    value = ReadParamValue(descriptor);
    return 0;
  }
  const RCPtr<LParameterizedModule> module = GetParamModule(descriptor.id);
  if (!module) {
    value.Clear();
    return E_FAIL;
  }
  value = module->GetParamValueLocal(descriptor);
  return 0;
}

}  // namespace PX
