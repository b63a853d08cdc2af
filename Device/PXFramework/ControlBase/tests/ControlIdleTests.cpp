// Idle ticks, closes put off to the next tick, tooltips and context menus
// made from the skin, and the menus built from a control's string table.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Application/KeyCode.h"
#include "Application/Testing/TestTree.h"
#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"
#include "ControlBase/PopupControls.h"
#include "Notification/NotificationReceiver.h"
#include "SkinTestSupport.h"
#include "LibLoaderApi.h"

namespace PX {
namespace {

using testing::Narrow;

// Exercises a control's idle ticks, the closing of children put off to the next tick, and the
// tooltips and context menus it opens from the skin. Nothing ticks by itself: a test sets up a
// state, checks it, runs a pass of the window and checks again. The idle request count links the
// parts, since a motion and a queue of closes each hold one request and must give it back when
// they end. Controls write events to the log this points at, which Join reads and empties; the log
// must outlive the window using it.
std::vector<std::string>* g_log = nullptr;
// Does nothing when no log is set, so the same control classes also serve the tests that do not
// look at the order of events.
void Log(const std::string& line) {
  if (g_log != nullptr) g_log->push_back(line);
}
// Gives the lines since the last call, separated by spaces, and empties the log; an empty string
// means nothing happened.
std::string Join(std::vector<std::string>& log) {
  std::string text;
  for (const std::string& line : log) text += (text.empty() ? "" : " ") + line;
  log.clear();
  return text;
}

// Counts its ticks and logs its close.
class Ticker : public LControl {
 public:
  using LControl::LControl;
  // Does not call the base class. Closes put off by this control still run at its ticks, so they
  // do not depend on OnTick.
  void OnTick() override { ++ticks; }
  PXRESULT Close() override {
    // Logged before the base class closes anything, so a parent's line comes ahead of the lines of
    // the children it closes.
    Log("close:" + Narrow(GetName()));
    return LControl::Close();
  }
  int ticks = 0;
};

// A control of class T made like MakeControl's.
template <class T>
RCPtr<T> Make(const RCPtr<LControl>& parent, const char16_t* name, double x = 0, double y = 0, double w = 40,
              double h = 20) {
  // Builds the descriptor in full before ApplyDescriptor, so the control gets layout and skin with
  // it, and marks the control created last. A null parent makes a top-level control that belongs
  // to no window yet.
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Test.Plain", name, nullptr));
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
  layout->XPositionAbs = x, layout->YPositionAbs = y, layout->XSizeAbs = w, layout->YSizeAbs = h;
  descriptor->SetLayoutDescriptor(layout);
  RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(name));
  skin->LookList = FlatLookList(0xFF808080);
  descriptor->SetSkin(skin);
  RCPtr<T> control(new T(parent, name));
  control->ApplyDescriptor(descriptor);
  control->Initialize();
  control->SetCreated();
  return control;
}

// One pass with the idle notification; each subscribed control ticks once in it.
void Tick(TestWindow& w) { w.root->ProcessNotifications(true); }

// ---- Idle requests ----

TEST(ControlIdle, RequestsAreCountedOverOneSubscription) {
  // Two requests share one subscription, so a pass ticks once and not twice, and only the second
  // release ends the ticks.
  TestWindow w;
  RCPtr<Ticker> c = Make<Ticker>(w.content, u"c");
  EXPECT_EQ(c->RequestIdle(), S_OK);
  EXPECT_EQ(c->RequestIdle(), S_OK);
  Tick(w);
  EXPECT_EQ(c->ticks, 1) << "one subscription for two requests";
  EXPECT_EQ(c->ReleaseIdle(), S_OK);
  Tick(w);
  EXPECT_EQ(c->ticks, 2) << "one request left";
  EXPECT_EQ(c->ReleaseIdle(), S_OK);
  Tick(w);
  EXPECT_EQ(c->ticks, 2);
  // A release without a request leaves the count at 0, and the next
  // request still subscribes.
  EXPECT_EQ(c->ReleaseIdle(), 1);
  EXPECT_EQ(c->GetIdleRequests(), 0);
  EXPECT_EQ(c->RequestIdle(), S_OK);
  Tick(w);
  EXPECT_EQ(c->ticks, 3);
  c->ReleaseIdle();
}

TEST(ControlIdle, ARequestBeforeTheRootWindowTicksOnceItHasOne) {
  TestWindow w;
  // Made without a parent, so neither control has a window to subscribe with; the requests are
  // only counted.
  RCPtr<Ticker> top = Make<Ticker>(nullptr, u"top", 0, 0, 320, 200);
  RCPtr<Ticker> inner = Make<Ticker>(top, u"inner");
  EXPECT_EQ(top->RequestIdle(), S_OK);
  EXPECT_EQ(inner->RequestIdle(), S_OK);
  Tick(w);
  EXPECT_EQ(top->ticks + inner->ticks, 0);
  // Coming into the window subscribes the whole tree, the nested control as well as the top one.
  w.root->SetContentControl(top);
  Tick(w);
  EXPECT_EQ(top->ticks, 1);
  EXPECT_EQ(inner->ticks, 1);
  w.root->SetContentControl(nullptr);
}

// ---- Deferred closes ----

TEST(ControlIdle, ThreeDeferredClosesGoAtTheNextTickInQueueOrder) {
  std::vector<std::string> log;
  g_log = &log;
  {
    TestWindow w;
    RCPtr<Ticker> owner = Make<Ticker>(w.content, u"owner", 0, 0, 200, 100);
    RCPtr<Ticker> a = Make<Ticker>(owner, u"a");
    RCPtr<Ticker> b = Make<Ticker>(owner, u"b");
    RCPtr<Ticker> c = Make<Ticker>(owner, u"c");
    RCPtr<Ticker> grandchild = Make<Ticker>(a, u"grandchild");
    // Only a direct child can be queued. The refused one is left as it was, still visible.
    EXPECT_EQ(owner->DeferChildClose(grandchild), E_INVALIDARG);
    EXPECT_TRUE(grandchild->IsVisible(false));
    // Queued in an order other than the one they were made in, so the log shows that the queue
    // decides and not the list of children.
    for (const RCPtr<Ticker>& child : {c, a, b}) EXPECT_EQ(owner->DeferChildClose(child), S_OK);
    EXPECT_EQ(owner->DeferChildClose(a), S_OK) << "queued once";
    // One request serves the whole queue, however many children are in it.
    EXPECT_EQ(owner->GetIdleRequests(), 1);
    EXPECT_EQ(owner->GetDeferredCloseCount(), 3u);
    EXPECT_FALSE(a->IsVisible(false)) << "hidden at once";
    EXPECT_EQ(owner->GetChildren().GetCount(), 3u) << "closed only at the tick";
    Tick(w);
    // The grandchild logs nothing: closing a takes it along but does not call its Close.
    EXPECT_EQ(Join(log), "close:c close:a close:b");
    EXPECT_EQ(owner->GetChildren().GetCount(), 0u);
    EXPECT_EQ(owner->GetIdleRequests(), 0);
    // The pass that closes the children also reaches OnTick; the subscription ends only with the
    // queue.
    EXPECT_EQ(owner->ticks, 1);
    Tick(w);
    EXPECT_EQ(owner->ticks, 1) << "the request went with the queue";
  }
  g_log = nullptr;
}

// Close ends every idle request and also what held them: a later release
// by the queue or the motion would take the count below zero, after which
// no request would subscribe again.
TEST(ControlIdle, CloseWithAMotionAndADeferredClosePendingEndsBoth) {
  TestWindow w;
  RCPtr<Ticker> box = Make<Ticker>(w.content, u"box", 0, 0, 200, 100);
  RCPtr<Ticker> tip = Make<Ticker>(box, u"tip");
  // A motion on the vertical axis, which holds the first of the two requests; the queued close
  // below holds the second.
  EXPECT_EQ(box->StartMoveAnimation(1, 100, 1000, 0, nullptr), S_OK);
  EXPECT_EQ(box->DeferChildClose(tip), S_OK);
  EXPECT_EQ(box->GetIdleRequests(), 2);
  EXPECT_EQ(box->Close(), S_OK);
  EXPECT_EQ(box->GetParent(), nullptr);
  EXPECT_EQ(box->GetIdleRequests(), 0);
  EXPECT_EQ(box->GetDeferredCloseCount(), 0u);
  EXPECT_FALSE(box->IsMoveAnimationActive(1));
  // The result 1 says no motion was running. Neither this call nor the empty queue below may
  // release a request that Close has already ended.
  EXPECT_EQ(box->CancelMoveAnimation(1), 1);
  EXPECT_EQ(box->ProcessDeferredCloses(), S_OK);
  EXPECT_EQ(box->GetIdleRequests(), 0);
  Tick(w);
  EXPECT_EQ(box->ticks, 0) << "unsubscribed";
  // Back in the window, a request subscribes again.
  box->SetParent(w.content);
  EXPECT_EQ(box->RequestIdle(), S_OK);
  Tick(w);
  EXPECT_EQ(box->ticks, 1);
  box->ReleaseIdle();
}

// A popup closed while a control inside it holds the capture: the window
// would otherwise keep sending the pointer to a control that is gone.
TEST(ControlIdle, ClosingAParentEndsTheCaptureOfAControlInside) {
  TestWindow w;
  RCPtr<Ticker> popup = Make<Ticker>(w.content, u"popup", 0, 0, 200, 100);
  // Covers the top 20 px of the popup, so the press at (10, 10) lands on it and not on the popup.
  RCPtr<Ticker> row = Make<Ticker>(popup, u"row", 0, 0, 200, 20);
  // The OS double is told that the button is held, in step with the press dispatched next.
  w.os.buttons = kMouseButtonLeft;
  w.root->DispatchMouseButton(LRootWindow::kMousePress, kMouseButtonLeft, 0, {10, 10});
  ASSERT_EQ(w.root->GetCaptureControl(), row);
  EXPECT_EQ(w.content->DeferChildClose(popup), S_OK);
  EXPECT_EQ(w.root->GetCaptureControl(), row) << "hidden, it keeps the capture until it goes";
  // The popup goes in this pass, and the capture inside it ends with it although the button is
  // still down.
  Tick(w);
  EXPECT_EQ(popup->GetParent(), nullptr);
  EXPECT_EQ(w.root->GetCaptureControl(), nullptr);
  EXPECT_FALSE(row->HasCapture());
  w.os.buttons = 0;
  // A release that arrives after the captured control has gone must not bring the capture back.
  w.root->DispatchMouseButton(LRootWindow::kMouseRelease, kMouseButtonLeft, 0, {10, 10});
  EXPECT_EQ(w.root->GetCaptureControl(), nullptr);
}

// A re-skin lets every child go until the new skin takes it back. A child
// queued to close that holds the window's capture or focus (shown again
// and pressed, or focused, before the tick) closes first, in the window:
// closed out of the tree it could not hand them back, and the window would
// keep pointing at it once the skin had taken it back.
TEST(ControlIdle, AReskinClosesTheQueuedChildrenWhileTheyAreInTheWindow) {
  const struct {
    const char* name;
    bool capture;
    // Makes the popup hold the capture or the focus; run only once it is visible again.
    std::function<void(TestWindow&, LControl&)> hold;
  } cases[] = {
      {"capture", true,
       [](TestWindow& w, LControl&) {
         w.os.buttons = kMouseButtonLeft;
         w.root->DispatchMouseButton(LRootWindow::kMousePress, kMouseButtonLeft, 0, {10, 10});
       }},
      {"focus", false,
       [](TestWindow&, LControl& popup) {
         // Made focusable first, as otherwise MoveFocus would not have to stop at the popup.
         popup.SetNotFocusable(false);
         popup.MoveFocus(1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestWindow w;
    RCPtr<Ticker> popup = Make<Ticker>(w.content, u"popup", 0, 0, 200, 100);
    RCPtr<Ticker> other = Make<Ticker>(w.content, u"other", 0, 120, 100, 20);
    ASSERT_EQ(w.content->DeferChildClose(popup), S_OK);
    // Queuing hid the popup. Shown again it can be pressed or focused, but its close stays queued.
    popup->SetVisible(true);
    c.hold(w, *popup);
    if (c.capture) {
      ASSERT_EQ(w.root->GetCaptureControl(), popup);
      ASSERT_TRUE(popup->HasCapture());
    } else {
      ASSERT_EQ(w.root->GetFocusControl(), popup);
    }
    // The same skin again, naming both children.
    const RCPtr<LControlDescriptor> old = w.content->GetDescriptor();
    // A new descriptor with the old class, name, layout and skin, naming both children, so nothing
    // in the skin itself tells the popup to go.
    RCPtr<LControlDescriptor> again(new LControlDescriptor(old->GetClass(), old->GetName(), nullptr));
    again->SetLayoutDescriptor(old->GetLayout());
    again->SetSkin(old->GetSkin());
    again->AddChild(popup->GetDescriptor());
    again->AddChild(other->GetDescriptor());
    ASSERT_EQ(w.content->ApplyDescriptor(again), S_OK);
    // Both children are named by the skin; only the queued close makes the difference between the
    // popup and the other one.
    EXPECT_EQ(popup->GetParent(), nullptr) << "closed, and gone before the skin took its children back";
    EXPECT_EQ(other->GetParent(), w.content.Get());
    EXPECT_EQ(w.content->GetDeferredCloseCount(), 0u);
    EXPECT_EQ(w.content->GetIdleRequests(), 0);
    EXPECT_EQ(w.root->GetCaptureControl(), nullptr);
    EXPECT_FALSE(popup->HasCapture());
    // The focus may have gone on to another control, so this asks only that the popup does not
    // have it.
    EXPECT_NE(w.root->GetFocusControl(), popup);
    EXPECT_FALSE(popup->HasFocus());
    w.os.buttons = 0;
    w.root->DispatchMouseButton(LRootWindow::kMouseRelease, kMouseButtonLeft, 0, {10, 10});
    EXPECT_EQ(w.root->GetCaptureControl(), nullptr);
  }
}

// Whether the window's idle notification reaches the control.
bool TicksFrom(LRootWindow& root, const LControl& control) {
  // Looks through the window's subscribers instead of counting ticks, which also finds a
  // subscription that has not ticked yet. No pool means nobody subscribed.
  const auto pool = root.FindClientPool(GetNotificationID(u"NID_IDLE"));
  for (std::int32_t i = 0; pool != nullptr && i < pool->GetCount(); ++i) {
    // Subscribers that are not controls give null here, which does not equal the control's
    // address.
    if (dynamic_cast<const LControl*>(pool->GetAt(i)->GetClient().Get()) == &control) return true;
  }
  return false;
}

// A closed popup whose row asked for ticks: the row's subscription leaves
// the window with the popup (else it would tick, detached, until the window
// closes, and could never unsubscribe). The request stays counted and ticks
// again when the popup is back in the window.
TEST(ControlIdle, ClosingAParentTakesTheIdleSubscriptionsInsideOutOfTheWindow) {
  TestWindow w;
  RCPtr<Ticker> popup = Make<Ticker>(w.content, u"popup", 0, 0, 200, 100);
  RCPtr<Ticker> row = Make<Ticker>(popup, u"row", 0, 0, 200, 20);
  // Two levels below the popup, so the subscriptions must be collected from the whole tree and not
  // only from direct children.
  RCPtr<Ticker> mark = Make<Ticker>(row, u"mark", 0, 0, 10, 10);
  ASSERT_EQ(mark->RequestIdle(), S_OK);
  Tick(w);
  ASSERT_EQ(mark->ticks, 1);
  // Asked of the parent, so the popup closes in the pass that follows and not here.
  EXPECT_EQ(w.content->DeferChildClose(popup), S_OK);
  Tick(w);
  ASSERT_EQ(popup->GetParent(), nullptr);
  EXPECT_FALSE(TicksFrom(*w.root, *mark));
  // Taken after the closing pass, so the check does not depend on whether the control still ticked
  // during it.
  const int ticks = mark->ticks;
  Tick(w);
  EXPECT_EQ(mark->ticks, ticks);
  EXPECT_EQ(mark->GetIdleRequests(), 1);

  popup->SetParent(w.content);
  // Queuing the close had hidden the popup; putting it back under a parent does not show it.
  popup->SetVisible(true);
  EXPECT_TRUE(TicksFrom(*w.root, *mark));
  Tick(w);
  EXPECT_EQ(mark->ticks, ticks + 1);
  EXPECT_EQ(mark->ReleaseIdle(), S_OK);
  EXPECT_FALSE(TicksFrom(*w.root, *mark));
  // A top-level control leaving its window takes them along too.
  ASSERT_EQ(mark->RequestIdle(), S_OK);
  RCPtr<Ticker> top = Make<Ticker>(nullptr, u"top", 0, 0, 320, 200);
  // Moves the popup, with the request inside, under a control that has no window yet; the next
  // line brings the whole tree back in.
  popup->SetParent(top);
  w.root->SetContentControl(top);
  EXPECT_TRUE(TicksFrom(*w.root, *mark));
  w.root->SetContentControl(nullptr);
  EXPECT_FALSE(TicksFrom(*w.root, *mark));
  mark->ReleaseIdle();
}

// A top-level control put under a control of another window: its tree's
// subscriptions move to the new window, and the old one ticks it no more.
TEST(ControlIdle, ATopLevelControlGivenAParentTicksOnlyInItsNewWindow) {
  TestWindow w;
  // Declared before the window that points to it, so that it is destroyed after it.
  FakeWindowOSServices formerOs;
  RCPtr<LRootWindow> former(new LRootWindow(nullptr, &formerOs));
  RCPtr<Ticker> top = Make<Ticker>(nullptr, u"top", 0, 0, 120, 80);
  RCPtr<Ticker> inner = Make<Ticker>(top, u"inner");
  // Attached straight to the window and not as its content control, so a change of parent alone
  // has to move the subscriptions.
  ASSERT_EQ(top->SetRootWindow(former.Get()), S_OK);
  ASSERT_EQ(top->RequestIdle(), S_OK);
  ASSERT_EQ(inner->RequestIdle(), S_OK);
  ASSERT_TRUE(TicksFrom(*former, *top));

  ASSERT_EQ(top->SetParent(w.content), S_OK);
  for (const RCPtr<Ticker>& c : {top, inner}) {
    EXPECT_FALSE(TicksFrom(*former, *c)) << Narrow(c->GetName());
    EXPECT_TRUE(TicksFrom(*w.root, *c)) << Narrow(c->GetName());
  }
  // Both windows run a pass, so a subscription left in the former one would make the counts below
  // 2.
  former->ProcessNotifications(true);
  Tick(w);
  EXPECT_EQ(top->ticks, 1);
  EXPECT_EQ(inner->ticks, 1);
  EXPECT_EQ(top->ReleaseIdle(), S_OK);
  EXPECT_EQ(inner->ReleaseIdle(), S_OK);
  EXPECT_FALSE(TicksFrom(*w.root, *top));
  EXPECT_FALSE(TicksFrom(*w.root, *inner));
}

// The children queued to close are closed with their parent, not left
// attached, hidden and holding their names.
TEST(ControlIdle, CloseClosesTheChildrenQueuedToClose) {
  std::vector<std::string> log;
  g_log = &log;
  {
    TestWindow w;
    RCPtr<Ticker> box = Make<Ticker>(w.content, u"box", 0, 0, 200, 100);
    RCPtr<Ticker> tip = Make<Ticker>(box, u"tip");
    RCPtr<Ticker> kept = Make<Ticker>(box, u"kept");
    ASSERT_EQ(box->DeferChildClose(tip), S_OK);
    EXPECT_EQ(box->Close(), S_OK);
    // The box logs itself first and then closes the child in its queue, without waiting for a
    // tick.
    EXPECT_EQ(Join(log), "close:box close:tip");
    EXPECT_EQ(tip->GetParent(), nullptr);
    EXPECT_EQ(box->FindChild(u"tip"), nullptr) << "the name is free again";
    // A child that was not queued stays attached to the closed box.
    EXPECT_EQ(kept->GetParent(), box.Get()) << "only the queued ones";
    EXPECT_EQ(box->GetIdleRequests(), 0);
  }
  g_log = nullptr;
}

// A control that will not let the focus go (a text box whose text does not
// validate) inside a closing parent: the window does not keep sending keys
// to it; the focus goes on to the next control, as hiding would send it.
class Keeper : public Ticker {
 public:
  using Ticker::Ticker;
  // Refuses each request to give the focus up, which the closing parent has to override.
  bool CanLoseFocus() override { return false; }
};

TEST(ControlIdle, ClosingAParentDropsTheFocusOfAControlInsideThatKeepsIt) {
  TestWindow w;
  RCPtr<Ticker> popup = Make<Ticker>(w.content, u"popup", 0, 0, 200, 100);
  RCPtr<Keeper> field = Make<Keeper>(popup, u"field", 0, 0, 100, 20);
  RCPtr<Ticker> next = Make<Ticker>(w.content, u"next", 0, 120, 100, 20);
  // Both are made focusable: the field to take the focus first, the other one to receive it
  // afterwards. The casts give the two pointers one type for the list.
  for (LControl* c : {static_cast<LControl*>(field.Get()), static_cast<LControl*>(next.Get())}) {
    c->SetNotFocusable(false);
  }
  ASSERT_GE(field->MoveFocus(1), 0);
  ASSERT_EQ(w.root->GetFocusControl(), field);
  EXPECT_EQ(popup->Close(), S_OK);
  EXPECT_FALSE(field->HasFocus());
  EXPECT_FALSE(popup->ContainsFocus());
  // The focus skips what is inside the closed popup and lands on the next focusable control of the
  // window.
  EXPECT_EQ(w.root->GetFocusControl(), next);
  EXPECT_TRUE(w.content->ContainsFocus());
  EXPECT_EQ(CheckTree(*w.content), "");
}

// ---- Tooltips and context menus from the skin ----

class TestToolTip : public LControl, public IToolTipPopup {
 public:
  using LControl::LControl;
  PXRESULT Show() override {
    Log("show:" + Narrow(GetText()));
    return S_OK;
  }
  PXRESULT Hide() override {
    Log("hide:" + Narrow(GetText()));
    // Only queues itself with its parent, so it stays a hidden child, holding its name, until the
    // next tick. It needs a parent, and is held by that parent's list meanwhile.
    return RCPtr<LControl>(GetParent())->DeferChildClose(RCPtr<LControl>(this));
  }
};

class TestPopup : public LControl, public IContextMenuPopup {
 public:
  using LControl::LControl;
  PXRESULT SetMenu(const RCPtr<LMenuDescriptor>& menu) override {
    // Records whether the popup is already visible when it gets its menu, as it should be filled
    // before it shows.
    Log(std::string("set-menu:") + (IsVisible(false) ? "shown" : "hidden"));
    shown = menu;
    return S_OK;
  }
  PXRESULT UpdatePosition() override {
    Log("place");
    // The popup shows itself only here, once it has its place.
    SetVisible(true);
    return S_OK;
  }
  RCPtr<LMenuDescriptor> shown;
};

// Logs when it is told of its new popup, which places that call between filling and showing.
class Opener : public LControl {
 public:
  using LControl::LControl;
  void OnContextMenuCreated(LControl* popup) override { Log("created:" + Narrow(popup->GetName())); }
};

// A create function for class T in the form the factory registers. It takes the same steps as
// Make, but with the descriptor the factory found in the skin.
template <class T>
RCPtr<LControl> CreateAs(const RCPtr<LControl>& parent, const RCPtr<LControlDescriptor>& descriptor) {
  RCPtr<LControl> control(new T(parent, descriptor->GetName()));
  control->ApplyDescriptor(descriptor);
  control->Initialize();
  control->SetCreated();
  return control;
}

// The control looks its popups up under the names toolTip and contextMenu; the classes are free
// and are mapped to the test classes by PopupWindow.
constexpr const char* kPopupSkin = R"(<r><Skins><Skin Name="s">
  <SubControl Class="Test.ToolTip" Name="toolTip" XSizeAbs="60" YSizeAbs="16"/>
  <SubControl Class="Test.Popup" Name="contextMenu" XSizeAbs="80" YSizeAbs="40"/>
</Skin></Skins></r>)";

// Has no toolTip at all, and a contextMenu whose class is a plain control without the popup
// interface, so both ways of failing can be tried.
constexpr const char* kPlainPopupSkin = R"(<r><Skins><Skin Name="s">
  <SubControl Class="Test.Plain" Name="contextMenu" XSizeAbs="80" YSizeAbs="40"/>
</Skin></Skins></r>)";

// A window whose factory knows the popup classes, with a skin or, for null, with none. The classes
// are registered before the window is built.
struct PopupWindow {
  explicit PopupWindow(const char* skin) : factory(new LControlFactory(u"Test")) {
    factory->RegisterControlCreateFunction(u"Test.ToolTip", &CreateAs<TestToolTip>);
    factory->RegisterControlCreateFunction(u"Test.Popup", &CreateAs<TestPopup>);
    factory->RegisterControlCreateFunction(u"Test.Plain", &CreateAs<LControl>);
    if (skin != nullptr) {
      EXPECT_EQ(testing::LoadSkinText(*factory, skin), S_OK);
    }
    window = std::make_unique<TestWindow>(factory);
    // Set last, so that building the window leaves nothing in the log.
    g_log = &log;
  }
  ~PopupWindow() {
    // The log is the last member and would be destroyed first. The window is therefore let go by
    // hand while the log is still there to write to.
    window.reset();
    g_log = nullptr;
    Win32Resources::RemoveAll();
  }
  RCPtr<LControlFactory> factory;
  std::unique_ptr<TestWindow> window;
  std::vector<std::string> log;
};

RCPtr<LStringTable> Strings(LStringTable::Entries entries) { return RCPtr<LStringTable>(new LStringTable(entries)); }

TEST(ControlToolTip, TheHoverOpensOneAndASecondShowFollowsAHide) {
  PopupWindow p(kPopupSkin);
  TestWindow& w = *p.window;
  // The TOOLTIP entry of the string table supplies the text shown; the second control has none.
  RCPtr<LControl> tipped = MakeControl(w.content, u"tipped", PlaceAt(10, 10, 50, 20), FlatLookList(0xFF808080),
                                       Strings({{u"TOOLTIP", u"Volume"}}));
  RCPtr<LControl> silent = MakeControl(w.content, u"silent", PlaceAt(100, 10, 50, 20));
  w.root->DispatchMouseMove({20, 20}, 0);
  EXPECT_EQ(Join(p.log), "show:Volume");
  LControl* first = tipped->FindChild(u"toolTip");
  ASSERT_NE(first, nullptr);
  // Holds the first tooltip after it is closed, so its parent can still be asked. It also keeps
  // its address in use, so the comparison with the second tooltip below means something.
  const RCPtr<LControl> held(first);
  w.root->DispatchMouseMove({120, 20}, 0);
  EXPECT_EQ(Join(p.log), "hide:Volume") << "a control without a text shows none";
  EXPECT_EQ(silent->GetChildren().GetCount(), 0u);
  // Hidden at once but still a child, as Hide only queues it.
  EXPECT_FALSE(first->IsVisible(false));
  EXPECT_EQ(tipped->GetDeferredCloseCount(), 1u);
  // Back before the tick: the hidden one goes first, so the new one may
  // take the same name.
  w.root->DispatchMouseMove({20, 20}, 0);
  EXPECT_EQ(Join(p.log), "show:Volume");
  EXPECT_EQ(held->GetParent(), nullptr);
  ASSERT_EQ(tipped->GetChildren().GetCount(), 1u);
  EXPECT_NE(tipped->FindChild(u"toolTip"), first);
  // The new show ran the queue without waiting for a tick, and the queue's request was given back.
  EXPECT_EQ(tipped->GetIdleRequests(), 0);
  // A press hides it.
  w.root->DispatchMouseButton(LRootWindow::kMousePress, kMouseButtonLeft, 0, {20, 20});
  EXPECT_EQ(Join(p.log), "hide:Volume");
  Tick(w);
  EXPECT_EQ(tipped->GetChildren().GetCount(), 0u);
}

TEST(ControlToolTip, NothingWithoutADescriptorInTheSkin) {
  PopupWindow p(kPlainPopupSkin);
  TestWindow& w = *p.window;
  RCPtr<LControl> tipped = MakeControl(w.content, u"tipped", PlaceAt(10, 10, 50, 20), FlatLookList(0xFF808080),
                                       Strings({{u"TOOLTIP", u"Volume"}}));
  // A missing descriptor is not an error: the call reports S_OK and shows nothing, and hiding what
  // was not shown does the same.
  EXPECT_EQ(tipped->ShowToolTip(true), S_OK);
  EXPECT_EQ(tipped->GetChildren().GetCount(), 0u);
  EXPECT_EQ(tipped->ShowToolTip(false), S_OK);
}

// A look without text properties has no room for text: any text is cut off.
TEST(ControlToolTip, ALabelWithoutTextRoomCountsAsCutOff) {
  TestWindow w;
  RCPtr<LControl> label = MakeControl(w.content, u"label", PlaceAt(0, 0, 200, 20));
  EXPECT_FALSE(label->IsLabelTextClipped()) << "no text";
  label->SetText(u"Sample rate");
  EXPECT_TRUE(label->IsLabelTextClipped());
  // The null look list gives a control without a look; there the text is not counted as cut off,
  // although it has no room either.
  RCPtr<LControl> bare = MakeControl(w.content, u"bare", PlaceAt(0, 30, 200, 20), nullptr);
  bare->SetText(u"Sample rate");
  EXPECT_FALSE(bare->IsLabelTextClipped()) << "no look";
}

// A menu with a command at the top level, one in a submenu, and one, NID_NOBODY, that the tests
// bind to no hot key.
RCPtr<LMenuDescriptor> CopyPasteMenu() {
  RCPtr<LMenuDescriptor> menu = LMenuDescriptor::Create();
  menu->AddItem(0, u"Copy", u"NID_COPY", true, false);
  RCPtr<LMenuDescriptor> more = LMenuDescriptor::Create();
  menu->AddItem(1, u"More", u"", true, false);
  RCPtr<LMenuItemDescriptor> sub = menu->GetItems().GetAt(1);
  sub->AddItem(0, u"Paste", u"NID_PASTE", true, false);
  menu->AddItem(2, u"Unknown", u"NID_NOBODY", true, false);
  return menu;
}

// Hears what the root window distributes.
class Heard : public LNotificationClient {
 public:
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>& n) override {
    // Kept in the order of arrival, so the tests can compare the sequence as well as the set.
    ids.push_back(Narrow(WString(n->GetID())));
    return S_OK;
  }
  std::vector<std::string> ids;
};

TEST(ControlContextMenu, ARightClickOpensItHiddenUntilPlaced) {
  PopupWindow p(kPopupSkin);
  TestWindow& w = *p.window;
  RCPtr<Opener> opener = Make<Opener>(w.content, u"opener", 10, 10, 100, 40);
  const RCPtr<LMenuDescriptor> menu = CopyPasteMenu();
  EXPECT_EQ(opener->SetContextMenu(menu), S_OK);
  w.os.buttons = kMouseButtonRight;
  w.root->DispatchMouseButton(LRootWindow::kMousePress, kMouseButtonRight, 0, {20, 20});
  w.os.buttons = 0;
  w.root->DispatchMouseButton(LRootWindow::kMouseRelease, kMouseButtonRight, 0, {20, 20});
  // The menu is set while the popup is hidden, then the opener hears of it and may still change
  // it, and only placing it makes it visible.
  EXPECT_EQ(Join(p.log), "set-menu:hidden created:contextMenu place");
  auto* popup = dynamic_cast<TestPopup*>(opener->FindChild(u"contextMenu"));
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(popup->shown, menu);
  EXPECT_TRUE(popup->IsVisible(false));
}

TEST(ControlContextMenu, FailsWithoutAPopupMenuInTheSkin) {
  // With no skin there is no descriptor to build from; with the plain one a control can be built
  // but is no context menu popup. The cast gives the list one element type.
  for (const char* skin : {static_cast<const char*>(nullptr), kPlainPopupSkin}) {
    PopupWindow p(skin);
    RCPtr<Opener> opener = Make<Opener>(p.window->content, u"opener", 10, 10, 100, 40);
    EXPECT_EQ(opener->ShowContextMenu(CopyPasteMenu()), E_FAIL);
    // In the second case a failed popup must not stay behind as a child, where it would hold the
    // name contextMenu.
    EXPECT_EQ(opener->GetChildren().GetCount(), 0u) << "nothing is left behind";
    EXPECT_EQ(Join(p.log), "");
  }
}

TEST(ControlContextMenu, AChosenCommandActsAsItsHotKey) {
  PopupWindow p(kPopupSkin);
  TestWindow& w = *p.window;
  RCPtr<Opener> opener = Make<Opener>(w.content, u"opener", 10, 10, 100, 40);
  // Commands reach the window by way of hot keys, so the two expected ones are registered here and
  // NID_NOBODY is not.
  ASSERT_EQ(w.root->GetHotKeyManager()->RegisterHotKey(KeyCode{0x43 | 0x01000000, 0, 0}, u"NID_COPY"), S_OK);
  ASSERT_EQ(w.root->GetHotKeyManager()->RegisterHotKey(KeyCode{0x56 | 0x01000000, 0, 0}, u"NID_PASTE"), S_OK);
  RCPtr<Heard> heard(new Heard);
  // Listens for the unbound command too; its absence below then means it was not sent, not that
  // nobody listened.
  for (const char16_t* id : {u"NID_COPY", u"NID_PASTE", u"NID_NOBODY"}) {
    heard->Subscribe(RCPtr<LNotificationDistributor>(w.root.Get()), id);
  }
  opener->SetContextMenu(CopyPasteMenu());
  const RCPtr<LNotificationReceiver> receiver(opener.Get());
  NotifyReceiver(receiver, u"NID_PASTE");
  NotifyReceiver(receiver, u"NID_NOBODY");
  NotifyReceiver(receiver, u"NID_COPY");
  // With false the pass only hands out what was posted, without an idle tick.
  w.root->ProcessNotifications(false);
  // In the order chosen, not the order of the menu, and the command from the submenu works like
  // the others.
  EXPECT_EQ(heard->ids, (std::vector<std::string>{"NID_PASTE", "NID_COPY"}));
  // Unbound with the menu.
  opener->SetContextMenu(nullptr);
  NotifyReceiver(receiver, u"NID_COPY");
  w.root->ProcessNotifications(false);
  // Still the two from before: without the menu the same command does nothing, although its hot
  // key is still registered.
  EXPECT_EQ(heard->ids.size(), 2u);
  // Ends the subscriptions while the window they were made with still exists.
  heard->UnsubscribeAll();
}

// The menus a control's "CONTEXT_MENU" entries build: their number and
// the labels of each menu's top level.
TEST(ControlContextMenu, BuiltFromTheStringTableEntries) {
  // A key is CONTEXT_MENU, with an optional name after an underscore, then a position and a
  // command. CONTEXT_MENU_B.0.NID_COPY and CONTEXT_MENU_A.0.NID_PASTE make two menus sorted by
  // name, so Paste comes before Copy.
  const struct {
    const char* name;
    LStringTable::Entries entries;
    std::vector<std::string> menus;
  } cases[] = {
      {"one menu wins over named ones",
       {{u"CONTEXT_MENU.0.NID_COPY", u"Copy"}, {u"CONTEXT_MENU_X.0.NID_PASTE", u"Paste"}},
       {"Copy"}},
      {"named menus in name order",
       {{u"CONTEXT_MENU_B.0.NID_COPY", u"Copy"}, {u"CONTEXT_MENU_A.0.NID_PASTE", u"Paste"}},
       {"Paste", "Copy"}},
      {"two items of one menu",
       {{u"CONTEXT_MENU.0.NID_COPY", u"Copy"}, {u"CONTEXT_MENU.1.NID_PASTE", u"Paste"}},
       {"Copy,Paste"}},
      {"a key without a dot names no menu", {{u"CONTEXT_MENU_Z", u"Copy"}}, {}},
      {"no entries", {{u"LABEL", u"x"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestWindow w;
    RCPtr<LControl> control =
        MakeControl(w.content, u"control", PlaceAt(0, 0, 10, 10), FlatLookList(0xFF808080), Strings(c.entries));
    std::vector<RCPtr<LMenuDescriptor>> menus;
    // The result is 1 with and without menus, so a caller has to look at the list.
    EXPECT_EQ(control->BuildContextMenu(menus), 1);
    std::vector<std::string> labels;
    for (const RCPtr<LMenuDescriptor>& menu : menus) {
      std::string text;
      for (std::uint32_t i = 0; menu != nullptr && i < menu->GetItemCount(); ++i) {
        if (i != 0) text += ',';
        text += Narrow(menu->GetItems().GetAt(i)->Label);
      }
      // A null menu gets a text of its own, so it shows up in the comparison and is not taken for
      // an empty one.
      labels.push_back(menu == nullptr ? "<null>" : text);
    }
    EXPECT_EQ(labels, c.menus);
  }
  TestWindow w;
  std::vector<RCPtr<LMenuDescriptor>> none;
  // The content control has no string table at all; the list stays empty and the result is the
  // same.
  EXPECT_EQ(w.content->BuildContextMenu(none), 1);
  EXPECT_TRUE(none.empty()) << "no string table";
}

}  // namespace
}  // namespace PX
