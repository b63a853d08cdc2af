// The OpenGL renderer's drawing: immediate rectangles and lines, shapes
// compiled into cached display lists, bitmaps from cached textures, text
// through the font renderer and its glyph atlas.
#include <GL/gl.h>

#include <algorithm>
#include <cmath>

#include "ObjectBase/Exception.h"
#include "Renderer/OpenGL/GLRenderer.h"

namespace PX {

namespace {

constexpr const char* kDrawingSource = "Renderer\\OpenGL\\GLRenderer";

void SetColor(const ColorT& color) { glColor4f(color.r, color.g, color.b, color.a); }

RectT<double> Normalized(const RectT<LONG>& rect) {
  RectT<double> r = rect.ToDouble();
  r.Normalize();
  return r;
}

// The model-view matrix pushed, moved by offset and scaled, and the colour
// set: the start of the four polyline operations (glPopMatrix ends them).
void PushShapeTransform(const PointT<float>& offset, const PointT<float>& scale, const ColorT& color) {
  glPushMatrix();
  glTranslatef(offset.x, offset.y, 0);
  glScalef(scale.x, scale.y, 1);
  SetColor(color);
}

// Draws points as a client vertex array (2 floats each, stride bytes apart).
void DrawVertexArray(GLenum mode, const PolylineT<float>& line, GLsizei stride) {
  if (line.GetCount() == 0) {
    return;
  }
  glEnableClientState(GL_VERTEX_ARRAY);
  glVertexPointer(2, GL_FLOAT, stride, line.GetPoints());
  glDrawArrays(mode, 0, static_cast<GLsizei>(line.GetCount()));
  glDisableClientState(GL_VERTEX_ARRAY);
}

}  // namespace

PXRESULT LGLRenderer::GetFontMetrics(const RCPtr<LFont>& font, std::int32_t& height, std::int32_t& ascent,
                                     std::int32_t& descent) {
  if (!m_fontRenderer) {
    return E_FAIL;
  }
  return m_fontRenderer->GetFontMetrics(font, height, ascent, descent);
}

RectT<float> LGLRenderer::MeasureText(const WString& text, const RCPtr<LFont>& font) {
  if (!m_fontRenderer) {
    return RectT<float>();
  }
  return m_fontRenderer->MeasureText(text, font);
}

void LGLRenderer::DrawText(const WString& text, const RCPtr<LFont>& font, const PointT<LONG>& position,
                           const ColorT& color) {
  if (!m_fontRenderer || !font || text.IsEmpty()) {
    return;
  }
  SetColor(color);
  const PointT<double> offset{static_cast<double>(position.x), static_cast<double>(position.y)};
  Translate(offset);
  m_fontRenderer->RenderText(text, font, m_fontRenderer->GetFirstProcessor(), 0, 0, LGlyphProcessor::kDrawFlags);
  Translate({-offset.x, -offset.y});
}

void LGLRenderer::DrawRect(const RectT<LONG>& rect, const ColorT& color, float lineWidth) {
  glLineWidth(lineWidth);
  SetColor(color);
  const RectT<double> r = Normalized(rect);
  glBegin(GL_LINE_STRIP);
  glVertex2d(r.x, r.y);
  glVertex2d(r.x + r.width, r.y);
  glVertex2d(r.x + r.width, r.y + r.height);
  glVertex2d(r.x, r.y + r.height);
  glVertex2d(r.x, r.y);
  glEnd();
}

void LGLRenderer::FillRect(const RectT<LONG>& rect, const ColorT& color, bool blend) {
  if (blend) {
    SetColor(color);
    glDisable(GL_TEXTURE_2D);
    const RectT<double> r = Normalized(rect);
    glBegin(GL_QUADS);
    glVertex2d(r.x, r.y);
    glVertex2d(r.x + r.width, r.y);
    glVertex2d(r.x + r.width, r.y + r.height);
    glVertex2d(r.x, r.y + r.height);
    glEnd();
    return;
  }
  // Erasing: the rectangle goes back to the clear colour (transparent
  // black), whatever the colour and the clip.
  LRenderContextInfo* context = GetCurrentContext();
  if (context == nullptr) {
    return;
  }
  const RenderState& state = context->GetState();
  const PointT<double>& t = state.translation;
  const RectT<double> r = rect.ToDouble();
  SetScissor({r.x + t.x, r.y + t.y, r.width, r.height});
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  SetScissor({state.clip.x + t.x, state.clip.y + t.y, state.clip.width, state.clip.height});
}

void LGLRenderer::FillAndFrameRect(const RectT<LONG>& rect, const ColorT& fill, const ColorT& frame,
                                   float frameWidth) {
  LRenderer::FillAndFrameRect(rect, fill, frame, frameWidth);
}

void LGLRenderer::DrawLine(const PointT<float>& from, const PointT<float>& to, const ColorT& color,
                           float lineWidth) {
  glLineWidth(lineWidth);
  SetColor(color);
  glBegin(GL_LINES);
  glVertex2f(from.x, from.y);
  glVertex2f(to.x, to.y);
  glEnd();
}

template <class Issue>
void LGLRenderer::DrawCachedShape(ShapeCache& cache, ShapeCache* partner, const RenderShape& shape, bool useCache,
                                  Issue issue) {
  const std::intptr_t handle = shape.GetHandle();
  RCPtr<LGLDisplayList> compiling;
  if (useCache) {
    const bool rebuild = shape.IsChanged();
    shape.ClearChanged();
    if (rebuild && partner != nullptr) {
      partner->Remove(handle);
    }
    RCPtr<LGLDisplayList>& entry = cache.Get(handle, rebuild);
    // A list that lost its names (or was deleted behind the cache's back)
    // is compiled again.
    if (entry && entry->Call(0, 1) == S_OK) {
      return;
    }
    entry = RCPtr<LGLDisplayList>(new LGLDisplayList(1));
    compiling = entry;
    if (compiling->BeginCompile(0) != S_OK) {
      compiling = nullptr;  // no names: drawn directly this time
    }
  } else {
    cache.Remove(handle);
    if (partner != nullptr) {
      partner->Remove(handle);
    }
  }
  issue();
  if (compiling) {
    compiling->EndCompile();
    compiling->Call(0, 1);
  }
}

void LGLRenderer::DrawLineSegments(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                                   const PointT<float>& scale, bool useCache) {
  glDisable(GL_TEXTURE_2D);
  PushShapeTransform(offset, scale, color);
  DrawCachedShape(m_lineSegments, nullptr, line, useCache, [&] {
    glLineWidth(line.GetLineWidth());
    DrawVertexArray(GL_LINES, line, 0);
  });
  glPopMatrix();
}

void LGLRenderer::DrawPolyline(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                               const PointT<float>& scale, bool useCache) {
  glDisable(GL_TEXTURE_2D);
  PushShapeTransform(offset, scale, color);
  DrawCachedShape(m_polylines, nullptr, line, useCache, [&] {
    glLineWidth(line.GetLineWidth());
    DrawVertexArray(GL_LINE_STRIP, line, sizeof(PointT<float>));
  });
  glPopMatrix();
}

void LGLRenderer::DrawPolygon(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                              const PointT<float>& scale, bool useCache) {
  PushShapeTransform(offset, scale, color);
  glLineWidth(line.GetLineWidth());
  DrawCachedShape(m_polygonOutlines, &m_fillPolygons, line, useCache, [&] {
    const std::uint32_t count = line.GetCount();
    if (count == 0) {
      return;
    }
    const PointT<float>* points = line.GetPoints();
    // An outline is closed, as the GDI+ renderer draws it: a shape looks
    // the same under either renderer.
    glBegin(GL_LINE_LOOP);
    for (std::uint32_t i = 0; i < count; ++i) {
      glVertex2f(points[i].x, points[i].y);
    }
    glEnd();
  });
  glPopMatrix();
}

void LGLRenderer::FillPolygon(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                              const PointT<float>& scale, bool useCache) {
  glDisable(GL_TEXTURE_2D);
  PushShapeTransform(offset, scale, color);
  DrawCachedShape(m_fillPolygons, &m_polygonOutlines, line, useCache,
                  [&] { CGLPolygon().Fill(line.GetPoints(), line.GetCount()); });
  glPopMatrix();
}

void LGLRenderer::DrawColorRectList(const ColorRectListT<float>& list, const PointT<double>& offset, bool useCache) {
  glPushMatrix();
  glTranslatef(static_cast<float>(offset.x), static_cast<float>(offset.y), 0);
  DrawCachedShape(m_colorRectLists, nullptr, list, useCache, [&] {
    const RectT<float>* rects = list.GetRects();
    const std::uint32_t* colors = list.GetColors();
    const PointT<float>& scale = list.GetScale();
    for (std::uint32_t i = list.GetCount(); i-- > 0;) {
      const RectT<float>& r = rects[i];
      const RectT<LONG> rect{RoundToLong(double{r.x} * scale.x), RoundToLong(double{r.y} * scale.y),
                             RoundToLong(double{r.width} * scale.x), RoundToLong(double{r.height} * scale.y)};
      FillRect(rect, ColorT::FromARGB(colors[i]), true);
    }
  });
  glPopMatrix();
}

void LGLRenderer::DrawTexturedQuad(LGLTexture& texture, const RectT<float>& source, const RectT<float>& destination) {
  // Regions are in the bitmap's pixels; a picture the GL could only hold
  // scaled down has fewer.
  const float sx = texture.GetSourceWidth() > 0 ? texture.GetImageWidth() / texture.GetSourceWidth() : 1.0f;
  const float sy = texture.GetSourceHeight() > 0 ? texture.GetImageHeight() / texture.GetSourceHeight() : 1.0f;
  texture.Draw({source.x * sx, source.y * sy, (source.x + source.width) * sx, (source.y + source.height) * sy},
               {destination.x, destination.y, destination.x + destination.width, destination.y + destination.height});
}

void LGLRenderer::DrawBitmap(const RCPtr<LBitmap>& bitmap, const RectT<LONG>& destination, ResizeType resize) {
  if (!bitmap) {
    ThrowFailedResult(E_INVALIDARG, {"PX::LGLRenderer::DrawBitmap", kDrawingSource, 1102});
  }
  const RectT<LONG>& region = bitmap->GetRegion();
  if (region.width == destination.width && region.height == destination.height) {
    resize = ResizeType::Stretch;
  }
  if (resize != ResizeType::Stretch && resize != ResizeType::Tile && resize != ResizeType::Center) {
    ThrowError<std::logic_error>({"PX::LGLRenderer::DrawBitmap", kDrawingSource, 1152},
                                 "Invalid ResizeType passed to DrawBitmap!");
  }
  if (bitmap->GetHandle() == nullptr || region.width < 1 || region.height < 1 || destination.width < 1 ||
      destination.height < 1) {
    return;  // nothing to draw, or nowhere to draw it
  }
  RCPtr<LGLTexture>& entry = m_textures.Get(reinterpret_cast<std::uintptr_t>(bitmap->GetHandle()), false);
  if (!entry || !entry->IsValid()) {
    entry = RCPtr<LGLTexture>(new LGLTexture);
    entry->CreateFromBitmap(bitmap);
  }
  LGLTexture& texture = *entry;
  glColor4f(1, 1, 1, 1);
  // Bitmap textures hold premultiplied colour.
  struct PremultipliedBlending {
    PremultipliedBlending() { glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA); }
    ~PremultipliedBlending() { glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA); }
  } blending;

  const RectT<float> source = region.ToFloat();
  const RectT<float> target = destination.ToFloat();
  if (resize == ResizeType::Stretch) {
    DrawTexturedQuad(texture, source, target);
    return;
  }

  // Tiles and a centred picture are cut at the destination, as the GDI+
  // renderer cuts them: nothing lands outside the rectangle asked for, and
  // a skin looks the same under either renderer whatever the clip.
  RectT<LONG> visible = destination;
  if (LRenderContextInfo* context = GetCurrentContext()) {
    // Only the tiles within the clip and the viewport are drawn: a small
    // picture tiled over a large area costs what shows.
    const RectT<double>& clip = context->GetState().clip;
    const PointT<double>& t = context->GetState().translation;
    const RectT<LONG>& viewport = context->GetViewport();
    const double left = std::max({static_cast<double>(destination.x), std::floor(clip.x), -t.x});
    const double top = std::max({static_cast<double>(destination.y), std::floor(clip.y), -t.y});
    const double right = std::min({static_cast<double>(destination.x) + destination.width,
                                   std::ceil(clip.x + clip.width), viewport.width - t.x});
    const double bottom = std::min({static_cast<double>(destination.y) + destination.height,
                                    std::ceil(clip.y + clip.height), viewport.height - t.y});
    if (!(right > left) || !(bottom > top)) {
      return;
    }
    visible = {static_cast<LONG>(left), static_cast<LONG>(top), static_cast<LONG>(right - left),
               static_cast<LONG>(bottom - top)};
  }
  auto drawCut = [&](std::int64_t x, std::int64_t y) {
    // The picture at (x, y), cut to the visible part of the destination.
    const std::int64_t left = std::max<std::int64_t>(x, visible.x);
    const std::int64_t top = std::max<std::int64_t>(y, visible.y);
    const std::int64_t right = std::min<std::int64_t>(x + region.width, std::int64_t{visible.x} + visible.width);
    const std::int64_t bottom = std::min<std::int64_t>(y + region.height, std::int64_t{visible.y} + visible.height);
    if (right <= left || bottom <= top) {
      return;
    }
    const RectT<float> cutSource{static_cast<float>(region.x + (left - x)), static_cast<float>(region.y + (top - y)),
                                 static_cast<float>(right - left), static_cast<float>(bottom - top)};
    const RectT<float> cutTarget{static_cast<float>(left), static_cast<float>(top), static_cast<float>(right - left),
                                 static_cast<float>(bottom - top)};
    DrawTexturedQuad(texture, cutSource, cutTarget);
  };
  if (resize == ResizeType::Tile) {
    // The first tile that reaches into the visible part, on the grid that
    // starts at the destination's corner.
    const std::int64_t firstX = destination.x + (visible.x - destination.x) / region.width * region.width;
    const std::int64_t firstY = destination.y + (visible.y - destination.y) / region.height * region.height;
    for (std::int64_t x = firstX; x < std::int64_t{visible.x} + visible.width; x += region.width) {
      for (std::int64_t y = firstY; y < std::int64_t{visible.y} + visible.height; y += region.height) {
        drawCut(x, y);
      }
    }
    return;
  }
  drawCut(std::int64_t{destination.x} + (std::int64_t{destination.width} - region.width) / 2,
          std::int64_t{destination.y} + (std::int64_t{destination.height} - region.height) / 2);
}

