// The OpenGL and the GDI+ renderer each take only render contexts of their
// own kind: one made by the other renderer is refused by every operation
// that takes a context (RenderFinish with the mismatch error, as that context
// is never the current one), which then leaves the frame in progress as it
// was.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "GLFixture.h"
#include "Renderer/Gdi/GDIRenderer.h"

namespace PX {
namespace {

using ContextCall = std::function<PXRESULT(LRenderer&, const RCPtr<LRenderContextInfo>&)>;

constexpr const char* kMismatch =
    "Runtime Error : RenderFinish context does not match RenderStart context : PX::LRenderer::RenderFinish : "
    "Device\\PXFramework\\Renderer\\Renderer : Line 250";

struct EntryPoint {
  const char* name;
  ContextCall call;
  bool takesNull;       // null is refused in the same way (RenderStart throws its own error for it)
  const char* throws;   // the error the refusal throws; null: the call answers E_INVALIDARG
};

const std::vector<EntryPoint>& EntryPoints() {
  static const std::vector<EntryPoint> points = {
      {"RenderStart", [](LRenderer& r, const RCPtr<LRenderContextInfo>& c) { return r.RenderStart(c); }, false,
       nullptr},
      {"RenderFinish", [](LRenderer& r, const RCPtr<LRenderContextInfo>& c) { return r.RenderFinish(c); }, true,
       kMismatch},
      {"BlitContextRect",
       [](LRenderer& r, const RCPtr<LRenderContextInfo>& c) { return r.BlitContextRect(c, {1, 1}, {0, 0, 4, 4}); },
       true, nullptr},
      {"BlitContext", [](LRenderer& r, const RCPtr<LRenderContextInfo>& c) { return r.BlitContext(c, {0, -2}); },
       true, nullptr},
  };
  return points;
}

using Contexts = std::vector<std::pair<std::string, RCPtr<LRenderContextInfo>>>;

// Every entry point of renderer, called inside a frame of its own context
// with each of the foreign contexts (and null where it takes one): each call
// is refused as its entry says and leaves the frame current, and the frame
// then finishes as usual.
void ExpectForeignContextsRefused(LRenderer& renderer, const RCPtr<LRenderContextInfo>& own,
                                  const Contexts& foreign) {
  for (const EntryPoint& point : EntryPoints()) {
    Contexts arguments = foreign;
    if (point.takesNull) arguments.emplace_back("null", nullptr);
    for (const auto& [label, context] : arguments) {
      SCOPED_TRACE(std::string(point.name) + " of " + label);
      ASSERT_EQ(renderer.RenderStart(own), S_OK);
      PXRESULT result = S_OK;
      std::string thrown;
      try {
        result = point.call(renderer, context);
      } catch (const std::runtime_error& e) {
        thrown = e.what();
      }
      if (point.throws) {
        EXPECT_EQ(thrown, point.throws);
      } else {
        EXPECT_EQ(thrown, "");
        EXPECT_EQ(result, E_INVALIDARG);
      }
      EXPECT_EQ(renderer.GetContextDepth(), 1u);
      EXPECT_EQ(renderer.GetCurrentContext(), own.Get());
      EXPECT_EQ(renderer.RenderFinish(own), S_OK);
    }
  }
}

class GLGdiContexts : public GLTesting::GLRendererTest {
 protected:
  void SetUp() override {
    GLRendererTest::SetUp();
    gdiWindow_ = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, kWidth, kHeight, nullptr, nullptr, nullptr,
                                 nullptr);
    gdi_ = RCPtr<LGDIRenderer>(new LGDIRenderer);
  }
  void TearDown() override {
    gdi_ = nullptr;
    DestroyWindow(gdiWindow_);
    GLRendererTest::TearDown();
  }

  // A window context and an offscreen-only one of renderer.
  Contexts ContextsOf(LRenderer& renderer, HWND window) {
    Contexts made{{"a window context", nullptr}, {"an offscreen context", nullptr}};
    EXPECT_EQ(renderer.InitRenderContextInfo({0, 0, kWidth, kHeight}, window, false, made[0].second), S_OK);
    EXPECT_EQ(renderer.InitRenderContextInfo({0, 0, 16, 16}, window, true, made[1].second), S_OK);
    return made;
  }

  HWND gdiWindow_ = nullptr;
  RCPtr<LGDIRenderer> gdi_;
};

TEST_F(GLGdiContexts, TheOpenGLRendererRefusesContextsOfTheGdiRenderer) {
  const Contexts foreign = ContextsOf(*gdi_, gdiWindow_);
  ExpectForeignContextsRefused(*renderer_, WindowContext(), foreign);
}

TEST_F(GLGdiContexts, TheGdiRendererRefusesContextsOfTheOpenGLRenderer) {
  const Contexts foreign = ContextsOf(*renderer_, window_);
  wglMakeCurrent(nullptr, nullptr);
  Contexts own = ContextsOf(*gdi_, gdiWindow_);
  ExpectForeignContextsRefused(*gdi_, own[0].second, foreign);
}

}  // namespace
}  // namespace PX
