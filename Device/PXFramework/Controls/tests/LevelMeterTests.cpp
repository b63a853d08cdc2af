// The level meter: the overlay's length for horizontal and vertical meters,
// the clip light with and without latching, the peak marker's place, and a
// skin without the required parts.
#include <gtest/gtest.h>

#include "Controls/LevelMeter.h"
#include "SkinTreeBuilder.h"

namespace PX {
namespace {

using testing::ControlsWindow;
using testing::Recorder;
using testing::SkinNode;

// A meter 200 long and 20 thick at (10, 10); the marker's skin places it at
// markerStart along the meter, peakHi at 190, the clip button at the far end.
SkinNode MeterNode(bool vertical, double markerStart = 0) {
  // Places a part by its distance along the meter, swapping the axes when it is vertical, so both
  // kinds share the same numbers below.
  auto along = [vertical](double at, double length, double thickness) {
    return vertical ? PlaceAt(0, at, thickness, length) : PlaceAt(at, 0, length, thickness);
  };
  // The parts are placed relative to the meter: the clip button at 180 covers 190 to 210 in the
  // window. Their order matters, as a test below takes out peakHi by its index, 2.
  return SkinNode(u"Framework.LevelMeter", u"meter", vertical ? PlaceAt(10, 10, 20, 200) : PlaceAt(10, 10, 200, 20))
      .Child(SkinNode(u"activeOverlay", along(0, 0, 20)))
      .Child(SkinNode(u"peakLo", along(markerStart, 2, 20)))
      .Child(SkinNode(u"peakHi", along(190, 2, 20)))
      .Child(SkinNode(u"clipButton", along(180, 20, 20)));
}

RCPtr<LLevelMeter> MakeMeter(ControlsWindow& window, const SkinNode& node) {
  RCPtr<LLevelMeter> meter(window.Create(node));
  // An EXPECT, because an ASSERT cannot stand in a function that returns a value.
  EXPECT_NE(meter, nullptr);
  return meter;
}

TEST(LevelMeter, OverlayLengthFollowsTheLevel) {
  struct Case {
    bool vertical;
    double level;
    // A horizontal overlay covers the level itself, 200 x level, while a vertical one covers the
    // rest, 200 x (1 - level): 0.25 gives 150. Lengths are rounded to whole pixels: 0.0025 gives
    // 0.5 and so 1, 0.002 gives 0.4 and so 0, and vertically 0.999 leaves 0.2, also 0.
    double length;  // 0: hidden
  } cases[] = {
      {false, 0.5, 100}, {false, 0.0, 0},   {false, 1.0, 200},   {false, 0.0025, 1}, {false, 0.002, 0},
      {true, 0.5, 100},  {true, 1.0, 0},    {true, 0.0, 200},    {true, 0.25, 150},  {true, 0.999, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vertical ? "vertical " : "horizontal ") + std::to_string(c.level));
    ControlsWindow window;
    RCPtr<LLevelMeter> meter = MakeMeter(window, MeterNode(c.vertical));
    EXPECT_EQ(meter->IsVertical(), c.vertical);
    RCPtr<Recorder> recorder(new Recorder);
    recorder->Listen(RCPtr<LControl>(meter), {u"NID_VALUE_CHANGE"});
    // A first level at which the overlay shows in both directions, so the hidden cases must really
    // hide it and each case changes the value once more.
    meter->SetLevel(0.3, 0, 0);
    meter->SetLevel(c.level, 0, 0);
    const LControl* overlay = meter->FindChild(u"activeOverlay");
    EXPECT_EQ(overlay->IsVisible(false), c.length > 0);
    if (c.length > 0) {
      EXPECT_EQ(c.vertical ? overlay->GetRect().height : overlay->GetRect().width, c.length);
      // The thickness must not change with the level.
      EXPECT_EQ(c.vertical ? overlay->GetRect().width : overlay->GetRect().height, 20);
    }
    EXPECT_EQ(recorder->Take(), c.level == 0.3 ? "VALUE_CHANGE" : "VALUE_CHANGE VALUE_CHANGE");
    recorder->UnsubscribeAll();
  }
}

TEST(LevelMeter, ClipLightFollowsTheCountAndLatchesUntilClicked) {
  for (bool latching : {false, true}) {
    SCOPED_TRACE(latching ? "latching" : "not latching");
    ControlsWindow window;
    RCPtr<LLevelMeter> meter = MakeMeter(window, MeterNode(false));
    RCPtr<Recorder> recorder(new Recorder);
    recorder->Listen(RCPtr<LControl>(meter), {u"NID_CLIPLIGHT_UNLATCHED"});
    ASSERT_EQ(meter->SetClipLatching(latching), S_OK);
    std::string lit;
    // The second 1 is no new clip. Without latching the light then goes out, as it follows a
    // change in the count; with latching it stays on.
    for (std::int32_t count : {0, 1, 1}) {
      meter->SetLevel(0.5, 0, count);
      lit += meter->IsClipLit() ? "1" : "0";
    }
    EXPECT_EQ(lit, latching ? "011" : "010");
    EXPECT_EQ(meter->GetClipCount(), 1);

    // A new count lights both kinds. The click then puts out only the latched light and announces
    // it; without latching the click does nothing.
    meter->SetLevel(0.5, 0, 2);
    window.input.Click(kMouseButtonLeft, {200, 20});  // on the clip button
    EXPECT_EQ(meter->IsClipLit(), !latching);
    EXPECT_EQ(recorder->Take(), latching ? "CLIPLIGHT_UNLATCHED" : "");
    // A click on a dark light announces nothing.
    window.input.Click(kMouseButtonLeft, {200, 20});
    EXPECT_EQ(recorder->Take(), "");

    // Switching latching turns the light off.
    meter->SetLevel(0.5, 0, 3);
    ASSERT_TRUE(meter->IsClipLit());
    meter->SetClipLatching(!latching);
    EXPECT_FALSE(meter->IsClipLit());
    recorder->UnsubscribeAll();
  }
}

TEST(LevelMeter, PeakMarkerSitsBetweenItsReferences) {
  struct Case {
    const char* name;
    bool vertical;
    double markerStart;
    double peak;
    // The marker runs from its own skin position at peak 0 to peakHi's at peak 1: from 10, half
    // way is 10 + 0.5 x (190 - 10) = 100. A peak of 0 or NaN hides it.
    double at;  // -1: hidden
  } cases[] = {
      {"no peak", false, 0, 0.0, -1},
      {"full", false, 0, 1.0, 190},
      {"half", false, 0, 0.5, 95},
      {"vertical full", true, 0, 1.0, 190},
      // A marker whose skin places it away from the meter's start.
      {"from 10, full", false, 10, 1.0, 190},
      {"from 10, half", false, 10, 0.5, 100},
      {"not a number", false, 0, std::nan(""), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlsWindow window;
    RCPtr<LLevelMeter> meter = MakeMeter(window, MeterNode(c.vertical, c.markerStart));
    ASSERT_TRUE(meter->HasPeakMarker());
    // peakHi only marks the place of a full peak and is not shown itself.
    EXPECT_FALSE(meter->FindChild(u"peakHi")->IsVisible(false));
    meter->SetLevel(0.8, c.peak, 0);
    const LControl* marker = meter->FindChild(u"peakLo");
    EXPECT_EQ(marker->IsVisible(false), c.at >= 0);
    if (c.at >= 0) {
      EXPECT_EQ(c.vertical ? marker->GetRect().y : marker->GetRect().x, c.at);
    }

    // A value from outside hides the peak.
    meter->SetValue(0.2);
    EXPECT_FALSE(marker->IsVisible(false));
  }
}

TEST(LevelMeter, WithoutPeakHiThereIsNoMarker) {
  ControlsWindow window;
  SkinNode node = MeterNode(false);
  // Index 2 is peakHi, the third child that MeterNode adds.
  node.children.erase(node.children.begin() + 2);
  RCPtr<LLevelMeter> meter = MakeMeter(window, node);
  EXPECT_FALSE(meter->HasPeakMarker());
  // Even a full peak leaves peakLo hidden, since the upper end of its path is gone.
  meter->SetLevel(0.5, 1.0, 0);
  EXPECT_FALSE(meter->FindChild(u"peakLo")->IsVisible(false));
}

TEST(LevelMeter, ASkinWithoutItsRequiredPartsGivesAnInertMeter) {
  ControlsWindow window;
  RCPtr<LLevelMeter> meter =
      MakeMeter(window, SkinNode(u"Framework.LevelMeter", u"meter", PlaceAt(10, 10, 200, 20)));
  EXPECT_EQ(meter->SetLevel(0.5, 1.0, 1), S_OK);
  // The value is kept although there is no overlay to show it.
  EXPECT_EQ(meter->GetValue(), 0.5);
  EXPECT_FALSE(meter->IsClipLit());
  // Latching is refused without a clip button, whereas SetLevel still answers S_OK.
  EXPECT_EQ(meter->SetClipLatching(true), E_FAIL);
  // The click and the value set after it have no result to check; they only have to run through
  // without the parts.
  window.input.Click(kMouseButtonLeft, {100, 20});
  meter->SetValue(0.1);
}

}  // namespace
}  // namespace PX
