/*
 * Runs a tooltip through its three states on the framework's millisecond clock. Show limits the
 * width and either starts the delay or appears at once, OnTick moves the state on as time passes,
 * and Hide stops the ticks and gives the control to its parent for closing. Placing happens at the
 * moment of appearing, so the pointer's latest position counts. All tooltips share the time of the
 * last hide.
 */
#include "Controls/ToolTip.h"

#include <cmath>

#include "Application/FrameworkApp.h"
#include "Application/RootWindow.h"
#include "Controls/ControlsInternal.h"

namespace PX {

namespace {

constexpr std::uint32_t kShowDelay = 500;    // ms
constexpr std::uint32_t kShowTime = 5000;    // ms
constexpr std::uint32_t kFollowDelay = 50;   // ms after another tooltip went
constexpr double kBelowPointer = 20;         // px

// When a visible tooltip was last hidden; shared by every tooltip.
std::uint32_t g_lastHideTick = 0;

}  // namespace

PXRESULT LToolTip::ApplyCreateParams() {
  SetNotFocusable(true);
  return S_OK;
}

PXRESULT LToolTip::OnLayout() {
  SetVisible(false);
  return S_OK;
}

PXRESULT LToolTip::Show() {
  RCPtr<LControl> self(this);
  if (LRootWindow* root = GetRootWindow(); root != nullptr && GetLayout() != nullptr) {
    // No wider than the window, less a margin.
    LayoutLimitSpec minimum;
    LayoutLimitSpec maximum;
    // Read first so that the minimum goes back unchanged; only the maximum is replaced.
    GetLayout()->GetAxisLimits(0, minimum, maximum);
    maximum.ToControl = false;
    maximum.Abs = std::round(static_cast<double>(root->GetClientRect().width)) - 8;
    SetAxisSizeLimits(0, minimum, maximum);
  }
  // True when a Show is already running and holds the idle request. Asking again would leave one
  // request over, as Hide releases just one.
  const bool wasIdle = m_state != 0;
  m_stateTick = FrameworkMilliseconds();
  // Unsigned subtraction stays right when the tick counter wraps. After a hide at 1000, a Show at
  // 1030 appears at once and one at 1050 waits.
  m_state = m_stateTick - g_lastHideTick < kFollowDelay ? 2 : 1;
  if (m_state == 2) Appear();
  if (!wasIdle) RequestIdle();
  return S_OK;
}

void LToolTip::Appear() {
  Place();
  SetVisible(true);
}

void LToolTip::OnTick() {
  const std::uint32_t now = FrameworkMilliseconds();
  if (m_state == 1 && now - m_stateTick > kShowDelay) {
    m_state = 2;
    m_stateTick = now;
    Appear();
  } else if (m_state == 2 && now - m_stateTick > kShowTime) {
    Hide();
  }
}

PXRESULT LToolTip::Hide() {
  RCPtr<LControl> self(this);
  if (m_state != 0) {
    m_state = 0;
    ReleaseIdle();
  }
  // Only a tooltip that was really on screen sets the time; one cancelled during its delay must
  // not make the next appear at once.
  if (GetLayout() != nullptr && GetLayout()->IsVisible && GetRect().width > 0 && GetRect().height > 0) {
    g_lastHideTick = FrameworkMilliseconds();
  }
  if (LControl* parent = GetParent()) {
    RCPtr<LControl>(parent)->DeferChildClose(self);
  }
  return S_OK;
}

void LToolTip::Place() {
  LRootWindow* root = GetRootWindow();
  LControl* parent = GetParent();
  if (root == nullptr || parent == nullptr || GetLayout() == nullptr) return;
  const PointT<LONG> mouse = root->GetMousePosition();
  const PointT<LONG> rootSize = root->GetClientSize();
  const PointT<double> parentAt = parent->GetRootPosition();
  // Where the parent's scrolled content begins in root coordinates; subtracting it below turns the
  // root position into one relative to the parent.
  const double origin[2] = {std::round(parentAt.x) - std::round(parent->GetScrollOffset().x),
                            std::round(parentAt.y) - std::round(parent->GetScrollOffset().y)};
  const double pointer[2] = {static_cast<double>(mouse.x), static_cast<double>(mouse.y) + kBelowPointer};
  const double size[2] = {std::round(GetRect().width), std::round(GetRect().height)};
  const double limit[2] = {static_cast<double>(rootSize.x), static_cast<double>(rootSize.y)};
  for (std::int32_t axis = 0; axis < 2; ++axis) {
    double p = pointer[axis];
    // The far edge is corrected before the near one, so a tooltip larger than the window starts at
    // 0. At pointer 250, width 80 and limit 300 it moves to 220.
    if (p + size[axis] > limit[axis]) p = limit[axis] - size[axis];
    if (p < 0) p = 0;
    LayoutPositionSpec position;
    LayoutSizeSpec sizeSpec;
    GetLayout()->GetAxis(axis, position, sizeSpec);
    position.Kind = kPositionToParent;
    position.Rel = 0;
    position.Abs = p - origin[axis];
    SetAxisLayout(axis, position, sizeSpec);
  }
}

}  // namespace PX
