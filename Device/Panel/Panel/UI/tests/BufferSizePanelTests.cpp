// The buffer-size panel made from the program's own skin, in a test window
// with a manual clock: its series arithmetic, its ranges, which controls it
// shows, and what it sends for the owner's values and the user's choices.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/BufferSizePanel.h"
#include "Controls/Button.h"
#include "Controls/ComboBox.h"
#include "Controls/Label.h"
#include "Controls/Slider.h"
#include "Controls/StandardControlIds.h"
#include "support/PanelControlBench.h"

namespace {

using PanelTest::ComboItems;
using PanelTest::PanelControlBench;
using PanelTest::Text;
using PanelTest::SentValues;
using PX::LBufferSizePanel;
using PX::RCPtr;
using PX::Variant;

// The parameters are 64 bits wide so that a case can write 0xFFFFFFFF as it stands. The cast keeps
// the low 32 bits, so 0xFFFFFFFF travels as -1 and 0x80000000 as the smallest int32, and the panel
// is expected to read minimum and maximum back as unsigned. The record order is minimum, maximum,
// step, where a step of -1 asks for doubling.
Variant Range(std::int64_t min, std::int64_t max, std::int64_t step) {
  Variant items[3];
  items[0].SetInt32(static_cast<std::int32_t>(min));
  items[1].SetInt32(static_cast<std::int32_t>(max));
  items[2].SetInt32(static_cast<std::int32_t>(step));
  Variant list;
  list.SetPackedList(items, 3);
  return list;
}

// Unlike Range, this packs as many records as it is given, so a list of the wrong length can be
// built.
Variant List(const std::vector<std::int32_t>& values) {
  std::vector<Variant> items(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) items[i].SetInt32(values[i]);
  Variant list;
  list.SetPackedList(items.data(), static_cast<std::uint32_t>(items.size()));
  return list;
}

// A fatal assertion in SetUp makes gtest skip the test body, so the tests use the panel and its
// slider without checking them again.
class BufferSizePanel : public ::testing::Test {
 protected:
  void SetUp() override {
    panel = bench.Create<LBufferSizePanel>(u"panelBufferSize");
    ASSERT_NE(panel, nullptr);
    ASSERT_NE(panel->GetSlider(), nullptr);
    // Listening starts once the panel exists, so Take returns what was sent after creation. Many
    // tests rely on this when they expect an empty result.
    sent = SentValues::Listen(RCPtr<PX::LControl>(panel.Get()), PX::kNidBufferSizeChange);
  }
  // The listener goes before the panel it listens to, and both go while the bench is still alive.
  void TearDown() override {
    sent = nullptr;
    panel = nullptr;
  }
  // This reads the label's text whether or not the label is visible. After creation the label is
  // hidden and still reads "0".
  std::string Shown() const { return Text(*panel->GetValueLabel()); }

