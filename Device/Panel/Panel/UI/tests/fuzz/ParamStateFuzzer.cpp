// Device values as the engine posts them, through the main control's
// callback: the first byte chooses the payload (0: one pair of an id and a
// packed value, 1: a packed list, 2: a list of lists, else: something that
// is neither), the rest is its bytes. The main control's tree is the
// generated device module, so routed values reach real modules.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Device.h"
#include "MainControl.h"
#include "Notification/Notification.h"
#include "RootModuleEngine.h"

namespace {

class FuzzMainControl : public PX::LMainControl {
 public:
  FuzzMainControl() : PX::LMainControl(nullptr, PX::WString(u"mainControl")) {
    SetFirstParamID(nullptr, 0, 0);
  }
  using PX::LMainControl::GetDevice;
  PX::RCPtr<PX::IDevice> GetDevice() override { return PX::RCPtr<PX::IDevice>(m_device.Get()); }
  void SendParamValue(const PX::ParamDescriptor&, const PX::Variant&) override {}

 private:
  PX::RCPtr<PX::LDevice> m_device = PX::LDevice::Create();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static PX::RCPtr<FuzzMainControl> control(new FuzzMainControl);
  const std::uint8_t kind = data[0];
  ++data;
  --size;
  PX::RCPtr<PX::LRefCountedObject> payload;
  if (kind == 0) {
    std::int32_t id = 0;
    if (size >= 4) {
      std::memcpy(&id, data, 4);
      data += 4;
      size -= 4;
    }
    PX::Variant value;
    if (size >= 1) value.SetValue(data[0] % 12, data + 1, static_cast<std::uint32_t>(size - 1));
    payload = PX::RCPtr<PX::LRefCountedObject>(PX::ParamPair::Create(PX::ParamDescriptor(id), value).Get());
  } else if (kind == 1 || kind == 2) {
    PX::Variant list;
    list.SetValue(10, data, static_cast<std::uint32_t>(size));
    if (kind == 2) {
      PX::Variant outer;
      outer.SetPackedList(&list, 1);
      list = outer;
    }
    payload = PX::RCPtr<PX::LRefCountedObject>(new PX::LWrapper<PX::ParamValues>(PX::ParamValues(list)));
  } else {
    payload = PX::RCPtr<PX::LRefCountedObject>(new PX::LWrapper<PX::Variant>(PX::Variant()));
  }
  control->OnParamModuleStateChange(nullptr, PX::LNotification::Create(u"NID_PARAM_MODULE_STATE_CHANGE", payload));
  if (control->GetApplyingParam().id != -1) __builtin_trap();
  return 0;
}
