// The checked combo box: looks that tell whether anything is checked, the
// check box showing the selected item's state and icon, the list's check
// changes passed on, and icon mode letting presses through to the combo.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Controls/CheckedComboBox.h"
#include "GdiPlusFlat.h"
#include "ListTestSupport.h"
#include "ObjectBase/WrapperStringable.h"
#include "Windows.h"

namespace PX {
namespace {

using testing::ComboXml;
using testing::GdiPlusSession;
using testing::ListWindow;
using testing::NamedRecorder;
using testing::ReplaceAll;
using testing::Skin;

std::string CheckBoxXml(const char* name, int x, int y) {
  return std::string("<SubControl Class=\"Framework.Button\" Name=\"checkBox\" XPositionAbs=\"") + std::to_string(x) +
         "\" YPositionAbs=\"" + std::to_string(y) + "\" XSizeAbs=\"12\" YSizeAbs=\"12\"><Skin Name=\"" + name +
         "\" LookList=\"rowLooks\"/></SubControl>";
}

// A checked combo box "combo" with a check box of its own; its list uses
// listLooks (iconListLooks for a list with icons).
std::string CheckedComboXml(const char* listLooks = "listLooks") {
  std::string xml = ComboXml("combo", 10, 10, 120, 20);
  ReplaceAll(xml, "\"Framework.ComboBox\"", "\"Framework.CheckedComboBox\"");
  ReplaceAll(xml, "\"Framework.ListBox\"", "\"Framework.CheckedListBox\"");
  ReplaceAll(xml, "\"Framework.ListBoxItem\"", "\"Framework.CheckedListBoxItem\"");
  ReplaceAll(xml, "LookList=\"comboLooks\">", "LookList=\"checkedComboLooks\">" + CheckBoxXml("comboBox", 2, 4));
  ReplaceAll(xml, "<Skin Name=\"templateItem\" LookList=\"rowLooks\"/>",
             "<Skin Name=\"templateItem\" LookList=\"rowLooks\">" + CheckBoxXml("rowBox", 2, 3) + "</Skin>");
  ReplaceAll(xml, "LookList=\"listLooks\"", std::string("LookList=\"") + listLooks + "\"");
  return xml;
}

struct Fixture {
  explicit Fixture(const char* listLooks = "listLooks") : w(Skin(CheckedComboXml(listLooks))) {
    combo = w.Get<LCheckedComboBox>(u"combo");
    if (combo == nullptr) return;
    list = combo->GetCheckedListBox();
    for (const char16_t* text : {u"alpha", u"bravo", u"charlie", u"delta"}) combo->AddItem(text);
    recorder->Listen(combo.Get(), {kNidItemCheckChange, kNidSelectionChange});
  }
  ~Fixture() { recorder->UnsubscribeAll(); }
  // Toggles an item's check box in the list as a click does.
  void Toggle(int item) {
    LButton* box = list->GetItemControl(item - list->GetTopIndex())->GetCheckBox();
    box->SetValue(box->GetValue() >= 0.5 ? 0.0 : 1.0);
  }
  const LVisualPart* Overlay(int look) const { return combo->GetCheckBox()->GetLook(look)->GetClientOverlay().Get(); }

