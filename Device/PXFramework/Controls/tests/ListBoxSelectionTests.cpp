// The list box's selection and input: SelectItems and DeselectItem with
// their anchor and caret, the keys, scrolling into view, the ordinary
// mouse, and the search.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Controls/ScrollBar.h"
#include "ListTestSupport.h"
#include "ObjectBase/WrapperStringable.h"
#include "SkinTestSupport.h"

namespace PX {
namespace {

using testing::ListBoxXml;
using testing::ListWindow;
using testing::NamedRecorder;
using testing::Skin;
using testing::kVkDown;
using testing::kVkEscape;
using testing::kVkPageDown;
using testing::kVkReturn;
using testing::kVkUp;

// The tests fill a list box with named items, change it by calls, keys or the mouse, and compare
// three things: the selected indices as text, the anchor and caret, and the notifications heard.
// SelectionFixture supplies the window, the list and a recorder; taking from the recorder empties
// it, so a test does that before the step it wants to hear alone. Further receivers edit the list
// from inside a notification or note hover changes. Many expected numbers rest on the list showing
// five whole rows of 18 pixels.
std::string Selected(LListBox& list) {
  std::string out;
  for (std::uint32_t i : list.GetSelectedIndices()) out += (out.empty() ? "" : ",") + std::to_string(i);
  return out;
}

// A list of items "item 0", "item 1" and so on, in a window of its own. The height of 92 is five
// rows of 18 and a pixel at each edge, so a fresh list shows rows 0 to 4 whole. The window is
// declared first and so outlives the list handle and the recorder, as members are destroyed in
// reverse order.
struct SelectionFixture {
  explicit SelectionFixture(int count = 20) : w(Skin(ListBoxXml("list", 10, 10, 120, 92))) {
    list = w.Get<LListBox>(u"list");
    list->SetItemCount(count);
    for (int i = 0; i < count; ++i) {
      list->SetItemData(i, LWrapperStringable<>::CreateAsTaggable(WString::Format(u"item %d", i)));
    }
    // Listening begins after the filling, so the recorder holds nothing of the set-up.
    recorder->Listen(list.Get(), {kNidSelectionChange, kNidItemActivated, kNidItemDoubleClicked});
  }
  ~SelectionFixture() { recorder->UnsubscribeAll(); }
  ListWindow w;
  RCPtr<LListBox> list;
  RCPtr<NamedRecorder> recorder{new NamedRecorder};
};

TEST(ListBoxSelection, SelectItemsFollowsItsRules) {
  const struct {
    const char* name;
    std::function<void(LListBox&)> before;
    // A last of -1 means the first item alone.
    std::int32_t first, last;
    bool exclusive;
    // Success answers with the first index, not with S_OK.
    std::int32_t answer;
    const char* selected;
    const char* heard;
    // The anchor is the first index given and the caret the last, even when the range runs
    // upwards: 6 to 3 selects 3, 4, 5 and 6 with the anchor at 6. A refused call leaves both at -1
    // here.
    std::int32_t anchor, caret;
  } cases[] = {
      {"the only selected item again: nothing", [](LListBox& l) { l.SelectItems(2, -1, true); }, 2, -1, true, 2, "2",
       "", 2, 2},
      {"exclusive with another selected: one notification",
       [](LListBox& l) { l.SelectItems(2, 2, false), l.SelectItems(5, 5, false); }, 2, -1, true, 2, "2",
       "list:SELECTION_CHANGE", 2, 2},
      {"a range, either way round", nullptr, 6, 3, true, 6, "3,4,5,6", "list:SELECTION_CHANGE", 6, 3},
      {"not exclusive adds", [](LListBox& l) { l.SelectItems(0, -1, true); }, 2, 3, false, 2, "0,2,3",
       "list:SELECTION_CHANGE", 2, 3},
      {"past the end", nullptr, 20, -1, true, E_INVALIDARG, "", "", -1, -1},
      {"negative", nullptr, -1, -1, true, E_INVALIDARG, "", "", -1, -1},
      {"a last past the end stops at the end", nullptr, 18, 40, true, 18, "18,19", "list:SELECTION_CHANGE", 18, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelectionFixture f;
    if (c.before) c.before(*f.list);
    // Drops what the preparation caused, so only the call under test is heard.
    f.recorder->Take();
    EXPECT_EQ(f.list->SelectItems(c.first, c.last, c.exclusive), c.answer);
    EXPECT_EQ(Selected(*f.list), c.selected);
    EXPECT_EQ(f.recorder->Take(), c.heard);
    EXPECT_EQ(f.list->GetAnchorIndex(), c.anchor);
    EXPECT_EQ(f.list->GetCaretIndex(), c.caret);
    // The count must agree with the list of indices after each kind of call, refused ones
    // included.
    EXPECT_EQ(f.list->GetSelectedCount(), static_cast<std::int32_t>(f.list->GetSelectedIndices().size()));
  }
}

TEST(ListBoxSelection, DeselectingTheCaretMovesItToTheNextSelectedRowBelowElseAbove) {
  SelectionFixture f;
  f.list->SelectItems(3, 5, true);  // anchor 3, caret 5
  EXPECT_EQ(f.list->DeselectItem(5), S_OK);
  EXPECT_EQ(f.list->GetCaretIndex(), 4) << "nothing below: above";
  f.list->SelectItems(7, 5, true);  // anchor 7, caret 5
  EXPECT_EQ(f.list->DeselectItem(5), S_OK);
  // Rows 6 and 7 are still selected below the old caret at 5, and the nearer one takes it. The
  // anchor is not touched, because row 7 was not deselected.
  EXPECT_EQ(f.list->GetCaretIndex(), 6) << "below first";
  EXPECT_EQ(f.list->GetAnchorIndex(), 7);
  EXPECT_EQ(f.list->DeselectItem(5), 1) << "not selected";
  // An index past the end gets the same answer as an unselected row, not E_INVALIDARG.
  EXPECT_EQ(f.list->DeselectItem(99), 1);
  f.recorder->Take();
  // The caret goes from 6 to 7, the last selected row. Taking that one away leaves nothing to move
  // to, so anchor and caret both become -1.
  f.list->DeselectItem(6);
  f.list->DeselectItem(7);
  EXPECT_EQ(f.recorder->Take(), "list:SELECTION_CHANGE list:SELECTION_CHANGE");
  EXPECT_EQ(f.list->GetAnchorIndex(), -1);
  EXPECT_EQ(f.list->GetCaretIndex(), -1);
  f.list->SelectItems(1, 2, true);
  f.list->ClearSelection();
  EXPECT_EQ(Selected(*f.list), "");
  EXPECT_EQ(f.list->GetCaretIndex(), 2) << "clearing keeps anchor and caret";
  // One notice for the new selection and one for clearing it.
  EXPECT_EQ(f.recorder->Take(), "list:SELECTION_CHANGE list:SELECTION_CHANGE");
}

std::string ItemTexts(const LListBox& list) {
  std::string out;
  for (std::int32_t i = 0; i < list.GetItemCount(); ++i) {
    out += (i ? "|" : "") + testing::Narrow(list.GetItemText(i));
  }
  return out;
}

// Wraps a text as the item data the list takes, as the fixture does for its own items.
RCPtr<LTaggableObject> Item(const char16_t* text) { return LWrapperStringable<>::CreateAsTaggable(WString(text)); }

// A receiver of the selection notice that changes the list, the first time
// only, and notes how many items it saw.
class EditingReceiver : public LNotificationClient {
 public:
  // Keeps a reference to the list, so the list must live as long as the subscription. An empty
  // edit makes a receiver that only counts.
  EditingReceiver(LListBox& list, std::function<void(LListBox&)> edit) : m_list(list), m_edit(std::move(edit)) {}
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) override {
    seen.push_back(m_list.GetItemCount());
    // The edit is taken out of the member before it runs, so a notice that the edit itself sets
    // off would find it empty and not edit again.
    if (m_edit) std::exchange(m_edit, nullptr)(m_list);
    return S_OK;
  }
  std::vector<std::int32_t> seen;

 private:
  LListBox& m_list;
  std::function<void(LListBox&)> m_edit;
};

// Removing the selected item tells "selection changed" once the removal is
// whole: a receiver that edits the list meanwhile finds it whole, and the
// removal takes away its own item, never a neighbour, nor past the end.
TEST(ListBoxSelection, RemovingTheSelectedItemTellsOnceTheListIsWhole) {
  const struct {
    const char* name;
    std::function<void(LListBox&)> edit;
    // Only "item 3" may go, together with what the receiver itself changes. If the removal used
    // its index again after the notice, an item inserted above would make it take a neighbour.
    const char* left;
  } cases[] = {
      {"the receiver only reads", nullptr, "item 0|item 1|item 2|item 4|item 5"},
      {"the receiver removes an item above", [](LListBox& l) { l.RemoveItem(0); }, "item 1|item 2|item 4|item 5"},
      {"the receiver inserts an item above", [](LListBox& l) { l.InsertItem(0, Item(u"new")); },
       "new|item 0|item 1|item 2|item 4|item 5"},
      {"the receiver clears the list", [](LListBox& l) { l.RemoveAllItems(); }, ""},
      {"the receiver shrinks the list", [](LListBox& l) { l.SetItemCount(1); }, "item 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelectionFixture f(6);
    f.list->SelectItems(3, -1, true);
    RCPtr<EditingReceiver> receiver(new EditingReceiver(*f.list, c.edit));
    receiver->Subscribe(RCPtr<LNotificationDistributor>(f.list.Get()), kNidSelectionChange);
    f.recorder->Take();
    // Answers with the number of items after the removal, 5 of 6, even when the receiver has since
    // added or removed some.
    EXPECT_EQ(f.list->RemoveItem(3), 5);
    // The notice finds 5 items, so the item was already out when the receivers were told.
    EXPECT_EQ(receiver->seen, std::vector<std::int32_t>{5}) << "one notice, after the removal";
    EXPECT_EQ(f.recorder->Take(), "list:SELECTION_CHANGE");
    EXPECT_EQ(ItemTexts(*f.list), c.left);
    EXPECT_EQ(Selected(*f.list), "");
    EXPECT_EQ(f.list->GetSelectedCount(), 0);
    receiver->UnsubscribeAll();
  }
}

// The same for a whole list cleared or cut short: one notice, at the end.
TEST(ListBoxSelection, ClearingOrShrinkingTellsOnceAtTheEnd) {
  const struct {
    const char* name;
    void (*change)(LListBox&);
    // The number of items the receiver must find: a notice sent before the change would show 6.
    std::int32_t left;
  } cases[] = {
      {"RemoveAllItems", [](LListBox& l) { l.RemoveAllItems(); }, 0},
      {"SetItemCount", [](LListBox& l) { l.SetItemCount(1); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelectionFixture f(6);
    // Three selected rows go at once, yet one notice is expected, not one per row.
    f.list->SelectItems(2, 4, true);
    RCPtr<EditingReceiver> receiver(new EditingReceiver(*f.list, nullptr));
    receiver->Subscribe(RCPtr<LNotificationDistributor>(f.list.Get()), kNidSelectionChange);
    f.recorder->Take();
    c.change(*f.list);
    EXPECT_EQ(receiver->seen, std::vector<std::int32_t>{c.left});
    EXPECT_EQ(f.recorder->Take(), "list:SELECTION_CHANGE");
    receiver->UnsubscribeAll();
  }
}

// The anchor and caret stay on their item when another comes or goes above
// or below it: Down goes on from the selected item, Return activates it.
TEST(ListBoxKeys, AnchorAndCaretMoveWithTheirItemWhenOthersComeOrGo) {
  const struct {
    const char* name;
    void (*change)(LListBox&);
    // Inserting at 1 pushes item 3 to index 4, and removing item 0 pulls it to 2; changes at index
    // 5 lie below it and leave it at 3.
    std::int32_t caret;  // where "item 3" is then
  } cases[] = {
      {"an item inserted above", [](LListBox& l) { l.InsertItem(1, Item(u"new")); }, 4},
      {"an item removed above", [](LListBox& l) { l.RemoveItem(0); }, 2},
      {"an item inserted below", [](LListBox& l) { l.InsertItem(5, Item(u"new")); }, 3},
      {"an item removed below", [](LListBox& l) { l.RemoveItem(5); }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelectionFixture f(8);
    // The keys sent through the window reach the list only while it has the focus.
    f.list->MoveFocus(1);
    f.list->SelectItems(3, -1, true);
    c.change(*f.list);
    EXPECT_EQ(f.list->GetAnchorIndex(), c.caret);
    EXPECT_EQ(f.list->GetCaretIndex(), c.caret);
    EXPECT_EQ(testing::Narrow(f.list->GetItemText(f.list->GetCaretIndex())), "item 3");
    f.w.input->Key(kVkDown);
    EXPECT_EQ(Selected(*f.list), std::to_string(c.caret + 1));
    EXPECT_EQ(testing::Narrow(f.list->GetItemText(c.caret + 1)), "item 4") << "Down goes on from item 3";
    // Back to item 3, so that Return is tried on the item that moved. The notices of Down and Up
    // are then dropped.
    f.w.input->Key(kVkUp);
    f.recorder->Take();
    f.w.input->Key(kVkReturn);
    EXPECT_EQ(f.recorder->Take(), "list:ITEM_ACTIVATED");
    EXPECT_EQ(Selected(*f.list), std::to_string(c.caret)) << "Return activates item 3";
  }
}

TEST(ListBoxKeys, UpDownReturnAndTheScrollBarKeys) {
  SelectionFixture f;
  f.list->MoveFocus(1);
  ASSERT_EQ(f.w.window->root->GetFocusControl(), f.list);
  f.w.input->Key(kVkUp);
  EXPECT_EQ(Selected(*f.list), "") << "Up without a caret does nothing";
  f.w.input->Key(kVkDown);
  EXPECT_EQ(Selected(*f.list), "0") << "Down without a caret selects the first row";
  f.w.input->Key(kVkUp);
  EXPECT_EQ(Selected(*f.list), "0") << "no wrap at the top";
  f.w.input->Key(kVkDown, kModifierShift);
  EXPECT_EQ(Selected(*f.list), "1") << "Shift+Down in a single-selection list moves like Down";
  // Handed straight to OnKey so that its answer can be seen: 1 means the list did not use the key.
  EXPECT_EQ(f.list->OnKey(LKeyParam::Create(0x21280000, 0, 0, 1)), 1) << "Ctrl+Down is not the list's";
  EXPECT_EQ(f.list->OnKey(LKeyParam::Create(0x201B0000, 0, 0, 1)), 1) << "nor is Escape";
  f.list->SelectItems(19, -1, true);
  f.w.input->Key(kVkDown);
  EXPECT_EQ(Selected(*f.list), "19") << "no wrap at the bottom";
  // The last five rows, 15 to 19, fill the view.
  EXPECT_EQ(f.list->GetTopIndex(), 15);
  // Drops the selection notices up to here, so that Return is heard alone.
  f.recorder->Take();
  f.w.input->Key(kVkReturn);
  EXPECT_EQ(f.recorder->Take(), "list:ITEM_ACTIVATED");

  // Page Down goes to the vertical scroll bar, which scrolls the list and
  // leaves the selection alone.
  f.list->SelectItems(0, -1, true);
  f.recorder->Take();
  ASSERT_NE(f.list->GetVerticalBar().Get(), nullptr);
  f.w.input->Key(kVkPageDown);
  EXPECT_GT(f.list->GetTopIndex(), 0);
  EXPECT_EQ(Selected(*f.list), "0");
  EXPECT_EQ(f.recorder->Take(), "");
  EXPECT_EQ(f.list->GetScrollOffset().y, f.list->GetTopIndex() * 18.0) << "whole rows";
  (void)kVkEscape;
}

TEST(ListBoxKeys, UpAndDownStepOverRowsThatCannotBeSelected) {
  class OddOnly : public LListBox {
   public:
    using LListBox::LListBox;
    // Refuses the even rows, so the keys have one to step over between any two they may select.
    bool IsItemSelectable(std::int32_t index) const override { return index % 2 == 1; }
  };
  SelectionFixture f;
  // This list is in no window, so its keys are handed to OnKey directly.
  RCPtr<OddOnly> list(new OddOnly(nullptr, u"odd"));
  list->SetItemCount(6);
  // With no caret, Down would take row 0; it is refused, so row 1 is selected.
  EXPECT_EQ(list->OnKey(LKeyParam::Create(0x20280000, 0, 0, 1)), S_OK);
  EXPECT_EQ(Selected(*list), "1");
  list->OnKey(LKeyParam::Create(0x20280000, 0, 0, 1));
  EXPECT_EQ(Selected(*list), "3");
  list->OnKey(LKeyParam::Create(0x20260000, 0, 0, 1));
  EXPECT_EQ(Selected(*list), "1");
  list->OnKey(LKeyParam::Create(0x20260000, 0, 0, 1));
  EXPECT_EQ(Selected(*list), "1") << "row 0 cannot be selected";
  list->ActivateItem(0);
  // Activating a row that cannot be selected leaves the caret where it was.
  EXPECT_EQ(list->GetCaretIndex(), 1);
  // The list was made by hand, so the test itself undoes its circular references before the last
  // RCPtr lets go.
  list->ReleaseCircularReferences();
}

TEST(ListBoxScrolling, EnsureVisibleBringsARowToTheBottomOrTheTop) {
  SelectionFixture f;
  EXPECT_EQ(f.list->EnsureVisible(3), S_OK);
  EXPECT_EQ(f.list->GetTopIndex(), 0) << "already shown";
  f.list->EnsureVisible(12);
  // Row 12 goes to the bottom of the five: 12 - 5 + 1 = 8.
  EXPECT_EQ(f.list->GetTopIndex(), 8) << "the last fully visible row of five";
  f.list->EnsureVisible(2);
  // Row 2 lies above the view, so it comes in at the top and the list scrolls no further than it
  // must.
  EXPECT_EQ(f.list->GetTopIndex(), 2) << "the first row";
  EXPECT_EQ(f.list->EnsureVisible(20), E_INVALIDARG);
  EXPECT_EQ(f.list->EnsureVisible(-1), E_INVALIDARG);
}

TEST(ListBoxScrolling, DraggingTheThumbScrollsByWholeRows) {
  SelectionFixture f(100);
  RCPtr<LScrollbar> bar = f.list->GetVerticalBar();
  ASSERT_NE(bar, nullptr);
  LControl* thumb = bar->GetThumb();
  ASSERT_NE(thumb, nullptr);
  // A point inside the thumb, so that the press takes hold of it and not of the track.
  const PointT<LONG> from = f.w.At(*thumb, 4, 4);
  f.w.input->Drag(kMouseButtonLeft, from, {from.x, from.y + 30}, 3);
  const std::int32_t top = f.list->GetTopIndex();
  EXPECT_GT(top, 5);
  EXPECT_EQ(f.list->GetScrollOffset().y, top * 18.0);
  // The first row control now carries the text of the top item: the controls stay in place and the
  // items move through them.
  EXPECT_EQ(testing::Narrow(f.list->GetItemControl(0)->GetText()), "item " + std::to_string(top));
  // Six controls serve all 100 items: the five whole rows and one more for a row partly in view.
  EXPECT_EQ(f.list->GetItemControlCount(), 6);
}

TEST(ListBoxMouse, APressSelectsTheRowAndADoubleClickIsAnnounced) {
  SelectionFixture f;
  // The list has not scrolled, so row control 2 shows item 2.
  LListBoxItem* row = f.list->GetItemControl(2);
  // Rows are wider than the list here (centred): a point inside the list.
  const PointT<LONG> at = f.w.At(*f.list, 40, 1 + 2 * 18 + 5);
  f.w.input->Click(kMouseButtonLeft, at);
  EXPECT_EQ(Selected(*f.list), "2");
  EXPECT_EQ(f.recorder->Take(), "list:SELECTION_CHANGE");
  // 7 for selected plus 1 for hovered.
  EXPECT_EQ(row->GetStateLookIndex(), 8) << "selected and hovered";
  f.w.input->DoubleClick(kMouseButtonLeft, at);
  // The row is already the only selected one, so the double click brings no further
  // SELECTION_CHANGE.
  EXPECT_EQ(f.recorder->Take(), "list:ITEM_DOUBLE_CLICKED");
  EXPECT_EQ(f.w.window->root->GetFocusControl(), f.list) << "the list takes the focus its rows refuse";
}

// Records the row index and hover flag of each item notification.
class ItemSpy : public LNotificationClient {
 public:
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) override {
    (void)source;
    RCPtr<LItemConditionsParam> param(notification->GetParameter());
    // "+" is written when the pointer comes onto the item and "-" when it leaves. A notification
    // with other parameters is passed over.
    if (param != nullptr) heard += std::to_string(param->itemIndex) + (param->value2 != 0 ? "+" : "-") + " ";
    return S_OK;
  }
  std::string heard;
};

TEST(ListBoxMouse, HoveringARowIsAnnouncedWithItsItemAndSelectsNothingInAnOrdinaryList) {
  SelectionFixture f;
  // Scrolled first, so that an item's index differs from that of its row on screen; a notice
  // carrying the row's index would fail.
  f.list->EnsureVisible(10);
  RCPtr<ItemSpy> spy(new ItemSpy);
  spy->Subscribe(RCPtr<LNotificationDistributor>(f.list.Get()), kNidItemHoverConditionChange);
  f.w.input->Move(f.w.At(*f.list, 40, 1 + 18 + 9));
  f.w.input->Move(f.w.At(*f.list, 40, 1 + 2 * 18 + 9));
  // The list ends at (130, 102), so this point is outside it and ends the last hover.
  f.w.input->Move({300, 190});
  const std::int32_t top = f.list->GetTopIndex();
  // The row left is announced before the row entered, so no two rows are hovered at once.
  EXPECT_EQ(spy->heard, std::to_string(top + 1) + "+ " + std::to_string(top + 1) + "- " + std::to_string(top + 2) +
                            "+ " + std::to_string(top + 2) + "- ");
  EXPECT_EQ(Selected(*f.list), "");
  spy->UnsubscribeAll();
}

TEST(ListBoxSearch, FindAndSelectItemWrapsAroundAfterItsStart) {
  SelectionFixture f(4);
  // Now items 1 and 3 match "item 1", as the search ignores case. Two matches are needed to see
  // where it starts and which way it runs.
  f.list->SetItemData(3, LWrapperStringable<>::CreateAsTaggable(u"ITEM 1"));
  EXPECT_EQ(f.list->FindItem(u"item 1", false), 3) << "from the last";
  EXPECT_EQ(f.list->FindItem(u"item 1", true), 1);
  // The search begins after the start index, so item 1 itself is passed over and item 3 is found.
  EXPECT_EQ(f.list->FindAndSelectItem(u"Item 1", 1, false), 3);
  EXPECT_EQ(f.list->FindAndSelectItem(u"Item 1", 3, false), 1) << "wrapped";
  EXPECT_EQ(f.list->FindAndSelectItem(u"Item 1", 99, false), 1) << "a start outside counts as none";
  EXPECT_EQ(f.list->FindAndSelectItem(u"nothing", -1, false), -1);
  // The failed search before this has left the earlier selection alone.
  EXPECT_EQ(Selected(*f.list), "1");
}

}  // namespace
}  // namespace PX
