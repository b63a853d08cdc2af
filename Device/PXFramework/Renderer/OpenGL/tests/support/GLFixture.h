// An OpenGL renderer on a fake window, the machine clock on virtual time and
// the WGL stand-in at its defaults, with helpers that paint a frame and read
// the window's pixels back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Renderer/Font.h"
#include "Renderer/OpenGL/GLRenderer.h"
#include "WglTest.h"
#include "Windows.h"

namespace PX::GLTesting {

// The window's pixels, 0xAARRGGBB, row after row.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  // The image as text, one character a pixel: '.' black, '#' white, '+' other.
  std::string Picture() const;
  std::uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  // Pixels whose red, green and blue lie within tolerance of c's, with the
  // box around them (right and bottom inclusive; right < left when none).
  int Count(std::uint32_t c, int tolerance = 2, int* left = nullptr, int* top = nullptr, int* right = nullptr,
            int* bottom = nullptr) const;
};

// Whether the red, green and blue of a and b differ by at most tolerance.
bool NearRGB(std::uint32_t a, std::uint32_t b, int tolerance = 2);

class GLRendererTest : public testing::Test {
 protected:
  static constexpr int kWidth = 64;
  static constexpr int kHeight = 48;

  void SetUp() override;
  void TearDown() override;

  // A renderer for window_ with the FreeType font renderer and its glyph atlas.
  static RCPtr<LGLRenderer> MakeRenderer(HWND window);
  // A window context of the renderer for window_, at its size.
  RCPtr<LRenderContextInfo> WindowContext();
  // One frame on a window context: the window cleared, then draw.
  template <class F>
  Image Paint(F draw) {
    RCPtr<LRenderContextInfo> context = WindowContext();
    renderer_->RenderStart(context);
    renderer_->FillRect({0, 0, kWidth, kHeight}, ColorT(), false);
    draw();
    renderer_->RenderFinish(context);
    return Window();
  }
  Image Window() const;
  // A root bitmap whose pixel (x, y) is 0xFF000000 | x << 8 | y.
  static RCPtr<LBitmap> CoordinateCoded(int width, int height);
  static std::uint32_t Coded(int x, int y) { return 0xFF000000u | static_cast<std::uint32_t>(x << 8 | y); }

  ULONG_PTR gdiplus_ = 0;
  LFont::MeasurementRendererSource previousSource_ = nullptr;
  HWND window_ = nullptr;
  RCPtr<LGLRenderer> renderer_;
};

}  // namespace PX::GLTesting
