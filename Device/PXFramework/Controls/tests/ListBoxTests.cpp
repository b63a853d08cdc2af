// The list box's items and rows: the window of rows that fills the view and
// is rebound when scrolling, the width bookkeeping, SetItemCount, the items
// of a string table, sorting and FitHeightToItems.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ListTestSupport.h"
#include "ObjectBase/WrapperStringable.h"
#include "SkinTestSupport.h"

namespace PX {
namespace {

using testing::ListBoxXml;
using testing::ListWindow;
using testing::NamedRecorder;
using testing::RowTexts;
using testing::Skin;
using testing::Strings;

// Wraps a text as item data. The text passes through c_str(), so it ends at its first zero
// character.
RCPtr<LTaggableObject> Data(const std::string& text) { return LWrapperStringable<>::CreateAsTaggable(WString(text.c_str())); }

// The bar goes before each item but the first, so n items give n - 1 bars and empty items still
// show: three of them read "||", while an empty list reads "".
std::string Texts(const LListBox& list) {
  std::string out;
  for (std::int32_t i = 0; i < list.GetItemCount(); ++i) out += (i ? "|" : "") + testing::Narrow(list.GetItemText(i));
  return out;
}

// The count is set first because SetItemData on an index past the end stores nothing and still
// returns S_OK, so the texts would be lost without any sign. Items that were there already keep
// their place and get new data.
void Fill(LListBox& list, int count) {
  list.SetItemCount(count);
  for (int i = 0; i < count; ++i) list.SetItemData(i, Data("item " + std::to_string(i)));
}

// A list of 92 pixels: 90 of client area, five rows of 18.
ListWindow FiveRowList(const std::string& extra = "", const std::string& templateExtra = "") {
  // The extra texts are passed on to ListBoxXml: the first belongs to the list, the second holds
  // attributes for the row template, such as its text overflow.
  return ListWindow(Skin(ListBoxXml("list", 10, 10, 120, 92, 18, extra, templateExtra)));
}

TEST(ListBoxRows, AThousandItemsKeepTheRowsThatFillTheViewAndScrollingOnlyRebindsThem) {
  ListWindow w = FiveRowList();
  RCPtr<LListBox> list = w.Get<LListBox>(u"list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetItemHeight(), 18);
  EXPECT_EQ(list->FindChild(u"templateItem"), nullptr) << "the template is measured and closed";
  Fill(*list, 1000);
  // The view holds five whole rows. One more is allowed for, so the checks below must hold for
  // either count.
  const std::int32_t rows = list->GetItemControlCount();
  EXPECT_GE(rows, 5);
  EXPECT_LE(rows, 6);
  // The controls are compared by address and as a set: scrolling may hand a control to another
  // row, but it may neither make a new one nor drop one.
  std::set<LControl*> before;
  for (std::int32_t k = 0; k < rows; ++k) before.insert(list->GetItemControl(k));
  // Only the first four texts are compared (4 * 6 characters and 3 bars are 27), which leaves open
  // whether there are five or six rows.
  EXPECT_EQ(RowTexts(*list).substr(0, 27), "item 0|item 1|item 2|item 3");

  ASSERT_EQ(list->EnsureVisible(999), S_OK);
  // The last item becomes the bottom one of five whole rows: 1000 - 5 = 995.
  EXPECT_EQ(list->GetTopIndex(), 995);
  EXPECT_EQ(list->GetItemControlCount(), rows) << "scrolling makes no rows";
  std::set<LControl*> after;
  for (std::int32_t k = 0; k < rows; ++k) after.insert(list->GetItemControl(k));
  EXPECT_EQ(before, after);
  EXPECT_EQ(RowTexts(*list).substr(0, 41), "item 995|item 996|item 997|item 998|item ");
  // Rows past the end are empty and disabled.
  if (rows == 6) {
    // With 995 at the top, row 5 would show item 1000, one past the last index of 999.
    EXPECT_EQ(list->GetItemControl(5)->GetText(), u"");
    EXPECT_FALSE(list->GetItemControl(5)->IsEnabled(false));
  }

  // The wheel scrolls by whole rows, and still makes none.
  w.input->Wheel(1, w.At(*list, 20, 20));
  // One notch up moves the top by one row, from 995 to 994, and the controls are bound to the
  // items anew.
  EXPECT_EQ(list->GetTopIndex(), 994);
  EXPECT_EQ(list->GetItemControl(0)->GetText(), u"item 994");
  EXPECT_EQ(list->GetItemControlCount(), rows);
}

// The rows reach the bottom of the client area, also where it lies past the
// work area's height (a list scrolled inside an ancestor, a window taller
// than the screen).
TEST(ListBoxRows, RowsFillAClientAreaTallerThanTheWorkArea) {
  ListWindow w = FiveRowList();
  RCPtr<LListBox> list = w.Get<LListBox>(u"list");
  Fill(*list, 100);
  // A work area of 50 is less than three rows high. If the number of rows were capped by it alone,
  // most of the client area below would stay blank.
  w.window->app->workArea.height = 50;
  LayoutPositionSpec position;
  LayoutSizeSpec size;
  // The current position and size are read first, so that writing the axis back changes nothing
  // but the size. Axis 1 is the vertical one.
  ASSERT_EQ(list->GetLayout()->GetAxis(1, position, size), S_OK);
  // 362 less 2 pixels of frame leaves 360, which is exactly 20 rows of 18.
  size.Abs = 362;
  list->SetAxisLayout(1, position, size);
  const RectT<double> client = list->GetClientRect(-1);
  ASSERT_EQ(client.height, 20 * 18);
  ASSERT_GE(list->GetItemControlCount(), 20);
  // Counting rows is not enough: the bottom edge of the last one has to reach the bottom of the
  // client area.
  const LListBoxItem* last = list->GetItemControl(list->GetItemControlCount() - 1);
  EXPECT_GE(last->GetRect().y + last->GetRect().height, client.y + client.height);
  EXPECT_EQ(list->GetItemControl(19)->GetText(), u"item 19");
}

// Another skin whose rows are of another template: the rows, the room a
// row needs besides its text and the scroll step (one row) are those of the
// new template, as in a list made with it, not the old skin's.
TEST(ListBoxRows, ASkinSwitchMeasuresTheRowsOfTheNewTemplate) {
  // Both lists have the same outer size and later the same texts, so what differs between them
  // comes from the row template: 24 high instead of 18, and with a width of its own.
  ListWindow w(Skin(ListBoxXml("list", 10, 10, 120, 92, 18) +
                    ListBoxXml("other", 150, 10, 120, 92, 24, "", "XSizeAbs=\"60\"")));
  RCPtr<LListBox> list = w.Get<LListBox>(u"list");
  RCPtr<LListBox> other = w.Get<LListBox>(u"other");
  ASSERT_TRUE(list != nullptr && other != nullptr);
  Fill(*list, 20);
  Fill(*other, 20);
  // The two lists must differ before the switch, or the comparisons after it would hold without
  // anything having been measured again.
  ASSERT_NE(list->GetItemHeight(), other->GetItemHeight());
  ASSERT_NE(list->GetItemWidth(3), other->GetItemWidth(3));
  // The items belong to the list and not to its skin, so they outlive the switch and are shown in
  // the new rows.
  ASSERT_EQ(list->ApplyDescriptor(other->GetDescriptor()), S_OK);
  EXPECT_EQ(list->GetItemHeight(), 24);
  EXPECT_EQ(list->GetScrollStep(1), other->GetScrollStep(1));
  EXPECT_EQ(list->GetItemWidth(3), other->GetItemWidth(3));
  EXPECT_EQ(list->GetWidestItemWidth(), other->GetWidestItemWidth());
  ASSERT_GT(list->GetItemControlCount(), 0);
  EXPECT_EQ(list->GetItemControl(0)->GetRect().height, 24);
  EXPECT_EQ(RowTexts(*list).substr(0, 13), "item 0|item 1");
  EXPECT_EQ(list->FindChild(u"templateItem"), nullptr) << "measured and closed";
  ASSERT_EQ(list->EnsureVisible(19), S_OK);
  // 90 pixels hold 3.75 rows of 24, so the view ends inside a row. The offset must still be a
  // whole multiple of the new step; a step left at 18 would break this.
  EXPECT_EQ(list->GetScrollOffset().y, other->GetScrollStep(1) * list->GetTopIndex()) << "scrolled by whole new rows";
}

TEST(ListBoxRows, AListGrownTallerGetsMoreRowsAndKeepsThemWhenItShrinks) {
  ListWindow w = FiveRowList();
  RCPtr<LListBox> list = w.Get<LListBox>(u"list");
  Fill(*list, 20);
  const std::int32_t rows = list->GetItemControlCount();
  LayoutPositionSpec position;
  LayoutSizeSpec size;
  list->GetLayout()->GetAxis(1, position, size);
  // 182 less the frame is 180, room for ten rows of 18.
  size.Abs = 182;
  list->SetAxisLayout(1, position, size);
  EXPECT_GE(list->GetItemControlCount(), 10);
  const std::int32_t tall = list->GetItemControlCount();
  // 38 pixels of client area need only about two rows, yet the surplus controls stay and are there
  // when the list grows again.
  size.Abs = 40;
  list->SetAxisLayout(1, position, size);
  EXPECT_EQ(list->GetItemControlCount(), tall);
  // Without this the test could pass with ten rows present from the start and no growth at all.
  EXPECT_GT(tall, rows);
}

TEST(ListBoxRows, SetItemCountGrowsShrinksAndEmpties) {
  ListWindow w = FiveRowList();
  RCPtr<LListBox> list = w.Get<LListBox>(u"list");
  RCPtr<NamedRecorder> recorder(new NamedRecorder);
  recorder->Listen(list.Get(), {kNidSelectionChange});
  // New items come without data and without text, and the call returns the resulting count.
  EXPECT_EQ(list->SetItemCount(3), 3);
  EXPECT_EQ(Texts(*list), "||");
  EXPECT_EQ(list->GetItemData(2).data, nullptr);
  Fill(*list, 5);
  list->SelectItems(4, -1, true);
  // Drops the notification of the selection just made, so that the next Take holds only what the
  // count changes cause.
  recorder->Take();
  // Setting the count it already has must be silent: the single notification expected below covers
  // this call and the next one together.
  EXPECT_EQ(list->SetItemCount(5), 5);
  EXPECT_EQ(list->SetItemCount(2), 2);
  EXPECT_EQ(Texts(*list), "item 0|item 1");
  EXPECT_EQ(recorder->Take(), "list:SELECTION_CHANGE") << "the selected item went";
  // The caret stood on item 4, which is gone. It is cleared rather than moved to the last item
  // left.
  EXPECT_EQ(list->GetCaretIndex(), -1);
  EXPECT_EQ(list->GetSelectedCount(), 0);
  EXPECT_EQ(list->SetItemCount(0), 0);
  EXPECT_EQ(list->GetItemCount(), 0);
  EXPECT_EQ(list->GetWidestItemWidth(), 0);
  // The row controls outlive the items. They are blanked and disabled instead of being closed.
  EXPECT_EQ(list->GetItemControl(0)->GetText(), u"");
  EXPECT_FALSE(list->GetItemControl(0)->IsEnabled(false));
  EXPECT_EQ(list->SetItemCount(-4), 0) << "a negative count empties";
}

TEST(ListBoxRows, InsertAndRemoveOutsideTheListChangeNothing) {
  ListWindow w = FiveRowList();
  RCPtr<LListBox> list = w.Get<LListBox>(u"list");
  Fill(*list, 2);
  // With two items an insertion may go to 0, 1 or 2, where 2 appends. A removal may only name 0 or
  // 1.
  EXPECT_EQ(list->InsertItem(3, Data("x")), E_INVALIDARG);
  EXPECT_EQ(list->InsertItem(-1, Data("x")), E_INVALIDARG);
  EXPECT_EQ(list->RemoveItem(2), E_INVALIDARG);
  EXPECT_EQ(list->RemoveItem(-1), E_INVALIDARG);
  // Unlike insertion and removal, setting data past the end reports success. Only reading it back
  // shows that nothing was stored.
  EXPECT_EQ(list->SetItemData(7, Data("x")), S_OK);
  EXPECT_EQ(list->GetItemData(7).data, nullptr);
  EXPECT_EQ(Texts(*list), "item 0|item 1");
  // The two results mean different things: an insertion returns the index of the new item, a
  // removal the number of items left, here 3 - 1 = 2.
  EXPECT_EQ(list->InsertItem(1, Data("mid")), 1);
  EXPECT_EQ(list->RemoveItem(0), 2);
  EXPECT_EQ(Texts(*list), "mid|item 1");
}

// The recording renderer measures 6 pixels per character; the template row
// is 100 wide with an empty text.
TEST(ListBoxWidths, AFixedWidthTemplateGivesEveryRowTheWidestItemsWidthCentred) {
  ListWindow w = FiveRowList();
  RCPtr<LListBox> list = w.Get<LListBox>(u"list");
  list->InsertItem(0, Data("12345"));       // 30
  list->InsertItem(1, Data("123456789012"));  // 72
  list->InsertItem(2, Data("12345678"));    // 48
  // The template's 100 and the text's 72 make 172. The other two items come to 130 and 148.
  EXPECT_EQ(list->GetItemWidth(1), 172);
  EXPECT_EQ(list->GetWidestItemWidth(), 172);
  EXPECT_EQ(list->GetClientExtent().x, 172);
  list->RemoveItem(1);
  // The widest item is gone, so the maximum has to be found again among the rest: 100 + 48 = 148.
  EXPECT_EQ(list->GetWidestItemWidth(), 148);
  for (std::int32_t k = 0; k < list->GetItemControlCount(); ++k) {
    SCOPED_TRACE(k);
    // The row is 30 pixels wider than the client area, so centring puts it at -15 and it sticks
    // out by 15 on either side.
    const RectT<double>& r = list->GetItemControl(k)->GetRect();
    EXPECT_EQ(r.width, 148);
    // Centred in the 118-pixel client area.
    EXPECT_EQ(r.x, (118 - 148) / 2);
  }
  // A change of the widest item's data measures the list again.
  list->SetItemData(1, Data("1"));
  // The items are now "12345" and "1", that is 130 and 106, so the first one sets the width.
  EXPECT_EQ(list->GetWidestItemWidth(), 130);
  // 20 characters are 120 pixels, and with the template's 100 they make 220.
  list->SetItemData(0, Data("12345678901234567890"));
  EXPECT_EQ(list->GetWidestItemWidth(), 220);
}

TEST(ListBoxWidths, AnExpandingTemplateGrowsTheListToTheBarAndTheWidestItem) {
  ListWindow w = FiveRowList("", "TextOverflowXType=\"Expand\"");
  RCPtr<LListBox> list = w.Get<LListBox>(u"list");
  list->InsertItem(0, Data("1234567890"));  // 100 + 60
  EXPECT_EQ(list->GetWidestItemWidth(), 160);
  // Client 160 and the 2 pixels of frame: one item needs no bar.
  EXPECT_EQ(list->GetRect().width, 162);
  // Ten rows of 18 are 180 pixels in a view of 90, so the bar is needed. The short texts come to
  // 106 each and leave the widest item at 160, so any growth is due to the bar.
  for (int i = 0; i < 9; ++i) list->InsertItem(0, Data("x"));
  ASSERT_TRUE(list->IsScrollbarUsable(1));
  EXPECT_EQ(list->GetRect().width, 172) << "and the bar's 10 once it shows";
}

TEST(ListBoxItems, ItemsComeFromTheStringTablesItemEntries) {
  // Each case gives the table's entries and the joined texts expected from them. Null texts mark
  // the case that is checked by count and last item instead.
  const struct {
    const char* name;
    testing::TableTexts::value_type::second_type entries;
    const char* texts;
  } cases[] = {
      {"numbered from 0", {{"ITEM.0", "a"}, {"ITEM.1", "b"}, {"LABEL", "not an item"}}, "a|b"},
      {"a gap is filled with empty items", {{"ITEM.3", "d"}}, "|||d"},
      {"letters count as 0", {{"ITEM.x", "x"}, {"ITEM.1", "b"}}, "x|b"},
      {"the later entry of a number wins", {{"ITEM.01", "first"}, {"ITEM.1", "second"}}, "|second"},
      {"a negative number is no index", {{"ITEM.-2", "bad"}, {"ITEM.0", "a"}}, "a"},
      {"a huge number is ignored", {{"ITEM.2000000000", "huge"}, {"ITEM.1", "b"}}, "|b"},
      {"past the most a table fills", {{"ITEM.4096", "over"}, {"ITEM.4095", "last"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No load is called here: the list takes its items from the table entered under its own name
    // while the skin is applied.
    ListWindow w(Skin(ListBoxXml("list", 10, 10, 120, 92)), Strings({{"Test.Plain|list", c.entries}}));
    RCPtr<LListBox> list = w.Get<LListBox>(u"list");
    ASSERT_NE(list, nullptr);
    if (c.texts != nullptr) {
      EXPECT_EQ(Texts(*list), c.texts);
    } else {
      // Item 4095 is the highest index accepted and makes 4096 items. The entry for 4096 is
      // dropped and does not stop the other one.
      EXPECT_EQ(list->GetItemCount(), LListBox::kMaxTableItems);
      EXPECT_EQ(list->GetItemText(4095), u"last");
    }
  }
  ListWindow w = FiveRowList();
  EXPECT_EQ(w.Get<LListBox>(u"list")->LoadItemsFromStringTable(nullptr), E_INVALIDARG);
}

// A table's 4096 items (the most it fills), "ITEM.0" to "ITEM.4095".
RCPtr<LStringTable> FullTable() {
  // The texts differ by index, from "1000 Hz" to "5095 Hz", so a row bound to the wrong item
  // shows.
  RCPtr<LStringTable> table(new LStringTable);
  for (std::int32_t i = 0; i < LListBox::kMaxTableItems; ++i) {
    table->SetString(WString::Format(u"ITEM.%d", i), WString::Format(u"%d Hz", 1000 + i));
  }
  return table;
}

// Loading a table is one batch from the removal of the old items to the
// last new text: the list is laid out once, at its end, and a drop-down
// list as tall as its items gets the rows a screen shows, not one per item.
TEST(ListBoxItems, ATableLoadsAsOneBatchIntoTheRowsAScreenShows) {
  const RCPtr<LStringTable> table = FullTable();
  {
    // Over the same items, scrolled to the middle, the last one selected.
    ListWindow w = FiveRowList();
    RCPtr<LListBox> list = w.Get<LListBox>(u"list");
    ASSERT_EQ(list->LoadItemsFromStringTable(table), S_OK);
    list->SelectItems(4095, -1, true);
    ASSERT_EQ(list->EnsureVisible(2048), S_OK);
    const std::int32_t rows = list->GetItemControlCount();
    // The recorder starts after the first load and the scrolling, so it hears only the second
    // load.
    RCPtr<NamedRecorder> heard(new NamedRecorder);
    heard->Listen(list.Get(), {u"NID_CLIENT_EXTENT_CHANGE"});
    ASSERT_EQ(list->LoadItemsFromStringTable(table), S_OK);
    // The extent is the same before and after the load, so a notification could only come from a
    // layout in between, when the old items were already gone.
    EXPECT_EQ(heard->Take(), "") << "laid out for an empty list on the way";
    EXPECT_EQ(list->GetItemCount(), LListBox::kMaxTableItems);
    // The selected item was removed with the others. The new item at the same index does not
    // inherit its selection.
    EXPECT_EQ(list->GetSelectedCount(), 0);
    EXPECT_EQ(list->GetItemControlCount(), rows);
    const std::int32_t top = list->GetTopIndex();
    // Makes sure that each row has an item behind it, so the loop below compares real texts and
    // not blank rows.
    ASSERT_LE(top + rows, LListBox::kMaxTableItems);
    for (std::int32_t k = 0; k < rows; ++k) {
      EXPECT_EQ(list->GetItemControl(k)->GetText(), list->GetItemText(top + k)) << "row " << k;
    }
  }
  {
    // The list of a combo box with no greatest height: 4096 rows of 18
    // tall while closed, on a work area of 1024.
    ListWindow w(Skin(testing::ComboXml("combo", 10, 10, 120, 20)));
    RCPtr<LListBox> list = w.Get<LListBox>(u"combo/listBox");
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->IsDropDownMode());
    ASSERT_EQ(list->LoadItemsFromStringTable(table), S_OK);
    EXPECT_EQ(list->GetClientRect(-1).height, LListBox::kMaxTableItems * 18.0);
    // 1024 / 18 is 56 in whole numbers, so between 56 and 58 rows are accepted, although the
    // client area is 4096 * 18 = 73728 pixels high.
    EXPECT_LE(list->GetItemControlCount(), 1024 / 18 + 2);
    EXPECT_GE(list->GetItemControlCount(), 1024 / 18);
    EXPECT_EQ(RowTexts(*list).substr(0, 15), "1000 Hz|1001 Hz");
  }
  {
    // An index is the number's leading digits: "999!99999" is 999.
    ListWindow w = FiveRowList();
    RCPtr<LListBox> list = w.Get<LListBox>(u"list");
    RCPtr<LStringTable> bang(new LStringTable);
    bang->SetString(u"ITEM.999!99999", u"bang");
    ASSERT_EQ(list->LoadItemsFromStringTable(bang), S_OK);
    // Index 999 makes 1000 items. The digits after the exclamation mark are not read.
    EXPECT_EQ(list->GetItemCount(), 1000);
    EXPECT_EQ(list->GetItemText(999), u"bang");
  }
}

TEST(ListBoxItems, SortingIgnoresCaseAndAnchorAndCaretFollowTheirItems) {
  ListWindow w = FiveRowList();
  RCPtr<LListBox> list = w.Get<LListBox>(u"list");
  for (const char* text : {"delta", "Alpha", "charlie", "Bravo", "echo"}) list->InsertItem(list->GetItemCount(), Data(text));
  // The selection also sets the caret and the anchor, and both are followed through the sort
  // below.
  list->SelectItems(2, -1, true);  // charlie
  list->SortItems();
  EXPECT_EQ(Texts(*list), "Alpha|Bravo|charlie|delta|echo");
  EXPECT_EQ(list->GetCaretIndex(), 2);
  EXPECT_EQ(list->GetAnchorIndex(), 2);
  // The selection moves with the item's value: 1 marks it as selected, and the count stays at one.
  EXPECT_EQ(list->GetItemValue(2), 1.0);
  EXPECT_EQ(list->GetSelectedCount(), 1);
  list->SelectItems(0, -1, true);
  // This text tells the two orders apart: by character code "Alpha" would stay in front, as
  // capitals come before small letters, but ignoring case "aardvark" is first. Alpha then moves
  // from 0 to 1 and takes the caret along.
  list->InsertItem(list->GetItemCount(), Data("aardvark"));
  list->SortItems();
  EXPECT_EQ(list->GetCaretIndex(), 1);
  EXPECT_EQ(testing::Narrow(list->GetItemText(1)), "Alpha");
  EXPECT_EQ(RowTexts(*list).substr(0, 14), "aardvark|Alpha");
}

TEST(ListBoxItems, SetItemKeepsTheSelectedCountInStep) {
  ListWindow w = FiveRowList();
  RCPtr<LListBox> list = w.Get<LListBox>(u"list");
  Fill(*list, 3);
  // The third argument is the value, where 1 counts as selected, and the fourth is the alternate
  // flag. The count must follow both when the value rises and when it falls.
  EXPECT_EQ(list->SetItem(1, Data("one"), 1.0, false, false), S_OK);
  EXPECT_EQ(list->GetSelectedCount(), 1);
  EXPECT_EQ(list->SetItem(1, Data("one"), 0.0, true, false), S_OK);
  EXPECT_EQ(list->GetSelectedCount(), 0);
  EXPECT_TRUE(list->IsItemAlternate(1));
  // Index 3 is one past the last of three items. SetItem refuses it, where SetItemData would
  // return S_OK.
  EXPECT_EQ(list->SetItem(3, Data("x"), 1.0, false, false), E_INVALIDARG);
  EXPECT_EQ(list->GetItemControl(1)->GetStateLookIndex(), 3) << "unselected alternate";
}

TEST(ListBoxItems, IndexOfItemControlAnswersOnlyForItsOwnRows) {
  ListWindow w(Skin(ListBoxXml("list", 10, 10, 120, 92) + ListBoxXml("other", 150, 10, 120, 92)));
  RCPtr<LListBox> list = w.Get<LListBox>(u"list");
  RCPtr<LListBox> other = w.Get<LListBox>(u"other");
  Fill(*list, 50);
  Fill(*other, 50);
  list->EnsureVisible(40);
  // With the top at 0 or 1 a row number could pass for an item index. Once scrolled the two
  // differ.
  ASSERT_GT(list->GetTopIndex(), 1);
  // Row k shows item top + k, so the answer is an item index and not the row's number.
  EXPECT_EQ(list->IndexOfItemControl(list->GetItemControl(1)), list->GetTopIndex() + 1);
  // A row of another list, the list itself and null all give -1, so a caller can pass whatever
  // control it has at hand.
  EXPECT_EQ(list->IndexOfItemControl(other->GetItemControl(0)), -1);
  EXPECT_EQ(list->IndexOfItemControl(list.Get()), -1);
  EXPECT_EQ(list->IndexOfItemControl(nullptr), -1);
}

TEST(ListBoxHeights, FitHeightToItemsSnapsToWholeRowsAndNeverBelowOne) {
  // The frame's 2 pixels are taken off, the rest is cut to whole rows, and the frame is added
  // again. In the last case 40 becomes 2 rows and 38, the minimum of 30 becomes 1 row and 20, and
  // the maximum of 100 becomes 5 rows and 92. A limit of 0 stays 0.
  const struct {
    double size, minimum, maximum;
    double fitSize, fitMinimum, fitMaximum;
  } cases[] = {
      // Rows of 18 and 2 pixels of frame: a maximum of 3.5 rows becomes 3.
      {92, 0, 2 + 63, 90 + 2, 0, 2 + 54},
      {10, 5, 0, 18 + 2, 18 + 2, 0},  // never below one row
      {10, 1, 0, 18 + 2, 1, 0},       // a minimum within the frame stays
      {40, 30, 100, 36 + 2, 20, 92},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ListWindow w = FiveRowList();
    RCPtr<LListBox> list = w.Get<LListBox>(u"list");
    LayoutLimitSpec minimum, maximum;
    minimum.Abs = c.minimum;
    maximum.Abs = c.maximum;
    list->SetAxisSizeLimits(1, minimum, maximum);
    LayoutPositionSpec position;
    LayoutSizeSpec size;
    list->GetLayout()->GetAxis(1, position, size);
    size.Abs = c.size;
    list->SetAxisLayout(1, position, size);
    list->FitHeightToItems();
    // Size and limits are read back into the same variables, so the checks see what the layout
    // holds and not what was passed in.
    list->GetLayout()->GetAxis(1, position, size);
    list->GetLayout()->GetAxisLimits(1, minimum, maximum);
    EXPECT_EQ(size.Abs, c.fitSize);
    EXPECT_EQ(minimum.Abs, c.fitMinimum);
    EXPECT_EQ(maximum.Abs, c.fitMaximum);
  }
}

// A template height of 0 does not give rows without height: a fixed height of 14 takes its place.
TEST(ListBoxHeights, ATemplateWithoutHeightGivesRowsOfFourteen) {
  ListWindow w(Skin(ListBoxXml("list", 10, 10, 120, 92, 0)));
  EXPECT_EQ(w.Get<LListBox>(u"list")->GetItemHeight(), 14);
}

}  // namespace
}  // namespace PX
