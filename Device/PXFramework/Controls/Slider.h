// A slider whose track is the straight line between two marker controls of
// its skin, "thumbStart" and "thumbEnd", in any direction:
//
//     thumbStart (S)                                 thumbEnd (E)
//        [##]----------------[thumb]--------------------[##]
//      position 0                                    position 1
//
// At creation the markers are hidden and a thumb named "thumb" is made as a
// copy of "thumbStart". The value is the control's position (0 at S, 1 at
// E) in the control's value range (0 .. 127 at first); the thumb sits at
// S + (E - S) x position, or x sqrt(position) with the square law on.
//
// The user drags the thumb (the pointer projected onto the track; the
// position follows at once), pages towards a click on the track (at most
// pageStep at once, again after 0.3 s and every 0.1 s while held), and steps
// one unit of the range with the arrow keys (while the thumb or the slider
// has the focus) or the wheel. A position an owner sets during a drag waits
// for its end; with notifyUnchangedOnRelease an equal one still sends one
// "NID_VALUE_CHANGE" then (what an owner that applies values only when no
// drag is in progress relies on).
//
// Sends "NID_VALUE_CHANGE", "NID_VALUE_CHANGE_CAPTURE" (LHolder<bool>: true
// at a drag's start, false at its end), "NID_VALUE_CHANGE_KEY_DOWN" (the
// first arrow press of a key gesture) and "NID_VALUE_CHANGE_KEY_UP" (the
// release; no payload when the gesture ends by losing the focus).
//
// Looks: 0 normal, 1 while the slider contains the focus, 2 disabled.
//
// A panel: its children are one unit of keyboard navigation, and keys
// other than the arrows go the panel's way.
//
// Without either marker the slider is inert: no thumb is placed, dragged or
// paged. Markers that round to one point make a track of length 0, on
// which the thumb stays at the start.
//
// Threads: user-interface thread only.
#pragma once

#include "ControlBase/Panel.h"
#include "Controls/IdleHold.h"
#include "Notification/NotificationLevel.h"

namespace PX {

class LSlider : public LNotificationLevel<LSlider, LPanel, HearsOnceCreated> {
 public:
  LSlider(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}
  ~LSlider() override;

  PXRESULT Initialize() override;
  // Hides the markers, takes the thumb's reference point, places the thumb; 0.
  PXRESULT OnLayout() override;
  PXRESULT ReleaseCircularReferences() override;
  PXRESULT Close() override;
  // A thumb taken back without a descriptor (a re-skin) gets a copy of
  // "thumbStart"'s; another child without one is refused (E_FAIL).
  PXRESULT AddChildControl(const RCPtr<LControl>& child, const RCPtr<LControlDescriptor>& descriptor) override;

  // While the thumb is dragged the position waits for the drag's end and
  // the current one is returned; else stored and the thumb placed.
  double SetValue(double position) override;
  // Finds the thumb when it has none, and places it.
  PXRESULT EndRectChange() override;
  void OnConditionsChanged(std::uint32_t previous) override;
  // One unit of the range per wheel step; 0.
  PXRESULT OnWheel(const RCPtr<LMouseWheelParam>& param) override;
  PXRESULT OnHWheel(const RCPtr<LMouseWheelParam>& param) override;
  // Pages towards the click.
  void OnLeftClickHook(const RCPtr<LMouseButtonParam>& param) override;
  // The arrow keys of the thumb (or of a sibling); other keys go on.
  void RouteUnhandledKey(const RCPtr<LKeyParam>& key) override;
  // Paging repeats while the track is held.
  void OnTick() override;

  // 1 when it already was so; else 0 and the thumb is placed again.
  PXRESULT SetSquareLaw(bool on);
  void UpdateThumbPosition();
  // One page step towards a point of the slider's content.
  void PageTowards(const PointT<double>& point);

  LControl* GetThumb() const { return thumb.Get(); }
  bool IsDragging() const { return dragging; }
  bool IsPaging() const { return paging; }
  bool IsKeyActive() const { return keyActive; }
  bool HoldsIdle() const { return m_idle.IsHeld(); }

  double pageStep = 0.1;
  double resetValue = 0;
  bool resetOnDoubleClick = false;
  bool applyOnRelease = true;
  bool notifyUnchangedOnRelease = false;

 private:
  PXRESULT OnThumbMouseMove(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnThumbClick(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnThumbDragChange(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);

  // The layout of "thumbStart" made for the thumb: undocked, tab order 0,
  // placed by the absolute part of its position alone.
  RCPtr<LLayoutDescriptor> ThumbLayout() const;
  bool HasTrack() const { return thumbStart != nullptr && thumbEnd != nullptr; }
  PointT<double> Start() const;
  PointT<double> End() const;
  void MoveThumbTo(const PointT<double>& target);
  void StepValue(double units);
  // A point of the slider's own coordinates in its content's.
  PointT<double> ToContent(const PointT<double>& point) const;

  IdleHold m_idle;
  RCPtr<LControl> thumb;
  RCPtr<LControl> thumbStart;
  RCPtr<LControl> thumbEnd;
  bool dragging = false;
  PointT<double> grabOffset{0, 0};
  bool paging = false;
  double pageLastTime = 0;   // s
  double pageCountdown = 0;  // s
  double pendingValue = -1.0;
  bool keyActive = false;
  bool squareLaw = false;
  PointT<double> thumbCenterOffset{0, 0};
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LSlider, "class PX::LSlider");