  // Declared first, so it is destroyed last, after the two references below.
  PanelControlBench bench;
  RCPtr<LBufferSizePanel> panel;
  RCPtr<SentValues> sent;
};

using Values = std::vector<double>;

// ---- The series ----

TEST_F(BufferSizePanel, IndexAndSizeMapBothWaysAcrossRanges) {
  // Two rules are pinned here. An index outside the series is clamped to its ends, and a size
  // between two entries maps to the larger one: with 64 to 4096 doubling, 300 gives index 3 (512)
  // and 513 gives index 4 (1024).
  struct Case {
    std::int64_t min, max, step;
    std::uint32_t count;
    std::vector<std::pair<std::int32_t, std::uint32_t>> indexToSize;
    std::vector<std::pair<std::uint32_t, std::int32_t>> sizeToIndex;  // below, on, between, above
  };
  // A linear count is (max - min) / step + 1: 32 to 2048 by 32 gives 2016 / 32 + 1 = 64. Doubling
  // ends with the maximum even when that is no power of two times the minimum: 64 to 1000 gives
  // 64, 128, 256, 512, 1000, so 5. From 3, index 30 is 3 * 2^30 = 3221225472, and the next
  // doubling passes 2^32, so index 31 is the maximum.
  const std::vector<Case> cases = {
      {64, 4096, -1, 7, {{-1, 64}, {0, 64}, {3, 512}, {6, 4096}, {7, 4096}, {1000, 4096}},
       {{0, 0}, {64, 0}, {300, 3}, {512, 3}, {513, 4}, {4096, 6}, {5000, 6}}},
      {64, 1000, -1, 5, {{3, 512}, {4, 1000}, {5, 1000}}, {{600, 4}, {1000, 4}, {1001, 4}, {65, 1}}},
      {32, 2048, 32, 64, {{0, 32}, {1, 64}, {62, 2016}, {63, 2048}, {64, 2048}}, {{10, 0}, {33, 1}, {2048, 63}, {9999, 63}}},
      {64, 4096, 32, 127, {{1, 96}, {125, 4064}, {126, 4096}}, {{100, 2}, {96, 1}, {4095, 126}, {1, 0}}},
      {64, 4000, 32, 124, {{122, 3968}, {123, 4000}}, {{3969, 123}, {3968, 122}}},
      // Minimum equal to maximum: one size.
      {512, 512, -1, 1, {{3, 512}}, {{100000, 0}}},
      {512, 512, 32, 1, {{0, 512}, {5, 512}}, {{0, 0}, {512, 0}, {9999, 0}}},
      // Near 2^32: the doubling would wrap on 32 bits.
      {3, 0xFFFFFFFF, -1, 32, {{30, 3221225472u}, {31, 0xFFFFFFFF}}, {{3221225473u, 31}, {0xFFFFFFFE, 31}}},
      {0x80000000, 0xFFFFFFFF, 0x7FFFFFFF, 2, {{1, 0xFFFFFFFF}, {2, 0xFFFFFFFF}}, {{0x80000001, 1}, {0xFFFFFFFF, 1}}},
      // 2^31 sizes: counted, not walked; the count stops at the largest
      // int32 index and the last index stands for the maximum.
      {1, 0x80000000, 1, LBufferSizePanel::kMaxSizeCount, {{1000, 1001}, {0x7FFFFFFD, 0x7FFFFFFE}, {0x7FFFFFFE, 0x80000000}},
       {{1001, 1000}, {0x7FFFFFFE, 0x7FFFFFFD}, {0x80000000, 0x7FFFFFFE}}},
      {0, 0xFFFFFFFF, 1, LBufferSizePanel::kMaxSizeCount, {{0x7FFFFFFE, 0xFFFFFFFF}}, {{5, 5}, {0xFFFFFFF0, 0x7FFFFFFE}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + ", " + std::to_string(c.max) + ", " + std::to_string(c.step));
    const auto start = std::chrono::steady_clock::now();
    // S_OK means the range changed, so two neighbouring cases must not be the same range. The two
    // 512 to 512 cases differ in their step, and that counts as a change.
    ASSERT_EQ(panel->SetRange(Range(c.min, c.max, c.step)), S_OK);
    EXPECT_EQ(panel->GetSizeCount(), c.count);
    for (const auto& [index, size] : c.indexToSize) EXPECT_EQ(panel->IndexToSize(index), size) << "index " << index;
    for (const auto& [size, index] : c.sizeToIndex) EXPECT_EQ(panel->SizeToIndex(size), index) << "size " << size;
    // No walk along the series: a whole range costs next to nothing.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  // Changing the range sends nothing, though the shown size may move with it.
  EXPECT_TRUE(sent->Take().empty());
}

// ---- Ranges ----

TEST_F(BufferSizePanel, RefusesRangesThatAreNotValidAndKeepsTheOldOne) {
  // A valid linear range is set first, so that a refused one that was partly applied would show up
  // in the mode, the limits or the step.
  ASSERT_EQ(panel->SetRange(Range(64, 4096, 32)), S_OK);
  Variant number;
  number.SetInt32(64);
  // The negative minimum is refused because -64 read unsigned is 4294967232, far above 4096.
  const std::vector<std::pair<const char*, Variant>> bad = {
      {"not a list", number},
      {"empty value", Variant()},
      {"two records", List({64, 4096})},
      {"four records", List({64, 4096, 32, 1})},
      {"step -2", Range(64, 4096, -2)},
      {"minimum above maximum", Range(4096, 64, 32)},
      {"negative minimum (read unsigned)", Range(-64, 4096, 32)},
      {"step 0 never reaches the maximum", Range(64, 4096, 0)},
      {"powers of two from 0", Range(0, 4096, -1)},
  };
  for (const auto& [what, value] : bad) {
    SCOPED_TRACE(what);
    EXPECT_EQ(panel->SetRange(value), E_INVALIDARG);
    EXPECT_TRUE(panel->IsLinearMode());
    EXPECT_EQ(panel->GetMinSize(), 64u);
    EXPECT_EQ(panel->GetMaxSize(), 4096u);
    EXPECT_EQ(panel->GetStep(), 32u);
  }
  // A step of 0 or powers of two from 0 are fine when there is one size.
  EXPECT_EQ(panel->SetRange(Range(0, 0, 0)), S_OK);
  EXPECT_EQ(panel->GetSizeCount(), 1u);
  EXPECT_FALSE(panel->IsLinearMode());
  // With equal limits, steps 0 and -1 count as the same range, hence S_FALSE rather than S_OK.
  EXPECT_EQ(panel->SetRange(Range(0, 0, -1)), S_FALSE);
}

TEST_F(BufferSizePanel, TheSameRangeIsNoChangeAndANewOneKeepsTheShownSize) {
  ASSERT_EQ(panel->SetRange(Range(64, 4096, -1)), S_OK);
  ASSERT_EQ(panel->SetBufferSize(512), S_OK);
  // An unchanged range must leave both the current index and the list's selection alone.
  EXPECT_EQ(panel->SetRange(Range(64, 4096, -1)), S_FALSE);
  EXPECT_EQ(panel->GetCurrentIndex(), 3);
  EXPECT_EQ(panel->GetComboBox()->GetSelectedIndex(), 3);
  // The size stays where the new series has it.
  ASSERT_EQ(panel->SetRange(Range(32, 2048, 32)), S_OK);
  // What is kept is the size, not the index: 512 was index 3 when doubling from 64, and is index
  // 15 here because 32 + 15 * 32 = 512.
  EXPECT_EQ(panel->GetCurrentIndex(), 15);
  EXPECT_EQ(Shown(), "512");
  EXPECT_EQ(panel->SetRange(Range(32, 2048, 32)), S_FALSE);
  // A series without that size shows the next larger one.
  ASSERT_EQ(panel->SetRange(Range(100, 2048, 100)), S_OK);
  // Index 4 is 500, too small for 512, so index 5 is taken.
  EXPECT_EQ(Shown(), "600");
  // One smaller than the size: its maximum.
  ASSERT_EQ(panel->SetRange(Range(32, 256, 32)), S_OK);
  EXPECT_EQ(Shown(), "256");
  EXPECT_TRUE(sent->Take().empty());
}

// ---- The controls of each mode ----

TEST_F(BufferSizePanel, EachModeShowsItsOwnControls) {
  struct Expect {
    bool combo, slider, buttons, value, labelBufferSize, labelPow2;
  };
  // The two buttons share one flag, since they appear and disappear together.
  auto check = [&](const Expect& e) {
    EXPECT_EQ(panel->GetComboBox()->IsVisible(false), e.combo);
    EXPECT_EQ(panel->GetSlider()->IsVisible(false), e.slider);
    EXPECT_EQ(panel->GetIncrementButton()->IsVisible(false), e.buttons);
    EXPECT_EQ(panel->GetDecrementButton()->IsVisible(false), e.buttons);
    EXPECT_EQ(panel->GetValueLabel()->IsVisible(false), e.value);
    EXPECT_EQ(panel->FindChild(u"labelBufferSize")->IsVisible(false), e.labelBufferSize);
    EXPECT_EQ(panel->FindChild(u"labelBufferSizePow2")->IsVisible(false), e.labelPow2);
  };
  // The captions go against what their names suggest: labelBufferSize accompanies the list, and
  // labelBufferSizePow2 is the one visible in linear mode. Both carry the same text, so visibility
  // is what tells them apart.
  const Expect powersOfTwo{true, false, false, false, true, false};
  const Expect linear{false, true, true, true, false, true};
  {
    SCOPED_TRACE("empty, after creation");
    check(powersOfTwo);
    // Before any range is set the panel behaves as a range from 0 to 0, a series with the single
    // size 0.
    EXPECT_EQ(ComboItems(*panel->GetComboBox()), std::vector<std::string>{"0"});
  }
  {
    SCOPED_TRACE("powers of two");
    ASSERT_EQ(panel->SetRange(Range(64, 4096, -1)), S_OK);
    check(powersOfTwo);
    EXPECT_EQ(ComboItems(*panel->GetComboBox()),
              (std::vector<std::string>{"64", "128", "256", "512", "1024", "2048", "4096"}));
  }
  {
    SCOPED_TRACE("linear");
    ASSERT_EQ(panel->SetRange(Range(32, 2048, 32)), S_OK);
    check(linear);
    // The slider works on indexes, not sizes: its normalized 0 to 1 covers index 0 to 63. The page
    // step divides by the 64 sizes, not by the 63 steps between them.
    EXPECT_DOUBLE_EQ(panel->GetSlider()->NormalizedToValue(1.0), 63.0);
    EXPECT_DOUBLE_EQ(panel->GetSlider()->pageStep, 1.0 / 64);
    // A layout pass keeps them so.
    panel->OnLayout();
    check(linear);
  }
  {
    SCOPED_TRACE("one size falls back to the list");
    ASSERT_EQ(panel->SetRange(Range(256, 256, 32)), S_OK);
    // The step of 32 would ask for linear mode, but a single size leaves nothing to slide over.
    check(powersOfTwo);
  }
  {
    SCOPED_TRACE("capped powers of two name the uncapped size");
    ASSERT_EQ(panel->SetRange(Range(64, 1000, -1)), S_OK);
    // The item text and the size differ at the end: the last item reads 1024, while IndexToSize
    // gives 1000 for the same index.
    EXPECT_EQ(ComboItems(*panel->GetComboBox()), (std::vector<std::string>{"64", "128", "256", "512", "1024"}));
    ASSERT_EQ(panel->SetRange(Range(3, 0xFFFFFFFF, -1)), S_OK);
    // This is 3 * 2^31, which does not fit 32 bits, so the item text has to be worked out in a
    // wider type than the sizes.
    EXPECT_EQ(ComboItems(*panel->GetComboBox()).back(), "6442450944");
  }
}

TEST_F(BufferSizePanel, TheSkinGivesTheChildrenTheirSizesAndCaptions) {
  struct Expect {
    const char16_t* name;
    double width, height;
  };
  PX::LSlider& slider = *panel->GetSlider();
  const std::vector<std::pair<PX::LControl*, Expect>> sizes = {
      {&slider, {u"slider", 100, 12}},
      {slider.FindChild(u"thumbStart"), {u"thumbStart", 13, 12}},
      {slider.FindChild(u"thumbEnd"), {u"thumbEnd", 13, 12}},
      {panel->GetComboBox(), {u"comboBoxBuffer", 74, 20}},
  };
  for (const auto& [control, e] : sizes) {
    SCOPED_TRACE(PX::WString(e.name).ToUTF8().GetData());
    // FindChild may have returned null for a thumb, so this must come before the rectangle is
    // read.
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->GetRect().width, e.width);
    EXPECT_EQ(control->GetRect().height, e.height);
  }
  EXPECT_EQ(Text(*panel->FindChild(u"labelBufferSize")), "Preferred Buffer Size");
  EXPECT_EQ(Text(*panel->FindChild(u"labelBufferSizePow2")), "Preferred Buffer Size");
  // The skin's "4096" is replaced at once by the empty range's size.
  EXPECT_EQ(Shown(), "0");
}

// ---- The owner's size and the user's choices ----

TEST_F(BufferSizePanel, TheOwnersSizeMovesTheControlsSilently) {
  ASSERT_EQ(panel->SetRange(Range(64, 4096, -1)), S_OK);
  EXPECT_EQ(panel->SetBufferSize(512), S_OK);
  EXPECT_EQ(panel->GetComboBox()->GetSelectedIndex(), 3);
  EXPECT_EQ(Text(*panel->GetComboBox()), "512");
  // The 1 is S_FALSE: 300 rounds up to 512, which is already current.
  EXPECT_EQ(panel->SetBufferSize(300), 1);  // the same index: 512
  ASSERT_EQ(panel->SetRange(Range(32, 2048, 32)), S_OK);
  EXPECT_EQ(panel->SetBufferSize(1024), S_OK);
  EXPECT_EQ(Shown(), "1024");
  // 1024 is index (1024 - 32) / 32 = 31, and the last index, 63, stands for 1.0.
  EXPECT_DOUBLE_EQ(panel->GetSlider()->GetValue(), 31.0 / 63);
  EXPECT_TRUE(sent->Take().empty());
}

TEST_F(BufferSizePanel, AChoiceFromTheListSendsItsSizeOnce) {
  ASSERT_EQ(panel->SetRange(Range(64, 4096, -1)), S_OK);
  panel->SetBufferSize(512);
  // What the list does when the user picks an item.
  panel->GetComboBox()->SetSelectedIndex(4);
  // Selecting in the list sends, whereas SetBufferSize moves the same selection without sending.
  EXPECT_EQ(sent->Take(), Values{1024});
  EXPECT_EQ(panel->GetCurrentIndex(), 4);
  // The capped range: the last item reads 1024 and sends the maximum.
  ASSERT_EQ(panel->SetRange(Range(64, 1000, -1)), S_OK);
  // The new range has already moved the selection to index 4, since 1024 is above its maximum of
  // 1000. Moving to index 1 first makes the later pick of index 4 a real change, and the 128 it
  // sends is thrown away.
  panel->GetComboBox()->SetSelectedIndex(1);
  sent->Take();
  panel->GetComboBox()->SetSelectedIndex(4);
  EXPECT_EQ(sent->Take(), Values{1000});
}

TEST_F(BufferSizePanel, ASliderDragSendsOnceAtTheRelease) {
  ASSERT_EQ(panel->SetRange(Range(32, 2048, 32)), S_OK);
  // Starting at the minimum puts the thumb at index 0, so the whole track lies ahead of the drag.
  panel->SetBufferSize(32);
  bench.Tick(10);
  PX::LSlider& slider = *panel->GetSlider();
  ASSERT_NE(slider.GetThumb(), nullptr);
  const PX::PointT<LONG> from = bench.CenterOf(*slider.GetThumb());
  const PX::PointT<double> origin = slider.GetRootPosition();
  // The target is 10 pixels past the right edge. The loop moves by 10, so its last position may
  // fall short of this but is still beyond the edge, where the value is held at 2048.
  const LONG end = static_cast<LONG>(origin.x + slider.GetRect().width + 10);
  bench.input->Press(PX::kMouseButtonLeft, from);
  std::vector<std::string> shown;
  for (LONG x = from.x + 10; x <= end; x += 10) {
    bench.input->Move({x, from.y});
    bench.Tick(10);
    shown.push_back(Shown());
  }
  // The pointer has left the slider by now, yet the drag goes on. The label has followed each move
  // while nothing was sent.
  EXPECT_TRUE(slider.IsDragging());
  EXPECT_TRUE(sent->Take().empty());
  EXPECT_NE(shown.front(), "32");
  EXPECT_EQ(shown.back(), "2048");
  bench.input->Release(PX::kMouseButtonLeft, {end, from.y});
  bench.Tick(10);
  EXPECT_EQ(sent->Take(), Values{2048});
  EXPECT_EQ(panel->GetCurrentIndex(), 63);
  // A drag that ends where it began sends that size once again.
  const PX::PointT<LONG> at = bench.CenterOf(*slider.GetThumb());
  // The size is 2048 before and after this drag, so the release sends without comparing it with
  // the size at the start. The buttons differ: at the end of the series they send nothing.
  bench.input->Press(PX::kMouseButtonLeft, at);
  bench.input->Move({at.x - 20, at.y});
  bench.Tick(10);
  bench.input->Move(at);
  bench.input->Release(PX::kMouseButtonLeft, at);
  bench.Tick(10);
  EXPECT_EQ(sent->Take(), Values{2048});
}

TEST_F(BufferSizePanel, HeldButtonsRepeatAfterTheDelayAndThenEveryInterval) {
  ASSERT_EQ(panel->SetRange(Range(32, 2048, 32)), S_OK);
  panel->SetBufferSize(64);
  bench.Tick(10);
  const PX::PointT<LONG> inc = bench.CenterOf(*panel->GetIncrementButton());
  std::vector<std::pair<std::uint32_t, double>> timeline;  // ms after the press, size sent
  bench.input->Press(PX::kMouseButtonLeft, inc);
  // Taken before the clock moves, so the entry at 0 proves that the press itself acts, without
  // waiting for a tick or the release.
  for (const double v : sent->Take()) timeline.push_back({0, v});
  for (std::uint32_t t = 10; t <= 1000; t += 10) {
    bench.Tick(10);
    for (const double v : sent->Take()) timeline.push_back({t, v});
  }
  bench.input->Release(PX::kMouseButtonLeft, inc);
  // 600 ms is longer than both the first delay and the interval, so a repeat that outlived the
  // release would be caught and listed under 9999.
  for (std::uint32_t t = 0; t < 600; t += 10) bench.Tick(10);
  for (const double v : sent->Take()) timeline.push_back({9999, v});
  // The press steps from 64 to 96, the first repeat comes after 300 ms and the others 250 ms
  // apart. The next would fall at 1050 ms, after the loop has ended.
  const std::vector<std::pair<std::uint32_t, double>> expected = {{0, 96}, {300, 128}, {550, 160}, {800, 192}};
  EXPECT_EQ(timeline, expected);
  EXPECT_EQ(Shown(), "192");

  // Down to index 0, where the decrement does nothing.
  panel->SetBufferSize(64);
  const PX::PointT<LONG> dec = bench.CenterOf(*panel->GetDecrementButton());
  // A click is released before the 300 ms delay runs out, so it gives one step.
  bench.input->Click(PX::kMouseButtonLeft, dec);
  bench.Tick(10);
  EXPECT_EQ(sent->Take(), Values{32});
  bench.input->Click(PX::kMouseButtonLeft, dec);
  bench.Tick(10);
  EXPECT_TRUE(sent->Take().empty());
  EXPECT_EQ(panel->GetCurrentIndex(), 0);
  EXPECT_EQ(Shown(), "32");
  // At the last index the increment stays there.
  panel->SetBufferSize(2048);
  // The point taken earlier still holds, because the range has not changed and the buttons have
  // stayed where they were.
  bench.input->Click(PX::kMouseButtonLeft, inc);
  bench.Tick(10);
  EXPECT_TRUE(sent->Take().empty());
  EXPECT_EQ(panel->GetCurrentIndex(), 63);
}

TEST_F(BufferSizePanel, ButtonsDoNothingInPowersOfTwoMode) {
  ASSERT_EQ(panel->SetRange(Range(64, 4096, -1)), S_OK);
  panel->SetBufferSize(512);
  // The buttons are hidden in this mode and cannot be clicked, so the repeat notification is
  // raised on them directly. Index 3 has room on both sides, so an unchanged index cannot be due
  // to an end of the series.
  for (PX::LButton* button : {panel->GetIncrementButton(), panel->GetDecrementButton()}) {
    button->Notify(PX::LNotification::Create(PX::kNidButtonAutoRepeat));
  }
  EXPECT_EQ(panel->GetCurrentIndex(), 3);
  EXPECT_TRUE(sent->Take().empty());
}

// ---- A skin without one of the children ----

TEST(BufferSizePanelSkin, WithoutAnyOneChildThePanelStaysInert) {
  // This does not use the fixture, whose SetUp insists on a slider. Each pass also needs its own
  // bench and a panel built from a changed descriptor.
  for (const char16_t* missing :
       {u"comboBoxBuffer", u"labelValue", u"labelBufferSize", u"labelBufferSizePow2", u"buttonInc", u"buttonDec", u"slider"}) {
    SCOPED_TRACE(PX::WString(missing).ToUTF8().GetData());
    PanelControlBench bench;
    // The callback removes the child from the descriptor the panel is created from. A failed
    // assertion there leaves only the lambda, so the pass continues but the test is marked as
    // failed.
    RCPtr<LBufferSizePanel> panel = bench.Create<LBufferSizePanel>(
        u"panelBufferSize", [&](PX::LControlDescriptor& d) { ASSERT_TRUE(PanelTest::RemoveDescriptorChild(d, missing)); });
    ASSERT_NE(panel, nullptr);
    RCPtr<SentValues> sent = SentValues::Listen(RCPtr<PX::LControl>(panel.Get()), PX::kNidBufferSizeChange);
    // The slider is null even when it is another child that is missing: the panel takes up its
    // children together or not at all.
    EXPECT_EQ(panel->GetSlider(), nullptr);
    // Ranges and sizes are still accepted with success codes in both modes, so the owner need not
    // know that the skin is incomplete.
    EXPECT_EQ(panel->SetRange(Range(32, 2048, 32)), S_OK);
    EXPECT_EQ(panel->SetBufferSize(512), S_OK);
    EXPECT_EQ(panel->SetRange(Range(64, 4096, -1)), S_OK);
    panel->OnLayout();
    bench.Tick(10);
    EXPECT_TRUE(sent->Take().empty());
  }
}

}  // namespace
