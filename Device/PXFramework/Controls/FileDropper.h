// A small transient control that follows the pointer while the left button
// drags it and goes when the drag ends: a press starts moving it with the
// pointer at once (both axes), and when the button is released after a
// move its last place is written into its layout and its parent closes it
// at the next idle tick. A press released without a move leaves it where
// it is. It never takes the keyboard focus and shows itself when created.
// It has no part in the operating system's drag and drop.
//
// Skin class "Framework.FileDropper". Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ControlBase/Control.h"

namespace PX {

class LFileDropper : public LControl {
 public:
  LFileDropper(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) {}

  // The base writes the final place; then, after a move, the parent
  // closes the dropper at the next tick.
  void EndDragMove() override;
  // A left press switches to moving with the pointer on both axes, from
  // the press on.
  void OnConditionsChanged(std::uint32_t previous) override;
  void OnMouseMoveHook(const RCPtr<LPointWithModifiersParam>& param) override;
  // Never focusable; shown.
  PXRESULT OnLayout() override;

 private:
  // The pointer moved since the press.
  bool m_moved = false;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LFileDropper, "class PX::LFileDropper");
