// The label: never focusable, and its tooltip is its whole text when the
// text does not fit.
#include <gtest/gtest.h>

#include <string>

#include "ControlBase/ControlFactory.h"
#include "Controls/Label.h"
#include "SkinTestSupport.h"
#include "StandardControlBench.h"

namespace PX {
namespace {

using testing::Narrow;
using testing::StandardControlBench;

// Labels 100 x 20 whose text area is 92 px wide (text1) or missing (bare1);
// text measures 10 px per character.
constexpr const char* kLabels = R"(
  <SubControl Class="Framework.Label" Name="eager" XPositionAbs="10" YPositionAbs="10" XSizeAbs="100" YSizeAbs="20" TabStop="3">
    <Skin Name="eager" LookList="text1"/>
    <CreateParamList><CreateParam ID="NOT_FOCUSABLE">false</CreateParam></CreateParamList></SubControl>
  <SubControl Class="Framework.Label" Name="fits" XPositionAbs="10" YPositionAbs="40" XSizeAbs="100" YSizeAbs="20">
    <Skin Name="fits" LookList="text1"/></SubControl>
  <SubControl Class="Framework.Label" Name="fitsNoTip" XPositionAbs="10" YPositionAbs="70" XSizeAbs="100" YSizeAbs="20">
    <Skin Name="fitsNoTip" LookList="text1"/></SubControl>
  <SubControl Class="Framework.Label" Name="long" XPositionAbs="10" YPositionAbs="100" XSizeAbs="100" YSizeAbs="20">
    <Skin Name="long" LookList="text1"/></SubControl>
  <SubControl Class="Framework.Label" Name="bare" XPositionAbs="10" YPositionAbs="130" XSizeAbs="100" YSizeAbs="20">
    <Skin Name="bare" LookList="bare1"/></SubControl>)";

// One string table for one control, holding one entry. The text goes into the XML as it is, so it
// must not contain markup characters.
std::string Entry(const char* control, const char* key, const char* text) {
  return std::string("<StringTable ID=\"Test.Plain|") + control + "\"><String ID=\"" + key +
         "\"><Locale LCID=\"9\">" + text + "</Locale></String></StringTable>";
}

// What is left out matters as much as what is here: fitsNoTip and bare have no TOOLTIP entry. The
// entry of long must lose to its whole text, because that text is clipped.
const std::string kStrings = Entry("eager", "LABEL", "Eager") + Entry("fits", "LABEL", "48 kHz") +
                             Entry("fits", "TOOLTIP", "Sample rate") + Entry("fitsNoTip", "LABEL", "Ready") +
                             Entry("long", "LABEL", "Streaming at 48 kHz") + Entry("long", "TOOLTIP", "State") +
                             Entry("bare", "LABEL", "x");

std::string ToolTipOf(const LControl& control) {
  // Starts empty, so a label that offers no tooltip comes out as "".
  WString text;
  control.GetToolTipText(text);
  return Narrow(text);
}

TEST(Label, IsNeverFocusableWhateverItsSkinSaysAlsoAfterAReskin) {
  StandardControlBench bench(kLabels, kStrings);
  // The skin of this label asks for the opposite twice, with TabStop 3 and NOT_FOCUSABLE false;
  // the label has to override both.
  RCPtr<LLabel> label = bench.Create<LLabel>(u"eager");
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->IsNotFocusable());
  EXPECT_FALSE(label->CanTakeFocus());
  // A negative tab stop in place of the skin's 3 keeps the label out of the tab order too.
  EXPECT_LT(label->GetLayout()->TabStop, 0);
  EXPECT_EQ(bench.factory->ApplySkin(RCPtr<LControl>(label)), S_OK);
  EXPECT_TRUE(label->IsNotFocusable()) << "the re-skin read NOT_FOCUSABLE false again";
  // (20, 20) lies inside the label, which starts at (10, 10).
  bench.input->Click(kMouseButtonLeft, {20, 20});
  EXPECT_FALSE(label->HasFocus());
  // The root is asked as well, so the label's own answer is not the only evidence.
  EXPECT_NE(bench.window->root->GetFocusControl().Get(), static_cast<LControl*>(label.Get()));
}

TEST(Label, ShowsItsWholeTextAsTooltipWhenClippedElseItsTooltipEntry) {
  StandardControlBench bench(kLabels, kStrings);
  const struct {
    const char16_t* name;
    const char* text;
    // Clipped text comes first, then the TOOLTIP entry, then nothing. The text's width is compared
    // with the 92 pixels of the text area, at 10 pixels a character.
    const char* toolTip;
  } cases[] = {
      {u"fits", "48 kHz", "Sample rate"},                    // 60 px in 92
      {u"fitsNoTip", "Ready", ""},                           // no entry: none
      {u"long", "Streaming at 48 kHz", "Streaming at 48 kHz"},  // 190 px in 92
      {u"bare", "x", "x"},                                   // no text area: any text is clipped
  };
  for (const auto& c : cases) {
    RCPtr<LControl> label = bench.CreateControl(c.name);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(Narrow(label->GetText()), c.text);
    EXPECT_EQ(ToolTipOf(*label), c.toolTip) << c.text;
  }
  // The rule follows the text as it changes.
  LControl* fits = bench.window->content->FindChild(u"fits");
  // Ten and nine characters lie on either side of the 92 pixels, so the tooltip switches to the
  // whole text and back to the entry.
  fits->SetText(u"0123456789");  // 100 px
  EXPECT_EQ(ToolTipOf(*fits), "0123456789");
  fits->SetText(u"012345678");  // 90 px
  EXPECT_EQ(ToolTipOf(*fits), "Sample rate");
  // Found by name in the window's content, where the loop above created it; this part depends on
  // that loop having run.
  LControl* bare = bench.window->content->FindChild(u"bare");
  // An empty text is not clipped even where there is no text area, so the tooltip is empty too.
  bare->SetText(u"");
  EXPECT_EQ(ToolTipOf(*bare), "");
}

TEST(Label, PicturesOfLabels) {
  StandardControlBench bench(kLabels, kStrings);
  for (const char16_t* name : {u"fits", u"long", u"bare"}) {
    RCPtr<LControl> label = bench.CreateControl(name);
    std::vector<std::uint32_t> picture = bench.Picture(*label, "label-" + Narrow(name));
    // The first pixel of the picture must have the colour of the first look, which shows that the
    // background was drawn, whether the text fits, is clipped or has no area.
    EXPECT_EQ(picture[0], testing::kLookColours[0]);
  }
}

}  // namespace
}  // namespace PX
