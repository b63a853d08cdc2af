// The panel's own control classes as the skin names them:
//
//   "ControlPanel.MainControl"                      the main control (MainControl.h)
//   "ControlPanel.Panel.DriverStandardProperties"   the driver's settings (Common/DriverStandardPropertiesPanel.h)
//   "ControlPanel.View.Device"                      the device view (DeviceView.h)
//   "ControlPanel.Panel.SampleRate"                 the sample rate (Common/SampleRatePanel.h)
//   "ControlPanel.Panel.BufferSize"                 the buffer size (Common/BufferSizePanel.h)
//
// Each is made by the framework's create function, which catches nothing: a
// control of the tree that cannot be made (a class the factory does not
// know, a start-up that throws) fails the whole tree, and so the program's
// start-up.
#pragma once

#include "ControlBase/ControlFactory.h"

namespace PX {

// Registers the five classes with the factory, in their order.
void RegisterPanelControlClasses(LControlFactory& factory);

}  // namespace PX
