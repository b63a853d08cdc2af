// Controls in a window: the creation protocol, re-skins, what controls
// invalidate, what they announce, and the tooltip and local hot keys that
// Initialize reads. The tree's invariants are checked after every step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Application/Testing/TestTree.h"
#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"
#include "SkinTestSupport.h"

namespace PX {
namespace {

// One log for all recording controls, so that the order between parents and children shows.
// Whoever compares it clears it first.
std::vector<std::string> g_windowLog;

// Logs the steps of its creation and re-skins.
class LRecordingControl : public LControl {
 public:
  // The base is built before the body runs, so GetName already works when "construct" is logged.
  LRecordingControl(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) {
    ++live;
    Log("construct");
  }
  ~LRecordingControl() override { --live; }
  // Counts the instances that exist now, so a test can see that a dropped control was really
  // destroyed and not just unlinked.
  static int live;

  // IsCreated turns true only with SetCreated, the last step of CreateRecording; that tells the
  // first application from a later re-skin of the same control.
  PXRESULT ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) override {
    Log(IsCreated() ? "reskin" : "apply");
    return LControl::ApplyDescriptor(descriptor);
  }
  // Logged before the base builds the children, so their entries follow this one. Logging
  // afterwards would put the parent behind them.
  PXRESULT CreateChildControls(const RCPtr<LControlDescriptor>& descriptor) override {
    Log("children");
    return LControl::CreateChildControls(descriptor);
  }
  PXRESULT Initialize() override {
    Log("initialize");
    return LControl::Initialize();
  }
  PXRESULT OnLayout() override {
    Log("layout");
    return S_OK;
  }

 private:
  // The temporaries from GetName and ToUTF8 live until the end of the full expression, long enough
  // for std::string to copy the characters.
  void Log(const char* what) { g_windowLog.push_back(std::string(GetName().ToUTF8().GetData()) + " " + what); }
};

int LRecordingControl::live = 0;
int g_created = 0;

// The order is the protocol under test. CreateChildControls comes before Initialize, so each child
// has run through all of its own steps by the time its parent initializes. SetCreated comes last,
// so until then the control counts as still being created.
RCPtr<LControl> CreateRecording(const RCPtr<LControl>& parent, const RCPtr<LControlDescriptor>& descriptor) {
  ++g_created;
  RCPtr<LControl> control(new LRecordingControl(parent, descriptor->GetName()));
  control->ApplyDescriptor(descriptor);
  control->CreateChildControls(descriptor);
  control->Initialize();
  control->OnLayout();
  control->SetCreated();
  return control;
}

// "kept" is in both skins with another place and size, "dropped" only in the first and "fresh"
// only in the second, so one switch covers all three outcomes. The spaces and the capital in "
// True " belong to the test: the flag has to be recognized all the same.
constexpr const char* kSkins = R"(<r>
  <Skins>
    <Skin Name="first">
      <SubControl Class="Test.Rec" Name="mainControl">
        <Skin Name="main">
          <SubControl Class="Test.Rec" Name="kept" XSizeAbs="40" YSizeAbs="20"/>
          <SubControl Class="Test.Rec" Name="dropped" XPositionAbs="50" XSizeAbs="40" YSizeAbs="20"/>
          <SubControl Class="Test.Rec" Name="deferred" XSizeAbs="40" YSizeAbs="20">
            <Skin Name="deferred"><CreateParamList><CreateParam ID="DEFER_CREATE"> True </CreateParam></CreateParamList></Skin>
          </SubControl>
        </Skin>
      </SubControl>
    </Skin>
    <Skin Name="second">
      <SubControl Class="Test.Rec" Name="mainControl">
        <Skin Name="main">
          <SubControl Class="Test.Rec" Name="fresh" XSizeAbs="10" YSizeAbs="10"/>
          <SubControl Class="Test.Rec" Name="kept" XPositionAbs="7" XSizeAbs="60" YSizeAbs="30"/>
        </Skin>
      </SubControl>
    </Skin>
  </Skins>
</r>)";

