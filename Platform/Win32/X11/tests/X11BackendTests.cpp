// The X11 backend under a real server (Xvfb in the test command): windows,
// input through XTest, frames on screen, screenshots. Skipped when no display
// is set.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <vector>

#include "Clock.h"
#include "GdiPlusFlat.h"
#include "HeadlessInput.h"
#include "Win32X11.h"
#include "WglTest.h"
#include "Windows.h"
#include "XDriver.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 10s;

struct Seen {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  bool operator==(const Seen&) const = default;
};
std::vector<Seen> g_log;

// Where the pointer follower draws its square, and whether it does.
bool g_follow = false;
POINT g_square{-100, -100};

void Fill(HWND hwnd, ARGB background, ARGB square, RECT r) {
  GpGraphics* g = nullptr;
  ASSERT_EQ(GdipCreateFromHWND(hwnd, &g), Ok);
  GpSolidFill* brush = nullptr;
  GdipCreateSolidFill(background, &brush);
  RECT client{};
  GetClientRect(hwnd, &client);
  GdipFillRectangleI(g, reinterpret_cast<GpBrush*>(brush), 0, 0, client.right, client.bottom);
  GdipDeleteBrush(reinterpret_cast<GpBrush*>(brush));
  GdipCreateSolidFill(square, &brush);
  GdipFillRectangleI(g, reinterpret_cast<GpBrush*>(brush), r.left, r.top, r.right - r.left, r.bottom - r.top);
  GdipDeleteBrush(reinterpret_cast<GpBrush*>(brush));
  GdipDeleteGraphics(g);  // the drawing ends: the window shows it
}

LRESULT RecorderProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  g_log.push_back(Seen{hwnd, message, wParam, lParam});
  if (g_follow && message == WM_MOUSEMOVE) {
    g_square = POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    Fill(hwnd, 0xFFFFFFFF, 0xFFFF0000, RECT{g_square.x - 5, g_square.y - 5, g_square.x + 5, g_square.y + 5});
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// The store of a window as an image, as the screen should show it.
Win32Window::Image StoreImage(HWND hwnd) {
  Win32Window::Image image;
  int w = 0, h = 0;
  const std::vector<std::uint32_t> pixels = Win32Window::ReadPixels(hwnd, &w, &h);
  image.width = w;
  image.height = h;
  image.rgba.resize(pixels.size() * 4);
  for (size_t i = 0; i < pixels.size(); ++i) {
    image.rgba[i * 4 + 0] = static_cast<std::uint8_t>(pixels[i] >> 16);
    image.rgba[i * 4 + 1] = static_cast<std::uint8_t>(pixels[i] >> 8);
    image.rgba[i * 4 + 2] = static_cast<std::uint8_t>(pixels[i]);
    image.rgba[i * 4 + 3] = 255;
  }
  return image;
}

class X11Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (the test command starts Xvfb)";
    ASSERT_TRUE(XDriver::Available()) << "the display has no XTest or cannot be opened";
    Clock::UseRealTime();
    Win32Window::ResetForTests();
    ASSERT_TRUE(Win32X11::Open());
    WNDCLASSW wc{};
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = &RecorderProc;
    wc.lpszClassName = u"X11Recorder";
    RegisterClassW(&wc);
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&gdiplus_, &input, nullptr), Ok);
    driver_ = std::make_unique<XDriver::Driver>();
    g_log.clear();
    g_follow = false;
  }
  void TearDown() override {
    if (!driver_) return;
    Win32Window::ResetForTests();
    Win32X11::Close();
    GdiplusShutdown(gdiplus_);
    g_log.clear();
  }

  // A shown window and its X window, viewable and given the keyboard.
  HWND Shown(int x, int y, int w, int h, unsigned long* xid) {
    HWND hwnd = CreateWindowExW(0, u"X11Recorder", u"", WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr, nullptr, nullptr,
                                nullptr);
    *xid = Win32X11::XWindowOf(hwnd);
    EXPECT_NE(*xid, 0u);
    EXPECT_TRUE(XDriver::PumpUntil([&] { return driver_->HasFocus(*xid); }, kDeadline)) << "the backend focuses it";
    return hwnd;
  }

  bool ScreenShowsStore(HWND hwnd, unsigned long xid, const std::string& name) {
    int bad = -1;
    const bool same = XDriver::PumpUntil(
        [&] {
          const Win32Window::Image expected = StoreImage(hwnd);
          bad = XDriver::CompareRegion(driver_->Screenshot(xid), expected,
                                       RECT{0, 0, expected.width, expected.height}, 0, name);
          return bad == 0;
        },
        kDeadline);
    return same;
  }

  std::vector<Seen> Input() {
    std::vector<Seen> out;
    for (const Seen& s : g_log) {
      const bool key = s.message >= WM_KEYFIRST && s.message <= WM_KEYLAST;
      const bool mouse = s.message >= WM_LBUTTONDOWN && s.message <= WM_MOUSELAST;
      if (key || mouse) out.push_back(s);
    }
    return out;
  }

  std::unique_ptr<XDriver::Driver> driver_;
  ULONG_PTR gdiplus_ = 0;
};

