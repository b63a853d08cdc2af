// The combo box and its drop-down rules: opening on the press, the press
// that only closes, the placement below or above, the silent and the
// announced selections, the keys, the looks, the press-drag-release through
// the list, and the pictures of a pick.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "GdiCanvas.h"
#include "ListTestSupport.h"
#include "ObjectBase/WrapperStringable.h"
#include "SkinTestSupport.h"

namespace PX {
namespace {

using testing::ComboXml;
using testing::ListWindow;
using testing::NamedRecorder;
using testing::Skin;
using testing::Strings;
using testing::kVkDown;
using testing::kVkEscape;
using testing::kVkReturn;
using testing::kVkTab;

// A combo box at (10, y), 100 x 20, with items, and a plain focusable control beside it.
struct ComboFixture {
  // The y position decides whether the list finds more room below or above the combo box. A test
  // that adds its own items, or takes them from a string table, passes 0 for items.
  explicit ComboFixture(int y = 10, int items = 4, const std::string& params = "", const std::string& strings = "")
      : w(Skin(ComboXml("combo", 10, y, 100, 20, params) +
               R"(<SubControl Class="Test.Plain" Name="other" XPositionAbs="200" YPositionAbs="10" XSizeAbs="40"
                              YSizeAbs="20" TabStop="2"><Skin Name="other" LookList="barLooks"/></SubControl>)"),
          strings) {
    combo = w.Get<LComboBox>(u"combo");
    list = combo != nullptr ? combo->GetListBox() : nullptr;
    // The number grows with the index, so a text tells its item: "44102 Hz" is item 2. The
    // recorder listens only after this loop, so the filling is not recorded.
    for (int i = 0; i < items; ++i) combo->AddItem(WString::Format(u"%d Hz", 44100 + i));
    recorder->Listen(combo.Get(), {kNidSelectionChange, kNidDropdownOpening});
  }
  // Unsubscribes while the combo box still exists, since the members are destroyed after this
  // body.
  ~ComboFixture() { recorder->UnsubscribeAll(); }
  // A point at half the height of the 20 px combo box, well away from its edges.
  PointT<LONG> OnCombo() const { return w.At(*combo, 40, 10); }
  // The middle of the list's row k (as shown now).
  PointT<LONG> OnRow(int k) const { return w.At(*list, 40, 1 + 18 * k + 9); }
  bool Open() const { return combo->IsDropDownOpen(); }

