// The sample-rate panel made from the program's own skin (a drop-down list
// only), and from that skin with rate buttons added: the rate list, the
// reported rate, the clock source, and what the user's choices send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/SampleRatePanel.h"
#include "ControlBase/ControlNotificationIds.h"
#include "ControlBase/SkinDescriptors.h"
#include "Controls/Button.h"
#include "Controls/ComboBox.h"
#include "support/PanelControlBench.h"

namespace {

using PanelTest::ComboItems;
using PanelTest::PanelControlBench;
using PanelTest::Text;
using PanelTest::SentValues;
using PX::LSampleRatePanel;
using PX::RCPtr;
using Values = std::vector<double>;

PX::Array<double> Rates(const std::vector<double>& values) {
  PX::Array<double> rates;
  for (double v : values) rates.InsertItem(rates.GetCount(), v);
  return rates;
}

class SampleRatePanel : public ::testing::Test {
 protected:
  void Make(const std::function<void(PX::LControlDescriptor&)>& alter = {}) {
    panel = bench.Create<LSampleRatePanel>(u"panelSampleRate", alter);
    ASSERT_NE(panel, nullptr);
    panel->SetVisible(true);
    sent = SentValues::Listen(RCPtr<PX::LControl>(panel.Get()), PX::kNidSampleRateChange);
  }
  // The skin with buttons for these rates (their indexes in the panel's
  // button table) next to the list.
  void MakeWithButtons(const std::vector<std::uint32_t>& which) {
    RCPtr<PX::LControlDescriptor> main = bench.factory->FindControlDescriptor(u"mainControl");
    PX::LControlDescriptor* model = PanelTest::FindDescriptor(*main, u"buttonInc");
    ASSERT_NE(model, nullptr);
    Make([&](PX::LControlDescriptor& d) {
      double x = 0;
      for (std::uint32_t i : which) {
        RCPtr<PX::LControlDescriptor> button = model->Clone();
        button->SetName(LSampleRatePanel::kButtonNames[i]);
        RCPtr<PX::LLayoutDescriptor> layout(new PX::LLayoutDescriptor);
        PX::PlaceAt(x, 0, 16, 12)(*layout);
        button->SetLayoutDescriptor(layout);
        d.AddChild(button);
        x += 18;
      }
    });
  }
  void TearDown() override {
    sent = nullptr;
    panel = nullptr;
  }
  PX::LButton& Button(std::uint32_t i) { return *panel->GetRateButton(i); }
  std::vector<std::string>& Boxes() { return bench.window->app->messageBoxes; }

