// The popup menu and its submenus, driven through a real root window: a
// context menu opened by a right click on its owner, placed at the pointer
// inside the window, asking the owner for its items' states, showing hot-key
// texts, delivering the chosen item to the owner and closing at the next
// tick; submenus opened by the hover timer, by Right and by activation,
// closed by the timer and by Left, placed beside their rows, and a left
// drag moving between the popups of a chain.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Application/KeyCode.h"
#include "Application/Testing/InputDriver.h"
#include "Application/Testing/TestTree.h"
#include "ControlBase/ControlFactory.h"
#include "Controls/FrameworkControlClasses.h"
#include "Controls/Label.h"
#include "Controls/PopupMenu.h"
#include "Controls/StatusBar.h"
#include "ListTestSupport.h"
#include "SkinTestSupport.h"
#include "Windows.h"

namespace PX {
namespace {

using testing::Narrow;

// The control that opens the menus: answers item states (Cut disabled,
// Paste relabelled, Mute checked) and records the items it receives.
class MenuOwner : public LControl {
 public:
  MenuOwner(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) {}

  // Matches on the notification ID alone and changes one field per known ID. An item with any
  // other ID keeps what info already holds, so "Off" stays disabled as its descriptor says and
  // "Copy" stays plain.
  PXRESULT QueryMenuItemInfo(const RCPtr<LRefCountedObject>& items, std::int32_t index, const WString& notification,
                             LMenuDescriptor::ItemInfo& info) override {
    (void)items;
    (void)index;
    // Each ID is followed by a space, the last one too, so an expected string has to end in a
    // space.
    asked += Narrow(notification) + " ";
    if (notification == WString(u"NID_CUT")) info.IsEnabled = false;
    if (notification == WString(u"NID_PASTE")) info.Label = u"Paste here";
    if (notification == WString(u"NID_MUTE")) info.IsChecked = true;
    return S_OK;
  }

  // Records just the notifications that carry an LMenuActivationParam; the others pass through
  // unrecorded. An entry reads "ID index in menu". The last word is the label when the menu is an
  // LMenuItemDescriptor, as in "NID_C 2 in More", and plain "menu" when the cast fails, as it does
  // for a top-level menu.
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) override {
    const auto* param = dynamic_cast<const LMenuActivationParam*>(notification->GetParameter().Get());
    if (param != nullptr) {
      const auto* owner = dynamic_cast<const LMenuItemDescriptor*>(param->menu.Get());
      // A null menu would also fail the cast and be written as "menu", so it gets an extra entry
      // of its own. Otherwise a missing menu would look just like a top-level one.
      if (param->menu == nullptr) received.push_back("no menu");
      received.push_back(Narrow(WString(notification->GetID())) + " " + std::to_string(param->index) + " in " +
                         (owner != nullptr ? Narrow(owner->Label) : std::string("menu")));
    }
    // The base class sees every notification, recorded or not, so recording does not replace the
    // control's normal handling.
    return LControl::ReceiveNotification(source, notification);
  }

  // Grows for the whole life of the owner, since nothing clears it. A test that compares it sees
  // every question asked since the window was built.
  std::string asked;
  // Emptied by MenuWindow::Received(), so it holds what has arrived since the last such call.
  std::vector<std::string> received;
};

// Rows() and CheckLook() look these two children up by the names "hotKeyLabel" and "checkBox", so
// renaming them here means changing those helpers too.
constexpr char kRowChildren[] =
    "<SubControl Class=\"Framework.Button\" Name=\"checkBox\" XPositionAbs=\"2\" YPositionAbs=\"3\" XSizeAbs=\"12\" "
    "YSizeAbs=\"12\"><Skin Name=\"checkBox\" LookList=\"rowLooks\"/></SubControl>"
    "<SubControl Class=\"Framework.Label\" Name=\"hotKeyLabel\" XPlacementAnchor=\"1\" XPositionToControl=\"Parent\" "
    "XPositionRel=\"1\" XPositionAbs=\"-2\" XSizeAbs=\"30\" YSizeAbs=\"18\"><Skin Name=\"hotKeyLabel\" "
    "LookList=\"rowLooks\"/></SubControl>";

// The window's skin: the owner at (20, 30), 120 x 80, under the 320 x 200
// main control, and the top-level "contextMenu" with 18 px rows (with or
// without the check box and hot-key label).
std::string MenuSkin(bool rowChildren) {
  // The "other" button covers x 240 to 280 and y 150 to 170, well away from the owner. The tests
  // use it as a second control to click, and the space around it as bare background.
  std::string skin = testing::Skin(
      "<SubControl Class=\"Test.Owner\" Name=\"owner\" XPositionAbs=\"20\" YPositionAbs=\"30\" XSizeAbs=\"120\" "
      "YSizeAbs=\"80\"><Skin Name=\"owner\" LookList=\"panelLooks\"/></SubControl>"
      "<SubControl Class=\"Framework.Button\" Name=\"other\" XPositionAbs=\"240\" YPositionAbs=\"150\" "
      "XSizeAbs=\"40\" YSizeAbs=\"20\"><Skin Name=\"other\" LookList=\"rowLooks\"/></SubControl>");
  const std::string popup =
      "<SubControl Class=\"Framework.PopupMenu\" Name=\"contextMenu\" XSizeAbs=\"60\" YSizeAbs=\"18\" "
      "IsVisible=\"False\"><Skin Name=\"contextMenu\" LookList=\"listLooks\">"
      "<SubControl Class=\"Framework.MenuItem\" Name=\"templateItem\" XSizeToControl=\"Client\" XSizeRel=\"1\" "
      "XSizeAbs=\"0\" YSizeAbs=\"18\"><Skin Name=\"templateItem\" LookList=\"rowLooks\">" +
      std::string(rowChildren ? kRowChildren : "") + "</Skin></SubControl></Skin></SubControl>\n";
  const std::string end = "</Skins>";
  // Looks for the last closing pair with exactly this indentation and puts the popup before it,
  // which makes "contextMenu" a sibling of the main control rather than a child of it. The text
  // must match what testing::Skin writes down to the spaces. If it does not, rfind gives npos and
  // insert throws std::out_of_range.
  const std::size_t at = skin.rfind("      </Skin>\n    " + end);
  skin.insert(at, popup);
  return skin;
}

RCPtr<LControl> CreateOwner(const RCPtr<LControl>& parent, const RCPtr<LControlDescriptor>& descriptor) {
  return CreateFrameworkControl<MenuOwner>(parent, descriptor);
}

// A window with the owner, its string table and the framework's classes;
// the same building steps as the list tests' window.
struct MenuWindow {
  // The factory gets its classes, strings and skin before the window loads "mainControl", because
  // loading builds the controls from them. A different strings argument is how a test gives
  // controls their own texts or hot keys.
  explicit MenuWindow(bool rowChildren = true, const std::string& strings = "")
      : factory(new LControlFactory(u"Test")) {
    RegisterFrameworkControlClasses(*factory);
    factory->RegisterControlCreateFunction(u"Test.Owner", &CreateOwner);
    testing::LoadStringTexts(*factory, "", strings, 0x0409);
    testing::LoadSkinText(*factory, MenuSkin(rowChildren));
    StandInForUnknownClasses(*factory);
    window = std::make_unique<TestWindow>(factory, 320, 200);
    input = std::make_unique<InputDriver>(*window->root, window->os);
    window->root->LoadContentControl(u"mainControl");
    window->content = window->root->GetContentControl();
    // The cast gives null if the factory built "owner" as some other class. The tests use owner
    // without checking it, so the "Test.Owner" registration above has to be in place before the
    // content is loaded.
    owner = RCPtr<MenuOwner>(dynamic_cast<MenuOwner*>(window->content->FindChild(u"owner")));
  }
  // Taken down in the reverse order of building: first the reference to a control of the window,
  // then the input driver that was built on the window's root and os, then the window, and last
  // the factory it was built from.
  ~MenuWindow() {
    owner = nullptr;
    input.reset();
    window.reset();
    factory = nullptr;
  }

