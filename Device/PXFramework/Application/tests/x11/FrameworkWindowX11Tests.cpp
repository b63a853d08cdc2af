// A framework window on a real display (Xvfb in the test command): the
// native window with the GDI+ renderer and a small tree, shown through the
// X11 backend; a user clicks and drags through XTest and the screen shows
// what the tree drew and what it changed. The second window holds standard
// controls built from a test skin; what the user did to one control is
// compared on screen with a twin of it that the test set to the expected
// state, both drawn in the same run.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Application/OSWindow.h"
#include "Application/Testing/TestFrameworkApp.h"
#include "Application/Testing/TestTree.h"
#include "Clock.h"
#include "Controls/Button.h"
#include "Controls/ComboBox.h"
#include "Controls/FrameworkControlClasses.h"
#include "Controls/Knob.h"
#include "Controls/LevelMeter.h"
#include "Controls/MainMenu.h"
#include "Controls/MultiColumnListBox.h"
#include "Controls/ProgressBar.h"
#include "Controls/NumericUpDown.h"
#include "Controls/PopupMenu.h"
#include "Controls/Slider.h"
#include "Controls/Splitters.h"
#include "Controls/TabControl.h"
#include "Controls/TextBox.h"
#include "ObjectBase/WrapperStringable.h"
#include "GdiPlusFlat.h"
#include "LibLoaderApi.h"
#include "SkinTestSupport.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "Win32X11.h"
#include "WindowBackend.h"
#include "Windows.h"
#include "XDriver.h"

