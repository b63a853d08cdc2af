/*
 * Draws text from one alpha texture atlas per font, rasterised glyphs being kept for later runs. A
 * run is BeginText, then LookupGlyph and AddGlyph for each character, then EndText. LookupGlyph
 * leaves its result in m_glyph, and AddGlyph relies on it to tell a cached glyph from a new one,
 * so the two must be called in pairs for the same record. New glyphs are copied into the atlas in
 * memory, quads are gathered, and EndText draws them together.
 */
#include "Renderer/OpenGL/GLGlyphRenderer.h"

#include <GL/gl.h>

#include <algorithm>
#include <cfloat>
#include <cstring>

namespace PX {

namespace {

// The smallest power of two not below size (1 for sizes below 1).
std::int32_t PowerOfTwo(std::int32_t size) {
  std::int32_t side = 1;
  // Stops at 1 << 30 because one more doubling would overflow. A size of 300 gives 512.
  while (side < size && side < (1 << 30)) {
    side *= 2;
  }
  return side;
}

}  // namespace

LGLGlyphRenderer::LCachedFont::LCachedFont(const RCPtr<LFont>& font) : m_font(font) {
  const float points = font ? font->GetSize() : 0.0f;
  // A size that is not finite counts as 0, since converting it to an integer would be undefined.
  // If Reserve refuses the size, no buffer exists yet and a later Reserve makes it.
  const auto first = std::isfinite(points) ? static_cast<std::int32_t>(std::clamp(points, 0.0f, 16384.0f)) : 0;
  Reserve(0, first);
}

LGLGlyphRenderer::LCachedFont::~LCachedFont() {
  m_glyphs.RemoveAll();
  m_pixels = nullptr;
  m_font = nullptr;
}

// Finds room for a w by h cell on the current shelf, or opens a new shelf below it, growing the
// atlas when needed. It works on local copies and stores them only at the end, so a refused
// request leaves the cursor and shelf as they were. The cursor is not moved past the cell; Place
// does that.
bool LGLGlyphRenderer::LCachedFont::Reserve(std::int32_t w, std::int32_t h) {
  if (w > kAtlasWidth || h > kMaxTextureSize) {
    return false;
  }
  std::int32_t cursorX = m_cursorX;
  std::int32_t shelfY = m_shelfY;
  std::int32_t shelfHeight = std::max(m_shelfHeight, h);
  std::int32_t needed = shelfY + h;
  // A cell that would just touch the right edge also wraps. With the shelf at y 0 and 20 high, a
  // cell 14 high moves to y 20 and asks for 20 + 14 + 20 = 54 rows, so an atlas of 32 rows grows
  // to 64.
  if (cursorX + w >= kAtlasWidth) {
    cursorX = 0;
    shelfY += shelfHeight;
    needed = shelfY + h + shelfHeight;
    shelfHeight = h;
  }
  const std::int32_t height = m_pixels ? m_pixels->GetHeight() : 0;
  // The rounded height is checked as well, but only if the atlas has to grow.
  if (needed > kMaxTextureSize || (needed >= height && PowerOfTwo(needed) > kMaxTextureSize)) {
    return false;
  }
  if (!m_pixels) {
    m_pixels = RCPtr<LPixelBuffer<unsigned char>>(
        new LPixelBuffer<unsigned char>(kAtlasWidth, std::max(shelfHeight, 0), kAtlasWidth, nullptr));
  }
  if (needed >= m_pixels->GetHeight()) {
    const std::int32_t grown = PowerOfTwo(needed);
    if (m_pixels->SetHeight(grown) != S_OK) {
      return false;
    }
    // A new height means a new texture size, so the whole atlas is marked even before a glyph is
    // copied.
    MarkDirty(0, 0, static_cast<float>(kAtlasWidth), static_cast<float>(grown));
  }
  m_cursorX = cursorX;
  m_shelfY = shelfY;
  m_shelfHeight = shelfHeight;
  return true;
}

void LGLGlyphRenderer::LCachedFont::MarkDirty(float x, float y, float width, float height) {
  if (!IsDirty()) {
    m_dirtyX = x;
    m_dirtyY = y;
    m_dirtyWidth = width;
    m_dirtyHeight = height;
    return;
  }
  // The far edges are computed before m_dirtyX and m_dirtyY change, as they depend on the old
  // values. (0, 0, 10, 12) joined with (10, 0, 8, 14) gives (0, 0, 18, 14).
  const float right = std::max(m_dirtyX + m_dirtyWidth, x + width);
  const float bottom = std::max(m_dirtyY + m_dirtyHeight, y + height);
  m_dirtyX = std::min(m_dirtyX, x);
  m_dirtyY = std::min(m_dirtyY, y);
  m_dirtyWidth = right - m_dirtyX;
  m_dirtyHeight = bottom - m_dirtyY;
}

bool LGLGlyphRenderer::LCachedFont::Place(SCachedGlyph& glyph, const unsigned char* rows, std::int32_t width,
                                          std::int32_t height, std::int32_t stride) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  // One pixel on each side separates neighbours. A glyph 8 wide at cursor 10 takes columns 10 to
  // 19, has atlasX 11 and leaves the cursor at 20. An empty glyph still takes a 2 by 2 cell.
  if (!Reserve(width + 2, height + 2)) {
    glyph.inAtlas = false;
    return false;
  }
  glyph.atlasX = m_cursorX + 1;
  glyph.atlasY = m_shelfY + 1;
  glyph.inAtlas = true;
  if (height > 0 && rows != nullptr) {
    for (std::int32_t y = 0; y < height; ++y) {
      std::memcpy(m_pixels->GetPixelAddress(glyph.atlasX, glyph.atlasY + y), rows + static_cast<size_t>(y) * stride,
                  static_cast<size_t>(width));
    }
    MarkDirty(static_cast<float>(glyph.atlasX - 1), static_cast<float>(glyph.atlasY - 1),
              static_cast<float>(width + 2), static_cast<float>(height + 2));
  }
  m_cursorX += width + 2;
  return true;
}

