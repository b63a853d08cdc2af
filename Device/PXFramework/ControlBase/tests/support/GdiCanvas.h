// A GDI+ renderer drawing into an offscreen picture, headless, for tests
// that look at real pixels: GDI+ started, a hidden window, one context.
//
//   PX::testing::GdiCanvas canvas(64, 32);
//   canvas.Begin();
//   look->DrawClient(canvas.Renderer(), canvas.Dirty());
//   std::vector<std::uint32_t> argb = canvas.End();    // row after row
//   canvas.WritePng("combo-64x32");                     // into the tests' output
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Renderer/Renderer.h"
#include "Utilities/Graphics/RectRegion.h"
#include "Windows.h"

namespace PX::testing {

class GdiCanvas {
 public:
  GdiCanvas(int width, int height);
  ~GdiCanvas();
  GdiCanvas(const GdiCanvas&) = delete;
  GdiCanvas& operator=(const GdiCanvas&) = delete;

  // Starts a frame, filled with background (0: transparent).
  void Begin(std::uint32_t background = 0);
  // Ends the frame; the picture, unpremultiplied ARGB, row after row.
  const std::vector<std::uint32_t>& End();

  LRenderer& Renderer() { return *m_renderer; }
  // The whole picture as an update region.
  const RectRegion& Dirty() const { return m_dirty; }
  int Width() const { return m_width; }
  int Height() const { return m_height; }
  std::uint32_t At(int x, int y) const { return m_pixels[static_cast<size_t>(y) * m_width + x]; }

  // Writes the last picture as <name>.png into the tests' output folder and
  // returns the path.
  std::string WritePng(const std::string& name) const;
  // The folder pictures go to (made when missing).
  static std::string OutputDir();

 private:
  int m_width;
  int m_height;
  ULONG_PTR m_token = 0;
  HWND m_window = nullptr;
  RCPtr<LRenderer> m_renderer;
  RCPtr<LRenderContextInfo> m_context;
  RectRegion m_dirty;
  std::vector<std::uint32_t> m_pixels;
};

}  // namespace PX::testing
