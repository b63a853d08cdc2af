/*
 * Exercises the WGL calls and their test hooks against the real GL: format choice, one format per
 * window, the two extension entry points, drawing, resizing, injected failures and object counts.
 * A typical case makes a window and sets its format, creates a context, makes it current, draws,
 * then reads pixels or counters through the hooks. That order matters, since a window without a
 * format gets no context. The format table, extensions and pending failures are shared by the
 * whole process, so the fixture resets them around each test and destroys the windows it recorded.
 */
#include <GL/gl.h>
#include <gtest/gtest.h>

#include "Handles.h"
#include "WglExt.h"
#include "WglTest.h"
#include "WinError.h"
#include "WinUser.h"

namespace {

// The two flags that the formats and requests built in these tests start from; single cases add
// buffering and swap bits.
constexpr DWORD kWindowGL = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;

// Base of both suites. Tests with expected indices 1 to 4 rely on the default table that the reset
// restores.
class WglTests : public ::testing::Test {
 protected:
  void SetUp() override { WglTest::Reset(); }
  void TearDown() override {
    // Released before its window is destroyed, so a test that stopped at a failed assertion leaves
    // no context current for the next one.
    wglMakeCurrent(nullptr, nullptr);
    for (HWND w : windows_) DestroyWindow(w);
    WglTest::Reset();
  }

  // A window of the size with a DC that has the format.
  HDC WindowWithFormat(int width, int height, int format, HWND* window = nullptr) {
    // The size becomes the size of the GL surface, which the drawing tests check.
    HWND w = CreateWindowExW(0, u"STATIC", u"", 0, 0, 0, width, height, nullptr, nullptr, nullptr, nullptr);
    windows_.push_back(w);
    HDC dc = GetDC(w);
    // EXPECT rather than ASSERT, because ASSERT macros can only be used in functions that return
    // void. The null descriptor is enough, as only the index counts.
    EXPECT_TRUE(SetPixelFormat(dc, format, nullptr));
    if (window != nullptr) *window = w;
    return dc;
  }

