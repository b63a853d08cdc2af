// The native window on the headless window backend: keys with their
// modifier sides and repeats, typed characters, the wheel's remainder, the
// close command, the idle passes of a modal loop, sizes, data copied from
// another program, messages before a root window exists, and the object
// deleting itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Application/ApplicationNotificationCenter.h"
#include "Application/OSWindow.h"
#include "Application/Testing/TestFrameworkApp.h"
#include "Application/Testing/TestTree.h"
#include "ControlBase/Control.h"
#include "HeadlessInput.h"
#include "Notification/Notification.h"
#include "ObjectBase/WrapperStringable.h"
#include "Renderer/Testing/RecordingRenderer.h"
#include "Win32Test.h"
#include "WindowBackend.h"
#include "Windows.h"
#include "afxwin.h"

namespace PX {
namespace {

RCPtr<LRenderer> CreateRecording(const RectT<LONG>&, HWND) { return RCPtr<LRenderer>(new LRecordingRenderer); }

// The test application, also recording the command lines handed over.
class WindowApp : public TestFrameworkApp {
 public:
  using TestFrameworkApp::TestFrameworkApp;
  std::int32_t ReceiveCommandLine(const WString& commandLine) override {
    commandLines.push_back(commandLine.ToUTF8().GetData());
    return 0;
  }
  std::vector<std::string> commandLines;
};

// A content control that takes the focus and logs keys and wheel steps.
class WindowProbe : public LControl {
 public:
  using LControl::LControl;
  PXRESULT OnKey(const RCPtr<LKeyParam>& key) override {
    char line[40];
    std::snprintf(line, sizeof line, "%08x %x %u", key->key[0], key->key[1], key->key[2]);
    keys.push_back(line);
    return 0;
  }
  PXRESULT OnWheel(const RCPtr<LMouseWheelParam>& wheel) override {
    wheels.push_back("v" + std::to_string(wheel->delta));
    return 0;
  }
  void OnLeftDown(const RCPtr<LMouseButtonParam>&) override {
    buttons.push_back(std::string("down") + (GetCapture() != nullptr ? " captured" : ""));
  }
  void OnLeftUp(const RCPtr<LMouseButtonParam>&) override {
    buttons.push_back(std::string("up") + (GetCapture() != nullptr ? " captured" : ""));
  }
  PXRESULT OnHWheel(const RCPtr<LMouseWheelParam>& wheel) override {
    wheels.push_back("h" + std::to_string(wheel->delta));
    return 0;
  }
  std::vector<std::string> keys;
  std::vector<std::string> wheels;
  std::vector<std::string> buttons;
};

void Pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// One application with a main window holding a probe as its content.
class OSWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_previous = LRenderer::RegisterRendererType(kRendererGdiPlus, &CreateRecording);
    app = RCPtr<WindowApp>(new WindowApp(RCPtr<LControlFactory>(new LControlFactory(u"Test"))));
    app->SetDefaultFontForTest(LFont::Create(u"DejaVu Sans", 9.0f, 0));
    main = NewWindow(&main);
    ASSERT_NE(main, nullptr);
    probe = RCPtr<WindowProbe>(new WindowProbe(nullptr, u"content"));
    probe->ApplyDescriptor(Descriptor());
    probe->Initialize();
    main->GetRootWindow()->SetContentControl(RCPtr<LControl>(probe.Get()));
    main->GetRootWindow()->SetFocusControl(RCPtr<LControl>(probe.Get()));
    Win32Headless::Focus(main->GetHandle(), true);
    Pump();
    probe->keys.clear();
  }

  void TearDown() override {
    for (OSWindow** w : {&second, &main}) {
      if (*w != nullptr) (*w)->DestroyWindow();
    }
    EXPECT_EQ(main, nullptr);
    EXPECT_EQ(second, nullptr);
    Pump();
    probe = nullptr;
    app->UnsubscribeAll();
    app = nullptr;
    LRenderer::RegisterRendererType(kRendererGdiPlus, m_previous);
  }

