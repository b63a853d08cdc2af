// Controls dragged in a drag mode, through the root window's real input
// dispatch on a manual clock: onto a drop target (1), near the edges of a
// parent that then scrolls (3, 5), and content scrolled with the pointer
// and flung on (6).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Application/Cursors.h"
#include "Application/Testing/InputDriver.h"
#include "Application/Testing/TestTree.h"
#include "ControlBase/Control.h"

namespace PX {
namespace {

// Drives a control's drag modes with simulated pointer input on a hand-set clock, and checks where
// the control, the scrolled content and the drop target end up. A test builds a window, presses
// through PressInMode, which sets the mode once the control holds the capture, and then moves with
// MoveAt, lets motions run with TickAt and releases. Speeds and scrolled distances come from the
// milliseconds between those steps, so the numbers expected hold only for the exact times given.
// The drop tests also record what the target hears, in a log reached through g_drops.
struct DragWindow {
  DragWindow() : input(*w.root, w.os) {}
  // Moves the clock, then the pointer.
  void MoveAt(std::uint32_t ms, const PointT<LONG>& point) {
    // The time comes first, so the move is handled as happening at ms; set afterwards, the
    // distance would count for the time of the step before.
    w.app->milliseconds = ms;
    input.Move(point);
  }
  void TickAt(std::uint32_t ms) {
    w.app->milliseconds = ms;
    // With true the pass includes the idle tick, on which the running motions advance; setting the
    // clock alone scrolls nothing.
    w.root->ProcessNotifications(true);
  }
  // Must stay declared before input, which is built from this window's root and its OS services.
  TestWindow w;
  InputDriver input;
};

// Starts a left drag in a mode, at point.
void PressInMode(DragWindow& d, LControl& control, const PointT<LONG>& point, std::int32_t mode, std::int32_t flags) {
  d.input.Press(kMouseButtonLeft, point);
  // A failed ASSERT returns from this helper only, not from the test: the mode is then not set and
  // the test runs on with a plain press.
  ASSERT_TRUE(control.HasCapture());
  control.SetDragMode(mode, flags);
}

// ---- Mode 6: content scrolled with the pointer, and flung ----

TEST(ControlDragScroll, TheContentFollowsThePointerAndFliesOnOnlyAfterAQuickRelease) {
  // The pointer rests before the release: after 50 or 99 ms the content still flies on, after 120
  // ms it stays where it is.
  const struct {
    std::uint32_t releaseAfter;  // ms after the last move
    bool flings;
  } cases[] = {{50, true}, {99, true}, {120, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.releaseAfter);
    // A fresh window for each case, so no offset, motion or clock value carries over.
    DragWindow d;
    RCPtr<LControl> list = MakeControl(d.w.content, u"list", PlaceAt(10, 10, 200, 100));
    PressInMode(d, *list, {150, 50}, 6, LControl::kDragHorizontal);
    // 15 px every 10 ms to the left: 1500 px/s, the content scrolling right.
    d.MoveAt(10, {135, 50});
    d.MoveAt(20, {120, 50});
    // The pointer also drifts 2 px down here, to show that only the axis in the flags scrolls.
    // Across it went from 150 to 105, so the offset is 45.
    d.MoveAt(30, {105, 52});
    EXPECT_EQ(list->GetScrollOffset().x, 45);
    EXPECT_EQ(list->GetScrollOffset().y, 0) << "the vertical axis is not dragged";
    // Only the clock goes on. The pointer stays at (105, 52), so the time since the last move is
    // exactly releaseAfter.
    d.w.app->milliseconds = 30 + c.releaseAfter;
    d.input.Release(kMouseButtonLeft, {105, 52});
    EXPECT_EQ(list->IsFling(0), c.flings);
    EXPECT_FALSE(list->IsMoveAnimationActive(1));
    if (c.flings) {
      // 45 px in 30 ms are 1500 px/s, positive because the offset grows as the pointer goes left.
      // The rest before the release does not lower it.
      EXPECT_EQ(list->GetMoveVelocity(0), 1500);
      // The fling holds one idle request, which brings it its ticks.
      EXPECT_EQ(list->GetIdleRequests(), 1);
    }
  }
}

// The pointer goes 30 px up in 20 ms, which is 1500 px/s, and is let go at 70 ms. Ten ticks up to
// 1070 ms keep that speed, fifteen more bring it to 0 at 2570 ms, and a second fling is then
// caught by a press.
TEST(ControlDragScroll, AFlingKeepsItsSpeedForASecondThenSlowsToAStop) {
  DragWindow d;
  RCPtr<LControl> list = MakeControl(d.w.content, u"list", PlaceAt(10, 10, 200, 100));
  PressInMode(d, *list, {50, 50}, 6, LControl::kDragHorizontal | LControl::kDragVertical);
  d.MoveAt(10, {50, 35});
  d.MoveAt(20, {50, 20});
  d.w.app->milliseconds = 70;
  d.input.Release(kMouseButtonLeft, {50, 20});
  ASSERT_TRUE(list->IsFling(1));
  // Both axes are dragged here, but x stayed at 50, so only the vertical one flies.
  ASSERT_FALSE(list->IsFling(0)) << "no speed across";
  double scrolled = list->GetScrollOffset().y;
  std::uint32_t now = 70;
  // Held: 100 ms ticks up to a second after the release move it 150 px each.
  for (; now + 100 <= 1070; now += 100) {
    d.TickAt(now + 100);
    EXPECT_EQ(list->GetMoveVelocity(1), 1500) << now + 100;
    EXPECT_EQ(list->GetScrollOffset().y - scrolled, 150) << now + 100;
    scrolled = list->GetScrollOffset().y;
  }
  // Then 100 px/s less at every tick of 0.1 s, 15 ticks to a stop.
  double velocity = 1500;
  int ticks = 0;
  // The limit of 100 ends the loop if the motion does not stop; the count of 15 below then fails
  // instead of the test hanging.
  while (list->IsMoveAnimationActive(1) && ticks < 100) {
    now += 100;
    d.TickAt(now);
    ++ticks;
    velocity -= 100;
    // At the fifteenth tick the speed reaches 0 and the motion is over, so there is no speed left
    // to compare.
    if (list->IsMoveAnimationActive(1)) {
      EXPECT_EQ(list->GetMoveVelocity(1), velocity) << now;
    }
  }
  EXPECT_EQ(ticks, 15);
  EXPECT_EQ(list->GetIdleRequests(), 0);
  EXPECT_FALSE(list->IsFling(1));
  // A press during a fling stops it and drags at once.
  d.w.app->milliseconds = now + 10;
  PressInMode(d, *list, {50, 50}, 6, LControl::kDragVertical);
  d.MoveAt(now + 20, {50, 35});
  d.MoveAt(now + 30, {50, 20});
  d.w.app->milliseconds = now + 40;
  d.input.Release(kMouseButtonLeft, {50, 20});
  ASSERT_TRUE(list->IsFling(1));
  d.w.app->milliseconds = now + 50;
  // No move and no SetDragMode follow this press: stopping the fling and starting the drag are
  // both the work of the press itself.
  d.input.Press(kMouseButtonLeft, {60, 60});
  EXPECT_FALSE(list->IsMoveAnimationActive(1));
  EXPECT_EQ(list->GetDraggingButtons(), 1u) << "the drag starts with the press";
  d.input.Release(kMouseButtonLeft, {60, 60});
  // Let go without a move, so no new fling starts, and the request of the stopped one has been
  // given back.
  EXPECT_EQ(list->GetIdleRequests(), 0);
}

// ---- Modes 3 and 5: the parent scrolls while the pointer is near its edge ----

TEST(ControlDragEdges, ThePointerNearAnEdgeScrollsTheParentFasterTheDeeperItIs) {
  const struct {
    const char* name;
    std::int32_t mode;
    // Mode 5 takes the edges being resized instead of axes; the right edge scrolls across and the
    // bottom edge down.
    std::int32_t flags;
    PointT<LONG> to;
    // In x, y order and px/s: (pixels into the zone + 1) * 15, negative towards the near edge. At
    // x = 185 the pointer is 185 - 170 = 15 px in, so 16 * 15 = 240; at x = 5 it is 30 - 5 = 25 px
    // in, so -390.
    double velocity[2];  // 0: no motion
  } cases[] = {
      // Pressed at (20, 20) of a 200 x 100 view: the pointer may go 180 px
      // right, 20 px left; the zone is the last 30 px.
      {"far edge, 15 deep", 3, LControl::kDragHorizontal | LControl::kDragVertical, {185, 50}, {240, 0}},
      {"just inside the zone", 3, LControl::kDragHorizontal, {170, 50}, {15, 0}},
      {"near edge, 25 deep", 3, LControl::kDragHorizontal, {5, 50}, {-390, 0}},
      {"outside the view: clamped, no zone", 3, LControl::kDragHorizontal, {250, 50}, {0, 0}},
      {"an axis not dragged has no zone", 3, LControl::kDragVertical, {185, 50}, {0, 0}},
      {"both axes", 3, LControl::kDragHorizontal | LControl::kDragVertical, {185, 95}, {240, 390}},
      {"mode 2 has none", 2, LControl::kDragHorizontal, {185, 50}, {0, 0}},
      {"resizing by the right edge", 5, LControl::kDragRightEdge, {185, 50}, {240, 0}},
      {"resizing by the bottom edge", 5, LControl::kDragBottomEdge, {100, 95}, {0, 390}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DragWindow d;
    RCPtr<LControl> view = MakeControl(d.w.content, u"view", PlaceAt(0, 0, 200, 100));
    RCPtr<LControl> item = MakeControl(view, u"item", PlaceAt(10, 10, 40, 20));
    PressInMode(d, *item, {20, 20}, c.mode, c.flags);
    // One move into the zone starts the motion; no tick is needed before its speed can be read.
    d.MoveAt(10, c.to);
    for (std::int32_t axis = 0; axis < 2; ++axis) {
      EXPECT_EQ(view->IsMoveAnimationActive(axis), c.velocity[axis] != 0) << axis;
      if (c.velocity[axis] != 0) {
        EXPECT_EQ(view->GetMoveVelocity(axis), c.velocity[axis]) << axis;
      }
    }
    // The release ends the scrolling even with the pointer still in the zone, and the view gives
    // back its idle request.
    d.input.Release(kMouseButtonLeft, c.to);
    EXPECT_FALSE(view->IsMoveAnimationActive(0));
    EXPECT_FALSE(view->IsMoveAnimationActive(1));
    EXPECT_EQ(view->GetIdleRequests(), 0);
  }
}

TEST(ControlDragEdges, TheDraggedControlStaysUnderThePointerAsTheParentScrolls) {
  DragWindow d;
  RCPtr<LControl> view = MakeControl(d.w.content, u"view", PlaceAt(0, 0, 200, 100));
  RCPtr<LControl> item = MakeControl(view, u"item", PlaceAt(10, 10, 40, 20));
  PressInMode(d, *item, {20, 20}, 3, LControl::kDragHorizontal);
  d.MoveAt(10, {185, 50});
  // Pressed at x = 20 and now at 185, the item moves by 165 from its 10.
  EXPECT_EQ(item->GetRect().x, 175);
  d.TickAt(110);  // 240 px/s for 0.1 s
  EXPECT_EQ(view->GetScrollOffset().x, 24);
  EXPECT_EQ(item->GetRect().x, 199) << "under the pointer, in the scrolled content";
  EXPECT_EQ(view->GetMoveVelocity(0), 240);
  d.MoveAt(120, {100, 50});
  EXPECT_FALSE(view->IsMoveAnimationActive(0)) << "out of the zone";
  // 10 + 80 px of pointer travel + 24 px scrolled = 114. The 10 ms since the last tick add no
  // scrolling, as the view moves only on ticks.
  EXPECT_EQ(item->GetRect().x, 114);
  d.input.Release(kMouseButtonLeft, {100, 50});
}

// ---- Mode 1: onto a drop target ----

std::vector<std::string>* g_drops = nullptr;

// A drop target that takes any dragged control and writes each call it gets to the log behind
// g_drops. With no log set it works the same and records nothing.
class Bin : public LControl {
 public:
  using LControl::LControl;
  bool CanAcceptDrop(LControl* dragged) override { return dragged != nullptr; }
  // Off unless a test sets it, so the enter and leave test is not disturbed by scrolling near the
  // edges.
  bool CanDragScroll(LControl*) override { return scrolls; }
  void OnDragEnter(LControl* dragged) override { Log("enter", dragged); }
  void OnDragOver(LControl* dragged, const PointT<double>& point) override {
    // The point is relative to the target: the pointer at (230, 130) over a bin at (200, 100) logs
    // over(30,30). Fractions are cut off.
    Log("over(" + std::to_string(static_cast<int>(point.x)) + "," + std::to_string(static_cast<int>(point.y)) + ")",
        dragged);
  }
  void OnDragLeave(LControl* dragged) override { Log("leave", dragged); }
  PXRESULT OnDrop(LControl* dragged) override {
    Log("drop", dragged);
    return S_OK;
  }
  void Log(const std::string& what, LControl* dragged) {
    if (g_drops != nullptr && dragged != nullptr) g_drops->push_back(what);
  }
  bool scrolls = false;
};

// Builds the bin by hand, since MakeControl gives a plain LControl. Layout and skin go into the
// descriptor before ApplyDescriptor, so the control gets them with it; the width is fixed at 80.
RCPtr<Bin> MakeBin(const RCPtr<LControl>& parent, const char16_t* name, double x, double y, double h = 60) {
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Test.Plain", name, nullptr));
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
  layout->XPositionAbs = x, layout->YPositionAbs = y, layout->XSizeAbs = 80, layout->YSizeAbs = h;
  descriptor->SetLayoutDescriptor(layout);
  RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(name));
  skin->LookList = FlatLookList(0xFF404040);
  descriptor->SetSkin(skin);
  RCPtr<Bin> bin(new Bin(parent, name));
  bin->ApplyDescriptor(descriptor);
  bin->Initialize();
  bin->SetCreated();
  return bin;
}

// Joins the calls with spaces and empties the log, so each check sees only what came since the one
// before.
std::string Take(std::vector<std::string>& log) {
  std::string text;
  for (const std::string& line : log) text += (text.empty() ? "" : " ") + line;
  log.clear();
  return text;
}

TEST(ControlDragDrop, TheTargetHearsEnterOverLeaveAndDropWithTheirCursors) {
  std::vector<std::string> log;
  // The log is declared outside the block below, so it is still there for calls made while the
  // window is torn down; g_drops is reset only after that.
  g_drops = &log;
  {
    DragWindow d;
    RCPtr<LControl> box = MakeControl(d.w.content, u"box", PlaceAt(0, 0, 150, 100));
    // With the box scrolled by 10, the card at y = 20 of the content shows at 10 to 30 in the
    // window, and the press at y = 15 hits it.
    box->SetScrollOffset({0, 10});
    RCPtr<LControl> card = MakeControl(box, u"card", PlaceAt(10, 20, 40, 20));
    RCPtr<Bin> bin = MakeBin(d.w.content, u"bin", 200, 100);
    ASSERT_TRUE(card->ClipsToParent());
    PressInMode(d, *card, {20, 15}, 1, LControl::kDragHorizontal | LControl::kDragVertical);
    d.MoveAt(10, {22, 15});
    EXPECT_FALSE(card->ClipsToParent()) << "drawn over everything while dragged";
    // While it is dragged the card is docked, that is, taken out of the box's scrolled content;
    // the release puts it back.
    EXPECT_TRUE(card->GetLayout()->XIsDocked);
    EXPECT_TRUE(card->GetLayout()->YIsDocked);
    EXPECT_EQ(d.w.os.cursor, GetUICursor(UI_CURSOR_NO_DROP));
    d.MoveAt(20, {230, 130});
    EXPECT_EQ(Take(log), "enter over(30,30)");
    EXPECT_EQ(card->GetDropTarget(), bin);
    EXPECT_EQ(d.w.os.cursor, GetUICursor(UI_CURSOR_DROP_MOVE));
    d.MoveAt(30, {240, 131});
    EXPECT_EQ(Take(log), "over(40,31)");
    d.MoveAt(40, {120, 20});
    EXPECT_EQ(Take(log), "leave");
    EXPECT_EQ(card->GetDropTarget(), nullptr);
    EXPECT_EQ(d.w.os.cursor, GetUICursor(UI_CURSOR_NO_DROP));
    d.MoveAt(50, {210, 110});
    EXPECT_EQ(Take(log), "enter over(10,10)");
    d.input.Release(kMouseButtonLeft, {210, 110});
    // The target gets the drop first and the leave after it, so a target may still use its drag
    // state in OnDrop.
    EXPECT_EQ(Take(log), "drop leave");
    EXPECT_EQ(card->GetDropTarget(), nullptr);
    EXPECT_EQ(d.w.os.cursor, GetUICursor(UI_CURSOR_ARROW));
    EXPECT_TRUE(card->ClipsToParent()) << "clipped again";
    EXPECT_FALSE(card->GetLayout()->XIsDocked) << "in the content again";
    EXPECT_FALSE(card->GetLayout()->YIsDocked);
    // The card stays where it was let go, in the box's scrolled content.
    EXPECT_EQ(card->GetRect().x, 10 + 190);
    EXPECT_EQ(card->GetRect().y, 20 + 95);
    // In the box's content, not the window: 20 + (110 - 15) = 115, which shows at 105 with the box
    // scrolled by 10.
    EXPECT_EQ(card->GetLayout()->YPositionAbs, 115);
  }
  g_drops = nullptr;
}

TEST(ControlDragCommit, ANewStartGoesOnFromWhereTheControlIsAndTheDragEndsAsItBegan) {
  const struct {
    const char* name;
    std::int32_t mode;
  } cases[] = {{"moved onto a drop target", 1}, {"moved in the parent", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DragWindow d;
    RCPtr<LControl> box = MakeControl(d.w.content, u"box", PlaceAt(0, 0, 150, 100));
    box->SetScrollOffset({0, 10});
    RCPtr<LControl> card = MakeControl(box, u"card", PlaceAt(10, 20, 40, 20));
    // Reads the position in the window, which stays comparable whether the card is docked or in
    // the scrolled content.
    auto at = [&] { return card->GetRootPosition(); };
    ASSERT_EQ(at(), (PointT<double>{10, 10}));
    PressInMode(d, *card, {20, 15}, c.mode, LControl::kDragHorizontal | LControl::kDragVertical);
    d.MoveAt(10, {30, 25});
    EXPECT_EQ(at(), (PointT<double>{20, 20}));
    // Taken from the control, not fixed, because the two modes may differ here; the commit must
    // leave both as they are.
    const bool clippedWhileDragged = card->ClipsToParent();
    const bool dockedWhileDragged = card->GetLayout()->XIsDocked;
    card->CommitDragDelta();
    // Counted in the box's scrolled content: the pointer is at (30, 25) and the box is scrolled by
    // 10 down, so (30, 35).
    EXPECT_EQ(card->GetPressPoint(), (PointT<double>{30, 35})) << "moved by the pending offset";
    EXPECT_EQ(card->ClipsToParent(), clippedWhileDragged);
    EXPECT_EQ(card->GetLayout()->XIsDocked, dockedWhileDragged);
    EXPECT_EQ(at(), (PointT<double>{20, 20})) << "a new start moves nothing";
    d.MoveAt(20, {40, 35});
    EXPECT_EQ(at(), (PointT<double>{30, 30})) << "still under the pointer";
    d.input.Release(kMouseButtonLeft, {40, 35});
    EXPECT_TRUE(card->ClipsToParent()) << "clipped as before the drag";
    EXPECT_FALSE(card->GetLayout()->XIsDocked) << "in the content as before the drag";
    EXPECT_FALSE(card->GetLayout()->YIsDocked);
    EXPECT_EQ(at(), (PointT<double>{30, 30}));
    // 20 from the layout + 20 px of pointer travel over both halves of the drag; less the scroll
    // of 10 that is the 30 seen in the window.
    EXPECT_EQ(card->GetLayout()->YPositionAbs, 40);
  }
}

TEST(ControlDragDrop, ATargetThatScrollsDoesSoNearItsEdges) {
  std::vector<std::string> log;
  g_drops = &log;
  {
    DragWindow d;
    RCPtr<LControl> card = MakeControl(d.w.content, u"card", PlaceAt(10, 10, 40, 20));
    // Covers x 200 to 280 and y 50 to 170, so with zones of 30 px the middle without scrolling is
    // x 230 to 250 and y 80 to 140.
    RCPtr<Bin> bin = MakeBin(d.w.content, u"bin", 200, 50, 120);
    bin->scrolls = true;
    PressInMode(d, *card, {20, 15}, 1, LControl::kDragHorizontal | LControl::kDragVertical);
    d.MoveAt(10, {275, 110});  // 5 px from the bin's right edge, mid-height
    EXPECT_TRUE(bin->IsMoveAnimationActive(0));
    EXPECT_EQ(bin->GetMoveVelocity(0), (25 + 1) * 15);
    EXPECT_FALSE(bin->IsMoveAnimationActive(1));
    // 40 px from either side edge and 60 px from top and bottom: outside each zone, so the motion
    // stops.
    d.MoveAt(20, {240, 110});
    EXPECT_FALSE(bin->IsMoveAnimationActive(0));
    // 5 px from the left and the top edge, 25 px into both zones, so both axes scroll back at 26 *
    // 15 = 390.
    d.MoveAt(30, {205, 55});
    EXPECT_EQ(bin->GetMoveVelocity(0), -(25 + 1) * 15);
    EXPECT_EQ(bin->GetMoveVelocity(1), -(25 + 1) * 15);
    d.input.Release(kMouseButtonLeft, {205, 55});
    EXPECT_FALSE(bin->IsMoveAnimationActive(0));
    EXPECT_EQ(bin->GetIdleRequests(), 0);
    Take(log);
  }
  g_drops = nullptr;
}

}  // namespace
}  // namespace PX
