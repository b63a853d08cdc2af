// The checked list box: check boxes clicked and reported, rows rebound
// without reports, check states following their items through insertion,
// removal and sorting, icons shared modulo their number, and rows without
// a check box.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Controls/CheckedListBox.h"
#include "GdiPlusFlat.h"
#include "ListTestSupport.h"
#include "ObjectBase/WrapperStringable.h"
#include "SkinTestSupport.h"
#include "Windows.h"

namespace PX {
namespace {

using testing::GdiPlusSession;
using testing::ListBoxXml;
using testing::ListWindow;
using testing::ReplaceAll;
using testing::Skin;

// Takes the place of the self-closed template skin, so that rows made from the template get a 12 x
// 12 button. At (2, 3) it covers x 2 to 14 and y 3 to 15 of an 18 px row, which leaves a point
// such as (60, 9) on the row beside the box.
constexpr char kCheckBox[] =
    "<Skin Name=\"templateItem\" LookList=\"rowLooks\"><SubControl Class=\"Framework.Button\" Name=\"checkBox\" "
    "XPositionAbs=\"2\" YPositionAbs=\"3\" XSizeAbs=\"12\" YSizeAbs=\"12\"><Skin Name=\"checkBox\" "
    "LookList=\"rowLooks\"/></SubControl></Skin>";

// A checked list "list" of 18 px rows (5 rows in its 92 px height).
std::string CheckedListXml(const char* className = "Framework.CheckedListBox", bool checkBoxes = true,
                           const char* looks = "listLooks", int height = 92) {
  std::string xml = ListBoxXml("list", 10, 10, 120, height, 18, "", "XSizeToControl=\"Client\" XSizeRel=\"1\" XSizeAbs=\"0\"");
  // The closing quote belongs to the pattern: without it the replacement would also hit the front
  // of "Framework.ListBoxItem", and the next line would find nothing to replace.
  ReplaceAll(xml, "\"Framework.ListBox\"", std::string("\"") + className + "\"");
  ReplaceAll(xml, "\"Framework.ListBoxItem\"", "\"Framework.CheckedListBoxItem\"");
  ReplaceAll(xml, "LookList=\"listLooks\"", std::string("LookList=\"") + looks + "\"");
  // The pattern must match the skin text of ListBoxXml character for character. When this step is
  // skipped the rows have no button and GetCheckBox() returns null.
  if (checkBoxes) ReplaceAll(xml, "<Skin Name=\"templateItem\" LookList=\"rowLooks\"/>", kCheckBox);
  return xml;
}

// Hears the list's item reports as "ID index value".
class CheckRecorder : public LNotificationClient {
 public:
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) override {
    (void)source;
    std::string id;
    // Narrows one code unit at a time, which keeps the ID intact only while IDs are plain ASCII.
    for (const char16_t* c = notification->GetID(); *c != 0; ++c) id += static_cast<char>(*c);
    // Notices without an indexed value, such as the selection change, fail the cast and are
    // recorded by their ID alone. The value is cut to an integer, so 1.0 becomes "1". A report
    // with data gains " data", so the exact comparisons in the tests also show that check reports
    // carry none, although the fixture gives its items data.
    const auto* param = dynamic_cast<const LIndexedDataWithValueParam*>(notification->GetParameter().Get());
    if (param != nullptr) {
      id += " " + std::to_string(param->index) + " " + std::to_string(static_cast<int>(param->value));
      if (param->data != nullptr) id += " data";
    }
    heard.push_back(id);
    return S_OK;
  }
  // Returns what was heard since the last call, in order of arrival, and forgets it. A call whose
  // result is dropped clears what the preparation of a test left behind.
  std::string Take() {
    std::string text;
    for (const std::string& h : heard) text += (text.empty() ? "" : ", ") + h;
    heard.clear();
    return text;
  }
  std::vector<std::string> heard;
};

// Fills the list first and subscribes the recorder afterwards, so the filling is not recorded. If
// the skin yields no list, the constructor stops with list null, and a test must assert on it
// before it uses the helpers.
struct CheckedListFixture {
  explicit CheckedListFixture(int count = 20, const std::string& xml = CheckedListXml()) : w(Skin(xml)) {
    list = w.Get<LCheckedListBox>(u"list");
    if (list == nullptr) return;
    list->SetItemCount(count);
    for (int i = 0; i < count; ++i) {
      list->SetItemData(i, LWrapperStringable<>::CreateAsTaggable(WString::Format(u"item %d", i)));
    }
    for (const char16_t* id : {kNidItemCheckChange, kNidItemCheckboxClicked, kNidSelectionChange}) {
      recorder->Subscribe(RCPtr<LNotificationDistributor>(list.Get()), id);
    }
  }
  // Runs before the members are destroyed, so the recorder is unsubscribed while the list and its
  // window still exist.
  ~CheckedListFixture() { recorder->UnsubscribeAll(); }
  // A slot counts the rows of the window from the top, not the items: with top index 5, slot 2
  // shows item 7. The two agree only while the list is not scrolled.
  LCheckedListBoxItem* Row(int slot) const { return list->GetItemControl(slot); }
  LButton* Box(int slot) const { return Row(slot)->GetCheckBox(); }
  // (6, 6) is the middle of the 12 x 12 box. The row must have a check box, since Box() is
  // dereferenced here.
  void ClickBox(int slot) { w.input->Click(kMouseButtonLeft, w.At(*Box(slot), 6, 6)); }
  // The check boxes' values of the window's rows, "-" for a hidden one.
  std::string Boxes() const {
    std::string out;
    // Walks the row controls, not the items, so rows past the last item show as "-". Their number
    // may exceed the rows in view, so the tests compare only the first few characters.
    for (std::int32_t k = 0; k < list->GetItemControlCount(); ++k) {
      const LButton* box = Box(k);
      out += !box->IsVisible(false) ? "-" : box->GetValue() >= 0.5 ? "x" : "o";
    }
    return out;
  }
  std::string Selected() {
    std::string out;
    for (std::uint32_t i : list->GetSelectedIndices()) out += (out.empty() ? "" : ",") + std::to_string(i);
    return out;
  }