void LGLGlyphRenderer::LCachedFont::Upload() {
  // The dirty box only decides whether to upload; its extent does not limit what is sent.
  if (!(m_dirtyWidth > FLT_EPSILON && m_dirtyHeight > FLT_EPSILON) || !m_pixels) {
    return;
  }
  Create(SGLImage::Borrow(m_pixels->GetPixelAddress(0, 0), kAtlasWidth, 1, kAtlasWidth, m_pixels->GetHeight(),
                          GL_ALPHA, GL_UNSIGNED_BYTE),
         GL_ALPHA, kNearest, 1.0f);
  m_dirtyX = m_dirtyY = m_dirtyWidth = m_dirtyHeight = 0;
  ++m_uploads;
}

void LGLGlyphRenderer::BeginText(const ConstRCPtr<LFont>& font, std::int32_t flags) {
  m_quads.clear();
  m_flags = flags;
  m_bounds = SGlyphBounds();
  if (!font) {
    m_current = nullptr;
    return;
  }
  RCPtr<LCachedFont>& entry = m_fonts.Get(font, false);
  if (!entry) {
    entry = RCPtr<LCachedFont>(new LCachedFont(RCPtr<LFont>(const_cast<LFont*>(font.Get()))));
  }
  m_current = entry;
  // Sends what is still dirty from before this run, including the fresh atlas of a new font.
  if ((m_flags & kKeepTextureCurrent) != 0) {
    m_current->Upload();
  }
}

void LGLGlyphRenderer::EndText() {
  // The glyphs the run placed go to the texture once, as the whole atlas
  // (every upload is one), before the run's glyphs go to the GL as one draw:
  // a state change between glyphs would make the GL flush its vertices for
  // every one of them.
  if (m_current && (m_flags & kKeepTextureCurrent) != 0) {
    m_current->Upload();
  }
  if (m_current && !m_quads.empty()) {
    m_current->Draw(m_quads.data(), m_quads.size());
  }
  m_quads.clear();
  // Until the next BeginText, LookupGlyph and AddGlyph do nothing. m_bounds is kept, so it can
  // still be read.
  m_current = nullptr;
}

