// The OpenGL renderer's glyph processor: every font in use has an atlas, a
// texture 512 pixels wide of 8-bit glyph coverage filled shelf by shelf,
// and the list of the glyphs placed in it. A text run then costs one hashed
// lookup and one textured quad per glyph; FreeType rasterises a glyph once
// per font.
//
//   RCPtr<LGlyphProcessor> glyphs(new LGLGlyphRenderer);
//   RCPtr<LFontRenderer> fonts(new LFreetypeFontRenderer(glyphs, glyphs));
//   fonts->RenderText(u"Gain", font, glyphs, 0, 0, LGlyphProcessor::kDrawFlags);  // GL context current
//
// The text origin is the top of the line: the baseline lies |ascent| pixels
// below it. Measuring (no drawing flags) fills the atlas without uploading
// it; the next drawing run uploads it. At most 16 fonts keep an atlas; a
// seventeenth evicts the least recently used.
//
// A glyph whose bordered size does not fit the atlas (wider than 510
// pixels, or an atlas that would grow beyond the largest texture) is kept
// without a picture: it advances the pen and counts in the bounds but draws
// nothing.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "Renderer/FontRenderer/GlyphProcessor.h"
#include "Renderer/OpenGL/GLTexture.h"
#include "Utilities/Storage/HashedList.h"
#include "Utilities/Storage/PurgableObjectCache.h"

namespace PX {

// A glyph as the atlas keeps it.
struct SCachedGlyph {
  std::int32_t character = 0;  // the list key; 0: no glyph
  std::uint32_t glyphIndex = 0;
  SGlyphBox box;
  SGlyphAdvance advance;
  std::int32_t atlasX = 0;  // top-left pixel of its picture in the atlas
  std::int32_t atlasY = 0;
  bool inAtlas = false;  // false: too large for the atlas, nothing to draw

  static std::int32_t GetUniqueID(const SCachedGlyph& glyph) { return glyph.character; }
};

class LGLGlyphRenderer : public LGlyphProcessor {
 public:
  static constexpr std::uint32_t kFontCacheEntries = 16;

  // One font's atlas; the texture is the object itself.
  class LCachedFont : public LGLTexture {
   public:
    static constexpr std::int32_t kAtlasWidth = 512;

    // Reserves the first shelf: as high as the font's point size.
    explicit LCachedFont(const RCPtr<LFont>& font);
    ~LCachedFont() override;

    // Places a coverage bitmap of width x height bytes (rows stride apart)
    // with a one-pixel border and records its position in glyph; false (and
    // nothing placed) when it cannot fit.
    bool Place(SCachedGlyph& glyph, const unsigned char* rows, std::int32_t width, std::int32_t height,
               std::int32_t stride);
    // Uploads the whole atlas when anything changed since the last upload
    // (the GL context must be current).
    void Upload();

    SCachedGlyph* Find(std::int32_t character) { return m_glyphs.Find(character, nullptr); }
    void Add(const SCachedGlyph& glyph) { m_glyphs.Add(glyph); }

    const RCPtr<LFont>& GetFont() const { return m_font; }
    std::int32_t GetAtlasHeight() const { return m_pixels ? m_pixels->GetHeight() : 0; }
    const RCPtr<LPixelBuffer<unsigned char>>& GetPixels() const { return m_pixels; }
    bool IsDirty() const { return m_dirtyWidth > 0 && m_dirtyHeight > 0; }
    // Uploads so far, of this atlas.
    std::uint32_t GetUploadCount() const { return m_uploads; }

   private:
    // Makes room for a w x h bordered picture (opening a shelf when the
    // current one is full); false when the atlas cannot hold it.
    bool Reserve(std::int32_t w, std::int32_t h);
    void MarkDirty(float x, float y, float width, float height);

    RCPtr<LFont> m_font;
    std::int32_t m_cursorX = 0;
    std::int32_t m_shelfY = 0;
    std::int32_t m_shelfHeight = 0;
    RCPtr<LPixelBuffer<unsigned char>> m_pixels;
    float m_dirtyX = 0;
    float m_dirtyY = 0;
    float m_dirtyWidth = 0;
    float m_dirtyHeight = 0;
    HashedList<SCachedGlyph, std::int32_t, &SCachedGlyph::GetUniqueID, 8, &GetBits<8, 0, std::int32_t>> m_glyphs;
    std::uint32_t m_uploads = 0;
  };

  LGLGlyphRenderer() = default;

  void BeginText(const ConstRCPtr<LFont>& font, std::int32_t flags) override;
  void EndText() override;
  std::int32_t LookupGlyph(SGlyphRecord& record) override;
  void AddGlyph(SGlyphRecord& record) override;
  SGlyphBounds GetBounds() override { return m_bounds; }
  // What a bordered picture in an atlas can be.
  SGlyphSize GetMaxGlyphSize() override {
    return {LCachedFont::kAtlasWidth - 2, LGLTexture::kMaxTextureSize - 2};
  }

  // The atlas of the run between BeginText and EndText, else null.
  const RCPtr<LCachedFont>& GetCurrentFont() const { return m_current; }
  // Glyphs placed into atlases so far (FreeType rasterised them).
  std::uint32_t GetPlacedGlyphCount() const { return m_placed; }

 private:
  static std::int32_t FontID(const ConstRCPtr<LFont>& font) { return font->GetUniqueID(); }
  using FontCache =
      PurgableObjectCache<LCachedFont, ConstRCPtr<LFont>, std::int32_t, &FontID, 8, &GetBits<8, 0, std::int32_t>>;

  FontCache m_fonts{kFontCacheEntries};
  RCPtr<LCachedFont> m_current;
  std::vector<SQuad> m_quads;  // the run's glyphs, drawn at its end
  SCachedGlyph m_glyph;
  SGlyphBounds m_bounds;
  std::int32_t m_flags = 0;
  std::uint32_t m_placed = 0;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LGLGlyphRenderer, "class PX::LGLGlyphRenderer");
PX_DEFINE_TYPE_NAME(PX::LGLGlyphRenderer::LCachedFont, "class PX::LGLGlyphRenderer::LCachedFont");
