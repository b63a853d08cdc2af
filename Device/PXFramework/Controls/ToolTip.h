// The tooltip: a small hidden child that a control creates from the skin's
// "toolTip" descriptor when the pointer rests over it (LControl::ShowToolTip).
// It shows its text 500 ms after Show (at once when another tooltip went
// less than 50 ms before), 20 pixels below the pointer inside the root
// window, and hides itself after 5000 ms; Hide hands it to its parent to be
// closed at the next tick.
//
//   RCPtr<LControl> tip = factory->CreateControl(factory->FindControlDescriptor(u"toolTip"), owner);
//   tip->SetText(u"Volume");
//   dynamic_cast<LToolTip&>(*tip).Show();
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ControlBase/Control.h"
#include "ControlBase/PopupControls.h"

namespace PX {

class LToolTip : public LControl, public IToolTipPopup {
 public:
  LToolTip(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) {}

  PXRESULT Show() override;
  PXRESULT Hide() override;

  // Never focusable; the create parameters are not read.
  PXRESULT ApplyCreateParams() override;
  // A new tooltip is hidden.
  PXRESULT OnLayout() override;
  bool IsTransparentAt(const PointT<LONG>& point) const override {
    (void)point;
    return false;
  }
  void OnTick() override;

  // 0 hidden, 1 waiting for its delay, 2 shown.
  std::int32_t GetState() const { return m_state; }

 private:
  // 20 pixels below the pointer, inside the root window.
  void Place();
  void Appear();

  std::int32_t m_state = 0;
  std::uint32_t m_stateTick = 0;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LToolTip, "class PX::LToolTip");
