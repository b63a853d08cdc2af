/*
 * Moves a thumb along the straight line between two marker children and turns its place on that
 * line into a position from 0 to 1. The thumb is a copy of the start marker, or a child named
 * "thumb" adopted when it is added without a descriptor. Clicks and held presses page towards the
 * pointer, keys and wheel step in units of the value range, and a thumb drag projects the pointer
 * onto the line. While a drag runs, SetValue parks positions from elsewhere until the release.
 * With the square law on, placing the thumb takes the root and reading it back squares.
 */
#include "Controls/Slider.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Application/FrameworkApp.h"
#include "Application/RootWindow.h"
#include "ControlBase/ControlFactory.h"
#include "ControlBase/ControlNotificationIds.h"
#include "Controls/Button.h"
#include "Controls/ControlsInternal.h"
#include "Controls/StandardControlIds.h"

namespace PX {

namespace {

constexpr double kFirstPageDelay = 0.3;   // s
constexpr double kPageInterval = 0.1;     // s
constexpr std::uint32_t kRight = 0x20270000;
constexpr std::uint32_t kUp = 0x20260000;
constexpr std::uint32_t kLeft = 0x20250000;
constexpr std::uint32_t kDown = 0x20280000;
// The wheel handlers compare the parameter's delta with these, so delta is taken as a direction
// code, not as a distance.
constexpr std::uint32_t kWheelDown = 0;
constexpr std::uint32_t kWheelUp = 1;
constexpr std::uint32_t kWheelLeft = 2;
constexpr std::uint32_t kWheelRight = 3;

// Rounds to whole pixels, so that positions can be compared for equality.
PointT<double> N(const PointT<double>& p) { return {RoundHalfAway(p.x), RoundHalfAway(p.y)}; }
PointT<double> PositionOf(const LControl& c) { return {c.GetRect().x, c.GetRect().y}; }
double Distance(const PointT<double>& a, const PointT<double>& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Compares two condition words and is true for the change that sets the bit, not while it stays
// set.
bool Began(std::uint32_t previous, std::uint32_t now, std::uint32_t bit) { return (now & bit) != 0 && (previous & bit) == 0; }
bool Ended(std::uint32_t previous, std::uint32_t now, std::uint32_t bit) { return (now & bit) == 0 && (previous & bit) != 0; }

// Puts a bool into a counted object, the form a notification's parameter needs.
RCPtr<LRefCountedObject> Flag(bool value) {
  RCPtr<LHolder<bool>> holder(new LHolder<bool>);
  holder->SetValue(value);
  return RCPtr<LRefCountedObject>(holder);
}

}  // namespace

LSlider::~LSlider() = default;

// Copies the start marker's layout and clears docking, anchor and relative part on both axes, so
// that the absolute position alone places the thumb. MoveThumbTo relies on this, as it writes
// nothing but Abs. thumbStart must be set.
RCPtr<LLayoutDescriptor> LSlider::ThumbLayout() const {
  RCPtr<LLayoutDescriptor> layout(thumbStart->GetLayout() != nullptr ? new LLayoutDescriptor(*thumbStart->GetLayout())
                                                                      : new LLayoutDescriptor);
  for (std::int32_t axis = 0; axis < 2; ++axis) {
    LayoutPositionSpec position;
    LayoutSizeSpec size;
    layout->GetAxis(axis, position, size);
    position.Docked = false;
    position.Anchor = 0.0f;
    position.Rel = 0.0f;
    layout->SetAxis(axis, position, size);
  }
  layout->XIsDocked = false;
  layout->YIsDocked = false;
  layout->TabStop = 0;
  return layout;
}

// The handler must exist before the thumb's subscriptions. Without a start marker, its descriptor
// or a control factory there is no thumb, and the slider still initializes and takes values.
PXRESULT LSlider::Initialize() {
  if (LPanel::Initialize() < 0) return E_FAIL;
  CreateHandler();
  thumbEnd = RCPtr<LControl>(FindChild(u"thumbEnd"));
  thumbStart = RCPtr<LControl>(FindChild(u"thumbStart"));
  LControlFactory* factory = TheFrameworkApp != nullptr ? TheFrameworkApp->GetControlFactory().Get() : nullptr;
  if (thumbStart != nullptr && thumbStart->GetDescriptor() != nullptr && factory != nullptr) {
    // The name matters: EndRectChange looks for the thumb as "thumb".
    RCPtr<LControlDescriptor> descriptor =
        factory->CloneControlDescriptor(thumbStart->GetDescriptor(), ThumbLayout(), WString(u"thumb"));
    if (descriptor != nullptr) thumb = factory->CreateControl(descriptor, RCPtr<LControl>(this));
    if (thumb != nullptr) {
      thumb->SetVisible(true);
      const RCPtr<LNotificationDistributor> source(thumb);
      m_handler->Subscribe(&LSlider::OnThumbMouseMove, source, kNidMouseMove);
      m_handler->Subscribe(&LSlider::OnThumbClick, source, kNidLeftClick);
      m_handler->Subscribe(&LSlider::OnThumbDragChange, source, kNidLeftDragConditionChange);
      if (auto* button = dynamic_cast<LButton*>(thumb.Get())) button->keepPressedOutside = true;
    }
  }
  RefreshAfterRectChange();
  SetValueRange(0.0, 127.0, 0);
  // Paging begins with the left-drag condition (see OnConditionsChanged), so a held press must not
  // need any movement first.
  SetDragThreshold(0);
  return S_OK;
}

// The markers are hidden but kept, because their rectangles still define the ends of the track.
PXRESULT LSlider::OnLayout() {
  if (thumbEnd != nullptr) thumbEnd->SetVisible(false);
  if (thumbStart != nullptr) {
    thumbStart->SetVisible(false);
    const RectT<double>& marker = thumbStart->GetRect();
    // The point of the thumb that paging brings under the pointer: half the marker's size, (10,
    // 10) for one of 20 x 20. A non-zero placement anchor replaces the half on its axis, so 0.25
    // of a width of 20 gives 5; an anchor of 0 leaves the middle.
    thumbCenterOffset = N({marker.width * 0.5, marker.height * 0.5});
    if (const LLayoutDescriptor* layout = thumbStart->GetLayout().Get()) {
      if (layout->XPlacementAnchor != 0) thumbCenterOffset.x = RoundHalfAway(layout->XPlacementAnchor * marker.width);
      if (layout->YPlacementAnchor != 0) thumbCenterOffset.y = RoundHalfAway(layout->YPlacementAnchor * marker.height);
    }
  }
  RefreshAfterRectChange();
  return S_OK;
}

PXRESULT LSlider::ReleaseCircularReferences() {
  m_idle.Release(*this);
  thumb = nullptr;
  thumbStart = nullptr;
  thumbEnd = nullptr;
  return LPanel::ReleaseCircularReferences();
}

PXRESULT LSlider::Close() {
  RCPtr<LControl> self(this);
  // Stops a repeat that is still armed, so that a later tick does nothing.
  paging = false;
  m_idle.Release(*this);
  return LPanel::Close();
}

// A child with no descriptor is accepted just as the thumb: it must be named "thumb", and the
// start marker must be there to lend it a descriptor. Anything else without one gives E_FAIL.
// Children with a descriptor, and null, go to the panel unchanged.
PXRESULT LSlider::AddChildControl(const RCPtr<LControl>& child, const RCPtr<LControlDescriptor>& descriptor) {
  if (child == nullptr || descriptor != nullptr) return LPanel::AddChildControl(child, descriptor);
  LControl* start = FindChild(u"thumbStart");
  LControlFactory* factory = TheFrameworkApp != nullptr ? TheFrameworkApp->GetControlFactory().Get() : nullptr;
  if (child->GetName() != WString(u"thumb") || start == nullptr || start->GetDescriptor() == nullptr ||
      factory == nullptr) {
    return E_FAIL;
  }
  // Set before ThumbLayout runs, since that reads the layout through thumbStart.
  thumbStart = RCPtr<LControl>(start);
  RCPtr<LControlDescriptor> clone = factory->CloneControlDescriptor(start->GetDescriptor(), ThumbLayout(), WString(u"thumb"));
  const PXRESULT result = LPanel::AddChildControl(child, clone);
  child->SetVisible(true);
  return result;
}

// ---- Placement ----

PointT<double> LSlider::Start() const { return PositionOf(*thumbStart); }
// Reads the marker without a null test, as Start does; the callers ask HasTrack first.
PointT<double> LSlider::End() const { return PositionOf(*thumbEnd); }

// From the slider's own coordinates to those its children lie in. With a client origin of (2, 2)
// and no scrolling, (50, 10) becomes (48, 8).
PointT<double> LSlider::ToContent(const PointT<double>& point) const {
  const RectT<double> client = GetClientRect(-1);
  return {point.x - client.x + GetScrollOffset().x, point.y - client.y + GetScrollOffset().y};
}

double LSlider::SetValue(double position) {
  // The thumb belongs to the pointer now, so the position waits in pendingValue for the release,
  // and the caller gets the current one.
  if (dragging) {
    pendingValue = position;
    return GetValue();
  }
  LControl::SetValue(position);
  UpdateThumbPosition();
  return position;
}

// Changes where the thumb stands for a value, not the value itself. Returns 1 when the setting is
// already as asked.
PXRESULT LSlider::SetSquareLaw(bool on) {
  if (squareLaw == on) return 1;
  squareLaw = on;
  UpdateThumbPosition();
  return S_OK;
}

PXRESULT LSlider::EndRectChange() {
  const PXRESULT result = LPanel::EndRectChange();
  // Picks up a thumb that came in through AddChildControl, which does not store it.
  if (thumb == nullptr && IsCreated()) thumb = RCPtr<LControl>(FindChild(u"thumb"));
  if (thumb != nullptr) UpdateThumbPosition();
  return result;
}

// Each axis is read and written back with a new Abs, so the thumb keeps its size.
void LSlider::MoveThumbTo(const PointT<double>& target) {
  if (thumb->GetLayout() == nullptr) return;
  for (std::int32_t axis = 0; axis < 2; ++axis) {
    LayoutPositionSpec position;
    LayoutSizeSpec size;
    thumb->GetLayout()->GetAxis(axis, position, size);
    position.Abs = axis == 0 ? target.x : target.y;
    thumb->SetAxisLayout(axis, position, size);
  }
}

void LSlider::UpdateThumbPosition() {
  if (dragging || thumb == nullptr || !HasTrack()) return;
  // The inverse of the squaring in the drag and in paging. Value 0.25 gives 0.5 under the square
  // law, so on a track from x = 10 to x = 110 the thumb stands at 60, not at 35.
  const double t = squareLaw ? std::sqrt(GetValue()) : GetValue();
  const PointT<double> s = N(Start());
  const PointT<double> e = N(End());
  const PointT<double> target{s.x + RoundHalfAway((e.x - s.x) * t), s.y + RoundHalfAway((e.y - s.y) * t)};
  // Already there to the pixel: the layout is left alone.
  if (N(PositionOf(*thumb)) == target) return;
  MoveThumbTo(target);
}

// ---- Thumb drag ----

PXRESULT LSlider::OnThumbDragChange(const RCPtr<LNotificationDistributor>& source,
                                    const RCPtr<LNotification>& notification) {
  (void)source;
  RCPtr<LConditionsParam> param(notification != nullptr ? notification->GetParameter() : nullptr);
  if (param == nullptr || thumb == nullptr) return 1;
  RCPtr<LControl> self(this);
  if (Began(param->previous, param->conditions, kConditionLeftDrag)) {
    // Set before the capture notification goes out, so a listener that answers it with SetValue
    // has its position parked.
    dragging = true;
    const PointT<double> press = PressPointOf(*param);
    const PointT<double> at = PositionOf(*thumb);
    grabOffset = N({press.x - at.x, press.y - at.y});
    pendingValue = -1.0;
    Notify(LNotification::Create(kNidValueChangeCapture, Flag(true)));
  } else if (Ended(param->previous, param->conditions, kConditionLeftDrag)) {
    // Cleared first, or the UpdateThumbPosition below would return at once. The capture's end is
    // reported last, after a parked position has been applied.
    dragging = false;
    if (applyOnRelease && pendingValue >= 0.0 && pendingValue <= 1.0) {
      // The parked position equals the current one, so there is no change to report; this sends
      // the value notification by hand for owners that asked for one.
      if (notifyUnchangedOnRelease && pendingValue == GetValue()) {
        Notify(LNotification::Create(
            kNidValueChange, RCPtr<LRefCountedObject>(LValueParam::Create(pendingValue, NormalizedToValue(GetValue())))));
      }
      LControl::SetValue(pendingValue);
      UpdateThumbPosition();
    }
    pendingValue = -1.0;
    Notify(LNotification::Create(kNidValueChangeCapture, Flag(false)));
  }
  return 1;
}

PXRESULT LSlider::OnThumbMouseMove(const RCPtr<LNotificationDistributor>& source,
                                   const RCPtr<LNotification>& notification) {
  if (!dragging || thumb == nullptr || source.Get() != static_cast<LNotificationDistributor*>(thumb.Get())) return 1;
  RCPtr<LPointWithModifiersParam> param(notification != nullptr ? notification->GetParameter() : nullptr);
  if (param == nullptr || !HasTrack()) return 1;
  RCPtr<LControl> self(this);
  const PointT<double> at = PositionOf(*thumb);
  // The parameter is relative to the thumb, so adding the thumb's place gives the pointer in the
  // slider's content. Taking off the grab offset gives where the thumb's corner would like to be.
  const PointT<double> p = N({param->x + at.x, param->y + at.y});
  const PointT<double> q{p.x - grabOffset.x, p.y - grabOffset.y};
  const PointT<double> s = N(Start());
  const PointT<double> e = N(End());
  // The branch is chosen on the rounded markers, whose slope it uses: a
  // track less than half a pixel off an axis is that axis.
  PointT<double> target;
  if (s.x == e.x) {
    target = {std::trunc(at.x), q.y};
  } else if (s.y == e.y) {
    target = {q.x, std::trunc(at.y)};
  } else {
    // The track is y = h * x + l, and the thumb goes to the foot of the perpendicular from q. From
    // (0, 0) to (100, 100), h is 1 and l is 0; q = (60, 40) gives x = (40 + 60) / 2 = 50 and y =
    // 50. A slope of zero or infinity would divide by zero, hence the two branches above.
    const float h = static_cast<float>((e.y - s.y) / (e.x - s.x));
    const float l = static_cast<float>(s.y - s.x * h);
    const double x = RoundHalfAway((q.y + q.x / h - l) / (h + 1.0 / h));
    target = {x, RoundHalfAway(x * h + l)};
  }
  // The end marker may lie left of or above the start, so the bounds are sorted; std::clamp needs
  // the lower one first.
  target.x = std::clamp(target.x, std::min(s.x, e.x), std::max(s.x, e.x));
  target.y = std::clamp(target.y, std::min(s.y, e.y), std::max(s.y, e.y));
  if (target == N(at)) return 1;
  MoveThumbTo(target);
  const double length = Distance(End(), Start());
  if (!(length > 0)) return 1;  // a track of no length has no position to give
  // The place is read back after the move, so the value belongs to the pixel where the thumb now
  // stands. Half way along the track gives 0.5, or 0.25 under the square law.
  double t = Distance(N(PositionOf(*thumb)), Start()) / length;
  if (squareLaw) t *= t;
  // The base's method, because the override would park the position during the drag.
  LControl::SetValue(t);
  return 1;
}

PXRESULT LSlider::OnThumbClick(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) {
  (void)source;
  RCPtr<LMouseButtonParam> param(notification != nullptr ? notification->GetParameter() : nullptr);
  // Resets on a double click, or on a single click with modifier bit 1 set. If the drag is still
  // on, SetValue parks the reset value for the release.
  if (param != nullptr && resetOnDoubleClick && (param->doubleClick != 0 || (param->modifiers & 1) != 0)) {
    SetValue(resetValue);
    UpdateThumbPosition();
  }
  return 0;
}

// ---- Track paging ----

void LSlider::PageTowards(const PointT<double>& point) {
  if (thumb == nullptr || !HasTrack()) return;
  const double length = Distance(Start(), End());
  if (!(length > 0)) return;
  // Where the thumb's corner would be with its centre point under the pointer.
  const PointT<double> q{point.x - thumbCenterOffset.x, point.y - thumbCenterOffset.y};
  const PointT<double> s = N(Start());
  const double dThumb = Distance(N(PositionOf(*thumb)), s);
  const double dClick = Distance(q, s);
  double t = Distance(q, Start()) / length;
  if (squareLaw) t *= t;
  const double position = GetValue();
  // The distances from the start choose the direction, and the pointer's own position limits the
  // step. With a pageStep of 0.1 and the pointer at 0.75, 0.6 goes to 0.7 and then to 0.75, so a
  // held press comes to rest there and does not swing around it.
  const double next = dThumb > dClick ? std::max(t, position - pageStep) : std::min(t, position + pageStep);
  SetValue(next);
  UpdateThumbPosition();
}

void LSlider::OnLeftClickHook(const RCPtr<LMouseButtonParam>& param) {
  if (param == nullptr) return;
  PageTowards(ToContent({static_cast<double>(param->x), static_cast<double>(param->y)}));
}

// Repeats the page while the press is held over an enabled slider: first after kFirstPageDelay,
// then each kPageInterval. The pointer is read anew each time, so the thumb follows a pointer that
// moves during the press.
void LSlider::OnTick() {
  if (!paging || (GetConditions() & kConditionHoverShown) == 0 || !IsEnabled(true)) return;
  RCPtr<LControl> self(this);
  const double now = FrameworkSeconds();
  pageCountdown -= now - pageLastTime;
  pageLastTime = now;
  if (pageCountdown > kDueTolerance) return;
  pageCountdown = kPageInterval;
  LRootWindow* root = GetRootWindow();
  if (root == nullptr) return;
  const PointT<LONG> mouse = root->GetMousePosition();
  const PointT<double> origin = GetRootPosition();
  PageTowards(ToContent({mouse.x - origin.x, mouse.y - origin.y}));
}

// The branches exclude one another, so one change of conditions gets one reaction, with the drag
// tested before focus and focus before enabling. The looks are 0 for normal, 1 for focused and 2
// for disabled.
void LSlider::OnConditionsChanged(std::uint32_t previous) {
  RCPtr<LControl> self(this);
  const std::uint32_t now = GetConditions();
  if (Began(previous, now, kConditionLeftDrag)) {
    if (IsEnabled(true)) {
      paging = true;
      m_idle.Hold(*this);
      pageLastTime = FrameworkSeconds();
      pageCountdown = kFirstPageDelay;
    }
  } else if (Ended(previous, now, kConditionLeftDrag)) {
    // Ends the repeat without asking whether the slider is enabled, so one disabled during the
    // press still gives up its idle hold.
    if (paging) {
      paging = false;
      m_idle.Release(*this);
    }
  } else if (Ended(previous, now, kConditionContainsFocus)) {
    // The key's release may go to another control once the focus has left, so the key-up
    // notification is sent here to close the pair.
    if (keyActive) {
      keyActive = false;
      Notify(LNotification::Create(kNidValueChangeKeyUp));
    }
    SelectLook(IsEnabled(true) ? 0 : 2, true);
  } else if (Began(previous, now, kConditionContainsFocus)) {
    SelectLook(1, true);
  } else if (((previous ^ now) & kConditionEnabled) != 0) {
    // Disabled outranks focus, and a slider enabled again while it holds the focus goes back to
    // look 1.
    SelectLook((now & kConditionEnabled) == 0 ? 2 : (now & kConditionContainsFocus) != 0 ? 1 : 0, true);
  }
}

// ---- Keys and wheel ----

void LSlider::StepValue(double units) {
  // Steps in value units, not in positions: on the first range, 0 .. 127, a step of 1 takes value
  // 63 to 64.
  SetValue(ValueToNormalized(NormalizedToValue(GetValue()) + units));
}

void LSlider::RouteUnhandledKey(const RCPtr<LKeyParam>& key) {
  if (key == nullptr) return;
  RCPtr<LControl> self(this);
  const std::uint32_t code = key->key[0];
  const std::uint32_t virtualKey = (code & kKeyVirtualKeyMask) >> 16;
  // The release of an arrow key (virtual keys 0x25 to 0x28). Just the key part of the code is
  // tested, so a release with a modifier held still ends the key action, while the presses below
  // must match the whole code.
  if ((code & 0x80000000u) == 0 && (code & kKeyPress) == 0 && virtualKey >= 0x25 && virtualKey <= 0x28) {
    keyActive = false;
    Notify(LNotification::Create(kNidValueChangeKeyUp, RCPtr<LRefCountedObject>(key)));
    return;
  }
  double units = 0;
  if (code == kRight || code == kUp) {
    units = 1.0;
  } else if (code == kLeft || code == kDown) {
    units = -1.0;
  } else {
    LPanel::RouteUnhandledKey(key);
    return;
  }
  // A held key repeats its press: each one steps the value, but the key-down notification goes out
  // once until the key is released or the focus is lost.
  if (!keyActive) {
    keyActive = true;
    Notify(LNotification::Create(kNidValueChangeKeyDown, RCPtr<LRefCountedObject>(key)));
  }
  StepValue(units);
}

// One notch is one value unit. Other delta values move nothing and still return S_OK.
PXRESULT LSlider::OnWheel(const RCPtr<LMouseWheelParam>& param) {
  if (param == nullptr) return 1;
  RCPtr<LControl> self(this);
  if (param->delta == static_cast<std::int32_t>(kWheelUp)) StepValue(1.0);
  if (param->delta == static_cast<std::int32_t>(kWheelDown)) StepValue(-1.0);
  return S_OK;
}

// The horizontal wheel has direction codes of its own; right raises the value and left lowers it,
// as with the arrow keys.
PXRESULT LSlider::OnHWheel(const RCPtr<LMouseWheelParam>& param) {
  if (param == nullptr) return 1;
  RCPtr<LControl> self(this);
  if (param->delta == static_cast<std::int32_t>(kWheelRight)) StepValue(1.0);
  if (param->delta == static_cast<std::int32_t>(kWheelLeft)) StepValue(-1.0);
  return S_OK;
}

}  // namespace PX
