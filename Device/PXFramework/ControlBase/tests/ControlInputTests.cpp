// Controls reacting to the user, driven through a real root window and its
// input dispatch: the press, the capture and the click rule, the drag
// threshold, the wheel's way, the focus and the tab order, and the
// conditions with the notifications that announce them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Application/ApplicationNotificationCenter.h"
#include "Application/KeyCode.h"
#include "Application/OSWindow.h"
#include "Application/RootWindow.h"
#include "Application/Testing/FakeWindowOSServices.h"
#include "Application/Testing/InputDriver.h"
#include "Application/Testing/TestFrameworkApp.h"
#include "Application/Testing/TestTree.h"
#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"
#include "Controls/StandardControlIds.h"
#include "Controls/TextBox.h"
#include "Renderer/Testing/RecordingRenderer.h"
#include "Soak.h"
#include "Clock.h"
#include "HeadlessInput.h"
#include "Windows.h"
#include "afxwin.h"

namespace PX {
namespace {

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

// Records the ids it hears, as "control:ID" without the "NID_" prefix.
class Spy : public LNotificationClient {
 public:
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& n) override {
    const LControl* control = dynamic_cast<const LControl*>(source.Get());
    std::string id = Narrow(n->GetID());
    if (id.rfind("NID_", 0) == 0) id = id.substr(4);
    heard.push_back((control != nullptr ? Narrow(control->GetName().GetData()) : std::string("?")) + ":" + id);
    return S_OK;
  }
  void Listen(const RCPtr<LControl>& control, std::initializer_list<const char16_t*> ids) {
    for (const char16_t* id : ids) Subscribe(RCPtr<LNotificationDistributor>(control.Get()), id);
  }
  std::string Take() {
    std::string text;
    for (const std::string& h : heard) text += (text.empty() ? "" : " ") + h;
    heard.clear();
    return text;
  }
  std::vector<std::string> heard;
};

const std::initializer_list<const char16_t*> kMouseIds = {u"NID_MOUSE_DOWN", u"NID_MOUSE_UP", u"NID_LEFT_CLICK",
                                                          u"NID_MIDDLE_CLICK", u"NID_RIGHT_CLICK"};
const std::initializer_list<const char16_t*> kConditionIds = {
    u"NID_CONDITION_CHANGE",          u"NID_HAS_FOCUS_CONDITION_CHANGE",   u"NID_CONTAINS_FOCUS_CONDITION_CHANGE",
    u"NID_HOVER_CONDITION_CHANGE",    u"NID_CAPTURE_CONDITION_CHANGE",     u"NID_LEFT_DRAG_CONDITION_CHANGE",
    u"NID_MIDDLE_DRAG_CONDITION_CHANGE", u"NID_RIGHT_DRAG_CONDITION_CHANGE", u"NID_ENABLED_CONDITION_CHANGE",
    u"NID_VISIBLITY_CONDITION_CHANGE"};

// The keys a control was given to use (OnKey).
struct KeyCount {
  int keys = 0;
};

class LKeyCountingControl : public LControl, public KeyCount {
 public:
  using LControl::LControl;
  PXRESULT OnKey(const RCPtr<LKeyParam>& key) override {
    ++keys;
    return LControl::OnKey(key);
  }
};

// A window of 320 x 200 with a content control that fills it.
struct Window {
  Window()
      : app(new TestFrameworkApp(RCPtr<LControlFactory>(new LControlFactory(u"Test")))),
        root(new LRootWindow(RCPtr<LRenderer>(new LRecordingRenderer), &os)),
        input(*root, os),
        spy(new Spy) {
    os.client = {0, 0, 320, 200};
    content = Make(nullptr, u"content", 0, 0, 320, 200);
    root->SetContentControl(content);
  }
  ~Window() {
    spy->UnsubscribeAll();
    root->SetContentControl(nullptr);
    root->ReleaseCircularReferences();
  }

  // tabStop < 0: not focusable.
  RCPtr<LControl> Make(const RCPtr<LControl>& parent, const char16_t* name, double x, double y, double w, double h,
                       std::int32_t tabStop = 0, const std::function<void(LLayoutDescriptor&)>& setUp = nullptr) {
    RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Test.Plain", name, nullptr));
    RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
    layout->XPositionAbs = x, layout->YPositionAbs = y, layout->XSizeAbs = w, layout->YSizeAbs = h;
    layout->TabStop = tabStop;
    if (setUp) setUp(*layout);
    descriptor->SetLayoutDescriptor(layout);
    RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(name));
    skin->LookList = FlatLookList(0xFF808080);
    descriptor->SetSkin(skin);
    RCPtr<LControl> control(new LKeyCountingControl(parent, name));
    control->ApplyDescriptor(descriptor);
    control->ApplyCreateParams();
    control->SetCreated();
    return control;
  }

  FakeWindowOSServices os;
  RCPtr<TestFrameworkApp> app;
  RCPtr<LRootWindow> root;
  InputDriver input;
  RCPtr<Spy> spy;
  RCPtr<LControl> content;
};

// ---- Mouse ----

