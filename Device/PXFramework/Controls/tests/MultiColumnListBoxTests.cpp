// The multi-column list box: sorting by a header (both ways, by text only),
// rows keeping their data, selection and alternate flag, a header without a
// column, selection and hover mirrored across the columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "Controls/MultiColumnListBox.h"
#include "Controls/ScrollBar.h"
#include "ListTestSupport.h"
#include "ObjectBase/WrapperStringable.h"
#include "SkinTestSupport.h"
#include "SkinTreeBuilder.h"

namespace PX {
namespace {

using testing::HeardIds;
using testing::ListBoxXml;
using testing::ListWindow;
using testing::Skin;

// n counts from 1 because it is part of the header's name, while the table's own methods count
// columns from 0: header 1 belongs to column 0. The skin has the same name as the control.
std::string Header(int n, int x) {
  const std::string name = "buttonColumnHeader" + std::to_string(n);
  return "<SubControl Class=\"Framework.Button\" Name=\"" + name + "\" XPositionAbs=\"" + std::to_string(x) +
         "\" XSizeAbs=\"100\" YSizeAbs=\"16\"><Skin Name=\"" + name + "\" LookList=\"rowLooks\"/></SubControl>\n";
}

// A table at (10, 10) of two columns 100 wide below their headers; headers
// gives the number of headers (a third has no column); extra holds more of
// the table's children.
std::string TableSkin(int headers = 2, int columns = 2, const std::string& extra = "") {
  // The table's SubControl and Skin elements stay open here, so that headers, columns and extra
  // become its children. The return closes both.
  std::string xml =
      "<SubControl Class=\"Framework.listbox2ColumnSortable\" Name=\"table\" XPositionAbs=\"10\" YPositionAbs=\"10\" "
      "XSizeAbs=\"300\" YSizeAbs=\"150\"><Skin Name=\"table\" LookList=\"listLooks\">\n";
  for (int n = 1; n <= headers; ++n) xml += Header(n, (n - 1) * 100);
  for (int n = 1; n <= columns; ++n) {
    // Each column starts at the same x as its header and at y 20, below the 16 high headers.
    // Column 2 thus covers x 100 to 200, and a third header at x 200 stands over nothing.
    xml += ListBoxXml("listboxNoScroll" + std::to_string(n), (n - 1) * 100, 20, 100, 120);
  }
  return Skin(xml + extra + "</Skin></SubControl>\n");
}

// The vertical bar "vBar", 10 wide along the right edge, that a list box of
// ListBoxXml has.
std::string TableBar() {
  const std::string list = ListBoxXml("list", 0, 0, 100, 100);
  // The bar is cut out of the list's text, from its own opening tag up to that of the first
  // ListBoxItem, so ListBoxXml must write the bar before the item. If either tag is missing the
  // result is empty, the table gets no bar, and the tests that ask for one fail.
  const size_t from = list.find("<SubControl Class=\"Framework.ScrollBar\"");
  const size_t to = list.find("<SubControl Class=\"Framework.ListBoxItem\"");
  return from != std::string::npos && to != std::string::npos ? list.substr(from, to - from) : std::string();
}

// A 400 by 300 window holding the table, filled with five rows whose texts sort differently by
// name and by size.
struct TableWindow : ListWindow {
  explicit TableWindow(int headers = 2, int columns = 2, const std::string& extra = "")
      : ListWindow(TableSkin(headers, columns, extra), "", 400, 300) {
    table = Get<LMultiColumnListBox>(u"table");
    EXPECT_NE(table, nullptr);
    // (name, size) rows (b, 2), (A, 1), (c, 3), (d, 10), (e, 9).
    const char16_t* cells[][2] = {{u"b", u"2"}, {u"A", u"1"}, {u"c", u"3"}, {u"d", u"10"}, {u"e", u"9"}};
    for (const auto& row : cells) {
      // The table has no rows of its own: a row is the items at the same index in every column, so
      // each text is appended to its own column. The cells hold two texts, hence the limit of 2,
      // and a table without columns gets nothing.
      for (int c = 0; c < std::min(table->GetColumnCount(), 2); ++c) {
        LListBox* column = table->GetColumn(c);
        column->InsertItem(column->GetItemCount(), LWrapperStringable<>::CreateAsTaggable(WString(row[c])));
      }
    }
  }
  // The rows as "name/size" joined by spaces.
  std::string Rows() const {
    std::string text;
    // The first column's item count stands for the number of rows, so this needs at least one
    // column.
    for (std::int32_t r = 0; r < table->GetColumn(0)->GetItemCount(); ++r) {
      text += (r ? " " : "") + testing::Narrow(table->GetCellText(0, r)) + "/" +
              testing::Narrow(table->GetCellText(1, r));
    }
    return text;
  }
  // The click hits the middle of header n: the table's 10 plus 50 into a 100 wide header, and 10
  // plus 8 into its height of 16. Header 2 is clicked at (160, 18).
  void ClickHeader(int n) { input->Click(kMouseButtonLeft, {10 + (n - 1) * 100 + 50, 18}); }