TEST(ControlCreation, FollowsTheProtocolParentsBeforeChildrenAndReSkinsKeepDropAndCreateNothing) {
  g_windowLog.clear();
  g_created = 0;
  RCPtr<LControlFactory> factory(new LControlFactory(u"Test"));
  // The create function has to be registered under the Class name used in the skins before any
  // content is loaded.
  factory->RegisterControlCreateFunction(u"Test.Rec", &CreateRecording);
  ASSERT_EQ(testing::LoadSkinText(*factory, kSkins), S_OK);
  ASSERT_EQ(factory->GetSkins().GetCount(), 2u);
  factory->CurrentSkin = 0;
  {
    TestWindow window(factory);
    ASSERT_EQ(window.root->LoadContentControl(u"mainControl"), S_OK);
    window.content = window.root->GetContentControl();
    ASSERT_NE(window.content, nullptr);
    // The entries of "kept" and "dropped" stand complete between "mainControl children" and
    // "mainControl initialize": parents are constructed first but finish last. Nothing is logged
    // for "deferred", so it was not even constructed.
    EXPECT_EQ(g_windowLog, (std::vector<std::string>{"mainControl construct", "mainControl apply", "mainControl children",
                                               "kept construct", "kept apply", "kept children", "kept initialize",
                                               "kept layout", "dropped construct", "dropped apply",
                                               "dropped children", "dropped initialize", "dropped layout",
                                               "mainControl initialize", "mainControl layout"}));
    EXPECT_EQ(window.content->GetChildren().GetCount(), 2u);
    EXPECT_EQ(window.content->FindChild(u"deferred"), nullptr);
    EXPECT_EQ(CheckTree(*window.content), "");
    // Held across the switch, so that the later comparison of pointers proves the same object: its
    // address cannot be given to a new control meanwhile.
    RCPtr<LControl> kept(window.content->FindChild(u"kept"));
    const int live = LRecordingControl::live;

    // Cleared so that the second comparison sees the re-skin alone.
    g_windowLog.clear();
    factory->CurrentSkin = 1;
    ASSERT_EQ(factory->ApplySkin(window.content), S_OK);
    // Still the three from the first load: mainControl, kept and dropped. A re-skin does not call
    // the create function, which is also why "fresh" is not found below.
    EXPECT_EQ(g_created, 3);
    EXPECT_EQ(window.content->GetChildren().GetCount(), 1u);
    EXPECT_EQ(window.content->FindChild(u"kept"), kept.Get());
    EXPECT_EQ(window.content->FindChild(u"fresh"), nullptr);
    // Just "dropped" is gone. It was not referenced from here, so leaving the tree destroyed it at
    // once.
    EXPECT_EQ(LRecordingControl::live, live - 1);
    EXPECT_EQ(kept->GetRect().x, 7);
    EXPECT_EQ(kept->GetRect().width, 60);
    // Existing controls get the new descriptor and a layout, but no second "children" or
    // "initialize". Here too the parent's layout comes after its child's.
    EXPECT_EQ(g_windowLog, (std::vector<std::string>{"mainControl reskin", "kept reskin", "kept layout", "mainControl layout"}));
    // The top-level control still fills the window.
    EXPECT_EQ(window.content->GetRect().width, 320);
    EXPECT_EQ(CheckTree(*window.content), "");
  }
  // The window and the reference to "kept" ended with the block above while the factory still
  // exists, so neither the factory nor a cycle among the controls keeps one alive.
  EXPECT_EQ(LRecordingControl::live, 0);
}

