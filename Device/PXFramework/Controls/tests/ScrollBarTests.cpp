// The scroll bar on its own, driven through the window's input routing on
// the bench's manual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Controls/Button.h"
#include "Controls/ScrollBar.h"
#include "ControlBase/ControlNotificationIds.h"
#include "Controls/StandardControlIds.h"
#include "SkinTestSupport.h"
#include "StandardControlBench.h"

namespace PX {
namespace {

using testing::NotificationLog;
using testing::StandardControlBench;

// A vertical bar at (10, 10), 16 x 120: dec and inc 10 high at the ends, the
// channel between them (100 long, root y 20 .. 120; it follows the bar's
// height), a thumb 12 thick. A horizontal bar like it at (10, 150), and a
// bar without children.
constexpr const char* kVerticalBar = R"(
  <SubControl Class="Framework.ScrollBar" Name="vBar" XPositionAbs="10" YPositionAbs="10" XSizeAbs="16" YSizeAbs="120">
    <Skin Name="vBar" LookList="plain1">
      <SubControl Class="Framework.Button" Name="dec" XSizeAbs="16" YSizeAbs="10"><Skin Name="dec" LookList="button14"/></SubControl>
      <SubControl Class="Framework.ScrollChannel" Name="channel" YPositionAbs="10" XSizeAbs="16"
                   YSizeToControl="Client" YSizeRel="1" YSizeAbs="-10">
        <Skin Name="channel" LookList="channel3">
          <SubControl Class="Framework.Button" Name="thumb" XPositionAbs="2" XSizeAbs="12" YSizeAbs="20">
            <Skin Name="thumb" LookList="button14"/></SubControl>
        </Skin>
      </SubControl>
      <SubControl Class="Framework.Button" Name="inc" YPositionRel="1" YPositionAbs="-10" XSizeAbs="16" YSizeAbs="10"><Skin Name="inc" LookList="button14"/></SubControl>
    </Skin>
  </SubControl>
  <SubControl Class="Framework.ScrollBar" Name="hBar" XPositionAbs="10" YPositionAbs="150" XSizeAbs="120" YSizeAbs="16">
    <Skin Name="hBar" LookList="plain1">
      <SubControl Class="Framework.Button" Name="dec" XSizeAbs="10" YSizeAbs="16"><Skin Name="dec" LookList="button14"/></SubControl>
      <SubControl Class="Framework.ScrollChannel" Name="channel" XPositionAbs="10" XSizeAbs="100" YSizeAbs="16">
        <Skin Name="channel" LookList="channel3">
          <SubControl Class="Framework.Button" Name="thumb" YPositionAbs="2" XSizeAbs="20" YSizeAbs="12">
            <Skin Name="thumb" LookList="button14"/></SubControl>
        </Skin>
      </SubControl>
      <SubControl Class="Framework.Button" Name="inc" XPositionAbs="110" XSizeAbs="10" YSizeAbs="16"><Skin Name="inc" LookList="button14"/></SubControl>
    </Skin>
  </SubControl>
  <SubControl Class="Framework.ScrollBar" Name="bareBar" XPositionAbs="200" YPositionAbs="10" XSizeAbs="16" YSizeAbs="100">
    <Skin Name="bareBar" LookList="plain1"/>
  </SubControl>)";

// Measured from the start of the channel, the thumb's parent, so it is 0 at value 0. The thumb is
// used without a null check, which rules out the bar without children.
double ThumbY(LScrollbar& bar) { return bar.GetThumb()->GetRect().y; }

RCPtr<LKeyParam> Key(std::uint32_t code) { return LKeyParam::Create(code, 0, 0, 1); }

// The length is the ratio times the channel's 100 px, rounded, and then raised to the minimum if
// it is shorter. 0.05 gives 5 and 0.1 gives 10, both raised to 12; 0.124 rounds down to 12, and
// 0.255 rounds up from 25.5 to 26.
TEST(ScrollBar, SizesTheThumbFromTheRatioButNeverBelowItsThickness) {
  StandardControlBench bench(kVerticalBar);
  RCPtr<LScrollbar> bar = bench.Create<LScrollbar>(u"vBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->IsVertical());
  EXPECT_EQ(bar->minThumbLength, 12.0) << "the thumb's width across a vertical bar";
  EXPECT_EQ(bar->GetChannelEnd(), 100.0);
  const struct {
    double ratio;
    double length;
  } cases[] = {{0.25, 25}, {0.05, 12}, {0.1, 12}, {0.5, 50}, {1.0, 100}, {0.124, 12}, {0.255, 26}};
  for (const auto& c : cases) {
    // Setting the ratio is not enough: the tests call UpdateThumbSize after it to bring the thumb
    // to its new length.
    bar->thumbRatio = c.ratio;
    bar->UpdateThumbSize();
    EXPECT_EQ(bar->GetThumbLength(), c.length) << c.ratio;
    EXPECT_EQ(bar->GetThumb()->GetRect().height, c.length) << c.ratio;
  }
  // A thumb of 25 leaves 75 of the 100 px to travel, which is what the value is multiplied by to
  // place it.
  bar->thumbRatio = 0.25;
  bar->UpdateThumbSize();
  bar->SetValue(0.5);
  EXPECT_EQ(ThumbY(*bar), 38.0) << "75 x 0.5 rounded half away from zero";
  bar->SetValue(1.0);
  EXPECT_EQ(ThumbY(*bar), 75.0);
}

// UpdateThumbSize is not called after the resize, so the bar itself has to measure the channel,
// size the thumb and place it again.
TEST(ScrollBar, MeasuresItsChannelAgainWhenItsSizeChanges) {
  StandardControlBench bench(kVerticalBar);
  RCPtr<LScrollbar> bar = bench.Create<LScrollbar>(u"vBar");
  bar->thumbRatio = 0.25;
  bar->UpdateThumbSize();
  bar->SetValue(1.0);
  LayoutPositionSpec position;
  LayoutSizeSpec size;
  // GetAxis fills in both specs, so the position goes back unchanged and only the height differs.
  bar->GetLayout()->GetAxis(1, position, size);
  size.Abs = 180;
  bar->SetAxisLayout(1, position, size);
  // The bar grew by 60, and so does the channel: 100 becomes 160. The thumb is 0.25 x 160 = 40,
  // and at value 1.0 it sits at 160 - 40 = 120.
  EXPECT_EQ(bar->GetChannelEnd(), 160.0);
  EXPECT_EQ(bar->GetThumbLength(), 40.0);
  EXPECT_EQ(ThumbY(*bar), 120.0);
}

// GetValue is a fraction of the range, and NormalizedToValue turns it into range units. A new
// range keeps the units and recomputes the fraction: 50 of 0 .. 100 becomes 50 / 200 = 0.25, and
// the thumb moves with it.
TEST(ScrollBar, KeepsTheValueInRangeUnitsWhenTheRangeChanges) {
  StandardControlBench bench(kVerticalBar);
  RCPtr<LScrollbar> bar = bench.Create<LScrollbar>(u"vBar");
  bar->SetValue(0.5);
  EXPECT_EQ(bar->NormalizedToValue(bar->GetValue()), 50.0);
  EXPECT_EQ(bar->SetValueRange(0, 200, 0), S_OK);
  EXPECT_DOUBLE_EQ(bar->GetValue(), 0.25);
  EXPECT_EQ(ThumbY(*bar), 22.0) << "88 x 0.25";
  // A refused range keeps the old one and the value.
  EXPECT_EQ(bar->SetValueRange(0, 10, 1), E_INVALIDARG);
  // A range taken over in part would show here, since 50 units do not fit into 0 .. 10.
  EXPECT_DOUBLE_EQ(bar->GetValue(), 0.25);
}

// A press pages by 0.2 at once, again after 400 ms and then every 200 ms. Paging ends when the
// thumb reaches the pointer, even though the button is still down.
TEST(ScrollBar, HoldingTheChannelPagesAtOnceAfterTheDelayAndEveryIntervalUntilTheThumbPassesThePointer) {
  StandardControlBench bench(kVerticalBar);
  RCPtr<LScrollbar> bar = bench.Create<LScrollbar>(u"vBar");
  auto log = NotificationLog::Listen(RCPtr<LControl>(bar), {kNidValueChange});
  LControl* channel = bar->FindChild(u"channel");
  // Thumb 12 long at 0; the pointer 80 px down the channel (root y 100).
  bench.input->Press(kMouseButtonLeft, {18, 100});
  // Zone 2 is the part of the channel beyond the thumb, and 0 means that nothing is being paged.
  EXPECT_EQ(bar->GetPagingZone(), 2);
  // The bar holds idle ticks only while the press lasts. They drive the repeats, and the release
  // must give them up.
  EXPECT_TRUE(bar->HoldsIdle());
  EXPECT_EQ(channel->GetLookOpacity(1), 1.0f) << "the paged zone shows look 1";
  // The first entry is read before any time passes, so it shows the page made by the press itself.
  // Rounding to whole percent keeps floating-point remainders out of the text.
  std::string timeline = "0:" + std::to_string(std::lround(bar->GetValue() * 100));
  // The loop runs on well past the last page at 800 ms, so a page too many would appear in the
  // timeline.
  for (int t = 100; t <= 1400; t += 100) {
    const double before = bar->GetValue();
    bench.Tick(100);
    if (bar->GetValue() != before) timeline += " " + std::to_string(t) + ":" + std::to_string(std::lround(bar->GetValue() * 100));
  }
  // At 0.8 the thumb covers 70 .. 82 and the pointer: no more pages.
  EXPECT_EQ(timeline, "0:20 400:40 600:60 800:80");
  // 88 px of travel x 0.8 = 70.4, rounded to 70.
  EXPECT_EQ(ThumbY(*bar), 70.0);
  EXPECT_EQ(channel->GetLookOpacity(1), 0.0f) << "the pointer left the paged zone";
  bench.input->Release(kMouseButtonLeft, {18, 100});
  EXPECT_EQ(bar->GetPagingZone(), 0);
  EXPECT_FALSE(bar->HoldsIdle());
  // One notification for each page; the ticks without a page and the release announce nothing.
  EXPECT_EQ(log->Count(), 4u);
}

// The pointer is 90 px down the channel, far enough beyond the thumb that its position never ends
// the paging here.
TEST(ScrollBar, PagingPausesWhileThePointerIsOutsideTheZone) {
  StandardControlBench bench(kVerticalBar);
  RCPtr<LScrollbar> bar = bench.Create<LScrollbar>(u"vBar");
  bench.input->Press(kMouseButtonLeft, {18, 110});
  EXPECT_DOUBLE_EQ(bar->GetValue(), 0.2);
  bench.input->Move({60, 110});  // off the channel
  // A full second passes, longer than the delay and several intervals, yet no page may follow
  // while the pointer is away.
  for (int i = 0; i < 10; ++i) bench.Tick(100);
  EXPECT_DOUBLE_EQ(bar->GetValue(), 0.2);
  bench.input->Move({18, 110});
  bench.Tick(100);
  EXPECT_DOUBLE_EQ(bar->GetValue(), 0.2) << "time outside does not count";
  // With the 100 ms tick before it this makes 400 ms inside the zone, the whole first delay.
  // Nothing from the second spent outside is added.
  bench.Tick(300);
  EXPECT_DOUBLE_EQ(bar->GetValue(), 0.4);
  bench.input->Release(kMouseButtonLeft, {18, 110});
  EXPECT_FALSE(bar->HoldsIdle());
}

// During a drag the pointer owns the value. A SetValue from outside is kept back and applied at
// the release, so the thumb does not jump away from the hand.
TEST(ScrollBar, ThumbDragMovesThePositionAtOnceAndAppliesAnOwnersValueAtTheEnd) {
  StandardControlBench bench(kVerticalBar);
  RCPtr<LScrollbar> bar = bench.Create<LScrollbar>(u"vBar");
  auto log = NotificationLog::Listen(RCPtr<LControl>(bar), {kNidValueChange});
  // Thumb 12 long, travel 88. Grab it 5 px inside and move it 44 px down.
  bench.input->Press(kMouseButtonLeft, {18, 25});
  // The press at 25 is 5 px into the thumb, and that distance is kept: 40 - 20 - 5 puts the thumb
  // at 15, and 15 / 88 = 0.1705 is the first value logged.
  bench.input->Move({18, 40});
  EXPECT_TRUE(bar->IsDragging());
  // 69 - 20 - 5 = 44, half of the travel.
  bench.input->Move({18, 69});
  EXPECT_EQ(ThumbY(*bar), 44.0);
  EXPECT_DOUBLE_EQ(bar->GetValue(), 0.5);
  // The owner's value waits for the end of the drag.
  bar->SetValue(0.25);
  EXPECT_DOUBLE_EQ(bar->GetValue(), 0.5);
  // Moving on after the owner's call shows that the kept value does not disturb the drag.
  bench.input->Move({18, 300});  // far beyond the end: clamped
  EXPECT_EQ(ThumbY(*bar), 88.0);
  EXPECT_DOUBLE_EQ(bar->GetValue(), 1.0);
  bench.input->Release(kMouseButtonLeft, {18, 300});
  EXPECT_FALSE(bar->IsDragging());
  EXPECT_DOUBLE_EQ(bar->GetValue(), 0.25);
  EXPECT_EQ(ThumbY(*bar), 22.0);
  // The owner's 0.25 appears once and last: it is announced when it is applied, not when SetValue
  // was called.
  EXPECT_EQ(log->Take(), "NID_VALUE_CHANGE 0.1705; NID_VALUE_CHANGE 0.5000; NID_VALUE_CHANGE 1.0000; NID_VALUE_CHANGE 0.2500");
}

// The travel is the channel's length less the thumb's, here 0 and -50. Dividing a drag distance by
// it would give NaN, infinity or a value of the wrong sign, so the bar must leave both the value
// and the thumb alone.
TEST(ScrollBar, AThumbThatFillsOrOverflowsTheChannelCannotBeDragged) {
  StandardControlBench bench(kVerticalBar);
  RCPtr<LScrollbar> bar = bench.Create<LScrollbar>(u"vBar");
  for (double minimum : {100.0, 150.0}) {
    SCOPED_TRACE(minimum);
    // The previous pass leaves the value at 0.7. It is reset before the log starts listening, so
    // the reset is not counted.
    bar->SetValue(0.0);
    bar->minThumbLength = minimum;  // a short list with a long minimum thumb
    bar->UpdateThumbSize();
    EXPECT_EQ(bar->GetThumbLength(), minimum);
    EXPECT_EQ(ThumbY(*bar), 0.0);
    auto log = NotificationLog::Listen(RCPtr<LControl>(bar), {kNidValueChange});
    // The thumb covers the whole channel, so this press lands on it and no paging zone is left to
    // answer instead.
    bench.input->Press(kMouseButtonLeft, {18, 30});
    bench.input->Move({18, 60});
    bench.input->Move({18, 10});
    bench.input->Release(kMouseButtonLeft, {18, 10});
    EXPECT_EQ(ThumbY(*bar), 0.0);
    EXPECT_EQ(bar->GetValue(), 0.0);
    EXPECT_EQ(log->Count(), 0u);
    // The value still moves by keys; the thumb stays at the start.
    bar->SetValue(0.7);
    // With no travel, no value can move the thumb from the start.
    EXPECT_EQ(ThumbY(*bar), 0.0);
    EXPECT_FALSE(std::isnan(bar->GetValue()));
  }
}

// The repeat has its own pace, slower at first: a step on the press, one after 300 ms, then one
// 100 ms later. The channel's paging waits 400 ms and then 200 ms.
TEST(ScrollBar, StepButtonsStepByALineAndRepeatWhileHeld) {
  StandardControlBench bench(kVerticalBar);
  RCPtr<LScrollbar> bar = bench.Create<LScrollbar>(u"vBar");
  auto* inc = dynamic_cast<LButton*>(bar->FindChild(u"inc"));
  ASSERT_NE(inc, nullptr);
  EXPECT_TRUE(inc->autoRepeat);
  // The inc button covers root y 120 .. 130.
  bench.input->Press(kMouseButtonLeft, {18, 125});
  EXPECT_DOUBLE_EQ(bar->GetValue(), 0.02);
  bench.Tick(300);
  EXPECT_DOUBLE_EQ(bar->GetValue(), 0.04);
  bench.Tick(100);
  EXPECT_DOUBLE_EQ(bar->GetValue(), 0.06);
  bench.input->Release(kMouseButtonLeft, {18, 125});
  // A whole repeat interval after the release brings no further step.
  bench.Tick(100);
  EXPECT_DOUBLE_EQ(bar->GetValue(), 0.06);
  // A click on dec, at root y 10 .. 20, is a press and a release with no time between them, so it
  // makes exactly one step: 0.06 - 0.02 = 0.04.
  bench.input->Click(kMouseButtonLeft, {18, 15});
  EXPECT_DOUBLE_EQ(bar->GetValue(), 0.04);
}

// Each case starts from 0.5 with a line of 0.02 and a page of 0.2. An expected 0.5 means that the
// bar must not act, because the key belongs to the other orientation, its mask bit is off or the
// code is a different one. A mask of 0x40 alone still lets through the key that goes to the start,
// but not the one that goes to the end.
TEST(ScrollBar, HandlesTheNavigationKeysByOrientationAndKeyMask) {
  StandardControlBench bench(kVerticalBar);
  RCPtr<LScrollbar> vBar = bench.Create<LScrollbar>(u"vBar");
  RCPtr<LScrollbar> hBar = bench.Create<LScrollbar>(u"hBar");
  ASSERT_FALSE(hBar->IsVertical());
  const struct {
    bool vertical;
    std::uint32_t mask;
    std::uint32_t code;
    double expected;  // from 0.5
  } cases[] = {
      {true, 0xFF, 0x20260000, 0.48},  {true, 0xFF, 0x20280000, 0.52},  {true, 0xFF, 0x20210000, 0.3},
      {true, 0xFF, 0x20220000, 0.7},   {true, 0xFF, 0x20240000, 0.0},   {true, 0xFF, 0x20230000, 1.0},
      {true, 0xFF, 0x20250000, 0.5},   {true, 0xFF, 0x20270000, 0.5},   {false, 0xFF, 0x20250000, 0.48},
      {false, 0xFF, 0x20270000, 0.52}, {false, 0xFF, 0x20210000, 0.5},  {false, 0xFF, 0x20220000, 0.5},
      {false, 0xFF, 0x20240000, 0.0},  {false, 0xFF, 0x20230000, 1.0},  {false, 0xFF, 0x20260000, 0.5},
      {true, 0xFF & ~0x2u, 0x20280000, 0.5}, {true, 0x40, 0x20240000, 0.0}, {true, 0x40, 0x20230000, 0.5},
      {true, 0xFF, 0x22280000, 0.5},   // Shift+Down is another key
  };
  for (const auto& c : cases) {
    LScrollbar& bar = c.vertical ? *vBar : *hBar;
    SCOPED_TRACE(::testing::Message() << (c.vertical ? "vertical " : "horizontal ") << std::hex << c.code << " mask "
                                      << c.mask);
    ASSERT_EQ(bar.SetKeyMask(static_cast<std::int32_t>(c.mask)), S_OK);
    // Through the key entry.
    bar.SetValue(0.5);
    // No key in the table moves the bar and ends at 0.5 again, so the expected value alone tells
    // whether the key applies.
    const bool moves = c.expected != 0.5;
    bar.OnKeyDown(Key(c.code));
    // A tolerance is used because sums such as 0.5 + 0.02 need not match the written decimal
    // exactly.
    EXPECT_NEAR(bar.GetValue(), c.expected, 1e-12);
    // As a sibling's key: the offer is marked taken exactly when the key applies.
    bar.SetValue(0.5);
    const std::uint32_t key[3] = {c.code, 0, 0};
    // The test keeps its own reference to the offer, because the answer is read from it after the
    // notification has been handled.
    RCPtr<LSiblingKeyParam> offer(new LSiblingKeyParam(key, nullptr));
    bar.ReceiveNotification(nullptr, LNotification::Create(kNidSiblingKey, RCPtr<LRefCountedObject>(offer)));
    EXPECT_NEAR(bar.GetValue(), c.expected, 1e-12);
    // 0 marks the offer as taken, -1 is what remains when the bar does not want the key.
    EXPECT_EQ(offer->result, moves || (c.expected == 0.0) ? 0 : -1);
  }
  // The mask has eight bits, so the first value beyond 0xFF is refused.
  EXPECT_EQ(vBar->SetKeyMask(0x100), E_INVALIDARG);
  // A disabled bar takes no key.
  vBar->SetKeyMask(0xFF);
  vBar->SetValue(0.5);
  vBar->SetEnabled(false);
  // The same key moved the enabled bar to 0.52 in the table; here it returns 1 and changes
  // nothing.
  EXPECT_EQ(vBar->OnKeyDown(Key(0x20280000)), 1);
  EXPECT_EQ(vBar->GetValue(), 0.5);
}

// Children are optional: without them the sizing and pointer calls must do nothing, while the
// value and the keys go on working.
TEST(ScrollBar, WithoutItsChildrenBuildsAndIgnoresThePointer) {
  StandardControlBench bench(kVerticalBar);
  RCPtr<LScrollbar> bar = bench.Create<LScrollbar>(u"bareBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->GetThumb(), nullptr);
  bar->UpdateThumbSize();
  bar->SetValue(0.5);
  // The point lies inside the bare bar, which covers root x 200 .. 216 and y 10 .. 110, so the
  // press does reach it. The 500 ms that follow are longer than the paging delay, so a page made
  // by mistake would show in the value.
  bench.input->Press(kMouseButtonLeft, {208, 80});
  bench.Tick(500);
  bench.input->Release(kMouseButtonLeft, {208, 80});
  EXPECT_EQ(bar->GetValue(), 0.5);
  EXPECT_FALSE(bar->HoldsIdle());
  bar->OnKeyDown(Key(0x20230000));
  EXPECT_EQ(bar->GetValue(), 1.0) << "keys need no child";
}

// Single pixels are checked as well as the pictures being taken. A picture is a row-by-row array
// 16 pixels wide, hence the index y x 16 + x.
TEST(ScrollBar, PicturesOfTheBarInItsStates) {
  StandardControlBench bench(kVerticalBar);
  RCPtr<LScrollbar> bar = bench.Create<LScrollbar>(u"vBar");
  bar->thumbRatio = 0.25;
  bar->UpdateThumbSize();
  bar->SetValue(0.5);
  std::vector<std::uint32_t> idle = bench.Picture(*bar, "scrollbar-vertical-middle");
  // The thumb's look 0 shows at its place: x 2 + 6, y 10 + 38 + 12.
  EXPECT_EQ(idle[static_cast<size_t>(60) * 16 + 8], testing::kLookColours[0]);
  // The press pages once, from 0.5 to 0.7, which puts the 25 px thumb at about 52 in the channel.
  // The pointer at 90 is still beyond its end, so the zone stays lit for the picture.
  bench.input->Press(kMouseButtonLeft, {18, 110});
  std::vector<std::uint32_t> paging = bench.Picture(*bar, "scrollbar-vertical-paging");
  // Row 105 of the bar is 95 px down the channel, below the thumb, and column 1 lies left of the
  // thumb's edge at 2. The pixel can therefore only show the channel's own look.
  EXPECT_EQ(paging[static_cast<size_t>(105) * 16 + 1], testing::kLookColours[1]) << "look 1 over the paged zone";
  bench.input->Release(kMouseButtonLeft, {18, 110});
  RCPtr<LScrollbar> hBar = bench.Create<LScrollbar>(u"hBar");
  hBar->SetValue(0.3);
  bench.Picture(*hBar, "scrollbar-horizontal");
}

}  // namespace
}  // namespace PX