TEST(ControlMouse, ClicksFollowTheRule) {
  struct Case {
    const char* name;
    std::function<void(Window& w, LControl& button)> act;
    std::string heard;
  } cases[] = {
      {"press and release", [](Window& w, LControl&) { w.input.Click(kMouseButtonLeft, {20, 20}); },
       "button:MOUSE_DOWN button:MOUSE_UP button:LEFT_CLICK"},
      {"a move of one pixel starts a drag that still clicks in drag mode 0",
       [](Window& w, LControl& b) {
         w.input.Press(kMouseButtonLeft, {20, 20});
         w.input.Move({21, 20});
         EXPECT_EQ(b.GetDraggingButtons(), 1u);
         w.input.Release(kMouseButtonLeft, {21, 20});
       },
       "button:MOUSE_DOWN button:MOUSE_UP button:LEFT_CLICK"},
      {"a release outside is no click, but the capture still hears it",
       [](Window& w, LControl&) {
         w.input.Press(kMouseButtonLeft, {20, 20});
         w.input.Release(kMouseButtonLeft, {200, 150});
       },
       "button:MOUSE_DOWN button:MOUSE_UP"},
      {"a drag in a drag mode is no click",
       [](Window& w, LControl& b) {
         w.input.Press(kMouseButtonLeft, {20, 20});
         b.SetDragMode(LControl::kDragModeMove, LControl::kDragHorizontal);
         w.input.Move({25, 20});
         w.input.Release(kMouseButtonLeft, {25, 20});
       },
       "button:MOUSE_DOWN button:MOUSE_UP"},
      {"a disabled control hears nothing",
       [](Window& w, LControl& b) {
         b.SetEnabled(false);
         w.input.Click(kMouseButtonLeft, {20, 20});
       },
       ""},
      {"middle and right buttons click too",
       [](Window& w, LControl&) {
         w.input.Click(kMouseButtonMiddle, {20, 20});
         w.input.Click(kMouseButtonRight, {20, 20});
       },
       "button:MOUSE_DOWN button:MOUSE_UP button:MIDDLE_CLICK button:MOUSE_DOWN button:MOUSE_UP button:RIGHT_CLICK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    RCPtr<LControl> button = w.Make(w.content, u"button", 10, 10, 60, 30);
    w.spy->Listen(button, kMouseIds);
    c.act(w, *button);
    EXPECT_EQ(w.spy->Take(), c.heard);
    EXPECT_EQ(w.root->GetCaptureControl(), nullptr) << "no capture once every button is up";
    EXPECT_FALSE(button->HasCapture());
  }
}

TEST(ControlMouse, ASecondButtonGoesToTheCaptureWhichEndsWithTheLastRelease) {
  Window w;
  RCPtr<LControl> button = w.Make(w.content, u"button", 10, 10, 60, 30);
  RCPtr<LControl> other = w.Make(w.content, u"other", 100, 10, 60, 30);
  w.spy->Listen(button, kMouseIds);
  w.spy->Listen(other, kMouseIds);
  w.input.Press(kMouseButtonLeft, {20, 20});
  w.input.Press(kMouseButtonRight, {120, 20});
  EXPECT_EQ(w.root->GetCaptureControl(), button);
  // The move there started a left drag; the right button, pressed during
  // the capture, is neither pressed nor dragging for the control.
  EXPECT_EQ(button->GetDraggingButtons(), 1u);
  EXPECT_EQ(button->GetPressedButtons(), 0u);
  w.input.Release(kMouseButtonLeft, {120, 20});
  EXPECT_EQ(w.root->GetCaptureControl(), button) << "the right button is still held";
  w.input.Release(kMouseButtonRight, {20, 20});
  EXPECT_EQ(w.root->GetCaptureControl(), nullptr);
  EXPECT_EQ(w.spy->Take(), "button:MOUSE_DOWN button:MOUSE_DOWN button:MOUSE_UP button:MOUSE_UP");
}

TEST(ControlMouse, ACaptureIsRefusedForAButtonThatIsNotHeld) {
  Window w;
  RCPtr<LControl> button = w.Make(w.content, u"button", 10, 10, 60, 30);
  EXPECT_EQ(button->BeginMouseCapture(kMouseButtonLeft, {5, 5}), 1);
  w.os.buttons = kMouseButtonLeft;
  EXPECT_EQ(button->BeginMouseCapture(kMouseButtonLeft, {5, 5}), S_OK);
  EXPECT_EQ(button->BeginMouseCapture(kMouseButtonLeft, {5, 5}), 1) << "already held";
  EXPECT_EQ(button->EndMouseCapture(), S_OK);
  EXPECT_EQ(button->EndMouseCapture(), 1);
}

// The window's capture given to a control before the control captures for
// the held button itself (a press reaching it, or a capture begun in
// code): the control keeps it, and the last release hands it back.
TEST(ControlMouse, AControlTheWindowAlreadyCapturesForKeepsTheCaptureItTakes) {
  const struct {
    const char* name;
    std::function<void(LControl&)> take;
  } cases[] = {
      {"a press", [](LControl& c) { c.OnMouseDown(LMouseButtonParam::Create(kMouseButtonLeft, {5, 5}, 0, 0, 1)); }},
      {"a capture begun for the held button", [](LControl& c) { c.BeginMouseCapture(kMouseButtonLeft, {5, 5}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    RCPtr<LControl> button = w.Make(w.content, u"button", 10, 10, 60, 30);
    w.os.mouse = {15, 15};
    w.os.buttons = kMouseButtonLeft;
    ASSERT_EQ(w.root->SetCaptureControl(button), S_OK);
    c.take(*button);
    EXPECT_EQ(w.root->GetCaptureControl(), button);
    EXPECT_TRUE(button->HasCapture());
    w.input.Release(kMouseButtonLeft, {15, 15});
    EXPECT_EQ(w.root->GetCaptureControl(), nullptr);
    EXPECT_FALSE(button->HasCapture());
  }
}

TEST(ControlMouse, TheLargerComponentOfAMoveMeetsTheThreshold) {
  const struct {
    std::int32_t threshold;
    PointT<LONG> move;
    bool drags;
  } cases[] = {{4, {3, -4}, true}, {4, {3, 3}, false}, {1, {0, 1}, true}, {1, {0, 0}, false}, {0, {0, 0}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threshold) + ": " + std::to_string(c.move.x) + "," + std::to_string(c.move.y));
    Window w;
    RCPtr<LControl> button = w.Make(w.content, u"button", 10, 10, 60, 30);
    EXPECT_EQ(button->SetDragThreshold(c.threshold), S_OK);
    EXPECT_EQ(button->SetDragThreshold(-1), E_INVALIDARG);
    w.input.Press(kMouseButtonLeft, {30, 30});
    w.root->DispatchMouseMove({30 + c.move.x, 30 + c.move.y}, 0);
    EXPECT_EQ(button->GetDraggingButtons() == 1u, c.drags);
    EXPECT_EQ(button->GetPressedButtons() == 1u, !c.drags);
    w.input.Release(kMouseButtonLeft, {30, 30});
  }
}

TEST(ControlMouse, ResizingByTheRightEdgeKeepsAWidthOfOne) {
  Window w;
  RCPtr<LControl> button = w.Make(w.content, u"button", 50, 10, 60, 30);
  w.input.Press(kMouseButtonLeft, {100, 20});
  button->SetDragMode(LControl::kDragModeResize, LControl::kDragRightEdge);
  w.input.Move({101, 20});
  w.input.Move({-100, 20});
  EXPECT_EQ(button->GetRect().width, 1);
  w.input.Move({130, 20});
  EXPECT_EQ(button->GetRect().width, 90);
  w.input.Release(kMouseButtonLeft, {130, 20});
}

// The wheel's way from a capture control whose parent may be drawn outside
// its own, with the pointer over the capture control's clipped child: the
// child hands the wheel to the capture control, which hands it beneath the
// pointer, back to the child. Each is asked once.
TEST(ControlMouse, TheWheelAsksEachControlOnceAndEnds) {
  Window w;
  RCPtr<LControl> popup =
      w.Make(w.content, u"popup", 20, 20, 200, 100, 0, [](LLayoutDescriptor& l) { l.ClipToParent = false; });
  RCPtr<LControl> list = w.Make(popup, u"list", 0, 0, 200, 100);
  RCPtr<LControl> row = w.Make(list, u"row", 0, 0, 200, 20);
  w.os.buttons = kMouseButtonLeft;
  ASSERT_EQ(list->BeginMouseCapture(kMouseButtonLeft, {5, 5}), S_OK);
  w.os.buttons = 0;
  w.os.mouse = {30, 25};
  w.root->DispatchMouseWheel({30, 25}, 0, 0);
  EXPECT_EQ(list->OnMouseWheel(LMouseWheelParam::Create({30, 25}, 0, 1)), 1);
  EXPECT_EQ(list->OnMouseWheel(nullptr), -1);
  list->EndMouseCapture();
}

// ---- Keyboard and focus ----

TEST(ControlFocus, TabCyclesTheFocusableChildrenInTabOrderWithinTheParent) {
  Window w;
  RCPtr<LControl> box = w.Make(w.content, u"box", 0, 0, 300, 100);
  RCPtr<LControl> a = w.Make(box, u"A", 0, 0, 50, 20, 2);
  RCPtr<LControl> b = w.Make(box, u"B", 60, 0, 50, 20, 1);
  RCPtr<LControl> c = w.Make(box, u"C", 120, 0, 50, 20, 1);
  RCPtr<LControl> label = w.Make(box, u"label", 180, 0, 50, 20, -1);
  a->MoveFocus(1);
  EXPECT_EQ(w.root->GetFocusControl(), a);
  EXPECT_TRUE(box->ContainsFocus());
  EXPECT_TRUE(w.content->ContainsFocus());
  const struct {
    std::uint32_t modifiers;
    const LControl* then;
  } steps[] = {{0, b.Get()}, {0, c.Get()}, {0, a.Get()}, {kModifierShift, c.Get()}, {kModifierShift, b.Get()},
               {kModifierShift, a.Get()}};
  for (const auto& step : steps) {
    w.input.Key(VK_TAB, step.modifiers);
    EXPECT_EQ(w.root->GetFocusControl().Get(), step.then);
    EXPECT_TRUE(step.then->HasFocus());
    std::int32_t holders = 0;
    for (const LControl* x : {a.Get(), b.Get(), c.Get(), label.Get(), box.Get(), w.content.Get()}) {
      holders += x->HasFocus() ? 1 : 0;
    }
    EXPECT_EQ(holders, 1);
  }
  // A press on the label, which is not focusable, leaves the focus inside the box.
  w.input.Click(kMouseButtonLeft, {200, 10});
  EXPECT_EQ(w.root->GetFocusControl(), a);
}

// A re-skin that shows a disabled control again does not give it the focus
// (its parent's, which it would then keep while disabled).
TEST(ControlFocus, AReskinShowingADisabledControlLeavesTheFocusWithItsParent) {
  Window w;
  RCPtr<LControl> panel = w.Make(w.content, u"panel", 10, 10, 100, 60);
  panel->SetEnabled(false);
  panel->SetVisible(false);
  ASSERT_GE(w.content->MoveFocus(1), 0);
  ASSERT_TRUE(w.content->HasFocus());
  panel->ApplyDescriptor(panel->GetDescriptor());
  EXPECT_TRUE(panel->IsVisible(false)) << "the skin shows it";
  EXPECT_FALSE(panel->IsEnabled(false));
  EXPECT_FALSE(panel->HasFocus());
  EXPECT_TRUE(w.content->HasFocus());
  EXPECT_EQ(w.root->GetFocusControl(), w.content);
}

TEST(ControlFocus, SetNotFocusableKeepsTheTabStopSignInStep) {
  const struct {
    std::int32_t tabStop;
    bool notFocusable;
    std::int32_t then;
  } cases[] = {{-5, false, 5}, {0, true, -1}, {3, true, -3}, {0, false, 0}, {-2, true, -2}};
  for (const auto& c : cases) {
    Window w;
    RCPtr<LControl> control = w.Make(w.content, u"control", 0, 0, 50, 20, c.tabStop);
    control->SetNotFocusable(c.notFocusable);
    EXPECT_EQ(control->GetLayout()->TabStop, c.then) << c.tabStop;
    EXPECT_EQ(control->IsNotFocusable(false), c.notFocusable);
  }
}

// A top-level control that is not focusable itself, whose only focusable
// control (a focus scope) is disabled or hidden, still contains the focus;
// placing the focus anew ends there instead of asking itself for ever.
TEST(ControlFocus, LosingTheOnlyFocusableControlEndsAtTheTopLevelControl) {
  for (bool hide : {false, true}) {
    Window w;
    w.content->SetNotFocusable(true);
    RCPtr<LControl> only = w.Make(w.content, u"only", 0, 0, 50, 20, 1);
    only->SetFocusScope(true);
    only->MoveFocus(1);
    ASSERT_TRUE(only->HasFocus());
    ASSERT_TRUE(w.content->ContainsFocus());
    if (hide) {
      only->SetVisible(false);
    } else {
      only->SetEnabled(false);
    }
    EXPECT_EQ(w.content->MoveFocus(1), 1);
    w.root->OnNativeFocusGained();
  }
}

TEST(ControlFocus, ACtrlTabFromTheLastContainerReachesTheWindow) {
  Window w;
  w.os.active = true;
  RCPtr<LControl> left = w.Make(w.content, u"left", 0, 0, 100, 100, 1);
  RCPtr<LControl> right = w.Make(w.content, u"right", 100, 0, 100, 100, 2);
  RCPtr<LControl> a = w.Make(left, u"a", 0, 0, 50, 20, 1);
  RCPtr<LControl> b = w.Make(right, u"b", 0, 0, 50, 20, 1);
  a->MoveFocus(1);
  ASSERT_TRUE(a->HasFocus());
  w.input.Key(VK_TAB, kModifierCtrl);
  EXPECT_EQ(w.root->GetFocusControl(), b) << "the next container's first focusable control";
  w.input.Key(VK_TAB, kModifierCtrl);
  // With one window the root window cycles inside its content: back to the first.
  EXPECT_EQ(w.root->GetFocusControl(), a);
}

// ---- Keys: siblings, hot keys, leaving the focus ----

constexpr std::uint32_t kVkF2 = 0x71;
constexpr std::uint32_t kVkF3 = 0x72;
constexpr std::uint32_t kVkF6 = 0x75;

// Logs the sibling keys offered to it through its parent; binds F3 only.
class SiblingListener : public LControl {
 public:
  SiblingListener(const RCPtr<LControl>& parent, const WString& name, std::vector<std::string>& log)
      : LControl(parent, name), m_log(log) {
    m_strings->SetString(u"LHK.NID_OWN", u"VKEY_F3");
  }
  PXRESULT GetStringTable(RCPtr<LStringTable>& out) const override {
    out = m_strings;
    return S_OK;
  }
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& n) override {
    if (source != nullptr && n->GetID() == GetNotificationID(u"NID_SIBLING_KEY")) m_log.push_back(Narrow(GetName().GetData()));
    if (n->GetID() == GetNotificationID(u"NID_OWN")) m_log.push_back(Narrow(GetName().GetData()) + ":own");
    return LControl::ReceiveNotification(source, n);
  }

 private:
  RCPtr<LStringTable> m_strings{new LStringTable};
  std::vector<std::string>& m_log;
};

RCPtr<LControl> MakeListener(const RCPtr<LControl>& parent, const char16_t* name, double x, std::int32_t tabStop,
                             std::vector<std::string>& log) {
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Test.Plain", name, nullptr));
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
  layout->XPositionAbs = x, layout->YPositionAbs = 0, layout->XSizeAbs = 40, layout->YSizeAbs = 20;
  layout->TabStop = tabStop;
  descriptor->SetLayoutDescriptor(layout);
  RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(name));
  skin->LookList = FlatLookList(0xFF808080);
  descriptor->SetSkin(skin);
  RCPtr<LControl> control(new SiblingListener(parent, name, log));
  control->ApplyDescriptor(descriptor);
  control->Initialize();
  control->SetCreated();
  return control;
}

// A key nobody binds, pressed in C, is offered to its siblings: those
// before it nearest first, those after it from the last back, the ones
// that take no focus last. Its own key fires in C, and a sibling's key
// fires in that sibling.
TEST(ControlKeys, TheSiblingsAreOfferedAKeyInTheirOrder) {
  Window w;
  std::vector<std::string> log;
  RCPtr<LControl> box = w.Make(w.content, u"box", 0, 0, 300, 100);
  RCPtr<LControl> n = MakeListener(box, u"N", 200, -1, log);
  RCPtr<LControl> d = MakeListener(box, u"D", 150, 4, log);
  RCPtr<LControl> a = MakeListener(box, u"A", 0, 1, log);
  RCPtr<LControl> c = MakeListener(box, u"C", 100, 3, log);
  RCPtr<LControl> b = MakeListener(box, u"B", 50, 2, log);
  c->MoveFocus(1);
  ASSERT_TRUE(c->HasFocus());
  w.input.Key(kVkF2);
  EXPECT_EQ(log, (std::vector<std::string>{"B", "A", "D", "N"}));
  log.clear();
  w.input.Key(kVkF3);
  EXPECT_EQ(log, (std::vector<std::string>{"C:own"})) << "the focused control's own key first";
  log.clear();
  a->SetEnabled(false);
  b->SetVisible(false);
  w.input.Key(kVkF2);
  EXPECT_EQ(log, (std::vector<std::string>{"B", "A", "D", "N"})) << "every subscriber hears the offer";
}

// Hears the notifications posted by the hot-key managers.
class HotKeyHeard : public LNotificationClient {
 public:
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>& n) override {
    heard.push_back(Narrow(n->GetID()));
    return S_OK;
  }
  std::vector<std::string> heard;
};

TEST(ControlKeys, TheWindowsHotKeysComeBeforeTheApplications) {
  Window w;
  RCPtr<LControl> field = w.Make(w.content, u"field", 0, 0, 60, 20, 1);
  field->MoveFocus(1);
  const KeyCode f4 = ParseKeyCode(u"VKEY_F4");
  const KeyCode f6 = ParseKeyCode(u"VKEY_F6");
  ASSERT_EQ(w.root->GetHotKeyManager()->RegisterHotKey(f4, u"NID_WINDOW_KEY"), S_OK);
  ASSERT_EQ(w.app->GetHotKeyManager()->RegisterHotKey(f4, u"NID_APP_KEY"), S_OK);
  ASSERT_EQ(w.app->GetHotKeyManager()->RegisterHotKey(f6, u"NID_APP_ONLY"), S_OK);
  RCPtr<HotKeyHeard> heard(new HotKeyHeard);
  const RCPtr<LNotificationCenter> center = GetApplicationNotificationCenter();
  for (const char16_t* id : {u"NID_WINDOW_KEY", u"NID_APP_KEY", u"NID_APP_ONLY"}) {
    heard->Subscribe(RCPtr<LNotificationDistributor>(w.root.Get()), id);
    heard->Subscribe(RCPtr<LNotificationDistributor>(center.Get()), id);
  }
  w.input.Key(VK_F4);
  w.input.Key(kVkF6);
  w.root->ProcessNotifications(false);
  center->Process(false);
  EXPECT_EQ(heard->heard, (std::vector<std::string>{"NID_WINDOW_KEY", "NID_APP_ONLY"}));
  heard->UnsubscribeAll();
}