  static RCPtr<LControlDescriptor> Descriptor() {
    RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Test.Probe", u"content", nullptr));
    descriptor->SetLayoutDescriptor(RCPtr<LLayoutDescriptor>(new LLayoutDescriptor));
    RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(u"content"));
    skin->LookList = FlatLookList(0xFF808080);
    descriptor->SetSkin(skin);
    return descriptor;
  }

  // A visible window of 320 x 200 with its root window; owner: cleared when it goes.
  static OSWindow* NewWindow(OSWindow** owner, bool withRoot = true, HWND parent = nullptr) {
    auto* window = new OSWindow;
    window->SetOwnerReference(owner);
    if (!window->CreateEx(0, nullptr, u"Test", WS_POPUP | WS_VISIBLE, 10, 20, 320, 200, parent, nullptr)) {
      delete window;
      return nullptr;
    }
    if (withRoot) window->CreateRootWindow(kRendererGdiPlus);
    return window;
  }

  HWND Handle() const { return main->GetHandle(); }

  RCPtr<WindowApp> app;
  OSWindow* main = nullptr;
  OSWindow* second = nullptr;
  RCPtr<WindowProbe> probe;

 private:
  LRenderer::CreateFunction m_previous = nullptr;
};

// The keys that are not modifiers themselves; typed characters too unless
// only presses are asked for.
std::vector<std::string> Keys(WindowProbe& probe, bool characters = true) {
  std::vector<std::string> out;
  for (const std::string& k : probe.keys) {
    const unsigned vk = std::stoul(k.substr(0, 8), nullptr, 16) >> 16 & 0xFF;
    if (vk == 0 && !characters) continue;
    if (vk != 0x10 && vk != 0x11 && vk != 0x12 && vk != 0x5B && vk != 0x5C) out.push_back(k);
  }
  probe.keys.clear();
  return out;
}