  // Opens the owner's context menu with the pointer at point.
  LPopupMenu* Open(const RCPtr<LMenuDescriptor>& menu, PointT<LONG> point) {
    // The pointer has to move first. ShowContextMenu gets no position, so the popup takes its
    // place from where the pointer is at that moment.
    input->Move(point);
    owner->SetContextMenu(menu);
    owner->ShowContextMenu(menu);
    return Popup();
  }
  // The popup lives as a child of the owner, so this gives null once a closed popup has been
  // removed at the next tick. The pointer is plain and holds no reference; tests that look at a
  // popup after it closed keep an RCPtr to it.
  LPopupMenu* Popup() const { return dynamic_cast<LPopupMenu*>(owner->FindChild(u"contextMenu")); }
  // Window pixels of a point in a row of a popup (its window position k).
  PointT<LONG> RowPoint(const LPopupMenu& popup, std::int32_t k, double x = 10) const {
    // The 9 is half of an 18 px row. With the default x of 10 the point is also over the row's
    // check box, which spans 2 to 14 across and 3 to 15 down, so hovering and clicking go through
    // that child when the template has it.
    const PointT<double> origin = popup.GetItemControl(k)->GetRootPosition();
    return {static_cast<LONG>(std::lround(origin.x + x)), static_cast<LONG>(std::lround(origin.y + 9))};
  }
  // Moves the clock on and runs one idle pass.
  void Tick(std::uint32_t ms) {
    // Time moves before the pass, so a timer sees the new clock in the same call. Deferred
    // closings and posted status texts are also carried out in this pass, which is why many tests
    // use Tick(1) just to let them happen.
    window->app->milliseconds += ms;
    window->root->ProcessNotifications(true);
  }
  // Joins the entries with ", " and empties the list, so each call reports what came since the one
  // before, and an empty result means nothing was delivered.
  std::string Received() {
    std::string text;
    for (const std::string& r : owner->received) text += (text.empty() ? "" : ", ") + r;
    owner->received.clear();
    return text;
  }