class Holder : public LControl {
 public:
  using LControl::LControl;
  bool CanLoseFocus() override { return letGo; }
  bool letGo = false;
};

// A focusable control "holder" of class T (60 x 20 at the content's origin)
// whose answer to CanLoseFocus the test decides.
template <class T>
RCPtr<T> MakeFocusHolder(Window& w, const RCPtr<LControl>& parent = nullptr) {
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Test.Plain", u"holder", nullptr));
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
  layout->XSizeAbs = 60, layout->YSizeAbs = 20, layout->TabStop = 1;
  descriptor->SetLayoutDescriptor(layout);
  RCPtr<T> holder(new T(parent != nullptr ? parent : w.content, u"holder"));
  holder->ApplyDescriptor(descriptor);
  holder->ApplyCreateParams();
  holder->SetCreated();
  return holder;
}

TEST(ControlKeys, AControlThatKeepsTheFocusRefusesToLoseIt) {
  Window w;
  RCPtr<Holder> holder = MakeFocusHolder<Holder>(w);
  RCPtr<LControl> other = w.Make(w.content, u"other", 100, 0, 60, 20, 2);
  holder->MoveFocus(1);
  ASSERT_TRUE(holder->HasFocus());
  EXPECT_EQ(other->MoveFocus(1), E_FAIL);
  w.input.Key(VK_TAB);
  w.input.Click(kMouseButtonLeft, {120, 10});
  EXPECT_TRUE(holder->HasFocus()) << "neither Tab nor a click takes it";
  EXPECT_FALSE(other->HasFocus());
  holder->letGo = true;
  EXPECT_GE(other->MoveFocus(1), 0);
  EXPECT_TRUE(other->HasFocus());
}

class AskedHolder : public Holder {
 public:
  using Holder::Holder;
  bool CanLoseFocus() override {
    ++asked;
    return Holder::CanLoseFocus();
  }
  int asked = 0;
};

// The only window places the focus anew round its content when a Tab leaves
// the top-level control: Ctrl+Shift+Tab there, or the Tab that Ctrl+Tab makes
// in the last container, which is not from the keyboard. The holder is asked
// first, as by any move: one that refuses keeps the focus.
TEST(ControlKeys, TheOnlyWindowAsksTheHolderBeforeItPlacesTheFocusAnew) {
  const struct {
    const char* name;
    bool nested;  // the holder in the last of two containers, else at the top
    std::uint32_t modifiers;
  } cases[] = {{"Ctrl+Shift+Tab at the top", false, kModifierCtrl | kModifierShift},
               {"Ctrl+Tab from the last container", true, kModifierCtrl}};
  for (const auto& c : cases) {
    for (const bool letGo : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (letGo ? ", let go" : ", refused"));
      Window w;
      w.os.active = true;
      RCPtr<LControl> other;
      RCPtr<AskedHolder> holder;
      if (c.nested) {
        RCPtr<LControl> first = w.Make(w.content, u"first", 0, 100, 100, 50, 1);
        RCPtr<LControl> last = w.Make(w.content, u"last", 0, 0, 100, 50, 2);
        other = w.Make(first, u"other", 0, 0, 60, 20, 1);
        holder = MakeFocusHolder<AskedHolder>(w, last);
      } else {
        holder = MakeFocusHolder<AskedHolder>(w);
        other = w.Make(w.content, u"other", 100, 0, 60, 20, 2);
      }
      holder->MoveFocus(1);
      ASSERT_TRUE(holder->HasFocus());
      holder->letGo = letGo;
      w.input.Key(VK_TAB, c.modifiers);
      EXPECT_EQ(holder->asked, 1);
      LControl* const expected = letGo ? other.Get() : holder.Get();
      EXPECT_EQ(w.root->GetFocusControl().Get(), expected);
      EXPECT_TRUE(expected->HasFocus());
      EXPECT_EQ(CheckTree(*w.content), "");
    }
  }
}

// A native focus switch that tells the window it leaves at once, as the
// platform's SetFocus does (it sends the window WM_KILLFOCUS before it returns).
class SwitchingOS : public FakeWindowOSServices {
 public:
  PXRESULT SetFocus() override {
    FakeWindowOSServices::SetFocus();
    active = true;
    if (fromOs != nullptr) fromOs->active = false;
    if (fromRoot != nullptr) RCPtr<LRootWindow>(fromRoot)->OnNativeFocusLost();
    return S_OK;
  }
  FakeWindowOSServices* fromOs = nullptr;
  LRootWindow* fromRoot = nullptr;
};

// Two windows, the first active, Ctrl+Tab's switch to the second telling the
// first at once that it lost the focus.
struct TwoWindows {
  TwoWindows() {
    w.os.active = true;
    os2.active = false;
    w.app->AddRootWindow(w.root);
    w.app->AddRootWindow(second);
  }
  ~TwoWindows() {
    w.app->RemoveRootWindow(second);
    w.app->RemoveRootWindow(w.root);
  }
  void CtrlTab() {
    os2.fromOs = &w.os;
    os2.fromRoot = w.root.Get();
    const std::uint32_t key[4] = {0x20000000u | (9u << 16), 0, 0, 1};
    w.root->CycleWindowFocus(RCPtr<LKeyParam>(new LKeyParam(key)));
  }
  Window w;
  SwitchingOS os2;
  RCPtr<LRootWindow> second{new LRootWindow(nullptr, &os2)};
};

// Ctrl+Tab to another window is one move: the holder is asked once, also
// by the window's loss of the focus that the switch brings about at once. One
// that refuses keeps the focus and the window stays.
TEST(ControlKeys, CtrlTabToAnotherWindowAsksTheHolderOnce) {
  for (const bool letGo : {true, false}) {
    SCOPED_TRACE(letGo ? "let go" : "refused");
    TwoWindows two;
    Window& w = two.w;
    ASSERT_EQ(w.app->GetRootWindowCount(), 2u);
    RCPtr<AskedHolder> holder = MakeFocusHolder<AskedHolder>(w);
    w.Make(w.content, u"other", 100, 0, 60, 20, 2);
    holder->MoveFocus(1);
    ASSERT_TRUE(holder->HasFocus());
    holder->letGo = letGo;
    holder->asked = 0;
    two.CtrlTab();
    EXPECT_EQ(two.os2.TakeLog(), letGo ? "SetFocus" : "");
    EXPECT_EQ(holder->asked, 1) << "one Ctrl+Tab, one question";
    EXPECT_EQ(holder->HasFocus(), !letGo);
  }
}

// The holder's answer may move the focus itself (a receiver of a notice it
// sends): the focus stays where that put it, and when the answer only let
// the focus go, the move goes on.
class LetGoByItself : public LControl {
 public:
  using LControl::LControl;
  bool CanLoseFocus() override {
    if (moveTo != nullptr) {
      // Once: asked again by that move, it lets go.
      std::exchange(moveTo, nullptr)->MoveFocus(1);
    } else if (HasFocus()) {
      KillFocus();
    }
    return true;
  }
  RCPtr<LControl> moveTo;
};

TEST(ControlKeys, AMoveGoesWhereTheHoldersAnswerPutTheFocusOrOnWhenItLeftNone) {
  for (const bool elsewhere : {true, false}) {
    SCOPED_TRACE(elsewhere ? "the answer moved the focus" : "the answer let it go");
    Window w;
    RCPtr<LetGoByItself> holder = MakeFocusHolder<LetGoByItself>(w);
    RCPtr<LControl> asked = w.Make(w.content, u"asked", 100, 0, 60, 20, 2);
    RCPtr<LControl> third = w.Make(w.content, u"third", 200, 0, 60, 20, 3);
    holder->MoveFocus(1);
    ASSERT_TRUE(holder->HasFocus());
    if (elsewhere) holder->moveTo = third;
    EXPECT_GE(asked->MoveFocus(1), 0);
    LControl* const expected = elsewhere ? third.Get() : asked.Get();
    EXPECT_EQ(w.root->GetFocusControl().Get(), expected);
    EXPECT_TRUE(expected->HasFocus());
    EXPECT_FALSE(holder->HasFocus());
    EXPECT_EQ(CheckTree(*w.content), "");
  }
}

// ---- Conditions ----

TEST(ControlConditions, AnnounceEachChangeOnceInTableOrder) {
  Window w;
  RCPtr<LControl> button = w.Make(w.content, u"button", 10, 10, 60, 30, 1);
  w.spy->Listen(button, kConditionIds);
  const struct {
    const char* name;
    std::function<void(Window& w, LControl& b)> act;
    std::string heard;
  } steps[] = {
      {"hover", [](Window& w, LControl&) { w.input.Move({20, 20}); },
       "button:CONDITION_CHANGE button:HOVER_CONDITION_CHANGE"},
      {"hover shown by an override as well: nothing", [](Window&, LControl& b) { b.SetHoverOverride(true); }, ""},
      {"the pointer leaves; still shown", [](Window& w, LControl&) { w.input.Move({200, 150}); },
       "button:CONDITION_CHANGE"},
      {"override off", [](Window&, LControl& b) { b.SetHoverOverride(false); },
       "button:CONDITION_CHANGE button:HOVER_CONDITION_CHANGE"},
      {"an update without a change", [](Window&, LControl& b) { b.UpdateConditions(); }, ""},
      {"press: focus, hover, capture, pressed",
       [](Window& w, LControl&) { w.input.Press(kMouseButtonLeft, {20, 20}); },
       "button:CONDITION_CHANGE button:HOVER_CONDITION_CHANGE "
       "button:CONDITION_CHANGE button:HAS_FOCUS_CONDITION_CHANGE "
       "button:CONDITION_CHANGE button:CAPTURE_CONDITION_CHANGE button:LEFT_DRAG_CONDITION_CHANGE"},
      {"drag", [](Window& w, LControl&) { w.input.Move({22, 20}); },
       "button:CONDITION_CHANGE button:LEFT_DRAG_CONDITION_CHANGE"},
      {"release", [](Window& w, LControl&) { w.input.Release(kMouseButtonLeft, {22, 20}); },
       "button:CONDITION_CHANGE button:CAPTURE_CONDITION_CHANGE button:LEFT_DRAG_CONDITION_CHANGE"},
      {"disable: the focus goes, the enabled bit with it",
       [](Window&, LControl& b) { b.SetEnabled(false); },
       "button:CONDITION_CHANGE button:HAS_FOCUS_CONDITION_CHANGE button:ENABLED_CONDITION_CHANGE"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(w, *button);
    EXPECT_EQ(w.spy->Take(), step.heard);
  }
}

TEST(ControlConditions, HidingAParentTellsEachVisibleChildButDisablingTellsTheParentOnly) {
  Window w;
  RCPtr<LControl> box = w.Make(w.content, u"box", 0, 0, 200, 100, -1);
  RCPtr<LControl> one = w.Make(box, u"one", 0, 0, 50, 20);
  RCPtr<LControl> two = w.Make(box, u"two", 60, 0, 50, 20);
  RCPtr<LControl> hidden = w.Make(box, u"hidden", 120, 0, 50, 20);
  hidden->SetVisible(false);
  for (const RCPtr<LControl>& c : {box, one, two, hidden}) {
    w.spy->Listen(c, {u"NID_VISIBLITY_CONDITION_CHANGE", u"NID_ENABLED_CONDITION_CHANGE"});
  }
  box->SetVisible(false);
  EXPECT_EQ(w.spy->Take(), "box:VISIBLITY_CONDITION_CHANGE two:VISIBLITY_CONDITION_CHANGE one:VISIBLITY_CONDITION_CHANGE");
  box->SetVisible(true);
  w.spy->Take();
  box->SetEnabled(false);
  EXPECT_EQ(w.spy->Take(), "box:ENABLED_CONDITION_CHANGE");
  EXPECT_FALSE(one->IsEnabled(true));
}

TEST(ControlConditions, TheCursorFollowsTheHoverAndComesBack) {
  Window w;
  RCPtr<LControl> handle = w.Make(w.content, u"handle", 10, 10, 60, 30);
  const HCURSOR sizing = reinterpret_cast<HCURSOR>(0x77);
  const HCURSOR before = reinterpret_cast<HCURSOR>(0x55);
  w.root->SetCursor(before);
  handle->SetCursor(sizing);
  EXPECT_EQ(w.os.cursor, before) << "not under the pointer yet";
  w.input.Move({20, 20});
  EXPECT_EQ(w.os.cursor, sizing);
  w.input.Move({200, 150});
  EXPECT_EQ(w.os.cursor, before);
  // Dragged off the control: the cursor stays until the capture ends.
  w.input.Press(kMouseButtonLeft, {20, 20});
  w.input.Move({200, 150});
  EXPECT_EQ(w.os.cursor, sizing);
  w.input.Release(kMouseButtonLeft, {200, 150});
  EXPECT_EQ(w.os.cursor, before);
}

class DragChooser : public LControl {
 public:
  using LControl::LControl;
  void OnConditionsChanged(std::uint32_t previous) override {
    if ((GetConditions() & kConditionLeftDrag) != 0 && (previous & kConditionLeftDrag) == 0) {
      SetDragMode(kDragModeMove, kDragHorizontal | kDragVertical);
    }
  }
};

TEST(ControlConditions, ADragModeChosenWhenTheDragBeginsTakesEffectInTheSameUpdate) {
  Window w;
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Test.Plain", u"chooser", nullptr));
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
  layout->XPositionAbs = 10, layout->YPositionAbs = 10, layout->XSizeAbs = 40, layout->YSizeAbs = 20;
  descriptor->SetLayoutDescriptor(layout);
  RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(u"chooser"));
  skin->LookList = FlatLookList(0xFF808080);
  descriptor->SetSkin(skin);
  RCPtr<LControl> chooser(new DragChooser(w.content, u"chooser"));
  chooser->ApplyDescriptor(descriptor);
  w.input.Press(kMouseButtonLeft, {20, 20});
  EXPECT_EQ(w.root->GetCaptureControl(), chooser);
  w.input.Move({30, 25});
  EXPECT_EQ(chooser->GetDragMode(), LControl::kDragModeMove);
  EXPECT_EQ(chooser->GetDraggingButtons(), 1u);
  EXPECT_EQ(chooser->GetRect().x, 20);
  EXPECT_EQ(chooser->GetRect().y, 15);
  w.input.Release(kMouseButtonLeft, {30, 25});
}

}  // namespace
}  // namespace PX