TEST_F(OSWindowTest, KeysCarryTheirModifiersSidesAndRepeats) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> held;
    std::vector<std::string> expected;  // the press, the repeat, the release
  } cases[] = {
      {"plain", {}, {"20410000 0 0", "20410000 0 1", "00410000 0 1"}},
      {"left shift", {Keysym::Shift_L}, {"22410000 1 0", "22410000 1 1", "02410000 1 1"}},
      {"right shift and left ctrl",
       {Keysym::Shift_R, Keysym::Control_L},
       {"23410000 6 0", "23410000 6 1", "03410000 6 1"}},
      {"right ctrl", {Keysym::Control_R}, {"21410000 8 0", "21410000 8 1", "01410000 8 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint32_t key : c.held) Win32Headless::KeyDown(Handle(), key);
    Win32Headless::KeyDown(Handle(), 'a');
    Win32Headless::KeyDown(Handle(), 'a');
    Win32Headless::KeyUp(Handle(), 'a');
    for (std::uint32_t key : c.held) Win32Headless::KeyUp(Handle(), key);
    Pump();
    EXPECT_EQ(Keys(*probe, false), c.expected);
  }
}

TEST_F(OSWindowTest, AltF4ReachesTheFocusControlAsF4WithAltAndNeverCloses) {
  Win32Headless::KeyDown(Handle(), Keysym::Alt_L);
  Win32Headless::KeyDown(Handle(), Keysym::F4);
  Win32Headless::KeyUp(Handle(), Keysym::F4);
  Win32Headless::KeyUp(Handle(), Keysym::Alt_L);
  Pump();
  app->ProcessNotifications(true);
  EXPECT_EQ(Keys(*probe), (std::vector<std::string>{"24730000 10 0", "04730000 10 1"}));
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(IsWindow(Handle()));
}

TEST_F(OSWindowTest, AHeldWindowsKeySuppressesCharactersButNotPresses) {
  Win32Headless::Type(Handle(), 'a', "a");
  Pump();
  EXPECT_EQ(Keys(*probe), (std::vector<std::string>{"20410000 0 0", "00000061 0 0", "00410000 0 1"}));
  Win32Headless::KeyDown(Handle(), Keysym::Super_L);
  Win32Headless::Type(Handle(), 'a', "a");
  Win32Headless::KeyUp(Handle(), Keysym::Super_L);
  Pump();
  EXPECT_EQ(Keys(*probe), (std::vector<std::string>{"28410000 40 0", "08410000 40 1"}));
}

TEST_F(OSWindowTest, AKeyWithoutAVirtualKeyCountsOnlyWithCtrlAndAltOrAsASystemKey) {
  SendMessageW(Handle(), WM_KEYDOWN, 0, 0);
  EXPECT_TRUE(probe->keys.empty());
  SendMessageW(Handle(), WM_SYSKEYDOWN, 0, 0);
  EXPECT_EQ(probe->keys.size(), 1u);
  probe->keys.clear();
  // Ctrl held and the Alt context bit: the modifiers alone make an event.
  Win32Headless::KeyDown(Handle(), Keysym::Control_L);
  Pump();
  probe->keys.clear();
  SendMessageW(Handle(), WM_KEYDOWN, 0, 1 << 29);
  ASSERT_EQ(probe->keys.size(), 1u);
  EXPECT_EQ(probe->keys[0].substr(0, 3), "250");
  Win32Headless::KeyUp(Handle(), Keysym::Control_L);
  Pump();
}

TEST_F(OSWindowTest, TheWheelStepsByWholeNotchesAndKeepsTheRemainder) {
  POINT centre{100, 80};
  ClientToScreen(Handle(), &centre);
  const LPARAM at = MAKELPARAM(centre.x, centre.y);
  struct Case {
    UINT message;
    std::vector<int> deltas;
    std::vector<std::string> events;
  } cases[] = {
      {WM_MOUSEWHEEL, {60, 60}, {"v1"}},
      {WM_MOUSEWHEEL, {240}, {"v1"}},
      {WM_MOUSEWHEEL, {-130, -110}, {"v0", "v0"}},  // -10 left over, then -120
      {WM_MOUSEHWHEEL, {120, -120}, {"h3", "h2"}},
  };
  for (const Case& c : cases) {
    probe->wheels.clear();
    for (int delta : c.deltas) {
      SendMessageW(Handle(), c.message, MAKEWPARAM(0, static_cast<WORD>(static_cast<SHORT>(delta))), at);
    }
    EXPECT_EQ(probe->wheels, c.events) << c.deltas.front();
  }
  // Nothing is left over after those rows.
  probe->wheels.clear();
  SendMessageW(Handle(), WM_MOUSEWHEEL, MAKEWPARAM(0, 119), at);
  EXPECT_TRUE(probe->wheels.empty());
}

TEST_F(OSWindowTest, TheCloseCommandEndsTheApplicationFromTheMainWindowAndClosesAnyOther) {
  app->Subscribe(GetApplicationNotificationCenter(), u"NID_APP_EXIT_REQ");
  SendMessageW(Handle(), WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_FALSE(app->IsExiting());
  app->ProcessNotifications(true);
  EXPECT_TRUE(app->IsExiting());
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(IsWindow(Handle()));

  second = NewWindow(&second);
  ASSERT_NE(second, nullptr);
  const HWND secondHandle = second->GetHandle();
  EXPECT_EQ(app->GetRootWindowCount(), 2u);
  SendMessageW(secondHandle, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_TRUE(IsWindow(secondHandle));
  app->ProcessNotifications(true);
  // Gone at the idle pass, the object with it, the owner's pointer cleared.
  EXPECT_FALSE(IsWindow(secondHandle));
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(app->GetRootWindowCount(), 1u);
}

// A client that keeps the application busy: each delivery posts again.
class Busy : public LNotificationClient {
 public:
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>& n) override {
    if (n->GetID() == GetNotificationID(u"NID_BUSY")) GetApplicationNotificationCenter()->PostNotification(u"NID_BUSY");
    return S_OK;
  }
};

TEST_F(OSWindowTest, AModalLoopsIdlePassesAnswerAtMostTwiceForMore) {
  RCPtr<Busy> busy(new Busy);
  busy->Subscribe(GetApplicationNotificationCenter(), u"NID_BUSY");
  GetApplicationNotificationCenter()->PostNotification(u"NID_BUSY");
  std::vector<LRESULT> answers;
  for (LPARAM count = 0; count < 3; ++count) answers.push_back(SendMessageW(Handle(), WM_KICKIDLE, 0, count));
  EXPECT_EQ(answers, (std::vector<LRESULT>{1, 1, 0}));
  busy->UnsubscribeAll();
  app->ProcessNotifications(true);
  EXPECT_EQ(SendMessageW(Handle(), WM_KICKIDLE, 0, 0), 0);
}

TEST_F(OSWindowTest, EverySizeSetsTheViewportAndOnlyARestoredOrMaximisedOneRedrawsAll) {
  struct Case {
    WPARAM kind;
    int width;
    bool redrawsAll;
  } cases[] = {{SIZE_MINIMIZED, 0, false}, {SIZE_RESTORED, 300, true}, {SIZE_MAXIMIZED, 280, true},
               {SIZE_MINIMIZED, 10, false}};
  const RCPtr<LRootWindow> root = main->GetRootWindow();
  RectRegion dirty;
  for (const Case& c : cases) {
    root->TakeDirtyRegion(dirty);
    dirty.Clear();
    SendMessageW(Handle(), WM_SIZE, c.kind, MAKELPARAM(c.width, 150));
    EXPECT_EQ(main->GetRenderContext()->GetViewport().width, c.width) << c.kind;
    root->TakeDirtyRegion(dirty);
    EdgeRect bounds{};
    const bool all = dirty.GetBounds(bounds) && bounds.left == 0 && bounds.top == 0 && bounds.right == 320 &&
                     bounds.bottom == 200;
    EXPECT_EQ(all, c.redrawsAll) << c.kind;
    dirty.Clear();
  }
}

TEST_F(OSWindowTest, CopiedDataIsReadWithinItsSizeAndOnlyWithItsIdentifier) {
  struct Case {
    const char* name;
    ULONG_PTR id;
    std::vector<char> bytes;  // copied into a block of exactly this size
    bool nullData;
    DWORD size;  // cbData; -1: the block's size
    std::vector<std::string> received;
  } cases[] = {
      {"terminated", 1125, {'-', 'x', 0}, false, static_cast<DWORD>(-1), {"-x"}},
      {"no terminator", 1125, {'a', 'b', 'c'}, false, static_cast<DWORD>(-1), {"abc"}},
      {"a zero inside", 1125, {'a', 0, 'c'}, false, static_cast<DWORD>(-1), {"a"}},
      {"invalid UTF-8", 1125, {'\xff', '\xc3'}, false, static_cast<DWORD>(-1), {""}},
      {"empty", 1125, {}, false, 0, {""}},
      {"null data", 1125, {}, true, 16, {""}},
      {"another identifier", 7, {'a', 0}, false, static_cast<DWORD>(-1), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app->commandLines.clear();
    // Exactly the block's size, so that a read past it is caught.
    std::unique_ptr<char[]> block(new char[c.bytes.empty() ? 1 : c.bytes.size()]);
    if (!c.bytes.empty()) std::memcpy(block.get(), c.bytes.data(), c.bytes.size());
    COPYDATASTRUCT data{};
    data.dwData = c.id;
    data.cbData = c.size == static_cast<DWORD>(-1) ? static_cast<DWORD>(c.bytes.size()) : c.size;
    data.lpData = c.nullData ? nullptr : block.get();
    SendMessageW(Handle(), WM_COPYDATA, 1125, reinterpret_cast<LPARAM>(&data));
    if (c.received.size() == 1 && c.received[0].empty()) {
      ASSERT_EQ(app->commandLines.size(), 1u);
      // Invalid bytes may come out as replacement characters; nothing past the block.
      EXPECT_LE(app->commandLines[0].size(), 6u);
    } else {
      EXPECT_EQ(app->commandLines, c.received);
    }
  }
  // A disabled window takes none.
  app->commandLines.clear();
  EnableWindow(Handle(), FALSE);
  const char text[] = "-y";
  COPYDATASTRUCT data{1125, sizeof text, const_cast<char*>(text)};
  SendMessageW(Handle(), WM_COPYDATA, 1125, reinterpret_cast<LPARAM>(&data));
  EnableWindow(Handle(), TRUE);
  EXPECT_TRUE(app->commandLines.empty());
}

TEST_F(OSWindowTest, MessagesBeforeTheRootWindowExistsAreIgnored) {
  second = NewWindow(&second, false);
  ASSERT_NE(second, nullptr);
  const HWND w = second->GetHandle();
  POINT p{5, 5};
  ClientToScreen(w, &p);
  RECT sizing{0, 0, 100, 100};
  for (UINT message : {WM_PAINT, WM_SIZE, WM_MOVE, WM_SETFOCUS, WM_KILLFOCUS, WM_KEYDOWN, WM_CHAR, WM_LBUTTONDOWN,
                       WM_LBUTTONUP, WM_MOUSEMOVE, WM_CAPTURECHANGED, WM_DISPLAYCHANGE, WM_POWERBROADCAST}) {
    SendMessageW(w, message, 0x41, MAKELPARAM(5, 5));
  }
  SendMessageW(w, WM_MOUSEWHEEL, MAKEWPARAM(0, 240), MAKELPARAM(p.x, p.y));
  SendMessageW(w, WM_SIZING, 0, reinterpret_cast<LPARAM>(&sizing));
  SendMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
  app->ProcessNotifications(true);
  EXPECT_TRUE(IsWindow(w));
  EXPECT_FALSE(app->IsExiting());
  ReleaseCapture();
}

TEST_F(OSWindowTest, TheClipboardsNoticeClearsTheApplicationsClipboardObject) {
  Win32Test::ResetClipboard();
  ASSERT_EQ(app->GetClipboard()->SetData(RCPtr<LRefCountedObject>(LWrapperStringable<>::Create(u"x"))), S_OK);
  SendMessageW(Handle(), WM_DESTROYCLIPBOARD, 0, 0);
  Win32Test::HoldClipboardOpen(true);  // so that GetData cannot read the system clipboard again
  EXPECT_EQ(app->GetClipboard()->GetData(), nullptr);
  Win32Test::HoldClipboardOpen(false);
  Win32Test::ResetClipboard();
}

TEST_F(OSWindowTest, WmCloseDestroysTheWindowAndDeletesItsObjectOnce) {
  second = NewWindow(&second);
  ASSERT_NE(second, nullptr);
  const HWND w = second->GetHandle();
  SendMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(app->GetRootWindowCount(), 1u);
}

// A content control that closes its window (WM_CLOSE, which deletes the
// window's object) from one of its hooks while the window's handler runs.
class WindowCloser : public LControl {
 public:
  using LControl::LControl;
  enum Hook { kDraw, kPress, kKey, kWheel, kMove, kFocus };
  Hook hook = kDraw;
  HWND window = nullptr;
  RCPtr<LRenderer> drawnWith;  // the renderer of the last draw
  PXRESULT DrawContent(LRenderer& r) override {
    drawnWith = RCPtr<LRenderer>(&r);
    return CloseOn(kDraw);
  }
  void OnLeftDown(const RCPtr<LMouseButtonParam>&) override { CloseOn(kPress); }
  PXRESULT OnKey(const RCPtr<LKeyParam>&) override { return CloseOn(kKey); }
  PXRESULT OnWheel(const RCPtr<LMouseWheelParam>&) override { return CloseOn(kWheel); }
  void OnMouseMoveHook(const RCPtr<LPointWithModifiersParam>&) override { CloseOn(kMove); }
  PXRESULT MoveFocus(std::int32_t direction) override {
    if (hook == kFocus && IsWindow(window)) return CloseOn(kFocus);
    return LControl::MoveFocus(direction);
  }

 private:
  PXRESULT CloseOn(Hook at) {
    if (at == hook && IsWindow(window)) SendMessageW(window, WM_CLOSE, 0, 0);
    return S_OK;
  }
};

// The window goes while its handler still runs: the handler touches nothing
// of it on the way out (the sanitizer sees any use of the freed object),
// and a frame that was drawing is still finished by its renderer.
TEST_F(OSWindowTest, AControlClosingItsWindowFromAHandlerLeavesNothingOfItTouched) {
  const struct {
    const char* name;
    WindowCloser::Hook hook;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  } cases[] = {
      {"its draw", WindowCloser::kDraw, WM_PAINT, 0, 0},
      {"a press", WindowCloser::kPress, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(30, 30)},
      {"a double click", WindowCloser::kPress, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(30, 30)},
      {"a typed character", WindowCloser::kKey, WM_CHAR, 'a', 0},
      {"a wheel step", WindowCloser::kWheel, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), MAKELPARAM(40, 50)},
      {"a move", WindowCloser::kMove, WM_MOUSEMOVE, 0, MAKELPARAM(30, 31)},
      // The window has no focus control and the keyboard is elsewhere: the
      // press gives it the keyboard, and the controls hear of it first.
      {"a press giving it the keyboard", WindowCloser::kFocus, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(30, 30)},
  };
  for (const auto& c : cases) {
    second = NewWindow(&second);
    ASSERT_NE(second, nullptr);
    const HWND w = second->GetHandle();
    RCPtr<WindowCloser> closer(new WindowCloser(nullptr, u"content"));
    closer->ApplyDescriptor(Descriptor());
    closer->Initialize();
    second->GetRootWindow()->SetContentControl(RCPtr<LControl>(closer.Get()));
    if (c.hook == WindowCloser::kFocus) {
      Win32Headless::Focus(Handle(), true);
    } else {
      second->GetRootWindow()->SetFocusControl(RCPtr<LControl>(closer.Get()));
      Win32Headless::Focus(w, true);
    }
    Pump();  // the first frame, drawn with no hook armed
    closer->window = w;
    closer->hook = c.hook;
    if (c.message == WM_PAINT) {
      InvalidateRect(w, nullptr, FALSE);
      UpdateWindow(w);
    } else {
      SendMessageW(w, c.message, c.wParam, c.lParam);
    }
    EXPECT_FALSE(IsWindow(w)) << c.name;
    EXPECT_EQ(second, nullptr) << c.name;
    if (c.hook == WindowCloser::kDraw) {
      ASSERT_NE(closer->drawnWith, nullptr) << c.name;
      EXPECT_EQ(closer->drawnWith->GetContextDepth(), 0u) << c.name << ": the frame was ended";
    }
    if (second != nullptr) second->DestroyWindow();
    Win32Headless::Focus(Handle(), true);
    Pump();
  }
  EXPECT_EQ(app->GetRootWindowCount(), 1u);
}

TEST_F(OSWindowTest, APressTakesTheCaptureAndAReleaseElsewhereFreesItAfterItIsDispatched) {
  Win32Headless::Press(Handle(), 50, 50);
  Pump();
  EXPECT_EQ(GetCapture(), Handle());
  Win32Headless::Release(Handle(), 60, 50);
  Pump();
  EXPECT_EQ(GetCapture(), Handle());  // a release inside keeps it
  EXPECT_EQ(probe->buttons, (std::vector<std::string>{"down captured", "up captured"}));
  probe->buttons.clear();

  // Pressed again and released far outside the window, over no window of ours.
  SendMessageW(Handle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(50, 50));
  SendMessageW(Handle(), WM_LBUTTONUP, 0, MAKELPARAM(static_cast<WORD>(-3000), static_cast<WORD>(-3000)));
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_EQ(probe->buttons, (std::vector<std::string>{"down captured", "up captured"}));

  // The capture going to another window resets the press count: the next
  // press takes the capture again.
  SendMessageW(Handle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(50, 50));
  EXPECT_EQ(GetCapture(), Handle());
  second = NewWindow(&second);
  ASSERT_NE(second, nullptr);
  SetCapture(second->GetHandle());
  ReleaseCapture();
  SendMessageW(Handle(), WM_LBUTTONUP, 0, MAKELPARAM(50, 50));
  SendMessageW(Handle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(50, 50));
  EXPECT_EQ(GetCapture(), Handle());
  SendMessageW(Handle(), WM_LBUTTONUP, 0, MAKELPARAM(50, 50));
  ReleaseCapture();
}

// Records whether the window was enabled at each idle pass.
class EnabledProbe : public LNotificationClient {
 public:
  explicit EnabledProbe(HWND window) : m_window(window) {}
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) override {
    enabled.push_back(IsWindowEnabled(m_window) != FALSE);
    return S_OK;
  }
  std::vector<bool> enabled;

 private:
  HWND m_window;
};

TEST_F(OSWindowTest, AModalLoopDisablesItsParentAndEndsWithTheResultOfTheCloseRequest) {
  second = NewWindow(&second, true, Handle());
  ASSERT_NE(second, nullptr);
  RCPtr<EnabledProbe> idle(new EnabledProbe(Handle()));
  idle->Subscribe(GetApplicationNotificationCenter(), u"NID_IDLE");
  second->GetRootWindow()->RequestClose(7);
  EXPECT_EQ(second->RunModalLoop(), 7);
  EXPECT_EQ(second, nullptr);  // the window is gone, its object deleted
  ASSERT_FALSE(idle->enabled.empty());
  EXPECT_FALSE(idle->enabled.front());
  EXPECT_TRUE(IsWindowEnabled(Handle()));
  idle->UnsubscribeAll();

  // A quit inside: -1, and the quit stays for the outer loop.
  second = NewWindow(&second, true, Handle());
  ASSERT_NE(second, nullptr);
  PostQuitMessage(3);
  EXPECT_EQ(second->RunModalLoop(), -1);
  EXPECT_EQ(second, nullptr);
  MSG msg{};
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 3u);
  EXPECT_TRUE(IsWindowEnabled(Handle()));

  // A WM_CLOSE inside (any program may send one): the window goes with its
  // object, the loop ends with -1 and the parent is enabled again.
  second = NewWindow(&second, true, Handle());
  ASSERT_NE(second, nullptr);
  const HWND modal = second->GetHandle();
  PostMessageW(modal, WM_CLOSE, 0, 0);
  EXPECT_EQ(second->RunModalLoop(), -1);
  EXPECT_FALSE(IsWindow(modal));
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(IsWindowEnabled(Handle()));
}