// "dropped" gets the focus first and "kept", with TabStop 2, can take it over; "grows" cannot,
// with TabStop -1. "grows" goes from width 0 to 40 between the skins, and "kept" stays as it is.
constexpr const char* kSwitchSkins = R"(<r>
  <Skins>
    <Skin Name="first">
      <SubControl Class="Test.Plain" Name="mainControl">
        <Skin Name="main">
          <SubControl Class="Test.Plain" Name="dropped" XSizeAbs="40" YSizeAbs="20" TabStop="1">
            <Skin Name="dropped">
              <SubControl Class="Test.Plain" Name="inner" XSizeAbs="10" YSizeAbs="10" TabStop="-1"/>
            </Skin>
          </SubControl>
          <SubControl Class="Test.Plain" Name="kept" XPositionAbs="50" XSizeAbs="40" YSizeAbs="20" TabStop="2"/>
          <SubControl Class="Test.Plain" Name="grows" XPositionAbs="100" XSizeAbs="0" YSizeAbs="20" TabStop="-1"/>
        </Skin>
      </SubControl>
    </Skin>
    <Skin Name="second">
      <SubControl Class="Test.Plain" Name="mainControl">
        <Skin Name="main">
          <SubControl Class="Test.Plain" Name="kept" XPositionAbs="50" XSizeAbs="40" YSizeAbs="20" TabStop="2"/>
          <SubControl Class="Test.Plain" Name="grows" XPositionAbs="100" XSizeAbs="40" YSizeAbs="20" TabStop="-1"/>
        </Skin>
      </SubControl>
    </Skin>
  </Skins>
</r>)";

// A skin switch closes the children the new skin does not have: the
// pressed one loses the window's capture and focus (which goes on to the
// next control, as when a focused control is hidden), and the idle ticks
// of a control inside it stop. A kept child that the new skin gives a size
// shows, and says so.
TEST(ControlCreation, ASkinSwitchClosesTheChildrenItDropsAndUpdatesTheConditions) {
  RCPtr<LControlFactory> factory(new LControlFactory(u"Test"));
  factory->RegisterControlCreateFunction(u"Test.Plain", &CreatePlainControl);
  ASSERT_EQ(testing::LoadSkinText(*factory, kSwitchSkins), S_OK);
  factory->CurrentSkin = 0;
  TestWindow window(factory);
  ASSERT_EQ(window.root->LoadContentControl(u"mainControl"), S_OK);
  const RCPtr<LControl> main = window.root->GetContentControl();
  // These references outlive the switch, so the test can still question controls that have left
  // the tree.
  RCPtr<LControl> dropped(main->FindChild(u"dropped"));
  RCPtr<LControl> kept(main->FindChild(u"kept"));
  RCPtr<LControl> grows(main->FindChild(u"grows"));
  ASSERT_TRUE(dropped != nullptr && kept != nullptr && grows != nullptr);
  RCPtr<LControl> inner(dropped->FindChild(u"inner"));
  ASSERT_NE(inner, nullptr);
  // Any code from 0 up is a success, so the test checks the sign here and looks at the focus
  // itself further down.
  ASSERT_GE(dropped->MoveFocus(1), 0);
  ASSERT_EQ(dropped->BeginMouseCapture(0, {30, 15}), S_OK);
  ASSERT_EQ(window.root->GetCaptureControl(), dropped);
  ASSERT_EQ(window.root->GetFocusControl(), dropped);
  // Asked for by the inner control, not by the dropped one, so closing has to reach the
  // descendants too.
  ASSERT_EQ(inner->RequestIdle(), S_OK);
  // The starting point for the check of "grows" below: a control of width 0 does not have the
  // visible bit, although it was not hidden by a call.
  ASSERT_EQ(grows->GetConditions() & LControl::kConditionVisible, 0u);

  factory->CurrentSkin = 1;
  ASSERT_EQ(factory->ApplySkin(main), S_OK);
  EXPECT_EQ(dropped->GetParent(), nullptr);
  EXPECT_FALSE(dropped->IsVisible(false)) << "closed";
  EXPECT_EQ(window.root->GetCaptureControl(), nullptr);
  EXPECT_FALSE(dropped->HasCapture());
  EXPECT_FALSE(dropped->HasFocus());
  // "grows" is not focusable, which leaves "kept" as the next stop for the focus.
  EXPECT_EQ(window.root->GetFocusControl(), kept);
  EXPECT_TRUE(main->ContainsFocus());
  // The pool may be missing altogether when there is no idle client; that passes as well, since
  // all that matters is that "inner" is not in it.
  const auto pool = window.root->FindClientPool(GetNotificationID(u"NID_IDLE"));
  for (std::int32_t i = 0; pool != nullptr && i < pool->GetCount(); ++i) {
    // The cast turns the control into the base type that the pool's clients are compared as, so
    // that both sides point to the same subobject.
    EXPECT_NE(pool->GetAt(i)->GetClient().Get(), static_cast<LNotificationReceiver*>(inner.Get()));
  }
  EXPECT_NE(grows->GetConditions() & LControl::kConditionVisible, 0u);
  // The parameter object carries the conditions last announced, so it equals the present ones only
  // if the change was also sent out.
  EXPECT_EQ(grows->GetConditionsParam()->conditions, grows->GetConditions()) << "the change was announced";
  EXPECT_EQ(CheckTree(*main), "");
  inner->ReleaseIdle();
}

