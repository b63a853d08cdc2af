// The slider driven through the window's input routing on the bench's
// manual clock: thumb drags and their pending values, track paging, keys,
// the wheel, the square law and slanted or degenerate tracks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "Application/KeyCode.h"
#include "ControlBase/ControlNotificationIds.h"
#include "Controls/Button.h"
#include "Controls/Slider.h"
#include "Controls/StandardControlIds.h"
#include "SkinTestSupport.h"
#include "StandardControlBench.h"
#include "WinUser.h"

namespace PX {
namespace {

using testing::NotificationLog;
using testing::StandardControlBench;

// "buffer": 113 x 12 at (10, 10), markers 13 x 12 at x 0 and 100: the thumb
// sits at x = 100 x position (root x 10 + that). "diag": a 45-degree track
// from (0, 0) to (100, 100) at (200, 40). "bare": no markers. "ok": a
// button to take the focus.
constexpr const char* kSliders = R"(
  <SubControl Class="Framework.Slider" Name="buffer" XPositionAbs="10" YPositionAbs="10" XSizeAbs="113" YSizeAbs="12">
    <Skin Name="buffer" LookList="track3">
      <SubControl Class="Framework.Button" Name="thumbStart" XSizeAbs="13" YSizeAbs="12"><Skin Name="thumbStart" LookList="button14"/></SubControl>
      <SubControl Class="Framework.Button" Name="thumbEnd" XPositionAbs="100" XSizeAbs="13" YSizeAbs="12"><Skin Name="thumbEnd" LookList="button14"/></SubControl>
    </Skin>
  </SubControl>
  <SubControl Class="Framework.Slider" Name="diag" XPositionAbs="200" YPositionAbs="40" XSizeAbs="113" YSizeAbs="113">
    <Skin Name="diag" LookList="track3">
      <SubControl Class="Framework.Button" Name="thumbStart" XSizeAbs="13" YSizeAbs="13"><Skin Name="thumbStart" LookList="button14"/></SubControl>
      <SubControl Class="Framework.Button" Name="thumbEnd" XPositionAbs="100" YPositionAbs="100" XSizeAbs="13" YSizeAbs="13"><Skin Name="thumbEnd" LookList="button14"/></SubControl>
    </Skin>
  </SubControl>
  <SubControl Class="Framework.Slider" Name="bare" XPositionAbs="10" YPositionAbs="100" XSizeAbs="113" YSizeAbs="12">
    <Skin Name="bare" LookList="track3"/>
  </SubControl>
  <SubControl Class="Framework.Button" Name="ok" XPositionAbs="10" YPositionAbs="160" XSizeAbs="40" YSizeAbs="20">
    <Skin Name="ok" LookList="button14"/></SubControl>)";

// One step of the slider's range, whose top is 127: an arrow key or a wheel notch moves the value
// by this much, about 0.0079.
constexpr double kUnit = 1.0 / 127.0;

// Relative to the slider, not to the root: a value of 0.37 reads as 37 here although the slider
// starts at root x 10. The thumb must exist, so this cannot be used on "bare".
double ThumbX(LSlider& slider) { return slider.GetThumb()->GetRect().x; }

// Records these four notifications only. Tests that set a starting value do so before calling
// this, which keeps that change out of the log. Take() hands over what has gathered and empties
// the log, so each call shows only what came since the last one.
RCPtr<NotificationLog> Listen(const RCPtr<LSlider>& slider) {
  return NotificationLog::Listen(RCPtr<LControl>(slider), {kNidValueChange, kNidValueChangeCapture,
                                                          kNidValueChangeKeyDown, kNidValueChangeKeyUp});
}

TEST(Slider, BuildsAThumbFromTheStartMarkerAndHidesTheMarkers) {
  StandardControlBench bench(kSliders);
  RCPtr<LSlider> slider = bench.Create<LSlider>(u"buffer");
  ASSERT_NE(slider, nullptr);
  ASSERT_NE(slider->GetThumb(), nullptr);
  EXPECT_NE(dynamic_cast<LButton*>(slider->GetThumb()), nullptr);
  EXPECT_TRUE(slider->GetThumb()->IsVisible(true));
  EXPECT_FALSE(slider->FindChild(u"thumbStart")->IsVisible(false));
  EXPECT_FALSE(slider->FindChild(u"thumbEnd")->IsVisible(false));
  // The range that kUnit divides: normalized 1.0 is 127, so one unit is 1/127.
  EXPECT_EQ(slider->NormalizedToValue(1.0), 127.0);
  slider->SetValue(0.37);
  EXPECT_EQ(ThumbX(*slider), 37.0);
}

TEST(Slider, DragsClampAtBothEnds) {
  StandardControlBench bench(kSliders);
  RCPtr<LSlider> slider = bench.Create<LSlider>(u"buffer");
  auto log = Listen(slider);
  // The grip of 5 px stays with the drag. The move to 300 asks for 300 - 10 - 5 = 285 on the track
  // and is held at 100; the move to -50 asks for -65 and is held at 0.
  bench.input->Press(kMouseButtonLeft, {15, 16});  // 5 px into the thumb
  bench.input->Move({300, 16});
  EXPECT_EQ(ThumbX(*slider), 100.0);
  EXPECT_EQ(slider->GetValue(), 1.0);
  bench.input->Move({-50, 16});
  EXPECT_EQ(ThumbX(*slider), 0.0);
  EXPECT_EQ(slider->GetValue(), 0.0);
  bench.input->Release(kMouseButtonLeft, {-50, 16});
  EXPECT_EQ(log->Take(),
            "NID_VALUE_CHANGE_CAPTURE true; NID_VALUE_CHANGE 1.0000; NID_VALUE_CHANGE 0.0000; "
            "NID_VALUE_CHANGE_CAPTURE false");
}

TEST(Slider, ADragBackToItsStartSendsTheCaptureAndNoChange) {
  StandardControlBench bench(kSliders);
  RCPtr<LSlider> slider = bench.Create<LSlider>(u"buffer");
  slider->SetValue(0.5);
  auto log = Listen(slider);
  bench.input->Press(kMouseButtonLeft, {65, 16});
  // The track is horizontal, so 3 px down has no part along it. The value stays 0.5 while the
  // slider already counts as dragging, which is why the log gets the capture pair without a change
  // between.
  bench.input->Move({65, 19});  // across the track only
  EXPECT_TRUE(slider->IsDragging());
  bench.input->Move({65, 16});
  bench.input->Release(kMouseButtonLeft, {65, 16});
  EXPECT_EQ(log->Take(), "NID_VALUE_CHANGE_CAPTURE true; NID_VALUE_CHANGE_CAPTURE false");
  EXPECT_EQ(slider->GetValue(), 0.5);
}

TEST(Slider, AnOwnersValueDuringADragIsAppliedAtTheRelease) {
  const struct {
    // Each row gives the owner's value and the flag. The drag itself always ends at 0.5, so an
    // owner value of 0.5 is the unchanged case.
    const char* name;
    bool notifyUnchanged;
    double owner;
    const char* atRelease;  // what the log holds after the release
  } cases[] = {
      {"another value", false, 0.3, "NID_VALUE_CHANGE 0.3000; NID_VALUE_CHANGE_CAPTURE false"},
      {"the same value", false, 0.5, "NID_VALUE_CHANGE_CAPTURE false"},
      {"the same value, notify unchanged", true, 0.5, "NID_VALUE_CHANGE 0.5000; NID_VALUE_CHANGE_CAPTURE false"},
      {"another value, notify unchanged", true, 0.3, "NID_VALUE_CHANGE 0.3000; NID_VALUE_CHANGE_CAPTURE false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandardControlBench bench(kSliders);
    RCPtr<LSlider> slider = bench.Create<LSlider>(u"buffer");
    slider->notifyUnchangedOnRelease = c.notifyUnchanged;
    auto log = Listen(slider);
    // An owner like the buffer-size panel: it applies a value only when it
    // arrives outside a drag.
    int applied = 0;
    log->onRecord = [&](const std::string& line) {
      // The trailing space in the prefix matters: without it the capture and key lines, which
      // begin with the same word, would be counted too. rfind with position 0 matches at the start
      // of the line only.
      if (line.rfind("NID_VALUE_CHANGE ", 0) == 0 && !slider->IsDragging()) ++applied;
    };
    bench.input->Press(kMouseButtonLeft, {15, 16});
    bench.input->Move({65, 16});
    EXPECT_EQ(slider->GetValue(), 0.5);
    // SetValue returns the value in force, which is still the dragged 0.5, and the thumb stays
    // under the pointer.
    EXPECT_EQ(slider->SetValue(c.owner), 0.5) << "held back";
    EXPECT_EQ(ThumbX(*slider), 50.0);
    // Drops the lines of the press and the move, so that the next Take() holds the release alone.
    log->Take();
    bench.input->Release(kMouseButtonLeft, {65, 16});
    EXPECT_EQ(log->Take(), c.atRelease);
    EXPECT_EQ(slider->GetValue(), c.owner);
    EXPECT_EQ(ThumbX(*slider), std::round(100 * c.owner));
    // The condition groups as (other value or notify unchanged) ? 1 : 0. The change sent during
    // the move does not count, as the slider was dragging then. A count of 1 therefore shows that
    // IsDragging() is already false when the release sends its change, even though the capture's
    // end is logged after it.
    EXPECT_EQ(applied, c.owner != 0.5 || c.notifyUnchanged ? 1 : 0);
  }
}

TEST(Slider, AClickOnTheTrackPagesAtMostOneStepTowardsIt) {
  StandardControlBench bench(kSliders);
  RCPtr<LSlider> slider = bench.Create<LSlider>(u"buffer");
  // The thumb at 0.5 spans x 50 .. 63; its reference point is 7 px in.
  const struct {
    double click;  // x in the slider
    // The target is (click - 7) / 100 and one page is at most 0.1. Click 105 aims at 0.98 and
    // stops at 0.6; 65 aims at 0.58 and gets there; 10 aims at 0.03 and stops at 0.4; 48 aims at
    // 0.41 and gets there; 112 aims past the end and stops at 0.6.
    double expected;
  } cases[] = {{105, 0.6}, {65, 0.58}, {10, 0.4}, {48, 0.41}, {112, 0.6}};
  for (const auto& c : cases) {
    // Each click has to start from the same thumb position, since both the direction and the limit
    // of a page depend on it.
    slider->SetValue(0.5);
    bench.input->Click(kMouseButtonLeft, {static_cast<LONG>(10 + c.click), 16});
    EXPECT_NEAR(slider->GetValue(), c.expected, 1e-12) << c.click;
  }
}

TEST(Slider, HoldingTheTrackPagesAfterTheDelayAndEveryIntervalUpToThePointer) {
  StandardControlBench bench(kSliders);
  RCPtr<LSlider> slider = bench.Create<LSlider>(u"buffer");
  slider->SetValue(0.5);
  bench.input->Press(kMouseButtonLeft, {115, 16});  // x 105 in the slider: 0.98
  EXPECT_TRUE(slider->IsPaging());
  EXPECT_EQ(slider->GetValue(), 0.5) << "the press itself does not page";
  std::string timeline;
  // The clock moves 100 ms at a time, so the timeline tells times to that precision only. It runs
  // on to 1000 ms to show that nothing moves once the pointer is reached.
  for (int t = 100; t <= 1000; t += 100) {
    const double before = slider->GetValue();
    bench.Tick(100);
    // Only ticks that changed the value are written, as time:percent. Rounding to whole percent
    // keeps floating-point noise from repeated steps out of the string.
    if (slider->GetValue() != before) timeline += " " + std::to_string(t) + ":" + std::to_string(std::lround(slider->GetValue() * 100));
  }
  // The first page comes at 300 ms, then one every 100 ms. The last is cut from 0.1 to 0.08, as
  // the pointer's place (105 - 7) / 100 = 0.98 is the limit.
  EXPECT_EQ(timeline, " 300:60 400:70 500:80 600:90 700:98");
  bench.input->Release(kMouseButtonLeft, {115, 16});
  EXPECT_FALSE(slider->IsPaging());
  EXPECT_FALSE(slider->HoldsIdle());
  EXPECT_NEAR(slider->GetValue(), 0.98, 1e-12);
}

TEST(Slider, SquareLawPutsAQuarterHalfWayAlongTheTrack) {
  StandardControlBench bench(kSliders);
  RCPtr<LSlider> slider = bench.Create<LSlider>(u"buffer");
  slider->SetValue(0.25);
  EXPECT_EQ(ThumbX(*slider), 25.0);
  // The value is the square of the position, so 0.25 belongs at sqrt(0.25) = 0.5 of the track.
  // Switching the law moves the thumb from 25 to 50 at once, without a new SetValue.
  EXPECT_EQ(slider->SetSquareLaw(true), S_OK);
  // Setting the law it already has succeeds with 1 (S_FALSE) instead of S_OK.
  EXPECT_EQ(slider->SetSquareLaw(true), 1);
  EXPECT_EQ(ThumbX(*slider), 50.0);
  // Dragging to 30 % of the track gives 0.09.
  slider->SetValue(0.0);
  bench.input->Press(kMouseButtonLeft, {15, 16});
  bench.input->Move({45, 16});
  EXPECT_NEAR(slider->GetValue(), 0.09, 1e-12);
  bench.input->Release(kMouseButtonLeft, {45, 16});
}

TEST(Slider, ProjectsTheDragOntoASlantedTrack) {
  StandardControlBench bench(kSliders);
  RCPtr<LSlider> slider = bench.Create<LSlider>(u"diag");
  // The grip is 5 px on both axes, so the move to (265, 85) puts the thumb's corner at (60, 40) in
  // the slider. Its share of the track is (60 * 100 + 40 * 100) / (100 * 100 + 100 * 100) = 0.5.
  bench.input->Press(kMouseButtonLeft, {205, 45});
  // Q = (60, 40): the foot of the perpendicular on the diagonal is (50, 50).
  bench.input->Move({265, 85});
  EXPECT_EQ(slider->GetThumb()->GetRect().x, 50.0);
  EXPECT_EQ(slider->GetThumb()->GetRect().y, 50.0);
  EXPECT_NEAR(slider->GetValue(), 0.5, 1e-12);
  bench.input->Release(kMouseButtonLeft, {265, 85});
  slider->SetValue(0.25);
  EXPECT_EQ(slider->GetThumb()->GetRect().x, 25.0);
  EXPECT_EQ(slider->GetThumb()->GetRect().y, 25.0);
}

// Markers less than half a pixel apart on one axis, or on one point.
TEST(Slider, DegenerateTracksGiveNoNaN) {
  const struct {
    const char* name;
    double endX;
    double endY;
    // In the first row a plain projection onto (100, 0.4) would give 5000 / 10000.16, about
    // 0.499992, which misses the 1e-12 tolerance: the small offset has to count as none. In the
    // last row the track has no length, where dividing by it would give NaN.
    double expected;  // after a drag 50 px to the right
  } cases[] = {
      {"0.4 px off the horizontal", 100, 0.4, 0.5},
      {"0.3 px off on both axes", 0.3, 0.3, 0.0},
      {"on the start marker", 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandardControlBench bench(kSliders);
    RCPtr<LSlider> slider = bench.Create<LSlider>(u"buffer");
    LControl* end = slider->FindChild(u"thumbEnd");
    for (std::int32_t axis = 0; axis < 2; ++axis) {
      LayoutPositionSpec position;
      LayoutSizeSpec size;
      // Reads the axis first so that only the absolute position changes and the marker keeps its
      // size and the rest of its layout. The marker moves after the slider was built, so the
      // slider has to work with the new place.
      end->GetLayout()->GetAxis(axis, position, size);
      position.Abs = axis == 0 ? c.endX : c.endY;
      end->SetAxisLayout(axis, position, size);
    }
    bench.input->Press(kMouseButtonLeft, {15, 16});
    bench.input->Move({65, 16});
    bench.input->Release(kMouseButtonLeft, {65, 16});
    EXPECT_NEAR(slider->GetValue(), c.expected, 1e-12);
    // A track click and a set value are tried on the same track as well. Only finite results are
    // asked for here, not a particular place.
    bench.input->Click(kMouseButtonLeft, {100, 16});
    slider->SetValue(0.7);
    EXPECT_TRUE(std::isfinite(slider->GetValue()));
    EXPECT_TRUE(std::isfinite(ThumbX(*slider)));
    EXPECT_TRUE(std::isfinite(slider->GetThumb()->GetRect().y));
  }
}

TEST(Slider, HoldingAnArrowKeyIsOneGestureWithAStepPerRepeat) {
  StandardControlBench bench(kSliders);
  RCPtr<LSlider> slider = bench.Create<LSlider>(u"buffer");
  RCPtr<LControl> ok = bench.CreateControl(u"ok");
  auto log = Listen(slider);
  slider->GetThumb()->MoveFocus(1);
  EXPECT_EQ(slider->GetActiveLookIndex(), 1) << "the slider contains the focus";
  bench.input->Key(VK_RIGHT);
  // The third argument marks a repeat. Repeats step the value but must not open a new gesture.
  bench.input->Key(VK_RIGHT, 0, true);
  bench.input->Key(VK_RIGHT, 0, true);
  bench.input->KeyUp(VK_RIGHT);
  EXPECT_NEAR(slider->GetValue(), 3 * kUnit, 1e-12);
  const std::string keys = log->Take();
  EXPECT_EQ(keys.substr(0, keys.find(';')), "NID_VALUE_CHANGE_KEY_DOWN 0x20270000");
  // Skips "; " and compares the 25 characters of the expected text, so anything after that 0 goes
  // unchecked.
  EXPECT_EQ(keys.substr(keys.rfind(';') + 2, 25), "NID_VALUE_CHANGE_KEY_UP 0");
  // Four separators mean five entries: one key down, three changes and one key up.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), ';'), 4) << keys;
  // Left, then the focus goes elsewhere: the gesture ends without a key.
  bench.input->Key(VK_LEFT);
  EXPECT_TRUE(slider->IsKeyActive());
  ok->MoveFocus(1);
  EXPECT_FALSE(slider->IsKeyActive());
  // From 3 units one step left leaves 2/127 = 0.0157. The key up sent on losing the focus has no
  // argument, unlike the one a released key sends.
  EXPECT_EQ(log->Take(), "NID_VALUE_CHANGE_KEY_DOWN 0x20250000; NID_VALUE_CHANGE 0.0157; NID_VALUE_CHANGE_KEY_UP");
  EXPECT_EQ(slider->GetActiveLookIndex(), 0);
  // Other keys go on their way untouched.
  slider->GetThumb()->MoveFocus(1);
  bench.input->Key(VK_HOME);
  EXPECT_EQ(log->Take(), "");
}

TEST(Slider, TheWheelStepsOneUnitOfTheRange) {
  StandardControlBench bench(kSliders);
  RCPtr<LSlider> slider = bench.Create<LSlider>(u"buffer");
  slider->SetValue(0.5);
  // Codes 1 and 3 raise the value, 0 and 2 lower it. The running sum in units from 0.5 is +1, then
  // -1 after two steps down, then 0, then -1. The slider is not given the focus first.
  bench.input->Wheel(1, {90, 16});  // over the track
  EXPECT_NEAR(slider->GetValue(), 0.5 + kUnit, 1e-12);
  bench.input->Wheel(0, {65, 16});  // over the thumb: it hands the wheel on
  bench.input->Wheel(0, {65, 16});
  EXPECT_NEAR(slider->GetValue(), 0.5 - kUnit, 1e-12);
  bench.input->Wheel(3, {90, 16});
  EXPECT_NEAR(slider->GetValue(), 0.5, 1e-12);
  bench.input->Wheel(2, {90, 16});
  EXPECT_NEAR(slider->GetValue(), 0.5 - kUnit, 1e-12);
}

TEST(Slider, WithoutMarkersBuildsAndStaysInert) {
  StandardControlBench bench(kSliders);
  RCPtr<LSlider> slider = bench.Create<LSlider>(u"bare");
  ASSERT_NE(slider, nullptr);
  EXPECT_EQ(slider->GetThumb(), nullptr);
  bench.input->Press(kMouseButtonLeft, {60, 106});
  // Longer than the 300 ms after which a held track pages on a slider with markers, so paging
  // would have shown by now.
  bench.Tick(500);
  bench.input->Move({90, 106});
  bench.input->Release(kMouseButtonLeft, {90, 106});
  EXPECT_EQ(slider->GetValue(), 0.0);
  EXPECT_FALSE(slider->HoldsIdle());
  // The value is kept even with no thumb to place.
  slider->SetValue(0.5);
  EXPECT_EQ(slider->GetValue(), 0.5);
}

TEST(Slider, PicturesOfTheSliderInItsStates) {
  StandardControlBench bench(kSliders);
  RCPtr<LSlider> slider = bench.Create<LSlider>(u"buffer");
  slider->SetValue(0.3);
  std::vector<std::uint32_t> idle = bench.Picture(*slider, "slider-normal");
  // The picture is 113 pixels wide, so this is row 6, column 36, inside the thumb's 30 to 43.
  EXPECT_EQ(idle[static_cast<size_t>(6) * 113 + 36], testing::kLookColours[0]) << "the thumb at x 30";
  slider->GetThumb()->MoveFocus(1);
  bench.Picture(*slider, "slider-focused");
  slider->SetEnabled(false);
  std::vector<std::uint32_t> disabled = bench.Picture(*slider, "slider-disabled");
  // Column 5 lies left of the thumb, so this pixel shows the slider's own disabled look rather
  // than the thumb's.
  EXPECT_EQ(disabled[static_cast<size_t>(6) * 113 + 5], testing::kLookColours[2]);
  RCPtr<LSlider> diag = bench.Create<LSlider>(u"diag");
  diag->SetValue(0.6);
  bench.Picture(*diag, "slider-diagonal");
}

}  // namespace
}  // namespace PX
