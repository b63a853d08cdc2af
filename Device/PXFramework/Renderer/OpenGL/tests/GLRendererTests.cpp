#include <gtest/gtest.h>

#include <cstdlib>

#include "GLFixture.h"

namespace PX {
namespace {

using GLTesting::Image;

class GLRenderer : public GLTesting::GLRendererTest {};

TEST_F(GLRenderer, FilledRectanglesAreExactAndTranslated) {
  Image image = Paint([&] {
    renderer_->FillRect({0, 0, kWidth, kHeight}, ColorT::FromARGB(0xFF102030), true);
    CAutoClip saved(RCPtr<LRenderer>(renderer_.Get()), ClipParams::State());
    CAutoClip moved(RCPtr<LRenderer>(renderer_.Get()), ClipParams::Translation({10, 5}));
    renderer_->FillRect({0, 0, 8, 4}, ColorT::FromARGB(0xFFFF0000), true);
  });
  int l, t, r, b;
  EXPECT_EQ(image.Count(0xFFFF0000, 2, &l, &t, &r, &b), 32);
  EXPECT_EQ(l, 10);
  EXPECT_EQ(t, 5);
  EXPECT_EQ(r, 17);
  EXPECT_EQ(b, 8);
  EXPECT_EQ(image.Count(0xFF102030), kWidth * kHeight - 32);
}

// Held by a global: constructed before anything the renderer uses, so
// released after every static object of the process has gone.
RCPtr<LGLRenderer> g_heldUntilExit;

TEST_F(GLRenderer, ARendererReleasedAtExitLetsGoOfItsTexturesSafely) {
  // The GL's own threads do not survive a fork: the child starts afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Paint([&] { renderer_->DrawBitmap(CoordinateCoded(4, 4), {0, 0, 8, 8}, ResizeType::Stretch); });
        g_heldUntilExit = renderer_;
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace PX
