// The progress bar: the overlay and the percentage, the time left in
// words, the estimate on the application's clock, and a skin without its
// parts.
#include <gtest/gtest.h>

#include "Controls/ProgressBar.h"
#include "SkinTestSupport.h"
#include "SkinTreeBuilder.h"

namespace PX {
namespace {

using testing::ControlsWindow;
using testing::Recorder;
using testing::SkinNode;

// The entries carry the neutral English LCID 0x0009, while the fixture loads the table for 0x0409.
// The words the tests expect therefore show up only if a specific English locale falls back to its
// primary language.
constexpr const char* kWords = R"(<r><StringTable ID="Framework">
  <String ID="HOURS_SINGULAR"><Locale LCID="0x0009">Hour</Locale></String>
  <String ID="HOURS_PLURAL"><Locale LCID="0x0009">Hours</Locale></String>
  <String ID="MINUTES_SINGULAR"><Locale LCID="0x0009">Minute</Locale></String>
  <String ID="MINUTES_PLURAL"><Locale LCID="0x0009">Minutes</Locale></String>
  <String ID="SECONDS_SINGULAR"><Locale LCID="0x0009">Second</Locale></String>
  <String ID="SECONDS_PLURAL"><Locale LCID="0x0009">Seconds</Locale></String>
  <String ID="REMAINING"><Locale LCID="0x0009">Remaining</Locale></String>
</StringTable></r>)";

// A window holding one complete bar. The strings are loaded first, so the texts are in place
// before a test asks for the time left.
struct BarWindow : ControlsWindow {
  BarWindow() {
    EXPECT_EQ(testing::LoadStringTexts(*factory, kWords, "", 0x0409), S_OK);
    // The overlay is built with width 0, so the width a test reads later comes from the bar's
    // value and not from the skin. The two labels bear the names that Percent and TimeLeft look
    // up.
    bar = RCPtr<LProgressBar>(Create(SkinNode(u"Framework.ProgressBar", u"bar", PlaceAt(10, 10, 200, 40))
                                         .Child(SkinNode(u"activeOverlay", PlaceAt(0, 0, 0, 20)))
                                         .Child(SkinNode(u"percentCompleteLabel", PlaceAt(0, 20, 40, 20)))
                                         .Child(SkinNode(u"timeRemainingLabel", PlaceAt(40, 20, 160, 20)))));
    EXPECT_NE(bar, nullptr);
  }
  // The label is used without a null check, so this works only for a bar built with all its parts.
  std::string Percent() const { return testing::Narrow(bar->FindChild(u"percentCompleteLabel")->GetText()); }
  // A hidden label gives a marker instead of its text, so a test can tell "not shown" from an
  // empty or stale text.
  std::string TimeLeft() const {
    const LControl* label = bar->FindChild(u"timeRemainingLabel");
    return label->IsVisible(false) ? testing::Narrow(label->GetText()) : "<hidden>";
  }
  // The application's clock, in seconds.
  void At(double seconds) { app->milliseconds = static_cast<std::uint32_t>(seconds * 1000); }