  RCPtr<LControlFactory> factory;
  std::unique_ptr<TestWindow> window;
  std::unique_ptr<InputDriver> input;
  RCPtr<MenuOwner> owner;
};

std::string At(const PointT<double>& p) {
  return std::to_string(static_cast<int>(std::lround(p.x))) + "," + std::to_string(static_cast<int>(std::lround(p.y)));
}

// Cut is created enabled, Mute unchecked and Paste with its plain label, so any difference seen in
// the popup must come from the owner's answers. Off is disabled right here. With the separator at
// index 2 there are five real rows and one separator.
RCPtr<LMenuDescriptor> Edit() {
  RCPtr<LMenuDescriptor> menu = LMenuDescriptor::Create();
  menu->AddItem(0, u"Copy", u"NID_COPY", true, false);
  menu->AddItem(1, u"Cut", u"NID_CUT", true, false);
  menu->InsertSeparator(2);
  menu->AddItem(3, u"Paste", u"NID_PASTE", true, false);
  menu->AddItem(4, u"Off", u"NID_OFF", false, false);
  menu->AddItem(5, u"Mute", u"NID_MUTE", true, false);
  return menu;
}

// "Edit", then "More" (A, B, C), then "Last".
RCPtr<LMenuDescriptor> WithSubmenu() {
  // "More" is an LMenuItemDescriptor that has items of its own, which makes it both a row of this
  // menu and the menu of the popup opened beside it. Its items count from 0 again, so C is index 2
  // in "More".
  RCPtr<LMenuDescriptor> menu = LMenuDescriptor::Create();
  menu->AddItem(0, u"Edit", u"NID_EDIT", true, false);
  RCPtr<LMenuItemDescriptor> more(new LMenuItemDescriptor(u"More", u"", true, false, false));
  more->AddItem(0, u"A", u"NID_A", true, false);
  more->AddItem(1, u"B", u"NID_B", true, false);
  more->AddItem(2, u"C", u"NID_C", true, false);
  menu->InsertItem(1, more);
  menu->AddItem(2, u"Last", u"NID_LAST", true, false);
  return menu;
}

// Writes the rows in order with "|" between them, each as text, "(off)", "(on)" and "[hot key]". A
// separator has no text and shows as two bars in a row, as in "Alpha||Beta". The popup must be
// unscrolled with a row control for each item, since item index and control position are taken to
// be the same.
std::string Rows(const LPopupMenu& popup) {
  std::string text;
  for (std::int32_t k = 0; k < popup.GetItemCount(); ++k) {
    const LListBoxItem* row = popup.GetItemControl(k);
    if (k != 0) text += "|";
    text += Narrow(row->GetText());
    if (!row->IsEnabled(false)) text += "(off)";
    if (popup.IsItemChecked(k)) text += "(on)";
    // The label is missing when the row template has no children, and empty when the item has no
    // hot key. Neither case writes brackets.
    if (const LControl* hotKey = row->FindChild(u"hotKeyLabel"); hotKey != nullptr && !hotKey->GetText().IsEmpty()) {
      text += "[" + Narrow(hotKey->GetText()) + "]";
    }
  }
  return text;
}

// ---- Placement ----

TEST(PopupMenu, OpensAtThePointerKeptInsideTheWindow) {
  // Three rows are 54 px high, so a popup at y 60 fits in the 200 px window, while one at y 190
  // has to move up until its bottom touches the edge. Twenty rows are 360 px and cannot fit at
  // all, so the popup starts at 0 and runs past the bottom.
  struct Case {
    PointT<LONG> pointer;
    std::int32_t items;
    const char* expected;  // root position; "R" / "B": flush with the right / bottom edge
  };
  const Case cases[] = {
      {{50, 60}, 3, "50,60"},   {{300, 60}, 3, "R,60"}, {{50, 190}, 3, "50,B"},
      {{310, 195}, 3, "R,B"},   {{50, 60}, 20, "50,0"},  // taller than the window
  };
  for (const Case& c : cases) {
    MenuWindow m;
    RCPtr<LMenuDescriptor> menu = LMenuDescriptor::Create();
    for (std::int32_t i = 0; i < c.items; ++i) menu->AddItem(i, u"Item", u"NID_ITEM", true, false);
    LPopupMenu* popup = m.Open(menu, c.pointer);
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->IsVisible(false));
    EXPECT_EQ(m.window->root->GetFocusControl().Get(), popup);
    // The size follows the labels and is known only once the popup is open, so the flush positions
    // are worked out from the real rectangle. A popup 70 px wide would turn "R,60" into "250,60".
    const RectT<double>& r = popup->GetRect();
    std::string expected = c.expected;
    const std::string right = std::to_string(320 - static_cast<int>(r.width));
    const std::string bottom = std::to_string(200 - static_cast<int>(r.height));
    if (expected[0] == 'R') expected.replace(0, 1, right);
    if (expected.back() == 'B') expected.replace(expected.size() - 1, 1, bottom);
    EXPECT_EQ(At(popup->GetRootPosition()), expected) << c.pointer.x << "," << c.pointer.y << " " << c.items;
  }
}

// The popup is a child of the owner, so its own position counts from inside the frame and moves
// with the scrolled content. Without allowing for both, it would miss the pointer by the frame's 1
// px and by the 7 and 25 px of scrolling.
TEST(PopupMenu, OpensAtThePointerFromAScrolledOrInsetOwner) {
  MenuWindow m;
  // The owner's look has a 1 px frame; its children scroll by (7, 25).
  m.owner->SetScrollOffset({7, 25});
  // Read back first, because an offset the owner had not taken over would let the test pass
  // without any scrolling.
  ASSERT_EQ(At(m.owner->GetScrollOffset()), "7,25");
  LPopupMenu* popup = m.Open(Edit(), {60, 70});
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(At(popup->GetRootPosition()), "60,70");
}

// ---- Rows, states, hot keys ----

// Hears the notifications of a distributor.
class Heard : public LNotificationClient {
 public:
  // Keeps the IDs in the order they arrive, duplicates included, so a test can tell one delivery
  // from two.
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>& n) override {
    ids.push_back(Narrow(WString(n->GetID())));
    return S_OK;
  }
  std::vector<std::string> ids;
};


TEST(PopupMenu, AsksTheOwnerForItemStatesAndShowsHotKeysFromEveryBindingSource) {
  // This string binds NID_COPY for the owner itself. Below, the window gets a binding for
  // NID_PASTE and the application one for NID_CUT, so each of the three places supplies a
  // different row's text.
  MenuWindow m(true, testing::Strings({{"Test.Plain|owner", {{"LHK.NID_COPY", "Ctrl+VKEY_F5"}}}}));
  TestWindow& tw = *m.window;
  ASSERT_EQ(tw.root->GetHotKeyManager()->RegisterHotKey(ParseKeyCode(u"Ctrl+VKEY_F6"), u"NID_PASTE"), S_OK);
  ASSERT_EQ(tw.app->GetHotKeyManager()->RegisterHotKey(ParseKeyCode(u"Ctrl+VKEY_F7"), u"NID_CUT"), S_OK);
  // The owner's own binding wins over the window's.
  ASSERT_EQ(tw.root->GetHotKeyManager()->RegisterHotKey(ParseKeyCode(u"Ctrl+VKEY_F8"), u"NID_COPY"), S_OK);
  RCPtr<LMenuDescriptor> menu = Edit();
  // A preset text stays.
  menu->GetItems().GetAt(5)->HotKeyLabel = u"M";
  LPopupMenu* popup = m.Open(menu, {50, 40});
  ASSERT_NE(popup, nullptr);
  // The expected texts go through the same conversion as the popup's, so the test does not depend
  // on how a key name is spelled.
  const std::string f5 = Narrow(KeyCodeToString(ParseKeyCode(u"Ctrl+VKEY_F5").code));
  const std::string f6 = Narrow(KeyCodeToString(ParseKeyCode(u"Ctrl+VKEY_F6").code));
  const std::string f7 = Narrow(KeyCodeToString(ParseKeyCode(u"Ctrl+VKEY_F7").code));
  EXPECT_FALSE(f5.empty());
  EXPECT_EQ(Rows(*popup), "Copy[" + f5 + "]|Cut(off)[" + f7 + "]||Paste here[" + f6 + "]|Off(off)|Mute(on)[M]");
  // Comparing the whole string also shows that each item was asked about exactly once while
  // opening.
  EXPECT_EQ(m.owner->asked, "NID_MUTE NID_OFF NID_PASTE NID_CUT NID_COPY ") << "last to first, no separators";
  EXPECT_EQ(Narrow(menu->GetItems().GetAt(3)->Label), "Paste") << "the caller's menu is not touched";
  // Widths follow the longer label and the hot-key texts.
  EXPECT_GE(popup->GetRect().width, 60);

  // A chosen item bound to a window hot key reaches the window's
  // subscribers as if its key was pressed.
  RCPtr<Heard> heard(new Heard);
  // Listens at the root window rather than at the owner, so this hears the hot-key route and not
  // the direct delivery that the owner records.
  heard->Subscribe(RCPtr<LNotificationDistributor>(tw.root.Get()), u"NID_PASTE");
  m.input->Click(kMouseButtonLeft, m.RowPoint(*popup, 3));
  EXPECT_EQ(m.Received(), "NID_PASTE 3 in menu");
  // The owner already has the item before this pass; the subscribers are looked at after it. The
  // exact list then shows one delivery and no second one.
  m.Tick(1);
  EXPECT_EQ(heard->ids, (std::vector<std::string>{"NID_PASTE"}));
  heard->UnsubscribeAll();
}

