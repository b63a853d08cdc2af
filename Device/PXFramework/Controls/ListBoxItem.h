// One row of a list box: a label whose look follows the row's state
// (normal, hovered, pressed, disabled, blank; each unselected or selected,
// each with or without the alternate set). The list box writes the row's
// text, selection value (>= 0.5: selected) and flags into it whenever it
// binds the row to another item; the row only chooses its look, hands its
// mouse capture to the list in drop-down mode and offers its whole text as
// tooltip when the text is clipped. Standing alone (an "overlay button") it
// is a plain row that keeps its own capture.
//
// The look list has 14 looks:
//
//   state row   unselected  unsel. alternate  selected  sel. alternate
//   normal          0             3              7           10
//   hovered         1             4              8           11
//   pressed         2             5              9           12
//   disabled        6             6             13           13
//   blank          13            13             13           13
//
// Threads: user-interface thread only.
#pragma once

#include "ControlBase/Control.h"

namespace PX {

// Whether the first line of a control's text is wider than the text area
// of its active look (or the look shows no text while there is one); false
// without an active look.
bool IsTextClippedIn(const LControl& control);

class LListBoxItem : public LControl {
 public:
  LListBoxItem(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) {}

  // The look of the row's state, by the table above.
  virtual std::int32_t GetStateLookIndex() const;
  // Selects the state's look and repaints the row; 0.
  PXRESULT UpdateLook();
  // A blank row shows look 13 without text: setting it clears the text
  // (clearing it does not bring the text back; the list writes it again).
  void SetBlank(bool blank);
  bool IsBlank() const { return m_blank; }
  // The alternate look set; UpdateLook follows when it changed.
  void SetAlternate(bool alternate);
  // Copied from the owning list box.
  void SetDropDownMode(bool dropDown) { m_dropDownMode = dropDown; }
  bool IsTextClipped() const { return IsTextClippedIn(*this); }

  void OnValueChanged() override { UpdateLook(); }
  void OnConditionsChanged(std::uint32_t previous) override;
  // Rows never take the keyboard focus.
  PXRESULT OnLayout() override;
  // The whole text while it is clipped, else the ordinary tooltip text.
  void GetToolTipText(WString& out) const override;
  // In drop-down mode the parent list captures instead, at the same point
  // moved into its coordinates.
  PXRESULT BeginMouseCapture(std::int32_t button, const PointT<LONG>& point) override;

 private:
  bool m_alternate = false;
  bool m_dropDownMode = false;
  bool m_blank = false;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LListBoxItem, "class PX::LListBoxItem");
