// Construction, render contexts, frames, scissor and purging of the OpenGL
// renderer over the WGL stand-in.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Clock.h"
#include "GLFixture.h"
#include "Win32Test.h"

namespace PX {
namespace {

using GLTesting::Image;

constexpr DWORD kWindowGL = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;
constexpr DWORD kCopy = kWindowGL | PFD_DOUBLEBUFFER | PFD_SWAP_COPY;
constexpr DWORD kExchange = kWindowGL | PFD_DOUBLEBUFFER | PFD_SWAP_EXCHANGE;
constexpr const char* kUpdateDriver =
    "Updating your video card driver, with the latest driver from the manufacturer of your video card, may solve "
    "this issue.";

class GLRendererSetup : public GLTesting::GLRendererTest {
 protected:
  HWND NewWindow() {
    HWND w = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, 16, 16, nullptr, nullptr, nullptr, nullptr);
    windows_.push_back(w);
    return w;
  }
  void TearDown() override {
    for (HWND w : windows_) DestroyWindow(w);
    GLRendererTest::TearDown();
  }
  std::vector<HWND> windows_;
};

struct FormatCase {
  const char* name;
  std::vector<DWORD> table;
  const char* missingProc;  // an entry point wglGetProcAddress does not give
  int format;
  bool copySwap;
  DWORD flags;
  int arbChoices;  // wglGetProcAddress("wglChoosePixelFormatARB") calls
};

std::vector<DWORD> FormatFourteenTable() {
  std::vector<DWORD> table(13, kExchange);
  table.push_back(0x8465);
  return table;
}

const FormatCase kFormatCases[] = {
    {"CopySwapSkipsTheArbPath", {kCopy, kExchange}, nullptr, 1, true, kCopy, 0},
    {"ExchangeSwapTriesArbAndKeepsWhatItHas", {kExchange, kWindowGL}, nullptr, 1, false, kExchange, 2},
    {"CompositionTakesTheArbFormat", {kCopy | PFD_SUPPORT_COMPOSITION}, nullptr, 1, true,
     kCopy | PFD_SUPPORT_COMPOSITION, 2},
    {"GenericArbFormatKeepsTheFirstPass", {kExchange, 0x8465}, nullptr, 2, false, 0x8465, 2},
    {"FormatFourteenLosesItsGenericBit", FormatFourteenTable(), nullptr, 14, true, 0x8425, 2},
    {"WithoutArbChoiceTheFirstPassStays", {kExchange}, "wglChoosePixelFormatARB", 1, false, kExchange, 1},
};

class GLRendererFormats : public GLRendererSetup, public testing::WithParamInterface<FormatCase> {};

TEST_P(GLRendererFormats, ChoosesFormatAndSwapAsTheTableOffers) {
  const FormatCase& c = GetParam();
  std::vector<PIXELFORMATDESCRIPTOR> table;
  for (DWORD flags : c.table) table.push_back(WglTest::MakeFormat(flags));
  WglTest::SetPixelFormats(table);
  if (c.missingProc != nullptr) WglTest::SetProcAvailable(c.missingProc, false);
  HWND window = NewWindow();
  RCPtr<LGLRenderer> renderer = MakeRenderer(window);
  EXPECT_EQ(renderer->GetPixelFormatIndex(), c.format);
  EXPECT_TRUE(renderer->IsDoubleBuffered());
  EXPECT_EQ(renderer->IsCopySwap(), c.copySwap);
  EXPECT_EQ(renderer->GetPixelFormatDescription().dwFlags, c.flags);
  EXPECT_EQ(WglTest::ProcAddressCalls("wglChoosePixelFormatARB"), c.arbChoices);
  EXPECT_TRUE(Win32Test::TakeMessageBoxes().empty());
  EXPECT_EQ(WglTest::LiveContexts(), 2);  // the fixture's renderer and this one

  // Whatever was chosen, a frame reaches the window.
  RCPtr<LRenderContextInfo> context;
  renderer->InitRenderContextInfo({0, 0, 16, 16}, window, false, context);
  renderer->RenderStart(context);
  renderer->FillRect({0, 0, 16, 16}, ColorT::FromARGB(0xFF00FF00), true);
  renderer->RenderFinish(context);
  EXPECT_TRUE(GLTesting::NearRGB(WglTest::ReadWindowPixels(window)[0], 0xFF00FF00));
  EXPECT_EQ(WglTest::SwapCount(window), c.copySwap ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, GLRendererFormats, testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GLRendererSetup, AMissingExtensionStringShowsTheErrorAndGoesOn) {
  WglTest::SetPixelFormats({WglTest::MakeFormat(kExchange)});
  WglTest::SetProcAvailable("wglGetExtensionsStringARB", false);
  RCPtr<LGLRenderer> renderer = MakeRenderer(NewWindow());
  EXPECT_FALSE(renderer->IsCopySwap());
  std::vector<Win32Test::MessageBoxCall> boxes = Win32Test::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "OpenGL Error");
  EXPECT_EQ(boxes[0].type, MB_OK);
  // The system text stands in for %s, the error number for %d; the whole
  // text is cut at 179 characters.
  const std::string full = std::string("wglGetProcAddress(\"wglGetExtensionsStringARB\") failed with error 127: ") +
                           "The specified procedure could not be found.\r\n." + kUpdateDriver;
  EXPECT_EQ(boxes[0].text, full.substr(0, 179));
}

struct FailureCase {
  const char* name;
  const char* function;  // injected WGL failure; null: the dummy window fails
  int skip;
  bool arb;  // with a format table that takes the ARB path
  const char* message;  // null: no message box
  int line;
};

const FailureCase kFailureCases[] = {
    {"ChoosePixelFormat", "ChoosePixelFormat", 0, false, "ChoosePixelFormat failed.", 144},
    {"DummyWindow", nullptr, 0, false, nullptr, 150},
    {"SetPixelFormat", "SetPixelFormat", 0, false, "SetPixelFormat failed.", 161},
    {"CreateContext", "wglCreateContext", 0, false, "wglCreateContext failed.", 171},
    {"ArbSetPixelFormat", "SetPixelFormat", 1, true, "SetPixelFormat failed.", 247},
};

class GLRendererFailures : public GLRendererSetup, public testing::WithParamInterface<FailureCase> {};

TEST_P(GLRendererFailures, ShowTheReasonThenThrowNamingTheLine) {
  const FailureCase& c = GetParam();
  if (c.arb) WglTest::SetPixelFormats({WglTest::MakeFormat(kCopy | PFD_SUPPORT_COMPOSITION)});
  HWND window = NewWindow();
  const long dcs = Win32Test::OpenDeviceContexts();
  Win32Test::TakeMessageBoxes();
  if (c.function != nullptr) {
    WglTest::FailNext(c.function, 1, c.skip);
  } else {
    Win32Test::FailWindowCreations(1);
  }
  try {
    MakeRenderer(window);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Runtime Error : PX::LGLRenderer::LGLRenderer : Renderer\\OpenGL\\GLRenderer : Line " +
                                         std::to_string(c.line));
  }
  std::vector<Win32Test::MessageBoxCall> boxes = Win32Test::TakeMessageBoxes();
  if (c.message == nullptr) {
    EXPECT_TRUE(boxes.empty());
  } else {
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, std::string(c.message) + kUpdateDriver);
    EXPECT_EQ(boxes[0].caption, "OpenGL Error");
    EXPECT_EQ(boxes[0].type, MB_ICONWARNING);
  }
  // Nothing of the failed construction stays behind.
  EXPECT_EQ(WglTest::LiveContexts(), 1);
  EXPECT_EQ(Win32Test::OpenDeviceContexts(), dcs);
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, GLRendererFailures, testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GLRendererSetup, ARenderContextWhoseWindowRefusesTheFormatThrows) {
  // A window that took another format cannot be drawn by this renderer.
  HWND window = NewWindow();
  HDC dc = GetDC(window);
  ASSERT_TRUE(SetPixelFormat(dc, 2, nullptr));
  ReleaseDC(window, dc);
  RCPtr<LRenderContextInfo> context;
  EXPECT_THROW(renderer_->InitRenderContextInfo({0, 0, 16, 16}, window, false, context), std::runtime_error);
  std::vector<Win32Test::MessageBoxCall> boxes = Win32Test::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, std::string("SetPixelFormat failed.") + kUpdateDriver);
  // A null window has no device context: the same failure.
  EXPECT_THROW(renderer_->InitRenderContextInfo({0, 0, 16, 16}, nullptr, true, context), std::runtime_error);
}

