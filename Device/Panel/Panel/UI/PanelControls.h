// The panel's own control classes as the skin names them:
//
//   "ControlPanel.MainControl"                      the main control (MainControl.h)
//   "ControlPanel.Panel.DriverStandardProperties"   the driver's settings (Common/DriverStandardPropertiesPanel.h)
//   "ControlPanel.View.Device"                      the device view (DeviceView.h)
//   "ControlPanel.Panel.SampleRate"                 the sample rate (Common/SampleRatePanel.h)
//   "ControlPanel.Panel.BufferSize"                 the buffer size (Common/BufferSizePanel.h)
//
// Until each of the others has its own behaviour it is a plain panel: it shows its looks
// and the skin's children whose classes exist (a child of a class that is
// not registered is left out, so the rest of the tree still shows).
#pragma once

#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"

namespace PX {

class LPlainPanel : public LControl {
 public:
  LPlainPanel(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) {}
  PXRESULT CreateChildControls(const RCPtr<LControlDescriptor>& descriptor) override;
  // Whether the application may end now: always.
  bool CanExit() const { return true; }
};

// Creates the skin's children of control whose classes exist; a child of a
// class that is not registered is left out. 0.
PXRESULT CreatePanelChildControls(LControl& control, const RCPtr<LControlDescriptor>& descriptor);

// Registers the five classes with the factory, in their order.
void RegisterPanelControlClasses(LControlFactory& factory);

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LPlainPanel, "class PX::LPlainPanel");
