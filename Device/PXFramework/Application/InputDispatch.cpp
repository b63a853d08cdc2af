// The root window's input dispatch: each key, button, move and wheel event
// of the native window goes to exactly one control of the tree through its
// UITarget entries (the wheel may then be offered to the focus control).
//
// Pointer events reach only the active window: without a native window, or
// with one that is not active, they are dropped at once, before anything
// else (a button event's own move included). Keys are not gated: the native
// window only receives keys while it has the focus.
//
// Pointer payloads come from their classes' pools, so a move allocates
// nothing once the pools are warm.
//
// Called by the native window on the user-interface thread. A control may
// change the capture, the hover or the focus while it handles an event, or
// drop out of the tree: each target is held for its call.
#include <cmath>

#include "Application/RootWindow.h"

namespace PX {

namespace {

constexpr bool IsMouseButton(std::int32_t button) {
  return button == kMouseButtonLeft || button == kMouseButtonMiddle || button == kMouseButtonRight;
}

// Wheel directions 0 and 1 turn the vertical wheel, 2 and 3 the horizontal.
constexpr bool IsVerticalWheel(std::int32_t direction) { return direction == 0 || direction == 1; }

// A client point in the coordinates of a control (the capture control),
// its root position rounded to whole pixels.
PointT<LONG> ToControl(const LControl& control, const PointT<LONG>& point) {
  const PointT<double> origin = control.GetRootPosition();
  return {point.x - static_cast<LONG>(std::lround(origin.x)), point.y - static_cast<LONG>(std::lround(origin.y))};
}

}  // namespace

void LRootWindow::DispatchKey(const RCPtr<LKeyParam>& key) {
  if (key == nullptr) {
    return;
  }
  if (RCPtr<LControl> owner = m_toolTipOwner) {
    owner->ShowToolTip(false);
  }
  if (RCPtr<LControl> focus = m_focus) {
    focus->OnKeyDown(key);
  }
}

void LRootWindow::DispatchMouseButton(std::int32_t kind, std::int32_t button, std::uint32_t modifiers,
                                      const PointT<LONG>& point) {
  if (m_osWindow == nullptr || !m_osWindow->IsActive()) {
    return;
  }
  const PointT<LONG> position = GetMousePosition();
  if (point.x != position.x || point.y != position.y) {
    // Hover and capture see the new position before the button.
    DispatchMouseMove(point, modifiers);
  }
  if (RCPtr<LControl> owner = m_toolTipOwner) {
    owner->ShowToolTip(false);
  }

  if (kind == kMousePress || kind == kMouseDoubleClick) {
    RCPtr<LControl> target;
    PointT<LONG> local{0, 0};
    if (m_capture != nullptr) {
      target = m_capture;
      local = ToControl(*target, point);
    } else {
      target = HitTest(point, local, true);
    }
    if (target == nullptr || !IsMouseButton(button)) {
      return;
    }
    const std::int32_t buttons = static_cast<std::int32_t>(GetMouseButtons());
    RCPtr<LMouseButtonParam> param =
        LMouseButtonParam::Create(button, local, modifiers, kind == kMouseDoubleClick ? 1 : 0, buttons);
    if (kind == kMouseDoubleClick) {
      m_doubleClickButtons |= static_cast<std::uint32_t>(button);
    } else {
      m_doubleClickButtons &= ~static_cast<std::uint32_t>(button);
    }
    target->OnMouseDown(param);
    return;
  }

  if (kind == kMouseRelease) {
    // Only the capture control hears releases.
    RCPtr<LControl> capture = m_capture;
    if (capture == nullptr || !IsMouseButton(button)) {
      return;
    }
    const std::uint32_t bit = static_cast<std::uint32_t>(button);
    const std::int32_t doubleClick = (m_doubleClickButtons & bit) != 0 ? 1 : 0;
    m_doubleClickButtons &= ~bit;
    const std::int32_t buttons = static_cast<std::int32_t>(GetMouseButtons());
    capture->OnMouseUp(LMouseButtonParam::Create(button, ToControl(*capture, point), modifiers, doubleClick, buttons));
  }
}

void LRootWindow::DispatchMouseMove(const PointT<LONG>& point, std::uint32_t modifiers) {
  if (m_osWindow == nullptr || !m_osWindow->IsActive()) {
    return;
  }
  PointT<LONG> local{0, 0};
  if (RCPtr<LControl> capture = m_capture) {
    // Only keeps the hover current: on the capture control, or none.
    HitTest(point, local, true);
    capture->OnMouseMove(LPointWithModifiersParam::Create(ToControl(*capture, point), modifiers));
    return;
  }
  RCPtr<LControl> target = HitTest(point, local, true);
  if (target != nullptr) {
    target->OnMouseMove(LPointWithModifiersParam::Create(local, modifiers));
  }
}

void LRootWindow::DispatchMouseWheel(const PointT<LONG>& point, std::uint32_t modifiers, std::int32_t direction) {
  if (m_osWindow == nullptr || !m_osWindow->IsActive()) {
    return;
  }
  if (RCPtr<LControl> owner = m_toolTipOwner) {
    owner->ShowToolTip(false);
  }
  RCPtr<LControl> target = m_capture;
  if (target == nullptr) {
    PointT<LONG> local{0, 0};
    target = HitTest(point, local, true);
  }
  if (target == nullptr) {
    return;
  }
  // The wheel carries root-window coordinates: the controls' wheel routing
  // hit-tests again on its way up.
  RCPtr<LMouseWheelParam> param = LMouseWheelParam::Create(point, modifiers, direction);
  const bool vertical = IsVerticalWheel(direction);
  if ((vertical ? target->OnMouseWheel(param) : target->OnMouseHWheel(param)) != 1) {
    return;
  }
  // Not handled: the focus control is offered the same event (once: not
  // again when it is the target); its answer is not used.
  RCPtr<LControl> focus = m_focus;
  if (focus != nullptr && focus.Get() != target.Get()) {
    if (vertical) {
      focus->OnMouseWheel(param);
    } else {
      focus->OnMouseHWheel(param);
    }
  }
}

}  // namespace PX
