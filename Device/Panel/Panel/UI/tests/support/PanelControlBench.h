// A bench for the panel's own controls: a factory with the program's
// string tables and skins, the framework's and the panel's control classes,
// a test window of 324 x 200 with its real input routing, a manual clock and
// recorded message boxes.
//
//   PanelTest::PanelControlBench bench;
//   auto panel = bench.Create<PX::LBufferSizePanel>(u"panelBufferSize");
//   auto sent = PanelTest::SentValues::Listen(panel, u"NID_BUFFER_SIZE_CHANGE");
//   bench.input->Click(PX::kMouseButtonLeft, bench.CenterOf(*panel->GetIncrementButton()));
//   bench.Tick(100);                        // 100 ms later, one idle pass
//
// A control of the skin is found by name anywhere in the tree under
// "mainControl" and created alone, under the window's content; alter may
// change its descriptor first (a copy: the skin itself stays as it is).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Application/Testing/InputDriver.h"
#include "Application/Testing/TestTree.h"
#include "ControlBase/ControlFactory.h"
#include "Controls/ComboBox.h"
#include "Notification/NotificationClient.h"
#include "Renderer/Font.h"
#include "ControlBase/FontText.h"

namespace PanelTest {

class PanelControlBench {
 public:
  explicit PanelControlBench(std::int32_t width = 324, std::int32_t height = 200);
  ~PanelControlBench();
  PanelControlBench(const PanelControlBench&) = delete;
  PanelControlBench& operator=(const PanelControlBench&) = delete;

  template <class T>
  PX::RCPtr<T> Create(const PX::WString& name, const std::function<void(PX::LControlDescriptor&)>& alter = {}) {
    PX::RCPtr<PX::LControl> control = CreateControl(name, alter);
    return PX::RCPtr<T>(dynamic_cast<T*>(control.Get()));
  }
  PX::RCPtr<PX::LControl> CreateControl(const PX::WString& name,
                                        const std::function<void(PX::LControlDescriptor&)>& alter = {});
  // The same under another parent (another window's content), unpainted.
  PX::RCPtr<PX::LControl> CreateControlIn(const PX::RCPtr<PX::LControl>& parent, const PX::WString& name);

  // Moves the clock on and runs one idle pass of the window.
  void Tick(std::uint32_t milliseconds);
  // The centre of a control in the window's client pixels.
  PX::PointT<LONG> CenterOf(const PX::LControl& control) const;

  // GDI+ runs while the bench lives: the skin's pictures are decoded when
  // it loads, and the buttons' pictures decide where a click hits.
  ULONG_PTR gdiplusToken = 0;
  PX::RCPtr<PX::LControlFactory> factory;
  PX::TestWindow* window = nullptr;
  PX::InputDriver* input = nullptr;

 private:
  PX::LFontText::MeasurementRendererSource m_previousTextSource = nullptr;
  PX::LFont::MeasurementRendererSource m_previousFontSource = nullptr;
};

// A descriptor's child of that name, searched depth first; null when none.
PX::LControlDescriptor* FindDescriptor(PX::LControlDescriptor& root, const PX::WString& name);
// Removes the direct child of that name from a descriptor; whether it was there.
bool RemoveDescriptorChild(PX::LControlDescriptor& parent, const PX::WString& name);

// A control's text, and the item texts of a combo box's list, as UTF-8.
std::string Text(const PX::LControl& control);
std::vector<std::string> ComboItems(const PX::LComboBox& combo);

// The values of one notification id sent by a control: each payload read
// as an LHolder<long int> or LHolder<double> (NaN for another payload).
class SentValues : public PX::LNotificationClient {
 public:
  static PX::RCPtr<SentValues> Listen(const PX::RCPtr<PX::LControl>& source, const char16_t* id);
  SentValues(const PX::RCPtr<PX::LNotificationDistributor>& source, const char16_t* id);
  ~SentValues() override;
  PX::PXRESULT ReceiveNotification(const PX::RCPtr<PX::LNotificationDistributor>& source,
                               const PX::RCPtr<PX::LNotification>& notification) override;
  // The values since the last Take.
  std::vector<double> Take();

 private:
  std::vector<double> m_values;
};

}  // namespace PanelTest
