// What a renderer draws into (a window or an offscreen target) and the state
// that drawing uses there.
//
// A render context is made by LRenderer::InitRenderContextInfo of the
// renderer that will draw into it, and kept by its window across frames. It
// holds the window's dirty rectangles, the viewport, the current RenderState
// and a stack of saved states that the renderer's push and pop operations
// use (see Renderer.h).
//
// Threads: user-interface thread only; nothing is locked.
#pragma once

#include <cstdint>
#include <deque>

#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Graphics/RectRegion.h"
#include "Utilities/Storage/PointT.h"
#include "Utilities/Storage/RectT.h"
#include "WinDef.h"

namespace PX {

// A mask of a given size. No renderer reads its contents when drawing; the
// state stack keeps it, saves it and restores it.
class LStencil : public virtual LRefCountedObject {
 public:
  static RCPtr<LStencil> Create(std::int32_t width, std::int32_t height);
  // A new stencil of the same size as other.
  static RCPtr<LStencil> Clone(const LStencil& other);

  std::int32_t GetWidth() const { return m_width; }
  std::int32_t GetHeight() const { return m_height; }
  // Always (0, 0, width, height).
  RectT<LONG> GetBounds() const { return {0, 0, m_width, m_height}; }

 private:
  LStencil(std::int32_t width, std::int32_t height) : m_width(width), m_height(height) {}

  std::int32_t m_width;
  std::int32_t m_height;
};

// The state drawing uses: where the local origin is, what is clipped, and
// the opacity and stencil that are carried along. Copied by value (the
// stencil reference is shared).
class RenderState {
 public:
  // The unbounded clip: -5e15 and 1e16 in single precision, widened.
  static constexpr RectT<double> kUnboundedClip{-5000000136282112.0, -5000000136282112.0, 10000000272564224.0,
                                                10000000272564224.0};

  RenderState() = default;
  RenderState(const RenderState&) = default;
  RenderState& operator=(const RenderState&) = default;
  virtual ~RenderState() = default;

  // Every field equal, the stencil by identity.
  bool operator==(const RenderState& other) const;

  // Origin of the local coordinates, in window pixels.
  PointT<double> translation{0, 0};
  // In the local coordinates of this state's translation.
  RectT<double> clip = kUnboundedClip;
  float opacity = 1.0f;
  // Set by PushClip when it installs a stencil.
  bool stencilActive = false;
  RCPtr<LStencil> stencil;
};

class LRenderContextInfo : public LRefCountedObject {
 public:
  // client: the viewport to start with. A non-null window gets a device
  // context (GetDC), given back when the context goes.
  LRenderContextInfo(const RectT<LONG>& client, HWND window, bool offscreenOnly);
  ~LRenderContextInfo() override;

  // The largest viewport the target can have.
  virtual void GetMaxViewportSize(std::int32_t& width, std::int32_t& height) const = 0;

  // true while the target cannot be drawn now (the window's painting must
  // wait); the base can always draw.
  virtual bool CannotDrawNow() const { return false; }

  HWND GetWindow() const { return m_window; }
  // An offscreen-only context never presents to its window; only such a
  // context can be the source of a blit.
  bool IsOffscreenOnly() const { return m_offscreenOnly; }
  HDC GetDeviceContext() const { return m_dc; }

  // The window's dirty rectangles: the window adds to it and empties it.
  RectRegion& GetUpdateRegion() { return m_updateRegion; }
  const RectRegion& GetUpdateRegion() const { return m_updateRegion; }

  const RectT<LONG>& GetViewport() const { return m_viewport; }
  // Changes the viewport outside a frame (a resized window); within a frame
  // LRenderer::SetViewport also tells the device.
  void SetViewport(const RectT<LONG>& viewport) { m_viewport = viewport; }

  RenderState& GetState() { return m_state; }
  const RenderState& GetState() const { return m_state; }
  // Pushed and popped at the back.
  std::deque<RenderState>& GetSavedStates() { return m_savedStates; }
  const std::deque<RenderState>& GetSavedStates() const { return m_savedStates; }

 private:
  HWND m_window;
  bool m_offscreenOnly;
  RectRegion m_updateRegion;
  RectT<LONG> m_viewport;
  RenderState m_state;
  std::deque<RenderState> m_savedStates;
  HDC m_dc = nullptr;
};

}  // namespace PX
