// A render context of the OpenGL renderer: a window (or offscreen) target
// that the renderer's one GL context draws into. Offscreen contexts draw
// into their window's surface too; they only skip the presentation.
#pragma once

#include <cstdint>

#include "Renderer/RenderContextInfo.h"

namespace PX {

class LGLRenderContextInfo : public LRenderContextInfo {
 public:
  // Reads the largest viewport from the GL context current now (0 by 0
  // without one).
  LGLRenderContextInfo(const RectT<LONG>& client, HWND window, bool offscreenOnly);

  // Reads the largest viewport again, from the GL context current now.
  void ReadMaxViewportSize();

  void GetMaxViewportSize(std::int32_t& width, std::int32_t& height) const override;

  // Presents the frame on the window; false when the platform refused.
  bool SwapBuffers();

 private:
  std::int32_t m_maxViewportWidth = 0;
  std::int32_t m_maxViewportHeight = 0;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LGLRenderContextInfo, "class PX::LGLRenderContextInfo");
