// A control's value and range, text, font inheritance, scroll offset and
// clipping switch.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ControlBase/Control.h"
#include "Renderer/Font.h"
#include "SkinTestSupport.h"

namespace PX {
namespace {

// Counts the value changes it hears of.
class LCountingControl : public LControl {
 public:
  using LControl::LControl;
  // Replaces the hook of the base and just counts. The tests judge SetValue by this counter: a
  // call that leaves the position where it was must not raise it.
  void OnValueChanged() override { ++changes; }
  void OnScrollOffsetChanged(const PointT<double>&, const PointT<double>&) override { ++scrolls; }
  int changes = 0;
  int scrolls = 0;
};

// Callers state just the settings they care about. Both callbacks run on fresh objects before
// these are attached to the descriptor, and an empty callback leaves the defaults in place.
RCPtr<LControlDescriptor> Descriptor(const char16_t* name, const std::function<void(LLayoutDescriptor&)>& setUp,
                                     const std::function<void(LSkinDescriptor&)>& skinSetUp = nullptr) {
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Test.Plain", name, nullptr));
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
  if (setUp) setUp(*layout);
  descriptor->SetLayoutDescriptor(layout);
  RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(name));
  if (skinSetUp) skinSetUp(*skin);
  descriptor->SetSkin(skin);
  return descriptor;
}

// Stops after ApplyDescriptor: neither Initialize nor SetCreated is called here, so these tests
// work on a control that has its layout and skin but has not gone through the rest of creation. A
// null parent makes it the top of its own tree.
RCPtr<LCountingControl> MakeCounting(const RCPtr<LControl>& parent, const char16_t* name,
                             const std::function<void(LLayoutDescriptor&)>& setUp = nullptr,
                             const std::function<void(LSkinDescriptor&)>& skinSetUp = nullptr) {
  RCPtr<LCountingControl> control(new LCountingControl(parent, name));
  control->ApplyDescriptor(Descriptor(name, setUp, skinSetUp));
  return control;
}

RCPtr<LCountingControl> CountingHost() {
  RCPtr<LCountingControl> host = MakeCounting(nullptr, u"host");
  host->SetRect({0, 0}, {200, 100});
  return host;
}

// A linear range maps position p to min + p * (max - min), so the reversed 10..0 gives 10 + 0.25 *
// -10 = 7.5. Taper 1 maps p to min * (max / min)^p, which puts the middle of 20..20000 at 20 *
// sqrt(1000), about 632.46.
TEST(ControlValue, MapsPositionsLinearlyLogarithmicallyAndReversed) {
  const struct {
    double min, max;
    std::int32_t taper;
    double position, value;
  } cases[] = {
      {0, 100, 0, 0.25, 25},
      {20, 20000, 1, 0.5, 20 * std::sqrt(1000.0)},
      {10, 0, 0, 0.25, 7.5},
      {-1, 1, 0, 1, 1},
  };
  RCPtr<LControl> control = MakeCounting(nullptr, u"knob");
  for (const auto& c : cases) {
    ASSERT_EQ(control->SetValueRange(c.min, c.max, c.taper), S_OK);
    EXPECT_NEAR(control->NormalizedToValue(c.position), c.value, 1e-9) << c.min << ".." << c.max;
    // The inverse has to lead back to the same position; the tolerance absorbs the rounding of the
    // power and the logarithm.
    EXPECT_NEAR(control->ValueToNormalized(c.value), c.position, 1e-9) << c.min << ".." << c.max;
  }
  control->SetValueRange(20, 20000, 1);
  // Without the clamp, log(10 / 20) / log(1000) would give about -0.1, a position below the start.
  EXPECT_EQ(control->ValueToNormalized(10), 0) << "clamped to the range first";
  EXPECT_EQ(control->ValueToNormalized(1e9), 1);
  // An empty range is accepted. A plain (5 - 5) / (5 - 5) would be NaN, so position 0 has to be a
  // case of its own.
  ASSERT_EQ(control->SetValueRange(5, 5, 0), S_OK);
  EXPECT_EQ(control->ValueToNormalized(5), 0);
}

TEST(ControlValue, RefusesALogarithmicRangeThatTouchesZeroAndUnknownTapers) {
  RCPtr<LControl> control = MakeCounting(nullptr, u"knob");
  // A range unlike the refused ones, so that the last check can tell them apart: position 1 gives
  // 2 here, but 100 if a refused call had stored its limits.
  control->SetValueRange(1, 2, 0);
  // The ratio max / min does not exist for a minimum of 0 and is negative for -5, so neither has a
  // logarithm to spread positions by.
  EXPECT_EQ(control->SetValueRange(0, 100, 1), E_INVALIDARG);
  EXPECT_EQ(control->SetValueRange(-5, 100, 1), E_INVALIDARG);
  EXPECT_EQ(control->SetValueRange(0, 100, 2), E_INVALIDARG);
  EXPECT_EQ(control->NormalizedToValue(1), 2) << "the old range stays";
}

TEST(ControlValue, ClampsPositionsReportsOnlyChangesAndKeepsNaNOut) {
  RCPtr<LCountingControl> control = MakeCounting(nullptr, u"knob");
  // SetValue returns the position it ends up with, not a status code. 1.5, 2.0 and -3 end at 1, 1
  // and 0, which makes two changes.
  EXPECT_EQ(control->SetValue(1.5), 1);
  EXPECT_EQ(control->SetValue(2.0), 1);
  EXPECT_EQ(control->changes, 1);
  EXPECT_EQ(control->SetValue(-3), 0);
  EXPECT_EQ(control->SetValue(WString(u"nan").ToDouble()), 0) << "a create parameter of nan";
  // NaN fails every ordered comparison, so a simple clamp can let it through, and since it is
  // unequal even to itself, each repeat would then look like a change.
  EXPECT_EQ(control->SetValue(std::nan("")), 0);
  EXPECT_EQ(control->changes, 2);
  EXPECT_FALSE(std::isnan(control->GetValue()));
}

TEST(ControlText, HandsTheTextToTheLooksAndReportsAnEqualText) {
  RCPtr<LLookDescriptor> look(new LLookDescriptor(u"label"));
  look->SetTextProperties(0, 0, 1, 0, 0, 0, 0, 1, 0, 0, nullptr);
  RCPtr<LLookList> looks(new LLookList);
  looks->AddItem(look);
  // An entry without a look: passing the text on to the list has to get past it.
  looks->AddItem(RCPtr<LLookDescriptor>());
  RCPtr<LControl> host = CountingHost();
  RCPtr<LControl> label = MakeCounting(host, u"label", nullptr, [&](LSkinDescriptor& s) { s.LookList = looks; });
  EXPECT_EQ(label->SetText(u"Gain"), S_OK);
  // 1 is a success code meaning that nothing changed, so a caller that wants to know about a
  // change must compare with S_OK.
  EXPECT_EQ(label->SetText(u"Gain"), 1);
  EXPECT_EQ(testing::Narrow(label->GetLook(0)->GetTextBlock()->GetText()), "Gain");
}

TEST(ControlScroll, RoundsTheOffsetAndMovesDockedChildrenOnly) {
  RCPtr<LCountingControl> host = CountingHost();
  RCPtr<LControl> docked = MakeCounting(host, u"docked", [](LLayoutDescriptor& l) { l.YIsDocked = true; });
  RCPtr<LControl> plain = MakeCounting(host, u"plain");
  // Halves round away from zero, so (10.5, -10.5) is stored as (11, -11). The next offset, (10.6,
  // -11.4), rounds to the same pair and must not reach the hook.
  host->SetScrollOffset({10.5, -10.5});
  EXPECT_EQ(host->GetScrollOffset(), (PointT<double>{11, -11}));
  host->SetScrollOffset({10.6, -11.4});
  EXPECT_EQ(host->scrolls, 1) << "the same whole offset changes nothing";
  // A child appears at its rectangle minus the scroll offset, so a docked child has to move along
  // with the offset: -11 - (-11) = 0 on the screen, where it was before.
  EXPECT_EQ(docked->GetRect().y, -11) << "a docked child keeps its place on the screen";
  EXPECT_EQ(plain->GetRect().y, 0);
}

// Reads its scrolling flags where a derived control may: from each child's
// OnParentScrolled and from its own OnScrollOffsetChanged, where it scrolls
// once more the first time.
class LScrollFlagWitness : public LControl {
 public:
  using LControl::LControl;
  std::string Flags() const {
    return std::string(IsScrolling() ? "scrolling" : "still") + (IsDockedChildScrolling() ? "+docked" : "");
  }
  // The nested scroll ends the recursion, because its own call arrives with y = 20. "back:" is
  // logged after it returns and shows whether the outer scroll still counts as running.
  void OnScrollOffsetChanged(const PointT<double>&, const PointT<double>& newOffset) override {
    log += " changed:" + Flags();
    if (newOffset.y == 10) {
      SetScrollOffset({0, 20});
      log += " back:" + Flags();
    }
  }
  std::string log;
};

class LScrollFlagChild : public LControl {
 public:
  using LControl::LControl;
  // Logs before the base class handles the scroll, so the flags are those the host has set by the
  // time it calls the child.
  PXRESULT OnParentScrolled(const PointT<double>& oldOffset, const PointT<double>& newOffset) override {
    if (auto* witness = dynamic_cast<LScrollFlagWitness*>(GetParent())) {
      witness->log += " " + testing::Narrow(GetName()) + ":" + witness->Flags();
    }
    return LControl::OnParentScrolled(oldOffset, newOffset);
  }
};

TEST(ControlScroll, FlagsTheScrollAndTheDockedChildOnlyWhileTheyRun) {
  RCPtr<LScrollFlagWitness> host(new LScrollFlagWitness(nullptr, u"host"));
  host->ApplyDescriptor(Descriptor(u"host", nullptr));
  host->SetRect({0, 0}, {200, 100});
  // The local reference to a child ends with each pass, so the host has to keep its children
  // alive. The docked one is docked in x although the test scrolls in y: one docked axis is enough
  // for the flag.
  for (const char16_t* name : {u"docked", u"plain"}) {
    RCPtr<LControl> child(new LScrollFlagChild(RCPtr<LControl>(host), name));
    child->ApplyDescriptor(Descriptor(name, [&](LLayoutDescriptor& l) { l.XIsDocked = name[0] == u'd'; }));
  }
  host->SetScrollOffset({0, 10});
  // The first three entries belong to the scroll to 10, the next three to the scroll to 20 nested
  // in its hook. The final "scrolling" means that the inner scroll, on ending, must not clear the
  // state of the outer one.
  EXPECT_EQ(host->log,
            " docked:scrolling+docked plain:scrolling changed:scrolling"
            " docked:scrolling+docked plain:scrolling changed:scrolling back:scrolling");
  EXPECT_EQ(host->Flags(), "still");
  host->SetScrollOffset({0, 20.4});
  EXPECT_EQ(host->Flags(), "still") << "an unchanged offset";
}

TEST(ControlClipping, SwitchingClippingCountsForEveryAncestor) {
  RCPtr<LControl> host = CountingHost();
  RCPtr<LControl> group = MakeCounting(host, u"group");
  RCPtr<LControl> leaf = MakeCounting(group, u"leaf");
  EXPECT_FALSE(leaf->SetClipToParent(false));
  // The leaf is two levels below the host, so the change has to be carried up the whole parent
  // chain, and taken back from all of it when clipping returns.
  EXPECT_EQ(group->GetUnclippedDescendants(), 1);
  EXPECT_EQ(host->GetUnclippedDescendants(), 1);
  leaf->SetClipToParent(true);
  EXPECT_EQ(group->GetUnclippedDescendants(), 0);
  EXPECT_EQ(host->GetUnclippedDescendants(), 0);
}

RCPtr<LFont> g_defaultFont;
// The source is installed as a plain function pointer, so the font it hands out has to sit in a
// variable that needs no capture.
RCPtr<LFont> DefaultFont() { return g_defaultFont; }

TEST(ControlFonts, InheritAlongTheTreeAndFailWithoutADefaultFont) {
  // The source is static state shared by all controls; the old one is kept so that it can be put
  // back at the end.
  const auto previous = LControl::SetDefaultFontSource(nullptr);
  RCPtr<LControl> lonely = MakeCounting(nullptr, u"lonely");
  EXPECT_EQ(lonely->SetFontSpec(u"", 0, -1, false), E_FAIL) << "nothing to inherit from";
  EXPECT_EQ(lonely->GetFont(), nullptr);

  g_defaultFont = LFont::Create(u"Sans", 10, 0);
  LControl::SetDefaultFontSource(&DefaultFont);
  RCPtr<LControl> host = MakeCounting(nullptr, u"host");
  EXPECT_EQ(host->GetFont().Get(), g_defaultFont.Get()) << "the skin gave no font: the default one";
  // The relative size is a factor on the parent's font: 10 * 1.5 = 15. The grandchild below sets a
  // name but no factor, so it takes the 15 as it is.
  RCPtr<LControl> child = MakeCounting(host, u"child", nullptr, [](LSkinDescriptor& s) {
    s.FontInheritsFromParent = true, s.FontSizeIsRelative = true, s.FontSize = 1.5f;
  });
  ASSERT_NE(child->GetFont(), nullptr);
  EXPECT_EQ(child->GetFont()->GetSize(), 15);
  RCPtr<LControl> grandchild = MakeCounting(child, u"grandchild", nullptr, [](LSkinDescriptor& s) {
    s.FontInheritsFromParent = true, s.FontName = u"Serif";
  });
  EXPECT_EQ(testing::Narrow(grandchild->GetFont()->GetFaceName()), "Serif");
  EXPECT_EQ(grandchild->GetFont()->GetSize(), 15);

  // The child keeps its factor and applies it to the new parent font, 8 * 1.5 = 12, and the
  // grandchild follows through the child. Style and face name come down too, except where a
  // control has a name of its own.
  EXPECT_EQ(host->SetFont(LFont::Create(u"Mono", 8, kFontStyleBold)), S_OK);
  EXPECT_EQ(testing::Narrow(child->GetFont()->GetFaceName()), "Mono");
  EXPECT_EQ(child->GetFont()->GetSize(), 12);
  EXPECT_EQ(child->GetFont()->GetStyle(), kFontStyleBold);
  EXPECT_EQ(testing::Narrow(grandchild->GetFont()->GetFaceName()), "Serif") << "its own name stays";
  EXPECT_EQ(grandchild->GetFont()->GetSize(), 12);
  // Face names are compared without regard to case, so "mono" equals the "Mono" set above.
  EXPECT_EQ(host->SetFont(LFont::Create(u"mono", 8, kFontStyleBold)), 1) << "an equal font";
  EXPECT_EQ(host->SetFont(nullptr), E_INVALIDARG);

  LControl::SetDefaultFontSource(previous);
  g_defaultFont = nullptr;
}

}  // namespace
}  // namespace PX

