// The X11 backend under a real server (Xvfb in the test command): windows,
// input through XTest, frames on screen, screenshots. Skipped when no display
// is set.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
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
// The longest a wait on the server may take. A wait that runs out comes back as false, which the
// tests turn into a failure, so a slow server costs time but not a wrong result.
constexpr auto kDeadline = 10s;

// One message as the window procedure received it. The defaulted equality compares the window
// handle too, so two recorded runs can only match if both went to the same window.
struct Seen {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  bool operator==(const Seen&) const = default;
};
// Global because the window procedure is a plain function with no way to reach the fixture. Tests
// clear it where a new stretch of messages begins, and SetUp and TearDown clear it between tests.
std::vector<Seen> g_log;

// Paints the whole client area in one colour and then the rectangle r in another, with r's right
// and bottom edges exclusive. The ASSERT inside needs a void function, and when it fails it leaves
// only this helper, not the calling test.
void Fill(HWND hwnd, ARGB background, ARGB square, RECT r) {
  GpGraphics* g = nullptr;
  ASSERT_EQ(GdipCreateFromHWND(hwnd, &g), Ok);
  GpSolidFill* brush = nullptr;
  GdipCreateSolidFill(background, &brush);
  RECT client{};
  GetClientRect(hwnd, &client);
  GdipFillRectangleI(g, reinterpret_cast<GpBrush*>(brush), 0, 0, client.right, client.bottom);
  // The same variable takes the second brush, so the first must be deleted before its pointer is
  // overwritten.
  GdipDeleteBrush(reinterpret_cast<GpBrush*>(brush));
  GdipCreateSolidFill(square, &brush);
  GdipFillRectangleI(g, reinterpret_cast<GpBrush*>(brush), r.left, r.top, r.right - r.left, r.bottom - r.top);
  GdipDeleteBrush(reinterpret_cast<GpBrush*>(brush));
  GdipDeleteGraphics(g);  // the drawing ends: the window shows it
}

// Whether the log holds a pointer move to p.
bool SawMoveTo(POINT p) {
  // The position in lParam is relative to the client area, so p must be too. The GET_X_LPARAM and
  // GET_Y_LPARAM macros keep the sign, so a point left of or above the window compares as
  // negative.
  return std::any_of(g_log.begin(), g_log.end(), [&](const Seen& s) {
    return s.message == WM_MOUSEMOVE && GET_X_LPARAM(s.lParam) == p.x && GET_Y_LPARAM(s.lParam) == p.y;
  });
}

