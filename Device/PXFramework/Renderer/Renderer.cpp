/*
 * Builds renderers from a table of create functions and keeps the drawing state that backends
 * share. RenderStart and RenderFinish push and pop m_contexts, and the state operations work on
 * the context started last. Pushing saves a whole RenderState on that context's own stack before
 * the live one is changed. PushClip and PopState make their changes through the virtual Translate,
 * SetClipRect and SetStencil, so an overriding backend can follow each step. CAutoClip pairs one
 * push with one pop over a scope.
 */
#include "Renderer/Renderer.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "Renderer/D3D9Renderer.h"

namespace PX {

namespace {

constexpr const char* kRendererSource = "Device\\PXFramework\\Renderer\\Renderer";

// Create functions of the types 0 to 2 registered by their backends.
LRenderer::CreateFunction g_createFunctions[3] = {nullptr, nullptr, nullptr};

RCPtr<LRenderer> CreatePlaceholder(const RectT<LONG>&, HWND) { return RCPtr<LRenderer>(new LD3D9Renderer); }

}  // namespace

RCPtr<LRenderer> LRenderer::Create(std::int32_t type, const RectT<LONG>& client, HWND window) {
  constexpr ErrorSite site{"PX::LRenderer::Create", "Renderer\\Renderer", 114};
  if (type < 0 || type >= static_cast<std::int32_t>(std::size(g_createFunctions))) {
    ThrowError<std::domain_error>(site);
  }
  CreateFunction create = g_createFunctions[type];
  if (create == nullptr && type == kRendererDirect3D9) {
    create = &CreatePlaceholder;
  }
  if (create == nullptr) {
    ThrowError<std::runtime_error>(site, "Renderer type not available");
  }
  return create(client, window);
}

LRenderer::CreateFunction LRenderer::RegisterRendererType(std::int32_t type, CreateFunction create) {
  if (type < 0 || type >= static_cast<std::int32_t>(std::size(g_createFunctions))) {
    return nullptr;
  }
  return std::exchange(g_createFunctions[type], create);
}

LRenderContextInfo* LRenderer::GetCurrentContext() const {
  return m_contexts.empty() ? nullptr : m_contexts.back().Get();
}

PXRESULT LRenderer::SetViewport(const RectT<LONG>& viewport) {
  if (LRenderContextInfo* context = GetCurrentContext()) {
    context->SetViewport(viewport);
  }
  return S_OK;
}

PXRESULT LRenderer::SetStencil(const RCPtr<LStencil>& stencil) {
  if (LRenderContextInfo* context = GetCurrentContext()) {
    RenderState& state = context->GetState();
    if (state.stencil != stencil) {
      state.stencil = stencil;
    }
  }
  return S_OK;
}

PXRESULT LRenderer::RenderStart(const RCPtr<LRenderContextInfo>& context) {
  if (!context) {
    ThrowError<std::runtime_error>({"PX::LRenderer::RenderStart", kRendererSource, 231}, "Render context is NULL");
  }
  // The whole stack is searched, not just its top: with A and then B started, starting A again
  // throws too. A context has only one live state, which both frames would otherwise change.
  if (std::find(m_contexts.begin(), m_contexts.end(), context) != m_contexts.end()) {
    ThrowError<std::runtime_error>({"PX::LRenderer::RenderStart", kRendererSource, 237}, "Render context reentered.");
  }
  m_contexts.push_back(context);
  return S_OK;
}

PXRESULT LRenderer::RenderFinish(const RCPtr<LRenderContextInfo>& context) {
  if (m_contexts.empty() || m_contexts.back() != context) {
    ThrowError<std::runtime_error>({"PX::LRenderer::RenderFinish", kRendererSource, 250},
                                   "RenderFinish context does not match RenderStart context");
  }
  m_contexts.pop_back();
  return S_OK;
}

void LRenderer::FillAndFrameRect(const RectT<LONG>& rect, const ColorT& fill, const ColorT& frame,
                                 float frameWidth) {
  // The fill comes first so that it does not cover the frame's lines.
  if (fill.a > 0) {
    FillRect(rect, fill, true);
  }
  if (frame.a > 0) {
    DrawRect(rect, frame, frameWidth);
  }
}

void LRenderer::PushState() {
  if (LRenderContextInfo* context = GetCurrentContext()) {
    context->GetSavedStates().push_back(context->GetState());
  }
}

void LRenderer::PushTranslation(const PointT<double>& offset) {
  LRenderContextInfo* context = GetCurrentContext();
  // When nothing is pushed here because no state is saved, the matching PopState finds the stack
  // empty as well, so the pair stays balanced.
  if (context == nullptr || context->GetSavedStates().empty()) {
    return;
  }
  context->GetSavedStates().push_back(context->GetState());
  PointT<double> step = offset;
  step.RoundInPlace();
  Translate(step);
  // Moving the clip against the origin keeps it in place in the window: with translation.x 10,
  // clip.x 5 and a step of 3, they become 13 and 2, and the clip still starts at window x 15.
  RectT<double>& clip = context->GetState().clip;
  clip.x -= step.x;
  clip.y -= step.y;
}

void LRenderer::PushClip(const RectT<double>& origin, const RectT<double>& clip, const RCPtr<LStencil>& stencil,
                         bool intersect) {
  LRenderContextInfo* context = GetCurrentContext();
  if (context == nullptr) {
    return;
  }
  const RenderState current = context->GetState();
  // Without intersect, origin is a window position, so the step is its distance from the current
  // origin: origin.x 50 under translation.x 20 gives 30.
  PointT<double> step = intersect ? PointT<double>{origin.x, origin.y}
                                  : PointT<double>{origin.x - current.translation.x, origin.y - current.translation.y};
  step.RoundInPlace();
  context->GetSavedStates().push_back(current);

  RectT<double> k = clip;
  // All three rectangles are in the coordinates before the move. If clip spans x 0 to 100, origin
  // 10 to 60 and the current clip 30 to 200, then 30 to 60 is left, which is stored as 20 to 50
  // after the move by 10.
  if (intersect && (!RectT<double>::Intersect(k, k, origin) || !RectT<double>::Intersect(k, k, current.clip))) {
    k = {0, 0, 0, 0};  // nothing under this state is visible
  }
  k.Normalize();
  if (intersect) {
    // The clip is applied in the coordinates before the move, then kept in
    // the new ones.
    SetClipRect(k);
    Translate(step);
    RectT<double>& stored = context->GetState().clip;
    stored.x -= step.x;
    stored.y -= step.y;
  } else {
    // The clip is given in the new coordinates: move first, so that the
    // device applies the clip that the state keeps.
    Translate(step);
    SetClipRect(k);
  }

  if (stencil) {
    RenderState& state = context->GetState();
    // Under an active stencil a clone goes in, so even the stencil already installed counts as a
    // new one in SetStencil, which compares by identity.
    if (state.stencilActive) {
      SetStencil(LStencil::Clone(*stencil));
    } else {
      SetStencil(stencil);
      state.stencilActive = true;
    }
  }
}

void LRenderer::PopState() {
  LRenderContextInfo* context = GetCurrentContext();
  if (context == nullptr || context->GetSavedStates().empty()) {
    return;
  }
  // Copied out because pop_back destroys the entry while the steps below still read it.
  const RenderState saved = context->GetSavedStates().back();
  context->GetSavedStates().pop_back();
  RenderState& state = context->GetState();
  // The translation goes back before the clip, because saved.clip is in the coordinates of the
  // saved translation and SetClipRect takes its argument in those current at the call.
  Translate({saved.translation.x - state.translation.x, saved.translation.y - state.translation.y});
  // The sum of the difference need not give the saved value back exactly.
  state.translation = saved.translation;
  state.opacity = saved.opacity;
  SetClipRect(saved.clip);
  SetStencil(saved.stencil);
  state.stencilActive = saved.stencilActive;
}

void LRenderer::SetClipRect(const RectT<double>& clip) {
  if (LRenderContextInfo* context = GetCurrentContext()) {
    context->GetState().clip = clip;
  }
}

void LRenderer::Translate(const PointT<double>& delta) {
  if (LRenderContextInfo* context = GetCurrentContext()) {
    PointT<double>& translation = context->GetState().translation;
    translation.x += delta.x;
    translation.y += delta.y;
  }
}

CAutoClip::CAutoClip(const RCPtr<LRenderer>& renderer, const ClipParams& params) : m_renderer(renderer) {
  if (!m_renderer) {
    return;
  }
  switch (params.flavor) {
    case ClipFlavor::PushState:
      m_renderer->PushState();
      break;
    case ClipFlavor::PushClip:
      m_renderer->PushClip(params.origin, params.clip, params.stencil, params.intersect);
      break;
    case ClipFlavor::PushTranslation:
      m_renderer->PushTranslation(params.translation);
      break;
    default:
      // Throwing from the constructor means the destructor does not run, so no state is popped
      // that was not pushed.
      ThrowError<std::runtime_error>({"PX::CAutoClip::CAutoClip", kRendererSource, 404}, "Unknown PushClip flavor");
  }
}

// Pops from the context current at this moment, so the scope must end before that context's
// RenderFinish; otherwise the pop would reach an outer context or none.
CAutoClip::~CAutoClip() {
  if (m_renderer) {
    m_renderer->PopState();
  }
}

}  // namespace PX