  ListWindow w;
  RCPtr<LCheckedListBox> list;
  RCPtr<CheckRecorder> recorder{new CheckRecorder};
};

TEST(CheckedListBox, ACheckBoxClickSelectsThatRowAloneThenReportsTheNewState) {
  CheckedListFixture f;
  ASSERT_NE(f.list, nullptr);
  ASSERT_GE(f.list->GetItemControlCount(), 5);
  // Gives the click an earlier selection to replace. The Take() that follows drops whatever this
  // selection reported.
  f.list->SelectItems(3, -1, true);
  f.recorder->Take();

  f.ClickBox(1);
  EXPECT_EQ(f.Selected(), "1");
  EXPECT_EQ(f.recorder->Take(), "NID_SELECTION_CHANGE, NID_ITEM_CHECK_CHANGE 1 1");
  EXPECT_TRUE(f.list->IsItemChecked(1));
  EXPECT_EQ(f.list->GetCheckedCount(), 1);
  EXPECT_EQ(f.Boxes().substr(0, 5), "oxooo");

  f.ClickBox(1);
  EXPECT_EQ(f.recorder->Take(), "NID_ITEM_CHECK_CHANGE 1 0") << "already selected: no selection change";
  EXPECT_FALSE(f.list->IsItemChecked(1));
  EXPECT_EQ(f.list->GetCheckedCount(), 0);
  EXPECT_FALSE(f.Box(1)->HasFocus()) << "the check box never takes the focus";
}

// Without auto value the check box keeps its value: the report carries the
// unchanged value and the owner decides. The flag reaches rows made later.
TEST(CheckedListBox, WithoutAutoValueAClickReportsTheUnchangedValueAndTheOwnerDecides) {
  // 38 px is 2 * 18 + 2, room for about two rows, so the growth to 92 px has to make further rows
  // after the flag has changed.
  CheckedListFixture f(20, CheckedListXml("Framework.CheckedListBox", true, "listLooks", 38));
  ASSERT_NE(f.list, nullptr);
  const std::int32_t before = f.list->GetItemControlCount();
  f.list->checkBoxAutoValue = false;
  f.list->SetClientHeight(92);
  ASSERT_GT(f.list->GetItemControlCount(), before + 1);
  const std::int32_t slot = before + 1;  // a row made after the change
  f.recorder->Take();

  // The list is not scrolled, so the slot is also the item index in the reports. The ID tells the
  // cases apart: ITEM_CHECK_CHANGE after a toggle, ITEM_CHECKBOX_CLICKED when the box left its
  // value alone.
  f.ClickBox(slot);
  EXPECT_EQ(f.recorder->Take(),
            "NID_SELECTION_CHANGE, NID_ITEM_CHECKBOX_CLICKED " + std::to_string(slot) + " 0");
  EXPECT_FALSE(f.list->IsItemChecked(slot));
  EXPECT_EQ(f.Box(slot)->GetValue(), 0.0);
  f.list->SetItemChecked(slot, true);
  EXPECT_EQ(f.Box(slot)->GetValue(), 1.0);
  EXPECT_EQ(f.recorder->Take(), "") << "the owner's own change is not reported back";
  f.ClickBox(slot);
  EXPECT_EQ(f.recorder->Take(), "NID_ITEM_CHECKBOX_CLICKED " + std::to_string(slot) + " 1");
  EXPECT_TRUE(f.list->IsItemChecked(slot));

  // A row made before the change still toggles by itself.
  f.ClickBox(0);
  EXPECT_EQ(f.recorder->Take(), "NID_SELECTION_CHANGE, NID_ITEM_CHECK_CHANGE 0 1");
}

TEST(CheckedListBox, ScrollingAndSettingChecksNeverReportsAndClicksStillDoAfterwards) {
  CheckedListFixture f;
  ASSERT_NE(f.list, nullptr);
  f.list->SetItemChecked(7, true);
  f.list->SetItemChecked(19, true);
  f.list->SetItemChecked(19, true);
  EXPECT_EQ(f.list->GetCheckedCount(), 2) << "an unchanged state counts once";
  // Scrolls far enough down that item 5 lies above the window, so bringing it back makes it the
  // top row. Items 5 to 9 then fill the first five rows, and the checked item 7 is the third
  // character.
  f.list->EnsureVisible(19);
  const std::int32_t top = f.list->GetTopIndex();
  ASSERT_GT(top, 7);
  f.list->EnsureVisible(5);
  ASSERT_EQ(f.list->GetTopIndex(), 5);
  EXPECT_EQ(f.Boxes().substr(0, 5), "ooxoo");
  EXPECT_EQ(f.recorder->Take(), "");

  f.ClickBox(2);  // item 7
  EXPECT_EQ(f.recorder->Take(), "NID_SELECTION_CHANGE, NID_ITEM_CHECK_CHANGE 7 0");
  EXPECT_EQ(f.list->GetCheckedCount(), 1);
  f.list->EnsureVisible(19);
  EXPECT_EQ(f.recorder->Take(), "");
  // The state belongs to the item, so it is still there after scrolling away and back; the slot is
  // worked out again from the new top index.
  EXPECT_EQ(f.Box(19 - f.list->GetTopIndex())->GetValue(), 1.0);
}

// Rows made after mirrorLooks is set show a look chosen for the row on
// their check box too; rows made before keep theirs.
TEST(CheckedListBox, MirroredLooksReachTheCheckBoxesOfRowsMadeAfterwards) {
  CheckedListFixture f(20, CheckedListXml("Framework.CheckedListBox", true, "listLooks", 38));
  ASSERT_NE(f.list, nullptr);
  const std::int32_t before = f.list->GetItemControlCount();
  f.list->mirrorLooks = true;
  f.list->SetClientHeight(92);
  ASSERT_GT(f.list->GetItemControlCount(), before);
  const std::int32_t oldBox = f.Box(0)->GetActiveLookIndex();
  EXPECT_TRUE(f.Row(0)->SelectRowLook(9, true));
  EXPECT_EQ(f.Row(0)->GetActiveLookIndex(), 9);
  EXPECT_EQ(f.Box(0)->GetActiveLookIndex(), oldBox);
  // Slots count from 0, so slot "before" is the first row made after the flag was set.
  EXPECT_TRUE(f.Row(before)->SelectRowLook(9, true));
  EXPECT_EQ(f.Box(before)->GetActiveLookIndex(), 9);
  EXPECT_FALSE(f.Row(before)->SelectRowLook(14, true)) << "no such look";
  EXPECT_EQ(f.Row(before)->SelectCheckBoxLook(12, true), S_OK);
  EXPECT_EQ(f.Box(before)->GetActiveLookIndex(), 12);
}

TEST(CheckedListBox, RowsPastTheEndHideTheirCheckBoxAndAnEmptyListCountsNothing) {
  CheckedListFixture f(2);
  ASSERT_NE(f.list, nullptr);
  f.list->SetItemChecked(1, true);
  // Item 0 is unchecked, item 1 is checked, and the next three rows have no item.
  EXPECT_EQ(f.Boxes().substr(0, 5), "ox---");
  f.list->SetItemCount(0);
  EXPECT_EQ(f.list->GetCheckedCount(), 0);
  EXPECT_EQ(f.Boxes().substr(0, 2), "--");
  // Item 1 was checked before the list was emptied; the new item 1 must not inherit that.
  f.list->SetItemCount(3);
  EXPECT_EQ(f.Boxes().substr(0, 4), "ooo-") << "new items start unchecked";
  // With three items the valid indices are 0 to 2. One step past either end reads as unchecked,
  // and setting a check there changes nothing.
  EXPECT_FALSE(f.list->IsItemChecked(3));
  EXPECT_FALSE(f.list->IsItemChecked(-1));
  f.list->SetItemChecked(-1, true);
  f.list->SetItemChecked(3, true);
  EXPECT_EQ(f.list->GetCheckedCount(), 0);
}

// The check states and icons are kept beside the list box's records: every
// change of the records moves them along, and the count follows removals.
TEST(CheckedListBox, CheckStatesFollowTheirItemsThroughInsertionRemovalAndSorting) {
  CheckedListFixture f(0);
  ASSERT_NE(f.list, nullptr);
  // Inserting at the current count appends, so the items stand at 0 to 3 in the order written.
  for (const char16_t* text : {u"delta", u"alpha", u"echo", u"bravo"}) {
    f.list->InsertItem(f.list->GetItemCount(), LWrapperStringable<>::CreateAsTaggable(text));
  }
  f.list->SetItemChecked(0, true);  // delta
  f.list->SetItemChecked(3, true);  // bravo
  RCPtr<LBitmap> mark = LBitmap::CreateFilledBitmap(2, 2, ColorT::FromARGB(0xFF00FF00));
  f.list->SetItemIcon(2, mark);     // echo
  // Gives the checked items' texts in list order and then the count, so one comparison shows both
  // which items are checked and that GetCheckedCount() agrees.
  auto checkedTexts = [&] {
    std::string out;
    for (std::int32_t i = 0; i < f.list->GetItemCount(); ++i) {
      if (f.list->IsItemChecked(i)) out += testing::Narrow(f.list->GetItemText(i)) + " ";
    }
    return out + std::to_string(f.list->GetCheckedCount());
  };

  f.list->InsertItem(0, LWrapperStringable<>::CreateAsTaggable(u"charlie"));
  EXPECT_EQ(checkedTexts(), "delta bravo 2");
  // The order is now charlie, delta, alpha, echo, bravo, so the checks of indices 0 and 3 have
  // moved to 1 and 4.
  EXPECT_EQ(f.Boxes().substr(0, 5), "oxoox");
  f.list->SortItems();
  EXPECT_EQ(testing::RowTexts(*f.list).substr(0, 30), "alpha|bravo|charlie|delta|echo");
  EXPECT_EQ(checkedTexts(), "bravo delta 2");
  EXPECT_EQ(f.Boxes().substr(0, 5), "oxoxo");
  // The icon set at index 2 moved to 3 with the insertion and to 4 with the sort. The list, the
  // item's state and the overlay of the row's box must all show it there.
  EXPECT_EQ(f.list->GetItemIcon(4).Get(), mark.Get()) << "echo keeps its icon";
  EXPECT_EQ(f.list->GetItemState(4).icon.Get(), mark.Get());
  EXPECT_EQ(f.Box(4)->GetLook(0)->GetClientOverlay()->GetBitmap().Get(), mark.Get());
  EXPECT_EQ(f.list->GetItemIcon(3), nullptr);

  f.list->RemoveItem(1);  // bravo, checked
  EXPECT_EQ(checkedTexts(), "delta 1") << "removing a checked item counts it out";
  // Alpha, charlie, delta and echo remain: delta moves up to slot 2 and the fifth row loses its
  // item.
  EXPECT_EQ(f.Boxes().substr(0, 5), "ooxo-");
  f.list->RemoveAllItems();
  EXPECT_EQ(f.list->GetCheckedCount(), 0);
  EXPECT_EQ(f.list->GetItemIcon(0), nullptr);
}

// Clears the list when told the selection changed, once.
class ClearingReceiver : public LNotificationClient {
 public:
  // Keeps a plain reference, so the list must outlive the subscription; the test unsubscribes
  // before its fixture goes.
  explicit ClearingReceiver(LCheckedListBox& list) : m_list(list) {}
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) override {
    // The flag is set before the clearing, so a selection notice raised by the clearing itself
    // does not clear a second time.
    if (!std::exchange(m_done, true)) m_list.RemoveAllItems();
    return S_OK;
  }