  RCPtr<LProgressBar> bar;
};

// SetValue takes a fraction from 0 to 1, while the label and the notification carry the
// percentage.
TEST(ProgressBar, OverlayAndLabelShowThePercentage) {
  BarWindow window;
  EXPECT_TRUE(window.bar->IsNotFocusable());
  EXPECT_EQ(window.Percent(), "0");
  EXPECT_FALSE(window.bar->FindChild(u"activeOverlay")->IsVisible(false));
  EXPECT_EQ(window.TimeLeft(), "<hidden>");

  RCPtr<Recorder> recorder(new Recorder);
  // Listening starts after the first checks, so the single payload expected below belongs to
  // SetValue(0.42) alone.
  recorder->Listen(RCPtr<LControl>(window.bar), {u"NID_VALUE_CHANGE"});
  window.bar->SetValue(0.42);
  const LControl* overlay = window.bar->FindChild(u"activeOverlay");
  EXPECT_TRUE(overlay->IsVisible(false));
  // 200 wide x 0.42 = 84.
  EXPECT_EQ(overlay->GetRect().width, 84);
  EXPECT_EQ(window.Percent(), "42");
  ASSERT_EQ(recorder->payloads.size(), 1u);
  EXPECT_DOUBLE_EQ(RCPtr<LValueParam>(recorder->payloads[0])->value, 42.0);

  // At zero the overlay is hidden again, but the percentage label goes on showing its number.
  window.bar->SetValue(0.0);
  EXPECT_FALSE(overlay->IsVisible(false));
  EXPECT_EQ(window.Percent(), "0");
  recorder->UnsubscribeAll();
}

// Leading units that are zero are left out, but once a larger unit appears the smaller ones follow
// even at zero: 3600 s keeps "0 Minutes 0 Seconds". Only 1 takes the singular, so 0 is plural.
// 3725 splits into 1 x 3600 + 2 x 60 + 5.
TEST(ProgressBar, TimeLeftInWords) {
  BarWindow window;
  struct Case {
    std::int32_t seconds;
    const char* text;
  } cases[] = {
      {3725, "1 Hour 2 Minutes 5 Seconds Remaining"},
      {3600, "1 Hour 0 Minutes 0 Seconds Remaining"},
      {7261, "2 Hours 1 Minute 1 Second Remaining"},
      {61, "1 Minute 1 Second Remaining"},
      {120, "2 Minutes 0 Seconds Remaining"},
      {59, "59 Seconds Remaining"},
      {1, "1 Second Remaining"},
      {0, "0 Seconds Remaining"},
  };
  for (const Case& c : cases) {
    // One bar serves all the cases, so each text must replace the whole of the one before, also
    // when it gets shorter.
    window.bar->SetTimeRemaining(c.seconds);
    EXPECT_EQ(window.TimeLeft(), c.text) << c.seconds;
  }
}

// The expected figures match the whole rise divided by the time since estimating began at 100 s,
// not the speed of the latest step alone, and are rounded to the nearest second.
TEST(ProgressBar, EstimateFollowsTheAverageRateUntilDone) {
  BarWindow window;
  window.At(100);
  window.bar->EnableTimeEstimate(true);
  window.At(102);
  window.bar->SetValue(0.1);  // 0.05 a second: 18 s for the rest
  EXPECT_EQ(window.TimeLeft(), "18 Seconds Remaining");
  // Half a second after the sample moved to 102 s it stays there, so a
  // second rise at the same moment still has time to measure.
  window.At(102.5);
  // 0.2 in 2.5 s is 0.08 a second, so the remaining 0.8 takes 10 s. The last step alone, 0.1 in
  // 0.5 s, would have given 4 s.
  window.bar->SetValue(0.2);
  EXPECT_EQ(window.TimeLeft(), "10 Seconds Remaining");
  // 0.3 in 2.5 s is 0.12 a second: 0.7 / 0.12 = 5.8, shown as 6.
  window.bar->SetValue(0.3);
  EXPECT_EQ(window.TimeLeft(), "6 Seconds Remaining");
  // More than a second on: the sample moves, and a rise at that same moment gives nothing new.
  window.At(103.6);
  // 0.4 in 3.6 s leaves 0.6 / 0.111 = 5.4, shown as 5.
  window.bar->SetValue(0.4);
  EXPECT_EQ(window.TimeLeft(), "5 Seconds Remaining");
  // Had this rise been measured, 0.45 in 3.6 s would have given 4.4 and the label would read 4.
  window.bar->SetValue(0.45);
  EXPECT_EQ(window.TimeLeft(), "5 Seconds Remaining");
  // A fall gives no estimate.
  window.At(105);
  window.bar->SetValue(0.3);
  EXPECT_EQ(window.TimeLeft(), "5 Seconds Remaining");

  window.At(110);
  // Reaching 1.0 writes zero seconds and ends the estimating without a call to
  // EnableTimeEstimate(false).
  window.bar->SetValue(1.0);
  EXPECT_EQ(window.TimeLeft(), "0 Seconds Remaining");
  EXPECT_FALSE(window.bar->IsEstimating());
  window.At(120);
  // The fall and the later rise leave the label alone, because estimating stays off after the bar
  // was once full.
  window.bar->SetValue(0.5);
  window.At(130);
  window.bar->SetValue(0.6);
  EXPECT_EQ(window.TimeLeft(), "0 Seconds Remaining");
}

// 1e-9 in 4,000,000 s leaves about 4e15 s to go, far beyond a signed 32-bit count, so the estimate
// stops at the largest value that fits.
TEST(ProgressBar, ASlowStartGivesTheLongestEstimateNotAnOverflow) {
  BarWindow window;
  window.At(0);
  window.bar->EnableTimeEstimate(true);
  // In milliseconds this is 4,000,000,000, which still fits the unsigned 32-bit clock.
  window.At(4000000);
  window.bar->SetValue(1e-9);
  // 2^31 - 1 seconds.
  EXPECT_EQ(window.TimeLeft(), "596523 Hours 14 Minutes 7 Seconds Remaining");
}

// The plain window is used because BarWindow's helpers need the labels.
TEST(ProgressBar, ASkinWithoutItsPartsGivesABarThatOnlyKeepsItsValue) {
  ControlsWindow window;
  RCPtr<LProgressBar> bar(window.Create(SkinNode(u"Framework.ProgressBar", u"bar", PlaceAt(10, 10, 200, 40))));
  ASSERT_NE(bar, nullptr);
  // With estimating on and the clock moved, SetValue is called with an estimate wanted but no
  // label to show it.
  bar->EnableTimeEstimate(true);
  window.app->milliseconds = 5000;
  EXPECT_DOUBLE_EQ(bar->SetValue(0.5), 0.5);
  EXPECT_EQ(bar->SetTimeRemaining(10), S_OK);
}

}  // namespace
}  // namespace PX
