// The splitters: cursor and axis, the travel the panes allow, the position
// record after a drag, the clamp after the parent shrinks, the looks.
#include <gtest/gtest.h>

#include "Application/Cursors.h"
#include "Controls/Splitters.h"
#include "SkinTreeBuilder.h"

namespace PX {
namespace {

using testing::ControlsWindow;
using testing::SkinNode;

struct Panes {
  double topMin;
  double topMax;
  double bottomMin;
  bool bottom;
  bool anchored;
};
constexpr Panes kPanes{50, 0, 0, true, true};

// A control's height set through its layout, its place kept.
void SetHeight(LControl& control, double height) {
  LayoutPositionSpec position;
  LayoutSizeSpec size;
  control.GetLayout()->GetAxis(1, position, size);
  size.Kind = kSizeToSelf;
  size.Abs = height;
  control.SetAxisLayout(1, position, size);
}

// In a 200 x 400 area: paneTop 200 high, the bar 6 high at its far edge,
// paneBottom from the bar's far edge to the area's bottom.
SkinNode PaneArea(const Panes& p) {
  SkinNode area(u"area", PlaceAt(0, 0, 200, 400));
  area.Child(SkinNode(u"paneTop", [=](LLayoutDescriptor& l) {
    PlaceAt(0, 0, 200, 200)(l);
    l.YMinSizeAbs = p.topMin;
    l.YMaxSizeAbs = p.topMax;
  }));
  area.Child(SkinNode(u"Framework.SplitterH", u"split", [=](LLayoutDescriptor& l) {
              PlaceAt(0, 200, 200, 6)(l);
              if (p.anchored) {
                l.YPositionToControl = kPositionToNamed;
                l.YPositionToControlName = u"paneTop";
                l.YPositionRel = 1;
                l.YPositionAbs = 0;
              }
            }).Looks(7));
  if (p.bottom) {
    area.Child(SkinNode(u"paneBottom", [=](LLayoutDescriptor& l) {
      PlaceAt(0, 0, 200, 0)(l);
      l.YPositionToControl = kPositionToNamed;
      l.YPositionToControlName = u"split";
      l.YPositionRel = 1;
      l.YSizeToControl = kSizeToClient;
      l.YSizeRel = 1;
      l.YMinSizeAbs = p.bottomMin;
    }));
  }
  return area;
}

struct SplitWindow : ControlsWindow {
  explicit SplitWindow(const Panes& panes = kPanes) : ControlsWindow(400, 500) {
    area = Create(PaneArea(panes));
    split = RCPtr<LSplitterBase>(RCPtr<LControl>(area->FindChild(u"split")));
    EXPECT_NE(split, nullptr);
  }
  double Bar() const { return split->GetRect().y; }
  double Top() const { return area->FindChild(u"paneTop")->GetRect().height; }