 private:
  LCheckedListBox& m_list;
  bool m_done = false;
};

// The selected item removed while a receiver of its notice clears the list:
// the removal is whole before the notice, so that nothing is taken past the
// end and no check is counted twice.
TEST(CheckedListBox, RemovingTheSelectedItemLetsItsReceiverClearTheList) {
  CheckedListFixture f(4);
  ASSERT_NE(f.list, nullptr);
  f.list->SetItemChecked(2, true);
  f.list->SelectItems(2, -1, true);
  RCPtr<ClearingReceiver> receiver(new ClearingReceiver(*f.list));
  receiver->Subscribe(RCPtr<LNotificationDistributor>(f.list.Get()), kNidSelectionChange);
  // The result 3 is 4 - 1, the count right after the removal, although the receiver has emptied
  // the list by the time the call returns.
  EXPECT_EQ(f.list->RemoveItem(2), 3);
  EXPECT_EQ(f.list->GetItemCount(), 0);
  EXPECT_EQ(f.list->GetCheckedCount(), 0);
  EXPECT_EQ(f.list->GetSelectedCount(), 0);
  receiver->UnsubscribeAll();
}

// Look 1 is the hovered state and look 0 the plain one. If the box took the pointer away from its
// row, the second move would already bring the row back to 0.
TEST(CheckedListBox, PointingAtTheCheckBoxKeepsTheRowHovered) {
  CheckedListFixture f;
  ASSERT_NE(f.list, nullptr);
  f.w.input->Move(f.w.At(*f.Row(2), 60, 9));
  EXPECT_EQ(f.Row(2)->GetStateLookIndex(), 1);
  f.w.input->Move(f.w.At(*f.Box(2), 6, 6));
  EXPECT_EQ(f.Row(2)->GetStateLookIndex(), 1) << "hovered through the check box";
  f.w.input->Move(f.w.At(*f.Row(3), 60, 9));
  EXPECT_EQ(f.Row(2)->GetStateLookIndex(), 0);
  EXPECT_EQ(f.Row(3)->GetStateLookIndex(), 1);
}