namespace PX {
namespace {

// Upper bound of a single wait, not a delay: a wait ends as soon as its condition holds, so the
// full ten seconds are spent when a condition never comes true.
constexpr auto kDeadline = std::chrono::seconds(10);
// The window is created with this class name, and the first test looks it up on the display by the
// same text written out as a literal, so the two have to change together.
constexpr char16_t kClass[] = u"FrameworkWindowTest";

// A control that logs its presses, releases and moves, and on each release
// moves itself 100 pixels to the right.
class Mover : public LControl {
 public:
  using LControl::LControl;
  // The coordinates are the control's own, not the window's: with the control at (20, 40), a press
  // at client (50, 60) is logged as "down 30,20".
  void OnLeftDown(const RCPtr<LMouseButtonParam>& p) override { log.push_back("down " + Text({p->x, p->y})); }
  // Logs before it moves, so the entry holds the coordinates of the old place. The horizontal axis
  // is read as a pair, its offset raised by 100 and both parts written back, which keeps the
  // width. From x = 20 the control goes to x = 120 and then covers 120 to 180.
  void OnLeftUp(const RCPtr<LMouseButtonParam>& p) override {
    log.push_back("up " + Text({p->x, p->y}));
    LayoutPositionSpec position;
    LayoutSizeSpec size;
    GetLayout()->GetAxis(0, position, size);
    position.Abs += 100;
    SetAxisLayout(0, position, size);
  }
  // Counts without noting positions, because how many motion events a drag produces depends on the
  // display and on timing.
  void OnMouseMoveHook(const RCPtr<LPointWithModifiersParam>&) override { ++moves; }
  static std::string Text(const PointT<LONG>& p) { return std::to_string(p.x) + "," + std::to_string(p.y); }
  std::vector<std::string> log;
  int moves = 0;
};

// A control with a context menu that records the items chosen from it.
class MenuOwner : public LControl {
 public:
  using LControl::LControl;
  // Sees the notifications sent to this control and picks out menu choices by the type of their
  // parameter, so others pass unrecorded. An entry is the ID and the item's index, as in
  // "NID_SECOND 1". The index counts within the menu that holds the item, which is how the tests
  // tell a submenu's item from one of the top menu.
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) override {
    if (const auto* param = dynamic_cast<const LMenuActivationParam*>(notification->GetParameter().Get())) {
      std::string id;
      // Cutting each UTF-16 unit to a char is enough because the IDs used here are plain ASCII.
      for (const char16_t* c = notification->GetID(); *c != 0; ++c) id += static_cast<char>(*c);
      chosen.push_back(id + " " + std::to_string(param->index));
    }
    // Recording is a side effect; the base class still handles each notification, menu choices
    // included.
    return LControl::ReceiveNotification(source, notification);
  }
  std::vector<std::string> chosen;
};

// The test application on the real clock, as the controls' delays run for
// a user: one clock for the whole program (what a control remembers across
// windows, like the last tooltip's hide, stays in step), far from 0.
class RealTimeApp : public TestFrameworkApp {
 public:
  using TestFrameworkApp::TestFrameworkApp;
  // Seconds here and milliseconds below come from the same Now, so a delay measured through one
  // agrees with the other.
  double GetTime() override { return Now(); }
  std::uint32_t GetTimeMilliseconds() override { return static_cast<std::uint32_t>(Now() * 1000.0); }
  // The start is fixed by the first call, in whichever test that happens, and is shared by the
  // later ones; that first call gives about 1000.0. It is static so that a fixture can read the
  // clock without an application, as SetUp does for setUpTime before one exists.
  static double Now() {
    static const auto start = std::chrono::steady_clock::now();
    return 1000.0 + std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

// A framework window of its own class on the display, with the tree that
// BuildTree gives it, and a user at the display.
class FrameworkWindowX11Base : public ::testing::Test {
 protected:
  // The order matters. The real clock and the X11 backend come before the window, GDI+ before
  // anything that draws, and the filled factory before the application that takes it. The tree is
  // built before the window is shown, so the first picture on screen already has it. The wait for
  // the focus at the end lets a test type at once without losing keys.
  void SetUp() override {
    XDRIVER_REQUIRE_DISPLAY();
    ASSERT_TRUE(XDriver::Available());
    Clock::UseRealTime();
    Win32Window::ResetForTests();
    ASSERT_TRUE(Win32X11::Open());
    GdiplusStartupInput input;
    // GDI+ has to be started before its objects are used. The token is kept because
    // GdiplusShutdown needs the same one at the end of TearDown.
    ASSERT_EQ(GdiplusStartup(&m_gdiplus, &input, nullptr), Ok);
    LGDIRenderer::Register();
    // Taken before this test's window exists, so whatever an earlier window did on this clock lies
    // before it. The tooltip test counts its waiting time from here.
    setUpTime = RealTimeApp::Now();
    // Made after the display is known to be there; TearDown takes a null driver as the sign that
    // SetUp did not get this far.
    driver = std::make_unique<XDriver::Driver>();
    factory = RCPtr<LControlFactory>(new LControlFactory(u"Test"));
    // The derived fixture registers its control classes and loads its skin here, before the
    // application gets the factory and before BuildTree asks for controls from it.
    PrepareFactory(*factory);
    app = RCPtr<TestFrameworkApp>(new RealTimeApp(factory));
    app->SetDefaultFontForTest(LFont::Create(u"DejaVu Sans", 9.0f, 0));
    OSWindow::SetApplicationClassName(kClass);
    window = new OSWindow;
    // The window is told where this pointer lives, and TearDown's null test counts on the pointer
    // being cleared if the window goes away during a test.
    window->SetOwnerReference(&window);
    // A popup style without a border has no frame, so the client area is the full m_width by
    // m_height. Its corner is away from the screen's corner, so client and screen coordinates
    // differ and a test that mixed them up would miss its target.
    ASSERT_TRUE(window->CreateEx(0, kClass, u"Framework", WS_POPUP, 120, 80, m_width, m_height, nullptr, nullptr));
    ASSERT_EQ(window->CreateRootWindow(kRendererGdiPlus), S_OK);
    BuildTree(*window->GetRootWindow());
    window->Show(true);
    xid = Win32X11::XWindowOf(window->GetHandle());
    ASSERT_NE(xid, 0u);
    // Key events go to the window that has the focus, and the window manager or server may grant
    // it some time after Show, so the tests begin once it has arrived.
    ASSERT_TRUE(Pump([&] { return driver->HasFocus(xid); }));
  }

  // Undoes SetUp from the inside out: the window while the application still runs, then the
  // fixture's own references to controls, then the application and the factory. GDI+ is shut down
  // last, when the objects that may use it have been let go.
  void TearDown() override {
    if (!driver) return;
    if (window != nullptr) window->DestroyWindow();
    // Has to come before the application is dropped, since a control that a fixture still holds
    // would otherwise outlive it.
    ReleaseTree();
    app = nullptr;
    factory = nullptr;
    // The class name is a static setting, so it would carry over into the next test's window.
    OSWindow::SetApplicationClassName(u"");
    driver.reset();
    Win32Window::ResetForTests();
    Win32X11::Close();
    GdiplusShutdown(m_gdiplus);
  }

  // Optional hook, run before the application and the window exist; an override can reach the
  // factory it is given but not app or window, which are still null.
  virtual void PrepareFactory(LControlFactory&) {}
  // Run after the root window is created and before it is shown. An override has to give the root
  // its content control; app, factory and window are ready for use by then.
  virtual void BuildTree(LRootWindow& root) = 0;
  // Run after the window is destroyed. An override drops every control reference the fixture keeps
  // as a member.
  virtual void ReleaseTree() {}

  // Pumps the window's messages with the application's idle passes.
  bool Pump(const std::function<bool()>& done) {
    // Returns whether done came true before the deadline. The condition is called again on each
    // pass, so it should be cheap or meant to repeat; the meter test uses that to feed its signal
    // from inside the condition.
    return XDriver::PumpUntil(
        [&] {
          // Runs the idle work until the call reports false, so that done looks at a tree whose
          // queued notifications have been handled instead of one halfway through them.
          while (app->ProcessNotifications(true)) {
          }
          return done();
        },
        kDeadline);
  }

  // The screen's pixel at a client point, as 0xRRGGBB.
  std::uint32_t ScreenAt(int x, int y) { return driver->Screenshot(xid).At(x, y) & 0xFFFFFF; }

  // Client to screen coordinates, which the pointer calls take. The origin is asked for each time,
  // so a window that was moved is still hit.
  POINT Screen(int x, int y) {
    const POINT origin = driver->Origin(xid);
    return {origin.x + x, origin.y + y};
  }

  std::unique_ptr<XDriver::Driver> driver;
  RCPtr<LControlFactory> factory;
  RCPtr<TestFrameworkApp> app;
  OSWindow* window = nullptr;
  // The X11 window behind the native one, used for screenshots, the origin and the focus; 0 until
  // SetUp has shown the window.
  unsigned long xid = 0;
  double setUpTime = 0;  // s, on the application's clock
  // SetUp reads both sizes when it creates the window, so a derived fixture that needs other ones
  // sets them in its constructor.
  int m_width = 320;
  int m_height = 200;

 private:
  ULONG_PTR m_gdiplus = 0;
};

class FrameworkWindowX11 : public FrameworkWindowX11Base {
 protected:
  // The mover is assembled by hand because its class is not registered with this fixture's
  // factory. Layout and skin go into the descriptor first, ApplyDescriptor hands them over, and
  // then Initialize and OnLayout make the control ready. It covers 20 to 80 by 40 to 80, so client
  // (50, 60) is its middle and (200, 60) is bare background.
  void BuildTree(LRootWindow& root) override {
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
    root.SetContentControl(content);
  }
  // Run after the window is gone; the member is the fixture's own reference and would keep the
  // control alive past the application.
  void ReleaseTree() override { mover = nullptr; }

  RCPtr<Mover> mover;
};

// Follows one click both ways: from the display into the control's handlers, and from the
// control's new layout back to the pixels.
TEST_F(FrameworkWindowX11, TheTreeIsOnScreenAndAClickMovesTheControlThere) {
  EXPECT_EQ(driver->FindByClass("FrameworkWindowTest", kDeadline), xid);
  // Both points are awaited together, as the first paint may reach the screen some time after the
  // window has the focus.
  ASSERT_TRUE(Pump([&] { return ScreenAt(50, 60) == 0xE02020 && ScreenAt(200, 60) == 0x204060; }))
      << std::hex << ScreenAt(50, 60) << " " << ScreenAt(200, 60);
  const POINT at = Screen(50, 60);
  driver->MoveTo(at.x, at.y);
  driver->Click();
  // Two entries mean the release has been handled as well, and with it the move that OnLeftUp
  // makes. Waiting for one would let the test run on between press and release.
  ASSERT_TRUE(Pump([&] { return mover->log.size() == 2; }));
  EXPECT_EQ(mover->log, (std::vector<std::string>{"down 30,20", "up 30,20"}));
  // Moved 100 pixels right, on the screen too.
  EXPECT_TRUE(Pump([&] { return ScreenAt(150, 60) == 0xE02020 && ScreenAt(50, 60) == 0x204060; }))
      << std::hex << ScreenAt(150, 60) << " " << ScreenAt(50, 60);
}

// The drag ends at client (300, 190), outside the control but inside the 320 x 200 window. The
// release still goes to the control that took the press, so the tree has to keep sending it the
// pointer while the button is down.
TEST_F(FrameworkWindowX11, ADragKeepsReachingTheControlWhileThePointerLeavesIt) {
  ASSERT_TRUE(Pump([&] { return ScreenAt(50, 60) == 0xE02020; }));
  driver->Drag(Screen(50, 60), Screen(300, 190), 6);
  ASSERT_TRUE(Pump([&] { return mover->log.size() == 2; }));
  EXPECT_EQ(mover->log[0], "down 30,20");
  // With the control at (20, 40), client (300, 190) becomes 300 - 20 = 280 and 190 - 40 = 150. It
  // moves itself after logging this.
  EXPECT_EQ(mover->log[1], "up 280,150");  // still the control's, in its coordinates
  // No exact count: the display may merge the steps of the drag into fewer motion events.
  EXPECT_GT(mover->moves, 0);
}


// ---- Standard controls ----

// The test skin: flat colours, no artwork. Every control the user works has
// a twin ("...Twin") that the test sets to the state the user's actions
// should give.
constexpr char kControlSkin[] = R"(<?xml version="1.0" encoding="utf-8"?>
<Test_Skin_Definitions>
  <Application Name="Test">
    <Colorizers>
      <Colorizer Name="back" ColorType="SolidFill" Color="0xFF204060"/>
      <Colorizer Name="track" ColorType="SolidFill" Color="0xFF606870"/>
      <Colorizer Name="thumb" ColorType="SolidFill" Color="0xFFE02020"/>
      <Colorizer Name="face" ColorType="SolidFill" Color="0xFF303840"/>
      <Colorizer Name="lit" ColorType="SolidFill" Color="0xFF3070C0"/>
      <Colorizer Name="edge" ColorType="SolidFill" Color="0xFF808890"/>
      <Colorizer Name="ink" ColorType="SolidFill" Color="0xFFF0F0F0"/>
      <Colorizer Name="k0" ColorType="SolidFill" Color="0xFF101010"/>
      <Colorizer Name="k1" ColorType="SolidFill" Color="0xFF808000"/>
      <Colorizer Name="k2" ColorType="SolidFill" Color="0xFFF0F000"/>
      <Colorizer Name="pageOne" ColorType="SolidFill" Color="0xFF20A040"/>
      <Colorizer Name="pageTwo" ColorType="SolidFill" Color="0xFFA04020"/>
      <Colorizer Name="tip" ColorType="SolidFill" Color="0xFFFFE080"/>
      <Colorizer Name="tipInk" ColorType="SolidFill" Color="0xFF000000"/>
    </Colorizers>
    <Parts>
      <Part Name="back" Width="4" Height="4" ResizeType="Stretch" ColorizerName="back"/>
      <Part Name="track" Width="4" Height="4" ResizeType="Stretch" ColorizerName="track"/>
      <Part Name="thumb" Width="4" Height="4" ResizeType="Stretch" ColorizerName="thumb"/>
      <Part Name="face" Width="4" Height="4" ResizeType="Stretch" ColorizerName="face"/>
      <Part Name="lit" Width="4" Height="4" ResizeType="Stretch" ColorizerName="lit"/>
      <Part Name="edge" Width="4" Height="4" ResizeType="Stretch" ColorizerName="edge"/>
      <Part Name="ink" Width="1" Height="1" ResizeType="Stretch" ColorizerName="ink"/>
      <Part Name="k0" Width="4" Height="4" ResizeType="Stretch" ColorizerName="k0"/>
      <Part Name="k1" Width="4" Height="4" ResizeType="Stretch" ColorizerName="k1"/>
      <Part Name="k2" Width="4" Height="4" ResizeType="Stretch" ColorizerName="k2"/>
      <Part Name="pageOne" Width="4" Height="4" ResizeType="Stretch" ColorizerName="pageOne"/>
      <Part Name="pageTwo" Width="4" Height="4" ResizeType="Stretch" ColorizerName="pageTwo"/>
      <Part Name="tip" Width="4" Height="4" ResizeType="Stretch" ColorizerName="tip"/>
      <Part Name="tipInk" Width="1" Height="1" ResizeType="Stretch" ColorizerName="tipInk"/>
    </Parts>
    <Looks>
      <Look Name="back"><ClientPart Name="back" OffsetLeft="0" OffsetTop="0" OffsetRight="0" OffsetBottom="0"/></Look>
      <Look Name="track"><ClientPart Name="track" OffsetLeft="0" OffsetTop="6" OffsetRight="0" OffsetBottom="-6"/></Look>
      <Look Name="thumb"><ClientPart Name="thumb" OffsetLeft="0" OffsetTop="0" OffsetRight="0" OffsetBottom="0"/></Look>
      <Look Name="bar"><ClientPart Name="edge" OffsetLeft="0" OffsetTop="0" OffsetRight="0" OffsetBottom="0"/></Look>
      <Look Name="row">
        <ClientPart Name="face" OffsetLeft="0" OffsetTop="0" OffsetRight="0" OffsetBottom="0"/>
        <TextProperties TextLeftRel="0" TextLeftAbs="2" TextRightRel="1" TextRightAbs="-2" TextHAlign="0"
                        TextTopRel="0" TextTopAbs="0" TextBottomRel="1" TextBottomAbs="0" TextVAlign="0.5"
                        TextForegroundPart="ink"/>
      </Look>
      <Look Name="rowLit">
        <ClientPart Name="lit" OffsetLeft="0" OffsetTop="0" OffsetRight="0" OffsetBottom="0"/>
        <TextProperties TextLeftRel="0" TextLeftAbs="2" TextRightRel="1" TextRightAbs="-2" TextHAlign="0"
                        TextTopRel="0" TextTopAbs="0" TextBottomRel="1" TextBottomAbs="0" TextVAlign="0.5"
                        TextForegroundPart="ink"/>
      </Look>
      <Look Name="frame">
        <ClientPart Name="face" OffsetLeft="1" OffsetTop="1" OffsetRight="-1" OffsetBottom="-1"/>
        <NonClientParts>
          <NonClientPart Name="edge" OffsetLeft="0" OffsetTop="0" OffsetRight="0" Height="1"/>
          <NonClientPart Name="edge" OffsetLeft="0" OffsetBottom="0" OffsetRight="0" Height="1"/>
          <NonClientPart Name="edge" OffsetLeft="0" OffsetTop="0" OffsetBottom="0" Width="1"/>
          <NonClientPart Name="edge" OffsetRight="0" OffsetTop="0" OffsetBottom="0" Width="1"/>
        </NonClientParts>
      </Look>
      <Look Name="field">
        <ClientPart Name="face" OffsetLeft="1" OffsetTop="1" OffsetRight="-1" OffsetBottom="-1"/>
        <TextProperties TextLeftRel="0" TextLeftAbs="3" TextRightRel="1" TextRightAbs="-3" TextHAlign="0"
                        TextTopRel="0" TextTopAbs="0" TextBottomRel="1" TextBottomAbs="0" TextVAlign="0.5"
                        TextForegroundPart="ink"/>
        <NonClientParts>
          <NonClientPart Name="edge" OffsetLeft="0" OffsetTop="0" OffsetRight="0" Height="1"/>
          <NonClientPart Name="edge" OffsetLeft="0" OffsetBottom="0" OffsetRight="0" Height="1"/>
        </NonClientParts>
      </Look>
      <Look Name="k0"><ClientPart Name="k0" OffsetLeft="0" OffsetTop="0" OffsetRight="0" OffsetBottom="0"/></Look>
      <Look Name="k1"><ClientPart Name="k1" OffsetLeft="0" OffsetTop="0" OffsetRight="0" OffsetBottom="0"/></Look>
      <Look Name="k2"><ClientPart Name="k2" OffsetLeft="0" OffsetTop="0" OffsetRight="0" OffsetBottom="0"/></Look>
      <Look Name="pageOne"><ClientPart Name="pageOne" OffsetLeft="0" OffsetTop="0" OffsetRight="0" OffsetBottom="0"/></Look>
      <Look Name="pageTwo"><ClientPart Name="pageTwo" OffsetLeft="0" OffsetTop="0" OffsetRight="0" OffsetBottom="0"/></Look>
      <Look Name="tip">
        <ClientPart Name="tip" OffsetLeft="0" OffsetTop="0" OffsetRight="0" OffsetBottom="0"/>
        <TextProperties TextLeftRel="0" TextLeftAbs="2" TextRightRel="1" TextRightAbs="-2" TextHAlign="0"
                        TextTopRel="0" TextTopAbs="0" TextBottomRel="1" TextBottomAbs="0" TextVAlign="0.5"
                        TextForegroundPart="tipInk"/>
      </Look>
    </Looks>
    <LookLists>
      <LookList Name="knobLooks" NumLooks="3"><Look Name="k0" Index="0"/><Look Name="k1" Index="1"/><Look Name="k2" Index="2"/></LookList>
      <LookList Name="pageOneLooks" NumLooks="1"><Look Name="pageOne" Index="0"/></LookList>
      <LookList Name="pageTwoLooks" NumLooks="1"><Look Name="pageTwo" Index="0"/></LookList>
      <LookList Name="tipLooks" NumLooks="1"><Look Name="tip" Index="0"/></LookList>
      <LookList Name="backLooks" NumLooks="1"><Look Name="back" Index="0"/></LookList>
      <LookList Name="trackLooks" NumLooks="3">
        <Look Name="track" Index="0"/><Look Name="track" Index="1"/><Look Name="track" Index="2"/>
      </LookList>
      <LookList Name="thumbLooks" NumLooks="14">
        <Look Name="thumb" Index="0"/><Look Name="thumb" Index="1"/><Look Name="thumb" Index="2"/>
        <Look Name="thumb" Index="3"/><Look Name="thumb" Index="4"/><Look Name="thumb" Index="5"/>
        <Look Name="thumb" Index="6"/><Look Name="thumb" Index="7"/><Look Name="thumb" Index="8"/>
        <Look Name="thumb" Index="9"/><Look Name="thumb" Index="10"/><Look Name="thumb" Index="11"/>
        <Look Name="thumb" Index="12"/><Look Name="thumb" Index="13"/>
      </LookList>
      <LookList Name="barLooks" NumLooks="1"><Look Name="bar" Index="0"/></LookList>
      <LookList Name="listLooks" NumLooks="3">
        <Look Name="frame" Index="0"/><Look Name="frame" Index="1"/><Look Name="frame" Index="2"/>
      </LookList>
      <LookList Name="rowLooks" NumLooks="14">
        <Look Name="row" Index="0"/><Look Name="row" Index="1"/><Look Name="row" Index="2"/>
        <Look Name="row" Index="3"/><Look Name="row" Index="4"/><Look Name="row" Index="5"/>
        <Look Name="row" Index="6"/><Look Name="rowLit" Index="7"/><Look Name="rowLit" Index="8"/>
        <Look Name="rowLit" Index="9"/><Look Name="rowLit" Index="10"/><Look Name="rowLit" Index="11"/>
        <Look Name="rowLit" Index="12"/><Look Name="row" Index="13"/>
      </LookList>
      <LookList Name="fieldLooks" NumLooks="12">
        <Look Name="field" Index="0"/><Look Name="field" Index="1"/><Look Name="field" Index="2"/>
        <Look Name="field" Index="3"/><Look Name="field" Index="4"/><Look Name="field" Index="5"/>
        <Look Name="field" Index="6"/><Look Name="field" Index="7"/><Look Name="field" Index="8"/>
        <Look Name="field" Index="9"/><Look Name="rowLit" Index="10"/><Look Name="rowLit" Index="11"/>
      </LookList>
      <LookList Name="comboLooks" NumLooks="7">
        <Look Name="field" Index="0"/><Look Name="field" Index="1"/><Look Name="field" Index="2"/>
        <Look Name="field" Index="3"/><Look Name="field" Index="4"/><Look Name="field" Index="5"/>
        <Look Name="field" Index="6"/>
      </LookList>
    </LookLists>
    <Skins>
      <Skin Name="Default">
        <SubControl Class="Test.Plain" Name="mainControl" TabStop="0" XSizeToControl="Parent" XSizeRel="1" XSizeAbs="0"
                    YSizeToControl="Parent" YSizeRel="1" YSizeAbs="0">
          <Skin Name="main" LookList="backLooks">
            @SLIDER(volume,20,20)@
            @SLIDER(volumeTwin,20,50)@
            @COMBO(rate,20,90)@
            @COMBO(rateTwin,200,90)@
            @TEXT(name,20,200)@
            @TEXT(nameTwin,200,200)@
            @UPDOWN(count,20,230)@
            @UPDOWN(countTwin,200,230)@
            @KNOB(gain,20,280)@
            @KNOB(gainTwin,200,280)@
            @TABS(tabs,20,330)@
            @TABS(tabsTwin,200,330)@
            <SubControl Class="Test.Plain" Name="area" XPositionAbs="360" YPositionAbs="20" XSizeAbs="260" YSizeAbs="160">
              <Skin Name="area" LookList="backLooks">
                <SubControl Class="Test.Plain" Name="paneLeft" XSizeAbs="120" YSizeAbs="160" XMinSizeAbs="30">
                  <Skin Name="paneLeft" LookList="pageOneLooks"/></SubControl>
                <SubControl Class="Framework.SplitterV" Name="split" XPositionToControl="paneLeft" XPositionRel="1"
                            XPositionAbs="0" XSizeAbs="6" YSizeAbs="160">
                  <Skin Name="split" LookList="thumbLooks"/></SubControl>
                <SubControl Class="Test.Plain" Name="paneRight" XPositionToControl="split" XPositionRel="1"
                            XSizeToControl="Client" XSizeRel="1" XSizeAbs="0" XMinSizeAbs="30" YSizeAbs="160">
                  <Skin Name="paneRight" LookList="pageTwoLooks"/></SubControl>
              </Skin>
            </SubControl>
            @TABLE(table,640,20)@
            @TABLE(tableTwin,640,200)@
            @METER(meterLeft,360,200)@
            @METER(meterRight,360,216)@
            @METER(meterTwin,360,232)@
            <SubControl Class="Test.MenuOwner" Name="menuOwner" XPositionAbs="360" YPositionAbs="310" XSizeAbs="120"
                        YSizeAbs="90"><Skin Name="menuOwner" LookList="pageTwoLooks"/></SubControl>
            @MENUBAR(menuBar,640,350)@
            <SubControl Class="Framework.ProgressBar" Name="progress" XPositionAbs="360" YPositionAbs="260"
                        XSizeAbs="200" YSizeAbs="16">
              <Skin Name="progress" LookList="trackLooks">
                <SubControl Class="Test.Plain" Name="activeOverlay" XSizeAbs="0" YSizeAbs="16">
                  <Skin Name="activeOverlay" LookList="pageOneLooks"/></SubControl>
                <SubControl Class="Framework.Label" Name="percentCompleteLabel" XPositionAbs="210" XSizeAbs="50"
                            YSizeAbs="16"><Skin Name="percentCompleteLabel" LookList="fieldLooks"/></SubControl>
                <SubControl Class="Framework.Label" Name="timeRemainingLabel" XPositionAbs="210" YPositionAbs="20"
                            XSizeAbs="50" YSizeAbs="16"><Skin Name="timeRemainingLabel" LookList="fieldLooks"/></SubControl>
              </Skin>
            </SubControl>
          </Skin>
        </SubControl>
        <SubControl Class="Framework.PopupMenu" Name="contextMenu" XSizeAbs="60" YSizeAbs="18" IsVisible="False">
          <Skin Name="contextMenu" LookList="listLooks">
            <SubControl Class="Framework.MenuItem" Name="templateItem" XSizeToControl="Client" XSizeRel="1"
                        XSizeAbs="0" YSizeAbs="18"><Skin Name="templateItem" LookList="rowLooks"/></SubControl>
          </Skin>
        </SubControl>
        <SubControl Class="Framework.ToolTip" Name="toolTip" XSizeAbs="60" YSizeAbs="20" ClipToParent="False">
          <Skin Name="toolTip" LookList="tipLooks"/>
        </SubControl>
      </Skin>
    </Skins>
  </Application>
</Test_Skin_Definitions>
)";

// A slider 213 x 16 whose 13-pixel thumb travels 200 pixels.
std::string SliderXml(const std::string& name, int x, int y) {
  // The two buttons mark the ends of the travel, at 0 and at 213 - 13 = 200, so one pixel of drag
  // is 1/200 of the value. The track's look leaves out 6 pixels at the top and bottom, which makes
  // a line from y = 6 to 10; that is why the tests read pixels at y = 8.
  return "<SubControl Class=\"Framework.Slider\" Name=\"" + name + "\" XPositionAbs=\"" + std::to_string(x) +
         "\" YPositionAbs=\"" + std::to_string(y) + "\" XSizeAbs=\"213\" YSizeAbs=\"16\"><Skin Name=\"" + name +
         "\" LookList=\"trackLooks\">"
         "<SubControl Class=\"Framework.Button\" Name=\"thumbStart\" XSizeAbs=\"13\" YSizeAbs=\"16\">"
         "<Skin Name=\"thumbStart\" LookList=\"thumbLooks\"/></SubControl>"
         "<SubControl Class=\"Framework.Button\" Name=\"thumbEnd\" XPositionAbs=\"200\" XSizeAbs=\"13\" "
         "YSizeAbs=\"16\"><Skin Name=\"thumbEnd\" LookList=\"thumbLooks\"/></SubControl></Skin></SubControl>";
}

// A list box of 18-pixel rows as wide as its client area, with a vertical
// scroll bar; extra goes into its SubControl element.
std::string ListXml(const std::string& name, int x, int y, int w, int h, const std::string& extra) {
  // extra is pasted into the opening tag as it stands, so it has to be whole attributes or empty.
  // The scroll bar sits one pixel inside the right edge and is 2 shorter than the list, which
  // spares the 1-pixel frame. Its channel is 20 shorter than the bar, leaving 10 each for the
  // buttons at its ends. Rows begin below the frame, at y = 1.
  return "<SubControl Class=\"Framework.ListBox\" Name=\"" + name + "\" XPositionAbs=\"" + std::to_string(x) +
         "\" YPositionAbs=\"" + std::to_string(y) + "\" XSizeAbs=\"" + std::to_string(w) + "\" YSizeAbs=\"" +
         std::to_string(h) + "\" " + extra + "><Skin Name=\"" + name + "\" LookList=\"listLooks\">"
         "<SubControl Class=\"Framework.ScrollBar\" Name=\"vBar\" XPlacementAnchor=\"1\" XPositionToControl=\"Parent\" "
         "XPositionRel=\"1\" XPositionAbs=\"-1\" YPositionToControl=\"Parent\" YPositionAbs=\"1\" XIsDocked=\"True\" "
         "YIsDocked=\"True\" XSizeAbs=\"10\" YSizeToControl=\"Parent\" YSizeRel=\"1\" YSizeAbs=\"-2\">"
         "<Skin Name=\"vBar\" LookList=\"barLooks\">"
         "<SubControl Class=\"Framework.Button\" Name=\"dec\" XSizeAbs=\"10\" YSizeAbs=\"10\">"
         "<Skin Name=\"dec\" LookList=\"rowLooks\"/></SubControl>"
         "<SubControl Class=\"Framework.ScrollChannel\" Name=\"channel\" YPositionAbs=\"10\" XSizeAbs=\"10\" "
         "YSizeToControl=\"Parent\" YSizeRel=\"1\" YSizeAbs=\"-20\"><Skin Name=\"channel\" LookList=\"barLooks\">"
         "<SubControl Class=\"Framework.Button\" Name=\"thumb\" XPositionAbs=\"1\" XSizeAbs=\"8\" YSizeAbs=\"8\">"
         "<Skin Name=\"thumb\" LookList=\"rowLooks\"/></SubControl></Skin></SubControl>"
         "<SubControl Class=\"Framework.Button\" Name=\"inc\" YPlacementAnchor=\"1\" YPositionToControl=\"Parent\" "
         "YPositionRel=\"1\" XSizeAbs=\"10\" YSizeAbs=\"10\"><Skin Name=\"inc\" LookList=\"rowLooks\"/></SubControl>"
         "</Skin></SubControl>"
         "<SubControl Class=\"Framework.ListBoxItem\" Name=\"templateItem\" XSizeToControl=\"Client\" XSizeRel=\"1\" "
         "XSizeAbs=\"0\" YSizeAbs=\"18\"><Skin Name=\"templateItem\" LookList=\"rowLooks\"/></SubControl>"
         "</Skin></SubControl>";
}

// A combo box 140 x 20 whose list opens below it.
std::string ComboXml(const std::string& name, int x, int y) {
  // The relative position 1 puts the list's top at the bottom of the box. It lies wholly outside
  // its parent, so clipping is turned off or nothing of it would be drawn. At 90 high with a
  // 1-pixel frame it has 88 pixels for rows, enough for four of 18 (72), so the tests' four items
  // fit without scrolling.
  return "<SubControl Class=\"Framework.ComboBox\" Name=\"" + name + "\" XPositionAbs=\"" + std::to_string(x) +
         "\" YPositionAbs=\"" + std::to_string(y) + "\" XSizeAbs=\"140\" YSizeAbs=\"20\"><Skin Name=\"" + name +
         "\" LookList=\"comboLooks\">" +
         ListXml("listBox", 0, 0, 140, 90,
                 "YPositionToControl=\"Parent\" YPositionRel=\"1\" ClipToParent=\"False\" IsVisible=\"False\"") +
         "</Skin></SubControl>";
}

// A table 220 x 140 of two columns 110 wide under their header buttons.
std::string TableXml(const std::string& name, int x, int y) {
  // The headers take the top 16 pixels and the two lists start at 20, ending at 20 + 120 = 140,
  // the table's full height.
  std::string xml = "<SubControl Class=\"Framework.listbox2ColumnSortable\" Name=\"" + name + "\" XPositionAbs=\"" +
                    std::to_string(x) + "\" YPositionAbs=\"" + std::to_string(y) +
                    "\" XSizeAbs=\"220\" YSizeAbs=\"140\"><Skin Name=\"" + name + "\" LookList=\"listLooks\">";
  // The names count from 1 while the control's columns count from 0: buttonColumnHeader1 stands
  // over listboxNoScroll1, which the tests reach as column 0.
  for (int n = 1; n <= 2; ++n) {
    const std::string header = "buttonColumnHeader" + std::to_string(n);
    xml += "<SubControl Class=\"Framework.Button\" Name=\"" + header + "\" XPositionAbs=\"" +
           std::to_string((n - 1) * 110) + "\" XSizeAbs=\"110\" YSizeAbs=\"16\"><Skin Name=\"" + header +
           "\" LookList=\"rowLooks\"/></SubControl>";
  }
  xml += ListXml("listboxNoScroll1", 0, 20, 110, 120, "") + ListXml("listboxNoScroll2", 110, 20, 110, 120, "");
  return xml + "</Skin></SubControl>";
}

// A text box 140 x 20.
std::string TextXml(const std::string& name, int x, int y) {
  return "<SubControl Class=\"Framework.TextBox\" Name=\"" + name + "\" XPositionAbs=\"" + std::to_string(x) +
         "\" YPositionAbs=\"" + std::to_string(y) + "\" XSizeAbs=\"140\" YSizeAbs=\"20\" TabStop=\"1\"><Skin Name=\"" +
         name + "\" LookList=\"fieldLooks\"/></SubControl>";
}

// A numeric up-down 80 x 20: its text box and the two buttons at its right.
std::string UpDownXml(const std::string& name, int x, int y) {
  // The text box takes 66 pixels and the buttons start at 67, so 67 + 13 = 80 fills the width. The
  // buttons are 9 high at y = 0 and y = 11, with a 2-pixel gap between them that belongs to
  // neither.
  return "<SubControl Class=\"Framework.NumericUpDown\" Name=\"" + name + "\" XPositionAbs=\"" + std::to_string(x) +
         "\" YPositionAbs=\"" + std::to_string(y) + "\" XSizeAbs=\"80\" YSizeAbs=\"20\" TabStop=\"2\"><Skin Name=\"" + name +
         "\" LookList=\"backLooks\">"
         "<SubControl Class=\"Framework.TextBox\" Name=\"textBox\" XSizeAbs=\"66\" YSizeAbs=\"20\" TabStop=\"1\">"
         "<Skin Name=\"textBox\" LookList=\"fieldLooks\"/></SubControl>"
         "<SubControl Class=\"Framework.Button\" Name=\"buttonUp\" XPositionAbs=\"67\" XSizeAbs=\"13\" "
         "YSizeAbs=\"9\"><Skin Name=\"buttonUp\" LookList=\"thumbLooks\"/></SubControl>"
         "<SubControl Class=\"Framework.Button\" Name=\"buttonDown\" XPositionAbs=\"67\" YPositionAbs=\"11\" "
         "XSizeAbs=\"13\" YSizeAbs=\"9\"><Skin Name=\"buttonDown\" LookList=\"thumbLooks\"/></SubControl>"
         "</Skin></SubControl>";
}

// A knob 32 x 32 of three frames.
std::string KnobXml(const std::string& name, int x, int y) {
  // The three looks of the list are the frames, each in a colour of its own, so one pixel tells
  // which frame is shown: 0x101010 at the start of the range and 0xF0F000 at its end.
  return "<SubControl Class=\"Framework.Knob\" Name=\"" + name + "\" XPositionAbs=\"" + std::to_string(x) +
         "\" YPositionAbs=\"" + std::to_string(y) + "\" XSizeAbs=\"32\" YSizeAbs=\"32\"><Skin Name=\"" + name +
         "\" LookList=\"knobLooks\"/></SubControl>";
}

// A tab control 150 x 70: tab buttons "one" and "two" on top, their pages
// below.
std::string TabsXml(const std::string& name, int x, int y) {
  // A button and its page carry the same name, and that name is what selects the tab. The buttons
  // are 40 wide at 0 and 45.
  const auto button = [](const std::string& tab, int at) {
    return "<SubControl Class=\"Framework.Button\" Name=\"" + tab + "\" XPositionAbs=\"" + std::to_string(at) +
           "\" XSizeAbs=\"40\" YSizeAbs=\"20\"><Skin Name=\"" + tab + "\" LookList=\"thumbLooks\"/></SubControl>";
  };
  // Both pages lie in the same place and fill the page holder, so the colour seen there tells
  // which one is visible.
  const auto page = [](const std::string& tab, const std::string& looks) {
    return "<SubControl Class=\"Test.Plain\" Name=\"" + tab + "\" XSizeAbs=\"150\" YSizeAbs=\"45\"><Skin Name=\"" +
           tab + "\" LookList=\"" + looks + "\"/></SubControl>";
  };
  return "<SubControl Class=\"Framework.TabControl\" Name=\"" + name + "\" XPositionAbs=\"" + std::to_string(x) +
         "\" YPositionAbs=\"" + std::to_string(y) + "\" XSizeAbs=\"150\" YSizeAbs=\"70\"><Skin Name=\"" + name +
         "\" LookList=\"backLooks\">"
         "<SubControl Class=\"Test.Plain\" Name=\"buttonHolder\" XSizeAbs=\"150\" YSizeAbs=\"20\">"
         "<Skin Name=\"buttonHolder\" LookList=\"backLooks\">" + button("one", 0) + button("two", 45) +
         "</Skin></SubControl>"
         "<SubControl Class=\"Test.Plain\" Name=\"pageHolder\" YPositionAbs=\"25\" XSizeAbs=\"150\" YSizeAbs=\"45\">"
         "<Skin Name=\"pageHolder\" LookList=\"backLooks\">" + page("one", "pageOneLooks") +
         page("two", "pageTwoLooks") + "</Skin></SubControl></Skin></SubControl>";
}

// A horizontal level meter 200 x 12: the lit part and the clip light.
std::string MeterXml(const std::string& name, int x, int y) {
  // The overlay starts with no width and is the part that grows with the level, green over the
  // bar's grey. The clip light stands at 204, past the 200 pixels of the meter itself, so it falls
  // outside the rectangle that the comparisons cut out.
  return "<SubControl Class=\"Framework.LevelMeter\" Name=\"" + name + "\" XPositionAbs=\"" + std::to_string(x) +
         "\" YPositionAbs=\"" + std::to_string(y) + "\" XSizeAbs=\"200\" YSizeAbs=\"12\"><Skin Name=\"" + name +
         "\" LookList=\"barLooks\">"
         "<SubControl Class=\"Test.Plain\" Name=\"activeOverlay\" XSizeAbs=\"0\" YSizeAbs=\"12\">"
         "<Skin Name=\"activeOverlay\" LookList=\"pageOneLooks\"/></SubControl>"
         "<SubControl Class=\"Framework.Button\" Name=\"clipButton\" XPositionAbs=\"204\" XSizeAbs=\"8\" "
         "YSizeAbs=\"12\"><Skin Name=\"clipButton\" LookList=\"thumbLooks\"/></SubControl></Skin></SubControl>";
}

// A menu bar 200 x 20 with the titles "file" and "edit", 60 wide, whose
// popups open below them.
std::string MenuBarXml(const std::string& name, int x, int y) {
  // The popup hangs at its title's bottom edge and starts hidden. Its height of 18 is that of one
  // row; the test fills it with two items, so the size in the skin is not the size on screen.
  const auto title = [](const std::string& title, int at) {
    return "<SubControl Class=\"Framework.ComboMenu\" Name=\"" + title + "\" XPositionAbs=\"" + std::to_string(at) +
           "\" XSizeAbs=\"60\" YSizeAbs=\"20\"><Skin Name=\"" + title + "\" LookList=\"comboLooks\">"
           "<SubControl Class=\"Framework.PopupMenu\" Name=\"popupMenu\" YPositionToControl=\"Parent\" "
           "YPositionRel=\"1\" XSizeAbs=\"80\" YSizeAbs=\"18\" IsVisible=\"False\">"
           "<Skin Name=\"popupMenu\" LookList=\"listLooks\">"
           "<SubControl Class=\"Framework.MenuItem\" Name=\"templateItem\" XSizeToControl=\"Client\" XSizeRel=\"1\" "
           "XSizeAbs=\"0\" YSizeAbs=\"18\"><Skin Name=\"templateItem\" LookList=\"rowLooks\"/></SubControl>"
           "</Skin></SubControl></Skin></SubControl>";
  };
  return "<SubControl Class=\"Framework.MainMenu\" Name=\"" + name + "\" XPositionAbs=\"" + std::to_string(x) +
         "\" YPositionAbs=\"" + std::to_string(y) + "\" XSizeAbs=\"200\" YSizeAbs=\"20\"><Skin Name=\"" + name +
         "\" LookList=\"backLooks\">" + title("file", 0) + title("edit", 60) + "</Skin></SubControl>";
}

// The skin with its control macros expanded.
std::string ControlSkin() {
  // Each macro stands between two @ signs. "@SLIDER(volume,20,20)@" gives the kind SLIDER and the
  // arguments volume, 20 and 20, and is replaced by what SliderXml returns for them.
  std::string xml = kControlSkin;
  // The search starts again from the front after each replacement and pairs the next two @ signs
  // it meets. So no @ may appear anywhere else, neither in the skin nor in the text that the
  // helpers produce, or the pairs would shift.
  for (std::size_t at = xml.find("@"); at != std::string::npos; at = xml.find("@")) {
    const std::size_t close = xml.find("@", at + 1);
    const std::string macro = xml.substr(at + 1, close - at - 1);
    const std::size_t open = macro.find('(');
    const std::string kind = macro.substr(0, open);
    std::vector<std::string> args;
    std::size_t from = open + 1;
    // Cuts at each comma and at the closing bracket, which ends the last argument. The search
    // after the bracket begins at the end of the text, finds nothing and stops the loop.
    for (std::size_t comma; (comma = macro.find_first_of(",)", from)) != std::string::npos; from = comma + 1) {
      args.push_back(macro.substr(from, comma - from));
    }
    // A macro has to give three arguments, with whole numbers as the second and third; neither the
    // count nor the form is checked before they are read.
    const int x = std::stoi(args[1]), y = std::stoi(args[2]);
    // UPDOWN is not named in the chain: it is what remains when no other kind matches. A new kind
    // therefore needs its own branch, as without one it would quietly build an up-down.
    const std::string control = kind == "SLIDER" ? SliderXml(args[0], x, y)
                                : kind == "COMBO"  ? ComboXml(args[0], x, y)
                                : kind == "TEXT"   ? TextXml(args[0], x, y)
                                : kind == "KNOB"   ? KnobXml(args[0], x, y)
                                : kind == "TABS"   ? TabsXml(args[0], x, y)
                                : kind == "METER"  ? MeterXml(args[0], x, y)
                                : kind == "TABLE"  ? TableXml(args[0], x, y)
                                : kind == "MENUBAR" ? MenuBarXml(args[0], x, y)
                                                   : UpDownXml(args[0], x, y);
    // Covers both @ signs, hence the + 1; one left behind would be taken as the start of the next
    // macro.
    xml.replace(at, close - at + 1, control);
  }
  return xml;
}

// A copy of a rectangle of the image (pixels outside it are 0).
Win32Window::Image Crop(const Win32Window::Image& image, const RectT<double>& rect) {
  // Sizes and positions are cut to whole pixels, so a control at a fractional place loses the
  // fraction.
  Win32Window::Image out;
  out.width = static_cast<int>(rect.width);
  out.height = static_cast<int>(rect.height);
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const std::uint32_t argb = image.At(static_cast<int>(rect.x) + x, static_cast<int>(rect.y) + y);
      std::uint8_t* p = &out.rgba[(static_cast<std::size_t>(y) * out.width + x) * 4];
      // At gives the pixel as 0xAARRGGBB and the image stores bytes in the order red, green, blue,
      // alpha: 0xFFE02020 is written as E0 20 20 FF. Alpha is set to 255 whatever it was, so it
      // can't make two crops differ.
      p[0] = static_cast<std::uint8_t>(argb >> 16);
      p[1] = static_cast<std::uint8_t>(argb >> 8);
      p[2] = static_cast<std::uint8_t>(argb);
      p[3] = 255;
    }
  }
  return out;
}