  RCPtr<LControl> area;
  RCPtr<LSplitterBase> split;
};

TEST(Splitters, CursorAndAxisFollowTheOrientation) {
  ControlsWindow window;
  RCPtr<LSplitterBase> h(window.Create(SkinNode(u"Framework.SplitterH", u"h", PlaceAt(0, 100, 200, 6)).Looks(7)));
  RCPtr<LSplitterBase> v(window.Create(SkinNode(u"Framework.SplitterV", u"v", PlaceAt(250, 0, 6, 200)).Looks(7)));
  EXPECT_EQ(h->GetCursor(), GetUICursor(UI_CURSOR_SIZE_NS));
  EXPECT_EQ(v->GetCursor(), GetUICursor(UI_CURSOR_SIZE_WE));
  EXPECT_EQ(h->GetAxis(), 1);
  EXPECT_EQ(v->GetAxis(), 0);
  window.input.Drag(kMouseButtonLeft, {50, 103}, {90, 143}, 4);
  EXPECT_EQ(h->GetRect().x, 0);
  EXPECT_EQ(h->GetRect().y, 140);
  window.input.Drag(kMouseButtonLeft, {253, 50}, {293, 90}, 4);
  EXPECT_EQ(v->GetRect().x, 290);
  EXPECT_EQ(v->GetRect().y, 0);
}

TEST(Splitters, TravelStopsAtThePanesLimits) {
  struct Case {
    const char* name;
    Panes panes;
    LONG to;     // where the pointer is dragged (the bar's grip is 3 px into it)
    double bar;  // where the bar ends
  } cases[] = {
      {"up to the top pane's minimum", kPanes, 0, 50},
      {"up within it", kPanes, 103, 100},
      {"no maximum: down to the bottom pane's minimum", {50, 0, 44, true, true}, 390, 350},
      {"the top pane's maximum", {50, 250, 0, true, true}, 390, 250},
      {"no maximum and no pane below", {50, 0, 0, false, true}, 383, 380},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitWindow window(c.panes);
    window.input.Drag(kMouseButtonLeft, {100, 203}, {100, c.to}, 5);
    EXPECT_EQ(window.Bar(), c.bar);
    EXPECT_EQ(window.Top(), c.bar);
  }
}

TEST(Splitters, AfterADragTheBarNamesItsPaneAgain) {
  SplitWindow window;
  window.input.Press(kMouseButtonLeft, {100, 203});
  window.input.Move({100, 153});
  // While dragged the bar is placed by its own position.
  EXPECT_EQ(window.split->GetLayout()->YPositionToControl, kPositionToClient);
  EXPECT_EQ(window.Bar(), 150);
  EXPECT_EQ(window.Top(), 150);
  EXPECT_EQ(window.area->FindChild(u"paneBottom")->GetRect().y, 156);
  window.input.Release(kMouseButtonLeft, {100, 153});
  const LLayoutDescriptor& layout = *window.split->GetLayout();
  EXPECT_EQ(layout.YPositionToControl, kPositionToNamed);
  EXPECT_EQ(layout.YPositionToControlName, u"paneTop");
  EXPECT_EQ(layout.YPositionRel, 1.0f);
  EXPECT_EQ(layout.YPositionAbs, 0.0);
  EXPECT_EQ(window.Bar(), 150);
  EXPECT_EQ(window.area->FindChild(u"paneTop")->GetLayout()->YSizeAbs, 150);
  // The panes follow the bar's pane from now on.
  SetHeight(*window.area->FindChild(u"paneTop"), 120);
  EXPECT_EQ(window.Bar(), 120);
}

TEST(Splitters, AShrinkingParentClampsTheBar) {
  SplitWindow window({50, 0, 100, true, true});
  ASSERT_EQ(window.Bar(), 200);
  SetHeight(*window.area, 250);
  EXPECT_EQ(window.Bar(), 144);
  EXPECT_EQ(window.Top(), 144);
  const LControl* bottom = window.area->FindChild(u"paneBottom");
  EXPECT_EQ(bottom->GetRect().y, 150);
  EXPECT_EQ(bottom->GetRect().height, 100);
  // Growing again leaves it.
  SetHeight(*window.area, 400);
  EXPECT_EQ(window.Bar(), 144);
}

TEST(Splitters, ABarWithoutAnAnchorPaneMovesAndClampsNothing) {
  SplitWindow window({50, 0, 100, true, false});
  SetHeight(*window.area, 250);
  EXPECT_EQ(window.Bar(), 200);
  window.input.Drag(kMouseButtonLeft, {100, 203}, {100, 103}, 2);
  EXPECT_EQ(window.Bar(), 100);
  EXPECT_EQ(window.Top(), 200);
}

TEST(Splitters, LooksFollowTheConditions) {
  SplitWindow window;
  EXPECT_EQ(window.split->GetActiveLookIndex(), 0);
  window.input.Move({100, 202});
  EXPECT_EQ(window.split->GetActiveLookIndex(), 1);
  // The press gives it the focus. The pointer is found over the bar as the
  // move after the one that took the bar along comes.
  window.input.Press(kMouseButtonLeft, {100, 202});
  window.input.Move({100, 190});
  window.input.Move({100, 191});
  EXPECT_EQ(window.split->GetActiveLookIndex(), 5);
  window.input.Move({300, 100});  // off the bar, which follows on y only
  EXPECT_EQ(window.split->GetActiveLookIndex(), 4);
  window.input.Release(kMouseButtonLeft, {300, 100});
  EXPECT_EQ(window.split->GetActiveLookIndex(), 3);
  window.split->KillFocus();
  EXPECT_EQ(window.split->GetActiveLookIndex(), 0);
  window.split->SetEnabled(false);
  EXPECT_EQ(window.split->GetActiveLookIndex(), 6);
}

}  // namespace
}  // namespace PX
