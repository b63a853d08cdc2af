// The root window's input dispatch: which control receives each key,
// button, move and wheel event, in which coordinates, what happens to the
// hover, the tooltip and the double-click state on the way, and when an
// event is dropped.
//
// The tree's controls are probes that log every entry the root window
// calls, and, like controls, take the capture on a press and let it go when
// the last button is up (unless told not to).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Application/RootWindow.h"
#include "Application/Testing/FakeWindowOSServices.h"
#include "Application/Testing/InputDriver.h"
#include "Application/Testing/TestFrameworkApp.h"
#include "Application/Testing/TestTree.h"
#include "ControlBase/ControlFactory.h"
#include "Renderer/Testing/RecordingRenderer.h"

namespace PX {
namespace {

// Drives a root window on fake services and compares, step by step, what its controls hear with an
// expected text. Sequences live in a table; each gets a fresh Window, an optional set-up and then
// its steps, so hover, capture, focus and double-click state carry over from step to step. Steps
// dispatch straight to the root window or go through the input driver. The probes append to one
// shared list in call order, which is joined and emptied after the step. The fake services hold
// the pointer, the held buttons and the active flag, and an event is judged by what they say when
// it is dispatched.
std::string Narrow(const WString& text) {
  std::string out;
  for (std::int32_t i = 0; i < text.GetLength(); ++i) out += static_cast<char>(text.GetData()[i]);
  return out;
}

class Probe : public LControl {
 public:
  Probe(const RCPtr<LControl>& parent, const WString& name, std::vector<std::string>& log)
      : LControl(parent, name), m_log(log) {}

  PXRESULT OnMouseEnter() override { return Log("Enter"), S_OK; }
  PXRESULT OnMouseLeave() override { return Log("Leave"), S_OK; }
  PXRESULT OnMouseMove(const RCPtr<LPointWithModifiersParam>& p) override {
    Log("Move(" + Point(*p) + " m" + std::to_string(p->modifiers) + ")");
    return S_OK;
  }
  // Logs before touching the capture, so that anything the capture change makes the probe hear
  // comes after the press. A second button pressed during the capture finds this probe already
  // holding it and leaves it as it is.
  PXRESULT OnMouseDown(const RCPtr<LMouseButtonParam>& p) override {
    Log("Down(" + Button(*p) + ")");
    LRootWindow* root = GetRootWindow();
    if (takesCapture && root != nullptr && root->GetCaptureControl().Get() != this) {
      root->SetCaptureControl(RCPtr<LControl>(this));
    }
    return S_OK;
  }
  PXRESULT OnMouseUp(const RCPtr<LMouseButtonParam>& p) override {
    Log("Up(" + Button(*p) + ")");
    LRootWindow* root = GetRootWindow();
    // p->buttons holds what is still down after this release. With buttons 1 and 4 down, releasing
    // 1 leaves 4 and the capture stays; releasing 4 then leaves 0 and it is let go, so the next
    // move can reach another control.
    if (p->buttons == 0 && root != nullptr && root->GetCaptureControl().Get() == this) root->ReleaseCaptureControl();
    return S_OK;
  }
  PXRESULT EndMouseCapture() override { return Log("EndCapture"), S_OK; }
  PXRESULT OnKeyDown(const RCPtr<LKeyParam>& p) override {
    char code[16];
    std::snprintf(code, sizeof code, "%08X", p->key[0]);
    Log(std::string("Key(") + code + " r" + std::to_string(p->key[2]) + " o" + std::to_string(p->key[3]) + ")");
    return S_OK;
  }
  PXRESULT OnMouseWheel(const RCPtr<LMouseWheelParam>& p) override {
    Log("Wheel(" + Point(*p) + " d" + std::to_string(p->delta) + ")");
    // The value 1 is a success code but not S_OK: it tells the root window that the wheel was not
    // used here, and the event goes on to the focus control. The same holds for OnMouseHWheel.
    return handlesWheel ? S_OK : 1;
  }
  PXRESULT OnMouseHWheel(const RCPtr<LMouseWheelParam>& p) override {
    Log("HWheel(" + Point(*p) + " d" + std::to_string(p->delta) + ")");
    return handlesWheel ? S_OK : 1;
  }
  PXRESULT ShowToolTip(bool show) override { return Log(show ? "ShowTip" : "HideTip"), S_OK; }
  // Empty unless a sequence sets it. Without a text the rows expect no HideTip, even when a press
  // lands on the hover control, which keeps tooltip calls out of the other sequences.
  void GetToolTipText(WString& out) const override { out = toolTip; }