  RCPtr<LMultiColumnListBox> table;
};

TEST(MultiColumnListBox, FindsItsColumnsAndHeaders) {
  TableWindow window;
  EXPECT_EQ(window.table->GetColumnCount(), 2);
  EXPECT_EQ(window.table->GetHeaderCount(), 2);
  // Only the first column can take the focus, so the keyboard works on the table through that
  // column.
  EXPECT_TRUE(window.table->GetColumn(1)->IsNotFocusable());
  EXPECT_FALSE(window.table->GetColumn(0)->IsNotFocusable());
  // A column or row outside the table reads as an empty text, here column 2 of two and row 5 of
  // five.
  EXPECT_EQ(window.table->GetCellText(2, 0), u"");
  EXPECT_EQ(window.table->GetCellText(0, 5), u"");
}

TEST(MultiColumnListBox, TheContentIsTheRowsLeftOfTheBar) {
  const struct {
    const char* what;
    int columns;
    bool bar;
    int moreRows;
    std::string content;
  } cases[] = {
      // The table's and the columns' frames are 1 wide: the table's client
      // area is 298 wide, the first column's 118 high.
      {"no columns", 0, false, 0, "0 0 0 0"},
      {"no bar", 2, false, 0, "0 20 298 118"},
      {"a bar with nothing to scroll", 2, true, 0, "0 20 298 118"},
      {"a visible bar", 2, true, 20, "0 20 288 118"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TableWindow window(c.columns, c.columns, c.bar ? TableBar() : "");
    ASSERT_EQ(window.table->GetColumnCount(), c.columns);
    if (c.columns > 0) {
      LListBox* first = window.table->GetColumn(0);
      // Every column gets the same extra rows, or the columns would no longer agree on what a row
      // is. With 20 more there are 25, too many for the height of 118, and the bar shows.
      for (int r = 0; r < c.moreRows; ++r) {
        for (int column = 0; column < c.columns; ++column) {
          LListBox* list = window.table->GetColumn(column);
          list->InsertItem(list->GetItemCount(), LWrapperStringable<>::CreateAsTaggable(WString(u"x")));
        }
      }
      ASSERT_EQ(first->GetItemCount(), 5 + c.moreRows);
    }
    const RCPtr<LScrollbar>& bar = window.table->GetVerticalBar();
    ASSERT_EQ(bar != nullptr, c.bar);
    // A bar with nothing to scroll exists but is hidden, and takes no width. A visible one takes
    // its 10 from the content: 298 - 10 = 288.
    EXPECT_EQ(bar != nullptr && bar->IsVisible(false), c.moreRows > 0);
    const RectT<double> content = window.table->GetContentRect();
    std::ostringstream text;
    text << content.x << ' ' << content.y << ' ' << content.width << ' ' << content.height;
    EXPECT_EQ(text.str(), c.content);
  }
}

TEST(MultiColumnListBox, HeadersSortByTextBothWays) {
  TableWindow window;
  // The first click on a header sorts ascending, the next click on the same header turns the order
  // round.
  window.ClickHeader(1);
  EXPECT_EQ(window.Rows(), "A/1 b/2 c/3 d/10 e/9");
  window.ClickHeader(1);
  EXPECT_EQ(window.Rows(), "e/9 d/10 c/3 b/2 A/1");
  // The second column's first sort is ascending; by text, "10" before "9".
  window.ClickHeader(2);
  EXPECT_EQ(window.Rows(), "A/1 d/10 b/2 c/3 e/9");
}

TEST(MultiColumnListBox, RowsKeepTheirSelectionAndAlternateFlag) {
  TableWindow window;
  // The alternate flag is set in both columns by hand, but the selection in the second only: the
  // table carries it over to the first. Sorting moves b from row 0 to row 1 and leaves c at row 2,
  // and the loop below looks for both marks there in each column.
  for (int c = 0; c < 2; ++c) window.table->GetColumn(c)->SetItemAlternate(0, true);  // b/2
  window.table->GetColumn(1)->SelectItems(2, -1, true);                                // c/3
  window.table->PerformSort(0);
  ASSERT_EQ(window.Rows(), "A/1 b/2 c/3 d/10 e/9");
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    const LListBox& column = *window.table->GetColumn(c);
    for (std::int32_t r = 0; r < 5; ++r) {
      EXPECT_EQ(column.IsItemAlternate(r), r == 1) << r;
      // An item's value is its selection state, where 0.5 or more means selected.
      EXPECT_EQ(column.GetItemValue(r) >= 0.5, r == 2) << r;
    }
  }
}

TEST(MultiColumnListBox, AHeaderWithoutAColumnSortsNothing) {
  TableWindow window(3);
  EXPECT_EQ(window.table->GetHeaderCount(), 3);
  window.ClickHeader(3);
  EXPECT_EQ(window.Rows(), "b/2 A/1 c/3 d/10 e/9");
  // PerformSort counts from 0, so 2 is the third header. It is refused because there is no such
  // column, even though the header exists.
  EXPECT_EQ(window.table->PerformSort(2), E_INVALIDARG);
  EXPECT_EQ(window.table->PerformSort(-1), E_INVALIDARG);
}

TEST(MultiColumnListBox, ASelectionInOneColumnSelectsTheRowWithOneNotification) {
  TableWindow window;
  RCPtr<HeardIds> heard(new HeardIds);
  // The listener hears the table, not the columns. Mirroring changes the second list as well, yet
  // the table must report the row once.
  heard->Listen(RCPtr<LControl>(window.table), {u"NID_SELECTION_CHANGE"});
  window.table->GetColumn(1)->SelectItems(3, -1, true);
  EXPECT_EQ(heard->Take(), "SELECTION_CHANGE");
  EXPECT_GE(window.table->GetColumn(0)->GetItemValue(3), 0.5);
  window.table->GetColumn(0)->SelectItems(1, -1, true);
  EXPECT_EQ(heard->Take(), "SELECTION_CHANGE");
  EXPECT_GE(window.table->GetColumn(1)->GetItemValue(1), 0.5);
  // Selecting row 1 through the first column must also take the old selection, row 3, out of the
  // second.
  EXPECT_LT(window.table->GetColumn(1)->GetItemValue(3), 0.5);
  heard->UnsubscribeAll();
}

TEST(MultiColumnListBox, HoverIsMirroredWithoutAnEcho) {
  TableWindow window;
  LListBox& first = *window.table->GetColumn(0);
  LListBox& second = *window.table->GetColumn(1);
  // Item control 1 is used right below, so the test stops here if the column has not made it.
  ASSERT_GT(first.GetItemControlCount(), 1);
  window.input->Move(window.At(*first.GetItemControl(1), 5, 5));
  EXPECT_EQ(window.table->GetHoveredRow(), 1);
  EXPECT_NE(second.GetItemControl(1)->GetConditions() & LControl::kConditionHoverShown, 0u);
  // This point lies inside the window but outside the table, which ends at (310, 160). Leaving
  // must clear the hover in both columns, the mirrored one included.
  window.input->Move({390, 290});
  EXPECT_EQ(window.table->GetHoveredRow(), -1);
  EXPECT_EQ(second.GetItemControl(1)->GetConditions() & LControl::kConditionHoverShown, 0u);
  EXPECT_EQ(first.GetItemControl(1)->GetConditions() & LControl::kConditionHoverShown, 0u);
}

TEST(MultiColumnListBox, KeysScrollingTheFirstColumnScrollEveryColumn) {
  TableWindow window;
  for (int extra = 0; extra < 10; ++extra) {
    for (int c = 0; c < 2; ++c) {
      LListBox* column = window.table->GetColumn(c);
      column->InsertItem(column->GetItemCount(), LWrapperStringable<>::CreateAsTaggable(WString(u"x")));
    }
  }
  LListBox& first = *window.table->GetColumn(0);
  // The click brings the keyboard to the first column and starts at row 0. Twelve steps down then
  // stay within the 15 rows but go past the visible ones.
  window.input->Click(kMouseButtonLeft, window.At(*first.GetItemControl(0), 5, 5));
  for (int i = 0; i < 12; ++i) window.input->Key(0x28);  // Down
  const double y = first.GetScrollOffset().y;
  EXPECT_GT(y, 0);
  // The second column never gets a key itself. Its offset must equal the first one's exactly, or
  // the cells of a row would no longer stand side by side.
  EXPECT_EQ(window.table->GetColumn(1)->GetScrollOffset().y, y);
  EXPECT_EQ(window.table->GetScrollOffset().y, y);
  EXPECT_EQ(window.table->GetColumn(1)->GetTopIndex(), first.GetTopIndex());
  // Whole rows.
  EXPECT_EQ(static_cast<std::int32_t>(y) % first.GetItemHeight(), 0);
}

}  // namespace
}  // namespace PX
