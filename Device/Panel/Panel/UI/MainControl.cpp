#include "MainControl.h"

#include <stdexcept>

#include "Application.h"
#include "Application/ApplicationNotificationCenter.h"
#include "DeviceView.h"
#include "RootModuleEngine.h"
#include "Utilities/Storage/PackedRecord.h"

namespace PX {

namespace {

constexpr const char* kMainControlSource = "UI\\Common\\MainControl";
constexpr std::uint32_t kMessageBoxIconError = 0x10;

// Marks the parameter being applied for a scope; the outer mark (id -1
// outside any apply) comes back when the scope ends, however it ends.
class ApplyingMark {
 public:
  ApplyingMark(ParamDescriptor& mark, const ParamDescriptor& applying) : m_mark(mark), m_outer(mark) {
    m_mark = applying;
  }
  ~ApplyingMark() { m_mark = m_outer; }
  ApplyingMark(const ApplyingMark&) = delete;
  ApplyingMark& operator=(const ApplyingMark&) = delete;

 private:
  ParamDescriptor& m_mark;
  ParamDescriptor m_outer;
};

}  // namespace

LMainControl::LMainControl(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}

LMainControl::~LMainControl() = default;

LRootModuleEngine* LMainControl::Engine() {
  auto* app = dynamic_cast<LApplication*>(TheFrameworkApp);
  return app != nullptr ? app->GetRootModuleEngine().Get() : nullptr;
}

PXRESULT LMainControl::Initialize() {
  const PXRESULT result = LControl::Initialize();
  LRootModuleEngine* engine = Engine();
  if (FAILED(result)) {
    if (engine != nullptr) engine->SetActive(true);
    return result;
  }
  CreateHandler();
  try {
    m_viewDevice = RCPtr<LDeviceView>(dynamic_cast<LDeviceView*>(FindChild(u"viewDevice")));
    if (m_viewDevice == nullptr) {
      ThrowNullPointer("LMainControl couldn't find viewDevice",
                       {"PX::LMainControl::Initialize", kMainControlSource, 38});
    }
    // No status view or device selector exists in this panel.
    ThrowIfFailed(m_handler->Subscribe(&LMainControl::OnParamModuleStateChange,
                                       RCPtr<LNotificationDistributor>(GetApplicationNotificationCenter().Get()),
                                       u"NID_PARAM_MODULE_STATE_CHANGE"),
                  {"PX::LMainControl::Initialize", kMainControlSource, 43});
  } catch (const Exception<std::runtime_error>&) {
    // Without a device view the panel shows nothing of the device.
  }
  SetFirstParamID(nullptr, engine != nullptr ? engine->GetFirstParamID() : 0, 0);
  if (engine != nullptr) engine->SetActive(true);
  return result;
}

RCPtr<IDevice> LMainControl::GetDevice() { return RCPtr<IDevice>(m_viewDevice.Get()); }

PXRESULT LMainControl::OnParamModuleStateChange(const RCPtr<LNotificationDistributor>&,
                                                const RCPtr<LNotification>& notification) {
  const LRefCountedObject* payload = notification != nullptr ? notification->GetParameter().Get() : nullptr;
  if (const auto* pair = dynamic_cast<const ParamPair*>(payload)) {
    ApplyParamValue(pair->key, pair->value);
  } else if (const auto* wrapper = dynamic_cast<const LWrapper<ParamValues>*>(payload)) {
    const ParamValues& list = *wrapper;
    if (list.GetType() == Variant::kPackedList) {
      std::uint32_t size = 0;
      const void* data = list.GetData(size);
      // Records up to the first malformed one; GetParamValue checks each.
      const std::uint32_t count = data != nullptr ? CountPackedRecords(data, size) : 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        ParamDescriptor descriptor;
        Variant value;
        if (list.GetParamValue(i, value, descriptor.id, descriptor.qualifier) != 0) continue;
        ApplyParamValue(descriptor, value);
      }
    }
  }
  return 1;
}

std::int32_t LMainControl::ApplyParamValue(const ParamDescriptor& descriptor, const Variant& value) {
  // The mark is given back on every way out, an exception from a view
  // included: a mark left behind would drop the user's next change of
  // that id as an echo.
  const ApplyingMark mark(m_applyingParam, descriptor);
  if (descriptor.id == kHardwareAttachedId) {
    // Without a device view there is nothing to show it on.
    if (m_viewDevice != nullptr) {
      m_viewDevice->SetAttachedState(value.GetBool());
      if (value.GetType() == Variant::kEmpty) CheckDriverInterface();
    }
  } else if (descriptor.id == kDeviceTextId) {
    // No status view shows the device's text in this panel.
  } else if (value.GetType() != Variant::kEmpty) {
    if (const RCPtr<LParameterizedModule> module = GetParamModule(descriptor.id)) {
      module->SetParamValueLocal(descriptor, value, true);
    }
  }
  return 0;
}

void LMainControl::CheckDriverInterface() {
  LRootModuleEngine* engine = Engine();
  if (engine == nullptr || m_driverInterfaceMissingReported) return;
  Array<Variant> devices;
  if (SUCCEEDED(engine->GetDeviceList(devices))) return;
  m_driverInterfaceMissingReported = true;
  if (TheFrameworkApp != nullptr) {
    WString text;
    WString caption;
    if (const RCPtr<LStringTable>& strings = TheFrameworkApp->GetApplicationStrings()) {
      strings->GetString(u"HARDWARE_CONFIG_ERROR_MESSAGE", text);
      strings->GetString(u"HARDWARE_CONFIG_ERROR_TITLE", caption);
    }
    TheFrameworkApp->ShowMessageBox(text, caption, kMessageBoxIconError);
  }
  GetApplicationNotificationCenter()->PostNotification(u"NID_APP_EXIT_REQ");
}

void LMainControl::ParamChanged(const ParamDescriptor& descriptor, const Variant& value) {
  // A view echoing the value being applied to it.
  if (descriptor.id == m_applyingParam.id && descriptor.qualifier == m_applyingParam.qualifier) return;
  SendParamValue(descriptor, value);
}

void LMainControl::SendParamValue(const ParamDescriptor& descriptor, const Variant& value) {
  if (LRootModuleEngine* engine = Engine()) engine->SetParamValue(descriptor, value);
}

std::int32_t LMainControl::SetParamValue(const ParamDescriptor& descriptor, const Variant& value) {
  ParamChanged(descriptor, value);
  return 0;
}

std::int32_t LMainControl::GetParamValue(const ParamDescriptor& descriptor, Variant& value) {
  LRootModuleEngine* engine = Engine();
  return engine != nullptr ? engine->GetParamValue(descriptor, value) : E_FAIL;
}

PXRESULT LMainControl::ReleaseCircularReferences() {
  m_viewDevice = nullptr;
  return LControl::ReleaseCircularReferences();
}

}  // namespace PX
