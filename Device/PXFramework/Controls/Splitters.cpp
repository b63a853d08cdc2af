/*
 * Turns the drag of a bar into new sizes for the pane it is attached to, within limits worked out
 * from the minimum and maximum lengths of the panes around it. OnConditionsChanged picks the drag
 * mode, BeginDragMove takes the limits and starting values, OnDragMoved resizes the pane and
 * EndDragMove attaches the bar to it again. These steps share m_anchorPane, which stays set until
 * the left-drag condition ends. Outside a drag, OnParentLayoutChanged applies the same limits
 * after a re-layout.
 */
#include "Controls/Splitters.h"

#include <algorithm>

#include "Application/Cursors.h"
#include "Controls/ControlsInternal.h"

namespace PX {

namespace {

// Finite, so that the sums and differences in AdjustDragLimits stay usable, and large enough for a
// real pane limit to win in std::min.
constexpr double kNoLimit = 4503599627370496.0;  // 2^52

// The length a pane's layout records give it on the axis, before its own
// minimum and maximum: what the panes around it leave it.
double RecordLength(const LControl& pane, std::int32_t axis) {
  RectT<double> r;
  if (pane.GetLayout() == nullptr || pane.GetParent() == nullptr ||
      FAILED(ControlLayout::ComputeRect(pane.GetLayout().Get(), pane.GetParent(), {}, {}, {}, r))) {
    return LengthAlong(pane.GetRect(), axis);
  }
  return LengthAlong(r, axis);
}

}  // namespace

LSplitterBase::LSplitterBase(const RCPtr<LControl>& parent, const WString& name, std::int32_t orientation)
    : LControl(parent, name), m_orientation(orientation) {}

PXRESULT LSplitterBase::ReleaseCircularReferences() {
  m_anchorPane = nullptr;
  return LControl::ReleaseCircularReferences();
}

PXRESULT LSplitterBase::Initialize() {
  const PXRESULT result = LControl::Initialize();
  SetCursor(GetUICursor(m_orientation == 0 ? UI_CURSOR_SIZE_NS : UI_CURSOR_SIZE_WE));
  return result;
}

// Null unless the position record on the bar's axis refers to a named control. A bar that names
// itself counts as having no pane, so a drag does not resize the bar.
LControl* LSplitterBase::FindAnchorPane() const {
  const LControl* parent = GetParent();
  if (parent == nullptr || GetLayout() == nullptr) return nullptr;
  LayoutPositionSpec position;
  LayoutSizeSpec size;
  GetLayout()->GetAxis(GetAxis(), position, size);
  if (position.Kind != kPositionToNamed) return nullptr;
  LControl* pane = parent->FindChild(position.Name);
  return pane != this ? pane : nullptr;
}

// Each pane can only narrow the range. minPos may end up above maxPos when the panes' limits
// conflict; AdjustDragLimits and OnParentLayoutChanged both handle that.
void LSplitterBase::ComputeLimits(double bar, LControl* anchor, double paneSize, double& minPos,
                                  double& maxPos) const {
  const std::int32_t axis = GetAxis();
  minPos = 0;
  maxPos = kNoLimit;
  if (anchor != nullptr) {
    const double min = Along(anchor->GetMinSize(), axis);
    const double max = Along(anchor->GetMaxSize(), axis);
    // Bar at 200, pane 200 long, minimum 50, maximum 300: the bar may go back 150, to 50, and
    // forward 100, to 300. A maximum of 0 sets no limit.
    minPos = std::max(minPos, bar - (paneSize - min));
    if (max > 0) maxPos = std::min(maxPos, bar + (max - paneSize));
  }
  LControl* parent = GetParent();
  if (parent == nullptr) return;
  // The panes laid out after the bar that follow it: sized up to it, or
  // (with an anchor pane) placed after it and sized by something else.
  const std::int32_t index = parent->GetChildIndex(this);
  // An index of -1 would start the loop at child 0; the test on index keeps it from running at
  // all.
  for (std::uint32_t i = static_cast<std::uint32_t>(index + 1); index >= 0 && i < parent->GetChildren().GetCount();
       ++i) {
    const RCPtr<LControl> sibling = parent->GetChildren().GetAt(i);
    if (sibling->GetLayout() == nullptr) continue;
    LayoutPositionSpec position;
    LayoutSizeSpec size;
    sibling->GetLayout()->GetAxis(axis, position, size);
    float relative;
    if (size.Kind == kSizeToNamed && size.Name == GetName()) {
      relative = size.Rel;
    } else if (anchor != nullptr && position.Kind == kPositionToNamed && position.Name == GetName() &&
               size.Kind != kSizeToSelf) {
      relative = position.Rel;
    } else {
      continue;
    }
    const double s = RecordLength(*sibling, axis);
    const double min = Along(sibling->GetMinSize(), axis);
    const double max = Along(sibling->GetMaxSize(), axis);
    if (relative != 0) {
      // The sibling shrinks as the bar moves forward.
      maxPos = std::min(maxPos, bar + (s - min));
      if (max > 0) minPos = std::max(minPos, bar - (max - s));
    } else {
      // Here the sibling grows as the bar moves forward, so its minimum limits the way back: with
      // s 150 and min 40, a bar at 200 may go back 110, to 90.
      minPos = std::max(minPos, bar - (s - min));
      if (max > 0) maxPos = std::min(maxPos, bar + (max - s));
    }
  }
}

void LSplitterBase::BeginDragMove() {
  RCPtr<LControl> self(this);
  const std::int32_t axis = GetAxis();
  // Once per drag: a drag taken up again after a re-layout keeps its limits.
  if (m_anchorPane == nullptr && GetLayout() != nullptr) {
    const double bar = Along(GetRect(), axis);
    m_barStart = bar;
    LControl* anchor = FindAnchorPane();
    double paneSize = 0;
    if (anchor != nullptr) {
      m_anchorPane = RCPtr<LControl>(anchor);
      LayoutPositionSpec position;
      LayoutSizeSpec size;
      GetLayout()->GetAxis(axis, position, size);
      m_savedAbsolute = position.Abs;
      m_savedRelative = position.Rel;
      // Placed by its own position while it moves.
      position.Kind = kPositionToClient;
      position.Rel = 0;
      // The record takes over the bar's present position, so changing its kind does not make the
      // bar jump.
      position.Abs = bar;
      SetAxisLayout(axis, position, size);
      LayoutPositionSpec panePosition;
      LayoutSizeSpec paneSizeSpec;
      anchor->GetLayout()->GetAxis(axis, panePosition, paneSizeSpec);
      paneSize = paneSizeSpec.Abs;
      m_paneStartSize = paneSize;
    }
    // Without an anchor pane m_anchorPane stays null, so the limits come from the following panes
    // alone and are taken anew at each call.
    ComputeLimits(bar, m_anchorPane.Get(), paneSize, m_minPos, m_maxPos);
  }
  LControl::BeginDragMove();
}

void LSplitterBase::AdjustDragLimits(RectT<double>& limits) {
  // The pointer's room: the bar's travel moved to where the pointer held it.
  const std::int32_t axis = GetAxis();
  // A bar at 200 pressed at 203 has a grip of 3, so a travel of 50 to 300 becomes 53 to 303 for
  // the pointer. A visible area of 0 to 250 then cuts that to 53 to 250.
  const double grip = Along(GetPressPoint(), axis) - m_barStart;
  double low = m_minPos + grip;
  double high = m_maxPos + grip;
  double& origin = axis == 0 ? limits.x : limits.y;
  double& length = axis == 0 ? limits.width : limits.height;
  // Within the visible area too, unless that leaves no room at all.
  const double areaLow = origin;
  const double areaHigh = origin + length;
  if (std::max(low, areaLow) <= std::min(high, areaHigh)) {
    low = std::max(low, areaLow);
    high = std::min(high, areaHigh);
  }
  origin = low;
  // Crossed limits give length 0, which holds the pointer's range at low instead of passing on a
  // negative length.
  length = std::max(0.0, high - low);
}

void LSplitterBase::OnDragMoved(const RCPtr<LPointWithModifiersParam>& param) {
  (void)param;
  if (m_anchorPane == nullptr || m_anchorPane->GetLayout() == nullptr) return;
  const std::int32_t axis = GetAxis();
  RCPtr<LControl> pane = m_anchorPane;
  LayoutPositionSpec position;
  LayoutSizeSpec size;
  pane->GetLayout()->GetAxis(axis, position, size);
  // Measured from the start of the drag, not from the last move, so errors cannot add up: a bar
  // going from 200 to 230 makes a pane of 200 into 230.
  size.Abs = m_paneStartSize + (Along(GetRect(), axis) - m_barStart);
  pane->SetAxisLayout(axis, position, size);
}

// m_anchorPane is kept here on purpose: while it is set, BeginDragMove treats the next call as the
// same drag and does not take new limits.
void LSplitterBase::EndDragMove() {
  RCPtr<LControl> self(this);
  if (m_anchorPane != nullptr && GetLayout() != nullptr) {
    const std::int32_t axis = GetAxis();
    LayoutPositionSpec position;
    LayoutSizeSpec size;
    GetLayout()->GetAxis(axis, position, size);
    position.Kind = kPositionToNamed;
    position.Name = m_anchorPane->GetName();
    position.Abs = m_savedAbsolute;
    position.Rel = m_savedRelative;
    SetAxisLayout(axis, position, size);
  }
  LControl::EndDragMove();
}

void LSplitterBase::OnConditionsChanged(std::uint32_t previous) {
  const std::uint32_t now = GetConditionsParam()->conditions;
  const std::uint32_t changed = previous ^ now;
  if ((changed & kConditionLeftDrag) != 0) {
    if ((now & kConditionLeftDrag) != 0) {
      SetDragMode(kDragModeMoveScrolling, m_orientation == 0 ? kDragVertical : kDragHorizontal);
    } else {
      // Forgetting the pane lets the next drag take fresh limits and starting values.
      m_anchorPane = nullptr;
    }
  }
  UpdateLooks();
}

void LSplitterBase::UpdateLooks() {
  const std::uint32_t c = GetConditions();
  const bool focused = (c & kConditionHasFocus) != 0;
  const bool over = (c & kConditionHover) != 0;
  std::int32_t look;
  if ((c & kConditionEnabled) == 0) {
    look = 6;
  } else if ((c & kConditionCapture) != 0 && (c & kConditionLeftDrag) != 0) {
    // With the pointer off the bar, a drag shows the hot looks, 1 or 4.
    look = over ? (focused ? 5 : 2) : (focused ? 4 : 1);
  } else if (over && (c & kConditionCapture) == 0) {
    look = focused ? 4 : 1;
  } else {
    look = focused ? 3 : 0;
  }
  SelectLook(look, true);
}

void LSplitterBase::OnParentLayoutChanged(const PointT<LONG>& parentSize) {
  LControl::OnParentLayoutChanged(parentSize);
  // Not while a drag places the bar.
  if ((GetConditions() & kConditionLeftDrag) != 0) return;
  LControl* anchor = FindAnchorPane();
  if (anchor == nullptr || anchor->GetLayout() == nullptr) return;
  RCPtr<LControl> self(this);
  RCPtr<LControl> pane(anchor);
  const std::int32_t axis = GetAxis();
  const double bar = Along(GetRect(), axis);
  LayoutPositionSpec position;
  LayoutSizeSpec size;
  pane->GetLayout()->GetAxis(axis, position, size);
  double low;
  double high;
  ComputeLimits(bar, pane.Get(), size.Abs, low, high);
  // Crossed limits are swapped into a usable range: with low 120 and high 80, a bar at 100 is left
  // alone.
  if (low > high) std::swap(low, high);
  if (bar >= low && bar <= high) return;
  const double nearest = bar < low ? low : high;
  pane->GetLayout()->GetAxis(axis, position, size);
  // The bar follows the pane through its position record, so resizing the pane is what moves it: a
  // bar at 320 with a limit of 300 takes 20 off the pane.
  size.Abs += nearest - bar;
  pane->SetAxisLayout(axis, position, size);
}

}  // namespace PX
