// A control whose content can be larger than its client area. It keeps the
// size of the content (the client extent), shows a horizontal and a
// vertical scroll bar only when the content does not fit, keeps the bars
// and its scroll offset in step both ways, and scrolls on the wheel.
//
//   +--------------------------------+---+
//   |  viewport                      | v |     skin children, all optional:
//   |  (GetClientSizeRect: the       | B |       "hBar", "vBar" (LScrollbar)
//   |   client area less the bars    | a |       "corner" (its skin size is the
//   |   that are shown)              | r |        bars' thickness; the skin
//   +--------------------------------+---+        binds the bars' thickness to it)
//   |  hBar                          | c |
//   +--------------------------------+---+
//
// A bar is shown by giving it (or the corner, when there is one) its
// thickness as a "Self" size, and hidden by giving it 0. A bar is usable
// when it exists, its layout is visible and it has a width and a height.
//
// Scrolling by pixels: the bar's range is 0 .. extent - viewport and the
// offset is the bar's value in it. Scrolling by items (list boxes: rows of
// a fixed size): the range counts the items that do not fit, and the offset
// is the whole number of items times the item size. An extent of 0 or less
// on an axis is unlimited: no bar, a scroll range of 2^52.
//
// The extent is set by the subclass (SetClientExtent), or follows the
// children (SetAutoClientExtent, the create parameters AUTO_CLIENT_EXTENT_X
// and AUTO_CLIENT_EXTENT_Y "true"): the right and bottom edges of the
// children not docked on that axis, plus a margin.
//
// Notifications received go to this class's callback table first and then,
// when it has none or its callback answers 0, to LControl's; a class derived
// from this one puts its own table in front the same way.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ControlBase/Control.h"
#include "Notification/NotificationLevel.h"

namespace PX {

class LScrollbar;

class LScrollView : public LNotificationLevel<LScrollView, LControl, HearsOnceCreated> {
 public:
  LScrollView(const RCPtr<LControl>& parent, const WString& name);
  ~LScrollView() override;

  // ---- LControl ----

  PXRESULT ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) override;
  // The base, then the auto-extent create parameters; 0.
  PXRESULT ApplyCreateParams() override;
  // The base, then the bars and the corner are found and set up; the
  // base's failure, else 0.
  PXRESULT Initialize() override;
  // Lets go of the bars and the corner first.
  PXRESULT ReleaseCircularReferences() override;
  void OnChildRemoved(const RCPtr<LControl>& child, std::int32_t index) override;
  // The base's: while a change is under way (IsRectChangePending) a
  // child's change of layout leaves the extent and the bars to its end.
  PXRESULT BeginRectChange() override;
  // The base, then the extent and the bars; 1 while the bars are being
  // updated already, else 0.
  PXRESULT EndRectChange() override;
  void OnChildLayoutChanged(LControl* child) override;
  const PointT<double>& SetScrollOffset(const PointT<double>& offset) override;
  // The bars follow the offset (without scrolling again).
  void OnScrollOffsetChanged(const PointT<double>& oldOffset, const PointT<double>& newOffset) override;
  // (0, 0, extent - viewport) per axis, not below 0; 2^52 on an unlimited axis.
  void GetScrollRange(RectT<double>& out, LControl* asking) override;
  // The viewport: the active look's client size less the usable bars' thickness.
  RectT<double> GetClientSizeRect() const override;
  // The scroll offset (not below 0) and the client size, limited to the
  // children's right and bottom edges, each at least 1.
  RectT<double> GetViewRect() const override;
  // A wheel step moves a usable bar (Alt picks the horizontal one, Shift
  // steps a page); 1 when no bar is usable, else 0.
  PXRESULT OnWheel(const RCPtr<LMouseWheelParam>& param) override;
  PXRESULT OnHWheel(const RCPtr<LMouseWheelParam>& param) override;

  // ---- Extent ----

