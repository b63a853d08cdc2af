/*
 * Turns presses, drags, held step buttons and navigation keys into one position from 0 to 1, and
 * shows that position as a thumb in a channel. Layout runs one way: the channel is measured, the
 * thumb's length follows from it, and its place follows from the length and the position. Paging
 * starts with a press on the channel, repeats from the idle tick and ends when the channel loses
 * the capture. While the thumb is dragged the pointer owns it: a position set from elsewhere is
 * parked, and the thumb is not placed from the value until the release.
 */
#include "Controls/ScrollBar.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Application/FrameworkApp.h"
#include "Application/RootWindow.h"
#include "ControlBase/ControlNotificationIds.h"
#include "Controls/Button.h"
#include "Controls/ControlsInternal.h"
#include "Controls/StandardControlIds.h"

namespace PX {

namespace {

// The navigation keys (pressed, no modifier) and what each does.
enum class KeyMove { kLineBack, kLineForward, kPageBack, kPageForward, kStart, kEnd };
// The orientation a key needs. The page keys count as vertical, so a horizontal bar leaves them
// unused.
enum class KeyAxis { kVertical, kHorizontal, kEither };

struct NavigationKey {
  std::uint32_t code;
  std::uint32_t maskBit;
  KeyAxis axis;
  KeyMove move;
};

// ApplyKey compares the whole code, so a code with any further bit set finds no row. No two rows
// share a code, so their order does not matter.
constexpr NavigationKey kNavigationKeys[] = {
    {.code = 0x20260000, .maskBit = LScrollbar::kKeyUp, .axis = KeyAxis::kVertical, .move = KeyMove::kLineBack},
    {.code = 0x20280000, .maskBit = LScrollbar::kKeyDown, .axis = KeyAxis::kVertical, .move = KeyMove::kLineForward},
    {.code = 0x20250000, .maskBit = LScrollbar::kKeyLeft, .axis = KeyAxis::kHorizontal, .move = KeyMove::kLineBack},
    {.code = 0x20270000, .maskBit = LScrollbar::kKeyRight, .axis = KeyAxis::kHorizontal, .move = KeyMove::kLineForward},
    {.code = 0x20210000, .maskBit = LScrollbar::kKeyPageUp, .axis = KeyAxis::kVertical, .move = KeyMove::kPageBack},
    {.code = 0x20220000, .maskBit = LScrollbar::kKeyPageDown, .axis = KeyAxis::kVertical, .move = KeyMove::kPageForward},
    {.code = 0x20240000, .maskBit = LScrollbar::kKeyHome, .axis = KeyAxis::kEither, .move = KeyMove::kStart},
    {.code = 0x20230000, .maskBit = LScrollbar::kKeyEnd, .axis = KeyAxis::kEither, .move = KeyMove::kEnd},
};

// True for the change that sets the bit, not while it stays set, so a handler called again for
// some other condition does not start its action twice.
bool Began(const LConditionsParam& p, std::uint32_t bit) { return (p.conditions & bit) != 0 && (p.previous & bit) == 0; }
bool Ended(const LConditionsParam& p, std::uint32_t bit) { return (p.conditions & bit) == 0 && (p.previous & bit) != 0; }

}  // namespace

// The base's method is named outright: the override here also converts the old value and places
// the thumb, which does not exist yet.
LScrollbar::LScrollbar(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {
  LControl::SetValueRange(0.0, 100.0, 0);
}

LScrollbar::~LScrollbar() = default;

// The handler must exist before the first Subscribe. A missing child skips its own subscriptions
// and the result is still S_OK; E_FAIL comes from the base alone.
PXRESULT LScrollbar::Initialize() {
  if (LControl::Initialize() < 0) return E_FAIL;
  CreateHandler();
  channel = RCPtr<LControl>(FindChild(u"channel"));
  if (channel != nullptr) {
    const RCPtr<LNotificationDistributor> source(channel);
    m_handler->Subscribe(&LScrollbar::OnChannelDragChange, source, kNidLeftDragConditionChange);
    m_handler->Subscribe(&LScrollbar::OnChannelHoverChange, source, kNidHoverConditionChange);
    thumb = RCPtr<LControl>(channel->FindChild(u"thumb"));
    if (thumb != nullptr) {
      const RCPtr<LNotificationDistributor> thumbSource(thumb);
      m_handler->Subscribe(&LScrollbar::OnThumbMouseMove, thumbSource, kNidMouseMove);
      m_handler->Subscribe(&LScrollbar::OnThumbDragChange, thumbSource, kNidLeftDragConditionChange);
      if (auto* button = dynamic_cast<LButton*>(thumb.Get())) button->keepPressedOutside = true;
    }
  }
  LControl* dec = FindChild(u"dec");
  LControl* inc = FindChild(u"inc");
  for (LControl* step : {dec, inc}) {
    if (step == nullptr) continue;
    m_handler->Subscribe(&LScrollbar::OnStepButton, RCPtr<LNotificationDistributor>(step), kNidButtonAutoRepeat);
    if (auto* button = dynamic_cast<LButton*>(step)) button->SetAutoRepeat(true);
  }
  // The larger gap between the two buttons gives the orientation: dec at (0, 0) and inc at (180,
  // 0) give 180 > 0, so horizontal. Equal gaps, or a missing button with the default untouched,
  // mean vertical.
  if (dec != nullptr && inc != nullptr) {
    const RectT<double>& d = dec->GetRect();
    const RectT<double>& i = inc->GetRect();
    vertical = i.x - d.x > i.y - d.y ? 0 : 1;
  }
  RefreshAfterRectChange();
  // Comes after CreateHandler because the mask goes from zero to non-zero here, which is when
  // SetKeyMask subscribes to the siblings' keys.
  SetKeyMask(0xFF);
  return S_OK;
}

PXRESULT LScrollbar::OnLayout() {
  SetNotFocusable(true);
  for (LControl* part : {FindChild(u"dec"), FindChild(u"inc"), channel.Get(), thumb.Get()}) {
    if (part != nullptr) part->SetNotFocusable(true);
  }
  // Replaces whatever minimum was set before: a vertical bar with a thumb 16 wide gets a minimum
  // length of 16, so the thumb is never shorter than it is thick.
  if (thumb != nullptr) minThumbLength = vertical != 0 ? thumb->GetRect().width : thumb->GetRect().height;
  RefreshAfterRectChange();
  return S_OK;
}

PXRESULT LScrollbar::ReleaseCircularReferences() {
  m_idle.Release(*this);
  channel = nullptr;
  thumb = nullptr;
  return LControl::ReleaseCircularReferences();
}

PXRESULT LScrollbar::Close() {
  // Holds a reference so that the bar outlives the call even if closing drops the last outside
  // one.
  RCPtr<LControl> self(this);
  pagingZone = 0;
  m_idle.Release(*this);
  return LControl::Close();
}

// ---- Value and geometry ----

double LScrollbar::SetValue(double position) {
  // The parked position is not clamped. One outside 0 .. 1 is dropped at the release, not moved to
  // the nearest end.
  if (dragging) {
    pendingValue = position;
    return GetValue();
  }
  // std::clamp must not be given a NaN, so a NaN goes to the base as it is. The caller gets its
  // own argument back, not the stored position: 1.2 stores 1 and returns 1.2.
  LControl::SetValue(std::isnan(position) ? position : std::clamp(position, 0.0, 1.0));
  UpdateThumbPosition();
  return position;
}

PXRESULT LScrollbar::SetValueRange(double rangeMin, double rangeMax, std::int32_t taper) {
  // Must be read before the range changes, since the conversion uses the current range. With a
  // linear range of 0 .. 100, position 0.5 is value 50; after a change to 0 .. 200 the same 50 is
  // position 0.25.
  const double value = NormalizedToValue(GetValue());
  const PXRESULT result = LControl::SetValueRange(rangeMin, rangeMax, taper);
  // The base's SetValue, so that a running drag does not park the converted position.
  LControl::SetValue(ValueToNormalized(value));
  UpdateThumbPosition();
  return result;
}

// The base goes first so that the rectangles read below are the new ones. Without a thumb or
// channel nothing is measured and channelEnd keeps its value, 0 at first.
PXRESULT LScrollbar::EndRectChange() {
  const PXRESULT result = LControl::EndRectChange();
  if (thumb == nullptr || channel == nullptr) return result;
  const std::int32_t axis = Axis();
  const RectT<double> client = channel->GetClientRect(-1);
  channelOffset = Along(channel->GetRect(), axis) + Along(client, axis);
  channelStart = 0;
  channelEnd = LengthAlong(client, axis);
  UpdateThumbSize();
  return result;
}

// A channel of 200 with a thumb of 40 leaves 160. The result is used as a clamp width and as a
// divisor, so callers that divide must still test for 0.
double LScrollbar::Travel() const { return std::max(0.0, channelEnd - channelStart - thumbLength); }

void LScrollbar::UpdateThumbSize() {
  // A ratio that is no number (content of no size) shows the whole channel.
  double wanted = (channelEnd - channelStart) * thumbRatio;
  // Without this a NaN would lose the comparison in std::max and give the minimum length, and an
  // infinite ratio an endless thumb.
  if (!std::isfinite(wanted)) wanted = channelEnd - channelStart;
  // Adding a half before truncating rounds to whole pixels: a channel of 200 and a ratio of 0.333
  // want 66.6, and 67.1 truncates to 67. The minimum wins over a small ratio, even in a channel
  // shorter than it.
  thumbLength = std::trunc(std::max(minThumbLength, wanted) + 0.5);
  if (thumb != nullptr && thumb->GetLayout() != nullptr) {
    LayoutPositionSpec position;
    LayoutSizeSpec size;
    thumb->GetLayout()->GetAxis(Axis(), position, size);
    // The layout is written just when the length differs, which spares a layout change at each
    // refresh.
    if (size.Abs != thumbLength) {
      size.Abs = thumbLength;
      thumb->SetAxisLayout(Axis(), position, size);
    }
  }
  // A new length changes the travel, so the same position now lies at another coordinate. This
  // runs even when the length stayed, as the channel may have changed.
  UpdateThumbPosition();
}

// Reads the axis first and writes it back with a new Abs, so the size set by UpdateThumbSize
// survives. The thumb and its layout must exist.
void LScrollbar::SetThumbCoordinate(double coordinate) {
  LayoutPositionSpec position;
  LayoutSizeSpec size;
  thumb->GetLayout()->GetAxis(Axis(), position, size);
  position.Abs = coordinate;
  thumb->SetAxisLayout(Axis(), position, size);
}

// Places the thumb from the value: a travel of 160 at position 0.25 gives 40. It does nothing
// during a drag, which would otherwise pull the thumb away from the pointer.
void LScrollbar::UpdateThumbPosition() {
  if (dragging || thumb == nullptr || thumb->GetLayout() == nullptr) return;
  const double coordinate = RoundHalfAway(Travel() * GetValue() + channelStart);
  if (coordinate != Along(thumb->GetRect(), Axis())) SetThumbCoordinate(coordinate);
}

double LScrollbar::ThumbStart() const { return thumb != nullptr ? Along(thumb->GetRect(), Axis()) : 0.0; }

double LScrollbar::ThumbEnd() const {
  return thumb != nullptr ? ThumbStart() + LengthAlong(thumb->GetRect(), Axis()) : 0.0;
}

// ---- Channel paging ----

std::int32_t LScrollbar::ZoneAt(double coordinate) const {
  // Both zones include their start and exclude their end. With the thumb at 40 .. 60 in a channel
  // of 200, 39 is zone 1, 40 to 59 are 0, and 60 to 199 are 2. A bar that never had a thumb keeps
  // channelEnd at 0, so no coordinate lies in a zone.
  if (coordinate >= channelStart && coordinate < ThumbStart()) return 1;
  if (coordinate >= ThumbEnd() && coordinate < channelEnd) return 2;
  return 0;
}

// Worked out from the live pointer and the thumb's present place. Once paging has brought the
// thumb under the pointer the zone is no longer the paged one, and OnTick stops moving it.
std::int32_t LScrollbar::PointerZone() const {
  if (channel == nullptr || (channel->GetConditions() & kConditionHoverShown) == 0) return 0;
  LRootWindow* root = GetRootWindow();
  if (root == nullptr) return 0;
  const PointT<LONG> mouse = root->GetMousePosition();
  const PointT<double> origin = channel->GetRootPosition();
  const RectT<double> client = channel->GetClientRect(-1);
  const PointT<double> local{mouse.x - origin.x - client.x, mouse.y - origin.y - client.y};
  return ZoneAt(Along(local, Axis()));
}

void LScrollbar::UpdateChannelLooks() {
  if (channel == nullptr) return;
  // The highlight shows while the pointer is in the zone that was pressed; elsewhere the channel
  // goes back to look 0, although paging stays armed.
  const std::int32_t zone = pagingZone != 0 && PointerZone() == pagingZone ? pagingZone : 0;
  if (zone == 0) {
    channel->ClearLookRegions();
    channel->SelectLook(0, true);
    return;
  }
  // The paged zone across the channel's whole width (or height), in its own coordinates.
  const RectT<double>& rect = channel->GetRect();
  const double clientOrigin = Along(channel->GetClientRect(-1), Axis());
  const double length = LengthAlong(rect, Axis());
  // Thumb coordinates count from the client origin, look regions from the channel's own corner,
  // hence the added origin. With an origin of 2 and the thumb at 40 .. 60, zone 1 covers 0 .. 42
  // and zone 2 starts at 62.
  const double from = zone == 1 ? 0.0 : ThumbEnd() + clientOrigin;
  const double to = zone == 1 ? ThumbStart() + clientOrigin : length;
  const LONG a = RoundToLong(from);
  const LONG b = RoundToLong(to);
  RectRegion region;
  if (vertical != 0) {
    region.AddRect({0, a, RoundToLong(rect.width), b});
  } else {
    region.AddRect({a, 0, b, RoundToLong(rect.height)});
  }
  channel->SetLookOpacity(1, 1.0f, false);
  channel->SetLookRegion(1, region);
  channel->SetLookOpacity(0, 1.0f, false);
  // Look 0 is cut out where look 1 shows, so the two do not overlap. Look 1 needs its region
  // before this.
  channel->SetLookRegionExcluding(0, 1);
  channel->InvalidateWhole();
}

void LScrollbar::StopPaging() {
  pagingZone = 0;
  if (channel != nullptr) {
    channel->ClearLookRegions();
    channel->SelectLook(0, true);
  }
  m_idle.Release(*this);
}

// The press pages once at once and arms the repeat; the loss of the capture, not of the pressed
// button, ends it. At position 0.5 with a pageStep of 0.2, a press before the thumb gives 0.3. A
// press on the thumb's span is zone 0 and starts nothing.
PXRESULT LScrollbar::OnChannelDragChange(const RCPtr<LNotificationDistributor>& source,
                                         const RCPtr<LNotification>& notification) {
  (void)source;
  RCPtr<LConditionsParam> param(notification != nullptr ? notification->GetParameter() : nullptr);
  if (param == nullptr || channel == nullptr) return 1;
  RCPtr<LControl> self(this);
  if (Began(*param, kConditionLeftPressed)) {
    const PointT<double> press = PressPointOf(*param);
    const RectT<double> client = channel->GetClientRect(-1);
    const PointT<double> local{RoundHalfAway(press.x - channel->GetRect().x - client.x),
                               RoundHalfAway(press.y - channel->GetRect().y - client.y)};
    pagingZone = ZoneAt(Along(local, Axis()));
    if (pagingZone != 0) {
      SetValue(GetValue() + (pagingZone == 1 ? -pageStep : pageStep));
      UpdateChannelLooks();
      pageLastTime = FrameworkSeconds();
      pageCountdown = pageRepeatDelay;
      m_idle.Hold(*this);
    }
  } else if (Ended(*param, kConditionCapture)) {
    if (pagingZone != 0) StopPaging();
  }
  if (pagingZone != 0) UpdateChannelLooks();
  return 1;
}

PXRESULT LScrollbar::OnChannelHoverChange(const RCPtr<LNotificationDistributor>& source,
                                          const RCPtr<LNotification>& notification) {
  (void)source;
  RCPtr<LConditionsParam> param(notification != nullptr ? notification->GetParameter() : nullptr);
  if (param == nullptr) return 1;
  // Time outside the channel does not count.
  if (Began(*param, kConditionHoverShown)) pageLastTime = FrameworkSeconds();
  if (pagingZone != 0) UpdateChannelLooks();
  return 1;
}

// Counts down by the time between ticks: with a delay of 0.4 s and ticks 0.1 s apart, the fourth
// tick pages. The interval then starts afresh, so a tick that comes late pages once and the lost
// time is not made up.
void LScrollbar::OnTick() {
  if (pagingZone == 0 || PointerZone() != pagingZone) return;
  RCPtr<LControl> self(this);
  const double now = FrameworkSeconds();
  pageCountdown -= now - pageLastTime;
  pageLastTime = now;
  if (pageCountdown <= kDueTolerance) {
    pageCountdown = pageRepeatInterval;
    SetValue(GetValue() + (pagingZone == 1 ? -pageStep : pageStep));
    UpdateChannelLooks();
  }
}

// ---- Thumb drag ----

PXRESULT LScrollbar::OnThumbDragChange(const RCPtr<LNotificationDistributor>& source,
                                       const RCPtr<LNotification>& notification) {
  (void)source;
  RCPtr<LConditionsParam> param(notification != nullptr ? notification->GetParameter() : nullptr);
  if (param == nullptr || thumb == nullptr) return 1;
  RCPtr<LControl> self(this);
  if (Began(*param, kConditionLeftDrag)) {
    dragging = true;
    const PointT<double> press = PressPointOf(*param);
    // Where in the thumb it was grabbed. The drag subtracts this, so the thumb keeps its place
    // under the pointer and does not jump to it.
    grabOffset = {RoundToLong(press.x - thumb->GetRect().x), RoundToLong(press.y - thumb->GetRect().y)};
    // -1 means nothing is parked; the release accepts 0 .. 1.
    pendingValue = -1.0;
  } else if (Ended(*param, kConditionLeftDrag)) {
    // Cleared before the rest, because UpdateThumbPosition does nothing while it is set.
    dragging = false;
    if (applyOnRelease && pendingValue >= 0.0 && pendingValue <= 1.0) {
      LControl::SetValue(pendingValue);
    }
    // The thumb goes where the position says, also after a drag that could not move it.
    UpdateThumbPosition();
    pendingValue = -1.0;
  }
  return 1;
}

// Moves the thumb first and derives the position from its whole-pixel coordinate, so the two
// agree. Thumb at 40, grabbed at 5, pointer at 12 inside it: 12 + 40 - 5 = 47, which over a travel
// of 160 is 0.29375.
PXRESULT LScrollbar::OnThumbMouseMove(const RCPtr<LNotificationDistributor>& source,
                                      const RCPtr<LNotification>& notification) {
  if (!dragging || thumb == nullptr || source.Get() != static_cast<LNotificationDistributor*>(thumb.Get())) return 1;
  RCPtr<LPointWithModifiersParam> param(notification != nullptr ? notification->GetParameter() : nullptr);
  if (param == nullptr) return 1;
  RCPtr<LControl> self(this);
  const std::int32_t axis = Axis();
  // The pointer in the channel's client coordinates, where the thumb lies.
  const double pointer = (axis == 0 ? param->x : param->y) + Along(thumb->GetRect(), axis);
  const double grab = axis == 0 ? grabOffset.x : grabOffset.y;
  const double last = channelStart + Travel();
  const double coordinate = std::clamp(RoundHalfAway(pointer - grab), channelStart, last);
  // A move of less than a pixel, or against the end of the channel, changes nothing.
  if (coordinate == Along(thumb->GetRect(), axis)) return 1;
  SetThumbCoordinate(coordinate);
  const double travel = Travel();
  // Calls the base because the override would park the position while dragging. A thumb that fills
  // its channel has no travel, and the value stays.
  if (travel > 0) LControl::SetValue(std::clamp((coordinate - channelStart) / travel, 0.0, 1.0));
  return 1;
}

// ---- Step buttons and keys ----

PXRESULT LScrollbar::OnStepButton(const RCPtr<LNotificationDistributor>& source,
                                  const RCPtr<LNotification>& notification) {
  (void)notification;
  // One handler serves both buttons and tells them apart by name. SetValue stops the steps at the
  // ends.
  auto* button = dynamic_cast<LControl*>(source.Get());
  if (button == nullptr) return 1;
  RCPtr<LControl> self(this);
  if (button->GetName() == WString(u"dec")) {
    SetValue(GetValue() - lineStep);
  } else if (button->GetName() == WString(u"inc")) {
    SetValue(GetValue() + lineStep);
  }
  return 1;
}

PXRESULT LScrollbar::SetKeyMask(std::int32_t mask) {
  if (mask < 0 || mask > 0xFF) return E_INVALIDARG;
  // Going back to a zero mask does not unsubscribe; the keys still arrive and ApplyKey refuses
  // them because no bit is set.
  if (keyMask == 0 && mask != 0 && m_handler != nullptr) {
    if (GetParent() != nullptr) {
      m_handler->Subscribe(&LScrollbar::OnSiblingKey, RCPtr<LNotificationDistributor>(GetParent()), kNidSiblingKey);
    }
    m_handler->RegisterCallback(&LScrollbar::OnSiblingKey, kNidSiblingKey);
  }
  keyMask = static_cast<std::uint32_t>(mask);
  return S_OK;
}

// False leaves the key to others: an unknown code, a masked one, or one for the other orientation.
// A used key gives true even at the end of the range, so it does not travel on when the bar can go
// no further.
bool LScrollbar::ApplyKey(std::uint32_t code) {
  for (const NavigationKey& key : kNavigationKeys) {
    if (key.code != code) continue;
    if ((keyMask & key.maskBit) == 0) return false;
    if ((key.axis == KeyAxis::kVertical && vertical == 0) || (key.axis == KeyAxis::kHorizontal && vertical != 0)) {
      return false;
    }
    const double position = GetValue();
    switch (key.move) {
      case KeyMove::kLineBack: SetValue(position - lineStep); break;
      case KeyMove::kLineForward: SetValue(position + lineStep); break;
      case KeyMove::kPageBack: SetValue(position - pageStep); break;
      case KeyMove::kPageForward: SetValue(position + pageStep); break;
      case KeyMove::kStart: SetValue(0.0); break;
      case KeyMove::kEnd: SetValue(1.0); break;
    }
    return true;
  }
  return false;
}

PXRESULT LScrollbar::OnSiblingKey(const RCPtr<LNotificationDistributor>& source,
                                  const RCPtr<LNotification>& notification) {
  (void)source;
  RCPtr<LSiblingKeyParam> param(notification != nullptr ? notification->GetParameter() : nullptr);
  if (param == nullptr || !IsEnabled(true)) return 0;
  RCPtr<LControl> self(this);
  // The use of the key is reported in the parameter's result; the return value is 0 either way.
  if (ApplyKey(param->key[0])) param->result = 0;
  return 0;
}

PXRESULT LScrollbar::OnKey(const RCPtr<LKeyParam>& param) {
  if (param == nullptr || !IsEnabled(true)) return 1;
  RCPtr<LControl> self(this);
  return ApplyKey(param->key[0]) ? S_OK : 1;
}

}  // namespace PX
