// The knob: its gesture from the create parameters (and what bad ones come
// to), the linear and radial drags, the frame shown, the overlays, and the
// keys, the wheel and the value held back during a drag.
#include <gtest/gtest.h>

#include <cmath>

#include "Controls/Knob.h"
#include "SkinTreeBuilder.h"

namespace PX {
namespace {

using testing::ControlsWindow;
using testing::Recorder;
using testing::SkinNode;

// These tests build an LKnob from a skin node in a fresh ControlsWindow, feed it mouse, key and
// wheel input through window.input, and then read back its value, frame or overlay. Most of the
// expected numbers rest on one grid: 64 frames give a travel of 128 pixels, which is 127 steps, so
// one pixel, key or wheel step is worth 1/127. The radial tests set a start and an end angle
// instead, and there the value comes from where the pointer stands around the centre.
// Notifications are checked with a Recorder that listens to the knob for the length of a test.
constexpr std::int32_t kVirtualKeyRight = 0x27;
constexpr std::int32_t kVirtualKeyLeft = 0x25;

// A 64 x 64 knob at (10, 10): its centre is (42, 42) in the window.
SkinNode KnobNode(std::uint32_t looks = 64, const std::vector<std::pair<WString, WString>>& params = {},
                  std::vector<std::uint32_t> missing = {}) {
  SkinNode node(u"Framework.Knob", u"knob", PlaceAt(10, 10, 64, 64));
  // The missing looks are counted in the total: 11 looks with 8 missing leaves 0 to 7, 9 and 10.
  node.Looks(looks, std::move(missing));
  for (const auto& [key, value] : params) node.Param(key, value);
  return node;
}

RCPtr<LKnob> MakeKnob(ControlsWindow& window, const SkinNode& node) {
  RCPtr<LKnob> knob(window.Create(node));
  // An EXPECT, since gtest's ASSERT macros need a function returning void and this one hands back
  // the knob.
  EXPECT_NE(knob, nullptr);
  return knob;
}

TEST(Knob, GestureAndAnglesFromCreateParameters) {
  struct Case {
    const char* name;
    std::vector<std::pair<WString, WString>> params;
    bool radial;
    // Either angle alone makes the knob radial, and the other is then 0. Angles are brought into
    // [0, 360): -90 + 360 = 270, 810 - 720 = 90, and 360 becomes 0. Infinite and NaN values count
    // as not given, so the knob stays linear.
    double start, end;
  } cases[] = {
      {"no angles", {}, false, 0, 0},
      {"a start angle", {{u"RADIAL_GESTURE_START_ANGLE", u"225"}}, true, 225, 0},
      {"an end angle", {{u"RADIAL_GESTURE_END_ANGLE", u"135"}}, true, 0, 135},
      {"angles beyond a turn", {{u"RADIAL_GESTURE_START_ANGLE", u"-90"}, {u"RADIAL_GESTURE_END_ANGLE", u"810"}},
       true, 270, 90},
      {"a full turn", {{u"RADIAL_GESTURE_START_ANGLE", u"360"}}, true, 0, 0},
      // Values that would never come into [0, 360) by steps of 360.
      {"infinity", {{u"RADIAL_GESTURE_START_ANGLE", u"inf"}, {u"RADIAL_GESTURE_END_ANGLE", u"-inf"}}, false, 0, 0},
      {"not a number", {{u"RADIAL_GESTURE_START_ANGLE", u"nan"}}, false, 0, 0},
      {"huge", {{u"RADIAL_GESTURE_START_ANGLE", u"1e300"}}, true, std::fmod(1e300, 360.0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlsWindow window;
    RCPtr<LKnob> knob = MakeKnob(window, KnobNode(64, c.params));
    EXPECT_EQ(knob->IsRadial(), c.radial);
    EXPECT_DOUBLE_EQ(knob->GetStartAngle(), c.start);
    EXPECT_DOUBLE_EQ(knob->GetEndAngle(), c.end);
    // No case sets the multiplier, so this is its default; the fine drag with Ctrl builds on it.
    EXPECT_DOUBLE_EQ(knob->GetFineAdjustMultiplier(), 0.25);
  }
}

TEST(Knob, LinearTravelIsAWholeNumberOfPixelsPerFrame) {
  struct Case {
    const char* name;
    std::uint32_t frames;
    const char16_t* given;
    // Without a usable value from the skin, the cases fit a rule of 128 / frames pixels per frame,
    // rounded to the nearest whole number but at least 1. Three frames: 42.67 becomes 43, so 129.
    // A hundred: 1.28 becomes 1, so 100. Three hundred: 0.43 would be 0 and is raised to 1, so
    // 300. With no frames the travel is plainly 128, and a given 1 or -40 falls back to the
    // computed travel.
    std::int32_t travel;
  } cases[] = {
      {"64 frames", 64, nullptr, 128},
      {"100 frames", 100, nullptr, 100},
      {"3 frames", 3, nullptr, 129},
      {"given by the skin", 64, u"300", 300},
      // Beyond 256 frames a pixel per frame; the travel never rounds to 0.
      {"300 frames", 300, nullptr, 300},
      {"no frames", 0, nullptr, 128},
      {"too short to step", 64, u"1", 128},
      {"negative", 64, u"-40", 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlsWindow window;
    std::vector<std::pair<WString, WString>> params;
    // Left out altogether when the case gives none, so that the default is tested and not an empty
    // value.
    if (c.given != nullptr) params.push_back({u"LINEAR_GESTURE_FULL_RANGE", c.given});
    RCPtr<LKnob> knob = MakeKnob(window, KnobNode(c.frames, params));
    EXPECT_EQ(knob->GetFrameCount(), c.frames);
    EXPECT_EQ(knob->GetLinearFullRange(), c.travel);
    if (c.frames > 0) {
      // A drag to the right always turns the knob up.
      window.input.Drag(kMouseButtonLeft, {20, 40}, {60, 40}, 4);
      EXPECT_GT(knob->GetValue(), 0.0);
    }
    knob->SetValue(0.5);  // without frames there is none to select
  }
}

TEST(Knob, LinearDragCoversTheRangeInItsTravelAndAQuarterWithCtrl) {
  ControlsWindow window;
  RCPtr<LKnob> knob = MakeKnob(window, KnobNode());
  // 127 pixels to the right are the 127 steps of a travel of 128, so the drag goes from 0 to
  // exactly 1.
  window.input.Drag(kMouseButtonLeft, {20, 40}, {147, 40}, 1);
  EXPECT_DOUBLE_EQ(knob->GetValue(), 1.0);

  // Up counts like right, down like left.
  window.input.Drag(kMouseButtonLeft, {20, 140}, {20, 13}, 1);
  EXPECT_DOUBLE_EQ(knob->GetValue(), 1.0);
  window.input.Drag(kMouseButtonLeft, {20, 20}, {20, 147}, 1);
  // This zero is also the start of the fine drag below, whose result is read as an absolute value.
  EXPECT_DOUBLE_EQ(knob->GetValue(), 0.0);

  // 0x11 is the virtual key code of Ctrl, held from here to the end of the test.
  window.app->keysDown[0x11] = true;
  window.input.Drag(kMouseButtonLeft, {20, 40}, {147, 40}, 1);
  const double fine = knob->GetValue();
  // The fine travel is 4 x 128 = 512 pixels, thus 511 steps. The same 127 pixels give 127 / 511 =
  // 0.2485, a little short of a quarter, hence the tolerance of one step.
  EXPECT_NEAR(fine, 0.25, 1.0 / 511);
  // On the grid of 511 steps, four times the 127 of the plain drag.
  EXPECT_NEAR(fine * 511, std::round(fine * 511), 1e-9);
}

TEST(Knob, DiagonalMovesCountOnOneAxis) {
  ControlsWindow window;
  RCPtr<LKnob> knob = MakeKnob(window, KnobNode());
  // A start near the middle leaves room both ways, so no move in the sequence is cut off at 0 or
  // 1.
  knob->SetValue(64.0 / 127);
  window.input.Press(kMouseButtonLeft, {20, 40});
  window.input.Move({21, 40});  // the drag starts: +1
  EXPECT_NEAR(knob->GetValue(), 65.0 / 127, 1e-12);
  window.input.Move({31, 60});  // right 10, down 20, against the previous trend: both count, -10
  window.input.Move({51, 65});  // right 20, down 5: both count, +15
  // 65 - 10 + 15 = 70; the check covers both moves before it.
  EXPECT_NEAR(knob->GetValue(), 70.0 / 127, 1e-12);
  window.input.Move({56, 75});  // right 5, down 10, mostly rightwards since the step before: down is dropped, +5
  window.input.Release(kMouseButtonLeft, {56, 75});
  // 70 + 5 = 75. Had the downward 10 counted as well, the result would be 65.
  EXPECT_NEAR(knob->GetValue(), 75.0 / 127, 1e-12);
}

TEST(Knob, RadialValueFollowsTheAngleAndTheDeadZoneSnapsToTheNearerEnd) {
  ControlsWindow window;
  RCPtr<LKnob> knob = MakeKnob(
      window, KnobNode(64, {{u"RADIAL_GESTURE_START_ANGLE", u"225"}, {u"RADIAL_GESTURE_END_ANGLE", u"135"}}));
  // SetValueFromAngle takes points in the knob's own coordinates, where the centre is (32, 32);
  // the mouse input further down uses window coordinates, 10 more on each axis.
  ASSERT_EQ(knob->GetCenter().x, 32);
  ASSERT_EQ(knob->GetCenter().y, 32);
  struct Case {
    const char* name;
    PointT<LONG> point;
    // Angles run clockwise from straight up. From 225 through 360 to 135 is a sweep of 270
    // degrees, so straight up gives (360 - 225) / 270 = 0.5. The dead zone lies between 135 and
    // 225 with its middle straight down: (53, 54) is at about 136 degrees and snaps to the end,
    // (11, 54) at about 224 and snaps to the start.
    double value;
  } cases[] = {
      {"straight up", {32, 2}, 0.5},
      {"straight right", {62, 32}, (450.0 - 225.0) / 270.0},
      {"just past the end", {53, 54}, 1.0},
      {"just before the start", {11, 54}, 0.0},
      {"straight down, nearer the start", {31, 62}, 0.0},
      {"straight down, nearer the end", {33, 62}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 0.3 is none of the expected results, so a call that left the value alone would show.
    knob->SetValue(0.3);
    knob->SetValueFromAngle(c.point);
    EXPECT_NEAR(knob->GetValue(), c.value, 1e-9);
  }
  knob->SetValue(0.3);
  // The centre itself has no angle, so the value must stay as it was.
  knob->SetValueFromAngle(knob->GetCenter());
  EXPECT_DOUBLE_EQ(knob->GetValue(), 0.3);

  // A drag takes the angle of the press at once.
  knob->SetValue(0.0);
  window.input.Press(kMouseButtonLeft, {42, 12});
  // One pixel of movement is enough: both points lie straight above the centre, so the value jumps
  // from 0 to 0.5 instead of moving by a step.
  window.input.Move({42, 13});
  EXPECT_NEAR(knob->GetValue(), 0.5, 1e-9);
  window.input.Release(kMouseButtonLeft, {42, 13});
}

TEST(Knob, FrameFollowsTheValue) {
  ControlsWindow window;
  RCPtr<LKnob> knob = MakeKnob(window, KnobNode());
  struct Case {
    double value;
    std::int32_t frame;
  } cases[] = {{0.5, 32}, {1.0, 63}, {0.0, 0}, {0.25, 16}, {0.75, 47}};
  for (const Case& c : cases) {
    knob->SetValue(c.value);
    // The frame is the value times 63, the last frame, rounded to the nearest: 0.25 gives 15.75
    // and so 16, 0.75 gives 47.25 and so 47.
    EXPECT_EQ(knob->GetActiveLookIndex(), c.frame) << c.value;
  }
}

TEST(Knob, OverlaysAppearOnlyWhenTheirLooksExist) {
  {
    ControlsWindow window;
    // Frames 0-7, 8 missing, 9 focus overlay, 10 disabled overlay.
    RCPtr<LKnob> knob = MakeKnob(window, KnobNode(11, {}, {8}));
    // The frames end at the first missing look; the looks after the gap are the overlays, not
    // further frames.
    EXPECT_EQ(knob->GetFrameCount(), 8u);
    EXPECT_EQ(knob->GetFocusLook(), 9);
    EXPECT_EQ(knob->GetDisabledLook(), 10);
    window.input.Click(kMouseButtonLeft, {40, 40});
    ASSERT_TRUE(knob->HasFocus());
    EXPECT_EQ(knob->GetOverlayLook(), 9);
    knob->KillFocus();
    // -1 stands for no overlay.
    EXPECT_EQ(knob->GetOverlayLook(), -1);
    knob->SetEnabled(false);
    EXPECT_EQ(knob->GetOverlayLook(), 10);
    knob->SetEnabled(true);
    EXPECT_EQ(knob->GetOverlayLook(), -1);
  }
  {
    ControlsWindow window;
    RCPtr<LKnob> knob = MakeKnob(window, KnobNode(8));
    EXPECT_EQ(knob->GetFocusLook(), -1);
    EXPECT_EQ(knob->GetDisabledLook(), -1);
    window.input.Click(kMouseButtonLeft, {40, 40});
    knob->SetEnabled(false);
    // With neither overlay look in the skin, focusing and then disabling the knob still selects
    // none.
    EXPECT_EQ(knob->GetOverlayLook(), -1);
  }
}

TEST(Knob, ValueSetDuringADragWaitsForItsEnd) {
  ControlsWindow window;
  RCPtr<LKnob> knob = MakeKnob(window, KnobNode());
  RCPtr<Recorder> recorder(new Recorder);
  recorder->Listen(RCPtr<LControl>(knob), {u"NID_VALUE_CHANGE_CAPTURE"});
  window.input.Press(kMouseButtonLeft, {20, 40});
  window.input.Move({30, 40});
  ASSERT_EQ(recorder->payloads.size(), 1u);
  // The payload tells the start of the drag with true and its end with false.
  EXPECT_TRUE(RCPtr<LHolder<bool>>(recorder->payloads[0])->GetValue());
  const double dragged = knob->GetValue();
  // During the drag SetValue answers with the dragged value, not the one it was given; 0.9 is held
  // back until the release.
  EXPECT_DOUBLE_EQ(knob->SetValue(0.9), dragged);
  EXPECT_DOUBLE_EQ(knob->GetValue(), dragged);
  window.input.Release(kMouseButtonLeft, {30, 40});
  EXPECT_DOUBLE_EQ(knob->GetValue(), 0.9);
  ASSERT_EQ(recorder->payloads.size(), 2u);
  EXPECT_FALSE(RCPtr<LHolder<bool>>(recorder->payloads[1])->GetValue());
  recorder->UnsubscribeAll();
}

TEST(Knob, KeysAndWheelStepOneUnit) {
  ControlsWindow window;
  RCPtr<LKnob> knob = MakeKnob(window, KnobNode());
  RCPtr<Recorder> recorder(new Recorder);
  recorder->Listen(RCPtr<LControl>(knob), {u"NID_VALUE_CHANGE_KEY_DOWN", u"NID_VALUE_CHANGE_KEY_UP"});
  window.input.Click(kMouseButtonLeft, {40, 40});
  ASSERT_TRUE(knob->HasFocus());
  window.input.Key(kVirtualKeyRight);
  window.input.Key(kVirtualKeyRight, 0, true);
  window.input.KeyUp(kVirtualKeyRight);
  // Both presses step the value, but they belong to one gesture: a single KEY_DOWN, and KEY_UP
  // only once the key is let go.
  EXPECT_EQ(recorder->Take(), "VALUE_CHANGE_KEY_DOWN VALUE_CHANGE_KEY_UP");
  EXPECT_NEAR(knob->GetValue(), 2.0 / 127, 1e-12);
  window.input.Key(kVirtualKeyLeft);
  EXPECT_NEAR(knob->GetValue(), 1.0 / 127, 1e-12);
  // Losing the focus ends the gesture without a key.
  knob->KillFocus();
  EXPECT_EQ(recorder->Take(), "VALUE_CHANGE_KEY_DOWN VALUE_CHANGE_KEY_UP");

  // The wheel works without the focus, which was given up above. From 1/127, two steps up and one
  // down make 2/127.
  window.input.Wheel(1, {40, 40});
  window.input.Wheel(1, {40, 40});
  window.input.Wheel(0, {40, 40});
  EXPECT_NEAR(knob->GetValue(), 2.0 / 127, 1e-12);
  // The larger argument still moves the knob by a single unit.
  window.input.Wheel(3, {40, 40});
  EXPECT_NEAR(knob->GetValue(), 3.0 / 127, 1e-12);
  recorder->UnsubscribeAll();
}

}  // namespace
}  // namespace PX