LRESULT RecorderProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Recorded before the default handling, so messages that handling sends to the window land in
  // the log after the one that caused them.
  g_log.push_back(Seen{hwnd, message, wParam, lParam});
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
  // Turns each 32-bit pixel, red in bits 16 to 23 and blue lowest, into four bytes in the order R,
  // G, B, A. For example 0xFF2040C0 becomes 20 40 C0 FF. Alpha is set to 255 whatever the store
  // holds, because the result is compared with an opaque screen.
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
    XDRIVER_REQUIRE_DISPLAY();
    ASSERT_TRUE(XDriver::Available()) << "the display has no XTest or cannot be opened";
    Clock::UseRealTime();
    Win32Window::ResetForTests();
    ASSERT_TRUE(Win32X11::Open());
    WNDCLASSW wc{};
    // Without this style Win32 delivers the second quick press as another plain button-down, and
    // the double click gesture would produce no double click message.
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = &RecorderProc;
    wc.lpszClassName = u"X11Recorder";
    RegisterClassW(&wc);
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&gdiplus_, &input, nullptr), Ok);
    // Created after the steps that can stop SetUp, so a non-null driver_ tells TearDown that setup
    // got this far.
    driver_ = std::make_unique<XDriver::Driver>();
    g_log.clear();
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp was skipped or failed. In that case there is no started
    // GDI+ to shut down.
    if (!driver_) return;
    Win32Window::ResetForTests();
    Win32X11::Close();
    GdiplusShutdown(gdiplus_);
    g_log.clear();
  }

  // A shown window and its X window, viewable and given the keyboard.
  HWND Shown(int x, int y, int w, int h, unsigned long* xid) {
    // A popup without a frame: x and y are the place of the client area on the screen, and w and h
    // are its size, so tests can reckon in client coordinates directly.
    HWND hwnd = CreateWindowExW(0, u"X11Recorder", u"", WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr, nullptr, nullptr,
                                nullptr);
    *xid = Win32X11::XWindowOf(hwnd);
    // EXPECT rather than ASSERT, since a function that returns a value cannot use the fatal form.
    // A failure here is noted and the test goes on.
    EXPECT_NE(*xid, 0u);
    // Keys sent through the server go to the window with the keyboard focus, so a test that typed
    // before this point could lose its first keys.
    EXPECT_TRUE(XDriver::PumpUntil([&] { return driver_->HasFocus(*xid); }, kDeadline)) << "the backend focuses it";
    return hwnd;
  }

  // Polls until the screen matches the window's store exactly, with no tolerance. The server draws
  // in its own time, so a single screenshot could catch the frame before it arrived.
  bool ScreenShowsStore(HWND hwnd, unsigned long xid, const std::string& name) {
    int bad = -1;
    const bool same = XDriver::PumpUntil(
        [&] {
          // The store is read again on each look along with the screenshot, so a repaint handled
          // while pumping is compared with its own pixels and not with stale ones.
          const Win32Window::Image expected = StoreImage(hwnd);
          bad = XDriver::CompareRegion(driver_->Screenshot(xid), expected,
                                       RECT{0, 0, expected.width, expected.height}, 0, "");
          return bad == 0;
        },
        kDeadline);
    if (!same) {  // the images of the last look
      const Win32Window::Image expected = StoreImage(hwnd);
      XDriver::CompareRegion(driver_->Screenshot(xid), expected, RECT{0, 0, expected.width, expected.height}, 0, name);
    }
    return same;
  }

  std::vector<Seen> Input() {
    std::vector<Seen> out;
    for (const Seen& s : g_log) {
      // The range from WM_KEYFIRST to WM_KEYLAST takes in WM_CHAR and the system key messages as
      // well as plain presses and releases, so the text of a key is compared too.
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
  // The length is given because the property holds two zero-terminated strings: 11 letters and a
  // zero, twice, makes 24 bytes. Built from the literal alone, the string would end at the first
  // zero.
  EXPECT_EQ(driver_->Property(xid, "WM_CLASS"), std::string("X11Recorder\0X11Recorder\0", 24));
  EXPECT_EQ(GetActiveWindow(), hwnd);
  // Screen coordinates: with the window at (40, 50), the point (50, 70) is (10, 20) in the client
  // area, which is what the press must report below.
  driver_->MoveTo(50, 70);
  driver_->Click();
  // The release follows the press, so once it is in the log the press has been recorded and can be
  // counted.
  ASSERT_TRUE(XDriver::PumpUntil(
      [] { return std::any_of(g_log.begin(), g_log.end(), [](const Seen& s) { return s.message == WM_LBUTTONUP; }); },
      kDeadline));
  std::vector<Seen> downs;
  for (const Seen& s : g_log) {
    if (s.message == WM_LBUTTONDOWN) downs.push_back(s);
  }
  // Exactly one, so a press delivered twice fails as well as one that got lost.
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_EQ(GET_X_LPARAM(downs[0].lParam), 10);
  EXPECT_EQ(GET_Y_LPARAM(downs[0].lParam), 20);
}

TEST_F(X11Windows, OfTwoWindowsOfAClassAtOnePlaceTheOneShownLastIsFound) {
  // As when a program that an earlier run left behind lies under the one
  // started now: the one below shows nothing of its own there.
  HWND under = CreateWindowExW(0, u"X11Recorder", u"", WS_POPUP | WS_VISIBLE, 40, 50, 120, 90, nullptr, nullptr,
                               nullptr, nullptr);
  // Checked while only the lower window exists, which shows that it can be found by itself before
  // the second one covers it.
  ASSERT_EQ(driver_->FindByClass("X11Recorder", kDeadline), Win32X11::XWindowOf(under));
  HWND over = CreateWindowExW(0, u"X11Recorder", u"", WS_POPUP | WS_VISIBLE, 40, 50, 120, 90, nullptr, nullptr,
                              nullptr, nullptr);
  // Until the upper window is viewable, a search could still rightly return the lower one.
  ASSERT_TRUE(driver_->WaitViewable(Win32X11::XWindowOf(over), true, kDeadline));
  EXPECT_EQ(driver_->FindByClass("X11Recorder", kDeadline), Win32X11::XWindowOf(over));
}

// One step of a user, given either at the server (XTest) or headless.
struct Step {
  enum Kind { Move, Press, Release, KeyDown, KeyUp } kind;
  int a = 0;  // Move: x; Press, Release: button; keys: the keysym
  int b = 0;  // Move: y
  // Read only by the headless half of the comparison. At the server, the text comes from its own
  // keyboard map, so the two must agree.
  const char* text = "";  // KeyDown: what the key types with the modifiers held
};
Step MoveTo(int x, int y) { return {Step::Move, x, y}; }
Step Down(int button) { return {Step::Press, button}; }
Step Up(int button) { return {Step::Release, button}; }
// The keysym is stored as an int to share the field with coordinates and buttons, and is cast back
// to unsigned when the step is played.
Step KeyDown(std::uint32_t keysym, const char* text = "") { return {Step::KeyDown, static_cast<int>(keysym), 0, text}; }
Step KeyUp(std::uint32_t keysym) { return {Step::KeyUp, static_cast<int>(keysym)}; }

struct Gesture {
  const char* name;
  std::vector<Step> steps;
};

// The translation's cases of keys, auto-repeat, clicks, double clicks, wheel
// and drags, as a user gives them. Texts are what the keyboard map of the
// server types (Xvfb's: US).
const std::vector<Gesture>& Gestures() {
  // Built once and kept for the whole run. Each row releases the keys and buttons it presses; a
  // row that did not would change how the following rows are translated.
  static const std::vector<Gesture> rows = {
      {"Letter", {KeyDown('a', "a"), KeyUp('a')}},
      {"ShiftedLetter", {KeyDown(Keysym::Shift_L), KeyDown('a', "A"), KeyUp('a'), KeyUp(Keysym::Shift_L)}},
      {"ControlLetter", {KeyDown(Keysym::Control_L), KeyDown('c', "c"), KeyUp('c'), KeyUp(Keysym::Control_L)}},
      {"AltLetterIsSystem", {KeyDown(Keysym::Alt_L), KeyDown('x', "x"), KeyUp('x'), KeyUp(Keysym::Alt_L)}},
      {"F10IsSystemWithoutAlt", {KeyDown(Keysym::F10), KeyUp(Keysym::F10)}},
      {"ControlAltIsNotSystemAndTypesNothing",
       {KeyDown(Keysym::Control_L), KeyDown(Keysym::Alt_L), KeyDown('q'), KeyUp('q'), KeyUp(Keysym::Alt_L),
        KeyUp(Keysym::Control_L)}},
      {"ArrowIsExtended", {KeyDown(Keysym::Right), KeyUp(Keysym::Right)}},
      {"RightControlIsExtended", {KeyDown(Keysym::Control_R), KeyUp(Keysym::Control_R)}},
      {"EnterGivesCarriageReturn", {KeyDown(Keysym::Return, "\r"), KeyUp(Keysym::Return)}},
      {"DoubleClick", {MoveTo(10, 15), Down(1), Up(1), Down(1), Up(1)}},
      {"MiddleAndRightButtons", {MoveTo(30, 20), Down(2), Up(2), Down(3), Up(3)}},
      {"WheelBothWays", {MoveTo(40, 30), Down(4), Up(4), Down(5), Up(5), Down(6), Up(6), Down(7), Up(7)}},
      {"DragWithEveryMotion",
       {MoveTo(10, 10), Down(1), MoveTo(14, 12), MoveTo(20, 16), MoveTo(33, 25), MoveTo(60, 40), Up(1)}},
  };
  return rows;
}

TEST_F(X11Windows, InputThroughTheServerGivesTheMessagesOfTheHeadlessTranslation) {
  unsigned long xid = 0;
  // One window serves both halves of the comparison, as recorded messages are equal only if their
  // window handles are.
  HWND hwnd = Shown(200, 150, 80, 60, &xid);
  // The driver works in screen coordinates and the headless calls in client ones. Adding this
  // origin turns a step's (10, 15) into (210, 165) for the driver.
  const POINT origin = driver_->Origin(xid);
  ASSERT_EQ(origin.x, 200);
  // Each half starts with the pointer at a mark and ends by moving it to
  // another: what lies between is the gesture's own.
  const POINT start{1, 1}, end{78, 58};
  auto between = [&] {
    std::vector<Seen> out;
    for (const Seen& s : Input()) {
      if (s.message == WM_MOUSEMOVE && GET_X_LPARAM(s.lParam) == end.x && GET_Y_LPARAM(s.lParam) == end.y) break;
      out.push_back(s);
    }
    return out;
  };
  // A middle click elsewhere makes the next left click a first one again.
  auto forgetClicks = [&] {
    Win32Headless::Click(hwnd, 70, 50, 2);
    // The condition holds at once, so the call is made for its pumping and not to wait for
    // something.
    XDriver::PumpUntil([] { return true; }, kDeadline);
  };
  for (const Gesture& g : Gestures()) {
    SCOPED_TRACE(g.name);
    forgetClicks();
    // Going to the end mark first makes the next move a real change of place, wherever the pointer
    // rested before.
    driver_->MoveTo(origin.x + end.x, origin.y + end.y);
    driver_->MoveTo(origin.x + start.x, origin.y + start.y);
    ASSERT_TRUE(XDriver::PumpUntil([&] { return SawMoveTo(start); }, kDeadline));
    // Cleared only after the start mark has arrived, so that messages from the approach cannot
    // slip into the gesture.
    g_log.clear();
    for (const Step& s : g.steps) {
      switch (s.kind) {
        case Step::Move: driver_->MoveTo(origin.x + s.a, origin.y + s.b); break;
        case Step::Press: driver_->Button(s.a, true); break;
        case Step::Release: driver_->Button(s.a, false); break;
        case Step::KeyDown: ASSERT_TRUE(driver_->Key(static_cast<std::uint32_t>(s.a), true)); break;
        case Step::KeyUp: ASSERT_TRUE(driver_->Key(static_cast<std::uint32_t>(s.a), false)); break;
      }
    }
    driver_->MoveTo(origin.x + end.x, origin.y + end.y);
    ASSERT_TRUE(XDriver::PumpUntil([&] { return SawMoveTo(end); }, kDeadline));
    // Copied out now because the headless half below clears the log.
    const std::vector<Seen> server = between();

    forgetClicks();
    Win32Headless::MovePointer(hwnd, start.x, start.y);
    // The server remembers where the pointer is, but the headless calls need a position with each
    // button, so the last move is carried along here.
    POINT at = start;
    XDriver::PumpUntil([] { return true; }, kDeadline);
    g_log.clear();
    for (const Step& s : g.steps) {
      switch (s.kind) {
        case Step::Move:
          at = POINT{s.a, s.b};
          Win32Headless::MovePointer(hwnd, at.x, at.y);
          break;
        case Step::Press:
        case Step::Release:
          // X reports the wheel as buttons from 4 up, with a press and a release for each notch.
          // The press makes the notch and the release is dropped; otherwise one notch would count
          // twice.
          if (s.a >= 4) {
            // Buttons 4 and 5 are the vertical wheel, giving +1 and -1. Buttons 6 and 7 are the
            // horizontal one, giving -1 and +1.
            if (s.kind == Step::Press) Win32Headless::Wheel(hwnd, at.x, at.y, s.a == 4 || s.a == 7 ? 1 : -1, s.a >= 6);
          } else if (s.kind == Step::Press) {
            Win32Headless::Press(hwnd, at.x, at.y, s.a);
          } else {
            Win32Headless::Release(hwnd, at.x, at.y, s.a);
          }
          break;
        case Step::KeyDown: Win32Headless::KeyDown(hwnd, static_cast<std::uint32_t>(s.a), s.text); break;
        case Step::KeyUp: Win32Headless::KeyUp(hwnd, static_cast<std::uint32_t>(s.a)); break;
      }
    }
    Win32Headless::MovePointer(hwnd, end.x, end.y);
    ASSERT_TRUE(XDriver::PumpUntil([&] { return SawMoveTo(end); }, kDeadline));
    const std::vector<Seen> headless = between();

    EXPECT_EQ(server, headless);
    // Two empty lists would also be equal, so this rules out a gesture that produced nothing in
    // either half.
    EXPECT_FALSE(server.empty());
  }
}

TEST_F(X11Windows, AHeldKeyRepeatsItsPressWithNoReleaseBetween) {
  unsigned long xid = 0;
  HWND hwnd = Shown(200, 150, 80, 60, &xid);
  auto count = [](UINT message) {
    return std::count_if(g_log.begin(), g_log.end(), [&](const Seen& s) { return s.message == message; });
  };
  g_log.clear();
  ASSERT_TRUE(driver_->Key('b', true));
  // Three presses are the first one and at least two repeats.
  const bool repeated = XDriver::PumpUntil([&] { return count(WM_KEYDOWN) >= 3; }, kDeadline);
  // Released before the result is asserted: a failed assertion ends the test, and the key would
  // otherwise stay held at the server for the tests that follow.
  ASSERT_TRUE(driver_->Key('b', false));
  ASSERT_TRUE(repeated) << "the server repeats a held key";
  // Exactly one release. If the translation passed on a release for each repeat, the count would
  // go past one.
  ASSERT_TRUE(XDriver::PumpUntil([&] { return count(WM_KEYUP) == 1; }, kDeadline));
  const std::vector<Seen> server = Input();
  // At least three presses, a character for each of them and the single release: 3 + 3 + 1 = 7.
  ASSERT_GE(server.size(), 7u);
  EXPECT_EQ(server.back().message, static_cast<UINT>(WM_KEYUP)) << "no release before the last";
  EXPECT_EQ(count(WM_CHAR), count(WM_KEYDOWN));

  // How many repeats arrive depends on timing, so the headless half replays the number actually
  // seen instead of a fixed one.
  const long presses = count(WM_KEYDOWN);
  g_log.clear();
  for (long i = 0; i < presses; ++i) Win32Headless::KeyDown(hwnd, 'b', "b");
  Win32Headless::KeyUp(hwnd, 'b');
  ASSERT_TRUE(XDriver::PumpUntil([&] { return count(WM_KEYUP) == 1; }, kDeadline));
  // Compares lParam as well, where Win32 keeps the repeat count and the flag for a key that was
  // already down.
  EXPECT_EQ(server, Input());
}

TEST_F(X11Windows, TypedTextArrivesAsItsCharacters) {
  unsigned long xid = 0;
  Shown(200, 150, 80, 60, &xid);
  ASSERT_TRUE(driver_->Type("Hi, X!"));
  std::u16string typed;
  ASSERT_TRUE(XDriver::PumpUntil(
      [&] {
        // Each look reads the log from its start, so the text must be rebuilt and not appended to.
        typed.clear();
        for (const Seen& s : g_log) {
          if (s.message == WM_CHAR) typed += static_cast<char16_t>(s.wParam);
        }
        // At least six, not exactly six: surplus characters end the wait and then fail the
        // comparison below, which shows the text, instead of running into the deadline.
        return typed.size() >= 6;
      },
      kDeadline));
  EXPECT_EQ(typed, u"Hi, X!");
}

// The server stops reporting motion once the pointer is outside the window;
// the window holding the capture still hears of the move that took it out
// (the framework clears its hover that way), the others do not.
TEST_F(X11Windows, TheCaptureWindowSeesThePointerLeaveIt) {
  unsigned long xid = 0;
  HWND hwnd = Shown(200, 150, 80, 60, &xid);
  const POINT origin = driver_->Origin(xid);
  // True if the log holds a move outside the client area, which is 80 by 60 as created above.
  // Valid positions run from 0 to 79 and from 0 to 59.
  auto movedOutside = [&] {
    return std::any_of(g_log.begin(), g_log.end(), [](const Seen& s) {
      const int x = GET_X_LPARAM(s.lParam), y = GET_Y_LPARAM(s.lParam);
      return s.message == WM_MOUSEMOVE && (x < 0 || y < 0 || x >= 80 || y >= 60);
    });
  };
  for (const bool captured : {true, false}) {
    SCOPED_TRACE(captured ? "captured" : "not captured");
    driver_->MoveTo(origin.x + 40, origin.y + 30);
    ASSERT_TRUE(XDriver::PumpUntil([&] { return SawMoveTo(POINT{40, 30}); }, kDeadline));
    if (captured) SetCapture(hwnd);
    // The way back ends at the same point as the way in, so the earlier arrival must be gone from
    // the log before that point can serve as a mark again.
    g_log.clear();
    // 120 lies beyond the width of 80 while 30 is within the height, so the pointer leaves through
    // the right edge.
    driver_->MoveTo(origin.x + 120, origin.y + 30);
    driver_->MoveTo(origin.x + 40, origin.y + 30);  // back in: the mark that the leave was handled
    ASSERT_TRUE(XDriver::PumpUntil([&] { return SawMoveTo(POINT{40, 30}); }, kDeadline));
    // Checks both directions: with the capture an outside move must be there, and without it there
    // must be none.
    EXPECT_EQ(movedOutside(), captured);
    // Ends the capture before the second round, which has to run without one.
    ReleaseCapture();
  }
}

TEST_F(X11Windows, FramesDrawnWithGdiPlusAndOpenGlAppearOnScreenAsInTheStore) {
  unsigned long gdiX = 0, glX = 0;
  HWND gdi = Shown(300, 100, 64, 48, &gdiX);
  Fill(gdi, 0xFFFFFFFF, 0xFF2040C0, RECT{10, 10, 30, 25});
  EXPECT_TRUE(ScreenShowsStore(gdi, gdiX, "gdiplus-frame"));
  // (15, 15) lies inside the square, which spans 10 to 29 across and 10 to 24 down. Checking a
  // known colour also catches a store and a screen that agree but are both wrong.
  EXPECT_EQ(driver_->Screenshot(gdiX).At(15, 15), 0xFF2040C0u);

  // Placed at 400, clear of the first window, which ends at 364, so neither covers the other in a
  // screenshot.
  HWND gl = Shown(400, 100, 64, 48, &glX);
  HDC dc = GetDC(gl);
  PIXELFORMATDESCRIPTOR pfd = WglTest::MakeFormat(PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER);
  const int format = ChoosePixelFormat(dc, &pfd);
  // WGL needs the pixel format set on the device context before a rendering context can be made
  // for it.
  ASSERT_TRUE(SetPixelFormat(dc, format, &pfd));
  HGLRC context = wglCreateContext(dc);
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(wglMakeCurrent(dc, context));
  glClearColor(0, 1, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_SCISSOR_TEST);
  // GL counts rows from the bottom, and glClear keeps to the scissor box. The red square is
  // therefore in the lower left corner: rows 40 to 47 of the 48 when counted from the top, which
  // is why (2, 45) is sampled below.
  glScissor(0, 0, 8, 8);
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // The format is double buffered, so the drawing is in the back buffer until this swap presents
  // it.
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

TEST_F(X11Windows, OnlyWhatChangedGoesToTheServer) {
  unsigned long xid = 0;
  HWND hwnd = Shown(300, 200, 120, 90, &xid);
  Fill(hwnd, 0xFF405060, 0xFFF0F0F0, RECT{10, 10, 20, 20});
  ASSERT_TRUE(ScreenShowsStore(hwnd, xid, "before-redraw"));
  // Lets work still pending from the first frame run before the counter is read, so that it is not
  // blamed on the second.
  XDriver::PumpUntil([] { return true; }, kDeadline);
  const unsigned long before = Win32X11::RequestsMade();
  Fill(hwnd, 0xFF405060, 0xFFF0F0F0, RECT{10, 10, 20, 20});  // the same pixels again
  XDriver::PumpUntil([] { return true; }, kDeadline);
  EXPECT_EQ(Win32X11::RequestsMade(), before) << "a frame that changed nothing sends nothing";

  // Fill repaints the background first, so the old square at (10, 10) disappears as the new one
  // appears, and both places differ from the last frame.
  Fill(hwnd, 0xFF405060, 0xFFF0F0F0, RECT{60, 40, 64, 44});  // one small square more
  // Read without pumping in between, so the request must already have been made when Fill returns.
  EXPECT_GT(Win32X11::RequestsMade(), before);
  EXPECT_TRUE(ScreenShowsStore(hwnd, xid, "small-change"));
  EXPECT_EQ(driver_->Screenshot(xid).At(61, 41), 0xFFF0F0F0u);
}

TEST_F(X11Windows, APlaceGivenAtTheServerBecomesTheWindowsOwnWithItsMoveAndSize) {
  unsigned long xid = 0;
  HWND hwnd = Shown(100, 100, 90, 70, &xid);
  g_log.clear();
  driver_->MoveResize(xid, 150, 120, 200, 110);
  // Gives the newest message of a kind, or null if there is none. The pointer leads into the log
  // and is lost once the vector grows, so it is looked up again on each look and not kept across
  // pumping.
  auto last = [](UINT message) {
    const Seen* found = nullptr;
    for (const Seen& s : g_log) {
      if (s.message == message) found = &s;
    }
    return found;
  };
  // Waits for the final values and not just for a message of each kind, so an intermediate place
  // or size on the way does not end the wait.
  ASSERT_TRUE(XDriver::PumpUntil(
      [&] {
        const Seen* size = last(WM_SIZE);
        const Seen* move = last(WM_MOVE);
        return size != nullptr && move != nullptr && size->lParam == MAKELPARAM(200, 110) &&
               move->lParam == MAKELPARAM(150, 120);
      },
      kDeadline));
  RECT r{};
  GetWindowRect(hwnd, &r);
  EXPECT_EQ(r.left, 150);
  EXPECT_EQ(r.top, 120);
  GetClientRect(hwnd, &r);
  EXPECT_EQ(r.right, 200) << "frames are zero";
  EXPECT_EQ(r.bottom, 110);
  // The square starts at (150, 80), wholly outside the former 90 by 70 area, so it can only show
  // if the store has grown.
  Fill(hwnd, 0xFF000000, 0xFF00FFFF, RECT{150, 80, 200, 110});
  EXPECT_TRUE(ScreenShowsStore(hwnd, xid, "after-resize")) << "the store has the new size";
  // The last pixel of the new size, since the client area runs to 199 across and 109 down.
  EXPECT_EQ(driver_->Screenshot(xid).At(199, 109), 0xFF00FFFFu);
}

TEST_F(X11Windows, UnmapAndMapAgainRepaintFromTheStoreWithoutAskingTheProgram) {
  unsigned long xid = 0;
  HWND hwnd = Shown(100, 300, 90, 70, &xid);
  Fill(hwnd, 0xFF102030, 0xFFE0C000, RECT{20, 20, 60, 50});
  ASSERT_TRUE(ScreenShowsStore(hwnd, xid, "before-unmap"));
  // Drops the paint messages from creating and drawing the window, so that the check at the end
  // sees only what the unmap and map caused.
  g_log.clear();
  driver_->Map(xid, false);
  // The unmap must have taken effect before mapping again; otherwise the wait for a viewable
  // window could be met by its old state.
  ASSERT_TRUE(driver_->WaitViewable(xid, false, kDeadline));
  driver_->Map(xid, true);
  ASSERT_TRUE(driver_->WaitViewable(xid, true, kDeadline));
  EXPECT_TRUE(ScreenShowsStore(hwnd, xid, "after-map"));
  for (const Seen& s : g_log) EXPECT_NE(s.message, WM_PAINT);
}

// An error of an earlier request (a focus the server refused, the window
// unmapped there before the backend heard of it) still on its way while the
// first copy of a window that was empty is attached: shared memory stays on
// all the same.
TEST_F(X11Windows, AnEarlierRequestsErrorDoesNotTurnSharedMemoryOff) {
  // Without shared memory at the start there is nothing that could be turned off, so the test is
  // skipped instead of failing.
  if (!Win32X11::SharesMemory()) GTEST_SKIP() << "the server shares no memory with this process";
  // Empty so far: it has no copy yet.
  HWND empty = CreateWindowExW(0, u"X11Recorder", u"", WS_POPUP, 300, 100, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(empty, nullptr);
  // Must come before the resize: growing from 0 by 0 to 200 by 120 is what brings about the first
  // attach, and the refused request has to be on its way by then.
  Win32X11::RefuseARequestBeforeTheNextAttach();
  // Its first copy: the refused request's error arrives while it is attached.
  SetWindowPos(empty, nullptr, 0, 0, 200, 120, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(Win32X11::SharesMemory());
}

}  // namespace
