#include "PanelControls.h"

#include <exception>

#include "Application/FrameworkApp.h"
#include "Common/BufferSizePanel.h"
#include "Common/DriverStandardPropertiesPanel.h"
#include "Common/SampleRatePanel.h"
#include "DeviceView.h"
#include "MainControl.h"

namespace PX {

namespace {

template <class T>
RCPtr<LControl> CreatePanelControl(const RCPtr<LControl>& parent, const RCPtr<LControlDescriptor>& descriptor) {
  RCPtr<T> control(new T(parent, descriptor->GetName()));
  control->ApplyDescriptor(descriptor);
  control->CreateChildControls(descriptor);
  control->Initialize();
  control->OnLayout();
  control->SetCreated();
  return RCPtr<LControl>(control.Get());
}

}  // namespace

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
  factory.RegisterControlCreateFunction(u"ControlPanel.MainControl", &CreatePanelControl<LMainControl>);
  factory.RegisterControlCreateFunction(u"ControlPanel.Panel.DriverStandardProperties",
                                        &CreatePanelControl<LDriverStandardPropertiesPanel>);
  factory.RegisterControlCreateFunction(u"ControlPanel.View.Device", &CreatePanelControl<LDeviceView>);
  factory.RegisterControlCreateFunction(u"ControlPanel.Panel.SampleRate", &CreatePanelControl<LSampleRatePanel>);
  factory.RegisterControlCreateFunction(u"ControlPanel.Panel.BufferSize", &CreatePanelControl<LBufferSizePanel>);
}

}  // namespace PX
