// The panel as one unit of keyboard navigation: Tab inside it and out of
// it, Ctrl+Tab, skipped children, the siblings' keys it passes to its own
// children, and notifications tried from the most derived callback table.
#include <gtest/gtest.h>

#include <string>

#include "Application/KeyCode.h"
#include "Application/RootWindow.h"
#include "Application/Testing/TestTree.h"
#include "ControlBase/Panel.h"
#include "Controls/FrameworkControlClasses.h"
#include "SkinTestSupport.h"
#include "StandardControlBench.h"

namespace PX {
namespace {

using testing::StandardControlBench;

constexpr std::uint32_t kTab = 9;
constexpr std::uint32_t kF2 = 0x71;
constexpr std::uint32_t kF3 = 0x72;
constexpr std::uint32_t kF4 = 0x73;

std::string Button(const char* name, int x, int y, int tabStop) {
  return std::string(R"(<SubControl Class="Framework.Button" Name=")") + name + R"(" XPositionAbs=")" +
         std::to_string(x) + R"(" YPositionAbs=")" + std::to_string(y) +
         R"(" XSizeAbs="20" YSizeAbs="20" TabStop=")" + std::to_string(tabStop) + R"("><Skin Name=")" + name +
         R"(" LookList="button14"/></SubControl>)";
}

std::string Container(const char* cls, const char* name, int x, int y, int tabStop, const std::string& children) {
  return std::string(R"(<SubControl Class=")") + cls + R"(" Name=")" + name + R"(" XPositionAbs=")" +
         std::to_string(x) + R"(" YPositionAbs=")" + std::to_string(y) + R"(" XSizeAbs="100" YSizeAbs="40" TabStop=")" +
         std::to_string(tabStop) + R"("><Skin Name=")" + name + R"(" LookList="plain1">)" + children +
         "</Skin></SubControl>";
}

// In the window, in tab order: x; the panel p with a, b, c; y; the plain
// group g holding the panel gp (a, b, c) and gy; z.
std::string Skin() {
  const std::string abc = Button("a", 0, 0, 1) + Button("b", 30, 0, 2) + Button("c", 60, 0, 3);
  return Button("x", 0, 0, 1) + Container("Framework.Panel", "p", 30, 0, 2, abc) + Button("y", 140, 0, 3) +
         Container("Test.Group", "g", 0, 50, 4,
                   Container("Framework.Panel", "gp", 0, 0, 1, abc) + Button("gy", 0, 0, 2)) +
         Button("z", 200, 0, 5);
}

