// The menu title: three titles side by side passing the open popup along
// with the pointer, the popup kept inside the top-level control, the
// popup closed by an activation with the title's looks following, and a
// title without its popup.
#include <gtest/gtest.h>

#include <string>

#include "Controls/ComboMenu.h"
#include "ListTestSupport.h"
#include "MenuTestSupport.h"

namespace PX {
namespace {

using testing::ListWindow;
using testing::NamedRecorder;
using testing::Skin;
using testing::kVkDown;
using testing::kVkReturn;

// Three 60-px titles "a", "b", "c" in a plain bar at the top, each with a
// three-item popup.
struct ThreeTitles {
  ThreeTitles()
      : w(Skin("<SubControl Class=\"Test.Plain\" Name=\"bar\" XSizeAbs=\"320\" YSizeAbs=\"20\"><Skin Name=\"bar\" LookList=\"panelLooks\">" +
               testing::TitleXml("a", 0) + testing::TitleXml("b", 60) + testing::TitleXml("c", 120) +
               "</Skin></SubControl>")) {
    for (const char16_t* name : {u"bar/a", u"bar/b", u"bar/c"}) {
      RCPtr<LComboMenu> title = w.Get<LComboMenu>(name);
      EXPECT_NE(title, nullptr);
      if (title != nullptr) title->GetPopupMenu()->SetMenu(testing::MakeMenu({u"One", u"Two", u"Three"}));
    }
  }
  RCPtr<LComboMenu> Title(char name) const {
    const char16_t path[] = {u'b', u'a', u'r', u'/', static_cast<char16_t>(name), 0};
    return w.Get<LComboMenu>(path);
  }
  // "a:2 b:0 c:0": each title's look; an open popup is its look 2.
  std::string Looks() const {
    std::string text;
    for (char name : {'a', 'b', 'c'}) {
      const RCPtr<LComboMenu> title = Title(name);
      text += (text.empty() ? "" : " ") + std::string(1, name) + ":" + std::to_string(title->GetActiveLookIndex());
      EXPECT_EQ(title->IsDropDownOpen(), title->GetActiveLookIndex() == 2) << name;
    }
    return text;
  }
  ListWindow w;
};

TEST(ComboMenu, TheOpenPopupFollowsThePointerAlongTheTitles) {
  ThreeTitles t;
  InputDriver& input = *t.w.input;
  // Nothing open: hovering opens nothing.
  input.Move({70, 10});
  EXPECT_EQ(t.Looks(), "a:0 b:1 c:0");

  input.Click(kMouseButtonLeft, {10, 10});
  EXPECT_EQ(t.Looks(), "a:2 b:0 c:0");
  EXPECT_TRUE(t.Title('a')->GetPopupMenu()->ContainsFocus() || t.Title('a')->GetPopupMenu()->HasFocus());

  input.Move({70, 10});
  EXPECT_EQ(t.Looks(), "a:0 b:2 c:0");
  const RCPtr<LPopupMenu> popupB = t.Title('b')->GetPopupMenu();
  EXPECT_TRUE(popupB->IsVisible(true));
  EXPECT_TRUE(popupB->HasFocus() || popupB->ContainsFocus());

  input.Move({130, 10});
  EXPECT_EQ(t.Looks(), "a:0 b:0 c:2");
  // Back over the first.
  input.Move({10, 10});
  EXPECT_EQ(t.Looks(), "a:2 b:0 c:0");

  // A press on the open title closes it; then hovering opens nothing.
  input.Click(kMouseButtonLeft, {10, 10});
  EXPECT_EQ(t.Looks(), "a:1 b:0 c:0");
  input.Move({70, 10});
  EXPECT_EQ(t.Looks(), "a:0 b:1 c:0");
}

TEST(ComboMenu, APopupPastTheRightEdgeMovesLeftButNotPastTheLeftEdge) {
  struct Case {
    const char* name;
    int windowWidth;
    int titleX;
    double popupAt;  // in the window (the title sits in the window's 1-px frame, the popup in the title's)
  } cases[] = {
      {"room enough", 320, 100, 102},
      {"30 px too wide", 320, 150, 120},
      {"window narrower than the popup", 150, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListWindow w(Skin(testing::TitleXml("title", c.titleX, 200)), "", c.windowWidth, 200);
    RCPtr<LComboMenu> title = w.Get<LComboMenu>(u"title");
    ASSERT_NE(title, nullptr);
    title->GetPopupMenu()->SetMenu(testing::MakeMenu({u"One", u"Two"}));
    w.input->Click(kMouseButtonLeft, {c.titleX + 5, 10});
    ASSERT_TRUE(title->IsDropDownOpen());
    const RCPtr<LPopupMenu> popup = title->GetPopupMenu();
    EXPECT_EQ(popup->GetRect().width, 200);
    EXPECT_EQ(popup->GetRootPosition().x, c.popupAt);
    EXPECT_EQ(popup->GetRootPosition().y, title->GetRootPosition().y + 20) << "the skin's vertical place";
    EXPECT_EQ(title->GetPreferredPopupX(), 0) << "the skin's place is kept for the next opening";
  }
}

TEST(ComboMenu, AnActivatedItemClosesThePopupAndTheTitleShowsTheHover) {
  ThreeTitles t;
  InputDriver& input = *t.w.input;
  const RCPtr<LComboMenu> title = t.Title('b');
  RCPtr<NamedRecorder> heard(new NamedRecorder);
  heard->Listen(title->GetPopupMenu().Get(), {u"NID_ITEM_ACTIVATED"});

  const RCPtr<LPopupMenu> popup = title->GetPopupMenu();
  // By the keyboard, the pointer staying over the title.
  input.Click(kMouseButtonLeft, {70, 10});
  ASSERT_TRUE(title->IsDropDownOpen());
  input.Key(kVkDown);
  input.Key(kVkReturn);
  EXPECT_FALSE(title->IsDropDownOpen());
  EXPECT_EQ(title->GetActiveLookIndex(), 1);
  // The popup announces it, and the list box again as it hides.
  EXPECT_EQ(heard->Take(), "popupMenu:ITEM_ACTIVATED popupMenu:ITEM_ACTIVATED");
  t.w.window->app->milliseconds += 10;
  t.w.window->app->ProcessNotifications(true);
  EXPECT_EQ(title->GetPopupMenu().Get(), popup.Get()) << "the title's popup is hidden, not closed";

  // Press, drag onto the second item, release: chosen in one gesture.
  input.Press(kMouseButtonLeft, {70, 10});
  ASSERT_TRUE(title->IsDropDownOpen());
  const PointT<LONG> secondRow = t.w.At(*popup, 20, 18 + 9);
  input.Move({70, 15});
  input.Move(secondRow);
  input.Release(kMouseButtonLeft, secondRow);
  EXPECT_FALSE(title->IsDropDownOpen());
  EXPECT_EQ(title->GetActiveLookIndex(), 0) << "the pointer is over the popup's place, not the title";
  EXPECT_EQ(heard->Take(), "popupMenu:ITEM_ACTIVATED popupMenu:ITEM_ACTIVATED");
  heard->UnsubscribeAll();
}

TEST(ComboMenu, ADisabledTitleShowsItsLookAndOpensNothing) {
  ThreeTitles t;
  t.Title('a')->SetEnabled(false);
  EXPECT_EQ(t.Title('a')->GetActiveLookIndex(), 3);
  t.w.input->Click(kMouseButtonLeft, {10, 10});
  EXPECT_FALSE(t.Title('a')->IsDropDownOpen());
}

TEST(ComboMenu, WithoutItsPopupATitleIsInert) {
  ListWindow w(Skin(
      "<SubControl Class=\"Framework.ComboMenu\" Name=\"title\" XSizeAbs=\"50\" YSizeAbs=\"20\">"
      "<Skin Name=\"title\" LookList=\"comboLooks\"/></SubControl>"));
  RCPtr<LComboMenu> title = w.Get<LComboMenu>(u"title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->GetPopupMenu(), nullptr);
  EXPECT_EQ(title->ShowDropDown(true), E_FAIL);
  w.input->Click(kMouseButtonLeft, {10, 10});
  EXPECT_FALSE(title->IsDropDownOpen());
  EXPECT_EQ(title->GetActiveLookIndex(), 1);
}

}  // namespace
}  // namespace PX
