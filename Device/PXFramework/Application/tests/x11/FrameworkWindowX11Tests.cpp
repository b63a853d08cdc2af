// A framework window on a real display (Xvfb in the test command): the
// native window with the GDI+ renderer and a small tree, shown through the
// X11 backend; a user clicks and drags through XTest and the screen shows
// what the tree drew and what it changed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Application/OSWindow.h"
#include "Application/Testing/TestFrameworkApp.h"
#include "Application/Testing/TestTree.h"
#include "Clock.h"
#include "GdiPlusFlat.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "Win32X11.h"
#include "WindowBackend.h"
#include "Windows.h"
#include "XDriver.h"

namespace PX {
namespace {

constexpr auto kDeadline = std::chrono::seconds(10);
constexpr char16_t kClass[] = u"FrameworkWindowTest";

// A control that logs its presses, releases and moves, and on each release
// moves itself 100 pixels to the right.
class Mover : public LControl {
 public:
  using LControl::LControl;
  void OnLeftDown(const RCPtr<LMouseButtonParam>& p) override { log.push_back("down " + Text({p->x, p->y})); }
  void OnLeftUp(const RCPtr<LMouseButtonParam>& p) override {
    log.push_back("up " + Text({p->x, p->y}));
    LayoutPositionSpec position;
    LayoutSizeSpec size;
    GetLayout()->GetAxis(0, position, size);
    position.Abs += 100;
    SetAxisLayout(0, position, size);
  }
  void OnMouseMoveHook(const RCPtr<LPointWithModifiersParam>&) override { ++moves; }
  static std::string Text(const PointT<LONG>& p) { return std::to_string(p.x) + "," + std::to_string(p.y); }
  std::vector<std::string> log;
  int moves = 0;
};

class FrameworkWindowX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == 0) {
      const char* required = std::getenv("TESSARO_X11_REQUIRED");
      if (required != nullptr && required[0] == '1') FAIL() << "no X display, but the test command started one";
      GTEST_SKIP() << "no X display (the test command starts Xvfb)";
    }
    ASSERT_TRUE(XDriver::Available());
    Clock::UseRealTime();
    Win32Window::ResetForTests();
    ASSERT_TRUE(Win32X11::Open());
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&m_gdiplus, &input, nullptr), Ok);
    LGDIRenderer::Register();
    driver = std::make_unique<XDriver::Driver>();
    app = RCPtr<TestFrameworkApp>(new TestFrameworkApp(RCPtr<LControlFactory>(new LControlFactory(u"Test"))));
    app->SetDefaultFontForTest(LFont::Create(u"DejaVu Sans", 9.0f, 0));
    OSWindow::SetApplicationClassName(kClass);
    window = new OSWindow;
    window->SetOwnerReference(&window);
    ASSERT_TRUE(window->CreateEx(0, kClass, u"Framework", WS_POPUP, 120, 80, 320, 200, nullptr, nullptr));
    ASSERT_EQ(window->CreateRootWindow(kRendererGdiPlus), S_OK);
    RCPtr<LControl> content = MakeControl(nullptr, u"content", nullptr, FlatLookList(0xFF204060));
    mover = RCPtr<Mover>(new Mover(content, u"mover"));
    RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Test.Mover", u"mover", nullptr));
    RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
    PlaceAt(20, 40, 60, 40)(*layout);
    descriptor->SetLayoutDescriptor(layout);
    RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(u"mover"));
    skin->LookList = FlatLookList(0xFFE02020);
    descriptor->SetSkin(skin);
    mover->ApplyDescriptor(descriptor);
    mover->Initialize();
    mover->OnLayout();
    window->GetRootWindow()->SetContentControl(content);
    window->Show(true);
    xid = Win32X11::XWindowOf(window->GetHandle());
    ASSERT_NE(xid, 0u);
    ASSERT_TRUE(Pump([&] { return driver->HasFocus(xid); }));
  }

  void TearDown() override {
    if (!driver) return;
    if (window != nullptr) window->DestroyWindow();
    mover = nullptr;
    app = nullptr;
    OSWindow::SetApplicationClassName(u"");
    driver.reset();
    Win32Window::ResetForTests();
    Win32X11::Close();
    GdiplusShutdown(m_gdiplus);
  }

  // Pumps the window's messages with the application's idle passes.
  bool Pump(const std::function<bool()>& done) {
    return XDriver::PumpUntil(
        [&] {
          while (app->ProcessNotifications(true)) {
          }
          return done();
        },
        kDeadline);
  }

  // The screen's pixel at a client point, as 0xRRGGBB.
  std::uint32_t ScreenAt(int x, int y) { return driver->Screenshot(xid).At(x, y) & 0xFFFFFF; }

  POINT Screen(int x, int y) {
    const POINT origin = driver->Origin(xid);
    return {origin.x + x, origin.y + y};
  }

  std::unique_ptr<XDriver::Driver> driver;
  RCPtr<TestFrameworkApp> app;
  OSWindow* window = nullptr;
  RCPtr<Mover> mover;
  unsigned long xid = 0;

 private:
  ULONG_PTR m_gdiplus = 0;
};

TEST_F(FrameworkWindowX11, TheTreeIsOnScreenAndAClickMovesTheControlThere) {
  EXPECT_EQ(driver->FindByClass("FrameworkWindowTest", kDeadline), xid);
  ASSERT_TRUE(Pump([&] { return ScreenAt(50, 60) == 0xE02020 && ScreenAt(200, 60) == 0x204060; }))
      << std::hex << ScreenAt(50, 60) << " " << ScreenAt(200, 60);
  const POINT at = Screen(50, 60);
  driver->MoveTo(at.x, at.y);
  driver->Click();
  ASSERT_TRUE(Pump([&] { return mover->log.size() == 2; }));
  EXPECT_EQ(mover->log, (std::vector<std::string>{"down 30,20", "up 30,20"}));
  // Moved 100 pixels right, on the screen too.
  EXPECT_TRUE(Pump([&] { return ScreenAt(150, 60) == 0xE02020 && ScreenAt(50, 60) == 0x204060; }))
      << std::hex << ScreenAt(150, 60) << " " << ScreenAt(50, 60);
}

TEST_F(FrameworkWindowX11, ADragKeepsReachingTheControlWhileThePointerLeavesIt) {
  ASSERT_TRUE(Pump([&] { return ScreenAt(50, 60) == 0xE02020; }));
  driver->Drag(Screen(50, 60), Screen(300, 190), 6);
  ASSERT_TRUE(Pump([&] { return mover->log.size() == 2; }));
  EXPECT_EQ(mover->log[0], "down 30,20");
  EXPECT_EQ(mover->log[1], "up 280,150");  // still the control's, in its coordinates
  EXPECT_GT(mover->moves, 0);
}

}  // namespace
}  // namespace PX