PXRESULT LGLRenderer::CaptureContext(LGLRenderContextInfo& source, HDC drawingOn) {
  const RectT<LONG>& viewport = source.GetViewport();
  if (viewport.width < 1 || viewport.height < 1) {
    return 1;
  }
  // The source's pixels lie on its window's surface: read there, with the
  // one GL context, and come back to the surface being drawn on.
  HDC from = source.GetDeviceContext();
  if (from != drawingOn) wglMakeCurrent(from, m_context);
  if (wglGetCurrentDC() != from || wglGetCurrentContext() != m_context) {
    // Not readable (its surface is gone, or the GL context would not go
    // there): the frame drawn on goes on where it was.
    if (from != drawingOn && (wglGetCurrentDC() != drawingOn || wglGetCurrentContext() != m_context)) {
      wglMakeCurrent(drawingOn, m_context);
    }
    return E_FAIL;
  }
  if (m_blitTexture == 0) {
    GLuint name = 0;
    glGenTextures(1, &name);
    m_blitTexture = name;
  }
  glBindTexture(GL_TEXTURE_2D, m_blitTexture);
  if (m_blitTextureWidth != viewport.width || m_blitTextureHeight != viewport.height) {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, viewport.width, viewport.height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    m_blitTextureWidth = viewport.width;
    m_blitTextureHeight = viewport.height;
  }
  // Row 0 of the texture is the viewport's bottom row.
  glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, viewport.x, viewport.y, viewport.width, viewport.height);
  DrainGLErrors();
  glBindTexture(GL_TEXTURE_2D, 0);
  if (from != drawingOn) {
    wglMakeCurrent(drawingOn, m_context);
  }
  return S_OK;
}