TEST_F(X11Windows, AClickRightAfterShowingReachesTheWindowFoundByItsClass) {
  HWND hwnd = CreateWindowExW(0, u"X11Recorder", u"Corvane DJ", WS_POPUP | WS_VISIBLE, 40, 50, 120, 90, nullptr,
                              nullptr, nullptr, nullptr);
  const unsigned long xid = driver_->FindByClass("X11Recorder", kDeadline);
  ASSERT_EQ(xid, Win32X11::XWindowOf(hwnd));
  EXPECT_EQ(driver_->Property(xid, "_NET_WM_NAME"), "Corvane DJ");
  EXPECT_EQ(driver_->Property(xid, "WM_CLASS"), std::string("X11Recorder\0X11Recorder\0", 24));
  EXPECT_EQ(GetActiveWindow(), hwnd);
  driver_->MoveTo(50, 70);
  driver_->Click();
  ASSERT_TRUE(XDriver::PumpUntil(
      [] { return std::any_of(g_log.begin(), g_log.end(), [](const Seen& s) { return s.message == WM_LBUTTONUP; }); },
      kDeadline));
  std::vector<Seen> downs;
  for (const Seen& s : g_log) {
    if (s.message == WM_LBUTTONDOWN) downs.push_back(s);
  }
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_EQ(GET_X_LPARAM(downs[0].lParam), 10);
  EXPECT_EQ(GET_Y_LPARAM(downs[0].lParam), 20);
}

TEST_F(X11Windows, InputThroughTheServerGivesTheMessagesOfTheHeadlessTranslation) {
  unsigned long xid = 0;
  HWND hwnd = Shown(200, 150, 80, 60, &xid);
  // The same user, first at the X server, then injected headless.
  driver_->MoveTo(210, 165);
  driver_->Click();
  driver_->Click();
  driver_->Key('a', true);
  driver_->Key('a', false);
  driver_->Key(Keysym::Shift_L, true);
  driver_->Key('a', true);
  driver_->Key('a', false);
  driver_->Key(Keysym::Shift_L, false);
  driver_->Click(4);
  ASSERT_TRUE(XDriver::PumpUntil(
      [] { return std::any_of(g_log.begin(), g_log.end(), [](const Seen& s) { return s.message == WM_MOUSEWHEEL; }); },
      kDeadline));
  const std::vector<Seen> server = Input();

  g_log.clear();
  Win32Headless::MovePointer(hwnd, 10, 15);
  Win32Headless::Click(hwnd, 10, 15);
  Win32Headless::Click(hwnd, 10, 15);
  Win32Headless::Type(hwnd, 'a', "a");
  Win32Headless::KeyDown(hwnd, Keysym::Shift_L);
  Win32Headless::Type(hwnd, 'a', "A");
  Win32Headless::KeyUp(hwnd, Keysym::Shift_L);
  Win32Headless::Wheel(hwnd, 10, 15, 1);
  ASSERT_TRUE(XDriver::PumpUntil(
      [] { return std::any_of(g_log.begin(), g_log.end(), [](const Seen& s) { return s.message == WM_MOUSEWHEEL; }); },
      kDeadline));
  const std::vector<Seen> headless = Input();

  EXPECT_EQ(server, headless);
  ASSERT_GE(server.size(), 4u);
  EXPECT_EQ(server[2].message, WM_LBUTTONDBLCLK);
}

