/*
 * Creates stencils, compares drawing states and ties a window's device context to the life of its
 * render context, from GetDC in the constructor to ReleaseDC in the destructor.
 */
#include "Renderer/RenderContextInfo.h"

#include "WinUser.h"

namespace PX {

RCPtr<LStencil> LStencil::Create(std::int32_t width, std::int32_t height) {
  return RCPtr<LStencil>(new LStencil(width, height));
}

RCPtr<LStencil> LStencil::Clone(const LStencil& other) { return Create(other.m_width, other.m_height); }

bool RenderState::operator==(const RenderState& other) const {
  return translation == other.translation && clip == other.clip && opacity == other.opacity &&
         stencilActive == other.stencilActive && stencil == other.stencil;
}

LRenderContextInfo::LRenderContextInfo(const RectT<LONG>& client, HWND window, bool offscreenOnly)
    : m_window(window), m_offscreenOnly(offscreenOnly), m_viewport(client) {
  if (window != nullptr) {
    m_dc = ::GetDC(window);
  }
}

LRenderContextInfo::~LRenderContextInfo() {
  // Null without a window or when GetDC failed; there is nothing to release then.
  if (m_dc != nullptr) {
    ::ReleaseDC(m_window, m_dc);
  }
}

}  // namespace PX