class StandardControlsX11 : public FrameworkWindowX11Base {
 protected:
  // Set here and not in BuildTree, because SetUp reads the sizes earlier. The skin needs this much
  // room: the tables end at 640 + 220 = 860, and the menu bar at y = 370 has its popups open below
  // it.
  StandardControlsX11() {
    m_width = 880;
    m_height = 420;
  }
  // Classes come before the skin that names them. MenuOwner is registered under its own name ahead
  // of StandInForUnknownClasses, which comes last because it deals with class names in the loaded
  // skin that nothing has registered, such as Test.Plain.
  void PrepareFactory(LControlFactory& f) override {
    // Resources are shared by the whole program, so each test starts with none and ReleaseTree
    // clears them again.
    Win32Resources::RemoveAll();
    // The text that the tooltip test expects on the knob "gain". It is stored for language 9 and
    // asked for as 0x0409, whose low ten bits, the primary language, are 9.
    ASSERT_EQ(testing::LoadStringTexts(f, "",
                                       "<r><StringTable ID=\"Test.Plain|gain\"><String ID=\"TOOLTIP\">"
                                       "<Locale LCID=\"9\">Gain</Locale></String></StringTable></r>",
                                       0x0409),
              S_OK);
    ASSERT_EQ(RegisterFrameworkControlClasses(f), S_OK);
    ASSERT_EQ(f.RegisterControlCreateFunction(u"Test.MenuOwner", &CreateFrameworkControl<MenuOwner>), S_OK);
    ASSERT_EQ(testing::LoadSkinText(f, ControlSkin()), S_OK);
    StandInForUnknownClasses(f);
  }
  // Loads the skin's main control and brings each pair of twins to one common state. The tests
  // rely on that: they first see the two look alike, let the user change one, and then set the
  // other by code.
  void BuildTree(LRootWindow& root) override {
    ASSERT_EQ(root.LoadContentControl(u"mainControl"), S_OK);
    main = root.GetContentControl();
    ASSERT_NE(main, nullptr);
    // The items and the selection are the same for both, so the closed boxes show the same text
    // until a test changes one.
    for (const char16_t* name : {u"rate", u"rateTwin"}) {
      RCPtr<LComboBox> combo = Get<LComboBox>(name);
      ASSERT_NE(combo, nullptr);
      for (const char16_t* item : {u"44100 Hz", u"48000 Hz", u"88200 Hz", u"96000 Hz"}) combo->AddItem(item);
      combo->SetSelectedIndex(0);
    }
    for (const char16_t* name : {u"count", u"countTwin"}) {
      RCPtr<LNumericUpDown> upDown = Get<LNumericUpDown>(name);
      ASSERT_NE(upDown, nullptr);
      // The range has to be known before a value is set, since SetValue takes a normalized value
      // and the shown number follows from the range: 0 of 0 to 100 shows as "0".
      ASSERT_EQ(upDown->SetValueRange(0, 100, 0), S_OK);
      upDown->SetDecimals(0);
      upDown->SetValue(0);
    }
    // Ctrl+V (the typed character 22) asks for a paste, as the
    // application's hot keys bind it.
    RCPtr<LStringTable> keys(new LStringTable);
    // The part before the dot is the prefix that AddHotKeys is given on the next line. Ctrl+V
    // types character 22 because V is the 22nd letter.
    keys->SetString(u"GHK.NID_EDIT_PASTE_REQ", u"[22]");
    ASSERT_EQ(app->GetHotKeyManager()->AddHotKeys(keys, u"GHK"), S_OK);
    ASSERT_NE(app->GetClipboard(), nullptr);
    app->GetClipboard()->Initialize();
  }
  // The tree's one reference held by this fixture goes first; the controls that tests looked up
  // were locals and are gone already.
  void ReleaseTree() override {
    main = nullptr;
    Win32Resources::RemoveAll();
  }