void LGLRenderer::DrawCapture(const RectT<float>& destination, float s0, float t0, float s1, float t1) {
  glEnable(GL_TEXTURE_2D);
  glBindTexture(GL_TEXTURE_2D, m_blitTexture);
  glColor4f(1, 1, 1, 1);
  const float left = destination.x;
  const float top = destination.y;
  const float right = destination.x + destination.width;
  const float bottom = destination.y + destination.height;
  glBegin(GL_QUADS);
  glTexCoord2f(s0, t0);
  glVertex2f(left, top);
  glTexCoord2f(s0, t1);
  glVertex2f(left, bottom);
  glTexCoord2f(s1, t1);
  glVertex2f(right, bottom);
  glTexCoord2f(s1, t0);
  glVertex2f(right, top);
  glEnd();
  glBindTexture(GL_TEXTURE_2D, 0);
  glDisable(GL_TEXTURE_2D);
  DrainGLErrors();
}

PXRESULT LGLRenderer::BlitContextRect(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& destination,
                                      const RectT<LONG>& sourceRect) {
  auto* gl = dynamic_cast<LGLRenderContextInfo*>(source.Get());
  if (gl == nullptr || !gl->IsOffscreenOnly()) {
    return E_INVALIDARG;
  }
  LRenderContextInfo* current = GetCurrentContext();
  if (current == nullptr) {
    return E_FAIL;  // no frame to draw into
  }
  const PXRESULT captured = CaptureContext(*gl, current->GetDeviceContext());
  if (captured != S_OK) {
    return captured == 1 ? S_OK : captured;  // an empty source: nothing to copy
  }
  // Texture coordinates of sourceRect, in the source's viewport (y down),
  // on the capture (y up); the current clip and translation apply.
  const float w = static_cast<float>(m_blitTextureWidth);
  const float h = static_cast<float>(m_blitTextureHeight);
  const float x = static_cast<float>(sourceRect.x);
  const float y = static_cast<float>(sourceRect.y);
  DrawCapture({static_cast<float>(destination.x), static_cast<float>(destination.y),
               static_cast<float>(sourceRect.width), static_cast<float>(sourceRect.height)},
              x / w, (h - y) / h, (x + static_cast<float>(sourceRect.width)) / w,
              (h - y - static_cast<float>(sourceRect.height)) / h);
  return S_OK;
}