namespace PX {
namespace {

using CreateParams = std::vector<std::pair<const char16_t*, const char16_t*>>;

// ApplyDescriptor has to come first: it brings the layout with the TabStop and the parameter
// table, and ApplyCreateParams then reads the table and may rewrite that TabStop.
RCPtr<LControl> MakeWithParams(const RCPtr<LControl>& parent, const char16_t* name, std::int32_t tabStop,
                               const CreateParams& params) {
  RCPtr<LControlDescriptor> descriptor = Descriptor(name, [&](LLayoutDescriptor& l) { l.TabStop = tabStop; });
  // An empty list leaves the descriptor without a table, which is a different case from a table
  // that lacks the focus key.
  if (!params.empty()) {
    RCPtr<LStringTable> table(new LStringTable);
    for (const auto& [key, text] : params) table->SetString(key, text);
    descriptor->SetCreateParams(table.Get());
  }
  RCPtr<LControl> control(new LControl(parent, name));
  control->ApplyDescriptor(descriptor);
  EXPECT_EQ(control->ApplyCreateParams(), S_OK);
  return control;
}

// Without NOT_FOCUSABLE the sign of TabStop decides: -2 is not focusable, 0 is. With it the text
// decides and the sign is made to agree while the size stays: "false" turns -3 into 3, "true"
// turns 3 into -3. Zero has no sign to turn, so "true" makes it -1. The text is trimmed and its
// case ignored; "yes" does not count as true.
TEST(ControlCreateParams, ReadTheInitialPositionAndTheFlags) {
  const struct {
    const char* name;
    CreateParams params;
    std::int32_t tabStop;
    double value;
    bool notFocusable, wantsTab, parentTip;
    std::int32_t tabStopAfter;  // negative exactly when not focusable
  } cases[] = {
      {"none, TabStop 0", {}, 0, 0, false, false, false, 0},
      {"none, TabStop -1", {}, -1, 0, true, false, false, -1},
      {"all set", {{u"INITIAL_VALUE", u"0.25"}, {u"NOT_FOCUSABLE", u"  TRUE "}, {u"WANTS_TAB", u"true"},
                   {u"USE_PARENT_TOOLTIP", u"True"}}, 0, 0.25, true, true, true, -1},
      {"a position of nan is no position", {{u"INITIAL_VALUE", u"nan"}, {u"NOT_FOCUSABLE", u"yes"}}, -1, 0, false,
       false, false, 1},
      {"an out-of-range position is clamped", {{u"INITIAL_VALUE", u"7"}}, -1, 1, true, false, false, -1},
      {"focusable with TabStop -3", {{u"NOT_FOCUSABLE", u"false"}}, -3, 0, false, false, false, 3},
      {"not focusable with TabStop 3", {{u"NOT_FOCUSABLE", u"true"}}, 3, 0, true, false, false, -3},
      {"not focusable with TabStop -3", {{u"NOT_FOCUSABLE", u"true"}}, -3, 0, true, false, false, -3},
      {"other parameters only, TabStop -2", {{u"WANTS_TAB", u"false"}}, -2, 0, true, false, false, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RCPtr<LControl> control = MakeWithParams(nullptr, u"c", c.tabStop, c.params);
    EXPECT_EQ(control->GetValue(), c.value);
    EXPECT_EQ(control->IsNotFocusable(), c.notFocusable);
    EXPECT_EQ(control->WantsTab(), c.wantsTab);
    EXPECT_EQ(control->UsesParentToolTip(), c.parentTip);
    EXPECT_EQ(control->GetLayout()->TabStop, c.tabStopAfter);
  }
}

// After the flags are read the TabStops are a 3, b 1, c -2 and d 0, and ascending order gives c,
// d, b, a. The controls are created in another order, so creation order cannot pass for tab order.
TEST(ControlCreateParams, TheFocusFlagPlacesTheControlInItsSiblingsTabOrder) {
  RCPtr<LControl> host(new LControl(nullptr, u"host"));
  host->ApplyDescriptor(Descriptor(u"host", nullptr));
  MakeWithParams(host, u"a", -3, {{u"NOT_FOCUSABLE", u"false"}});
  MakeWithParams(host, u"b", 1, {});
  MakeWithParams(host, u"c", 2, {{u"NOT_FOCUSABLE", u"true"}});
  MakeWithParams(host, u"d", 0, {});
  std::string order;
  for (std::uint32_t i = 0; i < host->GetChildren().GetCount(); ++i) {
    order += testing::Narrow(host->GetChildren().GetAt(i, LControl::kTabOrder)->GetName());
  }
  // The unfocusable one first, the focusable ones by their TabStops (a's 3).
  EXPECT_EQ(order, "cdba");
}

}  // namespace
}  // namespace PX