  template <class T>
  RCPtr<T> Get(const char16_t* name) const {
    // Null when the tree was not loaded, when no child has the name, or when the child is of
    // another class. That is why the tests check the result before they use it.
    return RCPtr<T>(dynamic_cast<T*>(main != nullptr ? main->FindChild(name) : nullptr));
  }

  // A control's rectangle in client pixels.
  static RectT<double> Where(const LControl& control) {
    // GetRect's position is relative to the parent, so it gives the size here while the place
    // comes from the position in the root. For the right pane of the splitter test the two differ
    // by the offset of "area".
    const PointT<double> origin = control.GetRootPosition();
    const RectT<double>& rect = control.GetRect();
    return {origin.x, origin.y, rect.width, rect.height};
  }

  // A client point of a control, on the screen.
  POINT ScreenOf(const LControl& control, double x, double y) {
    // The offset counts from the control's top left corner. Layout positions are doubles, so the
    // sum is rounded to the nearest pixel before it goes to the pointer.
    const PointT<double> origin = control.GetRootPosition();
    return Screen(static_cast<int>(std::lround(origin.x + x)), static_cast<int>(std::lround(origin.y + y)));
  }

  // Pixels that differ between what the screen shows of two controls of
  // one size (0: the same picture); with a name, a mismatch leaves images.
  int Differences(const LControl& a, const LControl& b, const std::string& name = "") {
    // One screenshot serves both controls, so the two pictures are from the same moment.
    const Win32Window::Image shot = driver->Screenshot(xid);
    const RectT<double> ra = Where(a), rb = Where(b);
    // Different sizes give -1, which satisfies neither a wait for 0 nor one for more than 0.
    if (ra.width != rb.width || ra.height != rb.height) return -1;
    return XDriver::CompareRegion(Crop(shot, ra), Crop(shot, rb),
                                  RECT{0, 0, static_cast<LONG>(ra.width), static_cast<LONG>(ra.height)}, 8, name);
  }