TEST_F(GLRendererSetup, ExtensionNamesMatchOnlyAsWholeWords) {
  struct Case {
    const char* extensions;
    const char* name;
    bool found;
  } cases[] = {
      {"WGL_ARB_pixel_format", "WGL_ARB_pixel_format", true},
      {"WGL_ARB_pixel_format_float", "WGL_ARB_pixel_format", false},
      {"WGL_ARB_pixel_format_float WGL_ARB_pixel_format", "WGL_ARB_pixel_format", true},
      {"XWGL_ARB_pixel_format WGL_EXT_y", "WGL_ARB_pixel_format", false},
      {"WGL_A WGL_ARB_pixel_format WGL_B", "WGL_ARB_pixel_format", true},
      {"WGL_A WGL_B", "", false},
      {"WGL_A WGL_B", "WGL_A WGL_B", false},
      {"", "WGL_A", false},
  };
  for (const Case& c : cases) {
    WglTest::SetExtensions(c.extensions);
    EXPECT_EQ(LGLRenderer::IsWglExtensionSupported(nullptr, c.name), c.found) << c.extensions << " / " << c.name;
  }
}

TEST_F(GLRendererSetup, ScissorBoxesFlipRowsCutAtZeroAndKeepNothingForEmptyClips) {
  struct Case {
    RectT<double> clip;
    RectT<LONG> box;
  } cases[] = {
      {{10, 5, 20, 10}, {10, 33, 20, 10}},           // y counted from the bottom of 48
      {{-4, 0, 10, 48}, {0, 0, 6, 48}},              // partly left: cut at 0
      {{0, 40, 10, 20}, {0, 0, 10, 8}},              // partly below
      {{-20, 0, 10, 10}, {0, 0, 0, 0}},              // entirely left: no pixel
      {{0, 60, 10, 10}, {0, 0, 0, 0}},               // entirely below
      {{2.5, 0.4, 3.4, 2.5}, {3, 45, 3, 3}},         // halves away from zero
      {RenderState::kUnboundedClip, {0, 0, INT32_MAX, INT32_MAX}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LGLRenderer::ScissorBox(c.clip, 48), c.box) << c.clip.x << "," << c.clip.y;
  }
}