TEST(PopupMenu, UpAndDownSkipSeparatorsAndDisabledItems) {
  MenuWindow m;
  LPopupMenu* popup = m.Open(Edit(), {50, 40});
  ASSERT_NE(popup, nullptr);
  std::string path;
  // The first Down selects row 0. The second passes 1 and 2 to reach 3, the third passes 4 to
  // reach 5, and the fourth stays at 5 because the caret does not wrap round. The two Ups go back
  // over the same gaps to 3 and 0.
  for (int key : {VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_UP, VK_UP}) {
    m.input->Key(static_cast<std::uint32_t>(key));
    path += std::to_string(popup->GetCaretIndex()) + " ";
  }
  // Copy is first; Cut is disabled by the owner; 2 is the separator; Off
  // is disabled.
  EXPECT_EQ(path, "0 3 5 5 3 0 ");
  EXPECT_FALSE(popup->IsItemSelectable(2));
}

TEST(PopupMenu, RowTemplateWithoutCheckBoxOrHotKeyLabelWorks) {
  MenuWindow m(false);
  // Paste has a hot key here, so the popup has a text to show and no label to put it in. The rows
  // come out without brackets, while the disabled and checked states, which need no child control,
  // are still there.
  ASSERT_EQ(m.window->root->GetHotKeyManager()->RegisterHotKey(ParseKeyCode(u"Ctrl+VKEY_F6"), u"NID_PASTE"), S_OK);
  LPopupMenu* popup = m.Open(Edit(), {50, 40});
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(Rows(*popup), "Copy|Cut(off)||Paste here|Off(off)|Mute(on)");
  m.input->Click(kMouseButtonLeft, m.RowPoint(*popup, 3));
  EXPECT_EQ(m.Received(), "NID_PASTE 3 in menu");
}

// The active look of a row's check box.
std::int32_t CheckLook(const LPopupMenu& popup, std::int32_t k) {
  // Returns -2 for a missing check box, which differs from the looks 0, 7 and 8 that the test
  // expects, so a missing box fails the comparison.
  const LControl* box = popup.GetItemControl(k)->FindChild(u"checkBox");
  return box != nullptr ? box->GetActiveLookIndex() : -2;
}

// A checked item's check box shows look 8 while the pointer is on its row
// and 7 otherwise; an unchecked item's shows look 0 either way.
TEST(PopupMenu, TheCheckMarkLooksFollowTheCheckAndTheHover) {
  MenuWindow m;
  LPopupMenu* popup = m.Open(Edit(), {50, 40});
  ASSERT_NE(popup, nullptr);
  ASSERT_TRUE(popup->IsItemChecked(5)) << "the owner checks Mute";
  EXPECT_EQ(CheckLook(*popup, 5), 7);
  EXPECT_EQ(CheckLook(*popup, 0), 0);
  m.input->Move(m.RowPoint(*popup, 5));
  EXPECT_EQ(CheckLook(*popup, 5), 8);
  m.input->Move(m.RowPoint(*popup, 0));
  EXPECT_EQ(CheckLook(*popup, 5), 7);
  EXPECT_EQ(CheckLook(*popup, 0), 0) << "hovered, but not checked";
}

// While the pointer rests on a row whose item has a status text, the status
// bar shows it from the next tick on; leaving the row puts the bar's own
// text back; entering a row without one shows nothing new.
TEST(PopupMenu, AHoveredRowShowsItsItemsStatusTextInTheStatusBar) {
  MenuWindow m;
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Framework.StatusBar", u"status", nullptr));
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
  // A strip over the bottom 20 px of the 200 px window, clear of the popup opened at (50, 40). The
  // label gets a copy of the same layout.
  PlaceAt(0, 180, 320, 20)(*layout);
  descriptor->SetLayoutDescriptor(layout);
  RCPtr<LStatusBar> bar(new LStatusBar(m.window->content, u"status"));
  bar->ApplyDescriptor(descriptor);
  RCPtr<LLabel> label(new LLabel(RCPtr<LControl>(bar.Get()), u"label1"));
  RCPtr<LControlDescriptor> labelDescriptor(new LControlDescriptor(u"Framework.Label", u"label1", nullptr));
  labelDescriptor->SetLayoutDescriptor(RCPtr<LLayoutDescriptor>(new LLayoutDescriptor(*layout)));
  label->ApplyDescriptor(labelDescriptor);
  label->Initialize();
  label->SetCreated();
  bar->Initialize();
  bar->SetCreated();
  // The status bar is one setting for the whole process, not for this window, so the end of the
  // test sets it back to null. A bar left behind would still be in place for later tests.
  SetProcessStatusBar(bar);
  auto shown = [&] { return Narrow(label->GetText()); };

  RCPtr<LMenuDescriptor> menu = Edit();
  // The status text is held in HotKeyText. The text at the right of a row is a different field,
  // HotKeyLabel, which the hot-key test sets.
  menu->GetItems().GetAt(0)->HotKeyText = u"Copies the selection";
  menu->GetItems().GetAt(5)->HotKeyText = u"Silences the output";
  LPopupMenu* popup = m.Open(menu, {50, 40});
  ASSERT_NE(popup, nullptr);
  bar->SetText(u"Ready");
  m.input->Move(m.RowPoint(*popup, 0));
  EXPECT_EQ(shown(), "Ready") << "posted";
  m.Tick(1);
  EXPECT_EQ(shown(), "Copies the selection");
  // Goes straight from one row with a status text to another. Leaving the first and entering the
  // second are handled in one pass, and the second row's text is what remains.
  m.input->Move(m.RowPoint(*popup, 5));
  m.Tick(1);
  EXPECT_EQ(shown(), "Silences the output");
  m.input->Move(m.RowPoint(*popup, 3));
  m.Tick(1);
  EXPECT_EQ(shown(), "") << "the bar's own text, which it has none of here";
  // A text given through SetText is not what the bar goes back to, so "Ready" has to be set again.
  // It then lasts through a tick, which shows that row 3 left nothing waiting to overwrite it.
  bar->SetText(u"Ready");
  m.Tick(1);
  EXPECT_EQ(shown(), "Ready") << "a row without a status text shows none";
  SetProcessStatusBar(nullptr);
}

