// The menu bar: run-time titles added and inserted with their labels,
// names and menus moving together while static titles stay, refusals that
// change nothing, titles from the string table, item notifications posted
// to the window, the focus given back after an activation (with edit
// requests reaching that control meanwhile), and a drag moving from one
// title's popup to another title.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Application/ApplicationNotificationCenter.h"
#include "ControlBase/ControlFactory.h"
#include "Controls/MainMenu.h"
#include "ListTestSupport.h"
#include "MenuTestSupport.h"
#include "SkinTestSupport.h"
#include "System/Clipboard.h"

namespace PX {
namespace {

using testing::ListWindow;
using testing::MakeMenu;
using testing::Narrow;
using testing::Skin;
using testing::kVkDown;
using testing::kVkReturn;

// A control that edits text and records the edit requests it performs.
class EditProbe : public LControl {
 public:
  using LControl::LControl;
  bool IsEditTarget() const override { return true; }
  // Accepts each request, so that whatever is routed to this control reaches PerformEdit and is
  // recorded.
  bool CanPerformEdit(std::int32_t request) override {
    (void)request;
    return true;
  }
  PXRESULT PerformEdit(std::int32_t request) override {
    performed.push_back(request);
    return S_OK;
  }
  std::vector<std::int32_t> performed;
};

// A bar with the static title "help" at the right and the template of
// run-time titles at the left; the window's string tables from strings.
struct Bar {
  // The bar is looked up in the window made just before it, which relies on w being declared ahead
  // of bar. A constructor cannot use the ASSERT macros, so a missing bar is only reported here.
  explicit Bar(const std::string& strings = "")
      : w(Skin(testing::MenuBarXml(testing::TitleXml("help", 260) + testing::TitleXml("templateMenu", 0))),
          strings),
        bar(w.Get<LMainMenu>(u"menuBar")) {
    EXPECT_NE(bar, nullptr);
  }

  // "name:label:first item" per title from title index from on, "|"
  // between titles.
  std::string Titles(std::int32_t from = 0) const {
    // A title without a menu, or with an empty one, shows "-", which keeps it apart from a first
    // item whose label is empty. When no title is left from the given index on, the result is "".
    std::string text;
    for (std::int32_t i = from; i < bar->GetTitleCount(); ++i) {
      const RCPtr<LComboMenu> title = bar->GetTitle(i);
      const RCPtr<LMenuDescriptor> menu = LMainMenu::GetTitleMenu(*title);
      std::string first = "-";
      if (menu != nullptr && menu->GetItemCount() != 0) first = Narrow(menu->GetItems().GetAt(0)->Label);
      text += (i == from ? "" : "|") + Narrow(title->GetName()) + ":" + Narrow(title->GetText()) + ":" + first;
    }
    return text;
  }
  // Each title's left edge in the bar.
  std::vector<double> Edges() const {
    std::vector<double> edges;
    // Edges follow the title order, static titles first, and not the order from left to right.
    for (std::int32_t i = 0; i < bar->GetTitleCount(); ++i) edges.push_back(bar->GetTitle(i)->GetRect().x);
    return edges;
  }
  // Moves the test's clock on by 10 ms and then has the application deliver what was posted. Until
  // a test calls this, posted notifications stay in the queue.
  void Tick() {
    w.window->app->milliseconds += 10;
    w.window->app->ProcessNotifications(true);
  }

