// The tab control: the first tab at creation, selection by click and by
// name, the page it announces, a re-skin, and the holders' orders.
#include <gtest/gtest.h>

#include "Controls/TabControl.h"
#include "SkinTreeBuilder.h"

namespace PX {
namespace {

using testing::ControlsWindow;
using testing::Recorder;
using testing::SkinNode;

// Buttons a, b, c side by side (tab order b, c, a); pages listed c, a, b,
// so that a button's index never is its page's.
SkinNode TabNode() {
  auto button = [](const char16_t* name, double x, std::int32_t tabStop) {
    return SkinNode(name, [=](LLayoutDescriptor& l) {
      PlaceAt(x, 0, 40, 20)(l);
      l.TabStop = tabStop;
    });
  };
  auto page = [](const char16_t* name) { return SkinNode(name, PlaceAt(0, 0, 200, 100)); };
  return SkinNode(u"Framework.TabControl", u"tabs", PlaceAt(0, 0, 200, 140))
      .Child(SkinNode(u"buttonHolder", PlaceAt(0, 0, 200, 20))
                 .Child(button(u"a", 0, 3))
                 .Child(button(u"b", 50, 1))
                 .Child(button(u"c", 100, 2)))
      .Child(SkinNode(u"pageHolder", PlaceAt(0, 30, 200, 100)).Child(page(u"c")).Child(page(u"a")).Child(page(u"b")));
}

// The buttons a, b, c on (1) or off, then the pages a, b, c shown or not.
std::string State(const LTabControl& tabs) {
  std::string text;
  for (const char16_t* holder : {u"buttonHolder", u"pageHolder"}) {
    if (!text.empty()) text += " ";
    const LControl* h = tabs.FindChild(holder);
    for (const char16_t* name : {u"a", u"b", u"c"}) {
      const LControl* child = h->FindChild(name);
      const bool on = holder[0] == u'b' ? child->GetValue() >= 0.5 : child->IsVisible(false);
      text += on ? "1" : "0";
    }
  }
  return text;
}

TEST(TabControl, SelectsTheFirstTabInTabOrderAtCreation) {
  ControlsWindow window;
  RCPtr<LTabControl> tabs(window.Create(TabNode()));
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->GetSelectedName(), u"b");
  EXPECT_EQ(State(*tabs), "010 010");
  EXPECT_EQ(tabs->GetTabCount(), 3);
  EXPECT_EQ(tabs->GetSelectedIndex(), 1);
}

TEST(TabControl, AClickSelectsAndAnnouncesThePageShown) {
  ControlsWindow window;
  RCPtr<LTabControl> tabs(window.Create(TabNode()));
  RCPtr<Recorder> recorder(new Recorder);
  recorder->Listen(RCPtr<LControl>(tabs), {u"NID_TAB_SELECTED"});
  for (int round = 0; round < 2; ++round) {  // a second click on the selected tab announces it again
    window.input.Click(kMouseButtonLeft, {110, 10});
    EXPECT_EQ(State(*tabs), "001 001");
    ASSERT_EQ(recorder->payloads.size(), 1u);
    RCPtr<LControl> page(recorder->payloads[0]);
    ASSERT_NE(page, nullptr);
    // The page shown, although the pages are listed in another order.
    EXPECT_EQ(page->GetName(), u"c");
    EXPECT_TRUE(page->IsVisible(false));
    EXPECT_EQ(tabs->GetSelectedPage().Get(), page.Get());
    EXPECT_EQ(tabs->GetSelectedIndex(), 2);
    recorder->Take();
  }
  EXPECT_EQ(tabs->GetPage(u"a").Get(), tabs->FindChild(u"pageHolder")->FindChild(u"a"));
  EXPECT_EQ(tabs->GetPageAt(0).Get(), tabs->FindChild(u"pageHolder")->FindChild(u"c"));
  EXPECT_EQ(tabs->GetPageAt(3), nullptr);
  recorder->UnsubscribeAll();
}

TEST(TabControl, AnUnknownNameTurnsEverythingOffWithANullPage) {
  ControlsWindow window;
  RCPtr<LTabControl> tabs(window.Create(TabNode()));
  RCPtr<Recorder> recorder(new Recorder);
  recorder->Listen(RCPtr<LControl>(tabs), {u"NID_TAB_SELECTED"});
  EXPECT_EQ(tabs->SelectTab(u"z"), S_OK);
  EXPECT_EQ(State(*tabs), "000 000");
  EXPECT_EQ(recorder->Take(), "TAB_SELECTED");
  EXPECT_EQ(tabs->GetSelectedPage(), nullptr);
  EXPECT_EQ(tabs->GetPage(u"z"), nullptr);
  EXPECT_EQ(tabs->SelectTabAt(3), E_FAIL);
  EXPECT_EQ(tabs->SelectTabAt(-1), E_FAIL);
  recorder->UnsubscribeAll();
}

TEST(TabControl, SelectionSurvivesAReskin) {
  ControlsWindow window;
  RCPtr<LTabControl> tabs(window.Create(TabNode()));
  ASSERT_EQ(tabs->SelectTab(u"a"), S_OK);
  tabs->ApplyDescriptor(tabs->GetDescriptor());
  EXPECT_EQ(tabs->GetSelectedName(), u"a");
  EXPECT_EQ(State(*tabs), "100 100");
}

TEST(TabControl, ButtonsAddedLaterSelectNothing) {
  ControlsWindow window;
  RCPtr<LTabControl> tabs(window.Create(TabNode()));
  window.Create(SkinNode(u"d", PlaceAt(150, 0, 40, 20)), RCPtr<LControl>(tabs->FindChild(u"buttonHolder")));
  window.input.Click(kMouseButtonLeft, {160, 10});
  EXPECT_EQ(tabs->GetSelectedName(), u"b");
}

TEST(TabControl, MissingHoldersFailTheSelection) {
  ControlsWindow window;
  SkinNode noPages = TabNode();
  noPages.children.pop_back();
  RCPtr<LTabControl> tabs(window.Create(noPages));
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->SelectTab(u"a"), E_FAIL);
  EXPECT_EQ(tabs->GetTabCount(), 0);
  EXPECT_EQ(tabs->GetSelectedPage(), nullptr);
  // The buttons switched all the same.
  EXPECT_EQ(tabs->FindChild(u"buttonHolder")->FindChild(u"a")->GetValue(), 1.0);

  SkinNode noButtons = TabNode();
  noButtons.name = u"tabs2";
  noButtons.children.erase(noButtons.children.begin());
  RCPtr<LTabControl> empty(window.Create(noButtons));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->SelectTab(u"a"), E_FAIL);
  EXPECT_EQ(empty->FindTab(u"a"), -1);
}

}  // namespace
}  // namespace PX
