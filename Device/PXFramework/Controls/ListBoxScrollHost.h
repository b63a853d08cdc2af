// The part of a scroll view the list box stands on, until the list box
// derives from the framework's scroll view itself: the optional children
// "hBar", "vBar" and "corner", a content extent, a viewport, stepped
// vertical scrolling, and the wheel. The names are the scroll view's, so
// that swapping this class for it changes only the base of LListBox.
//
// Scrolling clamps the offset to the extent less the viewport; with a step
// the offset is always a whole number of steps. Bars that are scroll bars
// (LScrollbar) are kept in step: their range counts the steps (or pixels),
// their thumb shows the visible part, and moving them scrolls.
//
// Threads: user-interface thread only.
#pragma once

#include "ControlBase/Control.h"

namespace PX {

class LListBoxScrollHost : public LControl {
 public:
  LListBoxScrollHost(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) {}

  // Finds "hBar", "vBar" and "corner" after the base; the base's result.
  PXRESULT Initialize() override;
  // Visibility modes of the bars and the corner; kept, nothing else here. 0.
  PXRESULT SetScrollbarPolicy(std::int32_t horizontal, std::int32_t vertical, std::int32_t corner);
  // Stepped scrolling on one axis (0 x, 1 y): with a step above 0, offsets
  // are whole steps; 0 turns it off.
  void SetScrollStep(std::int32_t axis, double step);
  double GetScrollStep(std::int32_t axis) const { return axis == 0 ? m_step.x : m_step.y; }
  // The content's size; 1 when it was already that, else 0 (and the offset
  // is held within the new bounds).
  PXRESULT SetClientExtent(double width, double height);
  const PointT<double>& GetClientExtent() const { return m_extent; }
  // Width of the vertical bar and height of the horizontal one (the
  // corner's size when there is one); 0 for a missing or hidden bar.
  PointT<double> GetViewportSize() const;
  // The client area less the visible bars, in own coordinates.
  RectT<double> GetViewportRect() const;
  // Range, steps, thumb and value of each scroll bar from the extent, the
  // viewport and the offset; 0.
  PXRESULT UpdateScrollbars();
  // axis 1: the vertical bar appeared or went; 0: the horizontal one.
  virtual void OnScrollbarVisibilityChanged(std::int32_t axis) { (void)axis; }
  // Scrolls to an offset held within the extent and on the steps.
  const PointT<double>& ScrollTo(const PointT<double>& offset);
  // One step (or 3 lines of 14 pixels without one) per notch.
  PXRESULT OnWheel(const RCPtr<LMouseWheelParam>& param) override;

  LControl* GetHorizontalBar() const { return m_hBar; }
  LControl* GetVerticalBar() const { return m_vBar; }

  PXRESULT EndRectChange() override;
  void OnScrollOffsetChanged(const PointT<double>& oldOffset, const PointT<double>& newOffset) override;
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) override;
  PXRESULT Unsubscribe(const RCPtr<LNotificationDistributor>& distributor, const char16_t* id) override;

 private:
  // The furthest offset on an axis.
  double MaxOffset(std::int32_t axis) const;
  PXRESULT OnBarValueChange(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);

  RCPtr<LNotificationHandler<LListBoxScrollHost>> m_scrollHandler;
  // Set while the bars are moved to the offset, so that they do not scroll back.
  bool m_syncingBars = false;
  LControl* m_hBar = nullptr;
  LControl* m_vBar = nullptr;
  LControl* m_corner = nullptr;
  PointT<double> m_extent;
  PointT<double> m_step;
};

}  // namespace PX
