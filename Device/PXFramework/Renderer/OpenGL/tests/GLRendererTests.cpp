#include <gtest/gtest.h>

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

}  // namespace
}  // namespace PX
