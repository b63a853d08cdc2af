#include "PanelControls.h"

#include <exception>

#include "Application/FrameworkApp.h"
#include "Common/BufferSizePanel.h"
#include "Common/DriverStandardPropertiesPanel.h"
#include "Common/SampleRatePanel.h"
#include "DeviceView.h"
#include "Controls/FrameworkControlClasses.h"
#include "MainControl.h"

namespace PX {

PXRESULT LPlainPanel::CreateChildControls(const RCPtr<LControlDescriptor>& descriptor) {
  return CreatePanelChildControls(*this, descriptor);
}

PXRESULT CreatePanelChildControls(LControl& control, const RCPtr<LControlDescriptor>& descriptor) {
  // No children yet (the base's creation with no descriptor clears them).
  control.LControl::CreateChildControls(nullptr);
  LControlFactory* factory = TheFrameworkApp != nullptr ? TheFrameworkApp->GetControlFactory().Get() : nullptr;
  if (descriptor != nullptr && factory != nullptr) {
    for (std::uint32_t i = 0; i < descriptor->GetChildren().GetCount(); ++i) {
      const RCPtr<LControlDescriptor>& child = descriptor->GetChildren().GetAt(i);
      if (child == nullptr) continue;
      try {
        factory->CreateControl(child, RCPtr<LControl>(&control));
      } catch (const std::exception&) {
        // A class that does not exist yet: the child is left out.
      }
    }
  }
  control.UpdateLayout();
  return S_OK;
}

void RegisterPanelControlClasses(LControlFactory& factory) {
  factory.RegisterControlCreateFunction(u"ControlPanel.MainControl", &CreateFrameworkControl<LMainControl>);
  factory.RegisterControlCreateFunction(u"ControlPanel.Panel.DriverStandardProperties",
                                        &CreateFrameworkControl<LDriverStandardPropertiesPanel>);
  factory.RegisterControlCreateFunction(u"ControlPanel.View.Device", &CreateFrameworkControl<LDeviceView>);
  factory.RegisterControlCreateFunction(u"ControlPanel.Panel.SampleRate", &CreateFrameworkControl<LSampleRatePanel>);
  factory.RegisterControlCreateFunction(u"ControlPanel.Panel.BufferSize", &CreateFrameworkControl<LBufferSizePanel>);
}

}  // namespace PX
