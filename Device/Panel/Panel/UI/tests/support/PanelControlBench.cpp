/*
 * Sets up what a control needs to run outside the program (GDI+, a text measurer, the skin, the
 * control classes, a window with input) and takes it down again in the destructor. A test names a
 * descriptor, which is searched for in the skin's tree and handed to the factory; the resulting
 * control is laid out and then driven through the input driver and Tick. SentValues subscribes to
 * a control and collects what it sends as numbers until the test takes them. The measurer and the
 * two measurement sources are process-wide, so the order of setup and teardown matters.
 */
#include "PanelControlBench.h"

#include <cmath>
#include <limits>

#include "Common/StartupSupport.h"
#include "Controls/FrameworkControlClasses.h"
#include "LibLoaderApi.h"
#include "PanelControls.h"
#include "PanelResources.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "Renderer/Testing/RecordingRenderer.h"

namespace PanelTest {

namespace {

// Kept at file scope because Measurer() takes no argument and so has no bench to ask for it.
PX::RCPtr<PX::LRecordingRenderer> g_measurer;
PX::RCPtr<PX::LMeasurementRenderer> Measurer() { return g_measurer.Get(); }

}  // namespace

PanelControlBench::PanelControlBench(std::int32_t width, std::int32_t height)
    : gdiplusToken(0) {
  PX::StartGdiPlus(gdiplusToken);
  factory = new PX::LControlFactory(u"Corvane DJ Tessaro Control Panel");
  g_measurer = new PX::LRecordingRenderer;
  g_measurer->SetCharWidth(6);
  g_measurer->SetFontMetrics(14, -11, 3);
  // The setters are static and hand back the source they replace; it is kept so that the
  // destructor can restore it for whatever runs after the bench.
  m_previousTextSource = PX::LFontText::SetMeasurementRendererSource(&Measurer);
  m_previousFontSource = PX::LFont::SetMeasurementRendererSource(&Measurer);
  PanelResources::Register();
  PX::LGDIRenderer::Register();
  // The resources' tables and skins, the skins' pictures from the resources too.
  factory->LoadSkinData(u"::", 0x0409);
  PX::RegisterFrameworkControlClasses(*factory);
  PX::RegisterPanelControlClasses(*factory);
  window = new PX::TestWindow(factory, width, height);
  input = new PX::InputDriver(*window->root, window->os);
}

PanelControlBench::~PanelControlBench() {
  // The input driver holds references into the window, so it goes first. The window goes before
  // the factory it was built with, and the measurer is released only once neither text class can
  // ask for it. GDI+ stops last, after the objects that may hold pictures.
  delete input;
  delete window;
  factory = nullptr;
  PX::LFontText::SetMeasurementRendererSource(m_previousTextSource);
  PX::LFont::SetMeasurementRendererSource(m_previousFontSource);
  g_measurer = nullptr;
  PX::StopGdiPlus(gdiplusToken);
}

PX::RCPtr<PX::LControl> PanelControlBench::CreateControl(const PX::WString& name,
                                                         const std::function<void(PX::LControlDescriptor&)>& alter) {
  PX::RCPtr<PX::LControlDescriptor> main = factory->FindControlDescriptor(u"mainControl");
  if (main == nullptr) return nullptr;
  PX::LControlDescriptor* found = FindDescriptor(*main, name);
  if (found == nullptr) return nullptr;
  PX::RCPtr<PX::LControlDescriptor> descriptor(found);
  if (alter) {
    // Without alter the control shares the skin's own descriptor; only a caller that wants changes
    // pays for a copy.
    descriptor = found->Clone();
    alter(*descriptor);
  }
  PX::RCPtr<PX::LControl> control = factory->CreateControl(descriptor, window->content);
  window->content->UpdateLayout();
  // Shown once, as the window would be before the user acts on it.
  window->Paint();
  return control;
}

PX::RCPtr<PX::LControl> PanelControlBench::CreateControlIn(const PX::RCPtr<PX::LControl>& parent,
                                                           const PX::WString& name) {
  PX::RCPtr<PX::LControlDescriptor> main = factory->FindControlDescriptor(u"mainControl");
  PX::LControlDescriptor* found = main != nullptr ? FindDescriptor(*main, name) : nullptr;
  if (found == nullptr) return nullptr;
  PX::RCPtr<PX::LControl> control = factory->CreateControl(PX::RCPtr<PX::LControlDescriptor>(found), parent);
  parent->UpdateLayout();
  return control;
}

void PanelControlBench::Tick(std::uint32_t milliseconds) {
  // The clock moves before the pass, so whatever falls due within the step is seen as due: from
  // 500, Tick(100) runs the pass at 600.
  window->app->milliseconds += milliseconds;
  window->root->ProcessNotifications(true);
}

PX::PointT<LONG> PanelControlBench::CenterOf(const PX::LControl& control) const {
  const PX::PointT<double> origin = control.GetRootPosition();
  const PX::RectT<double>& r = control.GetRect();
  // The cast drops the fraction: an origin of 10 and a width of 25 give 22.5, so 22.
  return {static_cast<LONG>(origin.x + r.width / 2), static_cast<LONG>(origin.y + r.height / 2)};
}

PX::LControlDescriptor* FindDescriptor(PX::LControlDescriptor& root, const PX::WString& name) {
  for (std::uint32_t i = 0; i < root.GetChildren().GetCount(); ++i) {
    PX::LControlDescriptor* child = root.GetChildren().GetAt(i).Get();
    if (child == nullptr) continue;
    // A child is compared before its own descendants, and the root itself is never compared. With
    // duplicate names the first one in this order wins, even if a later one lies nearer the root.
    if (child->GetName() == name) return child;
    if (PX::LControlDescriptor* deeper = FindDescriptor(*child, name)) return deeper;
  }
  return nullptr;
}

bool RemoveDescriptorChild(PX::LControlDescriptor& parent, const PX::WString& name) {
  for (std::uint32_t i = 0; i < parent.GetChildren().GetCount(); ++i) {
    PX::LControlDescriptor* child = parent.GetChildren().GetAt(i).Get();
    if (child != nullptr && child->GetName() == name) {
      parent.GetChildren().RemoveItems(i, 1);
      // Returning at once keeps the loop from going on with shifted indexes; a second child of the
      // same name stays.
      return true;
    }
  }
  return false;
}

PX::RCPtr<SentValues> SentValues::Listen(const PX::RCPtr<PX::LControl>& source, const char16_t* id) {
  return PX::RCPtr<SentValues>(new SentValues(PX::RCPtr<PX::LNotificationDistributor>(source), id));
}

SentValues::SentValues(const PX::RCPtr<PX::LNotificationDistributor>& source, const char16_t* id) {
  Subscribe(source, id, 0);
}

SentValues::~SentValues() = default;

PX::PXRESULT SentValues::ReceiveNotification(const PX::RCPtr<PX::LNotificationDistributor>&,
                                         const PX::RCPtr<PX::LNotification>& notification) {
  const PX::RCPtr<PX::LRefCountedObject>& p = notification->GetParameter();
  // A null payload fails both casts and ends as NaN too, so each notification received adds
  // exactly one entry and a test can count them.
  if (auto* size = dynamic_cast<PX::LHolder<long int>*>(p.Get())) {
    m_values.push_back(static_cast<double>(size->GetValue()));
  } else if (auto* rate = dynamic_cast<PX::LHolder<double>*>(p.Get())) {
    m_values.push_back(rate->GetValue());
  } else {
    m_values.push_back(std::numeric_limits<double>::quiet_NaN());
  }
  return S_OK;
}

std::vector<double> SentValues::Take() {
  std::vector<double> out;
  out.swap(m_values);
  return out;
}

std::string Text(const PX::LControl& control) { return control.GetText().ToUTF8().GetData(); }

std::vector<std::string> ComboItems(const PX::LComboBox& combo) {
  std::vector<std::string> items;
  for (std::int32_t i = 0; i < combo.GetItemCount(); ++i) {
    items.push_back(combo.GetListBox()->GetItemText(i).ToUTF8().GetData());
  }
  return items;
}

}  // namespace PanelTest