// Another skin whose rows are 24 px high: the popup's rows, its height and
// its items' widths follow the new rows; the room besides the texts is the
// popup's own measure (check box and hot-key label), not the list box's.
TEST(PopupMenu, ASkinSwitchMeasuresTheNewRows) {
  MenuWindow m;
  LPopupMenu* popup = m.Open(Edit(), {50, 40});
  ASSERT_NE(popup, nullptr);
  const RCPtr<LPopupMenu> held(popup);
  // Measured before the switch. The texts stay the same and just the row height changes, so the
  // width must come out equal afterwards; a different measure for the room beside the texts would
  // show up here.
  const std::int32_t width = popup->GetItemWidth(0);
  const RCPtr<LControlDescriptor>& old = popup->GetDescriptor();
  // Builds a second descriptor with the class, name, layout and skin of the first, so the row
  // template is the one thing that differs.
  RCPtr<LControlDescriptor> next(new LControlDescriptor(old->GetClass(), old->GetName(), nullptr));
  next->SetLayoutDescriptor(old->GetLayout());
  next->SetSkin(old->GetSkin());
  for (std::uint32_t i = 0; i < old->GetChildren().GetCount(); ++i) {
    const RCPtr<LControlDescriptor>& child = old->GetChildren().GetAt(i);
    if (child->GetName() != WString(u"templateItem")) {
      next->AddChild(child);
      continue;
    }
    RCPtr<LControlDescriptor> taller = child->Clone();
    // The height is changed on a copy of the layout. Changing the child's own layout would alter
    // the descriptor the popup is still using, and there would be no old state left to switch
    // from.
    RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor(*child->GetLayout()));
    layout->YSizeAbs = 24;
    taller->SetLayoutDescriptor(layout);
    next->AddChild(taller);
  }
  ASSERT_EQ(popup->ApplyDescriptor(next), S_OK);
  EXPECT_EQ(popup->GetItemHeight(), 24);
  EXPECT_EQ(popup->GetScrollStep(1), 24);
  ASSERT_GT(popup->GetItemControlCount(), 0);
  EXPECT_EQ(popup->GetItemControl(0)->GetRect().height, 24);
  // Five rows of 24 px make 120, and the separator at position 2 adds its own height, which does
  // not follow the row height.
  EXPECT_EQ(popup->GetContentHeight(), 5 * 24 + popup->GetItemControl(2)->GetRect().height);
  EXPECT_EQ(popup->GetItemWidth(0), width);
}

TEST(PopupMenu, NewMenuLeavesNoStaleSelection) {
  MenuWindow m;
  LPopupMenu* popup = m.Open(Edit(), {50, 40});
  ASSERT_NE(popup, nullptr);
  // Index 5 does not exist in the next menu, which has three items, so a selection carried over
  // would point past its end.
  popup->SelectItems(5, -1, true);
  ASSERT_EQ(popup->GetSelectedCount(), 1);
  ASSERT_EQ(popup->SetMenu(WithSubmenu()), S_OK);
  EXPECT_EQ(popup->GetSelectedCount(), 0);
  EXPECT_TRUE(popup->GetSelectedIndices().empty());
  EXPECT_EQ(popup->GetItemCount(), 3);
  // A null menu is refused before anything is changed: the three items of the last menu are still
  // there afterwards.
  EXPECT_EQ(popup->SetMenu(nullptr), E_INVALIDARG);
  EXPECT_EQ(popup->GetItemCount(), 3);
}

TEST(PopupMenu, BuildsItsMenuFromItsStringTable) {
  // The number before the dot gives the item's place and the rest its notification ID, with "-"
  // for a separator. The row shows the part of the text before the bar, "Alpha".
  MenuWindow m(true, testing::Strings({{"Test.Owner|contextMenu",
                                        {{"0.NID_A", "Alpha|Shows alpha"}, {"1.-", "-"}, {"2.NID_B", "Beta"}}}}));
  // Created straight from the factory and not through ShowContextMenu, so no caller hands it a
  // menu and the one found below can come only from the string table.
  const RCPtr<LControl> created = m.factory->CreateControl(m.factory->FindControlDescriptor(u"contextMenu"), m.owner);
  auto* popup = dynamic_cast<LPopupMenu*>(created.Get());
  ASSERT_NE(popup, nullptr);
  EXPECT_FALSE(popup->IsVisible(false)) << "created hidden";
  ASSERT_NE(popup->GetMenu(), nullptr);
  EXPECT_EQ(Rows(*popup), "Alpha||Beta");
  EXPECT_EQ(popup->GetSeparatorCount(), 1);
  EXPECT_EQ(popup->GetContentHeight(), 2 * popup->GetItemHeight() + popup->GetSeparatorHeight());
  // The popup was created by hand and not opened by the owner, so it is closed by hand as well.
  created->Close();
}

// ---- Activation and closing ----

