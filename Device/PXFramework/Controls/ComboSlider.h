// A numeric value shown as text that, when pressed, drops down a panel
// holding a slider to change it. The combo slider's value and the slider's
// stay equal both ways; the text is the value mapped through the control's
// range, rounded to a whole number.
//
//   comboSlider            "50"
//   +- dropDownPanel       (shown while open; moved left to fit the
//      +- slider            top-level control)
//
// Looks (7): 0-3 closed (hover x 2 + focus), 4 open, 5 open and hovered,
// 6 disabled. Skin class "Framework.ComboSlider"; its panel's class is
// "Framework.ComboSlider.DropDownPanel". Without the panel the control only
// shows its value; without the slider the panel opens empty.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "Controls/DropDown.h"
#include "Notification/NotificationLevel.h"

namespace PX {

class LComboSlider : public LNotificationLevel<LComboSlider, LDropDownControl, HearsOnceCreated> {
 public:
  LComboSlider(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}

  PXRESULT ReleaseCircularReferences() override;
  // The slider's value, then the control's.
  double SetValue(double position) override;
  // The slider and the text follow the value.
  void OnValueChanged() override;
  void OnConditionsChanged(std::uint32_t previous) override;
  PXRESULT Initialize() override;
  bool IsDropDownOpen() const override;
  PXRESULT ShowDropDown(bool open) override;

  LControl* GetDropDownPanel() const { return m_dropDownPanel.Get(); }

 private:
  LControl* GetSlider() const;
  PXRESULT OnSliderValueChange(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification);

  RCPtr<LControl> m_dropDownPanel;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LComboSlider, "class PX::LComboSlider");
