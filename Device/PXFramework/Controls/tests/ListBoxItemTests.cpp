// The list box row: its look for each state, and where its mouse capture
// goes.
#include <gtest/gtest.h>

#include <string>

#include "ListTestSupport.h"
#include "SkinTestSupport.h"

namespace PX {
namespace {

using testing::ListWindow;
using testing::Skin;

// The tests place a single row in a window without a list box around it, so that its state can be
// set directly. Each case sets text, selection, alternation and blankness, then brings the pointer
// into place, disables the row if asked, and compares the look the row chose. The other tests
// check, on the same row, where capture and focus go and when the tooltip appears.
constexpr const char* kOverlayButton =
    R"(<SubControl Class="Framework.OverlayButton" Name="row" XPositionAbs="10" YPositionAbs="150" XSizeAbs="60"
                   YSizeAbs="20"><Skin Name="row" LookList="rowLooks"/></SubControl>)";

// Captured and dragging are kept apart: a press alone still shows the normal row, and only a move
// after it shows the pressed one.
enum class Pointer { kAway, kOver, kPressedStill, kPressedDragging, kPressedDraggedOff };

TEST(ListBoxItem, TheLookFollowsTheRowsState) {
  const struct {
    bool selected, alternate, enabled, blank;
    Pointer pointer;
    // The look is a sum: 0 normal, 1 hovered or 2 pressed, plus 3 for an alternate row, plus 7 for
    // a selected one. Selected, alternate and dragging make 7 + 3 + 2 = 12. Disabled is 6, with
    // selection 13, whether alternate or not. A blank row shows 13 whatever else is set.
    std::int32_t look;
  } cases[] = {
      {false, false, true, false, Pointer::kAway, 0},
      {false, true, true, false, Pointer::kAway, 3},
      {true, false, true, false, Pointer::kAway, 7},
      {true, true, true, false, Pointer::kAway, 10},
      {false, false, true, false, Pointer::kOver, 1},
      {true, true, true, false, Pointer::kOver, 11},
      // Captured without a drag: the normal row.
      {false, false, true, false, Pointer::kPressedStill, 0},
      {true, false, true, false, Pointer::kPressedStill, 7},
      {false, false, true, false, Pointer::kPressedDragging, 2},
      {true, true, true, false, Pointer::kPressedDragging, 12},
      {false, true, true, false, Pointer::kPressedDragging, 5},
      // Pressed but no longer over it: the hovered row.
      {false, false, true, false, Pointer::kPressedDraggedOff, 1},
      {true, false, true, false, Pointer::kPressedDraggedOff, 8},
      {false, true, false, false, Pointer::kOver, 6},
      {true, false, false, false, Pointer::kAway, 13},
      {false, false, true, true, Pointer::kAway, 13},
      {true, true, true, true, Pointer::kPressedDragging, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "selected " << c.selected << " alternate " << c.alternate << " enabled "
                                      << c.enabled << " blank " << c.blank << " pointer " << static_cast<int>(c.pointer));
    ListWindow w(Skin(kOverlayButton));
    RCPtr<LListBoxItem> row = w.Get<LListBoxItem>(u"row");
    ASSERT_NE(row, nullptr);
    row->SetText(u"text");
    row->SetValue(c.selected ? 1.0 : 0.0);
    row->SetAlternate(c.alternate);
    row->SetBlank(c.blank);
    const PointT<LONG> inside = w.At(*row, 10, 10);
    switch (c.pointer) {
      case Pointer::kAway: break;
      case Pointer::kOver: w.input->Move(inside); break;
      case Pointer::kPressedStill: w.input->Press(kMouseButtonLeft, inside); break;
      case Pointer::kPressedDragging:
        w.input->Press(kMouseButtonLeft, inside);
        // Three pixels to the side begin the drag while the pointer stays on the row.
        w.input->Move({inside.x + 3, inside.y});
        break;
      case Pointer::kPressedDraggedOff:
        w.input->Press(kMouseButtonLeft, inside);
        // 60 pixels down leaves the row, which is 20 high, while it still holds the capture.
        w.input->Move({inside.x, inside.y + 60});
        break;
    }
    // Comes after the pointer, so a hovered row is disabled under the pointer and must drop its
    // hovered look.
    row->SetEnabled(c.enabled);
    EXPECT_EQ(row->GetStateLookIndex(), c.look);
    EXPECT_EQ(row->GetActiveLookIndex(), c.look);
    if (c.blank) {
      // The text set above is withheld while the row is blank.
      EXPECT_EQ(row->GetText(), u"");
    }
    // Gives back the capture before the window goes, in the cases that pressed the button.
    if (c.pointer != Pointer::kAway && c.pointer != Pointer::kOver) w.input->Release(kMouseButtonLeft, inside);
  }
}

TEST(ListBoxItem, AFreeStandingRowKeepsItsCaptureAndTakesNoFocus) {
  ListWindow w(Skin(kOverlayButton));
  RCPtr<LListBoxItem> row = w.Get<LListBoxItem>(u"row");
  EXPECT_TRUE(row->IsNotFocusable());
  w.input->Press(kMouseButtonLeft, w.At(*row, 10, 10));
  // Asked between press and release, as the capture lasts only that long. With no list around it,
  // the row holds the capture itself.
  EXPECT_EQ(w.window->root->GetCaptureControl(), row);
  w.input->Release(kMouseButtonLeft, w.At(*row, 10, 10));
  EXPECT_NE(w.window->root->GetFocusControl(), row);
}

TEST(ListBoxItem, TheTooltipIsTheWholeTextWhenItIsClipped) {
  ListWindow w(Skin(kOverlayButton));
  RCPtr<LListBoxItem> row = w.Get<LListBoxItem>(u"row");
  WString tip;
  // Five characters take 30 of the 56 pixels, so there is no tooltip; the longer text below has 29
  // and needs 174.
  row->SetText(u"short");
  row->GetToolTipText(tip);
  EXPECT_EQ(tip, u"");
  // 6 pixels a character; the text area is 56 wide.
  row->SetText(u"a text far wider than the row");
  row->GetToolTipText(tip);
  EXPECT_EQ(tip, u"a text far wider than the row");
}

}  // namespace
}  // namespace PX