namespace PX {
namespace {

// A text box that counts the keys it is given to use.
class LKeyCountingTextBox : public LTextBox, public KeyCount {
 public:
  using LTextBox::LTextBox;
  PXRESULT OnKey(const RCPtr<LKeyParam>& key) override {
    ++keys;
    return LTextBox::OnKey(key);
  }
};

// A text box of 45 x 25 at (x, 0) in `parent`, focusable.
RCPtr<LTextBox> MakeTextBox(const RCPtr<LControl>& parent, const char16_t* name, double x) {
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Framework.TextBox", name, nullptr));
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
  layout->XPositionAbs = x, layout->YPositionAbs = 0, layout->XSizeAbs = 45, layout->YSizeAbs = 25;
  descriptor->SetLayoutDescriptor(layout);
  RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(name));
  skin->LookList = FlatLookList(0xFFE0E0E0, 2);
  descriptor->SetSkin(skin);
  RCPtr<LTextBox> box(new LKeyCountingTextBox(parent, name));
  box->ApplyDescriptor(descriptor);
  box->Initialize();
  box->OnLayout();
  box->SetCreated();
  box->SetNotFocusable(false);
  return box;
}

// Runs a function for each VALIDATING or VALIDATED notice of the boxes it
// listens to, with the notice's parameters.
class ValidationReceiver : public LNotificationClient {
 public:
  using Action = std::function<void(LTextValidationParams&)>;
  ValidationReceiver(const RCPtr<LTextBox>& box, const char16_t* id, Action action) : m_action(std::move(action)) {
    Subscribe(RCPtr<LNotificationDistributor>(box.Get()), id, 0);
  }
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>& n) override {
    if (auto* params = dynamic_cast<LTextValidationParams*>(n->GetParameter().Get())) m_action(*params);
    return S_OK;
  }

 private:
  Action m_action;
};

// A second window of the same application, as a dialog has: 200 x 100, a
// content control that fills it.
struct SecondWindow {
  explicit SecondWindow(Window& w)
      : root(new LRootWindow(RCPtr<LRenderer>(new LRecordingRenderer), &os)), input(*root, os) {
    os.client = {0, 0, 200, 100};
    os.active = true;
    content = w.Make(nullptr, u"dialog", 0, 0, 200, 100);
    root->SetContentControl(content);
  }
  ~SecondWindow() {
    root->SetContentControl(nullptr);
    root->ReleaseCircularReferences();
  }
  FakeWindowOSServices os;
  RCPtr<LRootWindow> root;
  InputDriver input;
  RCPtr<LControl> content;
};

// A receiver of a text's validation that runs a dialog (a message loop of
// its own, inside the Tab that asked the box): the dialog's moves are its
// own. Its box, refused once, is asked again at the next Tab and lets the
// focus go once the check box its rule reads has changed; when the dialog
// ends, the outer move goes on.
TEST(TextBoxFocus, ADialogRunFromAValidationMovesItsFocusByMovesOfItsOwn) {
  Window w;
  w.os.active = true;
  RCPtr<LTextBox> outer = MakeTextBox(w.content, u"outer", 0);
  RCPtr<LControl> next = w.Make(w.content, u"next", 100, 0, 60, 20, 2);
  SecondWindow dialog(w);
  RCPtr<LTextBox> field = MakeTextBox(dialog.content, u"field", 0);
  RCPtr<LControl> ok = w.Make(dialog.content, u"ok", 100, 0, 60, 20, 2);
  bool checked = false;  // the dialog's check box
  int fieldAsked = 0;
  RCPtr<ValidationReceiver> rule(new ValidationReceiver(field, kNidTextBoxValidating, [&](LTextValidationParams& p) {
    ++fieldAsked;
    p.valid = checked;
  }));
  bool ran = false;
  RCPtr<ValidationReceiver> runs(new ValidationReceiver(outer, kNidTextBoxValidating, [&](LTextValidationParams&) {
    if (std::exchange(ran, true)) return;
    const std::uint64_t outerMove = LControl::CurrentFocusMove();
    EXPECT_NE(outerMove, 0u) << "asked by the Tab's move";
    {
      const LControl::NestedLoopFocusMoves loop;  // what the dialog's message loop opens
      field->MoveFocus(1);
      ASSERT_TRUE(field->HasFocus());
      dialog.input.Key(VK_TAB);
      EXPECT_TRUE(field->HasFocus()) << "refused";
      checked = true;
      dialog.input.Key(VK_TAB);
      EXPECT_EQ(fieldAsked, 2) << "asked again by the second Tab";
      EXPECT_TRUE(ok->HasFocus()) << "the second Tab moves";
    }
    EXPECT_EQ(LControl::CurrentFocusMove(), outerMove) << "the outer move given back";
  }));
  outer->MoveFocus(1);
  ASSERT_TRUE(outer->HasFocus());
  w.input.Key(VK_TAB);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(next->HasFocus());
  EXPECT_EQ(LControl::CurrentFocusMove(), 0u);
  rule->UnsubscribeAll();
  runs->UnsubscribeAll();
}

