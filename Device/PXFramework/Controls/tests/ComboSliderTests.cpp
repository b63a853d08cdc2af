// The combo slider: the value and the slider mirrored with one
// notification, the text rounded to a whole number, the panel kept inside
// the top-level control, and a skin without the panel.
#include <gtest/gtest.h>

#include "Controls/ComboSlider.h"
#include "SkinTestSupport.h"
#include "SkinTreeBuilder.h"

namespace PX {
namespace {

using testing::ControlsWindow;
using testing::HeardIds;
using testing::SkinNode;

// A combo slider 40 x 20 at x, its panel 200 x 40 below it (placed by the
// skin at its left edge), a plain control standing for the slider.
SkinNode ComboSliderNode(double x, bool withPanel = true) {
  SkinNode node = SkinNode(u"Framework.ComboSlider", u"combo", PlaceAt(x, 10, 40, 20)).Looks(7);
  if (withPanel) {
    node.Child(SkinNode(u"Framework.ComboSlider.DropDownPanel", u"dropDownPanel", [](LLayoutDescriptor& l) {
                 PlaceAt(0, 20, 200, 40)(l);
                 l.ClipToParent = false;
               }).Child(SkinNode(u"slider", PlaceAt(10, 10, 180, 20))));
  }
  return node;
}

RCPtr<LComboSlider> MakeComboSlider(ControlsWindow& window, const SkinNode& node) {
  RCPtr<LComboSlider> combo(window.Create(node));
  EXPECT_NE(combo, nullptr);
  if (combo != nullptr) combo->SetValueRange(0, 100, 0);
  return combo;
}

TEST(ComboSlider, TheSliderSetsTheValueWithOneNotification) {
  ControlsWindow window;
  RCPtr<LComboSlider> combo = MakeComboSlider(window, ComboSliderNode(10));
  LControl* slider = combo->GetDropDownPanel()->FindChild(u"slider");
  RCPtr<HeardIds> heard(new HeardIds);
  heard->Listen(RCPtr<LControl>(combo), {u"NID_VALUE_CHANGE"});
  slider->SetValue(0.5);
  EXPECT_EQ(heard->Take(), "VALUE_CHANGE");
  EXPECT_DOUBLE_EQ(combo->GetValue(), 0.5);
  EXPECT_EQ(testing::Narrow(combo->GetText()), "50");

  // And the other way.
  combo->SetValue(0.25);
  EXPECT_EQ(heard->Take(), "VALUE_CHANGE");
  EXPECT_DOUBLE_EQ(slider->GetValue(), 0.25);
  EXPECT_EQ(testing::Narrow(combo->GetText()), "25");
  heard->UnsubscribeAll();
}

TEST(ComboSlider, TextIsTheValueRoundedToAWholeNumber) {
  ControlsWindow window;
  RCPtr<LComboSlider> combo = MakeComboSlider(window, ComboSliderNode(10));
  struct Case {
    double position;
    const char* text;
  } cases[] = {{0.334, "33"}, {0.336, "34"}, {0.0, "0"}, {1.0, "100"}, {0.996, "100"}};
  for (const Case& c : cases) {
    combo->SetValue(c.position);
    EXPECT_EQ(testing::Narrow(combo->GetText()), c.text) << c.position;
  }
}

TEST(ComboSlider, ThePanelStaysInsideTheTopLevelControl) {
  struct Case {
    const char* name;
    std::int32_t windowWidth;
    double comboX;
    double panelAt;  // in the window
  } cases[] = {
      {"room enough", 400, 100, 100},
      {"50 from the right edge", 400, 350, 200},
      {"narrower than the panel", 150, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlsWindow window(c.windowWidth, 300);
    RCPtr<LComboSlider> combo = MakeComboSlider(window, ComboSliderNode(c.comboX));
    EXPECT_FALSE(combo->IsDropDownOpen());
    EXPECT_EQ(combo->GetActiveLookIndex(), 0);
    window.input.Click(kMouseButtonLeft, {static_cast<LONG>(c.comboX) + 5, 15});
    ASSERT_TRUE(combo->IsDropDownOpen());
    EXPECT_EQ(combo->GetDropDownPanel()->GetRootPosition().x, c.panelAt);
    EXPECT_EQ(combo->GetActiveLookIndex(), 5);  // open, the pointer over it
    // A press while open closes it.
    window.input.Click(kMouseButtonLeft, {static_cast<LONG>(c.comboX) + 5, 15});
    EXPECT_FALSE(combo->IsDropDownOpen());
  }
}

TEST(ComboSlider, WithoutItsPanelItOnlyShowsItsValue) {
  ControlsWindow window;
  RCPtr<LComboSlider> combo = MakeComboSlider(window, ComboSliderNode(10, false));
  EXPECT_EQ(combo->ShowDropDown(true), E_FAIL);
  window.input.Click(kMouseButtonLeft, {15, 15});
  EXPECT_FALSE(combo->IsDropDownOpen());
  combo->SetValue(0.42);
  EXPECT_EQ(testing::Narrow(combo->GetText()), "42");
}

}  // namespace
}  // namespace PX
