// The tooltip: its delays on the application's millisecond clock (unsigned
// differences, across the clock's wrap), the 50 ms that lets one follow
// another at once, its place below the pointer inside the window and its
// width limit.
//
// The time of the last hide is shared by every tooltip: each test runs its
// clock far from the others'.
#include <gtest/gtest.h>

#include "Controls/ToolTip.h"
#include "SkinTreeBuilder.h"

namespace PX {
namespace {

using testing::ControlsWindow;
using testing::SkinNode;

struct TipWindow : ControlsWindow {
  explicit TipWindow(std::uint32_t start) {
    app->milliseconds = start;
    owner = Create(SkinNode(u"owner", PlaceAt(10, 10, 50, 20)));
  }
  // A new tooltip of the owner, width x 20, not yet shown.
  RCPtr<LToolTip> NewTip(const char16_t* name = u"toolTip", double width = 100) {
    RCPtr<LToolTip> tip(Create(SkinNode(u"Framework.ToolTip", name, PlaceAt(0, 0, width, 20)), owner));
    EXPECT_NE(tip, nullptr);
    return tip;
  }
  RCPtr<LControl> owner;
};

TEST(ToolTip, ShowsAfterItsDelayAndGoesAfterItsTime) {
  TipWindow window(1000000);
  RCPtr<LToolTip> tip = window.NewTip();
  EXPECT_FALSE(tip->IsVisible(false));
  EXPECT_TRUE(tip->IsNotFocusable());
  tip->Show();
  EXPECT_EQ(tip->GetState(), 1);
  window.Tick(500);
  EXPECT_FALSE(tip->IsVisible(false));
  window.Tick(1);
  EXPECT_EQ(tip->GetState(), 2);
  EXPECT_TRUE(tip->IsVisible(false));
  window.Tick(5000);
  EXPECT_TRUE(tip->IsVisible(false));
  window.Tick(1);
  EXPECT_EQ(tip->GetState(), 0);
  EXPECT_FALSE(tip->IsVisible(false));
  window.Tick(1);
  EXPECT_EQ(tip->GetParent(), nullptr);
}

TEST(ToolTip, OneFollowsAnotherAtOnceWithin50ms) {
  TipWindow window(2000000);
  RCPtr<LToolTip> first = window.NewTip(u"first");
  first->Show();
  window.Tick(501);
  ASSERT_TRUE(first->IsVisible(false));
  first->Hide();  // shown: counts as the last hide

  struct Case {
    std::uint32_t after;
    std::int32_t state;
  } cases[] = {{49, 2}, {50, 1}};
  std::uint32_t hiddenAt = window.app->milliseconds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    window.app->milliseconds = hiddenAt + c.after;
    RCPtr<LToolTip> next = window.NewTip(c.after == 49 ? u"second" : u"third");
    next->Show();
    EXPECT_EQ(next->GetState(), c.state);
    EXPECT_EQ(next->IsVisible(false), c.state == 2);
    next->Hide();
    hiddenAt = window.app->milliseconds;
  }
}

TEST(ToolTip, AHideWhileWaitingIsNoHide) {
  TipWindow window(3000000);
  RCPtr<LToolTip> shown = window.NewTip(u"shown");
  shown->Show();
  window.Tick(501);
  shown->Hide();
  window.Tick(100);
  RCPtr<LToolTip> waiting = window.NewTip(u"waiting");
  waiting->Show();
  window.Tick(20);
  ASSERT_EQ(waiting->GetState(), 1);
  waiting->Hide();
  window.Tick(10);
  RCPtr<LToolTip> next = window.NewTip(u"next");
  next->Show();
  EXPECT_EQ(next->GetState(), 1);
  EXPECT_FALSE(next->IsVisible(false));
}

TEST(ToolTip, TheClockWrapsWithoutStalling) {
  TipWindow window(0xFFFFFF00u);
  RCPtr<LToolTip> tip = window.NewTip(u"first");
  tip->Show();
  window.Tick(300);  // past 2^32
  EXPECT_EQ(tip->GetState(), 1);
  window.Tick(201);
  EXPECT_EQ(tip->GetState(), 2);
  window.app->milliseconds = 0xFFFFFFF0u;
  tip->Hide();
  window.app->milliseconds = 0x1F;  // 47 ms later
  RCPtr<LToolTip> next = window.NewTip(u"next");
  next->Show();
  EXPECT_EQ(next->GetState(), 2);
  window.Tick(5001);
  EXPECT_EQ(next->GetState(), 0);
}

TEST(ToolTip, SitsBelowThePointerInsideTheWindow) {
  struct Case {
    const char* name;
    PointT<LONG> mouse;
    double width;
    PointT<double> at;  // in the window
    double shownWidth;
  } cases[] = {
      {"20 below the pointer", {50, 50}, 100, {50, 70}, 100},
      {"moved left at the right edge", {380, 100}, 100, {300, 120}, 100},
      {"moved up at the bottom edge", {50, 290}, 100, {50, 280}, 100},
      {"no wider than the window less 8", {200, 100}, 500, {8, 120}, 392},
  };
  std::uint32_t start = 4000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TipWindow window(start += 100000);
    window.os.mouse = c.mouse;
    RCPtr<LToolTip> tip = window.NewTip(u"toolTip", c.width);
    tip->Show();
    window.Tick(501);
    ASSERT_TRUE(tip->IsVisible(false));
    EXPECT_EQ(tip->GetRect().width, c.shownWidth);
    const PointT<double> at = tip->GetRootPosition();
    EXPECT_EQ(at.x, c.at.x);
    EXPECT_EQ(at.y, c.at.y);
    tip->Hide();
  }
}

}  // namespace
}  // namespace PX