// Nodes store left, top, right and bottom; the text gives x, y, width and height. Nodes are
// written in the order of the list, so an expected text with several rectangles depends on that
// order too. An empty region gives an empty string.
std::string WindowRegionText(const RectRegion& region) {
  std::string text;
  for (const RegionNode* node = region.GetFirstNode(); node != nullptr; node = node->next) {
    if (!text.empty()) text += ", ";
    text += std::to_string(node->left) + " " + std::to_string(node->top) + " " +
            std::to_string(node->right - node->left) + " " + std::to_string(node->bottom - node->top);
  }
  return text;
}

// A panel at (20, 10) of 100 x 60 with a frame of 5 (client 90 x 50),
// scrolled by (0, 10), holding a child at (10, 40) of 30 x 30 whose lower
// part lies outside the panel's client area.
struct InvalidationTree {
  // Building and scrolling the tree may leave dirty rectangles of their own, so the region is
  // emptied last and the tests start from nothing.
  InvalidationTree() {
    panel = MakeControl(window.content, u"panel", PlaceAt(20, 10, 100, 60), FlatLookList(0xFF303030, 5));
    child = MakeControl(panel, u"child", PlaceAt(10, 40, 30, 30));
    panel->SetScrollOffset({0, 10});
    Clear();
  }
  // Taking the region moves it out of the window into a local that is then thrown away.
  void Clear() {
    RectRegion region;
    window.root->TakeDirtyRegion(region);
  }
  // Declared before the controls, so it is destroyed after the references to them.
  TestWindow window;
  RCPtr<LControl> panel;
  RCPtr<LControl> child;
};

TEST(ControlInvalidation, AddsRootRectanglesClippedByTheClippedAncestors) {
  struct Case {
    const char* what;
    RectT<double> rect;
    bool clip;
    PXRESULT result;
    const char* region;
  } cases[] = {
      // The child's top left: panel (20, 10) + client 5 + child (10, 40) - scroll (0, 10).
      {"inside", {0, 0, 4, 4}, true, S_OK, "35 45 4 4"},
      // Below the panel's client bottom, outside what the panel shows.
      {"outside the parent", {0, 30, 5, 5}, true, 1, ""},
      // Without clipping the whole rectangle goes in, wherever it lies.
      {"unclipped", {0, 28, 10, 10}, false, S_OK, "35 73 10 10"},
      // Clipped to the panel: its lower edge at 10 + 60.
      {"partly outside", {0, 20, 5, 10}, true, S_OK, "35 65 5 5"},
  };
  for (const Case& c : cases) {
    // A new tree for each case, so no rectangle from an earlier case is left in the region.
    InvalidationTree tree;
    // The result 1 means that nothing was added. For "outside the parent" the rectangle starts at
    // y = 45 + 30 = 75, below the panel's edge at 70. "partly outside" runs from 65 to 75 and
    // keeps the 5 units above 70.
    EXPECT_EQ(tree.child->Invalidate(c.rect, c.clip), c.result) << c.what;
    EXPECT_EQ(WindowRegionText(tree.window.root->GetDirtyRegion()), c.region) << c.what;
  }
}

