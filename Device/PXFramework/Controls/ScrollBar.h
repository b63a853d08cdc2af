// The scroll bar of the framework's scroll views: a channel with a thumb
// that can be dragged and two auto-repeat step buttons.
//
//   +-----+------------------------------------+-----+
//   | dec |  channel   [  thumb  ]             | inc |      skin children:
//   +-----+------------------------------------+-----+      "channel" (holding "thumb"),
//          ^channelStart (0)                   ^channelEnd   "dec", "inc"
//
// Its value is the control's position (0 at the top or left, 1 at the
// bottom or right) with the control's value range (0 .. 100 at first). The
// thumb's length shows how much of the content is visible:
// max(minThumbLength, channel length x thumbRatio). "dec" and "inc" step by
// lineStep (repeating while held); a press on the channel pages by pageStep
// towards the press at once, after pageRepeatDelay and then every
// pageRepeatInterval while the pointer stays in the paged zone (look 1 of
// the channel shows over that zone); the thumb drag moves the position at
// once, and a position an owner sets meanwhile is applied when the drag
// ends. The navigation keys (filtered by keyMask and the orientation) move
// it when they reach the scroll bar's key entry or its siblings' keys reach
// it as "NID_SIBLING_KEY" from the parent.
//
// A scroll view sets thumbRatio, lineStep, pageStep and the range, then
// calls UpdateThumbSize. Missing children leave out their part only: no
// channel, no paging and no thumb; no buttons, no line steps.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ControlBase/Control.h"
#include "Controls/IdleHold.h"
#include "Notification/NotificationLevel.h"

namespace PX {

class LButton;

class LScrollbar : public LNotificationLevel<LScrollbar, LControl, HearsOnceCreated> {
 public:
  // Key mask bits.
  enum KeyBit : std::uint32_t {
    kKeyUp = 0x1,
    kKeyDown = 0x2,
    kKeyLeft = 0x4,
    kKeyRight = 0x8,
    kKeyPageUp = 0x10,
    kKeyPageDown = 0x20,
    kKeyHome = 0x40,
    kKeyEnd = 0x80,
  };

  LScrollbar(const RCPtr<LControl>& parent, const WString& name);
  ~LScrollbar() override;

  PXRESULT Initialize() override;
  // Takes the scroll bar and its parts out of the tab order; the thumb's
  // thickness becomes the minimum thumb length; 0.
  PXRESULT OnLayout() override;
  PXRESULT ReleaseCircularReferences() override;
  PXRESULT Close() override;

  // While the thumb is dragged the position is kept for the drag's end and
  // the current one returned; else clamped, stored, and the thumb placed.
  double SetValue(double position) override;
  // Keeps the value (in range units) across the change; the base's result.
  PXRESULT SetValueRange(double rangeMin, double rangeMax, std::int32_t taper) override;
  // Measures the channel and sizes the thumb at the end of a size change.
  PXRESULT EndRectChange() override;
  // Paging repeats while the channel is held.
  void OnTick() override;
  // The navigation keys given to the scroll bar itself: 0 used, else 1.
  PXRESULT OnKey(const RCPtr<LKeyParam>& param) override;

  void UpdateThumbSize();
  void UpdateThumbPosition();
  // The first non-zero mask subscribes to the siblings' keys. E_INVALIDARG
  // for a mask beyond 8 bits; else 0.
  PXRESULT SetKeyMask(std::int32_t mask);

  bool IsVertical() const { return vertical != 0; }
  bool IsDragging() const { return dragging; }
  std::int32_t GetPagingZone() const { return pagingZone; }
  double GetThumbLength() const { return thumbLength; }
  double GetChannelEnd() const { return channelEnd; }
  LControl* GetThumb() const { return thumb.Get(); }
  bool HoldsIdle() const { return m_idle.IsHeld(); }

  double lineStep = 0.02;
  double pageStep = 0.2;
  double thumbRatio = 0.1;
  double minThumbLength = 10.0;       // px
  double pageRepeatInterval = 0.2;    // s
  double pageRepeatDelay = 0.4;       // s
  bool applyOnRelease = true;

 private:
  PXRESULT OnChannelDragChange(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnChannelHoverChange(const RCPtr<LNotificationDistributor>& source,
                                const RCPtr<LNotification>& notification);
  PXRESULT OnThumbMouseMove(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnThumbDragChange(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnStepButton(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnSiblingKey(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);

  // The key table; whether the key moved (or would move) the position.
  bool ApplyKey(std::uint32_t code);
  std::int32_t Axis() const { return vertical != 0 ? 1 : 0; }
  // How far the thumb can travel: never below 0, a thumb longer than its
  // channel cannot move.
  double Travel() const;
  // The thumb's start and end along the axis, in the channel's client coordinates.
  double ThumbStart() const;
  double ThumbEnd() const;
  // The zone of a coordinate along the axis in the channel's client
  // coordinates: 1 before the thumb, 2 after it, else 0.
  std::int32_t ZoneAt(double coordinate) const;
  // The zone under the pointer now; 0 when the channel is not hovered.
  std::int32_t PointerZone() const;
  void UpdateChannelLooks();
  void SetThumbCoordinate(double coordinate);
  void StopPaging();

  IdleHold m_idle;
  std::int32_t vertical = 1;
  RCPtr<LControl> channel;
  RCPtr<LControl> thumb;
  double thumbLength = 0;    // px
  double channelStart = 0;   // px, in the channel's client coordinates
  double channelEnd = 0;     // px
  double channelOffset = 0;  // px, the channel's client origin in the scroll bar's content
  bool dragging = false;
  PointT<LONG> grabOffset{0, 0};
  std::int32_t pagingZone = 0;
  double pageLastTime = 0;   // s
  double pageCountdown = 0;  // s
  double pendingValue = -1.0;
  std::uint32_t keyMask = 0;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LScrollbar, "class PX::LScrollbar");