  bool takesCapture = true;
  bool handlesWheel = false;
  WString toolTip;

 private:
  static std::string Point(const LPointParam& p) { return std::to_string(p.x) + "," + std::to_string(p.y); }
  // Button 4 pressed at (20, 20) while 1 is held, with b1 at (161, 20) holding the capture, gives
  // "b4 -141,0 dc0 held5 m0": 20 - 161 is -141, and 1 | 4 is 5.
  static std::string Button(const LMouseButtonParam& p) {
    return "b" + std::to_string(p.button) + " " + Point(p) + " dc" + std::to_string(p.doubleClick) + " held" +
           std::to_string(p.buttons) + " m" + std::to_string(p.modifiers);
  }
  void Log(const std::string& what) { m_log.push_back(Narrow(GetName()) + "." + what); }

  std::vector<std::string>& m_log;
};

// A window of 320 x 200 whose content (a probe filling it) holds
//   a   at (10, 10), 100 x 50
//   b   at (150.5, 10.4), 100 x 50, with b1 at (10, 10), 30 x 20 inside it
// The content and its children all log into one list.
struct Window {
  // Members are built in the order they are declared: log and os come before the root window,
  // which is given &os, and before the probes, which refer to log. Both are destroyed after them,
  // so that order must stay.
  Window()
      : app(new TestFrameworkApp(RCPtr<LControlFactory>(new LControlFactory(u"Test")))),
        root(new LRootWindow(RCPtr<LRenderer>(new LRecordingRenderer), &os)),
        input(*root, os) {
    content = MakeProbe(nullptr, u"content", 0, 0, 320, 200);
    a = MakeProbe(content, u"a", 10, 10, 100, 50);
    // The fractional position puts b1 at (160.5, 20.4) in the root. A press at x = 170 must then
    // read 9, counted from 161; cutting the fraction off instead of rounding would give 10.
    b = MakeProbe(content, u"b", 150.5, 10.4, 100, 50);
    b1 = MakeProbe(b, u"b1", 10, 10, 30, 20);
    root->SetContentControl(content);
    root->ReleaseCaptureControl();
    log.clear();
  }
  ~Window() {
    // The tree is detached before the root window gives up its circular references;
    // reference-counted objects that hold each other would otherwise stay alive after the
    // sequence.
    root->SetContentControl(nullptr);
    root->ReleaseCircularReferences();
  }

  RCPtr<Probe> MakeProbe(const RCPtr<LControl>& parent, const char16_t* name, double x, double y, double w,
                         double h) {
    RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Test.Probe", name, nullptr));
    RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
    layout->XPositionAbs = x, layout->YPositionAbs = y, layout->XSizeAbs = w, layout->YSizeAbs = h;
    descriptor->SetLayoutDescriptor(layout);
    RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(name));
    skin->LookList = FlatLookList(0xFF808080);
    descriptor->SetSkin(skin);
    RCPtr<Probe> probe(new Probe(parent, name, log));
    probe->ApplyDescriptor(descriptor);
    return probe;
  }

  // Joins the entries with single spaces and empties the list, so the next step sees just its own
  // calls. An empty result is what a dropped event must give.
  std::string TakeLog() {
    std::string text;
    for (const std::string& line : log) text += (text.empty() ? "" : " ") + line;
    log.clear();
    return text;
  }