TEST(ControlInvalidation, WhatChangesIsInvalidatedAndWhatDoesNotIsNot) {
  InvalidationTree tree;
  // Equal texts, values, rectangles and offsets: nothing.
  tree.child->SetRect({tree.child->GetRect().x, tree.child->GetRect().y}, {30, 30});
  tree.child->SetText(WString());
  // Offsets are rounded to whole units, so (0.4, 10.2) becomes the (0, 10) that is already set.
  tree.panel->SetScrollOffset({0.4, 10.2});
  tree.child->SelectLook(0, true);
  EXPECT_EQ(WindowRegionText(tree.window.root->GetDirtyRegion()), "");
  // A new text invalidates the whole (visible) control.
  EXPECT_EQ(tree.child->SetText(u"A"), S_OK);
  // The child is 30 high but starts at y = 45, and the panel ends at 10 + 60 = 70, so 25 remain.
  EXPECT_EQ(WindowRegionText(tree.window.root->GetDirtyRegion()), "35 45 30 25");
  tree.Clear();
  // A move invalidates where it was and where it is.
  tree.child->SetAxisLayout(0, LayoutPositionSpec{0, kPositionToClient, WString(), 0, 50, false},
                            LayoutSizeSpec{kSizeToSelf, WString(), 0, 30});
  // The position goes from 10 to 50, which moves the left edge from 35 to 20 + 5 + 50 = 75. The
  // old rectangle ends at 65, so the two do not meet and stay separate nodes.
  EXPECT_EQ(WindowRegionText(tree.window.root->GetDirtyRegion()), "75 45 30 25, 35 45 30 25");
  tree.Clear();
  // A hidden control invalidates nothing.
  tree.child->SetVisible(false);
  // Hiding may itself invalidate the place the child leaves; that is cleared away so that only the
  // next call is judged.
  tree.Clear();
  // Clipping is off here, so the refusal comes from the control being hidden and not from an empty
  // intersection.
  EXPECT_EQ(tree.child->Invalidate({0, 0, 5, 5}, false), 1);
  EXPECT_EQ(WindowRegionText(tree.window.root->GetDirtyRegion()), "");
}

TEST(ControlNotifications, ValueAndScrollChangesReachSubscribersWithTheirPayloads) {
  TestWindow window;
  RCPtr<LControl> slider = MakeControl(window.content, u"slider", PlaceAt(0, 0, 50, 10));
  // Set before the spy subscribes, so whatever a new range may announce is not among the counted
  // notifications.
  slider->SetValueRange(20, 20000, 1);
  struct Spy : LNotificationClient {
    PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                                 const RCPtr<LNotification>& n) override {
      (void)source;
      // The conversion gives null when the parameter is missing or of another type, so the scroll
      // notification, which carries no value, is recorded as "none".
      RCPtr<LValueParam> value(n->GetParameter());
      seen.push_back(value != nullptr ? std::to_string(value->position) + " " + std::to_string(value->value)
                                      : "none");
      return S_OK;
    }
    std::vector<std::string> seen;
  };
  RCPtr<Spy> spy(new Spy);
  spy->Subscribe(slider, u"NID_VALUE_CHANGE");
  spy->Subscribe(slider, u"NID_SCROLL_OFFSET_CHANGE");
  // Of the six calls three are heard: 1.5 is clamped to 1, 0.5 is a real move, and the first
  // scroll changes the offset. 2.0 clamps to the same 1, NaN changes nothing, and the second
  // offset rounds to the stored one.
  slider->SetValue(1.5);
  slider->SetValue(2.0);
  slider->SetValue(std::nan(""));
  slider->SetValue(0.5);
  slider->SetScrollOffset({10.5, -10.5});
  slider->SetScrollOffset({10.6, -11.4});
  EXPECT_EQ(slider->GetScrollOffset().x, 11);
  EXPECT_EQ(slider->GetScrollOffset().y, -11);
  ASSERT_EQ(spy->seen.size(), 3u);
  EXPECT_EQ(spy->seen[0], "1.000000 20000.000000");
  // Position 0.5 lies at 20 * sqrt(1000), about 632.46. Only the leading digits are compared, so
  // the rounding of the last decimals does not matter.
  EXPECT_EQ(spy->seen[1].substr(0, 14), "0.500000 632.4");
  EXPECT_EQ(spy->seen[2], "none");
  spy->UnsubscribeAll();
}