// The local hot keys: p binds F2, the b of every panel F3, g F4.
std::string Strings() {
  auto table = [](const char* id, const char* key, const char* text) {
    return std::string(R"(<StringTable ID=")") + id + R"("><String ID=")" + key + R"("><Locale LCID="9">)" + text +
           "</Locale></String></StringTable>";
  };
  return table("Test.Plain|p", "LHK.1.NID_PANEL_KEY", "VKEY_F2") +
         table("Framework.Panel|b", "LHK.1.NID_B_KEY", "VKEY_F3") + table("Test.Plain|g", "LHK.1.NID_G_KEY", "VKEY_F4");
}

struct PanelBench {
  PanelBench() : bench(Skin(), Strings(), 320, 200) {
    for (const char16_t* name : {u"x", u"p", u"y", u"g", u"z"}) bench.CreateControl(name);
  }
  // A control by its path from the window's content ("p/b").
  LControl* Find(const std::string& path) const {
    LControl* c = bench.window->content.Get();
    std::string rest = path;
    while (c != nullptr && !rest.empty()) {
      const std::string part = rest.substr(0, rest.find('/'));
      rest = rest.size() > part.size() ? rest.substr(part.size() + 1) : "";
      c = c->FindChild(WString(std::u16string(part.begin(), part.end()).c_str()));
    }
    return c;
  }
  // The focus control's path below the content.
  std::string Focus() const {
    const RCPtr<LControl>& focus = bench.window->root->GetFocusControl();
    std::string path;
    for (LControl* c = focus.Get(); c != nullptr && c != bench.window->content.Get(); c = c->GetParent()) {
      path = testing::Narrow(c->GetName()) + (path.empty() ? "" : "/" + path);
    }
    return path;
  }
  void Press(std::uint32_t key, std::uint32_t modifiers = 0) { bench.input->Key(key, modifiers); }
  PXRESULT OfferToSiblingsOf(const std::string& sender, std::uint32_t virtualKey) {
    const KeyCode code = KeyCode::FromVirtualKey(virtualKey, true, 0, 0);
    RCPtr<LKeyParam> key = LKeyParam::Create(code.code, code.sides, code.repeat, 1);
    key->route.push_back(RCPtr<LTaggableObject>(Find(sender)));
    return Find(sender)->GetParent()->HandleSiblingKey(key);
  }
  StandardControlBench bench;
};

TEST(Panel, TabMovesInsideThePanelAndThenLeavesItInsteadOfWrapping) {
  const struct {
    const char* what;
    const char* from;
    std::uint32_t modifiers;
    const char* disabled;
    const char* hidden;
    const char* to;
  } cases[] = {
      {"on inside", "p/a", 0, "", "", "p/b"},
      {"out after the last", "p/c", 0, "", "", "y"},
      {"back inside", "p/c", kModifierShift, "", "", "p/b"},
      {"out before the first", "p/a", kModifierShift, "", "", "x"},
      {"into the panel from before", "x", 0, "", "", "p/a"},
      {"into the panel from after", "y", kModifierShift, "", "", "p/c"},
      {"a disabled child is skipped", "p/a", 0, "p/b", "", "p/c"},
      {"a hidden child is skipped", "p/c", kModifierShift, "", "p/b", "p/a"},
      {"the others disabled: out", "p/a", 0, "p/b p/c", "", "y"},
      {"from the window's last control round to the first", "z", 0, "", "", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PanelBench b;
    ASSERT_NE(b.Find(c.from), nullptr);
    b.Find(c.from)->SetFocus();
    ASSERT_EQ(b.Focus(), c.from);
    for (bool disable : {true, false}) {
      std::string names = disable ? c.disabled : c.hidden;
      while (!names.empty()) {
        const std::string name = names.substr(0, names.find(' '));
        names = names.size() > name.size() ? names.substr(name.size() + 1) : "";
        if (disable) {
          b.Find(name)->SetEnabled(false);
        } else {
          b.Find(name)->SetVisible(false);
        }
      }
    }
    b.Press(kTab, c.modifiers);
    EXPECT_EQ(b.Focus(), c.to);
    EXPECT_EQ(CheckTree(*b.bench.window->content), "");
  }
}

TEST(Panel, APanelWhoseChildrenAreAllDisabledPassesTabUp) {
  PanelBench b;
  b.Find("p/a")->SetFocus();
  for (const char* name : {"p/a", "p/b", "p/c"}) b.Find(name)->SetEnabled(false);
  // The focus left with a; a Tab that still names a as where it came from.
  RCPtr<LKeyParam> key = LKeyParam::Create(KeyCode::FromVirtualKey(kTab, true, 0, 0).code, 0, 0, 1);
  key->route.push_back(RCPtr<LTaggableObject>(b.Find("p/a")));
  b.Find("p")->HandleTabKey(key);
  EXPECT_EQ(b.Focus(), "y");
}

TEST(Panel, CtrlTabLeavesThePanelAndItsParentWithoutTheFocusMovingInside) {
  PanelBench b;
  // A plain group passes Ctrl+Tab on to its parent as a Tab after the
  // group: from gy the next control after g.
  b.Find("g/gy")->SetFocus();
  b.Press(kTab, kModifierCtrl);
  EXPECT_EQ(b.Focus(), "z");
  // The panel passes the Ctrl+Tab itself to its parent, which leaves in
  // turn: not gy after the panel, but z after the group.
  b.Find("g/gp/b")->SetFocus();
  b.Press(kTab, kModifierCtrl);
  EXPECT_EQ(b.Focus(), "z");
}

TEST(Panel, ATopLevelPanelWrapsRound) {
  StandardControlBench bench(Container("Framework.Panel", "top", 0, 0, 0,
                                       Button("a", 0, 0, 1) + Button("b", 30, 0, 2) + Button("c", 60, 0, 3)));
  RCPtr<LControl> top = bench.factory->CreateControl(bench.factory->FindControlDescriptor(u"top"), nullptr);
  ASSERT_NE(RCPtr<LPanel>(top), nullptr);
  bench.window->root->SetContentControl(top);
  top->FindChild(u"c")->SetFocus();
  bench.input->Key(kTab);
  EXPECT_EQ(bench.window->root->GetFocusControl().Get(), top->FindChild(u"a"));
  bench.input->Key(kTab, kModifierShift);
  EXPECT_EQ(bench.window->root->GetFocusControl().Get(), top->FindChild(u"c"));
  bench.window->root->SetContentControl(nullptr);
}

TEST(Panel, SiblingKeysReachThePanelsChildrenButNotThePanelsOwnLocalHotKeys) {
  PanelBench b;
  // F3, bound by the b inside the panel: the panel hears x's key from its
  // parent and offers it to its children.
  EXPECT_EQ(b.OfferToSiblingsOf("x", kF3), S_OK);
  // F4, a plain control's own key, is taken when a sibling offers it.
  EXPECT_EQ(b.OfferToSiblingsOf("x", kF4), S_OK);
  // F2, the panel's own key: the panel's callback answers for the panel,
  // so its own local hot keys are never asked for a sibling's key.
  EXPECT_EQ(b.OfferToSiblingsOf("x", kF2), 1);
  EXPECT_EQ(b.OfferToSiblingsOf("p/a", kF2), 1);
  // Inside the panel the children hear each other.
  EXPECT_EQ(b.OfferToSiblingsOf("p/a", kF3), S_OK);
  EXPECT_EQ(b.OfferToSiblingsOf("p/b", kF3), 1) << "the sender is not asked";
  // With the focus on the panel's child, its own key goes round the
  // panel's siblings after the panel's children.
  RCPtr<LKeyParam> key = LKeyParam::Create(KeyCode::FromVirtualKey(kF4, true, 0, 0).code, 0, 0, 1);
  key->route.push_back(RCPtr<LTaggableObject>(b.Find("p/a")));
  b.Find("p")->RouteUnhandledKey(key);
  ASSERT_EQ(key->route.size(), 2u);
  EXPECT_EQ(key->route.back().Get(), static_cast<LTaggableObject*>(b.Find("p")));
}

// A panel of a class that adds its own callback table.
class LTablePanel : public LPanel {
 public:
  LTablePanel(const RCPtr<LControl>& parent, const WString& name) : LPanel(parent, name) {}
  PXRESULT Initialize() override {
    const PXRESULT result = LPanel::Initialize();
    m_own = RCPtr<LNotificationHandler<LTablePanel>>(new LNotificationHandler<LTablePanel>(this));
    return result;
  }
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) override {
    if (!IsCreated()) return 0;
    const PXRESULT result = m_own != nullptr ? m_own->Dispatch(source, notification) : 0;
    return result != 0 ? result : LPanel::ReceiveNotification(source, notification);
  }
  PXRESULT Unsubscribe(const RCPtr<LNotificationDistributor>& distributor, const char16_t* id) override {
    if (m_own != nullptr) m_own->RemoveHandler(distributor, id);
    return LPanel::Unsubscribe(distributor, id);
  }
  // The same id from source at three levels, each answering its result.
  void Listen(const RCPtr<LNotificationDistributor>& source) {
    m_own->Subscribe([](LTablePanel& self, auto&, auto&) { return self.Heard("derived", self.derived); }, source,
                     u"NID_TEST");
    GetScrollViewHandler()->Subscribe(
        [](LScrollView& self, auto&, auto&) {
          auto& me = dynamic_cast<LTablePanel&>(self);
          return me.Heard("scroll view", me.scrollView);
        },
        source, u"NID_TEST");
    GetHandler()->Subscribe(
        [](LControl& self, auto&, auto&) { return dynamic_cast<LTablePanel&>(self).Heard("control", 7); }, source,
        u"NID_TEST");
  }
  std::size_t Entries() const {
    return m_own->GetEntryCount() + GetScrollViewHandler()->GetEntryCount() + GetHandler()->GetEntryCount();
  }
  PXRESULT derived = 1;
  PXRESULT scrollView = 1;
  std::string heard;

 private:
  PXRESULT Heard(const char* level, PXRESULT result) {
    heard += (heard.empty() ? "" : ", ") + std::string(level);
    return result;
  }
  RCPtr<LNotificationHandler<LTablePanel>> m_own;
};

TEST(Panel, ANotificationGoesToTheMostDerivedCallbackAndOnOnlyWhenItAnswersZero) {
  PanelBench b;
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Test.TablePanel", u"tables", nullptr));
  descriptor->SetLayoutDescriptor(RCPtr<LLayoutDescriptor>(new LLayoutDescriptor));
  RCPtr<LTablePanel> panel(CreateFrameworkControl<LTablePanel>(b.bench.window->content, descriptor));
  ASSERT_NE(panel, nullptr);
  const RCPtr<LNotificationDistributor> source(b.Find("x"));
  panel->Listen(source);
  const struct {
    PXRESULT derived, scrollView;
    const char* heard;
  } cases[] = {
      {1, 1, "derived"},
      {0, 1, "derived, scroll view"},
      {0, 0, "derived, scroll view, control"},
      {-1, 0, "derived"},
  };
  for (const auto& c : cases) {
    panel->derived = c.derived;
    panel->scrollView = c.scrollView;
    panel->heard.clear();
    source->Notify(LNotification::Create(u"NID_TEST"));
    EXPECT_EQ(panel->heard, c.heard);
  }
  // Unsubscribed once: every level forgets it.
  EXPECT_EQ(panel->Entries(), 3u);
  panel->Unsubscribe(source, u"NID_TEST");
  EXPECT_EQ(panel->Entries(), 0u);
  panel->heard.clear();
  source->Notify(LNotification::Create(u"NID_TEST"));
  EXPECT_EQ(panel->heard, "");
  panel->Close();
}

}  // namespace
}  // namespace PX