// Placing the focus anew on the box that holds it (its container placing
// it, or the box given it again) validates the box's text: when a VALIDATED
// receiver moves the focus on, it ends there.
TEST(TextBoxFocus, AFocusPlacedAnewOnABoxEndsWhereItsValidatedReceiverPutsIt) {
  const struct {
    const char* name;
    std::function<void(Window&, LTextBox&)> place;
  } cases[] = {
      {"the container places it", [](Window& w, LTextBox&) { w.content->MoveFocus(1); }},
      {"the box is given it again", [](Window&, LTextBox& box) { box.SetFocus(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    RCPtr<LTextBox> box = MakeTextBox(w.content, u"box", 0);
    RCPtr<LControl> other = w.Make(w.content, u"other", 100, 0, 60, 20, 2);
    box->MoveFocus(1);
    ASSERT_TRUE(box->HasFocus());
    bool moved = false;
    RCPtr<ValidationReceiver> onward(new ValidationReceiver(box, kNidTextBoxValidated, [&](LTextValidationParams&) {
      if (!std::exchange(moved, true)) other->MoveFocus(1);
    }));
    c.place(w, *box);
    EXPECT_TRUE(moved);
    EXPECT_EQ(w.root->GetFocusControl(), other);
    EXPECT_TRUE(other->HasFocus());
    EXPECT_FALSE(box->HasFocus());
    EXPECT_EQ(CheckTree(*w.content), "");
    onward->UnsubscribeAll();
  }
}

// A VALIDATING receiver that throws: the move ends with the exception, the
// box keeps the focus, and nothing of the validation stays behind: the next
// move asks the box again and passes.
TEST(TextBoxFocus, AValidatingReceiverThatThrowsLeavesNoStepBehind) {
  Window w;
  RCPtr<LTextBox> box = MakeTextBox(w.content, u"box", 0);
  RCPtr<LControl> other = w.Make(w.content, u"other", 100, 0, 60, 20, 2);
  box->MoveFocus(1);
  ASSERT_TRUE(box->HasFocus());
  bool throws = true;
  int asked = 0;
  RCPtr<ValidationReceiver> thrower(new ValidationReceiver(box, kNidTextBoxValidating, [&](LTextValidationParams&) {
    ++asked;
    if (throws) throw std::runtime_error("receiver failed");
  }));
  EXPECT_THROW(other->MoveFocus(1), std::runtime_error);
  EXPECT_TRUE(box->HasFocus());
  EXPECT_EQ(LControl::CurrentFocusMove(), 0u);
  throws = false;
  EXPECT_GE(other->MoveFocus(1), 0);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(other->HasFocus());
  thrower->UnsubscribeAll();
}

// Ctrl+Tab to another window validates the box's text once, though the
// window it leaves loses the focus inside the switch.
TEST(TextBoxFocus, CtrlTabToAnotherWindowValidatesTheTextOnce) {
  TwoWindows two;
  Window& w = two.w;
  RCPtr<LTextBox> box = MakeTextBox(w.content, u"box", 0);
  w.Make(w.content, u"next", 100, 0, 60, 20, 2);
  int validating = 0;
  RCPtr<ValidationReceiver> count(new ValidationReceiver(box, kNidTextBoxValidating, [&](LTextValidationParams& p) {
    ++validating;
    p.valid = true;
  }));
  box->MoveFocus(1);
  ASSERT_TRUE(box->HasFocus());
  validating = 0;
  two.CtrlTab();
  EXPECT_EQ(validating, 1) << "one Ctrl+Tab, one validation";
  EXPECT_EQ(two.os2.TakeLog(), "SetFocus");
  count->UnsubscribeAll();
}

// The text boxes' validator and its receivers: it rejects a text at random
// and, once a text is accepted, moves the focus at random, as a form that
// commits a field and goes on to another does. It counts the notices each
// box hears in one step of the soak (one user action: at most one move the
// user makes), notes where its last move of the focus left it, and how deep
// its notices nest.
class SoakValidator : public LNotificationClient {
 public:
  SoakValidator(std::mt19937& random, const std::vector<RCPtr<LControl>>& controls, LRootWindow* window)
      : m_random(random), m_controls(controls), m_window(window) {}
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) override {
    auto* params = dynamic_cast<LTextValidationParams*>(notification->GetParameter().Get());
    if (params == nullptr) return S_OK;
    deepest = std::max(deepest, ++m_depth);
    const bool validating = std::u16string_view(notification->GetID()) == kNidTextBoxValidating;
    Pair& pair = perStep[source.Get()];
    ++(validating ? pair.validating : pair.validated);
    if (validating) {
      if (m_random() % 2 == 0) {
        params->valid = false;
        refused.insert(source.Get());
      }
    } else if (m_random() % 2 == 0 && m_depth < 6) {
      // To a control of the window (one out of it would take a focus of its
      // own). The bound only keeps a fault from ending the run in a stack
      // overflow.
      LControl& target = *m_controls[m_random() % m_controls.size()];
      if (target.GetRootWindow() == m_window) {
        const RCPtr<LControl> from = m_window->GetFocusControl();
        moved = true;
        target.MoveFocus(static_cast<std::int32_t>(m_random() % 2));
        if (m_window->GetFocusControl() != from) {
          put = true;
          putAt = m_window->GetFocusControl();
        }
      }
    }
    --m_depth;
    return S_OK;
  }
  void NextStep() {
    perStep.clear();
    refused.clear();
    deepest = 0;
    put = false;
    moved = false;
    putAt = nullptr;
  }
  struct Pair {
    int validating = 0;
    int validated = 0;
  };
  std::map<const void*, Pair> perStep;  // by box
  std::set<const LNotificationDistributor*> refused;  // the boxes whose text was rejected in the step
  int deepest = 0;
  // Whether a receiver moved the focus in this step, and where the last such
  // move left it.
  bool put = false;
  RCPtr<LControl> putAt;
  // Whether a receiver moved the focus in this step, also to where it was
  // (placed anew there, which ends the user's move there).
  bool moved = false;

 private:
  std::mt19937& m_random;
  const std::vector<RCPtr<LControl>>& m_controls;
  LRootWindow* m_window;
  int m_depth = 0;
};

// The control and its containers, innermost first, each with what keeps it
// from use.
std::string DescribeChain(const LControl* c) {
  std::string text;
  for (; c != nullptr; c = c->GetParent()) {
    text.append(" ").append(Narrow(c->GetName().GetData()));
    if (!c->IsVisible(false)) text.append(c->GetLayout() != nullptr && c->GetLayout()->IsVisible ? ":no size" : ":hidden");
    if (!c->IsEnabled(false)) text.append(":disabled");
  }
  return text;
}

// What one step of the soak did to the focus, as its checks read it.
struct FocusStep {
  enum class Kind { kOther, kMove, kTab, kCtrlTab };
  Kind kind = Kind::kOther;
  const LControl* before = nullptr;  // the holder when the step began
  const LControl* after = nullptr;   // the holder after it
  bool refused = false;              // the holder's text was rejected in the step
  bool asks = false;                 // the holder is asked before it lets the focus go (a text box)
  bool asked = false;                // and was asked in the step
  const LControl* putAt = nullptr;   // where a receiver's last move left it
  bool put = false;                  // whether a receiver moved it
  bool receiverMoved = false;        // whether a receiver asked for a move, also one that left it
  // A move into a control (kMove): the control, whether it could take the
  // focus, and the move's result.
  const LControl* target = nullptr;
  bool targetCouldTake = false;
  PXRESULT moved = S_OK;
};

bool Within(const LControl* c, const LControl* container) {
  for (; c != nullptr; c = c->GetParent()) {
    if (c == container) return true;
  }
  return false;
}

// Whether a child of the holder's container other than the holder could
// take the focus by Tab.
bool HasOtherTabCandidate(const LControl& holder) {
  const LControl* parent = holder.GetParent();
  if (parent == nullptr) return false;
  for (std::uint32_t i = 0; i < parent->GetChildren().GetCount(); ++i) {
    const LControl* c = parent->GetChildren().GetAt(i).Get();
    if (c != nullptr && c != &holder && c->GetLayout() != nullptr && c->GetLayout()->TabStop >= 0 &&
        (c->CanTakeFocus() || c->HasFocusableChild())) {
      return true;
    }
  }
  return false;
}

// The focus rules of one step: empty when they hold, else what broke them.
// Where a receiver moved the focus it ends there; a holder that refused
// (its text rejected) keeps it, whatever moved it, and one that asks (a
// text box) lets it go only once asked; a move into a control
// that could take it ends in it; Tab from a holder whose container has
// another child that can take the focus, and whose move no receiver took
// over, ends on that other child, inside the container.
std::string FocusStepFault(const FocusStep& s) {
  const auto names = [](const LControl* c) { return DescribeChain(c); };
  if (s.put) {
    if (s.after != s.putAt) {
      return "the focus left where a receiver put it, on" + names(s.putAt) + ", for" + names(s.after);
    }
    return "";
  }
  if (s.kind == FocusStep::Kind::kOther) return "";
  if (s.refused && s.before != nullptr) {
    if (s.after != s.before) return "a holder that refused lost the focus, on" + names(s.before) + ", to" + names(s.after);
    return "";
  }
  if (s.asks && !s.asked && s.after != s.before) {
    return "a holder lost the focus without being asked, on" + names(s.before) + ", to" + names(s.after);
  }
  switch (s.kind) {
    case FocusStep::Kind::kMove:
      if (s.moved == E_FAIL && s.after != s.before) return "a refused move moved the focus to" + names(s.after);
      if (s.moved != E_FAIL && s.targetCouldTake && SUCCEEDED(s.moved) && !Within(s.after, s.target)) {
        return "a move into" + names(s.target) + " ended on" + names(s.after);
      }
      return "";
    case FocusStep::Kind::kTab:
      if (s.before != nullptr && !s.receiverMoved && !s.before->WantsTab() && HasOtherTabCandidate(*s.before) &&
          (s.after == s.before || !Within(s.after, s.before->GetParent()))) {
        return "a Tab from" + names(s.before) + " ended on" + names(s.after);
      }
      return "";
    default: return "";
  }
}

// ---- Modal loops inside the soak ----
//
// An episode of the soak: dialogs over a native main window on the headless
// window backend, on virtual time, each running a modal loop from a handler
// of the loop around it, the framework's (OSWindow::RunModalLoop) or the
// base's (CWnd::RunModalLoop, on the same window class), driven step by step
// by messages to a window of the episode's own (the pacer). A step draws: a
// dialog of its own; an end with a result, at once or from the idle pass
// (where the framework carries out close requests); the loop's window
// destroyed, at once or by a WM_CLOSE from the queue; an outer dialog
// destroyed, with every window it owns; a child window of a window of the
// chain made or destroyed; a handler that throws (the pacer's, or the idle
// pass's inside the dispatch of the loop's own window), caught by the
// handler that ran one of the loops it went through; a click on a window of
// the chain (the display gives it the keyboard); SetForegroundWindow on one.
constexpr UINT kModalStep = WM_APP + 71;
constexpr UINT kModalThrow = WM_APP + 72;
constexpr UINT_PTR kStuckTimer = 71;
// Virtual time moves only while a loop waits for a message, which no step
// leaves it to do: this much of it means a loop waits with nothing to come.
constexpr UINT kStuckMilliseconds = 10'000;

// A dialog's window, its modal flags readable, whose handler of
// kModalThrow throws.
class SoakDialogWindow : public OSWindow {
 public:
  bool ModalFlagsSet() const { return (m_nFlags & (WF_MODALLOOP | WF_CONTINUEMODAL)) != 0; }

 protected:
  LRESULT OnThrow(WPARAM, LPARAM) { throw std::runtime_error("a dialog's handler failed"); }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(SoakDialogWindow, OSWindow)
  ON_MESSAGE(kModalThrow, OnThrow)
END_MESSAGE_MAP()

RCPtr<LRenderer> CreateSoakRenderer(const RectT<LONG>&, HWND) { return RCPtr<LRenderer>(new LRecordingRenderer); }

// Destroys the window (the objects of it and of what it owns delete
// themselves) from a frame whose zeroed region covers the stack where the
// frames of the loops that ran before were: whether the objects' ends wrote
// into it.
[[gnu::noinline]] bool DestroyWritesIntoTheStack(HWND window) {
  volatile unsigned char region[1 << 16];
  for (volatile unsigned char& byte : region) byte = 0;
  ::DestroyWindow(window);
  for (const volatile unsigned char& byte : region) {
    if (byte != 0) return true;
  }
  return false;
}

// A loop still running, as the checks of each step read it.
struct RunningLoop {
  bool ownerEnabled = false;
  bool windowEnabled = true;  // the innermost loop's window only
  bool modal = true;          // the window's modal flag (the framework's) or flags (the base's)
};

// A loop that ended, as its checks read it.
struct EndedLoop {
  enum class End { kNone, kResult, kIdle, kDestroyed, kOuterDestroyed, kThrown };
  bool framework = true;  // OSWindow::RunModalLoop, else CWnd::RunModalLoop
  End end = End::kNone;
  std::int32_t result = 0;    // asked for
  std::int32_t returned = 0;  // by the loop (not for kThrown)
  bool ownerThere = true, ownerEnabled = true, ownerVisible = true;
  bool stillModal = false;   // its window, when still there
  bool frameLinked = false;  // its window's end wrote where the loop's frames were
  bool waited = false;       // ended from the idle pass, virtual time moved before it returned
  // The activation was in the windows that went with it; and once they went,
  // whether the owner is active and has the keyboard.
  bool activeWent = false;
  bool ownerActive = false, ownerFocused = false;
};

std::string RunningLoopFault(const RunningLoop& r) {
  if (r.ownerEnabled) return "a running loop's owner is enabled";
  if (!r.windowEnabled) return "the running loop's window is disabled";
  if (!r.modal) return "a running loop's window is not modal";
  return "";
}

std::string EndedLoopFault(const EndedLoop& r) {
  using End = EndedLoop::End;
  const std::string kind = r.framework ? "the framework's loop" : "the base's loop";
  if (r.end == End::kNone) return kind + " ended, returning " + std::to_string(r.returned) + ", unasked";
  if (r.ownerThere && !r.ownerEnabled) return kind + " left its owner disabled";
  if (r.stillModal) return kind + " left its window modal";
  if (r.frameLinked) return kind + " left a frame linked in its window's object";
  if (r.waited) return kind + ", ended from its idle pass, waited for a message";
  if ((r.end == End::kResult || r.end == End::kIdle) && r.returned != r.result) {
    return kind + " returned " + std::to_string(r.returned) + " for the result " + std::to_string(r.result);
  }
  if ((r.end == End::kDestroyed || r.end == End::kOuterDestroyed) && r.returned != -1) {
    return kind + " whose window went returned " + std::to_string(r.returned);
  }
  if (r.activeWent && r.ownerThere && r.ownerVisible && !(r.ownerActive && r.ownerFocused)) {
    return kind + ": the active window went, and its owner is not active with the keyboard";
  }
  if (r.ownerThere && r.ownerActive && !r.ownerFocused) return kind + " left its owner active without the keyboard";
  return "";
}

// Activation by input (a click, SetForegroundWindow) on a window of the
// chain, every window from it down visible: the innermost dialog is active
// with the keyboard.
std::string ActivationFault(bool brought, bool innermostActive, bool innermostFocused) {
  if (!brought) return "refused";
  if (!innermostActive) return "the innermost dialog is not active";
  if (!innermostFocused) return "the innermost dialog has not the keyboard";
  return "";
}

class ModalEpisode;
ModalEpisode* g_modalEpisode = nullptr;

class ModalEpisode : public LNotificationClient {
 public:
  ModalEpisode(std::mt19937& random, int steps) : m_random(random), m_steps(steps) {}

  // Runs the episode to its end: the first fault, or empty.
  std::string Run() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &PacerProc;
    wc.lpszClassName = u"SoakModalPacer";
    ::RegisterClassW(&wc);  // once per process; a second time is refused and harmless
    m_pacer = ::CreateWindowExW(0, wc.lpszClassName, u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    if (m_pacer == nullptr) return "no pacer window";
    Subscribe(GetApplicationNotificationCenter(), u"NID_IDLE");
    g_modalEpisode = this;
    m_main = NewWindow(nullptr, &m_mainObject, true);
    if (m_main != nullptr) {
      RunLoop(m_main);
      if (::IsWindow(m_main) && DestroyWritesIntoTheStack(m_main)) Fault("an object's end wrote into the stack");
    } else {
      Fault("no main window");
    }
    ::KillTimer(m_pacer, kStuckTimer);
    ::DestroyWindow(m_pacer);
    g_modalEpisode = nullptr;
    UnsubscribeAll();
    MSG msg{};
    while (::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
    return m_fault;
  }

  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) override {
    Idle();
    return S_OK;
  }

 private:
  enum class IdleAction { kNone, kEnd, kThrow, kCheckActivation };
  struct Level {
    OSWindow* window = nullptr;  // cleared when its object goes
    HWND handle = nullptr;
    HWND owner = nullptr;
    EndedLoop run;
    Clock::Time endedAt = 0;
  };

  static LRESULT PacerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    ModalEpisode* episode = g_modalEpisode;
    if (episode != nullptr && window == episode->m_pacer) {
      if (message == kModalStep) {
        episode->Step();
        return 0;
      }
      if (message == WM_TIMER && wParam == kStuckTimer) {
        episode->Fault("a modal loop waits with nothing to come");
        return 0;
      }
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }

  void Step() {
    m_stepPosted = false;
    if (m_loops.empty() || m_givenUp) return;
    ++m_step;
    Level& level = *m_loops.back();
    for (std::size_t i = 0; i < m_loops.size(); ++i) {
      const Level& l = *m_loops[i];
      const bool modal = l.window != nullptr && (l.run.framework ? l.window->IsModal()
                                                                 : static_cast<SoakDialogWindow*>(l.window)->ModalFlagsSet());
      const RunningLoop running{::IsWindowEnabled(l.owner) != FALSE,
                                i + 1 < m_loops.size() || ::IsWindowEnabled(l.handle) != FALSE, modal};
      if (const std::string fault = RunningLoopFault(running); !fault.empty()) return Fault(fault);
    }
    if (--m_steps <= 0) return End(level, EndedLoop::End::kResult);
    const unsigned drawn = m_random() % 16;
    switch (drawn) {
      case 0:
      case 1:
      case 2:
        if (m_loops.size() < 4) {
          RunLoop(level.handle);
          Next();
          return;
        }
        break;
      case 3: return End(level, EndedLoop::End::kResult);
      case 4: return End(level, EndedLoop::End::kIdle);
      case 5:
        NoteEnd(m_loops.size() - 1, EndedLoop::End::kDestroyed);
        if (m_random() % 2 != 0) {
          ::PostMessageW(level.handle, WM_CLOSE, 0, 0);
        } else {
          ::DestroyWindow(level.handle);
        }
        return;
      case 6:
        // An outer dialog (not the main window) goes, with what it owns.
        if (m_loops.size() > 1) {
          const std::size_t outer = 1 + m_random() % (m_loops.size() - 1);
          NoteEnd(outer, EndedLoop::End::kOuterDestroyed);
          ::DestroyWindow(m_loops[outer]->handle);
          return;
        }
        break;
      case 7:
        // A child window of a window of the chain, or one of them destroyed.
        if (!m_children.empty() && m_random() % 2 != 0) {
          const std::size_t i = m_random() % m_children.size();
          if (::IsWindow(m_children[i])) ::DestroyWindow(m_children[i]);
          m_children.erase(m_children.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          m_children.push_back(::CreateWindowExW(0, u"SoakModalPacer", u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10,
                                                 m_loops[m_random() % m_loops.size()]->owner, nullptr, nullptr,
                                                 nullptr));
        }
        break;
      case 8:
        // The pacer's handler, or a handler of a window of the chain (its
        // dispatch on the stack) once the message comes.
        if (m_random() % 2 != 0) throw std::runtime_error("a handler inside the modal loop failed");
        ::PostMessageW(m_random() % 2 != 0 ? level.handle : level.owner, kModalThrow, 0, 0);
        Watch();
        return;
      case 9:
        m_idle = IdleAction::kThrow;
        Watch();
        return;
      case 10: {
        // A click on a window of the chain, which the display gives the
        // keyboard: checked in the idle pass, once the input is read.
        m_clicked = m_random() % m_loops.size();
        const HWND clicked = m_loops[m_clicked]->owner;
        Win32Headless::Click(clicked, 5, 5);
        Win32Headless::Focus(clicked, true);
        m_idle = IdleAction::kCheckActivation;
        Watch();
        return;
      }
      case 11: {
        const std::size_t from = m_random() % m_loops.size();
        const BOOL brought = ::SetForegroundWindow(m_loops[from]->owner);
        if (const std::string fault = CheckActivation(from, brought != FALSE); !fault.empty()) {
          return Fault("SetForegroundWindow: " + fault);
        }
        break;
      }
      default: break;
    }
    Next();
  }

  void Idle() {
    if (m_loops.empty() || m_givenUp) return;
    Level& level = *m_loops.back();
    switch (std::exchange(m_idle, IdleAction::kNone)) {
      case IdleAction::kNone: return;
      case IdleAction::kEnd: level.window->EndModalLoop(level.run.result); return;
      case IdleAction::kThrow: throw std::runtime_error("the idle pass inside the modal loop failed");
      case IdleAction::kCheckActivation:
        if (const std::string fault = CheckActivation(m_clicked, true); !fault.empty()) return Fault("a click: " + fault);
        Next();
        return;
    }
  }

  // After activation by input on the window of the chain that owns loop
  // `from`: empty when it holds; when the innermost dialog is not shown yet,
  // only whether it was refused.
  std::string CheckActivation(std::size_t from, bool brought) {
    if (!::IsWindowVisible(m_loops[from]->owner)) return "";
    for (std::size_t i = from; i < m_loops.size(); ++i) {
      // The innermost dialog not shown yet takes the activation when it
      // shows; one under it that never showed leaves nothing to expect.
      if (!::IsWindowVisible(m_loops[i]->handle)) return i + 1 == m_loops.size() && !brought ? "refused" : "";
    }
    const HWND innermost = m_loops.back()->handle;
    const std::string fault = ActivationFault(brought, ::GetActiveWindow() == innermost, ::GetFocus() == innermost);
    if (fault.empty()) return "";
    return fault + " (active: " + Name(::GetActiveWindow()) + ", the keyboard: " + Name(::GetFocus()) + ")";
  }

  // A window as the episode knows it, for its faults.
  std::string Name(HWND window) const {
    if (window == nullptr) return "none";
    if (window == m_main) return "the main window";
    for (std::size_t i = 0; i < m_loops.size(); ++i) {
      if (window == m_loops[i]->handle) return "dialog " + std::to_string(i + 1);
    }
    return ::IsWindow(window) ? "another window" : "a window gone";
  }

  // A window of 200 x 120, its object a dialog's: top-level under `owner`,
  // shown now or left for its loop to show.
  HWND NewWindow(HWND owner, OSWindow** object, bool show) {
    auto* window = new SoakDialogWindow;
    window->SetOwnerReference(object);
    *object = window;
    const int at = 20 * static_cast<int>(m_levels.size());
    if (!window->CreateEx(0, nullptr, u"Soak", WS_POPUP, at, at, 200, 120, owner, nullptr)) {
      delete window;
      return nullptr;
    }
    window->CreateRootWindow(kRendererGdiPlus);
    if (show) window->ShowWindow(SW_SHOW);
    return window->GetHandle();
  }

  void Next() {
    if (!m_stepPosted && !m_givenUp) m_stepPosted = ::PostMessageW(m_pacer, kModalStep, 0, 0) != FALSE;
    Watch();
  }

  void Watch() { ::SetTimer(m_pacer, kStuckTimer, kStuckMilliseconds, nullptr); }

  // The loops from `first` in end, as `end`; whether the activation is in
  // their windows.
  void NoteEnd(std::size_t first, EndedLoop::End end) {
    bool active = false;
    for (std::size_t i = first; i < m_loops.size(); ++i) active = active || ::GetActiveWindow() == m_loops[i]->handle;
    for (std::size_t i = first; i < m_loops.size(); ++i) {
      m_loops[i]->run.end = end;
      m_loops[i]->run.activeWent = active;
      m_loops[i]->endedAt = Clock::Now();
    }
  }

  // Ends the innermost loop with a result, now or from its idle pass.
  void End(Level& level, EndedLoop::End end) {
    NoteEnd(m_loops.size() - 1, end);
    level.run.result = static_cast<std::int32_t>(m_random() % 100);
    if (end == EndedLoop::End::kIdle) {
      // The framework's window carries out its close request there.
      if (level.run.framework) {
        level.window->GetRootWindow()->RequestClose(level.run.result);
      } else {
        m_idle = IdleAction::kEnd;
      }
      Watch();
    } else if (level.run.framework) {
      level.window->EndModal(level.run.result);
    } else {
      level.window->EndModalLoop(level.run.result);
    }
  }

  // A dialog over `owner` and its loop, run from here; checked once it ended.
  void RunLoop(HWND owner) {
    m_levels.push_back(std::make_unique<Level>());
    Level& l = *m_levels.back();
    l.owner = owner;
    l.run.framework = m_random() % 2 != 0;
    l.handle = NewWindow(owner, &l.window, m_random() % 2 != 0);
    if (l.handle == nullptr) return Fault("no dialog window");
    // The outermost loop's runner catches everything, as the framework's
    // main loop does.
    const bool catches = owner == m_main || m_random() % 2 != 0;
    DWORD flags = m_random() % 2 != 0 ? MLF_SHOWONIDLE : 0;
    if (m_random() % 2 != 0) flags |= MLF_NOIDLEMSG;
    m_loops.push_back(&l);
    Next();
    try {
      struct Pop {
        std::vector<Level*>& loops;
        ~Pop() { loops.pop_back(); }
      } const pop{m_loops};
      l.run.returned = l.run.framework ? l.window->RunModalLoop() : l.window->RunModalLoop(flags);
    } catch (const std::runtime_error&) {
      m_unwound.push_back(&l);
      if (!catches) throw;
    }
    if (m_givenUp) {
      if (::IsWindow(l.handle)) ::DestroyWindow(l.handle);
      return;
    }
    if (!m_unwound.empty()) {
      // Every loop the exception went through, this one included, has
      // ended: their windows are still there (the innermost first).
      bool active = false;
      for (Level* u : m_unwound) {
        u->run.end = EndedLoop::End::kThrown;
        active = active || ::GetActiveWindow() == u->handle;
        if (u == &l) continue;
        Seen(*u);
        if (const std::string fault = EndedLoopFault(u->run); !fault.empty()) return Fault(fault);
      }
      m_unwound.clear();
      l.run.activeWent = active;
      if (m_random() % 4 == 0) {
        // The program shuts down, as the framework's main loop does: every
        // window goes, the loops still running end with their windows.
        NoteEnd(0, EndedLoop::End::kOuterDestroyed);
        l.run.frameLinked = DestroyWritesIntoTheStack(m_main);
      }
    }
    Seen(l);
    if (::IsWindow(l.handle)) l.run.frameLinked = DestroyWritesIntoTheStack(l.handle);
    l.run.ownerThere = ::IsWindow(owner) != FALSE;
    l.run.ownerEnabled = ::IsWindowEnabled(owner) != FALSE;
    l.run.ownerVisible = ::IsWindowVisible(owner) != FALSE;
    l.run.ownerActive = ::GetActiveWindow() == owner;
    l.run.ownerFocused = ::GetFocus() == owner;
    l.run.waited = l.run.end == EndedLoop::End::kIdle && Clock::Now() != l.endedAt;
    if (const std::string fault = EndedLoopFault(l.run); !fault.empty()) return Fault(fault);
  }

  // What a loop that ended left of its window and owner, the window still there.
  void Seen(Level& l) {
    if (l.window == nullptr || !::IsWindow(l.handle)) return;
    l.run.stillModal = l.window->IsModal() || static_cast<SoakDialogWindow*>(l.window)->ModalFlagsSet();
    l.run.ownerEnabled = ::IsWindowEnabled(l.owner) != FALSE;
  }

  void Fault(const std::string& fault) {
    if (m_fault.empty()) {
      m_fault = fault + " (step " + std::to_string(m_step) + " of the modal episode, " +
                std::to_string(m_loops.size()) + " loops running)";
    }
    if (!std::exchange(m_givenUp, true)) ::PostQuitMessage(0);
  }

  std::mt19937& m_random;
  int m_steps;
  int m_step = 0;
  HWND m_pacer = nullptr;
  HWND m_main = nullptr;
  OSWindow* m_mainObject = nullptr;
  std::vector<std::unique_ptr<Level>> m_levels;  // every loop the episode ran
  std::vector<Level*> m_loops;                   // those running, the outermost first
  std::vector<Level*> m_unwound;                 // those an exception on its way out went through
  std::vector<HWND> m_children;
  IdleAction m_idle = IdleAction::kNone;
  std::size_t m_clicked = 0;
  bool m_stepPosted = false;
  bool m_givenUp = false;
  std::string m_fault;
};

// Each seed's run: 2000 steps at the fixed length.
constexpr double kInputSoakSeconds = 1.0;
constexpr double kInputSoakStepsPerSecond = 2000 / kInputSoakSeconds;

// Random input over a tree of 41 controls and four nested containers of
// text boxes, with drags in every drag mode, idle ticks on a moving clock,
// skin switches that drop children, closes of whole subtrees (while they
// hold the focus, the capture, scroll motions and queued closes), hides,
// disables and resizes to nothing, Return and Tab in the text boxes, whose
// texts are rejected at random and whose receivers move the focus when a
// text is accepted. The invariants are checked after every step: the focus
// (on a usable control or none, and a typed key reaches it), the capture
// (none once the buttons are up; on a usable control, or on one that became
// unusable while the buttons it took it for are held), the idle requests (never below zero, and
// exactly those held by the running scroll motions and a non-empty queue
// of closes), that nothing out of the window is focused, capturing or
// ticking while everything in it that asked for ticks gets them, that one
// user action sends a text box at most one VALIDATING and VALIDATED pair,
// that no validation runs inside another, and where each move ends: where
// a receiver moved the focus, if one did, else for a move into a control
// that could take it, in that control (or where it was, when the holder
// refused).
void RunInputSoak(unsigned seed, long long steps) {
  std::mt19937 random(seed);
  // The modal episodes' windows draw on the recording renderer, on virtual
  // time.
  struct Setting {
    LRenderer::CreateFunction previous = LRenderer::RegisterRendererType(kRendererGdiPlus, &CreateSoakRenderer);
    Clock::Mode mode = Clock::CurrentMode();
    Setting() { Clock::UseVirtualTime(); }
    ~Setting() {
      LRenderer::RegisterRendererType(kRendererGdiPlus, previous);
      if (mode == Clock::Mode::Real) Clock::UseRealTime();
    }
  } const setting;
  Window w;
  std::vector<RCPtr<LControl>> controls{w.content};
  for (int g = 0; g < 4; ++g) {
    RCPtr<LControl> group = w.Make(w.content, (u"group" + std::u16string(1, u'0' + g)).c_str(), (g % 2) * 160,
                                   (g / 2) * 100, 160, 100, g - 1);
    controls.push_back(group);
    for (int i = 0; i < 9; ++i) {
      const std::int32_t tabStop = static_cast<std::int32_t>(random() % 5) - 1;
      controls.push_back(w.Make(group, (u"c" + std::u16string(1, u'0' + i)).c_str(), (i % 3) * 50 + 5,
                                (i / 3) * 30 + 5, 45, 25, tabStop));
    }
  }
  // In each group a container over its last row, holding a text box and a
  // container of its own with another.
  RCPtr<SoakValidator> validator(new SoakValidator(random, controls, w.root.Get()));
  std::vector<RCPtr<LTextBox>> boxes;
  auto makeBox = [&](const RCPtr<LControl>& parent, const char16_t* name, double x) {
    RCPtr<LTextBox> box = MakeTextBox(parent, name, x);
    validator->Subscribe(RCPtr<LNotificationDistributor>(box.Get()), kNidTextBoxValidating, 0);
    validator->Subscribe(RCPtr<LNotificationDistributor>(box.Get()), kNidTextBoxValidated, 0);
    boxes.push_back(box);
    controls.emplace_back(box.Get());
  };
  for (int g = 0; g < 4; ++g) {
    RCPtr<LControl> nest = w.Make(controls[1 + 10 * g], u"nest", 5, 65, 150, 30, static_cast<std::int32_t>(random() % 3));
    controls.push_back(nest);
    makeBox(nest, u"box", 0);
    RCPtr<LControl> inner = w.Make(nest, u"inner", 50, 0, 100, 30, static_cast<std::int32_t>(random() % 3));
    controls.push_back(inner);
    makeBox(inner, u"box", 50);
  }
  std::vector<RCPtr<LControl>> homes;
  std::vector<double> widths;
  for (const RCPtr<LControl>& c : controls) {
    homes.emplace_back(c->GetParent());
    widths.push_back(c->GetLayout() != nullptr ? c->GetLayout()->XSizeAbs : 0.0);
  }
  auto point = [&] {
    return PointT<LONG>{static_cast<LONG>(random() % 340) - 10, static_cast<LONG>(random() % 220) - 10};
  };
  const std::int32_t buttons[] = {kMouseButtonLeft, kMouseButtonMiddle, kMouseButtonRight};
  for (long long step = 0; step < steps; ++step) {
    std::size_t someIndex = 1 + random() % (controls.size() - 1);
    // A third of the steps act on the focus holder or a container of it.
    if (const RCPtr<LControl>& focused = w.root->GetFocusControl(); focused != nullptr && random() % 3 == 0) {
      std::vector<std::size_t> chain;
      for (std::size_t i = 1; i < controls.size(); ++i) {
        for (const LControl* c = focused.Get(); c != nullptr; c = c->GetParent()) {
          if (c == controls[i].Get()) chain.push_back(i);
        }
      }
      if (!chain.empty()) someIndex = chain[random() % chain.size()];
    }
    LControl& some = *controls[someIndex];
    unsigned action = static_cast<unsigned>(random() % 20);
    // A control closed out of the window waits to be put back.
    if (some.GetParent() == nullptr) action = 13;
    validator->NextStep();
    // A move into a control: the control, whether it could take the focus,
    // where the focus was, and the move's result.
    const LControl* moveTarget = nullptr;
    bool targetCouldTake = false;
    RCPtr<LControl> focusBefore = w.root->GetFocusControl();
    PXRESULT moved = S_OK;
    FocusStep::Kind stepKind = FocusStep::Kind::kOther;
    switch (action) {
      case 0: {
        const std::int32_t button = buttons[random() % 3];
        w.input.Press(button, point());
        // The pressed control chooses how it drags, as controls do when
        // the press comes.
        const RCPtr<LControl> held = w.root->GetCaptureControl();
        if (button == kMouseButtonLeft && held != nullptr && held->GetDraggingButtons() == 0) {
          const auto mode = static_cast<std::int32_t>(random() % 7);
          held->SetDragMode(mode, static_cast<std::int32_t>(1 + random() % 63));
        }
        break;
      }
      case 10:
        w.app->milliseconds += static_cast<std::uint32_t>(random() % 80);
        w.root->ProcessNotifications(true);
        break;
      case 12:
        // Closed at the parent's next tick, then back in the tree below.
        if (some.GetParent() != nullptr) RCPtr<LControl>(some.GetParent())->DeferChildClose(RCPtr<LControl>(&some));
        break;
      case 13:
        for (std::size_t i = 1; i < controls.size(); ++i) {
          if (controls[i]->GetParent() == nullptr) controls[i]->SetParent(homes[i]);
        }
        break;
      case 11:
        if (random() % 2 != 0) {
          const auto axis = static_cast<std::int32_t>(random() % 2);
          some.StartMoveAnimation(axis, static_cast<double>(random() % 2000) - 1000, 500, 0, nullptr);
        } else {
          some.CancelMoveAnimation(static_cast<std::int32_t>(random() % 2));
        }
        break;
      case 14: {
        // Another skin for the content or a group: it names some of the
        // children the control has at home; the others are dropped.
        LControl& target = random() % 4 == 0 ? *w.content : *controls[1 + 10 * (random() % 4)];
        const RCPtr<LControlDescriptor> old = target.GetDescriptor();
        RCPtr<LControlDescriptor> next(new LControlDescriptor(old->GetClass(), old->GetName(), nullptr));
        next->SetLayoutDescriptor(old->GetLayout());
        next->SetSkin(old->GetSkin());
        for (std::size_t i = 1; i < controls.size(); ++i) {
          if (homes[i].Get() == &target && random() % 4 != 0) next->AddChild(controls[i]->GetDescriptor());
        }
        target.ApplyDescriptor(next);
        break;
      }
      case 15: some.Close(); break;
      case 16:
        // Sized to nothing on one axis, or back to its own size.
        if (const RCPtr<LLayoutDescriptor>& layout = some.GetLayout(); layout != nullptr) {
          layout->XSizeAbs = random() % 2 != 0 ? 0.0 : widths[someIndex];
          some.UpdateLayout();
        }
        break;
      case 17: w.input.Key(VK_RETURN); break;
      case 18:
        // A text box and its containers shown, enabled and sized as they
        // were, so that the boxes come back into use.
        for (LControl* c = boxes[random() % boxes.size()].Get(); c != nullptr && c != w.content.Get();
             c = c->GetParent()) {
          const auto at = std::find_if(controls.begin(), controls.end(),
                                       [c](const RCPtr<LControl>& one) { return one.Get() == c; });
          if (c->GetLayout() != nullptr && at != controls.end()) {
            c->GetLayout()->XSizeAbs = widths[static_cast<std::size_t>(at - controls.begin())];
            c->UpdateLayout();
          }
          c->SetEnabled(true);
          c->SetVisible(true);
        }
        break;
      case 1: {
        const std::int32_t button = buttons[random() % 3];
        w.input.Release(button, point());
        break;
      }
      case 2: w.input.Move(point()); break;
      case 3: {
        const auto notches = static_cast<std::int32_t>(random() % 4);
        w.input.Wheel(notches, point());
        break;
      }
      case 4: {
        const std::uint32_t shift = random() % 2 != 0 ? std::uint32_t{kModifierShift} : 0u;
        const bool ctrl = random() % 3 == 0;
        stepKind = ctrl ? FocusStep::Kind::kCtrlTab : FocusStep::Kind::kTab;
        w.input.Key(VK_TAB, shift | (ctrl ? std::uint32_t{kModifierCtrl} : 0u));
        break;
      }
      case 5: w.input.Type(u"a"); break;
      case 6: some.SetEnabled(random() % 2 != 0); break;
      case 7: some.SetVisible(random() % 3 != 0); break;
      case 8: {
        // Half the time into a text box. Only into the window: a tree out
        // of any window keeps a focus of its own.
        LControl& target = random() % 2 != 0 ? *boxes[random() % boxes.size()] : some;
        if (target.GetRootWindow() == w.root.Get()) {
          stepKind = FocusStep::Kind::kMove;
          moveTarget = &target;
          targetCouldTake = target.CanTakeFocus() || target.HasFocusableChild();
          moved = target.MoveFocus(static_cast<std::int32_t>(random() % 2));
        }
        break;
      }
      case 19: {
        // Dialogs over a native window, each running a modal loop from
        // inside the one around it.
        RCPtr<ModalEpisode> episode(new ModalEpisode(random, 1 + static_cast<int>(random() % 30)));
        if (const std::string fault = episode->Run(); !fault.empty()) FAIL() << "step " << step << ": " << fault;
        break;
      }
      default: break;
    }
    const std::string at =
        std::string("step ").append(std::to_string(step)).append(" (action ").append(std::to_string(action)).append(")");
    for (const auto& [box, pair] : validator->perStep) {
      ASSERT_LE(pair.validating, 1) << at << ": one user action validated a box twice";
      ASSERT_LE(pair.validated, pair.validating) << at;
    }
    ASSERT_LE(validator->deepest, 1) << at << ": a validation ran inside another";
    FocusStep focusStep;
    focusStep.kind = stepKind;
    focusStep.before = focusBefore.Get();
    focusStep.after = w.root->GetFocusControl().Get();
    focusStep.refused =
        focusBefore != nullptr && validator->refused.count(static_cast<const LNotificationDistributor*>(focusBefore.Get())) != 0;
    focusStep.asks = std::any_of(boxes.begin(), boxes.end(),
                                 [&](const RCPtr<LTextBox>& box) { return box.Get() == focusBefore.Get(); });
    focusStep.asked = focusBefore != nullptr &&
                      validator->perStep.count(static_cast<const LNotificationDistributor*>(focusBefore.Get())) != 0;
    focusStep.put = validator->put;
    focusStep.receiverMoved = validator->moved;
    focusStep.putAt = validator->putAt.Get();
    focusStep.target = moveTarget;
    focusStep.targetCouldTake = targetCouldTake;
    focusStep.moved = moved;
    if (const std::string fault = FocusStepFault(focusStep); !fault.empty()) FAIL() << at << ": " << fault;
    const LControl* focus = nullptr;
    int holders = 0;
    for (const RCPtr<LControl>& c : controls) {
      if (c->HasFocus()) {
        focus = c.Get();
        ++holders;
      }
    }
    ASSERT_LE(holders, 1) << at << [&] {
      std::string names;
      for (const RCPtr<LControl>& c : controls) {
        if (c->HasFocus()) names.append(DescribeChain(c.Get())).append(";");
      }
      return names;
    }();
    ASSERT_EQ(w.root->GetFocusControl().Get(), focus) << at;
    ASSERT_TRUE(focus == nullptr || focus->IsUsable())
        << at << ": the focus is on" << DescribeChain(focus) << ", which cannot be used";
    for (const RCPtr<LControl>& c : controls) {
      bool ancestor = false;
      for (const LControl* up = focus != nullptr ? focus->GetParent() : nullptr; up != nullptr; up = up->GetParent()) {
        ancestor = ancestor || up == c.Get();
      }
      ASSERT_EQ(c->ContainsFocus(), ancestor) << at << " " << Narrow(c->GetName().GetData());
    }
    for (const RCPtr<LControl>& c : controls) {
      const std::int32_t held = (c->IsMoveAnimationActive(0) ? 1 : 0) + (c->IsMoveAnimationActive(1) ? 1 : 0) +
                                (c->GetDeferredCloseCount() != 0 ? 1 : 0);
      ASSERT_GE(c->GetIdleRequests(), 0) << at;
      // A text box holds one more while it has the focus (its caret).
      const bool caret = c->HasFocus() && dynamic_cast<const LTextBox*>(c.Get()) != nullptr;
      ASSERT_EQ(c->GetIdleRequests(), held + (caret ? 1 : 0)) << at << " " << Narrow(c->GetName().GetData());
    }
    if (w.os.buttons == 0) {
      ASSERT_EQ(w.root->GetCaptureControl(), nullptr) << at;
      for (const RCPtr<LControl>& c : controls) ASSERT_FALSE(c->HasCapture()) << at;
    }
    std::set<const LNotificationReceiver*> ticking;
    const auto pool = w.root->FindClientPool(GetNotificationID(u"NID_IDLE"));
    for (std::int32_t i = 0; pool != nullptr && i < pool->GetCount(); ++i) ticking.insert(pool->GetAt(i)->GetClient().Get());
    for (const RCPtr<LControl>& c : controls) {
      const bool inWindow = c->GetRootWindow() == w.root.Get();
      const std::string name = Narrow(c->GetName().GetData());
      ASSERT_EQ(ticking.count(c.Get()) != 0, inWindow && c->GetIdleRequests() > 0) << at << " " << name;
      if (inWindow) continue;
      ASSERT_FALSE(c->HasFocus() || c->ContainsFocus()) << at << " " << name;
      ASSERT_FALSE(c->HasCapture()) << at << " " << name;
    }
    const RCPtr<LControl>& captured = w.root->GetCaptureControl();
    ASSERT_TRUE(captured == nullptr || captured->GetRootWindow() == w.root.Get()) << at;
    // A control that became unusable keeps the capture only until the
    // buttons it took it for are let go (above).
    ASSERT_TRUE(captured == nullptr || captured->IsUsable() || w.os.buttons != 0)
        << at << ": the capture is on " << Narrow(captured->GetName().GetData()) << ", which cannot be used";
    // A typed key reaches the focus holder.
    if (focus != nullptr) {
      auto* counted = dynamic_cast<KeyCount*>(const_cast<LControl*>(focus));
      ASSERT_NE(counted, nullptr);
      const int before = counted->keys;
      w.input.Type(u"k");
      ASSERT_GT(counted->keys, before) << at << ": a key typed did not reach "
                                       << Narrow(focus->GetName().GetData());
      // Kept short: the texts are typed into at every step.
      if (auto* box = dynamic_cast<LTextBox*>(const_cast<LControl*>(focus)); box != nullptr && box->GetLength() > 8) {
        box->SetText(u"");
      }
    }
  }
  validator->UnsubscribeAll();
}

// The soak's focus checks fed the faults they are there to find, each
// beside the same step done right: a fault must be told, the right step not.
TEST(ControlInputInvariants, TheFocusChecksTellEachPlantedFault) {
  Window w;
  RCPtr<LControl> group = w.Make(w.content, u"group", 0, 0, 160, 100, 0);
  RCPtr<LControl> a = w.Make(group, u"a", 5, 5, 45, 25, 0);
  RCPtr<LControl> b = w.Make(group, u"b", 55, 5, 45, 25, 1);
  RCPtr<LControl> outside = w.Make(w.content, u"outside", 200, 0, 45, 25, 1);
  using Kind = FocusStep::Kind;
  const auto step = [&](Kind kind, const RCPtr<LControl>& before, const RCPtr<LControl>& after) {
    FocusStep s;
    s.kind = kind;
    s.before = before.Get();
    s.after = after.Get();
    return s;
  };
  const struct {
    const char* name;
    FocusStep planted;  // the fault
    FocusStep right;    // the same step as it should end
  } rows[] = {
      {"a receiver's move undone",
       [&] {
         FocusStep s = step(Kind::kTab, a, a);
         s.put = true, s.putAt = outside.Get();
         return s;
       }(),
       [&] {
         FocusStep s = step(Kind::kTab, a, outside);
         s.put = true, s.putAt = outside.Get();
         return s;
       }()},
      {"a refusing holder that lost the focus to a Tab",
       [&] {
         FocusStep s = step(Kind::kTab, a, b);
         s.refused = true;
         return s;
       }(),
       [&] {
         FocusStep s = step(Kind::kTab, a, a);
         s.refused = true;
         return s;
       }()},
      {"a refusing holder that lost the focus to a Ctrl+Tab",
       [&] {
         FocusStep s = step(Kind::kCtrlTab, a, outside);
         s.refused = true;
         return s;
       }(),
       [&] {
         FocusStep s = step(Kind::kCtrlTab, a, a);
         s.refused = true;
         return s;
       }()},
      {"a holder let go by a Ctrl+Tab without being asked",
       [&] {
         FocusStep s = step(Kind::kCtrlTab, a, outside);
         s.asks = true;
         return s;
       }(),
       [&] {
         FocusStep s = step(Kind::kCtrlTab, a, outside);
         s.asks = true, s.asked = true;
         return s;
       }()},
      {"a Tab that left the focus where it was", step(Kind::kTab, a, a), step(Kind::kTab, a, b)},
      {"a Tab that left the container it should stay in", step(Kind::kTab, a, outside), step(Kind::kTab, a, b)},
      {"a move into a control that ended elsewhere",
       [&] {
         FocusStep s = step(Kind::kMove, a, b);
         s.target = outside.Get(), s.targetCouldTake = true;
         return s;
       }(),
       [&] {
         FocusStep s = step(Kind::kMove, a, outside);
         s.target = outside.Get(), s.targetCouldTake = true;
         return s;
       }()},
      {"a refused move that moved the focus",
       [&] {
         FocusStep s = step(Kind::kMove, a, b);
         s.target = b.Get(), s.targetCouldTake = true, s.moved = E_FAIL;
         return s;
       }(),
       [&] {
         FocusStep s = step(Kind::kMove, a, a);
         s.target = b.Get(), s.targetCouldTake = true, s.moved = E_FAIL;
         return s;
       }()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(FocusStepFault(row.planted), "");
    EXPECT_EQ(FocusStepFault(row.right), "");
  }
}

// The modal episodes' checks fed the faults they are there to find, each
// beside the same loop done right.
TEST(ControlInputInvariants, TheModalLoopChecksTellEachPlantedFault) {
  using End = EndedLoop::End;
  const auto ended = [](End end, const std::function<void(EndedLoop&)>& change = nullptr) {
    EndedLoop r;
    r.end = end;
    r.result = 7;
    r.returned = end == End::kResult || end == End::kIdle ? 7 : -1;
    if (change) change(r);
    return r;
  };
  const struct {
    const char* name;
    EndedLoop planted;
    EndedLoop right;
  } rows[] = {
      {"the owner left disabled", ended(End::kThrown, [](EndedLoop& r) { r.ownerEnabled = false; }),
       ended(End::kThrown, [](EndedLoop& r) { r.ownerThere = false, r.ownerEnabled = false; })},
      {"the window left modal", ended(End::kThrown, [](EndedLoop& r) { r.stillModal = true; }), ended(End::kThrown)},
      {"a frame left linked", ended(End::kThrown, [](EndedLoop& r) { r.frameLinked = true; }), ended(End::kThrown)},
      {"an idle end that waited", ended(End::kIdle, [](EndedLoop& r) { r.waited = true; }), ended(End::kIdle)},
      {"another result", ended(End::kResult, [](EndedLoop& r) { r.returned = 3; }), ended(End::kResult)},
      {"a loop whose window went with a result",
       ended(End::kDestroyed, [](EndedLoop& r) { r.returned = 0; }), ended(End::kOuterDestroyed)},
      {"a loop that ended unasked", ended(End::kNone), ended(End::kResult)},
      {"the owner not active once the active window went",
       ended(End::kDestroyed, [](EndedLoop& r) { r.activeWent = true, r.ownerFocused = true; }),
       ended(End::kDestroyed, [](EndedLoop& r) { r.activeWent = true, r.ownerActive = r.ownerFocused = true; })},
      {"the owner active without the keyboard",
       ended(End::kThrown, [](EndedLoop& r) { r.activeWent = true, r.ownerActive = true; }),
       ended(End::kThrown, [](EndedLoop& r) { r.activeWent = true, r.ownerActive = r.ownerFocused = true; })},
      {"the owner kept active, the keyboard gone", ended(End::kResult, [](EndedLoop& r) { r.ownerActive = true; }),
       ended(End::kResult, [](EndedLoop& r) { r.ownerActive = r.ownerFocused = true; })},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(EndedLoopFault(row.planted), "");
    EXPECT_EQ(EndedLoopFault(row.right), "");
  }
  const struct {
    const char* name;
    RunningLoop planted;
  } running[] = {
      {"an owner enabled while its loop runs", {true, true, true}},
      {"the innermost window disabled", {false, false, true}},
      {"a window not modal while its loop runs", {false, true, false}},
  };
  for (const auto& row : running) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(RunningLoopFault(row.planted), "");
  }
  EXPECT_EQ(RunningLoopFault({false, true, true}), "");
  EXPECT_NE(ActivationFault(false, true, true), "") << "refused";
  EXPECT_NE(ActivationFault(true, false, false), "") << "another window active";
  EXPECT_NE(ActivationFault(true, true, false), "") << "the keyboard elsewhere";
  EXPECT_EQ(ActivationFault(true, true, true), "");
}

TEST(ControlInputInvariants, HoldOverRandomStepsWithTextBoxesThatValidate) {
  const SoakPlan plan = SoakPlan::Of("control-input", {1, 2, 3}, kInputSoakSeconds);
  for (const std::uint32_t seed : plan.seeds) {
    SCOPED_TRACE(plan.Replay(seed));
    RunInputSoak(seed, plan.Scaled(kInputSoakStepsPerSecond));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace PX