TEST(ControlInitialize, ReadsTheTooltipAndTheLocalHotKeysHeardFromTheSiblings) {
  TestWindow window;
  RCPtr<LStringTable> strings(new LStringTable);
  strings->SetString(u"TOOLTIP", u"Mute the channel");
  // The key carries the notification to send as its last part and the value names the key that
  // triggers it; HasHotKey and GetKeyCode below look the entry up by that notification.
  strings->SetString(u"LHK.1.NID_MUTE", u"VKEY_F2");
  RCPtr<LControl> parent = MakeControl(window.content, u"channel", PlaceAt(0, 0, 100, 40));
  RCPtr<LControl> mute = MakeControl(parent, u"mute", PlaceAt(0, 0, 20, 20), FlatLookList(0xFF808080), strings);
  WString tip;
  mute->GetToolTipText(tip);
  EXPECT_EQ(testing::Narrow(tip), "Mute the channel");
  ASSERT_NE(mute->GetLocalHotKeys(), nullptr);
  EXPECT_TRUE(mute->GetLocalHotKeys()->HasHotKey(u"NID_MUTE"));
  // A sibling's F2 offered at the parent is taken by the control.
  const KeyCode f2 = mute->GetLocalHotKeys()->GetKeyCode(u"NID_MUTE");
  const std::uint32_t key[3] = {f2.code, f2.sides, f2.repeat};
  RCPtr<LSiblingKeyParam> offer(new LSiblingKeyParam(key, nullptr));
  // The offer goes out from the parent, where its children listen. The notification shares the
  // object with this test, so the answer can be read from it afterwards: 0 when a control took the
  // key, -1 when none did.
  parent->Notify(LNotification::Create(u"NID_SIBLING_KEY", RCPtr<LRefCountedObject>(offer)));
  EXPECT_EQ(offer->result, 0);
  // Another key is not.
  const std::uint32_t other[3] = {f2.code + 1, 0, 0};
  RCPtr<LSiblingKeyParam> miss(new LSiblingKeyParam(other, nullptr));
  parent->Notify(LNotification::Create(u"NID_SIBLING_KEY", RCPtr<LRefCountedObject>(miss)));
  EXPECT_EQ(miss->result, -1);
  EXPECT_EQ(CheckTree(*window.content), "");
}

TEST(ControlClicks, GoToTheButtonsHandlerAndAreAnnounced) {
  TestWindow window;
  RCPtr<LControl> button = MakeControl(window.content, u"button", PlaceAt(0, 0, 20, 20));
  struct Spy : LNotificationClient {
    PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>& n) override {
      // A notification carries a numeric ID, so the name is found again by comparing it with the
      // ID of each candidate.
      for (const char16_t* id : {u"NID_LEFT_CLICK", u"NID_MIDDLE_CLICK", u"NID_RIGHT_CLICK"}) {
        if (n->GetID() == GetNotificationID(id)) seen += std::string(WString(id).ToUTF8().GetData()) + " ";
      }
      return S_OK;
    }
    std::string seen;
  };
  RCPtr<Spy> spy(new Spy);
  for (const char16_t* id : {u"NID_LEFT_CLICK", u"NID_MIDDLE_CLICK", u"NID_RIGHT_CLICK"}) spy->Subscribe(button, id);
  // The buttons are single bits: 1, 2 and 4. A combination such as 3 does not name one button and
  // is refused like 0 and 8, and the empty text demands that a refused click announces nothing.
  struct Case {
    std::int32_t button;
    PXRESULT result;
    const char* seen;
  } cases[] = {{1, S_OK, "NID_LEFT_CLICK "}, {2, S_OK, "NID_MIDDLE_CLICK "}, {4, S_OK, "NID_RIGHT_CLICK "},
               {0, E_INVALIDARG, ""},         {3, E_INVALIDARG, ""},         {8, E_INVALIDARG, ""}};
  for (const Case& c : cases) {
    spy->seen.clear();
    EXPECT_EQ(button->OnClick(LMouseButtonParam::Create(c.button, {1, 1}, 0, 0, 0)), c.result) << c.button;
    EXPECT_EQ(spy->seen, c.seen) << c.button;
  }
  // Without a parameter there is no button to choose a handler by; the handler called directly has
  // to refuse null on its own.
  EXPECT_EQ(button->OnClick(nullptr), E_INVALIDARG);
  EXPECT_EQ(button->OnLeftClick(nullptr), E_INVALIDARG);
  spy->UnsubscribeAll();
}