// A list with icons: the bitmaps of its fourth look are every item's icon,
// item i showing icon i mod 3, and the check boxes let the pointer through
// to the row, so a press there selects the row and checks nothing.
TEST(CheckedListBox, AListWithIconsSharesTheSkinsBitmapsModuloTheirNumber) {
  const GdiPlusSession session;  // the icons are decoded images
  CheckedListFixture f(6, CheckedListXml("Framework.ListBoxWithIcons", true, "iconListLooks"));
  ASSERT_NE(f.list, nullptr);
  ASSERT_EQ(f.list->GetIcons().size(), 3u);
  const auto& icons = f.list->GetIcons();
  EXPECT_EQ(icons[1]->GetPixel(0, 0).GetARGB(), 0xFF004000u);
  EXPECT_TRUE(f.list->GetCheckBoxesPassThrough());
  // Items 4 and 5 lie past the three icons and wrap around to icons 1 and 2.
  for (int i : {0, 1, 4, 5}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.list->GetItemIcon(i).Get(), icons[static_cast<std::size_t>(i % 3)].Get());
  }
  f.list->SetItemIcon(4, LBitmap::CreateFilledBitmap(2, 2, ColorT::FromARGB(0xFF00FF00)));
  EXPECT_EQ(f.list->GetItemIcon(4).Get(), icons[1].Get()) << "shared icons win over the item's own";
  EXPECT_EQ(f.Box(4)->GetLook(13)->GetClientOverlay()->GetBitmap().Get(), icons[1].Get());
  EXPECT_EQ(f.Box(0)->GetLook(0)->GetClientOverlay()->GetBitmap().Get(), icons[0].Get())
      << "rows made before the icons were read show them too";

  f.recorder->Take();
  f.ClickBox(2);
  EXPECT_EQ(f.Selected(), "2");
  EXPECT_EQ(f.recorder->Take(), "NID_SELECTION_CHANGE");
  EXPECT_FALSE(f.list->IsItemChecked(2));
}

TEST(CheckedListBox, RowsWithoutACheckBoxStillKeepTheCheckStates) {
  CheckedListFixture f(8, CheckedListXml("Framework.CheckedListBox", false));
  ASSERT_NE(f.list, nullptr);
  ASSERT_GT(f.list->GetItemControlCount(), 0);
  EXPECT_EQ(f.Row(0)->GetCheckBox(), nullptr);
  f.list->SetItemChecked(1, true);
  EXPECT_TRUE(f.list->IsItemChecked(1));
  // Without a box the call returns 1 where a row with a box returns S_OK, while the row's own look
  // can still be chosen.
  EXPECT_EQ(f.Row(1)->SelectCheckBoxLook(3, true), 1);
  EXPECT_TRUE(f.Row(1)->SelectRowLook(3, true));
  // Scrolling now rebinds rows that have no box to update, and the click lands where the box would
  // be. It selects the row and reports no check.
  f.list->EnsureVisible(7);
  f.w.input->Click(kMouseButtonLeft, f.w.At(*f.Row(0), 6, 6));
  EXPECT_EQ(f.recorder->Take(), "NID_SELECTION_CHANGE");
}

}  // namespace
}  // namespace PX
