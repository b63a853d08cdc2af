// The scroll view over real scroll bars: which bars show for an extent,
// their ranges and steps, the offset and the bars kept in step both ways,
// the wheel, and an extent that follows the children.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Application/Testing/TestTree.h"
#include "ControlBase/Panel.h"
#include "ControlBase/ScrollView.h"
#include "Controls/ScrollBar.h"
#include "SkinTestSupport.h"
#include "StandardControlBench.h"

namespace PX {
namespace {

using testing::NotificationLog;
using testing::StandardControlBench;

constexpr std::uint32_t kShift = 0x8;
constexpr std::uint32_t kAlt = 0x40;

// Bars 16 thick along the right and bottom edges of a view at (10, 10),
// docked so that they stay put when the content scrolls.
std::string BarsAlongTheEdges() {
  return R"(
      <SubControl Class="Framework.ScrollBar" Name="vBar" XIsDocked="True" YIsDocked="True" XPositionRel="1"
                  XPlacementAnchor="1" XSizeAbs="16" YSizeToControl="Client" YSizeRel="1" YSizeAbs="0">
        <Skin Name="vBar" LookList="plain1"/></SubControl>
      <SubControl Class="Framework.ScrollBar" Name="hBar" XIsDocked="True" YIsDocked="True" YPositionRel="1"
                  YPlacementAnchor="1" YSizeAbs="16" XSizeToControl="Client" XSizeRel="1" XSizeAbs="0">
        <Skin Name="hBar" LookList="plain1"/></SubControl>)";
}

// The same bars bound to a corner, which carries their thickness: the
// vertical bar above it, the horizontal one left of it.
std::string BarsBoundToACorner() {
  return R"(
      <SubControl Class="Framework.Label" Name="corner" XIsDocked="True" YIsDocked="True" XPositionRel="1"
                  XPlacementAnchor="1" YPositionRel="1" YPlacementAnchor="1" XSizeAbs="16" YSizeAbs="16">
        <Skin Name="corner" LookList="plain1"/></SubControl>
      <SubControl Class="Framework.ScrollBar" Name="vBar" XIsDocked="True" YIsDocked="True" XPositionToControl="corner"
                  XSizeToControl="corner" XSizeRel="1" XSizeAbs="0" YSizeToControl="corner" YSizeAbs="0">
        <Skin Name="vBar" LookList="plain1"/></SubControl>
      <SubControl Class="Framework.ScrollBar" Name="hBar" XIsDocked="True" YIsDocked="True" YPositionToControl="corner"
                  YSizeToControl="corner" YSizeRel="1" YSizeAbs="0" XSizeToControl="corner" XSizeAbs="0">
        <Skin Name="hBar" LookList="plain1"/></SubControl>)";
}

std::string View(double width, double height, const std::string& children, const std::string& params = "") {
  return R"(<SubControl Class="Framework.Panel" Name="view" XPositionAbs="10" YPositionAbs="10" XSizeAbs=")" +
         std::to_string(static_cast<int>(width)) + R"(" YSizeAbs=")" + std::to_string(static_cast<int>(height)) +
         R"("><Skin Name="view" LookList="plain1">)" + children + "</Skin>" + params + "</SubControl>";
}

struct ViewBench {
  explicit ViewBench(const std::string& skin) : bench(skin) {
    view = bench.Create<LScrollView>(u"view");
    if (view == nullptr) return;
    hBar = view->GetHorizontalBar();
    vBar = view->GetVerticalBar();
  }
  // The bar's range in its units.
  static double Max(const RCPtr<LScrollbar>& bar) { return bar->NormalizedToValue(1.0); }
  std::string Viewport() const {
    const RectT<double> v = view->GetClientSizeRect();
    return std::to_string(static_cast<int>(v.width)) + " x " + std::to_string(static_cast<int>(v.height));
  }
  std::string Offset() const {
    const PointT<double>& o = view->GetScrollOffset();
    return std::to_string(static_cast<int>(o.x)) + ", " + std::to_string(static_cast<int>(o.y));
  }
  StandardControlBench bench;
  RCPtr<LScrollView> view;
  RCPtr<LScrollbar> hBar;
  RCPtr<LScrollbar> vBar;
};