TEST_F(GLRendererSetup, ClipsLimitDrawingAndAnEmptyClipDrawsNothingEvenBesideASmallViewport) {
  RCPtr<LRenderer> r(renderer_.Get());
  Image image = Paint([&] {
    CAutoClip clip(r, ClipParams::Clip({-4, 2, 10, 6}, {-4, 2, 10, 6}));  // partly left of the window
    renderer_->FillRect({-10, -10, 100, 100}, ColorT::FromARGB(0xFFFF0000), true);
  });
  int l, t, right, b;
  EXPECT_EQ(image.Count(0xFFFF0000, 2, &l, &t, &right, &b), 6 * 6);
  EXPECT_EQ(l, 0);
  EXPECT_EQ(right, 5);
  EXPECT_EQ(t, 2);

  // An inner context with a viewport narrower than the window: its empty
  // clip must not open the pixel just right of its viewport.
  RCPtr<LRenderContextInfo> outer = WindowContext();
  RCPtr<LRenderContextInfo> inner;
  renderer_->InitRenderContextInfo({0, 0, 20, kHeight}, window_, true, inner);
  renderer_->RenderStart(outer);
  renderer_->FillRect({0, 0, kWidth, kHeight}, ColorT(), false);
  renderer_->RenderStart(inner);
  {
    CAutoClip clip(r, ClipParams::Clip({-30, 0, 10, 10}, {-30, 0, 10, 10}));
    renderer_->FillRect({-100, -100, 500, 500}, ColorT::FromARGB(0xFFFF0000), true);
  }
  renderer_->RenderFinish(inner);
  renderer_->RenderFinish(outer);
  EXPECT_EQ(Window().Count(0xFFFF0000), 0);
}

