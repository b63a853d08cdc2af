/*
 * Chooses a row's look from its state and keeps the screen in step with it. A change of value,
 * conditions, blankness or alternate flag ends in UpdateLook, which asks GetStateLookIndex for the
 * index and repaints. The same class decides whether the text is clipped, so that the tooltip can
 * give it whole. In drop-down mode it passes the capture to its parent.
 */
#include "Controls/ListBoxItem.h"

#include <cmath>

#include "Application/FrameworkApp.h"
#include "ControlBase/FontText.h"
#include "ControlBase/Look.h"

namespace PX {

namespace {

// Looks by state row (normal, hovered, pressed) and column (unselected,
// unselected alternate, selected, selected alternate).
constexpr std::int32_t kStateLooks[3][4] = {{0, 3, 7, 10}, {1, 4, 8, 11}, {2, 5, 9, 12}};
constexpr std::int32_t kBlankLook = 13;
constexpr std::int32_t kDisabledLook = 6;
constexpr std::int32_t kDisabledSelectedLook = 13;

}  // namespace

std::int32_t LListBoxItem::GetStateLookIndex() const {
  // Blank wins over disabled, and disabled over hover and press, so these tests must stay in this
  // order.
  if (m_blank) return kBlankLook;
  const bool selected = GetValue() >= 0.5;
  if (!IsEnabled(true)) return selected ? kDisabledSelectedLook : kDisabledLook;
  const std::uint32_t conditions = GetConditions();
  const bool hovered = (conditions & kConditionHoverShown) != 0;
  const bool captured = (conditions & kConditionCapture) != 0;
  const bool pressed = captured && (conditions & kConditionLeftDrag) != 0;
  std::int32_t row = 0;
  // A press whose pointer has left the row shows the hovered looks. A capture without a left drag
  // shows the normal ones even under the pointer.
  if (pressed) {
    row = hovered ? 2 : 1;
  } else if (hovered && !captured) {
    row = 1;
  }
  // A hovered, selected, alternate row takes row 1, column 2 + 1 = 3, which is look 11.
  return kStateLooks[row][(selected ? 2 : 0) + (m_alternate ? 1 : 0)];
}

PXRESULT LListBoxItem::UpdateLook() {
  SelectLook(GetStateLookIndex(), true);
  InvalidateWhole();
  return S_OK;
}

void LListBoxItem::SetBlank(bool blank) {
  if (blank == m_blank) return;
  // The flag is stored before UpdateLook because GetStateLookIndex reads it.
  m_blank = blank;
  if (blank) SetText(WString());
  UpdateLook();
}

void LListBoxItem::SetAlternate(bool alternate) {
  if (alternate == m_alternate) return;
  m_alternate = alternate;
  UpdateLook();
}

void LListBoxItem::OnConditionsChanged(std::uint32_t previous) {
  (void)previous;
  UpdateLook();
}

PXRESULT LListBoxItem::OnLayout() {
  SetNotFocusable(true);
  return S_OK;
}

bool IsTextClippedIn(const LControl& control) {
  const std::int32_t active = control.GetActiveLookIndex();
  LLook* look = active >= 0 ? control.GetLook(active) : nullptr;
  if (look == nullptr) return false;
  const RCPtr<LFontText>& block = look->GetTextBlock();
  if (block == nullptr) return !control.GetText().IsEmpty();
  // The first line as the application measures it.
  WString first = control.GetText();
  const std::int32_t end = first.Find(WString(u"\n"));
  if (end >= 0) first = first.Left(end);
  RCPtr<LMeasurementRenderer> renderer =
      TheFrameworkApp != nullptr ? TheFrameworkApp->GetMeasurementRenderer() : RCPtr<LMeasurementRenderer>();
  const double width = renderer != nullptr ? renderer->MeasureText(first, control.GetFont()).width
                                           : static_cast<double>(block->GetTextWidth());
  // Rounding up makes a text of 100.2 pixels count as 101, clipped in an area of 100; exactly 100
  // still fits.
  return std::ceil(width) > block->GetAreaWidth();
}

void LListBoxItem::GetToolTipText(WString& out) const {
  if (IsTextClipped()) {
    out = GetText();
    return;
  }
  LControl::GetToolTipText(out);
}

PXRESULT LListBoxItem::BeginMouseCapture(std::int32_t button, const PointT<LONG>& point) {
  LControl* parent = GetParent();
  if (!m_dropDownMode || parent == nullptr) return LControl::BeginMouseCapture(button, point);
  const PointT<double> there = parent->MapPointFrom(*this, {static_cast<double>(point.x), static_cast<double>(point.y)});
  RCPtr<LControl> hold(parent);
  // With the capture on the list, the following moves and the release reach its own mouse
  // handlers.
  return hold->BeginMouseCapture(button, {static_cast<LONG>(std::lround(there.x)), static_cast<LONG>(std::lround(there.y))});
}

}  // namespace PX