TEST(PopupMenu, ActivationDeliversTheItemAndTheChainGoesAfterOneTick) {
  MenuWindow m;
  m.owner->SetContextMenu(Edit());
  // The point is inside the owner, which covers x 20 to 140 and y 30 to 110. This goes through the
  // real right click instead of the Open() helper, so the owner itself has to open its menu.
  m.input->Click(kMouseButtonRight, {50, 40});
  LPopupMenu* popup = m.Popup();
  ASSERT_NE(popup, nullptr);
  // Keeps the object alive after the owner has let go of it, so its parent and visibility can
  // still be looked at below.
  const RCPtr<LPopupMenu> held(popup);
  RCPtr<Heard> heard(new Heard);
  heard->Subscribe(RCPtr<LNotificationDistributor>(popup), kNidItemActivated);
  // A click on a separator or a disabled item does nothing.
  m.input->Click(kMouseButtonLeft, m.RowPoint(*popup, 2));
  m.input->Click(kMouseButtonLeft, m.RowPoint(*popup, 4));
  EXPECT_EQ(m.Received(), "");
  EXPECT_TRUE(popup->IsVisible(false));
  m.input->Click(kMouseButtonLeft, m.RowPoint(*popup, 5));
  EXPECT_EQ(m.Received(), "NID_MUTE 5 in menu");
  EXPECT_EQ(heard->ids, (std::vector<std::string>{"NID_ITEM_ACTIVATED", "NID_ITEM_ACTIVATED"}))
      << "the popup's own and the list box's";
  // Closing has two steps. The popup is hidden at once but stays a child of the owner, and the
  // next idle pass takes it out.
  EXPECT_FALSE(held->IsVisible(false));
  EXPECT_EQ(held->GetParent(), m.owner.Get()) << "closed at the next tick";
  m.Tick(1);
  EXPECT_EQ(held->GetParent(), nullptr);
  EXPECT_EQ(m.owner->FindChild(u"contextMenu"), nullptr);
  // The owner asks for idle passes while a closing is waiting; once that is done, no request may
  // be left over.
  EXPECT_EQ(m.owner->GetIdleRequests(), 0);
  heard->UnsubscribeAll();
}

TEST(PopupMenu, EscapeClosesOnceAndIsIgnoredWhileClosing) {
  MenuWindow m;
  LPopupMenu* popup = m.Open(Edit(), {50, 40});
  ASSERT_NE(popup, nullptr);
  const RCPtr<LPopupMenu> held(popup);
  // The key is handed to the popup directly and not through the input driver, so the second one
  // reaches it even though it is hidden by then.
  EXPECT_EQ(held->OnKey(LKeyParam::Create(0x201B0000, 0, 0, 1)), S_OK);
  EXPECT_TRUE(held->IsClosing());
  EXPECT_FALSE(held->IsVisible(false));
  EXPECT_EQ(m.owner->GetDeferredCloseCount(), 1u);
  // Again while closing: nothing more is queued or sent.
  EXPECT_EQ(held->OnKey(LKeyParam::Create(0x201B0000, 0, 0, 1)), S_OK);
  EXPECT_EQ(m.owner->GetDeferredCloseCount(), 1u);
  m.Tick(1);
  EXPECT_EQ(held->GetParent(), nullptr);
  EXPECT_EQ(m.Received(), "");
}

TEST(PopupMenu, AClickOnAnotherControlClosesTheMenu) {
  MenuWindow m;
  LPopupMenu* popup = m.Open(Edit(), {50, 40});
  ASSERT_NE(popup, nullptr);
  const RCPtr<LPopupMenu> held(popup);
  // This point lies outside the popup, the owner and the "other" button. The menu closes when it
  // loses the focus, and a click on bare background does not take it away; the click on the button
  // below does.
  m.input->Click(kMouseButtonLeft, {300, 190});
  EXPECT_TRUE(held->IsVisible(false)) << "the background takes no focus";
  m.input->Click(kMouseButtonLeft, {250, 160});
  EXPECT_FALSE(held->IsVisible(false));
  m.Tick(1);
  EXPECT_EQ(held->GetParent(), nullptr);
}

// ---- Submenus ----

TEST(PopupSubmenu, OpensAfterTheDelayAndClosesUnlessThePointerReturns) {
  MenuWindow m;
  // The clock wraps around while the timer runs.
  m.window->app->milliseconds = 0xFFFFFF00u;
  LPopupMenu* popup = m.Open(WithSubmenu(), {40, 40});
  ASSERT_NE(popup, nullptr);
  m.input->Move(m.RowPoint(*popup, 1));
  EXPECT_TRUE(popup->IsSubmenuTimerArmed());
  m.Tick(249);
  EXPECT_EQ(popup->GetSubmenu(), nullptr) << "249 ms";
  m.Tick(2);
  const RCPtr<LPopupMenu> submenu = popup->GetSubmenu();
  ASSERT_NE(submenu, nullptr) << "251 ms";
  EXPECT_TRUE(submenu->IsVisible(false));
  EXPECT_EQ(Narrow(submenu->GetName()), "submenu");
  EXPECT_EQ(Rows(*submenu), "A|B|C");
  EXPECT_FALSE(popup->IsSubmenuTimerArmed());

  // To a plain row and back before the delay: the submenu stays.
  m.input->Move(m.RowPoint(*popup, 2));
  m.Tick(200);
  m.input->Move(m.RowPoint(*popup, 1));
  m.Tick(200);
  EXPECT_EQ(popup->GetSubmenu(), submenu);
  EXPECT_TRUE(submenu->IsVisible(false));
  // Into the submenu: the owner row stays selected.
  m.input->Move(m.RowPoint(*submenu, 1));
  // Longer than the delay, so a closing started by leaving the popup's rows would have happened by
  // now.
  m.Tick(300);
  EXPECT_EQ(popup->GetSubmenu(), submenu);
  EXPECT_EQ(popup->GetCaretIndex(), 1);
  EXPECT_EQ(submenu->GetCaretIndex(), 1);
  // To a plain row and resting there: it closes.
  m.input->Move(m.RowPoint(*popup, 2));
  // Exactly 250 ms is not enough and one more closes it, so the delay has to be exceeded, not just
  // reached.
  m.Tick(250);
  EXPECT_EQ(popup->GetSubmenu(), submenu) << "250 ms";
  m.Tick(1);
  EXPECT_EQ(popup->GetSubmenu(), nullptr);
  // The parent popup forgets the submenu and hides it in the same pass; its removal from the tree
  // waits for the next one.
  EXPECT_FALSE(submenu->IsVisible(false));
  m.Tick(1);
  EXPECT_EQ(submenu->GetParent(), nullptr);
  EXPECT_TRUE(popup->IsVisible(false));
}