TEST_F(GLRendererSetup, NestedFinishRestoresTheOuterViewportAndPurgesOnlyWhenOutermost) {
  Clock::UseVirtualTime(Clock::Time{0xFFFFFFFFull - 1000} * Clock::kMillisecond);  // the 32-bit clock wraps soon
  renderer_ = MakeRenderer(window_);
  PolylineT<float> shape;
  const PointT<float> points[] = {{0, 0}, {10, 0}, {10, 10}};
  shape.SetPoints(points, 3);
  RCPtr<LRenderContextInfo> outer = WindowContext();
  RCPtr<LRenderContextInfo> inner;
  renderer_->InitRenderContextInfo({0, 0, 16, 16}, window_, true, inner);
  wglMakeCurrent(nullptr, nullptr);

  auto frame = [&](bool nested) {
    renderer_->RenderStart(outer);
    renderer_->FillPolygon(shape, ColorT::FromARGB(0xFF0000FF), {0, 0}, {1, 1}, true);
    if (nested) {
      renderer_->RenderStart(inner);
      renderer_->RenderFinish(inner);
      GLint viewport[4] = {};
      glGetIntegerv(GL_VIEWPORT, viewport);
      EXPECT_EQ(viewport[2], kWidth);
      EXPECT_EQ(viewport[3], kHeight);
    }
    renderer_->RenderFinish(outer);
  };
  auto lists = [&] { return WglTest::CountGLObjects(renderer_->GetGLContext()).lists; };
  frame(false);
  EXPECT_EQ(lists(), 1);
  // Five minutes on, across the wrap of the millisecond clock: the nested
  // finish does not purge; the outermost one does, and keeps the list that
  // was used since the renderer was built.
  Clock::AdvanceBy(Clock::Time{300001} * Clock::kMillisecond);
  renderer_->RenderStart(outer);
  renderer_->RenderStart(inner);
  renderer_->RenderFinish(inner);
  renderer_->RenderFinish(outer);
  EXPECT_EQ(lists(), 1);
  // Five more unused minutes: the purge drops it, and as it runs while the
  // GL context is current, the display list itself goes.
  Clock::AdvanceBy(Clock::Time{300001} * Clock::kMillisecond);
  renderer_->RenderStart(outer);
  renderer_->RenderFinish(outer);
  EXPECT_EQ(lists(), 0);
  // Compiled again; a frame within the interval purges nothing.
  frame(true);
  Clock::AdvanceBy(Clock::Time{1000} * Clock::kMillisecond);
  renderer_->RenderStart(outer);
  renderer_->RenderFinish(outer);
  EXPECT_EQ(lists(), 1);
}

// A frame started and finished inside another, on an offscreen context of
// the same or of another window with a clip of its own, or on another
// window's own renderer (a dialog run from a draw, an update of another
// window), or an update of the main window run from a dialog's draw while
// the main window's own frame is still open: the outer frame then draws on
// its own window again, within its own clip.
TEST_F(GLRendererSetup, NestedFinishGivesTheOuterFrameItsSurfaceAndClipBack) {
  const HWND dialog = NewWindow();
  const RCPtr<LGLRenderer> dialogs = MakeRenderer(dialog);
  const struct {
    const char* name;
    HWND innerWindow;
    bool offscreen;
    LGLRenderer* innerRenderer;
    bool dialogOuter;  // the outer frame is the dialog's, inside one of the main window's
  } cases[] = {{"same window", window_, true, renderer_.Get(), false},
               {"another window", NewWindow(), true, renderer_.Get(), false},
               {"another window's renderer", dialog, false, dialogs.Get(), false},
               {"the main window's update inside a dialog's frame", window_, true, renderer_.Get(), true}};
  for (const auto& c : cases) {
    LGLRenderer* const outerRenderer = c.dialogOuter ? dialogs.Get() : renderer_.Get();
    RCPtr<LRenderer> r(outerRenderer);
    RCPtr<LRenderContextInfo> main = WindowContext();
    RCPtr<LRenderContextInfo> outer = main;
    if (c.dialogOuter) {
      ASSERT_EQ(dialogs->InitRenderContextInfo({0, 0, 16, 16}, dialog, false, outer), S_OK);
    }
    RCPtr<LRenderContextInfo> inner;
    ASSERT_EQ(c.innerRenderer->InitRenderContextInfo({0, 0, 16, 16}, c.innerWindow, c.offscreen, inner), S_OK);
    wglMakeCurrent(nullptr, nullptr);
    if (c.dialogOuter) renderer_->RenderStart(main);
    outerRenderer->RenderStart(outer);
    outerRenderer->FillRect({0, 0, kWidth, kHeight}, ColorT(), false);
    {
      CAutoClip clip(r, ClipParams::Clip({4, 6, 20, 10}, {4, 6, 20, 10}));
      c.innerRenderer->RenderStart(inner);
      c.innerRenderer->SetClipRect({0, 0, 2, 2});
      c.innerRenderer->RenderFinish(inner);
      outerRenderer->FillRect({-10, -10, 100, 100}, ColorT::FromARGB(0xFFFFFFFF), true);
    }
    outerRenderer->RenderFinish(outer);
    if (c.dialogOuter) {
      renderer_->RenderFinish(main);
      // The dialog is 16 pixels wide: 12 columns of the clip are on it.
      int white = 0;
      for (std::uint32_t p : WglTest::ReadWindowPixels(dialog)) white += GLTesting::NearRGB(p, 0xFFFFFFFF) ? 1 : 0;
      EXPECT_EQ(white, 12 * 10) << c.name;
      continue;
    }
    int l, t, right, b;
    EXPECT_EQ(Window().Count(0xFFFFFFFF, 0, &l, &t, &right, &b), 20 * 10) << c.name;
    EXPECT_EQ(l, 4) << c.name;
    EXPECT_EQ(t, 6) << c.name;
  }
}

