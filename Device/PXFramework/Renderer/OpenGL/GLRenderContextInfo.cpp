/*
 * Keeps the largest viewport size GL reports in two fields, so that asking for it later needs no
 * current context, and presents a frame by swapping the main plane of its own device context. A
 * read without a current GL context leaves both fields as they were.
 */
#include "Renderer/OpenGL/GLRenderContextInfo.h"

#include <GL/gl.h>

#include "Wgl.h"

namespace PX {

LGLRenderContextInfo::LGLRenderContextInfo(const RectT<LONG>& client, HWND window, bool offscreenOnly)
    : LRenderContextInfo(client, window, offscreenOnly) {
  ReadMaxViewportSize();
}

void LGLRenderContextInfo::ReadMaxViewportSize() {
  if (wglGetCurrentContext() != nullptr) {
    GLint dimensions[2] = {0, 0};
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, dimensions);
    m_maxViewportWidth = dimensions[0];
    m_maxViewportHeight = dimensions[1];
  }
}

void LGLRenderContextInfo::GetMaxViewportSize(std::int32_t& width, std::int32_t& height) const {
  width = m_maxViewportWidth;
  height = m_maxViewportHeight;
}

bool LGLRenderContextInfo::SwapBuffers() { return wglSwapLayerBuffers(GetDeviceContext(), WGL_SWAP_MAIN_PLANE); }

}  // namespace PX
