// A control dragged with the left button in a drag mode: moved onto a drop
// target (1), moved within its parent's visible area (2, 3), resized by its
// edges (4, 5), or scrolling its own content with the pointer (6 and up),
// with the edge zones that scroll the parent (3, 5) or the drop target (1)
// while the pointer stays near their edges; and the scroll motions that the
// idle ticks drive (edge scrolling and the fling of mode 6).
//
// User-interface thread only. Each entry holds the control for its call: a
// drop target or a motion's reference may change the tree.
#include <algorithm>
#include <cmath>
#include <limits>

#include "Application/Cursors.h"
#include "Application/FrameworkApp.h"
#include "Application/RootWindow.h"
#include "ControlBase/Control.h"

namespace PX {

namespace {

constexpr double kPointLimit = 4503599627370496.0;  // 2^52
constexpr double kEdgeZone = 30.0;                  // px
constexpr double kEdgeSpeed = 15.0;                 // px/s per px of depth
constexpr double kUnlimited = std::numeric_limits<double>::infinity();

double ClampPoint(double v) { return std::clamp(v, -kPointLimit, kPointLimit); }

double NowSeconds() { return TheFrameworkApp != nullptr ? TheFrameworkApp->GetTime() : 0; }
std::uint32_t NowMilliseconds() { return TheFrameworkApp != nullptr ? TheFrameworkApp->GetTimeMilliseconds() : 0; }

// Halves away from zero.
double RoundAway(double v) { return std::round(v); }

// The drag flags that move an axis.
constexpr std::int32_t kAxisFlags[2] = {LControl::kDragHorizontal | LControl::kDragRightEdge | LControl::kDragLeftEdge,
                                        LControl::kDragVertical | LControl::kDragTopEdge | LControl::kDragBottomEdge};

}  // namespace

// Where the pointer is against the edges of a visible area, per axis:
// zone -1 near edge, 1 far edge, 0 neither, with its depth in pixels.
// Outside the unnamed namespace: a drag step (LControl::DragStep) holds one.
struct DragEdgeZones {
  std::int32_t zone[2] = {0, 0};
  double depth[2] = {0, 0};
};

namespace {

// pointer, client: the pointer and the visible area in the same
// coordinates; allowed: the area the pointer may move in there; offset,
// low, high: the drag offset and its limits.
void FindEdgeZone(DragEdgeZones& out, std::int32_t axis, double pointer, double clientNear, double clientFar,
                  double allowedNear, double allowedFar, double offset, double low, double high) {
  if (pointer >= (clientNear + clientFar) / 2) {
    const double zone = std::clamp(kEdgeZone - (clientFar - allowedFar), 0.0, kEdgeZone);
    if (offset >= high - zone) {
      out.zone[axis] = 1;
      out.depth[axis] = offset - (high - zone);
    }
  } else {
    const double zone = std::clamp(kEdgeZone - (allowedNear - clientNear), 0.0, kEdgeZone);
    if (offset <= low + zone) {
      out.zone[axis] = -1;
      out.depth[axis] = low + zone - offset;
    }
  }
}

}  // namespace

// ---- Start and end ----

void LControl::BeginDragMove() {
  const PointT<double> scroll = m_parent != nullptr ? m_parent->m_scrollOffset : PointT<double>{0, 0};
  if ((m_dragButtons & kMouseButtonLeft) != 0) TakeDragStartSize();
  if (m_dragMode == kDragModeDrop && m_layout != nullptr && m_parent != nullptr) {
    RCPtr<LControl> self(this);
    m_dropTarget = nullptr;
    // Drawn anywhere over the parent while it is dragged, and placed in
    // the parent's visible area rather than its content.
    m_dragWasUnclipped = !ClipsToParent();
    SetClipToParent(false);
    const double position[2] = {m_rect.x, m_rect.y};
    const double scrolled[2] = {scroll.x, scroll.y};
    for (std::int32_t axis = 0; axis < 2; ++axis) {
      LayoutPositionSpec spec;
      LayoutSizeSpec size;
      m_layout->GetAxis(axis, spec, size);
      m_dragWasDocked[axis] = spec.Docked;
      if (!spec.Docked) {
        spec.Docked = true;
        spec.Anchor = 0;
        spec.Rel = 0;
        spec.Abs = position[axis] - scrolled[axis];
        SetAxisLayout(axis, spec, size);
      }
    }
  }
  TakeDragStartLayout();
}

void LControl::TakeDragStartSize() {
  m_dragStartSize = {m_rect.width, m_rect.height};
  m_dragStartScroll = m_parent != nullptr ? m_parent->m_scrollOffset : PointT<double>{0, 0};
}

void LControl::TakeDragStartLayout() {
  if (m_layout == nullptr) return;
  m_dragStartLayout[0] = m_layout->XPositionAbs;
  m_dragStartLayout[1] = m_layout->YPositionAbs;
  m_dragStartLayout[2] = m_layout->XSizeAbs;
  m_dragStartLayout[3] = m_layout->YSizeAbs;
}

void LControl::EndDragMove() {
  RCPtr<LControl> self(this);
  if (m_dragMode != kDragModeDrop || m_parent == nullptr) {
    if (m_parent != nullptr) {
      RCPtr<LControl> parent(m_parent);
      parent->CancelMoveAnimation(0);
      parent->CancelMoveAnimation(1);
    }
    return;
  }
  if (LRootWindow* root = GetRootWindow()) root->SetCursor(GetUICursor(UI_CURSOR_ARROW));
  if (!m_dragWasUnclipped) SetClipToParent(true);
  if (m_layout != nullptr) {
    const PointT<double> scroll = m_parent != nullptr ? m_parent->m_scrollOffset : PointT<double>{0, 0};
    const double scrolled[2] = {scroll.x, scroll.y};
    for (std::int32_t axis = 0; axis < 2; ++axis) {
      if (m_dragWasDocked[axis]) continue;
      LayoutPositionSpec spec;
      LayoutSizeSpec size;
      m_layout->GetAxis(axis, spec, size);
      spec.Docked = false;
      spec.Abs += scrolled[axis];
      SetAxisLayout(axis, spec, size);
    }
  }
  if (m_dropTarget != nullptr) {
    const RCPtr<LControl> target = m_dropTarget;
    target->CancelMoveAnimation(0);
    target->CancelMoveAnimation(1);
    target->OnDrop(this);
    target->OnDragLeave(this);
    m_dropTarget = nullptr;
  }
}

void LControl::CommitDragDelta() {
  m_pressPoint = {m_pressPoint.x + m_dragDelta.x, m_pressPoint.y + m_dragDelta.y};
  m_dragDelta = {0, 0};
  // A new start for the offsets only: the drag itself goes on as it began
  // (a dropped control stays unclipped and docked until it is let go, and
  // is given back its own setting then).
  TakeDragStartSize();
  TakeDragStartLayout();
}

// ---- Drop targets ----

void LControl::FindDropTarget(RCPtr<LControl>& out, LControl* dragged, const PointT<double>& point) {
  out = nullptr;
  LRootWindow* root = GetRootWindow();
  RCPtr<LControl> candidate(this);
  std::vector<RCPtr<LControl>> excluded;
  // Each control is looked at once: beneath a clipped child lies its parent
  // again.
  std::vector<const LControl*> seen;
  while (candidate != nullptr) {
    if (std::find(seen.begin(), seen.end(), candidate.Get()) != seen.end()) return;
    seen.push_back(candidate.Get());
    if (candidate->CanAcceptDrop(dragged)) {
      out = candidate;
      return;
    }
    if (candidate->ClipsToParent()) {
      candidate = RCPtr<LControl>(candidate->m_parent);
      continue;
    }
    if (root == nullptr) return;
    excluded.push_back(candidate);
    if (dragged != nullptr) dragged->SetHitTestExcluded(true);
    for (const RCPtr<LControl>& c : excluded) c->SetHitTestExcluded(true);
    PointT<LONG> local;
    candidate = root->HitTest({static_cast<LONG>(RoundAway(point.x)), static_cast<LONG>(RoundAway(point.y))}, local,
                              false);
    if (dragged != nullptr) dragged->SetHitTestExcluded(false);
    for (const RCPtr<LControl>& c : excluded) c->SetHitTestExcluded(false);
  }
}

// ---- One drag step ----

// One drag step's offset of the pointer from the press point (parent
// content coordinates) and the limits it is held in, per axis, with the
// edge zones the pointer is in.
struct LControl::DragStep {
  double offset[2] = {0, 0};
  double low[2] = {-kUnlimited, -kUnlimited};
  double high[2] = {kUnlimited, kUnlimited};
  DragEdgeZones zones;
};

void LControl::DragMoveBy(const RCPtr<LPointWithModifiersParam>& param) {
  // Moving and resizing place a control in its parent: a top-level
  // control (the window's content) is not dragged about.
  if (param == nullptr || m_layout == nullptr || (m_parent == nullptr && m_dragMode >= kDragModeDrop && m_dragMode <= kDragModeResizeScrolling)) {
    return;
  }
  RCPtr<LControl> self(this);
  m_moveInProgress = true;
  const PointT<double> pointer{ClampPoint(param->x), ClampPoint(param->y)};
  // Where the pointer is in the window, before the control moves.
  const PointT<double> rootPosition = GetRootPosition();
  const PointT<double> atRoot{rootPosition.x + pointer.x, rootPosition.y + pointer.y};
  DragStep step;
  step.offset[0] = pointer.x + m_rect.x - m_pressPoint.x;
  step.offset[1] = pointer.y + m_rect.y - m_pressPoint.y;
  const RCPtr<LControl> parent(m_parent);

  if (m_dragMode != kDragModeDrop && parent != nullptr) LimitDragToParent(step, pointer, *parent);
  if (m_dragMode == kDragModeResize || m_dragMode == kDragModeResizeScrolling) LimitDraggedEdges(step);
  if (m_dragMode < kDragModeScrollContent) ClampDragOffset(step);

  if (m_dragMode >= kDragModeDrop && m_dragMode <= kDragModeResizeScrolling) {
    MoveLayoutByDrag(step, parent.Get());
  } else if (m_dragMode >= kDragModeScrollContent) {
    ScrollContentByDrag(step, parent.Get());
  }

  RCPtr<LControl> scrollTarget = parent;
  if (m_dragMode == kDragModeDrop) {
    const RCPtr<LControl> target = TrackDropTarget(step, atRoot);
    if (target != nullptr) scrollTarget = target;
  }
  if (scrollTarget != nullptr) ScrollAtDragEdges(*scrollTarget, step);

  OnDragMoved(param);
  m_moveInProgress = false;
}

void LControl::LimitDragToParent(DragStep& step, const PointT<double>& pointer, LControl& parent) {
  // The pointer stays inside the parent's visible area.
  const PointT<double> scroll = parent.m_scrollOffset;
  const RectT<double> client = parent.GetClientSizeRect();
  RectT<double> area{client.x + scroll.x, client.y + scroll.y, client.width, client.height};
  AdjustDragLimits(area);
  step.low[0] = area.x - m_pressPoint.x, step.high[0] = area.x + area.width - m_pressPoint.x;
  step.low[1] = area.y - m_pressPoint.y, step.high[1] = area.y + area.height - m_pressPoint.y;
  if (m_dragMode != kDragModeMoveScrolling && m_dragMode != kDragModeResizeScrolling) return;
  // The pointer in the parent's content coordinates.
  const double at[2] = {pointer.x + m_rect.x, pointer.y + m_rect.y};
  const double clientNear[2] = {client.x + scroll.x, client.y + scroll.y};
  const double clientFar[2] = {clientNear[0] + client.width, clientNear[1] + client.height};
  const double allowedNear[2] = {area.x, area.y};
  const double allowedFar[2] = {area.x + area.width, area.y + area.height};
  for (std::int32_t axis = 0; axis < 2; ++axis) {
    if ((m_dragFlags & kAxisFlags[axis]) == 0) continue;
    FindEdgeZone(step.zones, axis, at[axis], clientNear[axis], clientFar[axis], allowedNear[axis], allowedFar[axis],
                 step.offset[axis], step.low[axis], step.high[axis]);
  }
}

void LControl::LimitDraggedEdges(DragStep& step) const {
  // A dragged edge never makes the size smaller than 1 (a top-level
  // control, which has no area to stay in, too).
  const double size[2] = {m_dragStartSize.x, m_dragStartSize.y};
  if ((m_dragFlags & kDragRightEdge) != 0) step.low[0] = std::max(step.low[0], 1 - size[0]);
  if ((m_dragFlags & kDragLeftEdge) != 0) step.high[0] = std::min(step.high[0], size[0] - 1);
  if ((m_dragFlags & kDragBottomEdge) != 0) step.low[1] = std::max(step.low[1], 1 - size[1]);
  if ((m_dragFlags & kDragTopEdge) != 0) step.high[1] = std::min(step.high[1], size[1] - 1);
}

void LControl::ClampDragOffset(DragStep& step) {
  // The offset kept in its limits; an axis pushed past one scrolls no edge.
  for (std::int32_t axis = 0; axis < 2; ++axis) {
    const double clamped = std::max(step.low[axis], std::min(step.offset[axis], step.high[axis]));
    if (clamped != step.offset[axis]) step.zones.zone[axis] = 0;
    step.offset[axis] = clamped;
  }
  m_dragDelta = {step.offset[0], step.offset[1]};
}

void LControl::MoveLayoutByDrag(const DragStep& step, const LControl* parent) {
  // Positions and sizes from those at the start of the drag; a docked
  // position (placed in the parent's visible area) takes off what the
  // parent has scrolled since.
  const PointT<double> scroll = parent != nullptr ? parent->m_scrollOffset : PointT<double>{0, 0};
  const double scrolled[2] = {scroll.x - m_dragStartScroll.x, scroll.y - m_dragStartScroll.y};
  for (std::int32_t axis = 0; axis < 2; ++axis) {
    LayoutPositionSpec position;
    LayoutSizeSpec size;
    m_layout->GetAxis(axis, position, size);
    const double docked = position.Docked ? scrolled[axis] : 0;
    const std::int32_t moveBit = axis == 0 ? kDragHorizontal : kDragVertical;
    const std::int32_t nearEdge = axis == 0 ? kDragLeftEdge : kDragTopEdge;
    const std::int32_t farEdge = axis == 0 ? kDragRightEdge : kDragBottomEdge;
    if (m_dragMode <= kDragModeMoveScrolling) {
      if ((m_dragFlags & moveBit) == 0) continue;
      position.Abs = m_dragStartLayout[axis] + step.offset[axis] - docked;
    } else if ((m_dragFlags & farEdge) != 0) {
      size.Abs = m_dragStartLayout[2 + axis] + step.offset[axis];
    } else if ((m_dragFlags & nearEdge) != 0) {
      position.Abs = m_dragStartLayout[axis] + step.offset[axis] - docked;
      size.Abs = m_dragStartLayout[2 + axis] - step.offset[axis];
    } else {
      continue;
    }
    SetAxisLayout(axis, position, size);
  }
}

void LControl::ScrollContentByDrag(const DragStep& step, LControl* parent) {
  // The content follows the pointer; the velocity feeds the fling.
  const double seconds = static_cast<double>(static_cast<std::uint32_t>(m_moveTime - m_previousMoveTime)) / 1000.0;
  if (seconds <= 0) return;
  RectT<double> range;
  if (parent != nullptr) {
    parent->GetScrollRange(range, this);
  } else {
    GetScrollRange(range, this);
  }
  const double pending[2] = {m_dragDelta.x, m_dragDelta.y};
  PointT<double> scroll = m_scrollOffset;
  double* scrollAxis[2] = {&scroll.x, &scroll.y};
  const double rangeNear[2] = {range.x, range.y};
  const double rangeFar[2] = {range.x + range.width, range.y + range.height};
  bool moved = false;
  for (std::int32_t axis = 0; axis < 2; ++axis) {
    const double movement = pending[axis] - step.offset[axis];
    double velocity = movement / seconds;
    if (m_dragVelocity[axis] != 0 && seconds < 0.2) velocity = (velocity + m_dragVelocity[axis]) / 2;
    m_dragVelocity[axis] = velocity;
    if ((m_dragFlags & (axis == 0 ? kDragHorizontal : kDragVertical)) != 0 && movement != 0) {
      *scrollAxis[axis] = std::max(rangeNear[axis], std::min(*scrollAxis[axis] + movement, rangeFar[axis]));
      moved = true;
    }
  }
  if (moved) SetScrollOffset(scroll);
  m_dragDelta = {step.offset[0], step.offset[1]};
}

RCPtr<LControl> LControl::TrackDropTarget(DragStep& step, const PointT<double>& at) {
  LRootWindow* root = GetRootWindow();
  if (root == nullptr) return nullptr;
  // The control under the pointer, this one left out, and the drop target
  // it leads to.
  SetHitTestExcluded(true);
  PointT<LONG> local;
  const RCPtr<LControl> under =
      root->HitTest({static_cast<LONG>(RoundAway(at.x)), static_cast<LONG>(RoundAway(at.y))}, local, false);
  SetHitTestExcluded(false);
  RCPtr<LControl> target;
  if (under != nullptr) under->FindDropTarget(target, this, at);
  if (target != m_dropTarget) {
    if (m_dropTarget != nullptr) {
      const RCPtr<LControl> old = m_dropTarget;
      old->CancelMoveAnimation(0);
      old->CancelMoveAnimation(1);
      old->OnDragLeave(this);
    }
    m_dropTarget = target;
    if (target != nullptr) {
      root->SetCursor(GetUICursor(UI_CURSOR_DROP_MOVE));
      target->OnDragEnter(this);
    }
  }
  if (target == nullptr) {
    root->SetCursor(GetUICursor(UI_CURSOR_NO_DROP));
    return nullptr;
  }
  const PointT<double> targetAt = target->GetRootPosition();
  const PointT<double> mapped{at.x - std::round(targetAt.x), at.y - std::round(targetAt.y)};
  target->OnDragOver(this, mapped);
  if (target->CanDragScroll(this)) {
    // The edges of the target's client area, in its own coordinates.
    const RectT<double> client = target->GetClientRect(-1);
    const double atTarget[2] = {mapped.x, mapped.y};
    const double clientNear[2] = {client.x, client.y};
    const double clientFar[2] = {client.x + client.width, client.y + client.height};
    for (std::int32_t axis = 0; axis < 2; ++axis) {
      if ((m_dragFlags & kAxisFlags[axis]) == 0) continue;
      FindEdgeZone(step.zones, axis, atTarget[axis], clientNear[axis], clientFar[axis], clientNear[axis],
                   clientFar[axis], atTarget[axis], clientNear[axis], clientFar[axis]);
    }
  }
  return target;
}

void LControl::ScrollAtDragEdges(LControl& target, const DragStep& step) {
  // Edge scrolling of the parent (or the drop target) while the pointer
  // stays in a zone, faster the deeper it is.
  const DragEdgeZones& zones = step.zones;
  if (zones.zone[0] == 0 && zones.zone[1] == 0) {
    target.CancelMoveAnimation(0);
    target.CancelMoveAnimation(1);
    return;
  }
  RectT<double> range;
  target.GetScrollRange(range, this);
  const double rangeNear[2] = {range.x, range.y};
  const double rangeFar[2] = {range.x + range.width, range.y + range.height};
  const RCPtr<LControl> self(this);
  for (std::int32_t axis = 0; axis < 2; ++axis) {
    if (zones.zone[axis] == 0) {
      target.CancelMoveAnimation(axis);
      continue;
    }
    const double speed = (zones.depth[axis] + 1) * kEdgeSpeed;
    target.StartMoveAnimation(axis, zones.zone[axis] < 0 ? -speed : speed, rangeFar[axis], rangeNear[axis], self);
  }
}

// ---- Scroll motions ----

PXRESULT LControl::StartMoveAnimation(std::int32_t axis, double velocity, double upper, double lower,
                                      const RCPtr<LControl>& reference) {
  if (axis != 0 && axis != 1) return E_INVALIDARG;
  MoveAnimation& motion = m_motions[axis];
  motion.velocity = velocity;
  motion.upper = upper;
  motion.lower = lower;
  motion.reference = reference;
  if (!motion.active) {
    motion.active = true;
    motion.lastTick = NowSeconds();
    RequestIdle();
  }
  return S_OK;
}

PXRESULT LControl::CancelMoveAnimation(std::int32_t axis) {
  if (axis != 0 && axis != 1) return E_INVALIDARG;
  MoveAnimation& motion = m_motions[axis];
  motion.reference = nullptr;
  if (!motion.active) return 1;
  motion.active = false;
  motion.fling = false;
  ReleaseIdle();
  return S_OK;
}

void LControl::StepMoveAnimation(std::int32_t axis) {
  RCPtr<LControl> self(this);
  MoveAnimation& motion = m_motions[axis];
  const double now = NowSeconds();
  const double elapsed = now - motion.lastTick;
  motion.lastTick = now;
  const double movement = RoundAway(motion.velocity * elapsed);
  if (movement != 0) {
    PointT<double> scroll = m_scrollOffset;
    double& value = axis == 0 ? scroll.x : scroll.y;
    // The lower bound wins when they cross.
    value = std::max(motion.lower, std::min(value + movement, motion.upper));
    SetScrollOffset(scroll);
    const RCPtr<LControl> reference = motion.reference;
    LRootWindow* root = GetRootWindow();
    if (reference != nullptr && root != nullptr) {
      // A dragged control keeps following the pointer as the content
      // moves under it.
      const PointT<LONG> mouse = root->GetMousePosition();
      const PointT<double> origin = reference->GetRootPosition();
      reference->DragMoveBy(LPointWithModifiersParam::Create(
          {static_cast<LONG>(RoundAway(mouse.x - origin.x)), static_cast<LONG>(RoundAway(mouse.y - origin.y))},
          GetKeyModifiers()));
    }
  }
  // A fling keeps its speed for a second after the release, then slows.
  if (motion.active && motion.fling && static_cast<std::uint32_t>(NowMilliseconds() - m_releaseTime) > 1000) {
    const double slowing = RoundAway(m_deceleration * elapsed);
    if (std::fabs(motion.velocity) <= slowing) {
      CancelMoveAnimation(axis);
    } else {
      motion.velocity += motion.velocity > 0 ? -slowing : slowing;
    }
  }
}

}  // namespace PX