// Notes the focus move under way at each idle pass.
class FocusMoveProbe : public LNotificationClient {
 public:
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) override {
    moves.push_back(LControl::CurrentFocusMove());
    return S_OK;
  }
  std::vector<std::uint64_t> moves;
};

// A modal loop run from inside a focus move (a dialog that a receiver of a
// text's validation runs) has moves of its own: none is under way in it, and
// the outer one is given back when it ends.
TEST_F(OSWindowTest, AModalLoopRunFromInsideAFocusMoveHasMovesOfItsOwn) {
  second = NewWindow(&second, true, Handle());
  ASSERT_NE(second, nullptr);
  RCPtr<FocusMoveProbe> idle(new FocusMoveProbe);
  idle->Subscribe(GetApplicationNotificationCenter(), u"NID_IDLE");
  {
    const LControl::FocusMoveScope outer;
    const std::uint64_t move = LControl::CurrentFocusMove();
    ASSERT_NE(move, 0u);
    second->GetRootWindow()->RequestClose(7);
    EXPECT_EQ(second->RunModalLoop(), 7);
    EXPECT_EQ(LControl::CurrentFocusMove(), move);
  }
  ASSERT_FALSE(idle->moves.empty());
  for (const std::uint64_t inside : idle->moves) EXPECT_EQ(inside, 0u);
  idle->UnsubscribeAll();
}