TEST_F(X11Windows, FramesDrawnWithGdiPlusAndOpenGlAppearOnScreenAsInTheStore) {
  unsigned long gdiX = 0, glX = 0;
  HWND gdi = Shown(300, 100, 64, 48, &gdiX);
  Fill(gdi, 0xFFFFFFFF, 0xFF2040C0, RECT{10, 10, 30, 25});
  EXPECT_TRUE(ScreenShowsStore(gdi, gdiX, "gdiplus-frame"));
  EXPECT_EQ(driver_->Screenshot(gdiX).At(15, 15), 0xFF2040C0u);

  HWND gl = Shown(400, 100, 64, 48, &glX);
  HDC dc = GetDC(gl);
  PIXELFORMATDESCRIPTOR pfd = WglTest::MakeFormat(PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER);
  const int format = ChoosePixelFormat(dc, &pfd);
  ASSERT_TRUE(SetPixelFormat(dc, format, &pfd));
  HGLRC context = wglCreateContext(dc);
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(wglMakeCurrent(dc, context));
  glClearColor(0, 1, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 0, 8, 8);
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ASSERT_TRUE(wglSwapLayerBuffers(dc, WGL_SWAP_MAIN_PLANE));
  wglMakeCurrent(nullptr, nullptr);
  wglDeleteContext(context);
  ReleaseDC(gl, dc);
  EXPECT_TRUE(ScreenShowsStore(gl, glX, "opengl-frame"));
  const Win32Window::Image shot = driver_->Screenshot(glX);
  EXPECT_EQ(shot.At(30, 10), 0xFF00FF00u);
  EXPECT_EQ(shot.At(2, 45), 0xFFFF0000u) << "GL's bottom rows are the window's bottom rows";

  Win32Window::Image captured;
  ASSERT_TRUE(Win32Window::CaptureWindow(gl, &captured));
  EXPECT_EQ(XDriver::CompareRegion(captured, shot, RECT{0, 0, 64, 48}, 0, "capture"), 0);
}

TEST_F(X11Windows, UnmapAndMapAgainRepaintFromTheStoreWithoutAskingTheProgram) {
  unsigned long xid = 0;
  HWND hwnd = Shown(100, 300, 90, 70, &xid);
  Fill(hwnd, 0xFF102030, 0xFFE0C000, RECT{20, 20, 60, 50});
  ASSERT_TRUE(ScreenShowsStore(hwnd, xid, "before-unmap"));
  g_log.clear();
  driver_->Map(xid, false);
  ASSERT_TRUE(driver_->WaitViewable(xid, false, kDeadline));
  driver_->Map(xid, true);
  ASSERT_TRUE(driver_->WaitViewable(xid, true, kDeadline));
  EXPECT_TRUE(ScreenShowsStore(hwnd, xid, "after-map"));
  for (const Seen& s : g_log) EXPECT_NE(s.message, WM_PAINT);
}

TEST_F(X11Windows, APointerFollowerMovesItsSquareWhereTheUserClicks) {
  unsigned long xid = 0;
  HWND hwnd = Shown(500, 300, 100, 80, &xid);
  g_follow = true;
  Fill(hwnd, 0xFFFFFFFF, 0xFFFFFFFF, RECT{0, 0, 0, 0});
  driver_->MoveTo(520, 320);
  driver_->Click();
  ASSERT_TRUE(XDriver::PumpUntil([&] { return driver_->Screenshot(xid).At(20, 20) == 0xFFFF0000u; }, kDeadline));
  const Win32Window::Image first = driver_->Screenshot(xid);
  EXPECT_EQ(first.At(70, 50), 0xFFFFFFFFu);
  driver_->MoveTo(570, 350);
  driver_->Click();
  ASSERT_TRUE(XDriver::PumpUntil([&] { return driver_->Screenshot(xid).At(70, 50) == 0xFFFF0000u; }, kDeadline));
  EXPECT_EQ(driver_->Screenshot(xid).At(20, 20), 0xFFFFFFFFu) << "the square left its old place";
  (void)hwnd;
}

}  // namespace