// With no frame started, finishing null is the mismatch error and touches
// nothing of GL: the matrix stack, a pending error and the current context
// stay as they were.
TEST_F(GLRendererSetup, FinishingNullWithNoFrameStartedThrowsBeforeTouchingGL) {
  RCPtr<LRenderContextInfo> offscreen;
  ASSERT_EQ(renderer_->InitRenderContextInfo({0, 0, 16, 16}, window_, true, offscreen), S_OK);
  ASSERT_EQ(wglGetCurrentContext(), renderer_->GetGLContext());
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glPushMatrix();
  glTranslatef(5, 7, 0);
  while (glGetError() != GL_NO_ERROR) {
  }
  glEnable(0xFFFF);  // leaves GL_INVALID_ENUM pending
  GLint depth = 0;
  glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &depth);

  std::string thrown;
  try {
    renderer_->RenderFinish(nullptr);
  } catch (const std::runtime_error& e) {
    thrown = e.what();
  }
  EXPECT_EQ(thrown,
            "Runtime Error : RenderFinish context does not match RenderStart context : PX::LRenderer::RenderFinish : "
            "Device\\PXFramework\\Renderer\\Renderer : Line 250");
  EXPECT_EQ(wglGetCurrentContext(), renderer_->GetGLContext());
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_ENUM)) << "the pending error was not drained";
  GLint after = 0;
  glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &after);
  EXPECT_EQ(after, depth) << "no matrix was popped";
  GLfloat matrix[16] = {};
  glGetFloatv(GL_MODELVIEW_MATRIX, matrix);
  EXPECT_EQ(matrix[12], 5.0f);
  EXPECT_EQ(matrix[13], 7.0f);
  glPopMatrix();
  EXPECT_EQ(renderer_->GetContextDepth(), 0u);
}

TEST_F(GLRendererSetup, ContextsReportTheLargestViewportAndTheRendererType) {
  RCPtr<LRenderContextInfo> context = WindowContext();
  std::int32_t w = 0, h = 0;
  context->GetMaxViewportSize(w, h);
  EXPECT_GE(w, 4096);
  EXPECT_GE(h, 4096);
  EXPECT_EQ(renderer_->GetRendererType(), 0);
}

TEST_F(GLRendererSetup, TheFactoryBuildsItForTypeZero) {
  LGLRenderer::Register();
  RCPtr<LRenderer> made = LRenderer::Create(0, {0, 0, 16, 16}, NewWindow());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->GetRendererType(), kRendererOpenGL);
  made = nullptr;
  LRenderer::RegisterRendererType(kRendererOpenGL, nullptr);
}

}  // namespace
}  // namespace PX
