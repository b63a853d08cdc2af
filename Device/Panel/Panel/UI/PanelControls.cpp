/*
 * Binds the class names used by the skin to create functions, each an instance of the
 * CreateFrameworkControl template for one control class.
 */
#include "PanelControls.h"

#include "Common/BufferSizePanel.h"
#include "Common/DriverStandardPropertiesPanel.h"
#include "Common/SampleRatePanel.h"
#include "Controls/FrameworkControlClasses.h"
#include "DeviceView.h"
#include "MainControl.h"

namespace PX {

// Has to run before a tree using these names is built, because the factory can make a control only
// for a class name it knows.
void RegisterPanelControlClasses(LControlFactory& factory) {
  factory.RegisterControlCreateFunction(u"ControlPanel.MainControl", &CreateFrameworkControl<LMainControl>);
  factory.RegisterControlCreateFunction(u"ControlPanel.Panel.DriverStandardProperties",
                                        &CreateFrameworkControl<LDriverStandardPropertiesPanel>);
  factory.RegisterControlCreateFunction(u"ControlPanel.View.Device", &CreateFrameworkControl<LDeviceView>);
  factory.RegisterControlCreateFunction(u"ControlPanel.Panel.SampleRate", &CreateFrameworkControl<LSampleRatePanel>);
  factory.RegisterControlCreateFunction(u"ControlPanel.Panel.BufferSize", &CreateFrameworkControl<LBufferSizePanel>);
}

}  // namespace PX
