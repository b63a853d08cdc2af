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

constexpr double kInputPointLimit = 4503599627370496.0;  // 2^52

constexpr bool IsMouseButton(std::int32_t button) {
  return button == kMouseButtonLeft || button == kMouseButtonMiddle || button == kMouseButtonRight;
}

std::uint32_t AppMilliseconds() { return TheFrameworkApp != nullptr ? TheFrameworkApp->GetTimeMilliseconds() : 0; }

double ClampInputPoint(double v) { return std::clamp(v, -kInputPointLimit, kInputPointLimit); }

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
    m_pressPoint = {ClampInputPoint(point.x) + m_rect.x, ClampInputPoint(point.y) + m_rect.y};
    m_dragDelta = {0, 0};
  }
  RCPtr<LControl> self(this);
  // A press stops a fling; the drag then starts at once.
  bool flingStopped = false;
  for (std::int32_t axis = 0; axis < 2; ++axis) {
    if (IsFling(axis)) {
      CancelMoveAnimation(axis);
      flingStopped = true;
    }
  }
  m_captureState = true;
  m_pressTime = m_previousMoveTime = AppMilliseconds();
  m_dragVelocity[0] = m_dragVelocity[1] = 0;
  if (root != nullptr) {
    root->SetCaptureControl(self);
  }
  if (IsMouseButton(button)) {
    m_pressedButtons |= static_cast<std::uint32_t>(button);
    if (button == kMouseButtonLeft) {
      // Chosen anew for every drag (normally in OnConditionsChanged).
      m_dragMode = kDragModeNone;
    }
  }
  UpdateConditions();
  if (IsMouseButton(button) && (m_dragThreshold == 0 || (flingStopped && button == kMouseButtonLeft))) {
    m_pressedButtons &= ~static_cast<std::uint32_t>(button);
    m_dragButtons |= static_cast<std::uint32_t>(button);
    UpdateConditions();
    if (button == kMouseButtonLeft && (m_dragButtons & kMouseButtonLeft) != 0 && m_dragMode != kDragModeNone) {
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
  m_moveTime = AppMilliseconds();
  if (m_pressedButtons != 0 && !m_movingToPressPoint) {
    const PointT<LONG> press{RoundSaturating(m_pressPoint.x - m_rect.x), RoundSaturating(m_pressPoint.y - m_rect.y)};
    const std::int64_t distance = std::max(std::llabs(std::int64_t{param->x} - press.x),
                                           std::llabs(std::int64_t{param->y} - press.y));
    if (distance >= m_dragThreshold) {
      // Every subscriber sees the drag begin exactly at the press point.
      // It is no move of the pointer: the time of the one before stays, so
      // that the first step of the drag measures its speed from there.
      const std::uint32_t previousMoveTime = m_previousMoveTime;
      m_movingToPressPoint = true;
      OnMouseMove(LPointWithModifiersParam::Create(press, param->modifiers));
      m_movingToPressPoint = false;
      m_previousMoveTime = previousMoveTime;
      m_moveTime = AppMilliseconds();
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
  if ((m_dragButtons & kMouseButtonLeft) != 0 && m_dragMode != kDragModeNone) {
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
      m_hoverState && ((m_pressedButtons & bit) != 0 || ((m_dragButtons & bit) != 0 && m_dragMode == kDragModeNone));
  if (bit == kMouseButtonLeft) {
    const std::uint32_t now = AppMilliseconds();
    if ((m_dragButtons & kMouseButtonLeft) != 0 && m_dragMode == kDragModeScrollContent && now - m_previousMoveTime < 100) {
      // Let go while moving: the content flies on.
      RectT<double> range;
      GetScrollRange(range, this);
      const double upper[2] = {range.width, range.height};
      const std::int32_t axisFlags[2] = {kDragHorizontal, kDragVertical};
      for (std::int32_t axis = 0; axis < 2; ++axis) {
        if ((m_dragFlags & axisFlags[axis]) == 0 || std::fabs(m_dragVelocity[axis]) < 1000) continue;
        StartMoveAnimation(axis, m_dragVelocity[axis], upper[axis], 0, nullptr);
        m_motions[axis].fling = true;
      }
    }
    m_releaseTime = now;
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

}  // namespace PX
