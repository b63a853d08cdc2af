// The base of the controls that open a child when pressed (the combo box
// and its relatives). It owns the rules of opening and closing in answer to
// the mouse and the keyboard focus; what the drop-down is, where it goes and
// how it shows belongs to the derived class (IsDropDownOpen, ShowDropDown).
//
// A left press opens the drop-down on the press. A press while it is open
// only closes it: the press first moves the focus to the control, which
// closes the open drop-down and remembers it (closedByFocusMove); the
// press's mouse-down then asks to skip the next opening (suppressNextOpen),
// which the pressed edge consumes. Losing the focus closes the drop-down;
// a focus move into the drop-down itself is no loss. Middle and right
// presses open nothing; when one closes the drop-down by its focus move,
// the next left press opens it again.
//
// Never created from a skin by itself.
//
// Threads: user-interface thread only.
#pragma once

#include "ControlBase/Control.h"

namespace PX {

class LDropDownControl : public LControl {
 public:
  LDropDownControl(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) {}

  // Whether the drop-down child exists and is shown (its own visibility).
  virtual bool IsDropDownOpen() const = 0;
  // Places and shows the drop-down, or hides it; 0, E_FAIL without the child.
  virtual PXRESULT ShowDropDown(bool open) = 0;

  // The base move; then an open drop-down is closed and the close is
  // remembered for the press that caused it. The base's result.
  PXRESULT MoveFocus(std::int32_t direction) override;
  // Opens on the rising edge of the left-pressed condition, unless the
  // press only closed it.
  void OnConditionsChanged(std::uint32_t previous) override;
  // Closes the drop-down, then the base.
  PXRESULT KillFocus() override;

  bool WasClosedByFocusMove() const { return m_closedByFocusMove; }

 protected:
  // The left mouse-down, after the focus move of the press: a press that
  // closed the drop-down asks its pressed edge not to open it again.
  void OnLeftDown(const RCPtr<LMouseButtonParam>& param) override;

 private:
  bool m_closedByFocusMove = false;
  bool m_suppressNextOpen = false;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LDropDownControl, "class PX::LDropDownControl");