  ListWindow w;
  RCPtr<LComboBox> combo;
  RCPtr<LListBox> list;
  RCPtr<NamedRecorder> recorder{new NamedRecorder};
};

// Opening happens on the press, so the release of that same click must be ignored, and a press
// that closes must not be followed by a release that opens again. The test splits the first click
// into press and release to see the state between them.
TEST(DropDown, APressOpensAndAPressWhileOpenOnlyCloses) {
  ComboFixture f;
  ASSERT_NE(f.combo, nullptr);
  ASSERT_NE(f.list, nullptr);
  EXPECT_FALSE(f.Open());
  EXPECT_TRUE(f.list->IsDropDownMode());
  f.w.input->Press(kMouseButtonLeft, f.OnCombo());
  EXPECT_TRUE(f.Open()) << "on the press, not the release";
  EXPECT_EQ(f.w.window->root->GetCaptureControl(), f.list) << "the list follows the held button";
  f.w.input->Release(kMouseButtonLeft, f.OnCombo());
  EXPECT_TRUE(f.Open()) << "a release on the combo box leaves it open";
  EXPECT_EQ(f.recorder->Take(), "combo:DROPDOWN_OPENING");

  f.w.input->Click(kMouseButtonLeft, f.OnCombo());
  EXPECT_FALSE(f.Open()) << "the press closed it and the release did not reopen it";
  f.w.input->Click(kMouseButtonLeft, f.OnCombo());
  EXPECT_TRUE(f.Open()) << "the next press opens again";
  f.w.input->Click(kMouseButtonLeft, f.OnCombo());
  EXPECT_FALSE(f.Open());

  // The list is closed here, so neither button has anything to close. The final count of openings
  // would show one that was opened and closed again in between.
  f.w.input->Click(kMouseButtonMiddle, f.OnCombo());
  f.w.input->Click(kMouseButtonRight, f.OnCombo());
  EXPECT_FALSE(f.Open()) << "middle and right presses open nothing";
  EXPECT_EQ(f.recorder->Take(), "combo:DROPDOWN_OPENING") << "one more opening, no selection made";
}

// A middle or right press closes the list only by moving the focus, and the combo box remembers
// that in WasClosedByFocusMove(). If the next left press were mistaken for the one that closed the
// list, it would be swallowed and the user would have to press twice.
TEST(DropDown, AfterAMiddleOrRightPressClosedItTheNextLeftPressOpensIt) {
  for (const std::int32_t button : {kMouseButtonMiddle, kMouseButtonRight}) {
    SCOPED_TRACE(button);
    ComboFixture f;
    f.w.input->Click(kMouseButtonLeft, f.OnCombo());
    ASSERT_TRUE(f.Open());
    f.w.input->Click(button, f.OnCombo());
    EXPECT_FALSE(f.Open()) << "its focus move closed it";
    EXPECT_TRUE(f.combo->WasClosedByFocusMove());
    f.w.input->Click(kMouseButtonLeft, f.OnCombo());
    EXPECT_TRUE(f.Open()) << "the left press is not taken for the one that closed it";
    f.w.input->Click(kMouseButtonLeft, f.OnCombo());
    EXPECT_FALSE(f.Open()) << "a left press while open still only closes";
    EXPECT_EQ(f.recorder->Take(), "combo:DROPDOWN_OPENING combo:DROPDOWN_OPENING");
  }
}

// The open list holds the focus itself, yet the combo box must count as containing it, or opening
// would close the list at once. Three ways out are tried: a direct focus move, Tab from the closed
// combo box, and a click on another control.
TEST(DropDown, TheFocusLeavingClosesIt) {
  ComboFixture f;
  f.combo->MoveFocus(1);
  f.w.input->Key(kVkDown);
  ASSERT_TRUE(f.Open());
  EXPECT_EQ(f.w.window->root->GetFocusControl(), f.list) << "the open list has the focus";
  EXPECT_TRUE(f.combo->ContainsFocus());
  f.w.Find(u"other")->MoveFocus(1);
  EXPECT_FALSE(f.Open());
  EXPECT_FALSE(f.combo->ContainsFocus());
  // Tab from the closed combo box to the next control.
  f.combo->MoveFocus(1);
  f.w.input->Key(kVkTab);
  EXPECT_EQ(f.w.window->root->GetFocusControl().Get(), f.w.Find(u"other"));
  EXPECT_FALSE(f.Open());
  // A click elsewhere too.
  f.combo->MoveFocus(1);
  f.w.input->Key(kVkReturn);
  ASSERT_TRUE(f.Open());
  f.w.input->Click(kMouseButtonLeft, f.w.At(*f.w.Find(u"other"), 5, 5));
  EXPECT_FALSE(f.Open());
}

// The skin gives this combo box no list, so the calls that need one must report failure instead of
// using a null pointer. SetItemData answers E_INVALIDARG, not E_FAIL, and the click and the Down
// key must pass without effect.
TEST(DropDown, AComboBoxWithoutItsListOpensNothing) {
  ListWindow w(Skin(R"(<SubControl Class="Framework.ComboBox" Name="bare" XPositionAbs="10" YPositionAbs="10"
                                   XSizeAbs="100" YSizeAbs="20"><Skin Name="bare" LookList="comboLooks"/></SubControl>)"));
  RCPtr<LComboBox> combo = w.Get<LComboBox>(u"bare");
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->ShowDropDown(true), E_FAIL);
  EXPECT_FALSE(combo->IsDropDownOpen());
  EXPECT_EQ(combo->SetSelectedIndex(0), -1);
  EXPECT_EQ(combo->SetItemCount(3), E_FAIL);
  EXPECT_EQ(combo->InsertItem(0, LWrapperStringable<>::CreateAsTaggable(u"x")), E_FAIL);
  EXPECT_EQ(combo->SetItemData(0, LWrapperStringable<>::CreateAsTaggable(u"x")), E_INVALIDARG);
  w.input->Click(kMouseButtonLeft, w.At(*combo, 20, 10));
  w.input->Key(kVkDown);
  EXPECT_EQ(combo->GetSelectedIndex(), -1);
}

TEST(ComboBoxPlacement, BelowWhenThereIsRoomAboveWhenThereIsMoreClampedToTheRoom) {
  const struct {
    const char* name;
    int y, items;
    bool below;
    double height, maximum;
  } cases[] = {
      // Bottom 100 above the window's: 95 of room for 54 of rows.
      {"below", 80, 3, true, 54 + 2, 0},
      {"above when there is more room above", 170, 3, false, 54 + 2, 0},
      // 20 rows do not fit in the 165 above: the room, snapped to rows, is
      // the height and the maximum.
      {"above, clamped", 170, 20, false, 9 * 18 + 2, 9 * 18 + 2},
      {"below, clamped", 10, 20, true, 9 * 18 + 2, 9 * 18 + 2},
  };
  // The room is the distance to the window's edge less 5 px. At y 10 the combo box ends at 30,
  // which leaves 200 - 30 - 5 = 165 below; less 2 px for the list's edges that holds nine rows of
  // 18, so the height is 9 * 18 + 2 = 164. At y 170 the same 165 lies above. Three rows need only
  // 56 and fit within the 95 below y 80.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComboFixture f(c.y, c.items);
    ASSERT_EQ(f.combo->ShowDropDown(true), S_OK);
    ASSERT_TRUE(f.Open());
    const RectT<double>& r = f.list->GetRect();
    EXPECT_EQ(r.height, c.height);
    if (c.below) {
      // Placed in the combo box's content, which starts inside its 1-pixel edge.
      EXPECT_EQ(f.list->GetRootPosition().y, c.y + 1 + 20.0) << "under the combo box";
    } else {
      // Above, the list is anchored by its bottom, so its top depends on its height; the 1 px is
      // the edge of the combo box, whose content is the list's origin.
      EXPECT_EQ(f.list->GetRootPosition().y + r.height, c.y + 1.0) << "its bottom on the combo's top";
    }
    LayoutLimitSpec minimum, maximum;
    f.list->GetLayout()->GetAxisLimits(1, minimum, maximum);
    // A maximum of 0 means the height was not limited. A clamped list gets the snapped height as
    // its maximum too.
    EXPECT_EQ(maximum.Abs, c.maximum);
    EXPECT_EQ(f.list->GetCaretIndex(), 0) << "nothing shown: the first item";
  }
}

// Closed, the list is as tall as its items and keeps to the rows its work
// area's height holds; open in a window taller than the work area, its rows
// reach its bottom.
TEST(ComboBoxPlacement, AnOpenListHasRowsDownToItsBottomPastTheWorkArea) {
  // The window is 600 px high, so all 25 rows fit below the combo box: 25 * 18 + 2 = 452, against
  // 565 of room. The work area is cut to 100 px before the items are added, so the closed list
  // makes its rows under that limit.
  ListWindow w(Skin(ComboXml("combo", 10, 10, 100, 20)), "", 320, 600);
  RCPtr<LComboBox> combo = w.Get<LComboBox>(u"combo");
  ASSERT_NE(combo, nullptr);
  RCPtr<LListBox> list = combo->GetListBox();
  w.window->app->workArea.height = 100;
  for (int i = 0; i < 25; ++i) combo->AddItem(WString::Format(u"%d Hz", 44100 + i));
  EXPECT_EQ(list->GetClientRect(-1).height, 25 * 18);
  // 100 / 18 is 5 in whole numbers, and two more rows are allowed for those cut at the top and
  // bottom, so at most 7 row controls may exist for 25 items.
  EXPECT_LE(list->GetItemControlCount(), 100 / 18 + 2) << "closed";

  ASSERT_EQ(combo->ShowDropDown(true), S_OK);
  ASSERT_EQ(list->GetRect().height, 25 * 18 + 2);
  ASSERT_GE(list->GetItemControlCount(), 25);
  // Row 24 is the last item, 44100 + 24. Had opening not made new rows, the list would be tall
  // enough but blank below the first few.
  EXPECT_EQ(list->GetItemControl(24)->GetText(), u"44124 Hz");
}

TEST(ComboBoxSelection, SilentAndAnnouncedChanges) {
  ComboFixture f;
  EXPECT_EQ(f.combo->SetSelectedIndex(1), 1);
  EXPECT_EQ(f.combo->GetText(), u"44101 Hz");
  EXPECT_EQ(f.recorder->Take(), "combo:SELECTION_CHANGE");
  EXPECT_EQ(f.combo->SetSelectedIndex(1), 1);
  EXPECT_EQ(f.recorder->Take(), "") << "the same index";
  // An index past the end returns -1 like a deselection and reports nothing. Selecting 2
  // afterwards is announced again, and the move back to -1 is silent, which leaves a single
  // report.
  EXPECT_EQ(f.combo->SetSelectedIndex(9), -1);
  EXPECT_EQ(f.combo->GetText(), u"44101 Hz") << "past the end: the text stays";
  EXPECT_EQ(f.combo->SetSelectedIndex(2), 2);
  EXPECT_EQ(f.combo->SetSelectedIndex(-1), -1);
  EXPECT_EQ(f.combo->GetText(), u"44102 Hz");
  EXPECT_EQ(f.list->GetSelectedCount(), 0);
  EXPECT_EQ(f.recorder->Take(), "combo:SELECTION_CHANGE") << "only the change to 2";

  // Text: the item of that text (any case), or none, silently.
  EXPECT_EQ(f.combo->SetText(u"44103 hz"), S_OK);
  EXPECT_EQ(f.combo->GetSelectedIndex(), 3);
  // The match ignores case, and the combo box then shows the item's own spelling, not the text
  // that was passed in.
  EXPECT_EQ(f.combo->GetText(), u"44103 Hz");
  EXPECT_EQ(f.combo->SetText(u"unknown"), S_OK);
  EXPECT_EQ(f.combo->GetSelectedIndex(), -1);
  EXPECT_EQ(f.combo->GetText(), u"unknown");
  EXPECT_EQ(f.recorder->Take(), "combo:SELECTION_CHANGE");

  // An insertion before the selection moves it; a count below it clears it.
  f.combo->SetSelectedIndex(1);
  f.recorder->Take();
  // The selected item 1 is pushed to 2 by the insertion at 0. The index changes but the item does
  // not, so nothing is reported.
  EXPECT_EQ(f.combo->InsertItem(0, LWrapperStringable<>::CreateAsTaggable(u"32000 Hz")), 0);
  EXPECT_EQ(f.combo->GetSelectedIndex(), 2);
  EXPECT_EQ(f.combo->SetItemCount(0), 0);
  EXPECT_EQ(f.combo->GetSelectedIndex(), -1);
  EXPECT_EQ(f.recorder->Take(), "");
  // With nothing selected, an item of the shown text is selected as it comes.
  f.combo->AddItem(u"1 Hz");
  // The shown text is still "44101 Hz" from the selection made before the items went. "1 Hz" does
  // not match it and stays unselected at 0; this item matches and is selected at 1.
  EXPECT_EQ(f.combo->AddItem(u"44101 Hz"), 1);
  EXPECT_EQ(f.combo->GetSelectedIndex(), 1);
}

// Two clock sources of one name: a refill that gives the selected item its
// data again must not move the selection to its twin.
TEST(ComboBoxSelection, NewDataForTheSelectedItemKeepsItsIndex) {
  // Starts empty so that the two equal names stand at 0 and 2. A selection looked up again by text
  // could land on either of them, which is why the index has to be kept.
  ComboFixture f(10, 0);
  for (const char16_t* name : {u"S/PDIF Coax", u"ADAT", u"S/PDIF Coax"}) f.combo->AddItem(name);
  f.combo->SetSelectedIndex(0);
  f.recorder->Take();
  EXPECT_EQ(f.combo->SetItemData(0, LWrapperStringable<>::CreateAsTaggable(u"S/PDIF Coax")), S_OK);
  EXPECT_EQ(f.combo->GetSelectedIndex(), 0);
  EXPECT_EQ(f.recorder->Take(), "");
  // The new text now equals item 1. The selection still stays at 0, and only the shown text
  // follows the new data.
  EXPECT_EQ(f.combo->SetItemData(0, LWrapperStringable<>::CreateAsTaggable(u"ADAT")), S_OK);
  EXPECT_EQ(f.combo->GetSelectedIndex(), 0) << "a stale twin later in the list is not chosen";
  EXPECT_EQ(f.combo->GetText(), u"ADAT");
  EXPECT_EQ(f.recorder->Take(), "");
  // With three items, index 3 is one past the end; null data is refused as well, even for a valid
  // index.
  EXPECT_EQ(f.combo->SetItemData(3, LWrapperStringable<>::CreateAsTaggable(u"x")), E_INVALIDARG);
  EXPECT_EQ(f.combo->SetItemData(1, nullptr), E_INVALIDARG);
}

TEST(ComboBoxSelection, TheInitialIndexPicksAStringTableItemSilently) {
  const struct {
    const char* param;
    int items;
    std::int32_t selected;
    // An index beyond the items, 2 of 2, selects nothing, as -1 does. A parameter that is not a
    // number counts as 0, the same as no parameter at all.
    const char* text;
  } cases[] = {{"2", 4, 2, "c"}, {"2", 2, -1, ""}, {"-1", 4, -1, ""}, {"abc", 4, 0, "a"}, {nullptr, 4, 0, "a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param != nullptr ? c.param : "none");
    testing::TableTexts::value_type::second_type entries;
    // Builds the string table entries ITEM.0 to ITEM.3 with the texts "a" to "d", so the expected
    // text follows from the index: 2 gives "c".
    for (int i = 0; i < c.items; ++i) entries.push_back({"ITEM." + std::to_string(i), std::string(1, char('a' + i))});
    const std::string params =
        c.param != nullptr ? std::string("<CreateParam ID=\"INITIAL_SELECTED_INDEX\">") + c.param + "</CreateParam>" : "";
    // The fixture adds no items of its own, so those in the list come from the string table alone.
    ComboFixture f(10, 0, params, Strings({{"Test.Plain|combo", entries}}));
    EXPECT_EQ(f.list->GetItemCount(), c.items);
    EXPECT_EQ(f.combo->GetSelectedIndex(), c.selected);
    EXPECT_EQ(testing::Narrow(f.combo->GetText()), c.text);
  }
}

TEST(ComboBoxKeys, DownAndReturnOpenEscapeClosesFromTheListToo) {
  ComboFixture f;
  f.combo->MoveFocus(1);
  // The result 1 tells that the key was not handled, while the Escape below returns S_OK because
  // it closed the list.
  EXPECT_EQ(f.combo->OnKey(LKeyParam::Create(0x21280000, 0, 0, 1)), 1) << "Ctrl+Down";
  EXPECT_FALSE(f.Open());
  f.w.input->Key(kVkDown);
  ASSERT_TRUE(f.Open());
  f.w.input->Key(kVkEscape);
  EXPECT_FALSE(f.Open()) << "Escape from the list";
  f.combo->MoveFocus(1);
  f.w.input->Key(kVkReturn);
  ASSERT_TRUE(f.Open());
  EXPECT_EQ(f.combo->OnKey(LKeyParam::Create(0x201B0000, 0, 0, 1)), S_OK);
  EXPECT_FALSE(f.Open()) << "Escape to the combo box";

  // Down in the open list, then Return, chooses.
  f.combo->MoveFocus(1);
  f.w.input->Key(kVkDown);
  // The first Down opened the list with the caret on item 0; the two that follow move it to 1 and
  // 2. The openings are checked before Return to show that moving in the open list announces no
  // selection on the combo box.
  f.w.input->Key(kVkDown);
  f.w.input->Key(kVkDown);
  EXPECT_EQ(f.recorder->Take(), "combo:DROPDOWN_OPENING combo:DROPDOWN_OPENING combo:DROPDOWN_OPENING");
  f.w.input->Key(kVkReturn);
  EXPECT_FALSE(f.Open());
  EXPECT_EQ(f.combo->GetSelectedIndex(), 2);
  EXPECT_EQ(f.recorder->Take(), "combo:SELECTION_CHANGE");
}

// Focus adds 1 and hover adds 2 while the list is closed, so both give 3. Open is 4, open and
// hovered 5, and disabled 6 whatever else holds. The checked combo box uses the same order shifted
// by 7 when something is checked: open is then 4 + 7 = 11.
TEST(ComboBoxLooks, TheSevenLooks) {
  ComboFixture f;
  f.w.Find(u"other")->MoveFocus(1);
  EXPECT_EQ(f.combo->GetActiveLookIndex(), 0);
  f.combo->MoveFocus(1);
  EXPECT_EQ(f.combo->GetActiveLookIndex(), 1) << "focus";
  f.w.input->Move(f.OnCombo());
  EXPECT_EQ(f.combo->GetActiveLookIndex(), 3) << "focus and hover";
  f.w.Find(u"other")->MoveFocus(1);
  EXPECT_EQ(f.combo->GetActiveLookIndex(), 2) << "hover";
  f.combo->ShowDropDown(true);
  EXPECT_EQ(f.combo->GetActiveLookIndex(), 5) << "open and hovered";
  f.w.input->Move(f.w.At(*f.w.Find(u"other"), 5, 5));
  EXPECT_EQ(f.combo->GetActiveLookIndex(), 4) << "open";
  f.combo->SetEnabled(false);
  EXPECT_EQ(f.combo->GetActiveLookIndex(), 6) << "disabled";
}

TEST(ComboBoxMouse, APressDragAndReleaseChoosesInOneGesture) {
  ComboFixture f;
  // A second recorder on the list itself separates what the list reports from what the combo box
  // passes on.
  RCPtr<NamedRecorder> listHeard(new NamedRecorder);
  listHeard->Listen(f.list.Get(), {kNidSelectionChange, kNidItemActivated});
  const PointT<LONG> press = f.OnCombo();
  f.w.input->Press(kMouseButtonLeft, press);
  ASSERT_TRUE(f.Open());
  // The press point handed to the list is this press's.
  EXPECT_NEAR(f.list->GetPressPoint().x, 39, 1);
  EXPECT_NEAR(f.list->GetPressPoint().y, 9, 1);
  // Steps just below the combo box first, so the pointer enters the list the way a real drag does
  // before it reaches row 1.
  f.w.input->Move({press.x, press.y + 15});
  f.w.input->Move(f.OnRow(1));
  EXPECT_EQ(f.list->GetCaretIndex(), 1) << "the row under the pointer follows";
  f.w.input->Move(f.OnRow(2));
  // Moving from row 1 to row 2 replaces the selection instead of extending it, although the button
  // is held.
  EXPECT_EQ(f.list->GetSelectedIndices().size(), 1u);
  EXPECT_EQ(f.list->GetCaretIndex(), 2);
  f.w.input->Release(kMouseButtonLeft, f.OnRow(2));
  EXPECT_FALSE(f.Open());
  EXPECT_EQ(f.combo->GetSelectedIndex(), 2);
  EXPECT_EQ(f.combo->GetText(), u"44102 Hz");
  EXPECT_EQ(f.recorder->Take(), "combo:DROPDOWN_OPENING combo:SELECTION_CHANGE");
  EXPECT_EQ(listHeard->Take(), "listBox:ITEM_ACTIVATED") << "a drop-down list announces no selection";
  EXPECT_EQ(f.w.window->root->GetCaptureControl(), nullptr);

  // Released away from the list and the combo box: closed, nothing chosen.
  f.w.input->Press(kMouseButtonLeft, press);
  ASSERT_TRUE(f.Open());
  // Row 0 is selected by the hover before the pointer leaves, so the unchanged index 2 shows that
  // hovering alone does not reach the combo box.
  f.w.input->Move(f.OnRow(0));
  f.w.input->Move({250, 150});
  f.w.input->Release(kMouseButtonLeft, {250, 150});
  EXPECT_FALSE(f.Open());
  EXPECT_EQ(f.combo->GetSelectedIndex(), 2);
  EXPECT_EQ(f.recorder->Take(), "combo:DROPDOWN_OPENING");
  EXPECT_EQ(listHeard->Take(), "");
  listHeard->UnsubscribeAll();
}

TEST(ComboBoxMouse, TheHoveredRowOfAnOpenListIsSelectedAndAClickChoosesIt) {
  ComboFixture f;
  f.w.input->Click(kMouseButtonLeft, f.OnCombo());
  ASSERT_TRUE(f.Open());
  f.w.input->Move(f.OnRow(3));
  EXPECT_EQ(f.list->GetCaretIndex(), 3);
  // The button is up here, so the list has to follow the bare pointer; in the drag above it did so
  // with the button held.
  EXPECT_EQ(f.list->GetItemControl(3)->GetStateLookIndex(), 8) << "selected and hovered";
  f.w.input->Click(kMouseButtonLeft, f.OnRow(3));
  EXPECT_FALSE(f.Open());
  EXPECT_EQ(f.combo->GetSelectedIndex(), 3);
}

// Draws the window with its overlays (the open list) into the canvas.
void DrawWindow(ListWindow& w, testing::GdiCanvas& canvas) {
  canvas.Begin(0xFF000000);
  // Drawing the main control does not paint the overlays but collects them here. They are painted
  // afterwards, so the open list lies on top of the controls it covers.
  std::vector<RCPtr<LControl>> overlays;
  canvas.Renderer().PushState();
  w.main->Draw(canvas.Renderer(), canvas.Dirty(), overlays, false);
  canvas.Renderer().PopState();
  for (const RCPtr<LControl>& control : overlays) {
    LControl* parent = control->GetParent();
    const PointT<LONG> at = parent->GetRootPosition().Round();
    const RectT<double> client = parent->GetClientRect(-1);
    // The list's rectangle is relative to its parent's content, so the origin is the parent's root
    // position plus its client offset, less its scrolling. The PopState below must match this
    // push, or the next overlay would be drawn with this one's clip.
    canvas.Renderer().PushClip({at.x + client.x - parent->GetScrollOffset().x, at.y + client.y - parent->GetScrollOffset().y, 0, 0},
                               control->GetRect(), nullptr, false);
    std::vector<RCPtr<LControl>> more;
    control->Draw(canvas.Renderer(), canvas.Dirty(), more, true);
    canvas.Renderer().PopState();
  }
  canvas.End();
}

// The canvas keeps the last picture, so the window is drawn again after each step before a pixel
// is read. 160 x 140 is large enough for the list, which starts at y 31 and is 4 * 18 + 2 = 74 px
// high.
TEST(ComboBoxPictures, OpenAndPickAnItem) {
  ComboFixture f;
  testing::GdiCanvas canvas(160, 140);
  DrawWindow(f.w, canvas);
  EXPECT_TRUE(std::filesystem::exists(canvas.WritePng("combo-closed")));
  f.w.input->Press(kMouseButtonLeft, f.OnCombo());
  f.w.input->Move(f.OnRow(1));
  DrawWindow(f.w, canvas);
  // The list is drawn under the combo box, row 1 in the selected colour.
  const PointT<LONG> row = f.OnRow(1);
  EXPECT_EQ(canvas.At(row.x + 30, row.y), 0xFF3070C0u);
  EXPECT_TRUE(std::filesystem::exists(canvas.WritePng("combo-open-row1")));
  f.w.input->Release(kMouseButtonLeft, f.OnRow(1));
  DrawWindow(f.w, canvas);
  // Reads the same pixel as before the release: the selected colour there came from the list, so
  // it must be gone once the list has closed.
  EXPECT_NE(canvas.At(row.x + 30, row.y), 0xFF3070C0u) << "closed again";
  EXPECT_TRUE(std::filesystem::exists(canvas.WritePng("combo-picked")));
  EXPECT_EQ(f.combo->GetText(), u"44101 Hz");
}

}  // namespace
}  // namespace PX