  PanelControlBench bench;
  RCPtr<LSampleRatePanel> panel;
  RCPtr<SentValues> sent;
};

constexpr std::uint32_t k44100 = 2, k48000 = 3, k96000 = 5;

TEST_F(SampleRatePanel, AListFillsTheDropDownAndSendsNothing) {
  Make();
  PX::LComboBox& combo = *panel->GetComboBox();
  const PX::Array<double> rates = Rates({44100, 48000, 88200, 96000});
  EXPECT_EQ(panel->SetSampleRateList(rates, 1, true), S_OK);
  EXPECT_EQ(ComboItems(combo), (std::vector<std::string>{"44100", "48000", "88200", "96000"}));
  EXPECT_EQ(combo.GetSelectedIndex(), 1);
  EXPECT_EQ(Text(combo), "48000");
  EXPECT_TRUE(combo.IsEnabled(false));
  EXPECT_EQ(panel->GetSampleRate(), 48000.0);
  // The same list and index again: nothing changes.
  EXPECT_EQ(panel->SetSampleRateList(rates, 1, true), S_FALSE);
  EXPECT_EQ(combo.GetSelectedIndex(), 1);
  // A new selection, with the choice locked. Until the clock source is
  // known the list keeps showing the rate the device runs at; the internal
  // clock then shows the listed selection.
  EXPECT_EQ(panel->SetSampleRateList(rates, 2, false), S_OK);
  EXPECT_EQ(Text(combo), "48000");
  EXPECT_FALSE(combo.IsEnabled(false));
  panel->SetExternalClock(false);
  EXPECT_EQ(Text(combo), "88200");
  EXPECT_EQ(combo.GetSelectedIndex(), 2);
  EXPECT_TRUE(sent->Take().empty());
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(SampleRatePanel, RefusesAnEmptyListAndIndexesOutsideIt) {
  Make();
  ASSERT_EQ(panel->SetSampleRateList(Rates({44100, 48000}), 1, true), S_OK);
  const struct {
    const char* what;
    std::vector<double> rates;
    std::int32_t index;
  } cases[] = {{"empty", {}, 0}, {"index at the end", {44100, 96000}, 2}, {"negative index", {44100, 96000}, -1},
               {"far negative", {44100}, INT32_MIN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(panel->SetSampleRateList(Rates(c.rates), c.index, true), E_INVALIDARG);
    EXPECT_EQ(panel->GetRates().GetCount(), 2u);
    EXPECT_EQ(panel->GetSelectedIndex(), 1);
    EXPECT_EQ(Text(*panel->GetComboBox()), "48000");
  }
  EXPECT_TRUE(sent->Take().empty());
}

TEST_F(SampleRatePanel, TheUsersChoiceSendsItsRateOnce) {
  Make();
  ASSERT_EQ(panel->SetSampleRateList(Rates({44100, 48000, 88200, 96000}), 1, true), S_OK);
  // What the list does when the user picks "96000".
  panel->GetComboBox()->SetSelectedIndex(3);
  EXPECT_EQ(sent->Take(), Values{96000.0});
  // The device's answer written back sends nothing.
  panel->SetExternalClock(true);
  EXPECT_EQ(panel->SetSampleRate(96000), S_OK);
  EXPECT_TRUE(sent->Take().empty());
}

TEST_F(SampleRatePanel, TheShownRateFollowsTheDeviceOnEitherClock) {
  Make();
  PX::LComboBox& combo = *panel->GetComboBox();
  ASSERT_EQ(panel->SetSampleRateList(Rates({44100, 48000, 88200, 96000}), 1, true), S_OK);
  panel->SetExternalClock(true);
  EXPECT_TRUE(panel->FollowsReportedRate());
  EXPECT_EQ(panel->SetSampleRate(88200), S_OK);
  EXPECT_EQ(combo.GetSelectedIndex(), 2);
  EXPECT_EQ(Text(combo), "88200");
  // A rate that is not listed clears the selection.
  EXPECT_EQ(panel->SetSampleRate(32000), S_OK);
  EXPECT_EQ(combo.GetSelectedIndex(), -1);
  // The internal clock shows the listed selection again.
  panel->SetExternalClock(false);
  EXPECT_FALSE(panel->FollowsReportedRate());
  EXPECT_EQ(panel->GetSampleRate(), 48000.0);
  EXPECT_EQ(Text(combo), "48000");
  // A rate the device reports on its internal clock is shown as well.
  EXPECT_EQ(panel->SetSampleRate(96000), S_OK);
  EXPECT_EQ(Text(combo), "96000");
  EXPECT_EQ(combo.GetSelectedIndex(), 3);
  EXPECT_EQ(panel->GetSampleRate(), 96000.0);
  EXPECT_TRUE(sent->Take().empty());
}

// The user picks a rate, the device refuses it and reports the rate it
// kept: the drop-down and the buttons show the kept rate, and the refused
// one can be picked again.
TEST_F(SampleRatePanel, ARefusedRateGivesWayToTheKeptOneAndCanBePickedAgain) {
  MakeWithButtons({k44100, k48000, k96000});
  PX::LComboBox& combo = *panel->GetComboBox();
  ASSERT_EQ(panel->SetSampleRateList(Rates({44100, 48000, 96000}), 1, true), S_OK);
  panel->SetExternalClock(false);
  ASSERT_EQ(panel->SetSampleRate(48000), S_OK);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    combo.SetSelectedIndex(2);
    Button(k96000).SetValue(1.0);  // the click's own switch
    EXPECT_EQ(sent->Take(), (Values{96000.0}));
    // Refused: the device's word is the rate it kept; its list is unchanged.
    EXPECT_EQ(panel->SetSampleRate(48000), S_OK);
    EXPECT_EQ(panel->SetSampleRateList(Rates({44100, 48000, 96000}), 1, true), S_FALSE);
    EXPECT_EQ(Text(combo), "48000");
    EXPECT_EQ(combo.GetSelectedIndex(), 1);
    EXPECT_TRUE(Button(k48000).IsOn());
    EXPECT_FALSE(Button(k96000).IsOn());
    EXPECT_TRUE(sent->Take().empty());
  }
}

TEST_F(SampleRatePanel, WithoutListOrButtonsThereIsNothingToChooseWith) {
  Make([](PX::LControlDescriptor& d) { ASSERT_TRUE(PanelTest::RemoveDescriptorChild(d, u"comboBoxSampleRate")); });
  EXPECT_EQ(panel->SetSampleRate(44100), E_NOTIMPL);
  EXPECT_EQ(panel->GetSampleRate(), 44100.0);
  EXPECT_EQ(panel->SetSampleRateList(Rates({44100}), 0, true), E_NOTIMPL);
  EXPECT_EQ(panel->SetSampleRateList(Rates({44100}), -1, true), E_INVALIDARG);
}

TEST_F(SampleRatePanel, RateButtonsFollowTheListAndAnUnknownRateIsReported) {
  MakeWithButtons({k44100, k48000, k96000});
  ASSERT_NE(panel->GetRateButton(k96000), nullptr);
  EXPECT_TRUE(Button(k44100).isRadio);
  EXPECT_EQ(panel->SetSampleRateList(Rates({44100, 48000, 32000}), 0, true), S_OK);
  const std::string box =
      "The Sample Rate 32000.000000 is not supported by this control panel, but the driver reports that it is "
      "available.  Please download and install the latest driver package for your device.|Corvane DJ Tessaro Control "
      "Panel Error|16";
  EXPECT_EQ(Boxes(), std::vector<std::string>{box});
  EXPECT_TRUE(Button(k44100).IsEnabled(false));
  EXPECT_TRUE(Button(k44100).IsOn());
  EXPECT_TRUE(Button(k48000).IsEnabled(false));
  EXPECT_FALSE(Button(k48000).IsOn());
  EXPECT_FALSE(Button(k96000).IsEnabled(false));
  // Locked: only the selected rate's button, and it alone on.
  EXPECT_EQ(panel->SetSampleRateList(Rates({44100, 48000, 32000}), 1, false), S_OK);
  EXPECT_FALSE(Button(k44100).IsEnabled(false));
  EXPECT_FALSE(Button(k44100).IsOn());
  EXPECT_TRUE(Button(k48000).IsEnabled(false));
  EXPECT_TRUE(Button(k48000).IsOn());
  EXPECT_EQ(Boxes().size(), 2u);
  // With buttons the shown rate never follows the device.
  panel->SetExternalClock(true);
  EXPECT_FALSE(panel->FollowsReportedRate());
  EXPECT_TRUE(sent->Take().empty());
  // A click on a rate button sends its rate.
  Button(k96000).Notify(PX::LNotification::Create(PX::kNidLeftClick));
  Button(k44100).Notify(PX::LNotification::Create(PX::kNidLeftClick));
  EXPECT_EQ(sent->Take(), (Values{96000.0, 44100.0}));
}

}  // namespace
