// The main control ("mainControl", class "ControlPanel.MainControl"): root
// window 0's content, holding the device view, and the root of the panel's
// mirror of the device's module tree.
//
// Device to screen: the engine posts "NID_PARAM_MODULE_STATE_CHANGE" (one
// LPair of descriptor and value, or an LWrapper<ParamValues> of several) to
// the "application" centre; at the next idle pass each value is routed by
// id to the module that owns it. Screen to device: a panel hands its change
// to ParamChanged, which passes it to the engine unless it is the echo of
// the value being applied.
//
// The hardware-attached value (-2) goes to the device view; when it comes
// empty and the engine cannot list devices (no driver-interface service),
// the user is told once and the application is asked to exit.
//
// Threads: user-interface thread only.
#pragma once

#include "ControlBase/Control.h"
#include "Notification/NotificationHandler.h"
#include "DeviceCommunicationInterface.h"
#include "Notification/NotificationLevel.h"
#include "RootModuleInterface.h"

namespace PX {

class LDeviceView;
class LRootModuleEngine;

class LMainControl : public LNotificationLevel<LMainControl, LControl, HearsAlways>, public IRootModule {
 public:
  LMainControl(const RCPtr<LControl>& parent, const WString& name);
  ~LMainControl() override;

  PXRESULT Initialize() override;
  PXRESULT ReleaseCircularReferences() override;

  // A change made on the screen, on its way to the device.
  void ParamChanged(const ParamDescriptor& descriptor, const Variant& value);
  // One value reported by the device, applied to the module that owns it. 0.
  std::int32_t ApplyParamValue(const ParamDescriptor& descriptor, const Variant& value);
  // The "NID_PARAM_MODULE_STATE_CHANGE" callback: one LPair, or a packed
  // list walked in order; any other payload is ignored. 1.
  PXRESULT OnParamModuleStateChange(const RCPtr<LNotificationDistributor>& source,
                                    const RCPtr<LNotification>& notification);
  // The parameter being applied now (id -1: none).
  const ParamDescriptor& GetApplyingParam() const { return m_applyingParam; }

  // Whether the application may end now: the device view always agrees.
  bool CanExit() const { return true; }

  // ---- IRootModule ----
  void NotifyParamValue(const ParamDescriptor&, const Variant&) override {}
  RCPtr<LDeviceCommunicationInterface> GetCommunicationInterface() override { return nullptr; }
  std::int32_t SetParamValue(const ParamDescriptor& descriptor, const Variant& value) override;
  std::int32_t GetParamValue(const ParamDescriptor& descriptor, Variant& value) override;
  using IRootModule::GetDevice;
  RCPtr<IDevice> GetDevice() override;
  using IRootModule::GetPrivateModule;
  RCPtr<LParameterizedModule> GetPrivateModule(std::int32_t) override { return nullptr; }

  LDeviceView* GetDeviceView() const { return m_viewDevice.Get(); }

 protected:
  // Hands a change to the application's engine.
  virtual void SendParamValue(const ParamDescriptor& descriptor, const Variant& value);

 private:
  void CheckDriverInterface();
  static LRootModuleEngine* Engine();

  ParamDescriptor m_applyingParam{-1};
  RCPtr<LDeviceView> m_viewDevice;
  // The missing service is reported once per run.
  bool m_driverInterfaceMissingReported = false;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LMainControl, "class PX::LMainControl");