TEST(PopupSubmenu, KeysOpenAndCloseOnlyTheSubmenu) {
  MenuWindow m;
  LPopupMenu* popup = m.Open(WithSubmenu(), {40, 40});
  ASSERT_NE(popup, nullptr);
  m.input->Key(VK_DOWN);
  m.input->Key(VK_DOWN);
  ASSERT_EQ(popup->GetCaretIndex(), 1);
  // Well over the 250 ms that a resting pointer would need, so a timer started by the caret would
  // have opened the submenu.
  m.Tick(400);
  EXPECT_EQ(popup->GetSubmenu(), nullptr) << "the keyboard starts no timer";
  m.input->Key(VK_RIGHT);
  const RCPtr<LPopupMenu> submenu = popup->GetSubmenu();
  ASSERT_NE(submenu, nullptr);
  EXPECT_EQ(submenu->GetCaretIndex(), 0) << "its first row selected";
  m.input->Key(VK_DOWN);
  EXPECT_EQ(submenu->GetCaretIndex(), 1) << "the submenu takes the keys";
  m.input->Key(VK_LEFT);
  EXPECT_EQ(popup->GetSubmenu(), nullptr);
  EXPECT_FALSE(submenu->IsVisible(false));
  m.Tick(1);
  EXPECT_TRUE(popup->IsVisible(false)) << "the parent stays open";
  EXPECT_FALSE(popup->IsClosing());
  m.input->Key(VK_LEFT);
  EXPECT_TRUE(popup->IsVisible(false)) << "Left in the top popup closes nothing";
  // Return on the owner row opens the submenu and keeps the popup open;
  // Return in it delivers its item with the submenu's menu and index.
  m.input->Key(VK_RETURN);
  ASSERT_NE(popup->GetSubmenu(), nullptr);
  EXPECT_TRUE(popup->IsVisible(false));
  EXPECT_TRUE(popup->GetSubmenu()->IsVisible(false));
  m.input->Key(VK_DOWN);
  m.input->Key(VK_DOWN);
  const RCPtr<LPopupMenu> held(popup);
  m.input->Key(VK_RETURN);
  EXPECT_EQ(m.Received(), "NID_C 2 in More");
  m.Tick(1);
  // Choosing an item in the submenu closes the whole chain, the top popup included, and not just
  // the popup the item was in.
  EXPECT_EQ(held->GetParent(), nullptr);
}

TEST(PopupSubmenu, OpensOnAClickOnItsRowWithoutHidingThePopup) {
  MenuWindow m;
  LPopupMenu* popup = m.Open(WithSubmenu(), {40, 40});
  ASSERT_NE(popup, nullptr);
  // The click opens the submenu without any wait. An item with a submenu is not delivered to the
  // owner, and the tick afterwards would carry out any closing the click had queued.
  m.input->Click(kMouseButtonLeft, m.RowPoint(*popup, 1));
  ASSERT_NE(popup->GetSubmenu(), nullptr);
  m.Tick(1);
  EXPECT_TRUE(popup->IsVisible(false));
  EXPECT_TRUE(popup->GetSubmenu()->IsVisible(false));
  EXPECT_EQ(m.Received(), "");
  // Item 0 has no items of its own and 7 is past the end of a three-item menu. Both are refused
  // before the open submenu is touched.
  EXPECT_EQ(popup->OpenSubmenu(0), E_INVALIDARG);
  EXPECT_EQ(popup->OpenSubmenu(7), E_INVALIDARG);
  EXPECT_NE(popup->GetSubmenu(), nullptr) << "a refused opening leaves the open one";
}

TEST(PopupSubmenu, PlacementBesideTheRowFlipsLeftAndMovesUp) {
  struct Case {
    PointT<LONG> pointer;
    bool left;
    bool up;
  };
  // At x 300 the popup already touches the right edge, so there is no room on that side and the
  // submenu goes to the left. At y 190 the popup sits on the bottom edge; "More" is its second row
  // with 36 px of rows left from there, and the submenu's three rows need 54, so it moves up until
  // it ends at 200.
  for (const Case& c : {Case{{40, 40}, false, false}, Case{{300, 40}, true, false}, Case{{40, 190}, false, true},
                        Case{{300, 190}, true, true}}) {
    MenuWindow m;
    LPopupMenu* popup = m.Open(WithSubmenu(), c.pointer);
    ASSERT_NE(popup, nullptr);
    m.input->Key(VK_DOWN);
    m.input->Key(VK_DOWN);
    m.input->Key(VK_RIGHT);
    const RCPtr<LPopupMenu> submenu = popup->GetSubmenu();
    ASSERT_NE(submenu, nullptr);
    // A submenu on the left ends at the popup's client area, inside the frame, so the inner origin
    // is needed here and not the popup's outer corner.
    const PointT<double> client{popup->GetRootPosition().x + popup->GetClientRect(-1).x,
                                popup->GetRootPosition().y + popup->GetClientRect(-1).y};
    const PointT<double> sub = submenu->GetRootPosition();
    const PointT<double> row = popup->GetItemControl(1)->GetRootPosition();
    const double rowWidth = popup->GetItemControl(1)->GetRect().width;
    const double width = submenu->GetRect().width, height = submenu->GetRect().height;
    const std::string where = std::to_string(c.pointer.x) + "," + std::to_string(c.pointer.y);
    EXPECT_EQ(std::lround(sub.x), std::lround(c.left ? client.x - width : row.x + rowWidth)) << where;
    EXPECT_EQ(std::lround(sub.y), std::lround(c.up ? 200 - height : row.y)) << where;
    EXPECT_GE(sub.x, 0) << where;
    EXPECT_LE(sub.x + width, 320) << where;
  }
}