  // Windows to destroy in TearDown; a test that creates one without the helper adds it here
  // itself.
  std::vector<HWND> windows_;
};

TEST_F(WglTests, ChoosesTheFirstFormatWithEveryFlagAskedFor) {
  // Index 1 lacks double buffering and index 2 has it, so the first request must pass over 1 and
  // answer 2.
  WglTest::SetPixelFormats({WglTest::MakeFormat(kWindowGL), WglTest::MakeFormat(kWindowGL | PFD_DOUBLEBUFFER)});
  PIXELFORMATDESCRIPTOR asked = WglTest::MakeFormat(kWindowGL | PFD_DOUBLEBUFFER);
  EXPECT_EQ(ChoosePixelFormat(nullptr, &asked), 2);
  asked.dwFlags |= PFD_SWAP_COPY;  // none has it: the first OpenGL format
  EXPECT_EQ(ChoosePixelFormat(nullptr, &asked), 1);
  WglTest::SetPixelFormats({});
  EXPECT_EQ(ChoosePixelFormat(nullptr, &asked), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PIXEL_FORMAT);
}

TEST_F(WglTests, AWindowTakesOneFormatOnce) {
  HWND window = nullptr;
  HDC dc = WindowWithFormat(8, 8, 1, &window);
  // Repeating format 1 succeeds, while 2 fails although it is a valid index in the default table.
  EXPECT_TRUE(SetPixelFormat(dc, 1, nullptr));
  EXPECT_FALSE(SetPixelFormat(dc, 2, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PIXEL_FORMAT);
  HDC second = GetDC(window);  // the format belongs to the window, not the DC
  EXPECT_EQ(GetPixelFormat(second), 1);
  EXPECT_FALSE(SetPixelFormat(second, 99, nullptr));
  // A DC for the whole screen has no window that could hold a format.
  EXPECT_FALSE(SetPixelFormat(GetDC(nullptr), 1, nullptr));
}

TEST_F(WglTests, DescribesFormatsAndCountsThem) {
  PIXELFORMATDESCRIPTOR pfd{};
  // The return value is the table's size, 4, and not the index that was asked for; index 5 is just
  // past the end and gives 0.
  EXPECT_EQ(DescribePixelFormat(nullptr, 2, sizeof pfd, &pfd), 4);
  EXPECT_EQ(pfd.dwFlags, kWindowGL | PFD_DOUBLEBUFFER | PFD_SWAP_EXCHANGE);
  EXPECT_EQ(DescribePixelFormat(nullptr, 5, sizeof pfd, &pfd), 0);
  // With no bytes and no descriptor the call serves purely to count the formats.
  EXPECT_EQ(DescribePixelFormat(nullptr, 1, 0, nullptr), 4);
}

TEST_F(WglTests, ArbChoiceMatchesIntegerAttributes) {
  auto choose = reinterpret_cast<PFNWGLCHOOSEPIXELFORMATARBPROC>(wglGetProcAddress("wglChoosePixelFormatARB"));
  ASSERT_NE(choose, nullptr);
  // Name and value pairs, closed by a 0 name. Formats 1 and 4 are the double-buffered ones with
  // swap copy; 2 swaps by exchange and 3 has a single buffer.
  const int copy[] = {WGL_DRAW_TO_WINDOW_ARB, 1, WGL_PIXEL_TYPE_ARB, WGL_TYPE_RGBA_ARB, WGL_DOUBLE_BUFFER_ARB, 1,
                      WGL_SWAP_METHOD_ARB, WGL_SWAP_COPY_ARB, 0, 0};
  int formats[64] = {};
  UINT count = 0;
  ASSERT_TRUE(choose(nullptr, copy, nullptr, 64, formats, &count));
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(formats[0], 1);
  EXPECT_EQ(formats[1], 4);
  // A value of 0 demands that the property is absent, which leaves only format 3; it does not mean
  // "don't care".
  const int single[] = {WGL_DOUBLE_BUFFER_ARB, 0, 0, 0};
  ASSERT_TRUE(choose(nullptr, single, nullptr, 64, formats, &count));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(formats[0], 3);
  const int unknown[] = {0x7777, 1, 0, 0};
  EXPECT_FALSE(choose(nullptr, unknown, nullptr, 64, formats, &count));
  // The pointer was fetched before the failure was set, so the failure has to take effect when the
  // function is called, not when it is looked up.
  WglTest::FailNext("wglChoosePixelFormatARB");
  EXPECT_FALSE(choose(nullptr, copy, nullptr, 64, formats, &count));
}

TEST_F(WglTests, ExtensionsAndEntryPointsAreConfigurable) {
  auto extensions =
      reinterpret_cast<PFNWGLGETEXTENSIONSSTRINGARBPROC>(wglGetProcAddress("wglGetExtensionsStringARB"));
  ASSERT_NE(extensions, nullptr);
  // Set after the entry point was fetched: the string is read at each call.
  WglTest::SetExtensions("WGL_X");
  EXPECT_STREQ(extensions(nullptr), "WGL_X");
  WglTest::SetProcAvailable("wglGetExtensionsStringARB", false);
  EXPECT_EQ(wglGetProcAddress("wglGetExtensionsStringARB"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // Core GL functions are not handed out here, only the WGL extension entry points.
  EXPECT_EQ(wglGetProcAddress("glBegin"), nullptr);
  // The refused lookup counts as well: one success and one failure make 2, and the lookup of the
  // other name is not included.
  EXPECT_EQ(WglTest::ProcAddressCalls("wglGetExtensionsStringARB"), 2);
}

TEST_F(WglTests, DrawingReachesTheWindowsPixels) {
  HWND window = nullptr;
  HDC dc = WindowWithFormat(16, 8, 1, &window);
  HGLRC gl = wglCreateContext(dc);
  ASSERT_NE(gl, nullptr);
  ASSERT_TRUE(wglMakeCurrent(dc, gl));
  EXPECT_EQ(wglGetCurrentContext(), gl);
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // Limits the second clear to a 4 by 4 corner, so that one frame shows both colours and reveals
  // whether the rows are upside down.
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 0, 4, 4);  // bottom-left in GL, bottom rows of the window
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  EXPECT_TRUE(wglSwapLayerBuffers(dc, WGL_SWAP_MAIN_PLANE));
  EXPECT_TRUE(wglMakeCurrent(nullptr, nullptr));
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels = WglTest::ReadWindowPixels(window, &width, &height);
  ASSERT_EQ(width, 16);
  ASSERT_EQ(height, 8);
  EXPECT_EQ(pixels[0], 0xFF0000FFu);           // top left
  // Row 7 of 8, at index 7 * 16 = 112, is the bottom row because the pixels come top row first. A
  // read without the flip would find red at index 0 instead.
  EXPECT_EQ(pixels[7 * 16], 0xFFFF0000u);      // bottom left
  EXPECT_EQ(WglTest::SwapCount(window), 1);
  EXPECT_EQ(wglGetCurrentContext(), nullptr);  // the read put nothing current
  EXPECT_TRUE(wglDeleteContext(gl));
  EXPECT_EQ(WglTest::LiveContexts(), 0);
}

TEST_F(WglTests, AResizedWindowGetsASurfaceOfItsNewSize) {
  HWND window = nullptr;
  HDC dc = WindowWithFormat(16, 8, 1, &window);
  HGLRC gl = wglCreateContext(dc);
  ASSERT_TRUE(wglMakeCurrent(dc, gl));
  MoveWindow(window, 0, 0, 32, 4, FALSE);
  // Making the same context current again is what picks up the new client size, 32 by 4 instead of
  // 16 by 8.
  ASSERT_TRUE(wglMakeCurrent(dc, gl));
  int width = 0;
  WglTest::ReadWindowPixels(window, &width);
  EXPECT_EQ(width, 32);
  wglDeleteContext(gl);  // also releases it
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  // The surface belongs to the window and not to the context, so it must go when the window does.
  DestroyWindow(window);
  EXPECT_EQ(WglTest::LiveSurfaces(), 0);
}

TEST_F(WglTests, ContextsDrawOnlyOnWindowsOfTheirFormat) {
  HDC first = WindowWithFormat(4, 4, 1);
  HDC other = WindowWithFormat(4, 4, 2);
  HGLRC gl = wglCreateContext(first);
  EXPECT_FALSE(wglMakeCurrent(other, gl));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PIXEL_FORMAT);
  // Never given a format, so creating a context for it has to fail.
  HWND bare = CreateWindowExW(0, u"STATIC", u"", 0, 0, 0, 4, 4, nullptr, nullptr, nullptr, nullptr);
  windows_.push_back(bare);
  EXPECT_EQ(wglCreateContext(GetDC(bare)), nullptr);
  wglDeleteContext(gl);
}

// Test parameter: the name under which FailNext knows the call that shall fail.
struct InjectedFailure {
  const char* function;
};

class WglFailureTests : public WglTests, public ::testing::WithParamInterface<InjectedFailure> {};

// The second run uses the same window, so it also shows that a failure halfway leaves nothing that
// blocks a retry.
TEST_P(WglFailureTests, InjectedFailureFailsOnceThenWorks) {
  HWND window = CreateWindowExW(0, u"STATIC", u"", 0, 0, 0, 4, 4, nullptr, nullptr, nullptr, nullptr);
  windows_.push_back(window);
  HDC dc = GetDC(window);
  PIXELFORMATDESCRIPTOR pfd = WglTest::MakeFormat(kWindowGL);
  // The whole set-up sequence, false at the first call that fails. On the second run the window
  // may already have its format; choosing gives the same index again, and setting that one twice
  // is allowed.
  auto run = [&] {
    const int format = ChoosePixelFormat(dc, &pfd);
    PIXELFORMATDESCRIPTOR described{};
    if (format == 0 || !DescribePixelFormat(dc, format, sizeof described, &described) ||
        !SetPixelFormat(dc, format, &pfd)) {
      return false;
    }
    HGLRC gl = wglCreateContext(dc);
    if (gl == nullptr) return false;
    const bool ok = wglMakeCurrent(dc, gl) && wglSwapLayerBuffers(dc, WGL_SWAP_MAIN_PLANE);
    // Runs whether or not the calls above succeeded, so the context count is 0 at the end in every
    // case.
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(gl);
    return ok;
  };
  WglTest::FailNext(GetParam().function);
  EXPECT_FALSE(run());
  EXPECT_TRUE(run());
  EXPECT_EQ(WglTest::LiveContexts(), 0);
}

// One test per call, named after the function. The names must be unique and hold only letters,
// digits and underscores, which these do.
INSTANTIATE_TEST_SUITE_P(EachCall, WglFailureTests,
                         ::testing::Values(InjectedFailure{"ChoosePixelFormat"}, InjectedFailure{"DescribePixelFormat"},
                                           InjectedFailure{"SetPixelFormat"}, InjectedFailure{"wglCreateContext"},
                                           InjectedFailure{"wglMakeCurrent"}, InjectedFailure{"wglSwapLayerBuffers"}),
                         [](const auto& info) { return std::string(info.param.function); });

TEST_F(WglTests, CountsTheContextsListsAndTextures) {
  HDC dc = WindowWithFormat(4, 4, 1);
  HGLRC gl = wglCreateContext(dc);
  ASSERT_TRUE(wglMakeCurrent(dc, gl));
  const GLuint lists = glGenLists(3);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  // A generated name becomes a texture object only when it is first bound; without this line there
  // would be no texture to count.
  glBindTexture(GL_TEXTURE_2D, texture);
  for (GLuint i = 0; i < 3; ++i) {
    glNewList(lists + i, GL_COMPILE);
    glEndList();
  }
  WglTest::GLObjects objects = WglTest::CountGLObjects(gl);
  EXPECT_EQ(objects.lists, 3);
  EXPECT_EQ(objects.textures, 1);
  glDeleteLists(lists, 3);
  glDeleteTextures(1, &texture);
  wglMakeCurrent(nullptr, nullptr);
  // Counting has to reach the context's objects although the test released it just before.
  objects = WglTest::CountGLObjects(gl);  // also without a current context
  EXPECT_EQ(objects.lists, 0);
  EXPECT_EQ(objects.textures, 0);
  wglDeleteContext(gl);
}

}  // namespace