TEST(ScrollView, ABarShowsOnlyWhenTheContentDoesNotFitAndItsRangeIsWhatDoesNot) {
  const struct {
    const char* what;
    bool corner;
    PointT<double> extent;
    bool h, v;
    const char* viewport;
    double hMax, vMax;
  } cases[] = {
      // The view is 216 x 200.
      {"everything fits", false, {150, 180}, false, false, "216 x 200", 0, 0},
      {"taller", false, {100, 300}, false, true, "200 x 200", 0, 100},
      {"much taller", false, {100, 500}, false, true, "200 x 200", 0, 300},
      {"wider", false, {400, 150}, true, false, "216 x 184", 184, 0},
      // The vertical bar takes 16 of the width, which then misses.
      {"as wide as the view and taller", false, {216, 300}, true, true, "200 x 184", 16, 116},
      // The horizontal bar takes 16 of the height, which then misses.
      {"wider and as high as 190", false, {400, 190}, true, true, "200 x 184", 200, 6},
      {"unlimited width", false, {0, 300}, false, true, "200 x 200", 0, 100},
      {"unlimited both ways", false, {-5, 0}, false, false, "216 x 200", 0, 0},
      {"taller, with a corner", true, {100, 300}, false, true, "200 x 200", 0, 100},
      {"as wide as the view and taller, with a corner", true, {216, 300}, true, true, "200 x 184", 16, 116},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ViewBench b(View(216, 200, c.corner ? BarsBoundToACorner() : BarsAlongTheEdges()));
    ASSERT_NE(b.view, nullptr);
    ASSERT_NE(b.hBar, nullptr);
    ASSERT_NE(b.vBar, nullptr);
    EXPECT_EQ(b.view->GetScrollbarThickness().x, 16.0);
    EXPECT_EQ(b.view->GetScrollbarThickness().y, 16.0);
    EXPECT_FALSE(b.view->IsScrollbarUsable(0)) << "nothing to scroll at first";
    EXPECT_FALSE(b.view->IsScrollbarUsable(1));
    EXPECT_EQ(b.view->SetClientExtent(c.extent), S_OK);
    EXPECT_EQ(b.view->IsScrollbarUsable(0), c.h);
    EXPECT_EQ(b.view->IsScrollbarUsable(1), c.v);
    EXPECT_EQ(b.Viewport(), c.viewport);
    // The bars' size, from the corner or from the bars themselves.
    EXPECT_EQ(b.view->GetViewportSize().x, c.v ? 16.0 : 0.0);
    EXPECT_EQ(b.view->GetScrollbarSize().y, c.h ? 16.0 : 0.0);
    if (c.h) {
      EXPECT_EQ(ViewBench::Max(b.hBar), c.hMax);
      EXPECT_EQ(b.hBar->GetRect().height, 16.0) << "along the bottom edge";
      EXPECT_EQ(b.hBar->GetRect().y, 184.0);
    }
    if (c.v) {
      EXPECT_EQ(ViewBench::Max(b.vBar), c.vMax);
      EXPECT_EQ(b.vBar->GetRect().width, 16.0) << "along the right edge";
      EXPECT_EQ(b.vBar->GetRect().x, 200.0);
    }
    RectT<double> range;
    b.view->GetScrollRange(range, b.view.Get());
    EXPECT_EQ(range.width, c.extent.x > 0 ? std::max(0.0, c.hMax) : 4503599627370496.0);
    EXPECT_EQ(range.height, c.extent.y > 0 ? std::max(0.0, c.vMax) : 4503599627370496.0);
    EXPECT_EQ(CheckTree(*b.bench.window->content), "");
  }
}