  // 1 when both sizes differ from the stored ones by less than 2.22e-15;
  // else stores them, OnClientExtentChanged, "NID_CLIENT_EXTENT_CHANGE"; 0.
  PXRESULT SetClientExtent(const PointT<double>& size);
  const PointT<double>& GetClientExtent() const { return m_clientExtent; }
  // bits: 1 the width follows the children, 2 the height; the margins are
  // added to the children's extent. 0.
  PXRESULT SetAutoClientExtent(std::int32_t bits, std::int32_t marginX, std::int32_t marginY);
  // The policy of the bars some controls set: the auto-extent bits and
  // margins (SetAutoClientExtent); (0, 0, 0) leaves the extent to the control.
  PXRESULT SetScrollbarPolicy(std::int32_t autoExtent, std::int32_t marginX, std::int32_t marginY) {
    return SetAutoClientExtent(autoExtent, marginX, marginY);
  }
  std::int32_t GetAutoClientExtent() const { return m_autoExtent; }
  // Computes the extent from the children when it follows them; 1 when it
  // does not, else SetClientExtent's result (0 for unknown bits).
  PXRESULT UpdateClientExtent();
  // The integer right and bottom edges of the children not docked on that axis.
  PointT<LONG> GetChildrenExtent() const;

  // ---- Bars ----

  // Scrolling by items on an axis (0 x, 1 y) of step pixels each, or by
  // pixels. A step below 1 scrolls by pixels. E_INVALIDARG for another axis;
  // else 0. The bars are updated by UpdateScrollbars.
  PXRESULT SetItemScrolling(std::int32_t axis, bool items);
  PXRESULT SetScrollStep(std::int32_t axis, std::int32_t step);
  bool IsItemScrolling(std::int32_t axis) const { return m_scrollMode[axis != 0 ? 1 : 0] != 0; }
  std::int32_t GetScrollStep(std::int32_t axis) const { return m_itemStep[axis != 0 ? 1 : 0]; }
  // Range, steps and thumb of each bar from the extent and the viewport,
  // and the offset from the bars.
  void UpdateScrollbars();
  // Shows or hides a bar (0 horizontal, 1 vertical).
  void ShowScrollbar(std::int32_t axis, bool show);
  // The corner's size, else (vBar's width, hBar's height); 0 for what is missing.
  PointT<double> GetScrollbarSize() const;
  // The same under the name some callers know it by (the bars' size, not
  // the viewport, which is GetClientSizeRect).
  PointT<double> GetViewportSize() const { return GetScrollbarSize(); }
  const RCPtr<LScrollbar>& GetHorizontalBar() const { return m_hBar; }
  const RCPtr<LScrollbar>& GetVerticalBar() const { return m_vBar; }
  const RCPtr<LControl>& GetCorner() const { return m_corner; }
  // Whether the bar of an axis (0 horizontal, 1 vertical) is usable.
  bool IsScrollbarUsable(std::int32_t axis) const;
  const PointT<double>& GetScrollbarThickness() const { return m_barThickness; }

 protected:
  // The extent changed: the bars are shown or hidden and updated.
  virtual void OnClientExtentChanged();
  // Hooks: the viewport changed; a bar (1 vertical, 0 horizontal) appeared or went.
  virtual void OnViewportChanged() {}
  virtual void OnScrollbarVisibilityChanged(std::int32_t axis) { (void)axis; }

  const RCPtr<LNotificationHandler<LScrollView>>& GetScrollViewHandler() const { return m_handler; }

 private:
  // Thickness and subscriptions of the bars.
  void SetUpScrollbars();
  // Shows or hides the bars for the extent, then updates them.
  void UpdateScrollbarVisibility();
  void UpdateScrollbar(LScrollbar& bar, std::int32_t axis, double viewport);
  // The bar's value was changed: the offset follows.
  PXRESULT OnBarValueChange(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  // Sets a bar's position without hearing it.
  void SetBarQuietly(const RCPtr<LScrollbar>& bar, double position);
  PXRESULT Wheel(const RCPtr<LMouseWheelParam>& param, bool horizontal);
  static bool IsUsable(const LScrollbar* bar);

  bool m_inScrollbarUpdate = false;
  bool m_inOwnScrollOffset = false;
  RCPtr<LScrollbar> m_hBar;
  RCPtr<LScrollbar> m_vBar;
  RCPtr<LControl> m_corner;
  PointT<double> m_clientExtent{0, 0};
  PointT<double> m_barThickness{0, 0};
  std::int32_t m_scrollMode[2] = {0, 0};
  std::int32_t m_itemStep[2] = {0, 0};
  std::int32_t m_autoExtent = 0;
  std::int32_t m_autoExtentMargin[2] = {0, 0};
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LScrollView, "class PX::LScrollView");
