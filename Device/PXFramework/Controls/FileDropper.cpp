#include "Controls/FileDropper.h"

namespace PX {

void LFileDropper::EndDragMove() {
  RCPtr<LControl> self(this);
  LControl::EndDragMove();
  // A press without a move ends the drag that began at the press: the
  // dropper stays.
  if (!m_moved) return;
  m_moved = false;
  if (LControl* parent = GetParent()) RCPtr<LControl>(parent)->DeferChildClose(self);
}

void LFileDropper::OnConditionsChanged(std::uint32_t previous) {
  const std::uint32_t now = GetConditionsParam()->conditions;
  if ((previous & kConditionLeftPressed) == 0 && (now & kConditionLeftPressed) != 0) {
    m_moved = false;
    SetDragMode(kDragModeDrop, kDragHorizontal | kDragVertical);
    SetDragThreshold(0);
  }
}

void LFileDropper::OnMouseMoveHook(const RCPtr<LPointWithModifiersParam>& param) {
  (void)param;
  if ((GetDraggingButtons() & kMouseButtonLeft) != 0) m_moved = true;
}

PXRESULT LFileDropper::OnLayout() {
  SetNotFocusable(true);
  SetVisible(true);
  return S_OK;
}

}  // namespace PX
