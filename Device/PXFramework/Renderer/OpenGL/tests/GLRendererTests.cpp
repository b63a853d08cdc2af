#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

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

// A filled polygon's work is bounded by its points and by how often its
// outline crosses itself: at each limit it is filled, one beyond it draws
// nothing.
TEST_F(GLRenderer, FilledPolygonsAreBoundedByPointsAndCrossings) {
  auto circle = [](std::uint32_t n) {
    std::vector<PointT<float>> points(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const double a = 6.283185307179586 * i / n;
      points[i] = {static_cast<float>(30 + 20 * std::cos(a)), static_cast<float>(24 + 20 * std::sin(a))};
    }
    return points;
  };
  // From (4, 24) a zigzag between y 10 and 38 to (60, 24), closed along
  // y 24: every zigzag edge but the first and the last crosses the closing
  // edge once.
  auto zigzag = [](std::uint32_t crossings) {
    const std::uint32_t teeth = crossings + 1;
    std::vector<PointT<float>> points{{4, 24}};
    for (std::uint32_t k = 1; k <= teeth; ++k) {
      points.push_back({4 + 56.0f * k / (teeth + 1), k % 2 ? 10.0f : 38.0f});
    }
    points.push_back({60, 24});
    return points;
  };
  const struct {
    const char* name;
    std::vector<PointT<float>> points;
    bool filled;
  } cases[] = {
      {"points at the limit", circle(CGLPolygon::kMaxPoints), true},
      {"one point more", circle(CGLPolygon::kMaxPoints + 1), false},
      {"crossings at the limit", zigzag(CGLPolygon::kMaxCrossings), true},
      {"one crossing more", zigzag(CGLPolygon::kMaxCrossings + 1), false},
  };
  for (const auto& c : cases) {
    PolylineT<float> shape;
    shape.SetPoints(c.points.data(), static_cast<std::uint32_t>(c.points.size()));
    const Image image =
        Paint([&] { renderer_->FillPolygon(shape, ColorT::FromARGB(0xFFFFFFFF), {0, 0}, {1, 1}, false); });
    EXPECT_EQ(image.Count(0xFFFFFFFF) > 100, c.filled) << c.name << ": " << image.Count(0xFFFFFFFF);
  }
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
        renderer_ = nullptr;  // the global's is the last reference of the test's
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace PX