TEST(ScrollView, StepsAndThumbFollowTheShareOfTheContentThatIsSeen) {
  ViewBench b(View(216, 200, BarsAlongTheEdges()));
  ASSERT_NE(b.view, nullptr);
  const struct {
    double height;
    double page, line, thumb;
  } cases[] = {
      // A page is the viewport over what does not fit, at most 1.
      {300, 1.0, 0.1, 200.0 / 300},
      {500, 2.0 / 3, 2.0 / 30, 0.4},
      {2200, 0.1, 0.01, 200.0 / 2200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    b.view->SetClientExtent({100, c.height});
    // Kept in single precision.
    EXPECT_FLOAT_EQ(static_cast<float>(b.vBar->pageStep), static_cast<float>(c.page));
    EXPECT_FLOAT_EQ(static_cast<float>(b.vBar->lineStep), static_cast<float>(c.line));
    EXPECT_FLOAT_EQ(static_cast<float>(b.vBar->thumbRatio), static_cast<float>(c.thumb));
  }
}

TEST(ScrollView, TheSameExtentTwiceIsAnnouncedOnce) {
  ViewBench b(View(216, 200, BarsAlongTheEdges()));
  ASSERT_NE(b.view, nullptr);
  RCPtr<NotificationLog> log = NotificationLog::Listen(RCPtr<LControl>(b.view.Get()), {u"NID_CLIENT_EXTENT_CHANGE"});
  EXPECT_EQ(b.view->SetClientExtent({1, 2}), S_OK);
  EXPECT_EQ(b.view->SetClientExtent({1, 2 + 1e-15}), 1);
  EXPECT_EQ(b.view->SetClientExtent({1 + 2e-15, 2 - 1e-15}), 1);
  EXPECT_EQ(b.view->SetClientExtent({1, 2 + 5e-15}), S_OK);
  EXPECT_EQ(log->Take(), "NID_CLIENT_EXTENT_CHANGE; NID_CLIENT_EXTENT_CHANGE");
  log->UnsubscribeAll();
}

TEST(ScrollView, RowsScrollWholeAndTheBarCountsThem) {
  // A list of 50 rows of 20 in a viewport 100 high.
  ViewBench b(View(216, 100, BarsAlongTheEdges()));
  ASSERT_NE(b.view, nullptr);
  EXPECT_EQ(b.view->SetItemScrolling(1, true), S_OK);
  EXPECT_EQ(b.view->SetScrollStep(1, 20), S_OK);
  EXPECT_EQ(b.view->SetItemScrolling(2, true), E_INVALIDARG);
  b.view->SetClientExtent({100, 1000});
  ASSERT_TRUE(b.view->IsScrollbarUsable(1));
  EXPECT_EQ(ViewBench::Max(b.vBar), 45.0) << "50 rows, 5 seen";
  EXPECT_DOUBLE_EQ(b.vBar->lineStep, 1.0 / 45);
  EXPECT_DOUBLE_EQ(b.vBar->pageStep, 5.0 / 45);
  EXPECT_DOUBLE_EQ(b.vBar->thumbRatio, 0.1);
  // The bar at 7.6 rows shows row 7 at the top.
  b.vBar->SetValue(7.6 / 45);
  EXPECT_EQ(b.Offset(), "0, 140");
  // Fewer rows: the bar keeps its row, limited to the new last top row.
  b.view->SetClientExtent({100, 200});
  EXPECT_EQ(ViewBench::Max(b.vBar), 5.0);
  EXPECT_EQ(b.vBar->NormalizedToValue(b.vBar->GetValue()), 5.0);
  EXPECT_EQ(b.Offset(), "0, 100");
}

TEST(ScrollView, TheBarMovesTheOffsetAndTheOffsetTheBarWithoutScrollingBack) {
  // By rows of 20: an offset between two rows would be moved to a row if
  // the bar it sets scrolled again.
  ViewBench b(View(216, 100, BarsAlongTheEdges()));
  ASSERT_NE(b.view, nullptr);
  b.view->SetItemScrolling(1, true);
  b.view->SetScrollStep(1, 20);
  b.view->SetClientExtent({100, 1000});
  RCPtr<NotificationLog> scrolls =
      NotificationLog::Listen(RCPtr<LControl>(b.view.Get()), {u"NID_SCROLL_OFFSET_CHANGE"});
  RCPtr<NotificationLog> values = NotificationLog::Listen(RCPtr<LControl>(b.vBar.Get()), {u"NID_VALUE_CHANGE"});
  b.view->SetScrollOffset({0, 30});
  EXPECT_EQ(b.Offset(), "0, 30");
  EXPECT_DOUBLE_EQ(b.vBar->GetValue(), 30.0 / 900);
  EXPECT_EQ(scrolls->Count(), 1u);
  EXPECT_EQ(values->Count(), 1u) << "the bar moved once, and others heard it";
  scrolls->Take();
  values->Take();
  b.vBar->SetValue(10.4 / 45);
  EXPECT_EQ(b.Offset(), "0, 200");
  EXPECT_EQ(scrolls->Count(), 1u);
  EXPECT_EQ(values->Count(), 2u) << "moved by hand, then put on the row by the offset";
  EXPECT_DOUBLE_EQ(b.vBar->GetValue(), 200.0 / 900) << "the offset's own position, the same row";
  scrolls->UnsubscribeAll();
  values->UnsubscribeAll();
}

TEST(ScrollView, PixelsFollowTheBarRoundedAndTheBarFollowsAGrowingContent) {
  ViewBench b(View(216, 200, BarsAlongTheEdges()));
  ASSERT_NE(b.view, nullptr);
  b.view->SetClientExtent({100, 300});
  b.vBar->SetValue(0.505);
  EXPECT_EQ(b.Offset(), "0, 51") << "50.5 half away from zero";
  b.view->SetScrollOffset({0, 100});
  EXPECT_EQ(b.vBar->GetValue(), 1.0);
  // More content below: the view keeps showing the same pixels.
  b.view->SetClientExtent({100, 500});
  EXPECT_EQ(b.Offset(), "0, 100");
  EXPECT_DOUBLE_EQ(b.vBar->GetValue(), 100.0 / 300);
  // Less: the offset comes back to what is left.
  b.view->SetClientExtent({100, 250});
  EXPECT_EQ(b.Offset(), "0, 50");
  // Content that fits: no bar and no offset.
  b.view->SetClientExtent({100, 150});
  EXPECT_FALSE(b.view->IsScrollbarUsable(1));
  EXPECT_EQ(b.Offset(), "0, 0");
}

TEST(ScrollView, TheWheelMovesTheBarThatAltAndTheAxisChooseByTheStepShiftChooses) {
  const struct {
    const char* what;
    PointT<double> extent;
    PointT<double> start;
    std::int32_t direction;
    std::uint32_t modifiers;
    const char* offset;
  } cases[] = {
      // Both bars: 400 more on each axis, a line 5 %, a page 50 %; from (200, 200).
      {"down", {600, 600}, {200, 200}, 0, 0, "200, 220"},
      {"up", {600, 600}, {200, 200}, 1, 0, "200, 180"},
      {"down a page", {600, 600}, {200, 200}, 0, kShift, "200, 400"},
      {"Alt moves the horizontal bar", {600, 600}, {200, 200}, 0, kAlt, "220, 200"},
      {"Alt and Shift, back a page", {600, 600}, {200, 200}, 1, kAlt | kShift, "0, 200"},
      {"horizontal wheel right", {600, 600}, {200, 200}, 2, 0, "220, 200"},
      {"horizontal wheel left", {600, 600}, {200, 200}, 3, 0, "180, 200"},
      {"up at the top", {600, 600}, {0, 0}, 1, 0, "0, 0"},
      // Only a horizontal bar (200 more, a line 10 %): the vertical wheel moves it.
      {"vertical wheel, horizontal bar only", {416, 100}, {0, 0}, 0, 0, "20, 0"},
      // Only a vertical bar: the horizontal wheel moves it.
      {"horizontal wheel, vertical bar only", {100, 416}, {0, 0}, 2, 0, "0, 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ViewBench b(View(216, 216, BarsAlongTheEdges()));
    ASSERT_NE(b.view, nullptr);
    b.view->SetClientExtent(c.extent);
    b.view->SetScrollOffset(c.start);
    // The pointer inside the viewport: the view is the control under it.
    b.bench.input->Wheel(c.direction, {50, 50}, c.modifiers);
    EXPECT_EQ(b.Offset(), c.offset);
  }
}

TEST(ScrollView, AWheelWithNoBarToMoveGoesOnToTheParent) {
  ViewBench b(View(216, 216, BarsAlongTheEdges()));
  ASSERT_NE(b.view, nullptr);
  b.view->SetClientExtent({100, 100});
  EXPECT_EQ(b.view->OnWheel(LMouseWheelParam::Create({50, 50}, 0, 0)), 1);
  EXPECT_EQ(b.view->OnHWheel(LMouseWheelParam::Create({50, 50}, 0, 2)), 1);
}

TEST(ScrollView, TheExtentFollowsTheChildrenWhenAskedToAndTheSizeOfTheView) {
  ViewBench b(View(216, 200, BarsAlongTheEdges(),
                   R"(<CreateParamList><CreateParam ID="AUTO_CLIENT_EXTENT_X">TRUE</CreateParam>
                      <CreateParam ID="AUTO_CLIENT_EXTENT_Y">true</CreateParam></CreateParamList>)"));
  ASSERT_NE(b.view, nullptr);
  EXPECT_EQ(b.view->GetAutoClientExtent(), 3);
  // The docked bars do not count.
  EXPECT_EQ(b.view->GetClientExtent().x, 0.0);
  EXPECT_EQ(b.view->GetClientExtent().y, 0.0);
  RCPtr<LControl> item = MakeControl(RCPtr<LControl>(b.view.Get()), u"item", PlaceAt(10, 250, 50, 50));
  EXPECT_EQ(b.view->GetClientExtent().x, 60.0);
  EXPECT_EQ(b.view->GetClientExtent().y, 300.0);
  EXPECT_TRUE(b.view->IsScrollbarUsable(1));
  EXPECT_FALSE(b.view->IsScrollbarUsable(0));
  // Moved further right: both bars.
  item->SetAxisLayout(0, LayoutPositionSpec{0, kPositionToClient, WString(), 0, 250, false},
                      LayoutSizeSpec{kSizeToSelf, WString(), 0, 50});
  EXPECT_EQ(b.view->GetClientExtent().x, 300.0);
  EXPECT_TRUE(b.view->IsScrollbarUsable(0));
  EXPECT_EQ(ViewBench::Max(b.hBar), 100.0);
  // A margin is added; only the height follows.
  b.view->SetAutoClientExtent(2, 7, 9);
  EXPECT_EQ(b.view->GetClientExtent().x, 300.0);
  EXPECT_EQ(b.view->GetClientExtent().y, 309.0);
  b.view->SetScrollbarPolicy(3, 0, 0);
  // The view made tall enough: no vertical bar any more.
  b.view->SetAxisLayout(1, LayoutPositionSpec{0, kPositionToClient, WString(), 0, 10, false},
                        LayoutSizeSpec{kSizeToSelf, WString(), 0, 320});
  EXPECT_FALSE(b.view->IsScrollbarUsable(1));
  EXPECT_TRUE(b.view->IsScrollbarUsable(0));
  EXPECT_EQ(b.Viewport(), "216 x 304");
  // Gone: nothing to scroll.
  item->Close();
  EXPECT_EQ(b.view->GetClientExtent().x, 0.0);
  EXPECT_EQ(b.view->GetClientExtent().y, 0.0);
  EXPECT_FALSE(b.view->IsScrollbarUsable(0));
  // Policy 0: the extent is the control's to set.
  b.view->SetScrollbarPolicy(0, 0, 0);
  EXPECT_EQ(b.view->UpdateClientExtent(), 1);
  EXPECT_EQ(CheckTree(*b.bench.window->content), "");
}

TEST(ScrollView, ASkinAppliedAgainKeepsTheBarsInStepWithTheExtent) {
  // The content is a child of the skin: a re-skin keeps only those.
  ViewBench b(View(216, 200,
                   BarsBoundToACorner() + R"(<SubControl Class="Framework.Label" Name="item" XSizeAbs="50" YSizeAbs="300">
                                               <Skin Name="item" LookList="plain1"/></SubControl>)",
                   R"(<CreateParamList><CreateParam ID="AUTO_CLIENT_EXTENT_Y">true</CreateParam></CreateParamList>)"));
  ASSERT_NE(b.view, nullptr);
  b.view->SetScrollOffset({0, 60});
  ASSERT_TRUE(b.view->IsScrollbarUsable(1));
  RCPtr<NotificationLog> log = NotificationLog::Listen(RCPtr<LControl>(b.view.Get()), {u"NID_CLIENT_EXTENT_CHANGE"});
  // The skin shows both bars again; the view hides the one it does not need.
  EXPECT_EQ(b.bench.factory->ApplySkin(RCPtr<LControl>(b.view.Get())), S_OK);
  EXPECT_EQ(b.view->GetAutoClientExtent(), 2);
  EXPECT_EQ(b.view->GetScrollbarThickness().x, 16.0);
  EXPECT_TRUE(b.view->IsScrollbarUsable(1));
  EXPECT_FALSE(b.view->IsScrollbarUsable(0));
  EXPECT_EQ(b.Viewport(), "200 x 200");
  EXPECT_EQ(ViewBench::Max(b.vBar), 100.0);
  EXPECT_EQ(b.Offset(), "0, 60");
  EXPECT_DOUBLE_EQ(b.vBar->GetValue(), 0.6);
  EXPECT_EQ(log->Take(), "") << "the extent did not change";
  log->UnsubscribeAll();
  EXPECT_EQ(CheckTree(*b.bench.window->content), "");
}

TEST(ScrollView, AViewWithoutBarsStillScrollsByItsOffset) {
  ViewBench b(View(100, 100, ""));
  ASSERT_NE(b.view, nullptr);
  EXPECT_EQ(b.view->GetHorizontalBar(), nullptr);
  EXPECT_EQ(b.view->GetCorner(), nullptr);
  EXPECT_EQ(b.view->SetClientExtent({300, 300}), S_OK);
  EXPECT_EQ(b.Viewport(), "100 x 100");
  b.view->SetScrollOffset({20, 30});
  EXPECT_EQ(b.Offset(), "20, 30");
  EXPECT_EQ(b.view->OnWheel(LMouseWheelParam::Create({5, 5}, 0, 0)), 1);
}

}  // namespace
}  // namespace PX