  ListWindow w;
  RCPtr<LCheckedComboBox> combo;
  RCPtr<LCheckedListBox> list;
  RCPtr<NamedRecorder> recorder{new NamedRecorder};
};

TEST(CheckedComboBox, ItsLooksTellWhetherAnyItemIsCheckedAndTheListsChangesArePassedOn) {
  Fixture f;
  ASSERT_NE(f.combo, nullptr);
  ASSERT_NE(f.list, nullptr);
  // The combo box may hold the focus (look 1 then).
  const std::int32_t plain = f.combo->GetActiveLookIndex();
  ASSERT_LT(plain, 4);
  const struct {
    int item;
    std::int32_t look;
  } steps[] = {{0, 7}, {2, 7}, {0, 7}, {2, 0}};
  for (const auto& step : steps) {
    f.Toggle(step.item);
    EXPECT_EQ(f.combo->GetActiveLookIndex(), plain + step.look) << "item " << step.item;
    EXPECT_EQ(f.recorder->Take(), "combo:ITEM_CHECK_CHANGE");
  }
  f.Toggle(1);
  f.combo->ShowDropDown(true);
  EXPECT_EQ(f.combo->GetActiveLookIndex(), 11) << "open, something checked";
  f.combo->ShowDropDown(false);
  f.combo->SetEnabled(false);
  EXPECT_EQ(f.combo->GetActiveLookIndex(), 13);
  f.combo->SetEnabled(true);
  f.combo->SetItemCount(1);
  EXPECT_EQ(f.list->GetCheckedCount(), 0) << "the checked item went";
  EXPECT_EQ(f.combo->GetActiveLookIndex(), plain);
}

TEST(CheckedComboBox, SelectingAnItemShowsItsStateAndIconOnTheCheckBox) {
  Fixture f;
  ASSERT_NE(f.combo, nullptr);
  RCPtr<LBitmap> icon = LBitmap::CreateFilledBitmap(2, 2, ColorT::FromARGB(0xFF00FF00));
  f.list->SetItemIcon(2, icon);
  f.list->SetItemChecked(2, true);
  LButton* box = f.combo->GetCheckBox();
  ASSERT_NE(box, nullptr);

  EXPECT_EQ(f.combo->SetSelectedIndex(2), 2);
  EXPECT_EQ(box->GetValue(), 1.0);
  for (int look : {0, 7, 13}) {
    ASSERT_NE(f.Overlay(look), nullptr) << look;
    EXPECT_EQ(f.Overlay(look)->GetBitmap().Get(), icon.Get()) << look;
  }
  EXPECT_EQ(f.recorder->Take(), "combo:SELECTION_CHANGE");

  f.combo->SetSelectedIndex(-1);
  EXPECT_EQ(f.Overlay(0), nullptr);
  EXPECT_EQ(box->GetValue(), 1.0) << "no item: the value stays";
  f.combo->SetSelectedIndex(1);
  EXPECT_EQ(box->GetValue(), 0.0);
  EXPECT_EQ(f.Overlay(0), nullptr) << "an item without icon";

  // The selected item checked in the list shows on the check box at once.
  f.Toggle(1);
  EXPECT_EQ(box->GetValue(), 1.0);
  f.Toggle(3);
  EXPECT_EQ(box->GetValue(), 1.0) << "another item's change leaves it";
}

// With icons in the list the check box only shows the icon: a press on it
// opens the list as a press anywhere on the combo box does.
TEST(CheckedComboBox, InIconModeAPressOnTheCheckBoxOpensTheList) {
  const GdiPlusSession session;  // the icons are decoded images
  Fixture f("iconListLooks");
  ASSERT_NE(f.combo, nullptr);
  ASSERT_EQ(f.list->GetIcons().size(), 3u);
  EXPECT_TRUE(f.combo->IsIconMode());
  EXPECT_TRUE(f.combo->GetCheckBox()->passThrough);
  f.combo->SetSelectedIndex(3);
  EXPECT_EQ(f.Overlay(0)->GetBitmap().Get(), f.list->GetIcons()[0].Get()) << "3 mod 3";

  f.w.input->Press(kMouseButtonLeft, f.w.At(*f.combo->GetCheckBox(), 6, 6));
  EXPECT_TRUE(f.combo->IsDropDownOpen());
  f.w.input->Release(kMouseButtonLeft, f.w.At(*f.combo->GetCheckBox(), 6, 6));
}

TEST(CheckedComboBox, WithoutIconsTheCheckBoxTakesThePointer) {
  Fixture f;
  ASSERT_NE(f.combo, nullptr);
  EXPECT_FALSE(f.combo->IsIconMode());
  EXPECT_FALSE(f.combo->GetCheckBox()->passThrough);
  EXPECT_TRUE(f.combo->GetCheckBox()->UsesParentToolTip());
}

}  // namespace
}  // namespace PX