  std::vector<std::string> log;
  FakeWindowOSServices os;
  RCPtr<TestFrameworkApp> app;
  RCPtr<LRootWindow> root;
  InputDriver input;
  RCPtr<Probe> content, a, b, b1;
};

// One step of a sequence: what is done, and what the controls hear.
struct Step {
  std::function<void(Window& f)> action;
  std::string heard;
  // doubleClickButtons after the step; -1: not checked.
  std::int32_t doubleClickButtons = -1;
};

struct Sequence {
  const char* name;
  // May be null: calling an empty std::function throws, so the loop tests it first.
  std::function<void(Window& f)> setUp;
  std::vector<Step> steps;
};

constexpr std::int32_t kPress = 0, kRelease = 1, kDoubleClick = 2;

// Brings the fake services to the state after the event, then dispatches it. The pointer is
// already at the event's position, so no move comes before the button; calling DispatchMouseButton
// directly with another position makes the root window send the move first.
void Button(Window& f, std::int32_t kind, std::int32_t button, PointT<LONG> at,
            std::uint32_t modifiers = 0) {
  // The pointer is where the event happens, as the native window reports it.
  f.os.mouse = at;
  if (kind == kRelease) {
    // The mask is changed before dispatching, so the control sees the buttons as they are after
    // the event: with 5 held, releasing 1 leaves 4, and a press already counts its own button.
    f.os.buttons &= ~static_cast<std::uint32_t>(button);
  } else {
    f.os.buttons |= static_cast<std::uint32_t>(button);
  }
  f.root->DispatchMouseButton(kind, button, modifiers, at);
}

// The double-click state is a mask of button values. A double click of 4 sets it to 4, a press and
// release of 1 leave it so, and the release of 4 is still delivered with dc1 before the mask falls
// to 0. A press or release outside the content leaves the mask as it was.
TEST(InputDispatch, DeliversEachEventToOneControlOrDropsIt) {
  const Sequence sequences[] = {
      {"a press on nothing sends nothing and keeps the double-click state",
       [](Window& f) { f.a->takesCapture = false; },
       {{[](auto& f) { Button(f, kDoubleClick, 1, {20, 20}); }, "a.Enter a.Down(b1 10,10 dc1 held1 m0)", 1},
        {[](auto& f) { Button(f, kPress, 1, {500, 20}); }, "a.Leave", 1},
        {[](auto& f) { Button(f, kRelease, 1, {500, 20}); }, "", 1}}},
      {"press, release, double click, release: the double click marks its press and its release",
       nullptr,
       {{[](auto& f) { Button(f, kPress, 1, {20, 20}, 8); }, "a.Enter a.Down(b1 10,10 dc0 held1 m8)", 0},
        {[](auto& f) { Button(f, kRelease, 1, {20, 20}); }, "a.Up(b1 10,10 dc0 held0 m0)", 0},
        {[](auto& f) { Button(f, kDoubleClick, 1, {20, 20}); }, "a.Down(b1 10,10 dc1 held1 m0)", 1},
        {[](auto& f) { Button(f, kRelease, 1, {20, 20}); }, "a.Up(b1 10,10 dc1 held0 m0)", 0},
        {[](auto& f) { Button(f, kPress, 1, {20, 20}); }, "a.Down(b1 10,10 dc0 held1 m0)", 0}}},
      {"a double click of one button leaves another's state alone",
       nullptr,
       {{[](auto& f) { Button(f, kDoubleClick, 4, {20, 20}); }, "a.Enter a.Down(b4 10,10 dc1 held4 m0)",
         4},
        {[](auto& f) { Button(f, kPress, 1, {20, 20}); }, "a.Down(b1 10,10 dc0 held5 m0)", 4},
        {[](auto& f) { Button(f, kRelease, 1, {20, 20}); }, "a.Up(b1 10,10 dc0 held4 m0)", 4},
        {[](auto& f) { Button(f, kRelease, 4, {20, 20}); }, "a.Up(b4 10,10 dc1 held0 m0)", 0}}},
      {"a release with no capture reaches no control",
       nullptr,
       {{[](auto& f) { Button(f, kRelease, 1, {20, 20}); }, "", 0}}},
      {"a button other than left, middle and right sends nothing",
       nullptr,
       {{[](auto& f) { Button(f, kPress, 8, {20, 20}); }, "a.Enter", 0},
        {[](auto& f) { f.root->SetCaptureControl(f.a); }, "", 0},
        {[](auto& f) { Button(f, kRelease, 8, {20, 20}); }, "", 0}}},
      {"during a capture, presses, moves and releases go to the capture control in its coordinates",
       nullptr,
       {{[](auto& f) { Button(f, kPress, 1, {170, 30}); }, "b1.Enter b1.Down(b1 9,10 dc0 held1 m0)"},
        // b1's root position is (160.5, 20.4): rounded to (161, 20).
        {[](auto& f) { f.input.Move({20, 20}); }, "b1.Leave b1.Move(-141,0 m0)"},
        {[](auto& f) { Button(f, kPress, 4, {20, 20}); }, "b1.Down(b4 -141,0 dc0 held5 m0)"},
        {[](auto& f) { Button(f, kRelease, 1, {20, 20}); }, "b1.Up(b1 -141,0 dc0 held4 m0)"},
        {[](auto& f) { Button(f, kRelease, 4, {175, 35}); }, "b1.Up(b4 14,15 dc0 held0 m0)"},
        {[](auto& f) { f.input.Move({20, 20}); }, "a.Enter a.Move(10,10 m0)"}}},
      {"a button at a new position is preceded by the move there",
       nullptr,
       {{[](auto& f) { f.root->DispatchMouseButton(kPress, 1, 1, {30, 25}); },
         "a.Enter a.Move(20,15 m1) a.Down(b1 20,15 dc0 held0 m1)"},
        {[](auto& f) { f.os.mouse = {30, 25}; f.root->DispatchMouseButton(kRelease, 1, 0, {30, 25}); },
         "a.Up(b1 20,15 dc0 held0 m0)"}}},
      {"the wheel goes to the control under the pointer, then to the focus control, in root coordinates",
       [](Window& f) { f.root->SetFocusControl(f.a); },
       {{[](auto& f) { f.input.Wheel(0, {170, 30}); },
         "b1.Enter b1.Move(9,10 m0) b1.Wheel(170,30 d0) a.Wheel(170,30 d0)"},
        {[](auto& f) { f.input.Wheel(3); }, "b1.HWheel(170,30 d3) a.HWheel(170,30 d3)"},
        {[](auto& f) { f.b1->handlesWheel = true; f.input.Wheel(1); }, "b1.Wheel(170,30 d1)"},
        {[](auto& f) { f.input.Wheel(2, {20, 20}); }, "b1.Leave a.Enter a.Move(10,10 m0) a.HWheel(20,20 d2)"}}},
      {"the wheel goes to the capture control wherever the pointer is",
       [](Window& f) { f.root->SetCaptureControl(f.b1); },
       {{[](auto& f) { f.os.mouse = {20, 20}; f.root->DispatchMouseWheel({20, 20}, 8, 1); }, "b1.Wheel(20,20 d1)"}}},
      {"a window that is not active drops the pointer events, their moves included, but not the keys",
       [](Window& f) {
         f.root->SetFocusControl(f.a);
         // Keys are still delivered, and the focus control set above is there to show it; the
         // pointer steps must log nothing, not even the release with b holding the capture.
         f.os.active = false;
       },
       {{[](auto& f) { f.root->DispatchMouseButton(kPress, 1, 0, {20, 20}); }, ""},
        {[](auto& f) { f.root->DispatchMouseButton(kDoubleClick, 1, 0, {20, 20}); }, "", 0},
        {[](auto& f) { f.root->DispatchMouseMove({170, 30}, 0); }, ""},
        {[](auto& f) { f.root->DispatchMouseWheel({170, 30}, 0, 0); }, ""},
        {[](auto& f) { f.root->SetCaptureControl(f.b); f.root->DispatchMouseButton(kRelease, 1, 0, {20, 20}); }, ""},
        {[](auto& f) { f.input.Key(VK_RETURN); }, "a.Key(200D0000 r0 o1)"}}},
      {"a key goes to the focus control after the tooltip is hidden",
       [](Window& f) {
         f.a->toolTip = u"tip";
         f.root->SetHoverControl(f.a);
         // Hover and focus are on different controls, so the text shows both targets and the
         // order: a hides its tip before b1 gets the key. Shift+Tab is 22090000: press 0x20000000,
         // Shift 0x02000000 and key 9 in bits 16 to 23.
         f.root->SetFocusControl(f.b1);
       },
       {{[](auto& f) { f.input.Key(VK_TAB, kModifierShift, true); }, "a.HideTip b1.Key(22090000 r1 o1)"},
        {[](auto& f) { f.input.Type(u"x"); }, "a.HideTip b1.Key(00000078 r0 o1)"}}},
      {"a key with no focus control is dropped after the tooltip is hidden",
       [](Window& f) {
         f.a->toolTip = u"tip";
         f.root->SetHoverControl(f.a);
       },
       {{[](auto& f) { f.input.Key(VK_RETURN); }, "a.HideTip"},
        {[](auto& f) { f.input.KeyUp(VK_RETURN); }, "a.HideTip"}}},
      {"pointer buttons and the wheel hide the tooltip; moves do not",
       [](Window& f) {
         f.a->toolTip = u"tip";
         // Stays at (20, 20) through the steps, since dispatching does not change it. The release
         // at (21, 20) therefore counts as a new position and brings a move before the tooltip is
         // hidden.
         f.os.mouse = {20, 20};
         f.root->SetHoverControl(f.a);
       },
       {{[](auto& f) { f.root->DispatchMouseMove({21, 20}, 0); }, "a.Move(11,10 m0)"},
        {[](auto& f) { f.root->DispatchMouseWheel({21, 20}, 0, 0); }, "a.HideTip a.Wheel(21,20 d0)"},
        {[](auto& f) { f.root->DispatchMouseButton(kRelease, 1, 0, {21, 20}); }, "a.Move(11,10 m0) a.HideTip"}}},
      {"the input driver holds the button from before the press until before the release",
       nullptr,
       {{[](auto& f) { f.input.DoubleClick(kMouseButtonLeft, {20, 20}, kModifierCtrl); },
         "a.Enter a.Move(10,10 m1) a.Down(b1 10,10 dc0 held1 m1) a.Up(b1 10,10 dc0 held0 m1) "
         "a.Down(b1 10,10 dc1 held1 m1) a.Up(b1 10,10 dc1 held0 m1)",
         0},
        {[](auto& f) { f.input.Drag(kMouseButtonRight, {20, 20}, {60, 30}, 2); },
         "a.Down(b4 10,10 dc0 held4 m0) a.Move(30,15 m0) a.Move(50,20 m0) a.Up(b4 50,20 dc0 held0 m0)", 0}}},
  };

  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    // Each sequence starts from a fresh window and tree.
    auto f = std::make_unique<Window>();
    if (sequence.setUp) sequence.setUp(*f);
    f->log.clear();
    int index = 0;
    for (const Step& step : sequence.steps) {
      SCOPED_TRACE("step " + std::to_string(index++));
      step.action(*f);
      EXPECT_EQ(f->TakeLog(), step.heard);
      // Tested before the cast, because -1 turned into an unsigned value would be compared as a
      // real mask.
      if (step.doubleClickButtons >= 0) {
        EXPECT_EQ(f->root->GetDoubleClickButtons(), static_cast<std::uint32_t>(step.doubleClickButtons));
      }
    }
  }
}

}  // namespace
}  // namespace PX
