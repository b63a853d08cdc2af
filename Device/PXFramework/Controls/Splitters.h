// A splitter: a bar between two panes of a skin. Dragging it resizes the
// pane its position record names (the anchor pane) and, through the
// layout, the panes laid out after it; the travel stays within the
// minimum and maximum sizes of the panes involved.
//
//   paneTop      size: Self, 200 high, minimum 50
//   split        y: at paneTop's far edge (named position)    <- LSplitterH
//   paneBottom   y: at split's far edge; height: to the client's bottom
//
// While dragged the bar is placed by its own position (a client-area
// record); at the end its record names the anchor pane again with the
// parts the skin gave it, and the pane keeps its new size. When the parent
// is laid out again the bar is brought back within its limits by resizing
// the anchor pane.
//
// LSplitterH (a horizontal bar, moving up and down; the north-south sizing
// cursor) and LSplitterV (a vertical bar, moving left and right; west-east)
// fix the orientation. Looks: 0 normal, 1 hot, 2 dragged with the pointer
// over it, 3 focused, 4 focused and hot, 5 focused and dragged over it,
// 6 disabled.
//
// Skin classes "Framework.SplitterH" and "Framework.SplitterV". Threads:
// user-interface thread only.
#pragma once

#include <cstdint>

#include "ControlBase/Control.h"

namespace PX {

class LSplitterBase : public LControl {
 public:
  // orientation: 0 horizontal bar, 1 vertical bar.
  LSplitterBase(const RCPtr<LControl>& parent, const WString& name, std::int32_t orientation);

  PXRESULT ReleaseCircularReferences() override;
  void BeginDragMove() override;
  void OnDragMoved(const RCPtr<LPointWithModifiersParam>& param) override;
  void EndDragMove() override;
  void AdjustDragLimits(RectT<double>& limits) override;
  void OnConditionsChanged(std::uint32_t previous) override;
  PXRESULT Initialize() override;
  // The re-layout, then the bar brought within its limits.
  void OnParentLayoutChanged(const PointT<LONG>& parentSize) override;

  // The axis the bar moves along: 1 (y) for a horizontal bar, 0 (x) for a vertical one.
  std::int32_t GetAxis() const { return 1 - m_orientation; }

 private:
  // The limits of the bar's travel for the bar at position bar, with the
  // anchor pane the position record names (null: none).
  void ComputeLimits(double bar, LControl* anchor, double paneSize, double& minPos, double& maxPos) const;
  // The sibling the bar's position record names; null when none.
  LControl* FindAnchorPane() const;
  void UpdateLooks();

  std::int32_t m_orientation;
  double m_minPos = 0;
  double m_maxPos = 4503599627370496.0;  // 2^52
  double m_savedAbsolute = 0;
  float m_savedRelative = 0;
  RCPtr<LControl> m_anchorPane;
  double m_paneStartSize = 0;
  // The bar's position along its axis when the drag began.
  double m_barStart = 0;
};

class LSplitterH : public LSplitterBase {
 public:
  LSplitterH(const RCPtr<LControl>& parent, const WString& name) : LSplitterBase(parent, name, 0) {}
};

class LSplitterV : public LSplitterBase {
 public:
  LSplitterV(const RCPtr<LControl>& parent, const WString& name) : LSplitterBase(parent, name, 1) {}
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LSplitterBase, "class PX::LSplitterBase");
PX_DEFINE_TYPE_NAME(PX::LSplitterH, "class PX::LSplitterH");
PX_DEFINE_TYPE_NAME(PX::LSplitterV, "class PX::LSplitterV");
