// The panel's drop-down lists in the program's own window, opened as a user
// opens them (a click on the combo box, or the Down key while it has the
// focus): the opened list shows every row it has room for, whole and
// readable, and shows a scroll bar only where the rows do not fit. All
// three combo boxes of the skin are judged, the two hidden ones (the
// sample rate's and the power-of-two buffer sizes') opened directly.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Common/BufferSizePanel.h"
#include "Common/DriverStandardPropertiesPanel.h"
#include "Common/SampleRatePanel.h"
#include "Controls/ComboBox.h"
#include "Controls/ListBox.h"
#include "DeviceView.h"
#include "HeadlessInput.h"
#include "ObjectBase/WrapperStringable.h"
#include "support/DeviceServiceFixture.h"

namespace {

using PanelTest::Narrow;

class DropDownLists : public PanelTest::DevicePanelFixture {
 protected:
  void OpenShown() {
    Open();
    ASSERT_NE(m_panel, nullptr);
    m_app->GetMainWindow()->ShowWindow(SW_SHOW);
    m_app->GetMainWindow()->UpdateWindow();
    Win32Headless::Focus(Window(), true);
    Pump();
  }
  // The window's messages (the input), then the idle passes.
  void Pump() {
    PanelTest::ProgramProcess::PumpMessages();
    Drain();
  }
  HWND Window() const { return m_app->GetMainWindow()->GetSafeHwnd(); }
  PX::PointT<LONG> CenterOf(const PX::LControl& control) const {
    const PX::PointT<double> at = control.GetRootPosition();
    return {static_cast<LONG>(at.x + control.GetRect().width / 2), static_cast<LONG>(at.y + control.GetRect().height / 2)};
  }
};

// What an opened list shows: the rows that fit in its viewport (none may
// be cut by a bar or the border), the bars it shows, and whether every
// item that the list has room for is in a whole row with its text.
void ExpectReadable(const PX::LComboBox& combo, const std::string& what) {
  SCOPED_TRACE(what);
  PX::LListBox* list = combo.GetListBox().Get();
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(list->IsVisible(false)) << "the list did not open";
  const std::int32_t count = list->GetItemCount();
  const std::int32_t h = list->GetItemHeight();
  const PX::RectT<double> client = list->GetClientRect(-1);
  const PX::RectT<double> viewport = list->GetClientSizeRect();
  // The rows take the list's width: nothing to scroll sideways.
  EXPECT_FALSE(list->IsScrollbarUsable(0)) << "a horizontal bar over rows that fill the width";
  // Room for as many rows as the greatest height it opened with allows
  // (the skin's, or less where the window has less room).
  PX::LayoutLimitSpec minimum, maximum;
  list->GetLayout()->GetAxisLimits(1, minimum, maximum);
  ASSERT_GT(maximum.Abs, 0.0);
  const double nonClient = std::trunc(list->GetRect().height - client.height);
  const std::int32_t room = static_cast<std::int32_t>((maximum.Abs - nonClient) / h);
  ASSERT_GE(room, 1);
  const std::int32_t shown = std::min(count, room);
  EXPECT_GE(viewport.height, shown * h) << "the viewport has no room for the " << shown << " rows the list can show";
  EXPECT_EQ(list->IsScrollbarUsable(1), count > room) << count << " items, room for " << room;
  if (count <= room) {
    EXPECT_EQ(viewport.height, client.height) << "a bar takes room from rows that fit";
  }
  const double offset = list->GetScrollOffset().y;
  for (std::int32_t k = 0; k < shown; ++k) {
    const std::int32_t index = list->GetTopIndex() + k;
    PX::LListBoxItem* row = list->GetItemControl(k);
    ASSERT_NE(row, nullptr) << "no row " << k;
    const PX::RectT<double>& r = row->GetRect();
    EXPECT_EQ(r.height, h);
    EXPECT_GE(r.y - offset, 0.0) << "row " << k;
    EXPECT_LE(r.y - offset + r.height, viewport.height) << "row " << k << " is cut";
    EXPECT_GE(r.width, viewport.width) << "row " << k;
    EXPECT_EQ(Narrow(row->GetText()), Narrow(list->GetItemText(index))) << "row " << k;
  }
}

void Fill(PX::LComboBox& combo, std::int32_t count) {
  ASSERT_EQ(combo.SetItemCount(count), count);
  for (std::int32_t i = 0; i < count; ++i) {
    combo.SetItemData(i, PX::LWrapperStringable<>::CreateAsTaggable(PX::WString::Format(u"%d Hz", 44100 + i)));
  }
}

TEST_F(DropDownLists, TheClockSourceListOpenedByClickOrKeyShowsItsRowWithNoScrollBar) {
  OpenShown();
  PX::LComboBox& clocks = *m_panel->GetClockSourceComboBox();
  ASSERT_EQ(clocks.GetItemCount(), 1);
  ASSERT_EQ(Narrow(clocks.GetListBox()->GetItemText(0)), "Internal");
  const PX::PointT<LONG> at = CenterOf(clocks);
  Win32Headless::Click(Window(), at.x, at.y);
  Pump();
  ExpectReadable(clocks, "opened by a click");
  Win32Headless::Type(Window(), Keysym::Escape);
  Pump();
  ASSERT_FALSE(clocks.GetListBox()->IsVisible(false)) << "Escape leaves the list open";
  clocks.SetFocus();
  Win32Headless::Type(Window(), Keysym::Down);
  Pump();
  ExpectReadable(clocks, "opened by the Down key");
}

TEST_F(DropDownLists, EveryComboBoxsListShowsTheRowsItHasRoomForAndABarOnlyWhenTheyDoNotFit) {
  OpenShown();
  struct Combo {
    const char* what;
    PX::LComboBox* combo;
  };
  const Combo combos[] = {
      {"clock source", m_panel->GetClockSourceComboBox()},
      {"sample rate", m_panel->GetSampleRatePanel()->GetComboBox()},
      {"buffer size", m_panel->GetBufferSizePanel()->GetComboBox()},
  };
  for (const Combo& c : combos) {
    ASSERT_NE(c.combo, nullptr) << c.what;
    for (std::int32_t count : {1, 4, 6, 7, 30}) {
      Fill(*c.combo, count);
      ASSERT_EQ(c.combo->ShowDropDown(true), S_OK);
      Drain();
      ExpectReadable(*c.combo, std::string(c.what) + ", " + std::to_string(count) + " items");
      c.combo->ShowDropDown(false);
      Drain();
    }
  }
}

}  // namespace