  // Must stay before bar: members are built in this order and released in reverse, so the bar's
  // reference goes before the window does.
  ListWindow w;
  RCPtr<LMainMenu> bar;
};

TEST(MainMenu, InsertingBeforeTheFirstRunTimeTitleMovesLabelsNamesAndMenus) {
  Bar b;
  // The static title gets its menu through its popup, since AddMenu and InsertMenu deal with
  // run-time titles only.
  b.bar->GetTitle(0)->GetPopupMenu()->SetMenu(MakeMenu({u"About"}));
  b.bar->GetTitle(0)->SetText(u"Help");
  EXPECT_EQ(b.bar->GetStaticTitleCount(), 1);
  EXPECT_EQ(b.bar->FindChild(u"templateMenu"), nullptr) << "the template is closed";

  // Two ways of counting are in use. AddMenu, InsertMenu, FindMenu and GetTitleName count run-time
  // titles only, while GetTitle, GetTitleCount and FindTitle count the static ones too. With one
  // static title, menu 0 is title 1.
  EXPECT_EQ(b.bar->AddMenu(0, u"File", u"&File", MakeMenu({u"Open"})), 0);
  EXPECT_EQ(b.bar->AddMenu(1, u"Edit", u"&Edit", MakeMenu({u"Copy"})), 1);
  EXPECT_EQ(b.Titles(), "help:Help:About|File:&File:Open|Edit:&Edit:Copy");
  // The static title keeps its 260. The run-time titles start at the template's 0 and are 60 wide,
  // so the second begins at 60.
  EXPECT_EQ(b.Edges(), (std::vector<double>{260, 0, 60}));

  // The new title takes the index of the one it is put before, and name, label and menu of File
  // and Edit must all move up by one together.
  EXPECT_EQ(b.bar->InsertMenu(u"File", u"Tools", u"&Tools", MakeMenu({u"Options"})), 0);
  EXPECT_EQ(b.Titles(), "help:Help:About|Tools:&Tools:Options|File:&File:Open|Edit:&Edit:Copy");
  EXPECT_EQ(b.Edges(), (std::vector<double>{260, 0, 60, 120})) << "each run-time title after the one before";

  EXPECT_EQ(b.bar->FindMenu(u"Tools"), 0);
  EXPECT_EQ(b.bar->FindMenu(u"Edit"), 2);
  EXPECT_EQ(b.bar->FindMenu(u"help"), -1) << "a static title has no menu index";
  EXPECT_EQ(b.bar->FindTitle(u"help"), 0);
  EXPECT_EQ(Narrow(b.bar->GetTitleName(1)), "File");
  // The run-time titles are now 0 to 2, so index 3 is past the end and gives an empty name.
  EXPECT_EQ(Narrow(b.bar->GetTitleName(3)), "");

  // Into the middle, by position.
  EXPECT_EQ(b.bar->AddMenu(2, u"View", u"&View", MakeMenu({u"Zoom"})), 2);
  EXPECT_EQ(b.Titles(), "help:Help:About|Tools:&Tools:Options|File:&File:Open|View:&View:Zoom|Edit:&Edit:Copy");
  // An empty answer means that the control tree is still consistent after the titles have moved.
  EXPECT_EQ(CheckTree(*b.w.main), "");
}

TEST(MainMenu, ARefusedInsertionChangesNothing) {
  Bar b;
  ASSERT_EQ(b.bar->AddMenu(0, u"File", u"File", MakeMenu({u"Open"})), 0);
  ASSERT_EQ(b.bar->AddMenu(1, u"Edit", u"Edit", MakeMenu({u"Copy"})), 1);
  // Taken once before the refusals: each case must leave names, labels and menus exactly like
  // this, so no case depends on the one before.
  const std::string before = b.Titles();
  // The calls are wrapped in functions so that each runs inside the loop, with its own trace and
  // its own comparison. With two run-time titles the positions 0 to 2 are valid, so the cases with
  // a taken name are refused for the name and not for the position.
  struct Case {
    const char* name;
    std::function<PXRESULT()> insert;
  } cases[] = {
      {"before no run-time title", [&] { return b.bar->InsertMenu(u"Nope", u"X", u"X", MakeMenu({u"x"})); }},
      {"before a static title", [&] { return b.bar->InsertMenu(u"help", u"X", u"X", MakeMenu({u"x"})); }},
      {"a position past the titles", [&] { return b.bar->AddMenu(3, u"X", u"X", MakeMenu({u"x"})); }},
      {"a negative position", [&] { return b.bar->AddMenu(-1, u"X", u"X", MakeMenu({u"x"})); }},
      // A taken name must not move the titles (the last menu would be lost).
      {"a run-time title's name, in front", [&] { return b.bar->InsertMenu(u"File", u"Edit", u"X", MakeMenu({u"x"})); }},
      {"a run-time title's name, appended", [&] { return b.bar->AddMenu(2, u"File", u"X", MakeMenu({u"x"})); }},
      {"a static title's name", [&] { return b.bar->AddMenu(0, u"help", u"X", MakeMenu({u"x"})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.insert(), E_INVALIDARG);
    EXPECT_EQ(b.Titles(), before);
    EXPECT_EQ(b.bar->GetTitleCount(), 3);
  }
  // The step that makes a title refuses a taken name as well when called directly, and leaves no
  // half-made title behind.
  EXPECT_EQ(b.bar->CreateTitle(u"Edit"), E_INVALIDARG);
  EXPECT_EQ(b.bar->GetTitleCount(), 3);
}

TEST(MainMenu, TitlesFromTheStringTableNeedAMenuForEveryLabel) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // Menus are matched to labels by order: A goes with label 0, B with label 1 and C with label 2.
  const Entries threeMenus = {{"CONTEXT_MENU_A.0.NID_A", "a"}, {"CONTEXT_MENU_B.0.NID_B", "b"},
                              {"CONTEXT_MENU_C.0.NID_C", "c"}};
  // The highest label number decides how many titles are wanted. Labels 0 and 2 make three, and
  // the one between has no name but still gets menu B. With three labels and only two menus no
  // run-time title is made at all, not even the two that would match.
  struct Case {
    const char* name;
    Entries labels;
    Entries menus;
    const char* titles;  // the run-time titles' "name:label:first item"
  } cases[] = {
      {"labels 0 and 2 make three, the middle one empty", {{"MENU_LABEL.0", "File"}, {"MENU_LABEL.2", "Help"}},
       threeMenus, "File:File:a|::b|Help:Help:c"},
      {"three labels, two menus", {{"MENU_LABEL.0", "File"}, {"MENU_LABEL.1", "E"}, {"MENU_LABEL.2", "Help"}},
       {{"CONTEXT_MENU_A.0.NID_A", "a"}, {"CONTEXT_MENU_B.0.NID_B", "b"}}, ""},
      {"negative and huge label numbers are ignored",
       {{"MENU_LABEL.-1", "Minus"}, {"MENU_LABEL.2147483647", "Huge"}, {"MENU_LABEL.0", "File"}},
       {{"CONTEXT_MENU_A.0.NID_A", "a"}}, "File:File:a"},
      {"a label number that is no number is 0", {{"MENU_LABEL.x", "Odd"}}, {{"CONTEXT_MENU_A.0.NID_A", "a"}},
       "Odd:Odd:a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entries entries = c.labels;
    entries.insert(entries.end(), c.menus.begin(), c.menus.end());
    Bar b(testing::Strings({{"Test.Plain|menuBar", entries}}));
    // Starting at the static count leaves "help" out, so an empty text means that no run-time
    // title was made.
    EXPECT_EQ(b.Titles(b.bar->GetStaticTitleCount()), c.titles);
  }
}

// Opens the title at x with a click and activates its first item with
// Down and Return.
void ActivateFirstItem(Bar& b, LONG x) {
  // A y of 10 is inside the bar. With titles starting at 0, 60 and 260, an x of 10 hits the first
  // run-time title, 70 the second and 270 the static one.
  b.w.input->Click(kMouseButtonLeft, {x, 10});
  b.w.input->Key(kVkDown);
  b.w.input->Key(kVkReturn);
}

// Hears the notifications posted to the window.
class Posted : public LNotificationClient {
 public:
  // Records the ID alone, or "ID#index:label" when the parameter tells of a menu activation. The
  // index is that of the chosen item, but the label is the menu's first one and serves to identify
  // the menu: choosing Paste in the Edit menu gives "NID_Paste#1:Copy".
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>& n) override {
    std::string text = Narrow(WString(n->GetID()));
    if (const auto* param = dynamic_cast<const LMenuActivationParam*>(n->GetParameter().Get())) {
      text += "#" + std::to_string(param->index);
      const auto* menu = dynamic_cast<const LMenuDescriptor*>(param->menu.Get());
      if (menu != nullptr && menu->GetItemCount() != 0) text += ":" + Narrow(menu->GetItems().GetAt(0)->Label);
    }
    heard.push_back(text);
    return S_OK;
  }
  std::vector<std::string> heard;
};

TEST(MainMenu, ItemNotificationsArePostedToTheWindow) {
  Bar b;
  b.bar->GetTitle(0)->GetPopupMenu()->SetMenu(MakeMenu({u"About"}));
  ASSERT_EQ(b.bar->AddMenu(0, u"File", u"File", MakeMenu({u"Open", u"Close"})), 0);
  RCPtr<Posted> posted(new Posted);
  for (const char16_t* id : {u"NID_About", u"NID_Open"}) {
    posted->Subscribe(RCPtr<LNotificationDistributor>(b.w.window->root.Get()), id);
  }
  ActivateFirstItem(b, 10);  // a run-time title
  // The activation has only queued the notification, so nothing may be heard before the Tick.
  EXPECT_TRUE(posted->heard.empty()) << "posted, not sent";
  b.Tick();
  ActivateFirstItem(b, 270);  // the static title
  b.Tick();
  EXPECT_EQ(posted->heard, (std::vector<std::string>{"NID_Open#0:Open", "NID_About#0:About"}));
  EXPECT_FALSE(b.bar->GetTitle(0)->IsDropDownOpen());
  EXPECT_FALSE(b.bar->GetTitle(1)->IsDropDownOpen());
  // Ends the subscriptions while the window they were made on still exists.
  posted->UnsubscribeAll();
}

TEST(MainMenu, ASkinAppliedAgainMakesTheRunTimeTitlesAgain) {
  Bar b;
  ASSERT_EQ(b.bar->AddMenu(0, u"File", u"&File", MakeMenu({u"Open"})), 0);
  ASSERT_EQ(b.bar->AddMenu(1, u"Edit", u"&Edit", MakeMenu({u"Copy"})), 1);
  // Holding a reference keeps the old title alive, so the comparison of addresses below cannot be
  // met by a new title that was given the same memory.
  const RCPtr<LComboMenu> help = b.bar->GetTitle(0);
  const std::string before = b.Titles();
  // The descriptor knows nothing of File and Edit, which were added by code. The bar has to carry
  // their names, labels and menus over itself.
  ASSERT_EQ(b.bar->ApplyDescriptor(b.bar->GetDescriptor()), S_OK);
  EXPECT_EQ(b.Titles(), before);
  EXPECT_EQ(b.bar->GetTitle(0).Get(), help.Get()) << "the static title stays";
  EXPECT_EQ(b.Edges(), (std::vector<double>{260, 0, 60}));
  EXPECT_EQ(CheckTree(*b.w.main), "");
  // The titles made again still post their items to the window.
  RCPtr<Posted> posted(new Posted);
  posted->Subscribe(RCPtr<LNotificationDistributor>(b.w.window->root.Get()), u"NID_Copy");
  // Edit begins at 60, so 70 falls on the second run-time title made again.
  ActivateFirstItem(b, 70);
  b.Tick();
  EXPECT_EQ(posted->heard, (std::vector<std::string>{"NID_Copy#0:Copy"}));
  posted->UnsubscribeAll();
}

TEST(MainMenu, TheFocusGoesBackAfterAnActivationAndEditsReachItMeanwhile) {
  Bar b;
  ASSERT_EQ(b.w.window->app->GetClipboard()->Initialize(), S_OK);
  ASSERT_EQ(b.bar->AddMenu(0, u"File", u"File", MakeMenu({u"Open", u"Close"})), 0);
  // This control does not come from the skin, so the test takes it through the steps itself:
  // descriptor with layout, Initialize, then SetCreated. It covers 10 to 110 across and 100 to 120
  // down, where the click at 20, 110 finds it.
  RCPtr<EditProbe> edit(new EditProbe(b.w.main, u"edit"));
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Test.Edit", u"edit", nullptr));
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
  PlaceAt(10, 100, 100, 20)(*layout);
  descriptor->SetLayoutDescriptor(layout);
  edit->ApplyDescriptor(descriptor);
  edit->Initialize();
  edit->SetCreated();
  RCPtr<LRootWindow> root = b.w.window->root;

  // The edit must have the focus before the menu opens, or the bar would have no control to
  // remember and give it back to.
  b.w.input->Click(kMouseButtonLeft, {20, 110});
  ASSERT_EQ(root->GetFocusControl().Get(), edit.Get());

  b.w.input->Click(kMouseButtonLeft, {10, 10});
  const RCPtr<LPopupMenu> popup = b.bar->GetTitle(1)->GetPopupMenu();
  ASSERT_TRUE(popup->IsVisible(true));
  EXPECT_NE(root->GetFocusControl().Get(), edit.Get());
  // The bar keeps the control that had the focus before. Both the paste and the return of the
  // focus below depend on it.
  EXPECT_EQ(b.bar->GetPreviousFocus().Get(), edit.Get());

  // A paste asked for while the menu has the focus goes to the edit.
  GetApplicationNotificationCenter()->PostNotification(u"NID_EDIT_PASTE_REQ");
  b.Tick();
  EXPECT_EQ(edit->performed, (std::vector<std::int32_t>{LClipboard::kEditPaste}));
  ASSERT_TRUE(popup->IsVisible(true)) << "still open";

  b.w.input->Key(kVkDown);
  b.w.input->Key(kVkReturn);
  EXPECT_FALSE(popup->IsVisible(true));
  // The focus is back as soon as Return is handled. No Tick comes in between, so it does not wait
  // for the item's posted notification.
  EXPECT_EQ(root->GetFocusControl().Get(), edit.Get());
  // The test made this control and closes it itself, while the window is still there.
  edit->Close();
}

TEST(MainMenu, ADragFromOneTitlesPopupOntoAnotherTitleMovesToItsMenu) {
  Bar b;
  ASSERT_EQ(b.bar->AddMenu(0, u"File", u"File", MakeMenu({u"Open", u"Close"})), 0);
  ASSERT_EQ(b.bar->AddMenu(1, u"Edit", u"Edit", MakeMenu({u"Copy", u"Paste"})), 1);
  const RCPtr<LComboMenu> file = b.bar->GetTitle(1);
  const RCPtr<LComboMenu> edit = b.bar->GetTitle(2);
  InputDriver& input = *b.w.input;
  RCPtr<LRootWindow> root = b.w.window->root;
  RCPtr<Posted> posted(new Posted);
  // All four items are listened to, so that an item of File chosen by mistake on the way would
  // show up in the list at the end.
  for (const char16_t* id : {u"NID_Open", u"NID_Close", u"NID_Copy", u"NID_Paste"}) {
    posted->Subscribe(RCPtr<LNotificationDistributor>(root.Get()), id);
  }

  // The button is pressed and stays down until the release at the very end, so everything between
  // is one drag.
  input.Press(kMouseButtonLeft, {10, 10});
  ASSERT_TRUE(file->IsDropDownOpen());
  EXPECT_EQ(root->GetCaptureControl().Get(), file->GetPopupMenu().Get()) << "the press goes on in the popup";
  // The first two moves stay in File's popup below the bar. The third goes up to 70, 10, which
  // lies on Edit, as that title begins at 60.
  input.Move({12, 30});
  input.Move({40, 30});
  input.Move({70, 10});
  EXPECT_FALSE(file->IsDropDownOpen());
  ASSERT_TRUE(edit->IsDropDownOpen());
  // The capture has to change hands with the popups. If it stayed with the closed one, the moves
  // and the release below would not reach Edit's rows.
  EXPECT_EQ(root->GetCaptureControl().Get(), edit->GetPopupMenu().Get()) << "through the title into its popup";

  // The release over Edit's second row chooses it.
  const PointT<LONG> paste = b.w.At(*edit->GetPopupMenu(), 20, 18 + 9);
  input.Move({70, 30});
  input.Move(paste);
  input.Release(kMouseButtonLeft, paste);
  EXPECT_FALSE(edit->IsDropDownOpen());
  b.Tick();
  // Exactly one notification, with index 1 for Paste. "Copy" is the first label of the menu, which
  // shows that it came from Edit.
  EXPECT_EQ(posted->heard, (std::vector<std::string>{"NID_Paste#1:Copy"}));
  posted->UnsubscribeAll();
}

}  // namespace
}  // namespace PX