// However a modal loop ends, its parent is active again with the keyboard:
// also when the window was destroyed in the loop while the parent was still
// disabled.
TEST_F(OSWindowTest, TheParentIsActiveWithTheKeyboardAfterTheModalLoopEndsEitherWay) {
  struct Case {
    const char* name;
    void (*end)(OSWindow* modal);
    std::int32_t result;
  };
  const Case cases[] = {
      {"a close request", [](OSWindow* modal) { modal->GetRootWindow()->RequestClose(7); }, 7},
      {"its close box", [](OSWindow* modal) { Win32Headless::CloseBox(modal->GetHandle()); }, 0},
      {"a WM_CLOSE", [](OSWindow* modal) { PostMessageW(modal->GetHandle(), WM_CLOSE, 0, 0); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    second = NewWindow(&second, true, Handle());
    ASSERT_NE(second, nullptr);
    SetActiveWindow(second->GetHandle());
    ASSERT_EQ(GetActiveWindow(), second->GetHandle());
    c.end(second);
    EXPECT_EQ(second->RunModalLoop(), c.result);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(IsWindowEnabled(Handle()));
    EXPECT_EQ(GetActiveWindow(), Handle());
    EXPECT_EQ(GetFocus(), Handle());
    Win32Headless::Type(Handle(), 'a', "a");
    Pump();
    EXPECT_FALSE(Keys(*probe).empty()) << "a key reaches the main window's content";
  }
}

// A plain window of another class whose handler of WM_USER throws.
LRESULT ThrowingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER) throw std::runtime_error("another window's handler failed");
  return DefWindowProcW(window, message, wParam, lParam);
}