  // Waits until the two look alike on screen; a failure leaves the images.
  ::testing::AssertionResult LookAlike(const LControl& a, const LControl& b, const std::string& name) {
    // The waiting passes compare without a name, so they leave no images behind; the comparison
    // with the name runs once, after the deadline. Because it retries, it also gets past passing
    // differences such as a blinking caret or a paint still on its way.
    if (Pump([&] { return Differences(a, b) == 0; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << Differences(a, b, name) << " pixels differ (" << name << ")";
  }

  // Another program's text on the clipboard, pasted with Ctrl+V.
  void Paste(const std::u16string& text) {
    // The text is put on the application's own clipboard and replaces what was there. Control is
    // held down around the v and let go afterwards, as otherwise the keys typed next would arrive
    // as control characters too. Nothing is awaited here; the caller pumps until the text shows.
    app->GetClipboard()->SetData(RCPtr<LRefCountedObject>(LWrapperStringable<>::Create(WString(text.c_str()))));
    driver->Key(kKeyControl, true);
    driver->Type("v");
    driver->Key(kKeyControl, false);
  }
  // For keys that stand for no printable text and so can't go through Type.
  void Press(std::uint32_t keysym) {
    driver->Key(keysym, true);
    driver->Key(keysym, false);
  }
  static std::string Utf8(const WString& text) { return text.ToUTF8().GetData(); }
  // Sends the click and returns at once; the effect comes when the caller pumps.
  void ClickOn(const LControl& control, double x, double y) {
    const POINT at = ScreenOf(control, x, y);
    driver->MoveTo(at.x, at.y);
    driver->Click();
  }

  // X keysyms, as the driver's Key takes them, not Windows virtual keys.
  static constexpr std::uint32_t kKeyControl = 0xFFE3, kKeyBackSpace = 0xFF08, kKeyReturn = 0xFF0D;

  // The root of the skin's tree, where Get looks for names.
  RCPtr<LControl> main;
};

// The thumb spans 0 to 13 at the start, so x = 6 is near its middle and a drag from there to 106
// moves it by exactly 100 pixels.
TEST_F(StandardControlsX11, DraggingAndClickingTheSliderMoveItsThumbOnScreen) {
  RCPtr<LSlider> slider = Get<LSlider>(u"volume");
  RCPtr<LSlider> twin = Get<LSlider>(u"volumeTwin");
  ASSERT_NE(slider, nullptr);
  ASSERT_NE(twin, nullptr);
  ASSERT_NE(slider->GetThumb(), nullptr);
  const RectT<double> where = Where(*slider);
  // The thumb at the start, the track beyond it.
  ASSERT_TRUE(Pump([&] {
    // Red is the thumb and 0x606870 the track.
    return ScreenAt(static_cast<int>(where.x) + 6, static_cast<int>(where.y) + 8) == 0xE02020 &&
           ScreenAt(static_cast<int>(where.x) + 100, static_cast<int>(where.y) + 8) == 0x606870;
  }));
  ASSERT_TRUE(LookAlike(*slider, *twin, "slider-start"));

  // Half the track's length to the right: half way.
  driver->Drag(ScreenOf(*slider, 6, 8), ScreenOf(*slider, 106, 8), 8);
  // Waits for the end of the drag as well as for a value, since the value already changes while
  // the button is still down.
  ASSERT_TRUE(Pump([&] { return !slider->IsDragging() && slider->GetValue() > 0; }));
  // 100 of the 200 pixels of travel are 0.5; the tolerance of 0.01 allows 2 pixels.
  EXPECT_NEAR(slider->GetValue(), 0.5, 0.01);
  EXPECT_NE(Differences(*slider, *twin), 0);
  // The twin gets the value the slider really has, not 0.5, so a drag that ended a pixel off still
  // compares equal.
  twin->SetValue(slider->GetValue());
  EXPECT_TRUE(LookAlike(*slider, *twin, "slider-dragged"));
  EXPECT_TRUE(Pump([&] {
    // The thumb now spans about 100 to 113, so 106 lies on it and 6 shows bare track again.
    return ScreenAt(static_cast<int>(where.x) + 106, static_cast<int>(where.y) + 8) == 0xE02020 &&
           ScreenAt(static_cast<int>(where.x) + 6, static_cast<int>(where.y) + 8) == 0x606870;
  }));

  // A click on the track within a page of the thumb brings it there.
  const double before = slider->GetValue();
  driver->MoveTo(ScreenOf(*slider, 150, 8).x, ScreenOf(*slider, 150, 8).y);
  driver->Click();
  // The value may change while the press is still being worked off; the twin has to be set after
  // paging has ended, or it would copy a value on its way.
  ASSERT_TRUE(Pump([&] { return slider->GetValue() != before && !slider->IsPaging(); }));
  EXPECT_GT(slider->GetValue(), before);
  // The step is limited by pageStep rather than compared with a fixed place; 1e-9 covers rounding
  // in the sum.
  EXPECT_LE(slider->GetValue(), before + slider->pageStep + 1e-9);
  twin->SetValue(slider->GetValue());
  EXPECT_TRUE(LookAlike(*slider, *twin, "slider-paged"));
}

TEST_F(StandardControlsX11, TheComboOpensOnAClickAndShowsThePickedItem) {
  RCPtr<LComboBox> combo = Get<LComboBox>(u"rate");
  RCPtr<LComboBox> twin = Get<LComboBox>(u"rateTwin");
  ASSERT_NE(combo, nullptr);
  ASSERT_NE(twin, nullptr);
  ASSERT_TRUE(LookAlike(*combo, *twin, "combo-start"));
  // The twin is set to the third item before the user touches anything. Seeing the pictures differ
  // now shows that the later match comes from the pick and is not a comparison blind to the text.
  twin->SetSelectedIndex(2);
  ASSERT_TRUE(Pump([&] { return Differences(*combo, *twin) > 0; })) << "another item shows no other picture";

  // The list opens below the combo box with the items.
  const POINT on = ScreenOf(*combo, 40, 10);
  driver->MoveTo(on.x, on.y);
  driver->Click();
  ASSERT_TRUE(Pump([&] { return combo->IsDropDownOpen(); }));
  const RCPtr<LListBox>& list = combo->GetListBox();
  ASSERT_NE(list, nullptr);
  const RectT<double> below = Where(*list);
  // The box is 20 high and its list hangs from the bottom edge, with one pixel of slack for
  // rounding.
  EXPECT_GE(below.y, Where(*combo).y + 20 - 1);
  // The list's frame on screen where the window's background was.
  EXPECT_TRUE(Pump([&] {
    // The left edge of the list, 5 pixels down, lies on its 1-pixel frame, whose colour is not
    // that of the background.
    return ScreenAt(static_cast<int>(below.x), static_cast<int>(below.y) + 5) == 0x808890;
  })) << std::hex << ScreenAt(static_cast<int>(below.x), static_cast<int>(below.y) + 5);

  // A pick of the third row closes the list and shows its item.
  const POINT row = ScreenOf(*list, 40, 1 + 18 * 2 + 9);
  // The row's middle is 1 for the frame, 2 * 18 for the rows above and 9 for half a row: 46 pixels
  // down, in the row of index 2.
  driver->MoveTo(row.x, row.y);
  driver->Click();
  ASSERT_TRUE(Pump([&] { return !combo->IsDropDownOpen(); }));
  EXPECT_EQ(combo->GetSelectedIndex(), 2);
  EXPECT_TRUE(LookAlike(*combo, *twin, "combo-picked"));
  EXPECT_TRUE(Pump([&] {
    // The same pixel as before, now back to the window's background.
    return ScreenAt(static_cast<int>(below.x), static_cast<int>(below.y) + 5) == 0x204060;
  })) << "the list is still on screen";
}


TEST_F(StandardControlsX11, TypingAndPastingIntoATextBoxShowTheText) {
  RCPtr<LTextBox> box = Get<LTextBox>(u"name");
  RCPtr<LTextBox> twin = Get<LTextBox>(u"nameTwin");
  ASSERT_NE(box, nullptr);
  ASSERT_NE(twin, nullptr);
  // The twin shows the final text from the start, so the two must differ until the paste has added
  // the last part.
  twin->SetText(u"Studio 48 kHz");
  ClickOn(*box, 70, 10);
  // Keys typed before the box has the focus would not reach it.
  ASSERT_TRUE(Pump([&] { return box->HasFocus(); }));
  ASSERT_TRUE(driver->Type("Studio 48"));
  ASSERT_TRUE(Pump([&] { return Utf8(box->GetText()) == "Studio 48"; })) << Utf8(box->GetText());
  // After the typing, " kHz" is still lacking; a match here would mean the comparison does not see
  // text.
  EXPECT_NE(Differences(*box, *twin), 0);
  Paste(u" kHz");
  // The paste has to land at the caret, which the typing left at the end, without replacing what
  // is there.
  ASSERT_TRUE(Pump([&] { return Utf8(box->GetText()) == "Studio 48 kHz"; })) << Utf8(box->GetText());
  // The same text on screen as the twin's (once the caret blinks off).
  EXPECT_TRUE(LookAlike(*box, *twin, "textbox-typed-and-pasted"));
}

TEST_F(StandardControlsX11, TheUpDownTakesTypedNumbersAndShowsTheClampedAndSteppedValue) {
  RCPtr<LNumericUpDown> upDown = Get<LNumericUpDown>(u"count");
  RCPtr<LNumericUpDown> twin = Get<LNumericUpDown>(u"countTwin");
  ASSERT_NE(upDown, nullptr);
  ASSERT_NE(twin, nullptr);
  ASSERT_NE(upDown->GetTextBox(), nullptr);
  // A plain reference is enough because upDown holds the text box for the length of the test.
  LTextBox& text = *upDown->GetTextBox();
  // The control keeps a normalized value; this gives it in the units the user typed, so it can be
  // compared with 42 or 100.
  const auto value = [&] { return upDown->NormalizedToValue(upDown->GetValue()); };
  ASSERT_TRUE(LookAlike(*upDown, *twin, "updown-start"));

  // "0" replaced by a typed 42, committed with Return.
  ClickOn(text, 60, 10);
  // The click was at x = 60 of the box's 66 pixels, to the right of the short text, so the caret
  // stands after the "0" and the BackSpace below removes it.
  ASSERT_TRUE(Pump([&] { return text.HasFocus(); }));
  Press(kKeyBackSpace);
  ASSERT_TRUE(driver->Type("42"));
  Press(kKeyReturn);
  // The value follows the Return, not the single keys, so it is awaited after the commit.
  ASSERT_TRUE(Pump([&] { return value() == 42; })) << value() << " " << Utf8(text.GetText());
  // SetValue takes the normalized value, so the number is converted first; the twin then shows
  // what its own formatting makes of 42.
  twin->SetValue(twin->ValueToNormalized(42));
  EXPECT_TRUE(LookAlike(*upDown, *twin, "updown-typed"));

  // A typed 7 makes 427, past the range: 100 is shown. (Ctrl+V does not
  // reach the hot keys from here: the up-down passes no key on but Up and
  // Down, so pasting is the plain text box's test.)
  ASSERT_TRUE(driver->Type("7"));
  // The box holds "427" until it is committed; the limit is applied by the Return and not while
  // typing. The 7 lands behind 42 because the box kept its focus and its caret at the end.
  ASSERT_TRUE(Pump([&] { return Utf8(text.GetText()) == "427"; })) << Utf8(text.GetText());
  Press(kKeyReturn);
  ASSERT_TRUE(Pump([&] { return value() == 100; })) << value() << " " << Utf8(text.GetText());
  // The text has to follow the clamped value, or the box would go on showing 427 for a value of
  // 100.
  EXPECT_EQ(Utf8(text.GetText()), "100");
  twin->SetValue(twin->ValueToNormalized(100));
  EXPECT_TRUE(LookAlike(*upDown, *twin, "updown-clamped"));

  // The down button steps one.
  ClickOn(*upDown->GetButtonDown(), 6, 4);
  // The value stands at the top of the range, where a step up could not be seen, so the test steps
  // down: 100 becomes 99.
  ASSERT_TRUE(Pump([&] { return value() == 99; })) << value() << " " << Utf8(text.GetText());
  twin->SetValue(twin->ValueToNormalized(99));
  EXPECT_TRUE(LookAlike(*upDown, *twin, "updown-stepped"));
}

// The pointer goes 150 pixels up, from client y = 296 to 146, and passes over other controls on
// the way. The knob has to keep the drag all the while.
TEST_F(StandardControlsX11, DraggingTheKnobUpTurnsItToTheLastFrame) {
  RCPtr<LKnob> knob = Get<LKnob>(u"gain");
  RCPtr<LKnob> twin = Get<LKnob>(u"gainTwin");
  ASSERT_NE(knob, nullptr);
  ASSERT_NE(twin, nullptr);
  const RectT<double> where = Where(*knob);
  ASSERT_TRUE(Pump([&] { return ScreenAt(static_cast<int>(where.x) + 16, static_cast<int>(where.y) + 16) == 0x101010; }));
  driver->Drag(ScreenOf(*knob, 16, 16), ScreenOf(*knob, 16, 16 - 150), 10);
  // An exact comparison with 1.0 works because the value stops at the end of its range, so the
  // length of the drag need not match a precise ratio.
  ASSERT_TRUE(Pump([&] { return knob->GetValue() == 1.0; })) << knob->GetValue();
  twin->SetValue(1.0);
  EXPECT_TRUE(LookAlike(*knob, *twin, "knob-turned"));
  // One look is enough here, since LookAlike has already waited for the paint.
  EXPECT_EQ(ScreenAt(static_cast<int>(where.x) + 16, static_cast<int>(where.y) + 16), 0xF0F000u);
}

TEST_F(StandardControlsX11, AClickOnATabShowsItsPage) {
  RCPtr<LTabControl> tabs = Get<LTabControl>(u"tabs");
  RCPtr<LTabControl> twin = Get<LTabControl>(u"tabsTwin");
  ASSERT_NE(tabs, nullptr);
  ASSERT_NE(twin, nullptr);
  const RectT<double> where = Where(*tabs);
  // A point 75 to the right and 50 down lies in the page holder, which begins at y = 25 and is 45
  // high, so it shows the selected page's fill.
  const auto page = [&] { return ScreenAt(static_cast<int>(where.x) + 75, static_cast<int>(where.y) + 50); };
  ASSERT_TRUE(Pump([&] { return page() == 0x20A040; })) << std::hex << page();
  ASSERT_TRUE(LookAlike(*tabs, *twin, "tabs-start"));
  // Goes through the button holder because the page of this tab is also called "two".
  LControl* two = tabs->FindChild(u"buttonHolder")->FindChild(u"two");
  ASSERT_NE(two, nullptr);
  ClickOn(*two, 20, 10);
  ASSERT_TRUE(Pump([&] { return Utf8(tabs->GetSelectedName()) == "two"; })) << Utf8(tabs->GetSelectedName());
  EXPECT_TRUE(Pump([&] { return page() == 0xA04020; })) << std::hex << page();
  // Code selects the same tab on the twin, so the match says that a click and SelectTab lead to
  // the same picture.
  twin->SelectTab(u"two");
  EXPECT_TRUE(LookAlike(*tabs, *twin, "tabs-second"));
}

TEST_F(StandardControlsX11, ThePointerRestingOnTheKnobShowsItsTooltipAfterHalfASecond) {
  RCPtr<LKnob> knob = Get<LKnob>(u"gain");
  ASSERT_NE(knob, nullptr);
  // A tooltip hidden less than 50 ms before would let this one show at
  // once: no earlier window's is so recent.
  ASSERT_TRUE(Pump([&] { return ScreenAt(5, 5) == 0x204060 && RealTimeApp::Now() > setUpTime + 0.06; }));
  // Read before the pointer moves, so the time measured below includes the whole rest. Reading it
  // later could make a correct delay of 500 ms come out too short.
  const auto rested = std::chrono::steady_clock::now();
  const POINT on = ScreenOf(*knob, 16, 16);
  driver->MoveTo(on.x, on.y);
  ASSERT_TRUE(Pump([&] { return knob->IsToolTipShown(); }));
  // Looks the tooltip up afresh on each call instead of keeping it, as the child may be missing
  // before it is shown.
  const auto tip = [&] { return RCPtr<LControl>(knob->FindChild(u"toolTip")); };
  ASSERT_NE(tip(), nullptr);
  ASSERT_TRUE(Pump([&] { return tip() != nullptr && tip()->IsVisible(false); }));
  EXPECT_GE(std::chrono::steady_clock::now() - rested, std::chrono::milliseconds(500));
  // On screen: the tooltip's fill, its text, below the pointer.
  const RectT<double> at = Where(*tip());
  // The pointer rests 16 pixels into the knob and the tooltip begins 20 below that, with one pixel
  // of slack.
  EXPECT_GE(at.y, Where(*knob).y + 16 + 20 - 1);
  std::uint32_t seen = 0;
  ASSERT_TRUE(Pump([&] {
    // Two pixels in from the top right corner. The text is aligned to the left and centred
    // vertically, so this spot shows the bare fill.
    seen = ScreenAt(static_cast<int>(at.x + at.width) - 2, static_cast<int>(at.y) + 2);
    return seen == 0xFFE080;
  })) << std::hex << seen;
  int dark = 0;
  const Win32Window::Image shot = driver->Screenshot(xid);
  for (int y = 0; y < static_cast<int>(at.height); ++y) {
    for (int x = 0; x < static_cast<int>(at.width); ++x) {
      // The red byte decides this comparison: the fill has FF and the ink 00, and blended edge
      // pixels count when they are dark enough. The window's background would count as dark too,
      // which is why the scan keeps to the tooltip's rectangle, after its fill has been seen on
      // screen.
      if ((shot.At(static_cast<int>(at.x) + x, static_cast<int>(at.y) + y) & 0xFFFFFF) < 0x404040) ++dark;
    }
  }
  EXPECT_GT(dark, 10) << "no text in the tooltip";
}

TEST_F(StandardControlsX11, AContextMenuOpensASubmenuUnderThePointerAndDeliversItsItem) {
  RCPtr<MenuOwner> owner = Get<MenuOwner>(u"menuOwner");
  ASSERT_NE(owner, nullptr);
  RCPtr<LMenuDescriptor> menu = LMenuDescriptor::Create();
  menu->AddItem(0, u"Edit", u"NID_EDIT", true, false);
  RCPtr<LMenuItemDescriptor> more(new LMenuItemDescriptor(u"More", u"", true, false, false));
  more->AddItem(0, u"First", u"NID_FIRST", true, false);
  more->AddItem(1, u"Second", u"NID_SECOND", true, false);
  // Put in at index 1, between the items added as 0 and 2. Its own children count from 0 again, so
  // "Second" is index 1 of the submenu just as "More" is index 1 of the menu above.
  menu->InsertItem(1, more);
  menu->AddItem(2, u"Last", u"NID_LAST", true, false);
  owner->SetContextMenu(menu);

  // The part of the window where the menus open, as it is before.
  const RectT<double> region{360, 300, 260, 120};
  // The reference picture may be taken once the owner has been painted, or the end of the test
  // would compare with a half-drawn window. The owner starts at (360, 310), so (365, 315) lies on
  // it.
  ASSERT_TRUE(Pump([&] { return ScreenAt(365, 315) == 0xA04020; }));
  const Win32Window::Image before = Crop(driver->Screenshot(xid), region);
  // Counts the pixels of the region that differ from the picture taken before the menu opened.
  // With an empty name no images are written, which suits repeated calls.
  const auto changed = [&](const std::string& name) {
    return XDriver::CompareRegion(Crop(driver->Screenshot(xid), region), before,
                                  RECT{0, 0, static_cast<LONG>(region.width), static_cast<LONG>(region.height)}, 8,
                                  name);
  };

  // A right click opens the menu at the pointer: its frame where the
  // owner's page was.
  const POINT on = ScreenOf(*owner, 10, 10);
  driver->MoveTo(on.x, on.y);
  driver->Click(3);
  // Searched anew on each call: the menu becomes a child of the owner when it opens, and a null
  // result is the sign that it is gone.
  const auto popup = [&] { return RCPtr<LPopupMenu>(dynamic_cast<LPopupMenu*>(owner->FindChild(u"contextMenu"))); };
  ASSERT_TRUE(Pump([&] { return popup() != nullptr && popup()->IsVisible(false); }));
  // Held for the rest of the test, so its rows and submenu stay reachable while the user works in
  // them.
  const RCPtr<LPopupMenu> top = popup();
  const RectT<double> at = Where(*top);
  // The left edge lies under the pointer: the owner's 360 and the 10 of the click give 370.
  EXPECT_EQ(std::lround(at.x), std::lround(Where(*owner).x + 10));
  EXPECT_TRUE(Pump([&] { return ScreenAt(static_cast<int>(at.x), static_cast<int>(at.y) + 5) == 0x808890; }))
      << std::hex << ScreenAt(static_cast<int>(at.x), static_cast<int>(at.y) + 5);

  // Resting on "More" opens its submenu beside the row, on screen.
  const POINT row = ScreenOf(*top->GetItemControl(1), 12, 9);
  driver->MoveTo(row.x, row.y);
  // There is no click on this row; resting the pointer on it has to be enough.
  ASSERT_TRUE(Pump([&] { return top->GetSubmenu() != nullptr && top->GetSubmenu()->IsVisible(false); }));
  const RCPtr<LPopupMenu> submenu = top->GetSubmenu();
  const RectT<double> sub = Where(*submenu);
  // Beside the menu and not over it, apart from one pixel that may be shared at the edge.
  EXPECT_GE(sub.x, at.x + at.width - 1);
  EXPECT_TRUE(Pump([&] { return ScreenAt(static_cast<int>(sub.x), static_cast<int>(sub.y) + 5) == 0x808890; }));
  EXPECT_GT(changed(""), 0) << "the menus are drawn over the region";
  // The submenu's rows look like the popup's: the same frame, face and
  // inked text, apart from the labels.
  EXPECT_TRUE(Pump([&] {
    // 27 pixels down is past the frame (1) and the first row (18), so it lies in the second row.
    // Three pixels in from the right there is no text, as the short labels are aligned to the
    // left, and the plain row colour shows.
    return ScreenAt(static_cast<int>(sub.x + sub.width) - 3, static_cast<int>(sub.y) + 27) == 0x303840;
  })) << std::hex << ScreenAt(static_cast<int>(sub.x + sub.width) - 3, static_cast<int>(sub.y) + 27);

  // Into the submenu and a click on its second row: the owner hears the
  // item with its index among the sub-items, and both popups go.
  const POINT second = ScreenOf(*submenu->GetItemControl(1), 12, 9);
  driver->MoveTo(second.x, second.y);
  // The popup has to have taken note of the row under the pointer before the click, as otherwise
  // the click could be judged by an older position.
  ASSERT_TRUE(Pump([&] { return submenu->GetCaretIndex() == 1; }));
  EXPECT_TRUE(Pump([&] {
    return ScreenAt(static_cast<int>(sub.x + sub.width) - 3, static_cast<int>(sub.y) + 27) == 0x3070C0;
  })) << "the row under the pointer is lit";
  driver->Click();
  // The top popup is gone from the owner. A submenu left on the screen would be caught by the
  // region's comparison at the end.
  ASSERT_TRUE(Pump([&] { return popup() == nullptr; }));
  // The whole list is compared, so an item delivered twice, or a second one for "More", would fail
  // here as well.
  EXPECT_EQ(owner->chosen, (std::vector<std::string>{"NID_SECOND 1"}));
  // What was under the menus shows again.
  if (!Pump([&] { return changed("") == 0; })) {
    // This comparison gets a name, so the images are written on failure and not on every pass of
    // the wait.
    ADD_FAILURE() << changed("context-menu-closed") << " pixels differ from before the menu opened";
  }
}

TEST_F(StandardControlsX11, AMenuBarTitleOpensItsMenuAndAClickChoosesAnItem) {
  RCPtr<LMainMenu> bar = Get<LMainMenu>(u"menuBar");
  ASSERT_NE(bar, nullptr);
  ASSERT_EQ(bar->GetTitleCount(), 2);
  const RCPtr<LComboMenu> file = bar->GetTitle(0);
  RCPtr<LMenuDescriptor> menu = LMenuDescriptor::Create();
  menu->AddItem(0, u"Open", u"NID_OPEN", true, false);
  menu->AddItem(1, u"Close", u"NID_CLOSE", true, false);
  // Results from 0 upwards count as success, so a success code other than S_OK passes too.
  ASSERT_GE(file->GetPopupMenu()->SetMenu(menu), 0);
  // Both titles take the same descriptor, so the ID alone would not tell which title was used; the
  // test opens the first one.
  ASSERT_GE(bar->GetTitle(1)->GetPopupMenu()->SetMenu(menu), 0);
  // The bar's items are posted to the window; the owner listens there.
  RCPtr<MenuOwner> owner = Get<MenuOwner>(u"menuOwner");
  ASSERT_NE(owner, nullptr);
  // The subscription is for this one ID. A click that wrongly hit "Open" would not be recorded,
  // and the wait for an entry would run out.
  owner->Subscribe(RCPtr<LNotificationDistributor>(window->GetRootWindow()), u"NID_CLOSE");

  // The strip from the bar's bottom edge, 350 + 20 = 370, down to the window's end at 420.
  const RectT<double> region{640, 370, 200, 50};
  // Any colour but black shows that the bar has been painted; the skin's looks for it contain no
  // pure black at this place.
  ASSERT_TRUE(Pump([&] { return ScreenAt(645, 355) != 0; }));
  const Win32Window::Image before = Crop(driver->Screenshot(xid), region);
  const auto changed = [&](const std::string& name) {
    return XDriver::CompareRegion(Crop(driver->Screenshot(xid), region), before,
                                  RECT{0, 0, static_cast<LONG>(region.width), static_cast<LONG>(region.height)}, 8,
                                  name);
  };

  // A click on the title drops its menu down below it, on screen.
  const POINT title = ScreenOf(*file, 20, 10);
  driver->MoveTo(title.x, title.y);
  driver->Click();
  const RCPtr<LPopupMenu> popup = file->GetPopupMenu();
  ASSERT_TRUE(Pump([&] { return file->IsDropDownOpen(); }));
  const RectT<double> at = Where(*popup);
  // The popup begins where the 20-pixel title ends.
  EXPECT_EQ(std::lround(at.y), std::lround(Where(*file).y + 20));
  EXPECT_TRUE(Pump([&] { return ScreenAt(static_cast<int>(at.x), static_cast<int>(at.y) + 5) == 0x808890; }))
      << std::hex << ScreenAt(static_cast<int>(at.x), static_cast<int>(at.y) + 5);
  EXPECT_GT(changed(""), 0) << "the menu is drawn below the bar";

  // A click on "Close": the item reaches the window's listeners, and the
  // menu goes from the screen.
  const POINT close = ScreenOf(*popup->GetItemControl(1), 12, 9);
  driver->MoveTo(close.x, close.y);
  // The same precaution as in the context menu: the click waits until the popup has the second row
  // as its current one.
  ASSERT_TRUE(Pump([&] { return popup->GetCaretIndex() == 1; }));
  driver->Click();
  ASSERT_TRUE(Pump([&] { return !owner->chosen.empty(); }));
  EXPECT_EQ(owner->chosen, (std::vector<std::string>{"NID_CLOSE 1"}));
  EXPECT_FALSE(file->IsDropDownOpen());
  if (!Pump([&] { return changed("") == 0; })) {
    ADD_FAILURE() << changed("menu-bar-closed") << " pixels differ from before the menu opened";
  }
  // Ends the subscription made above while the root window it refers to still exists; TearDown
  // destroys that window next.
  owner->UnsubscribeAll();
}

TEST_F(StandardControlsX11, DraggingTheSplitterResizesBothPanes) {
  ASSERT_NE(main->FindChild(u"area"), nullptr);
  LControl& area = *main->FindChild(u"area");
  RCPtr<LSplitterBase> split(RCPtr<LControl>(area.FindChild(u"split")));
  LControl* left = area.FindChild(u"paneLeft");
  LControl* right = area.FindChild(u"paneRight");
  ASSERT_NE(split, nullptr);
  ASSERT_NE(left, nullptr);
  ASSERT_NE(right, nullptr);
  // The 260 pixels of the area are shared out as 120 for the left pane, 6 for the splitter and the
  // remaining 134 for the right pane.
  ASSERT_EQ(left->GetRect().width, 120);
  ASSERT_EQ(right->GetRect().width, 134);
  const RectT<double> at = Where(area);
  // Reads at half the height of the 160-pixel panes; x counts from the area's left edge, as do the
  // panes' own rectangles.
  const auto pixel = [&](int x) { return ScreenAt(static_cast<int>(at.x) + x, static_cast<int>(at.y) + 80); };
  ASSERT_TRUE(Pump([&] { return pixel(100) == 0x20A040 && pixel(123) == 0xE02020 && pixel(160) == 0xA04020; }))
      << std::hex << pixel(100) << " " << pixel(123) << " " << pixel(160);

  // 60 pixels to the right: the left pane grows by them, the right one
  // gives them up, on screen too.
  driver->Drag(ScreenOf(*split, 3, 80), ScreenOf(*split, 63, 80), 6);
  // 120 + 60 = 180 for the left pane. The splitter then takes 180 to 186, and the right pane gets
  // 260 - 186 = 74.
  ASSERT_TRUE(Pump([&] { return left->GetRect().width == 180; })) << left->GetRect().width;
  EXPECT_EQ(right->GetRect().width, 74);
  // The right pane hangs on the splitter, so its start has to move along and not just its width.
  EXPECT_EQ(right->GetRect().x, 186);
  // One sample in each of the three parts; 160 was in the right pane before the drag and is in the
  // left one now.
  EXPECT_TRUE(Pump([&] { return pixel(160) == 0x20A040 && pixel(183) == 0xE02020 && pixel(200) == 0xA04020; }))
      << std::hex << pixel(160) << " " << pixel(183) << " " << pixel(200);

  // Far past the right end: the right pane keeps its minimum.
  driver->Drag(ScreenOf(*split, 3, 80), ScreenOf(*split, 400, 80), 6);
  // The pointer ends beyond the window's right edge, at client x = 360 + 180 + 400 = 940 of 880.
  // The right pane stops at its minimum of 30, which leaves 260 - 6 - 30 = 224 for the left one.
  ASSERT_TRUE(Pump([&] { return right->GetRect().width == 30; })) << right->GetRect().width;
  EXPECT_EQ(left->GetRect().width, 224);
  EXPECT_TRUE(Pump([&] { return pixel(220) == 0x20A040 && pixel(250) == 0xA04020; }))
      << std::hex << pixel(220) << " " << pixel(250);
}

TEST_F(StandardControlsX11, MetersFollowAMovingSignalAndTheProgressBarFills) {
  RCPtr<LLevelMeter> meters[] = {Get<LLevelMeter>(u"meterLeft"), Get<LLevelMeter>(u"meterRight")};
  RCPtr<LLevelMeter> twin = Get<LLevelMeter>(u"meterTwin");
  RCPtr<LProgressBar> progress = Get<LProgressBar>(u"progress");
  for (const auto& meter : meters) ASSERT_NE(meter, nullptr);
  ASSERT_NE(twin, nullptr);
  ASSERT_NE(progress, nullptr);

  // A signal that rises and falls, fed at every pass: the screen shows the
  // lit part both reaching and leaving a point near the middle.
  const double start = RealTimeApp::Now();
  // Swings between 0.05 and 0.95 about once a second, so the ten seconds of a wait hold several
  // full rises and falls. The channel shifts the phase, which keeps the two meters from moving as
  // one.
  const auto level = [&](int channel) {
    return 0.5 + 0.45 * std::sin((RealTimeApp::Now() - start) * 6.0 + channel * 1.5);
  };
  const RectT<double> where = Where(*meters[0]);
  bool lit = false, unlit = false;
  EXPECT_TRUE(Pump([&] {
    // Fed from inside the condition, because the signal has to go on moving while the window is
    // pumped; set once outside, it would stand still.
    for (int c = 0; c < 2; ++c) meters[c]->SetLevelAndPeak(level(c), 0);
    // Half of the 200 pixels: lit when the shown level is above about 0.5 and bare when it is
    // below.
    const std::uint32_t px = ScreenAt(static_cast<int>(where.x) + 100, static_cast<int>(where.y) + 6);
    // Remembered over the passes, as one screenshot can show the point in just one of the two
    // states.
    lit = lit || px == 0x20A040;
    unlit = unlit || px == 0x808890;
    return lit && unlit;
  })) << lit << unlit;

  // The signal held: the meter shows what a meter set to that level shows.
  meters[0]->SetLevelAndPeak(0.3, 0);
  // The twin was never fed the moving signal, so a match says that the earlier levels have left no
  // trace in the first meter's picture.
  twin->SetLevelAndPeak(0.3, 0);
  EXPECT_TRUE(LookAlike(*meters[0], *twin, "meter-held"));

  const RectT<double> bar = Where(*progress);
  // Reads 8 pixels down, on the track's visible line from y = 6 to 10.
  const auto barAt = [&](double fraction) {
    return ScreenAt(static_cast<int>(bar.x + fraction * bar.width), static_cast<int>(bar.y) + 8);
  };
  progress->SetValue(0.5);
  // At 0.5 the fill covers the first 100 of the 200 pixels, so 50 is lit and 150 still shows the
  // track.
  EXPECT_TRUE(Pump([&] { return barAt(0.25) == 0x20A040 && barAt(0.75) == 0x606870; }))
      << std::hex << barAt(0.25) << " " << barAt(0.75);
  progress->SetValue(1.0);
  // Sampled at 0.95 because a fraction of 1.0 would be the first pixel past the bar.
  EXPECT_TRUE(Pump([&] { return barAt(0.95) == 0x20A040; })) << std::hex << barAt(0.95);
}

TEST_F(StandardControlsX11, AClickOnAColumnHeaderSortsTheTableOnScreen) {
  RCPtr<LMultiColumnListBox> table = Get<LMultiColumnListBox>(u"table");
  RCPtr<LMultiColumnListBox> twin = Get<LMultiColumnListBox>(u"tableTwin");
  ASSERT_NE(table, nullptr);
  ASSERT_NE(twin, nullptr);
  ASSERT_EQ(table->GetColumnCount(), 2);
  // Adds each row to both columns at their ends, so the columns stay equally long and the item at
  // one index in each belongs to the same row.
  const auto fill = [](LMultiColumnListBox& t, std::initializer_list<std::array<const char16_t*, 2>> rows) {
    for (const auto& row : rows) {
      for (int c = 0; c < 2; ++c) {
        LListBox* column = t.GetColumn(c);
        column->InsertItem(column->GetItemCount(), LWrapperStringable<>::CreateAsTaggable(WString(row[c])));
      }
    }
  };
  // The table is filled out of order and the twin in the order that sorting by the first column
  // should give.
  fill(*table, {{u"Spdif", u"2"}, {u"Analog", u"8"}, {u"Word clock", u"1"}});
  fill(*twin, {{u"Analog", u"8"}, {u"Spdif", u"2"}, {u"Word clock", u"1"}});
  // The pictures must differ before the click, or the match at the end would not show that
  // anything was sorted.
  ASSERT_TRUE(Pump([&] { return Differences(*table, *twin) > 0; }));
  ClickOn(*table->FindChild(u"buttonColumnHeader1"), 55, 8);
  ASSERT_TRUE(Pump([&] { return Utf8(table->GetCellText(0, 0)) == "Analog"; })) << Utf8(table->GetCellText(0, 0));
  // The arguments are column, then row. The 8 came in with "Analog" on the second row, so finding
  // it on the first shows that the sort moves whole rows and not just the clicked column.
  EXPECT_EQ(Utf8(table->GetCellText(1, 0)), "8");
  EXPECT_TRUE(LookAlike(*table, *twin, "table-sorted"));
}

}  // namespace
}  // namespace PX
