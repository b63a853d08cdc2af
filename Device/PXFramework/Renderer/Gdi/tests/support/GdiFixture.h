// A GDI+ renderer on a fake window, GDI+ started and the machine clock on
// virtual time, with helpers that read pixels back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "GdiPlusTest.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "Windows.h"

namespace PX::GdiTesting {

// Pixels read back, unpremultiplied ARGB, row after row.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  std::uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  // Pixels equal to c, and the box around them (right and bottom inclusive;
  // right < left when there is none).
  int Count(std::uint32_t c, int* left = nullptr, int* top = nullptr, int* right = nullptr,
            int* bottom = nullptr) const;
  // Pixels whose alpha is not 0, with their box.
  int Ink(int* left, int* top, int* right, int* bottom) const;
};

class GdiRendererTest : public testing::Test {
 protected:
  static constexpr int kWidth = 64;
  static constexpr int kHeight = 48;

  void SetUp() override;
  void TearDown() override;

  // An offscreen-only context of the renderer, at its own size.
  RCPtr<LGDIRenderContextInfo> Offscreen(int width, int height);
  // The context's back surface.
  static Image Back(const RCPtr<LGDIRenderContextInfo>& context);
  // The window's pixels.
  Image Window() const;
  // A root bitmap whose pixel (x, y) is 0xFF000000 | x << 8 | y: every drawn
  // pixel names the pixel it came from.
  static RCPtr<LBitmap> CoordinateCoded(int width, int height);

  // Compares image with tests/golden/<name>.png; writes the actual picture
  // and a difference picture into the build folder when they differ, and
  // writes the golden itself when UPDATE_GOLDENS is set.
  void ExpectMatchesGolden(const Image& image, const std::string& name);

  ULONG_PTR token_ = 0;
  HWND window_ = nullptr;
  RCPtr<LGDIRenderer> renderer_;
};

}  // namespace PX::GdiTesting
