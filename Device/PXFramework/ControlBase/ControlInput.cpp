// A control's mouse input: the press with its focus move and capture, the
// drag threshold, the release and the click rule, the mouse notifications
// and the wheel routing.
//
// Called by the root window on the user-interface thread. Notifications go
// out synchronously, so a subscriber may change the tree or drop the
// control: each entry holds the control for its call.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Application/FrameworkApp.h"
#include "Application/RootWindow.h"
#include "ControlBase/Control.h"
#include "ControlBase/ControlNotificationIds.h"

namespace PX {

namespace {

constexpr double kPointLimit = 4503599627370496.0;  // 2^52

constexpr bool IsMouseButton(std::int32_t button) {
  return button == kMouseButtonLeft || button == kMouseButtonMiddle || button == kMouseButtonRight;
}

std::uint32_t NowMilliseconds() { return TheFrameworkApp != nullptr ? TheFrameworkApp->GetTimeMilliseconds() : 0; }

double ClampPoint(double v) { return std::clamp(v, -kPointLimit, kPointLimit); }

// Halves away from zero, saturating at the 32-bit range.
LONG RoundSaturating(double v) {
  const double r = std::round(v);
  if (!(r > INT32_MIN)) return INT32_MIN;
  if (r > INT32_MAX) return INT32_MAX;
  return static_cast<LONG>(r);
}

}  // namespace

PXRESULT LControl::OnMouseEnter() {
  RCPtr<LControl> self(this);
  m_hoverState = true;
  UpdateConditions();
  return S_OK;
}

PXRESULT LControl::OnMouseLeave() {
  RCPtr<LControl> self(this);
  m_hoverState = false;
  UpdateConditions();
  return S_OK;
}

PXRESULT LControl::OnMouseDown(const RCPtr<LMouseButtonParam>& param) {
  if (param == nullptr || !IsMouseButton(param->button)) {
    return E_INVALIDARG;
  }
  RCPtr<LControl> self(this);
  if (!m_captureState) {
    if (!IsUsable()) {
      return 1;
    }
    if (!m_notFocusable && (m_parent == nullptr || m_focusScope || !m_parent->IsNotFocusable(true))) {
      MoveFocus(1);
    } else if (m_parent != nullptr) {
      RCPtr<LControl> parent(m_parent);
      parent->FocusNearestFocusable(this);
    }
  }
  switch (param->button) {
    case kMouseButtonLeft: OnLeftDown(param); break;
    case kMouseButtonMiddle: OnMiddleDown(param); break;
    default: OnRightDown(param); break;
  }
  Notify(LNotification::Create(kNidMouseDown, RCPtr<LRefCountedObject>(param)));
  if (!m_captureState) {
    BeginMouseCapture(param->button, {param->x, param->y});
  }
  return S_OK;
}

PXRESULT LControl::BeginMouseCapture(std::int32_t button, const PointT<LONG>& point) {
  if (!IsUsable() || m_captureState) {
    return 1;
  }
  LRootWindow* root = GetRootWindow();
  if (button != 0) {
    // A capture is only for a button that is held.
    if (root == nullptr || (root->GetMouseButtons() & static_cast<std::uint32_t>(button)) == 0) {
      return 1;
    }
    m_pressPoint = {ClampPoint(point.x) + m_rect.x, ClampPoint(point.y) + m_rect.y};
    m_dragDelta = {0, 0};
  }
  RCPtr<LControl> self(this);
  m_captureState = true;
  m_pressTime = m_previousMoveTime = NowMilliseconds();
  if (root != nullptr) {
    root->SetCaptureControl(self);
  }
  if (IsMouseButton(button)) {
    m_pressedButtons |= static_cast<std::uint32_t>(button);
    if (button == kMouseButtonLeft) {
      // Chosen anew for every drag (normally in OnConditionsChanged).
      m_dragMode = 0;
    }
  }
  UpdateConditions();
  if (m_dragThreshold == 0 && IsMouseButton(button)) {
    m_pressedButtons &= ~static_cast<std::uint32_t>(button);
    m_dragButtons |= static_cast<std::uint32_t>(button);
    UpdateConditions();
    if (button == kMouseButtonLeft && (m_dragButtons & kMouseButtonLeft) != 0 && m_dragMode != 0) {
      DragMoveBy(LPointWithModifiersParam::Create(point, 0));
    }
  }
  return S_OK;
}

PXRESULT LControl::OnMouseMove(const RCPtr<LPointWithModifiersParam>& param) {
  if (param == nullptr) {
    return E_INVALIDARG;
  }
  RCPtr<LControl> self(this);
  m_moveTime = NowMilliseconds();
  if (m_pressedButtons != 0 && !m_movingToPressPoint) {
    const PointT<LONG> press{RoundSaturating(m_pressPoint.x - m_rect.x), RoundSaturating(m_pressPoint.y - m_rect.y)};
    const std::int64_t distance = std::max(std::llabs(std::int64_t{param->x} - press.x),
                                           std::llabs(std::int64_t{param->y} - press.y));
    if (distance >= m_dragThreshold) {
      // Every subscriber sees the drag begin exactly at the press point.
      m_movingToPressPoint = true;
      OnMouseMove(LPointWithModifiersParam::Create(press, param->modifiers));
      m_movingToPressPoint = false;
      const std::uint32_t first = (m_pressedButtons & kMouseButtonLeft) != 0     ? kMouseButtonLeft
                                  : (m_pressedButtons & kMouseButtonMiddle) != 0 ? kMouseButtonMiddle
                                                                                 : kMouseButtonRight;
      if (m_pressedButtons != 0) {
        m_dragButtons |= first;
        m_pressedButtons = 0;
        UpdateConditions();
      }
    }
  }
  OnMouseMoveHook(param);
  Notify(LNotification::Create(kNidMouseMove, RCPtr<LRefCountedObject>(param)));
  if ((m_dragButtons & kMouseButtonLeft) != 0 && m_dragMode != 0) {
    DragMoveBy(param);
  }
  m_previousMoveTime = m_moveTime;
  return S_OK;
}

PXRESULT LControl::OnMouseUp(const RCPtr<LMouseButtonParam>& param) {
  if (param == nullptr || !IsMouseButton(param->button)) {
    return E_INVALIDARG;
  }
  if (!m_captureState && !IsUsable()) {
    return 1;
  }
  RCPtr<LControl> self(this);
  switch (param->button) {
    case kMouseButtonLeft: OnLeftUp(param); break;
    case kMouseButtonMiddle: OnMiddleUp(param); break;
    default: OnRightUp(param); break;
  }
  // Decided on the state before the capture ends: the pointer over the
  // control, and the button pressed, or dragging in no drag mode.
  const std::uint32_t bit = static_cast<std::uint32_t>(param->button);
  const bool click =
      m_hoverState && ((m_pressedButtons & bit) != 0 || ((m_dragButtons & bit) != 0 && m_dragMode == 0));
  if (bit == kMouseButtonLeft) {
    m_releaseTime = NowMilliseconds();
  }
  Notify(LNotification::Create(kNidMouseUp, RCPtr<LRefCountedObject>(param)));
  if (m_captureState && param->buttons == 0) {
    EndMouseCapture();
  }
  if (click && IsEnabled(true)) {
    OnClick(param);
  }
  return S_OK;
}

PXRESULT LControl::EndMouseCapture() {
  if (!m_captureState) {
    return 1;
  }
  RCPtr<LControl> self(this);
  m_captureState = false;
  m_pressedButtons = 0;
  m_dragButtons = 0;
  PXRESULT result = S_OK;
  if (LRootWindow* root = GetRootWindow()) {
    result = root->ReleaseCaptureControl();
  }
  UpdateConditions();
  return result;
}

// ---- Wheel ----
//
// The control under the pointer is asked first; a control that does not
// use the event hands it to its parent while both are clipped to their
// parents; a control that may be drawn outside its parent (or whose parent
// may) hands it to the control beneath it at the pointer instead. Each
// control is asked at most once: a capture control whose clipped child is
// under the pointer would otherwise hand the event back and forth for ever.

PXRESULT LControl::OnMouseWheel(const RCPtr<LMouseWheelParam>& param) { return RouteWheel(param); }

PXRESULT LControl::OnMouseHWheel(const RCPtr<LMouseWheelParam>& param) { return RouteWheel(param); }

PXRESULT LControl::RouteWheel(const RCPtr<LMouseWheelParam>& param) {
  if (param == nullptr) {
    return -1;
  }
  const bool horizontal = param->delta != 0 && param->delta != 1;
  RCPtr<LControl> candidate(this);
  std::vector<RCPtr<LControl>> asked;
  std::vector<RCPtr<LControl>> passed;
  auto wasAsked = [&](const LControl* c) {
    return std::any_of(asked.begin(), asked.end(), [c](const RCPtr<LControl>& a) { return a.Get() == c; });
  };
  for (;;) {
    asked.push_back(candidate);
    const PXRESULT result = horizontal ? candidate->OnHWheel(param) : candidate->OnWheel(param);
    if (result != 1) {
      return result;
    }
    LControl* parent = candidate->m_parent;
    RCPtr<LControl> next;
    if (candidate->ClipsToParent() && (parent == nullptr || parent->ClipsToParent())) {
      next = RCPtr<LControl>(parent);
    } else {
      passed.push_back(candidate);
      LRootWindow* root = GetRootWindow();
      if (root == nullptr) {
        return 1;
      }
      for (const RCPtr<LControl>& c : passed) c->SetHitTestExcluded(true);
      PointT<LONG> local;
      next = root->HitTest({param->x, param->y}, local, true);
      for (const RCPtr<LControl>& c : passed) c->SetHitTestExcluded(false);
    }
    if (next == nullptr || wasAsked(next.Get())) {
      return 1;
    }
    candidate = next;
  }
}

// ---- Drag ----

PXRESULT LControl::SetDragThreshold(std::int32_t pixels) {
  if (pixels < 0) {
    return E_INVALIDARG;
  }
  m_dragThreshold = pixels;
  return S_OK;
}

// Moving (modes 2 and 3) and resizing by edges (modes 4 and 5) within the
// parent's visible area. The drop-target mode (1), the content scrolling
// mode (6 and above), the edge zones and their scroll motions are not built.

void LControl::BeginDragMove() {
  if ((m_dragButtons & kMouseButtonLeft) != 0) {
    m_dragStartSize = {m_rect.width, m_rect.height};
    m_dragStartScroll = m_parent != nullptr ? m_parent->m_scrollOffset : PointT<double>{0, 0};
  }
  if (m_layout != nullptr) {
    m_dragStartLayout[0] = m_layout->XPositionAbs;
    m_dragStartLayout[1] = m_layout->YPositionAbs;
    m_dragStartLayout[2] = m_layout->XSizeAbs;
    m_dragStartLayout[3] = m_layout->YSizeAbs;
  }
}

void LControl::EndDragMove() {}

void LControl::CommitDragDelta() {
  m_pressPoint = {m_pressPoint.x + m_dragDelta.x, m_pressPoint.y + m_dragDelta.y};
  m_dragDelta = {0, 0};
  BeginDragMove();
}

void LControl::DragMoveBy(const RCPtr<LPointWithModifiersParam>& param) {
  if (param == nullptr || m_layout == nullptr) {
    return;
  }
  RCPtr<LControl> self(this);
  m_moveInProgress = true;
  double offset[2] = {ClampPoint(param->x) + m_rect.x - m_pressPoint.x,
                      ClampPoint(param->y) + m_rect.y - m_pressPoint.y};
  if (m_dragMode >= 2 && m_dragMode <= 5 && m_parent != nullptr) {
    // The pointer stays inside the parent's visible area.
    RectT<double> area = m_parent->GetClientSizeRect();
    area.x += m_parent->m_scrollOffset.x;
    area.y += m_parent->m_scrollOffset.y;
    AdjustDragLimits(area);
    double low[2] = {area.x - m_pressPoint.x, area.y - m_pressPoint.y};
    double high[2] = {area.x + area.width - m_pressPoint.x, area.y + area.height - m_pressPoint.y};
    if (m_dragMode >= 4) {
      // A dragged edge never makes the size smaller than 1.
      const double size[2] = {m_dragStartSize.x, m_dragStartSize.y};
      if ((m_dragFlags & kDragRightEdge) != 0) low[0] = std::max(low[0], 1 - size[0]);
      if ((m_dragFlags & kDragLeftEdge) != 0) high[0] = std::min(high[0], size[0] - 1);
      if ((m_dragFlags & kDragBottomEdge) != 0) low[1] = std::max(low[1], 1 - size[1]);
      if ((m_dragFlags & kDragTopEdge) != 0) high[1] = std::min(high[1], size[1] - 1);
    }
    for (int axis = 0; axis < 2; ++axis) offset[axis] = std::max(low[axis], std::min(offset[axis], high[axis]));
    m_dragDelta = {offset[0], offset[1]};
    const PointT<double> scroll = m_parent->m_scrollOffset;
    const double scrolled[2] = {scroll.x - m_dragStartScroll.x, scroll.y - m_dragStartScroll.y};
    for (std::int32_t axis = 0; axis < 2; ++axis) {
      LayoutPositionSpec position;
      LayoutSizeSpec size;
      m_layout->GetAxis(axis, position, size);
      const double docked = position.Docked ? scrolled[axis] : 0;
      const std::int32_t moveBit = axis == 0 ? kDragHorizontal : kDragVertical;
      const std::int32_t nearEdge = axis == 0 ? kDragLeftEdge : kDragTopEdge;
      const std::int32_t farEdge = axis == 0 ? kDragRightEdge : kDragBottomEdge;
      if (m_dragMode <= 3) {
        if ((m_dragFlags & moveBit) == 0) continue;
        position.Abs = m_dragStartLayout[axis] + offset[axis] - docked;
      } else if ((m_dragFlags & farEdge) != 0) {
        size.Abs = m_dragStartLayout[2 + axis] + offset[axis];
      } else if ((m_dragFlags & nearEdge) != 0) {
        position.Abs = m_dragStartLayout[axis] + offset[axis] - docked;
        size.Abs = m_dragStartLayout[2 + axis] - offset[axis];
      } else {
        continue;
      }
      SetAxisLayout(axis, position, size);
    }
  }
  OnDragMoved(param);
  m_moveInProgress = false;
}

}  // namespace PX