// A hidden window of that class.
HWND MakeThrower() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = &ThrowingProc;
  wc.lpszClassName = u"OSWindowTestThrower";
  RegisterClassW(&wc);  // once per process; a second time is refused and harmless
  return CreateWindowExW(0, wc.lpszClassName, u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

[[gnu::noinline]] void ThrowInsideTheModalLoop(OSWindow* modal, HWND thrower) {
  PostMessageW(thrower, WM_USER, 0, 0);
  EXPECT_THROW(modal->RunModalLoop(), std::runtime_error);
}

// Ends the window (its object deletes itself) from a frame whose zeroed
// region covers the stack where the frames of the calls before it were,
// destroying it when ending it left it up: says whether the object's end
// wrote into the region, and whether ending it was enough.
[[gnu::noinline]] bool EndWritesIntoTheStack(OSWindow** window, bool* ended) {
  volatile unsigned char region[1 << 16];
  for (volatile unsigned char& byte : region) byte = 0;
  (*window)->EndModal(0);
  *ended = *window == nullptr;
  if (*window != nullptr) (*window)->DestroyWindow();
  for (const volatile unsigned char& byte : region) {
    if (byte != 0) return true;
  }
  return false;
}

// An exception out of a handler inside the modal loop (the framework's main
// loop catches it and shuts down): the parent is enabled, the window is no
// longer modal, so that its end destroys it, and that end writes nothing
// where the loop's stack frames were.
TEST_F(OSWindowTest, AHandlerThrowingInsideTheModalLoopLeavesTheParentEnabledAndNoFrameLinked) {
  const HWND thrower = MakeThrower();
  ASSERT_NE(thrower, nullptr);
  second = NewWindow(&second, true, Handle());
  ASSERT_NE(second, nullptr);
  ThrowInsideTheModalLoop(second, thrower);
  EXPECT_TRUE(IsWindowEnabled(Handle()));
  ASSERT_NE(second, nullptr);
  bool ended = false;
  EXPECT_FALSE(EndWritesIntoTheStack(&second, &ended));
  EXPECT_TRUE(ended) << "the window's end left it up as a modal window";
  EXPECT_EQ(second, nullptr);
  DestroyWindow(thrower);
}

// A dialog whose loop ended before it was ever shown left its parent active
// all along, and the parent lost the keyboard when the loop disabled it: it
// has it back, however the loop ended.
TEST_F(OSWindowTest, AParentThatKeptTheActivationThroughTheLoopHasTheKeyboardBack) {
  const HWND thrower = MakeThrower();
  ASSERT_NE(thrower, nullptr);
  const struct {
    const char* name;
    UINT message;  // posted before the loop: ends it before its first idle pass
  } rows[] = {{"a WM_CLOSE", WM_CLOSE}, {"a handler throws", WM_USER}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetActiveWindow(Handle());
    ASSERT_EQ(GetFocus(), Handle());
    second = new OSWindow;
    second->SetOwnerReference(&second);
    ASSERT_TRUE(second->CreateEx(0, nullptr, u"Test", WS_POPUP, 10, 20, 200, 100, Handle(), nullptr));
    second->CreateRootWindow(kRendererGdiPlus);
    PostMessageW(row.message == WM_CLOSE ? second->GetHandle() : thrower, row.message, 0, 0);
    try {
      second->RunModalLoop();
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(IsWindowEnabled(Handle()));
    EXPECT_EQ(GetActiveWindow(), Handle());
    EXPECT_EQ(GetFocus(), Handle());
    if (second != nullptr) second->DestroyWindow();
  }
  DestroyWindow(thrower);
}

TEST_F(OSWindowTest, OnlyTheMainWindowSavesItsPlacement) {
  const std::string folder = ::testing::TempDir() + "/oswindow-placement";
  std::remove((folder + ".hive").c_str());
  setenv("PX_USER_HIVE", (folder + ".hive").c_str(), 1);
  {
    CWinApp mfc(u"OSWindowTest");
    ASSERT_TRUE(AfxWinInit(nullptr, nullptr, nullptr, 0));
    mfc.SetRegistryKey(u"Test Company");
    OSWindow::SetApplicationClassName(u"{TEST}_ControlPanel");
    LPBYTE data = nullptr;
    UINT bytes = 0;
    second = NewWindow(&second);
    ASSERT_NE(second, nullptr);
    second->DestroyWindow();
    EXPECT_FALSE(mfc.GetProfileBinary(u"{TEST}_ControlPanel", u"WP", &data, &bytes));
    main->DestroyWindow();
    EXPECT_EQ(main, nullptr);
    ASSERT_TRUE(mfc.GetProfileBinary(u"{TEST}_ControlPanel", u"WP", &data, &bytes));
    EXPECT_EQ(bytes, 44u);
    delete[] data;
    OSWindow::SetApplicationClassName(u"");
    AfxWinTerm();
  }
  unsetenv("PX_USER_HIVE");
  std::remove((folder + ".hive").c_str());
}

}  // namespace
}  // namespace PX