PXRESULT LGLRenderer::BlitContext(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& offset) {
  auto* gl = dynamic_cast<LGLRenderContextInfo*>(source.Get());
  if (gl == nullptr || !gl->IsOffscreenOnly()) {
    return E_INVALIDARG;
  }
  // The source's picture moves by offset on its own surface; what it
  // uncovers keeps the earlier pixels until they are drawn again.
  RenderStart(source);
  const RectT<LONG>& viewport = gl->GetViewport();
  const RectT<double> whole{0, 0, static_cast<double>(viewport.width), static_cast<double>(viewport.height)};
  PushClip(whole, whole, nullptr, true);
  const PXRESULT captured = CaptureContext(*gl, gl->GetDeviceContext());
  if (captured == S_OK) {
    // Copied as it is: colour and alpha replace what was there, also where
    // the picture is transparent.
    glBlendFunc(GL_ONE, GL_ZERO);
    glDisable(GL_ALPHA_TEST);
    DrawCapture({static_cast<float>(offset.x), static_cast<float>(offset.y), static_cast<float>(viewport.width),
                 static_cast<float>(viewport.height)},
                0, 1, 1, 0);
    glEnable(GL_ALPHA_TEST);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  }
  PopState();
  RenderFinish(source);
  return captured == 1 ? S_OK : captured;
}

}  // namespace PX