TEST(PopupSubmenu, AScrolledPopupOpensItsSubmenuBesideItsRow) {
  // Eight items, "More" (three sub-items) among them; the popup shows its
  // content one row (18 px) further down.
  const struct {
    const char* name;
    std::uint32_t more;  // the index of "More"
    PointT<LONG> pointer;
    bool up;  // moved up to end at the window's bottom
  } cases[] = {{"room below", 3, {40, 10}, false}, {"moved up", 7, {40, 70}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RCPtr<LMenuDescriptor> menu = LMenuDescriptor::Create();
    for (std::uint32_t i = 0; i < 8; ++i) {
      if (i != c.more) {
        menu->AddItem(i, u"Row", u"NID_ROW", true, false);
        continue;
      }
      RCPtr<LMenuItemDescriptor> more(new LMenuItemDescriptor(u"More", u"", true, false, false));
      for (std::uint32_t k = 0; k < 3; ++k) more->AddItem(k, u"Sub", u"NID_SUB", true, false);
      menu->InsertItem(i, more);
    }
    MenuWindow m;
    LPopupMenu* popup = m.Open(menu, c.pointer);
    ASSERT_NE(popup, nullptr);
    // One Down more than the index, because the first one selects row 0.
    for (std::uint32_t i = 0; i <= c.more; ++i) m.input->Key(VK_DOWN);
    ASSERT_EQ(popup->GetCaretIndex(), static_cast<std::int32_t>(c.more));
    popup->SetScrollOffset({0, 18});
    ASSERT_EQ(popup->GetScrollOffset().y, 18);
    m.input->Key(VK_RIGHT);
    const RCPtr<LPopupMenu> submenu = popup->GetSubmenu();
    ASSERT_NE(submenu, nullptr);
    auto rowAt = [&] {
      // Once the popup has scrolled, an item's index is no longer the position of its control, so
      // the slot is looked up. If the row has no control, the far-off point makes the comparisons
      // fail instead of reading through null.
      const LListBoxItem* row = popup->GetItemControl(popup->GetItemControlSlot(static_cast<std::int32_t>(c.more)));
      return row != nullptr ? row->GetRootPosition() : PointT<double>{-1000, -1000};
    };
    const PointT<double> row = rowAt();
    const double rowWidth = popup->GetItemControl(0)->GetRect().width;
    const double height = submenu->GetRect().height;
    ASSERT_GT(height, 0);
    EXPECT_EQ(std::lround(submenu->GetRootPosition().x), std::lround(row.x + rowWidth));
    EXPECT_EQ(std::lround(submenu->GetRootPosition().y), std::lround(c.up ? 200 - height : row.y));
    // It scrolls with the content, keeping its place beside its row.
    const double beside = submenu->GetRootPosition().y - row.y;
    popup->SetScrollOffset({0, 0});
    EXPECT_EQ(std::lround(submenu->GetRootPosition().y - rowAt().y), std::lround(beside));
  }
}

TEST(PopupSubmenu, SubmenuTallerThanTheWindowStartsAtThePopupsTop) {
  MenuWindow m;
  RCPtr<LMenuDescriptor> menu = LMenuDescriptor::Create();
  menu->AddItem(0, u"Edit", u"NID_EDIT", true, false);
  RCPtr<LMenuItemDescriptor> more(new LMenuItemDescriptor(u"More", u"", true, false, false));
  // Taller than the window.
  for (std::uint32_t i = 0; i < 12; ++i) more->AddItem(i, u"Row", u"NID_ROW", true, false);
  menu->InsertItem(1, more);
  LPopupMenu* popup = m.Open(menu, {40, 150});
  ASSERT_NE(popup, nullptr);
  m.input->Key(VK_DOWN);
  m.input->Key(VK_DOWN);
  m.input->Key(VK_RIGHT);
  ASSERT_NE(popup->GetSubmenu(), nullptr);
  ASSERT_GT(popup->GetSubmenu()->GetRect().height, 200);
  EXPECT_EQ(std::lround(popup->GetSubmenu()->GetRootPosition().y),
            std::lround(popup->GetRootPosition().y + popup->GetClientRect(-1).y));
}

TEST(PopupSubmenu, ADragLeavingAPopupHandsTheCaptureToTheChain) {
  MenuWindow m;
  LPopupMenu* popup = m.Open(WithSubmenu(), {40, 40});
  ASSERT_NE(popup, nullptr);
  m.input->Key(VK_DOWN);
  m.input->Key(VK_DOWN);
  m.input->Key(VK_RIGHT);
  const RCPtr<LPopupMenu> submenu = popup->GetSubmenu();
  ASSERT_NE(submenu, nullptr);
  LRootWindow& root = *m.window->root;
  const PointT<LONG> start = m.RowPoint(*popup, 0);
  m.input->Press(kMouseButtonLeft, start);
  ASSERT_EQ(root.GetCaptureControl().Get(), popup);
  // The point starts 9 px into the row, so 4 more stay inside its 18 px and the popup keeps the
  // capture. The next move is the one that leaves it for the submenu.
  m.input->Move({start.x, start.y + 4});
  m.input->Move(m.RowPoint(*submenu, 2));
  EXPECT_EQ(root.GetCaptureControl().Get(), submenu.Get());
  EXPECT_EQ(submenu->GetCaretIndex(), 2);
  const RCPtr<LPopupMenu> held(popup);
  // The button was never pressed in the submenu. Having the capture is enough for the release to
  // activate the row under the pointer.
  m.input->Release(kMouseButtonLeft, m.RowPoint(*submenu, 2));
  EXPECT_EQ(m.Received(), "NID_C 2 in More");
  m.Tick(1);
  EXPECT_EQ(held->GetParent(), nullptr);
}

TEST(PopupSubmenu, ChainMembership) {
  MenuWindow m;
  LPopupMenu* popup = m.Open(WithSubmenu(), {40, 40});
  ASSERT_NE(popup, nullptr);
  ASSERT_EQ(popup->OpenSubmenu(1), S_OK);
  const RCPtr<LPopupMenu> submenu = popup->GetSubmenu();
  EXPECT_TRUE(popup->IsInMenuChain(submenu.Get()));
  EXPECT_TRUE(submenu->IsInMenuChain(popup));
  // Membership works in both directions between two popups, but a popup does not count itself, and
  // null belongs to no chain.
  EXPECT_FALSE(popup->IsInMenuChain(popup));
  EXPECT_FALSE(popup->IsInMenuChain(nullptr));
  // Item 0 of the parent, "Edit", has no items to make a menu from, so the submenu refuses it.
  EXPECT_EQ(submenu->SetMenuFromParentItem(0), E_INVALIDARG);
  EXPECT_EQ(popup->SetMenuFromParentItem(1), E_INVALIDARG) << "the top popup has no parent popup";
}

}  // namespace
}  // namespace PX