// Counts the NID_PING notifications its handler table dispatches.
class LPingedControl : public LControl {
 public:
  using LControl::LControl;
  // The base runs first, then the callback goes into the handler table. It captures nothing and
  // gets the control as self; the cast holds because the callback is registered only in the table
  // of an LPingedControl.
  PXRESULT Initialize() override {
    LControl::Initialize();
    GetHandler()->RegisterCallback(
        [](LControl& self, const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) -> PXRESULT {
          ++static_cast<LPingedControl&>(self).pings;
          return S_OK;
        },
        u"NID_PING");
    return S_OK;
  }
  int pings = 0;
};

TEST(ControlNotifications, NothingIsDispatchedBeforeTheControlIsCreated) {
  TestWindow window;
  // Put together by hand, so that the test can stop between Initialize and SetCreated. The
  // callback is already registered at that point, so a ping that does nothing is held back by the
  // creation state alone.
  RCPtr<LPingedControl> control(new LPingedControl(window.content, u"young"));
  control->Initialize();
  control->ReceiveNotification(nullptr, LNotification::Create(u"NID_PING"));
  EXPECT_EQ(control->pings, 0);
  control->SetCreated();
  control->ReceiveNotification(nullptr, LNotification::Create(u"NID_PING"));
  EXPECT_EQ(control->pings, 1);
  // The edit target and the scroll range of the base.
  RCPtr<LControl> target;
  control->GetEditTarget(target);
  EXPECT_EQ(target, nullptr);
  RectT<double> range;
  control->GetScrollRange(range, control.Get());
  // The number is 2 to the power of 52, which a double holds exactly, so comparing for equality is
  // sound.
  EXPECT_EQ(range.width, 4503599627370496.0);
  EXPECT_THROW(control->PerformEdit(1), std::logic_error);
  try {
    control->PerformEdit(1);
  } catch (const std::logic_error& e) {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(std::string(e.what()).rfind("Logic Error : LControl::PerformEdit must be overridden", 0), 0u) << e.what();
  }
}

TEST(ControlScroll, ContentMovingUnderAStillPointerTakesTheHover) {
  TestWindow window;
  RCPtr<LControl> view = MakeControl(window.content, u"view", PlaceAt(10, 10, 100, 100));
  RCPtr<LControl> first = MakeControl(view, u"first", PlaceAt(0, 0, 100, 50));
  RCPtr<LControl> second = MakeControl(view, u"second", PlaceAt(0, 50, 100, 50));
  window.os.mouse = {20, 40};
  PointT<LONG> local;
  // The first hover needs a hit test of its own; the pointer at y = 40 is 30 below the top of the
  // view and so over "first", which covers 0 to 50.
  window.root->HitTest(window.os.mouse, local, true);
  EXPECT_EQ(window.root->GetHoverControl(), first);
  // No hit test is called here: the scroll has to look up the pointer itself. The point 30 below
  // the view's top now shows content at 30 + 30 = 60, which belongs to "second" (50 to 100).
  view->SetScrollOffset({0, 30});
  EXPECT_EQ(window.root->GetHoverControl(), second);
  EXPECT_TRUE(second->IsHovered());
  EXPECT_FALSE(first->IsHovered());
  // A pointer outside the scrolled control leaves the hover alone.
  window.os.mouse = {200, 150};
  // The view covers 10 to 110 in both directions, so (200, 150) is outside. The content moves back
  // under the old pointer position, but the hover stays as it was until a pointer over the view
  // gives a reason to change it.
  view->SetScrollOffset({0, 0});
  EXPECT_EQ(window.root->GetHoverControl(), second);
  EXPECT_EQ(CheckTree(*window.content), "");
}

}  // namespace
}  // namespace PX