std::int32_t LGLGlyphRenderer::LookupGlyph(SGlyphRecord& record) {
  if (!m_current) {
    return 0;
  }
  const SCachedGlyph* found = m_current->Find(record.character);
  m_glyph = found != nullptr ? *found : SCachedGlyph();
  // Character 0 marks an empty record, so this is a glyph not cached yet: the caller is asked for
  // its box and bitmap before AddGlyph.
  if (m_glyph.character == 0) {
    return kNeedBox | kNeedBitmap | 0x1;
  }
  record.box = m_glyph.box;
  record.advance = m_glyph.advance;
  record.glyphIndex = m_glyph.glyphIndex;
  return 0;
}

void LGLGlyphRenderer::AddGlyph(SGlyphRecord& record) {
  if (!m_current) {
    return;
  }
  if (m_glyph.character == 0) {
    m_glyph.character = record.character;
    m_glyph.glyphIndex = record.glyphIndex;
    m_glyph.box = record.box;
    m_glyph.advance = record.advance;
    const LPixelBuffer<unsigned char>* bitmap = record.bitmap.Get();
    if (bitmap != nullptr) {
      m_current->Place(m_glyph, bitmap->GetPixelAddress(0, 0), bitmap->GetWidth(), bitmap->GetHeight(),
                       bitmap->GetStride());
    } else if (record.box.right > record.box.left && record.box.bottom > record.box.top) {
      m_glyph.inAtlas = false;  // ink too large to be rasterised for the atlas
    } else {
      m_current->Place(m_glyph, nullptr, 0, 0, 0);
    }
    // A glyph that found no room is cached too, with inAtlas false: it is not placed again or
    // drawn, but still counts towards the bounds.
    ++m_placed;
    if (m_glyph.character != 0) {
      m_current->Add(m_glyph);
    }
  }
  // With neither flag the call only fills the cache.
  if ((m_flags & (kDraw | kAccumulateBounds)) == 0) {
    return;
  }
  const SGlyphBox& box = m_glyph.box;
  const float ascent = static_cast<float>(m_current->GetFont()->GetAscent());
  if ((m_flags & kDraw) != 0 && m_glyph.inAtlas) {
    const auto ax = static_cast<float>(m_glyph.atlasX);
    const auto ay = static_cast<float>(m_glyph.atlasY);
    // Source and destination have the same size, so glyphs are not scaled. Box (1, 2, 7, 11) at
    // atlas (11, 1) reads (11, 1, 17, 10); with ascent 12 and the pen at (100, 0) it lands on
    // (101, -10, 107, -1).
    const SEdges source{ax, ay, ax + static_cast<float>(box.right - box.left),
                        ay + static_cast<float>(box.bottom - box.top)};
    const SEdges destination{box.left + record.penX, box.top - ascent - record.penY, box.right + record.penX,
                             box.bottom - ascent - record.penY};
    m_quads.push_back({source, destination});
  }
  if ((m_flags & kAccumulateBounds) != 0) {
    RectT<float> bounds{m_bounds.left, m_bounds.top, m_bounds.right - m_bounds.left, m_bounds.bottom - m_bounds.top};
    // The width is the advance, not the ink, so spaces count. The advance is in 64ths, and the
    // shift drops the fraction: 650 gives 10.
    const RectT<float> glyph{record.penX, record.penY + box.top, static_cast<float>(m_glyph.advance.x >> 6),
                             static_cast<float>(box.bottom - box.top)};
    RectT<float>::Union(bounds, bounds, glyph);
    m_bounds = SGlyphBounds{bounds.x, bounds.y, bounds.x + bounds.width, bounds.y + bounds.height};
  }
}

}  // namespace PX
