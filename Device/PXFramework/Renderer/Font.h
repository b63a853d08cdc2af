// A font by face name, size and style; it holds no platform font. Renderers
// make their own platform fonts from it when they draw or measure.
//
//   PX::RCPtr<PX::LFont> label = PX::LFont::Create(u"DejaVu Sans", 9.0f, PX::kFontStyleBold);
//   label == PX::LFont::Create(u"dejavu sans", 9.0f, 1);   // true: one object per value
//   std::int32_t line = label->GetHeight();                // fetched once
//
// Fonts are shared: Create returns the one font object of a name (compared
// without regard to case), size (exactly) and style from a process-wide
// cache, so renderer caches can key on the object or its unique id. The
// cache's reference is a circular one: a font leaves the cache when its last
// outside user releases it, and a later Create makes a new font with a new id.
//
// Size is in points at 96 pixels per inch (4/3 pixel per point). Two NaN
// sizes count as the same size.
//
// Line metrics come from the measurement renderer that the application
// provides (SetMeasurementRendererSource), once: until a renderer answers,
// every metric getter asks again.
//
// Threads: user-interface thread only; nothing is locked.
#pragma once

#include <cstdint>

#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

class LMeasurementRenderer;

// Style bits, passed to the platform unchanged.
enum FontStyle : std::int32_t {
  kFontStyleRegular = 0,
  kFontStyleBold = 1,
  kFontStyleItalic = 2,
  kFontStyleUnderline = 4,
  kFontStyleStrikeout = 8,
};

class LFont : public virtual LRefCountedObject {
 public:
  // The largest size, in points, that the renderers draw and measure; a
  // larger font draws nothing and measures empty.
  static constexpr float kMaxPointSize = 1000.0f;

  // A font outside the cache; Create is the way to get a shared one.
  LFont(const WString& faceName, float size, std::int32_t style);
  ~LFont() override;

  // The cached font of these values, made and cached when there is none.
  static RCPtr<LFont> Create(const WString& faceName, float size, std::int32_t style);
  // The cache index of the font of these values, or -1.
  static std::int32_t Find(const WString& faceName, float size, std::int32_t style);
  // Fonts in the cache now.
  static std::uint32_t GetCacheCount();

  // Where metrics come from: a function returning the application's
  // measurement renderer (null while it has none). Returns the previous one.
  using MeasurementRendererSource = RCPtr<LMeasurementRenderer> (*)();
  static MeasurementRendererSource SetMeasurementRendererSource(MeasurementRendererSource source);

  const WString& GetFaceName() const { return m_faceName; }
  float GetSize() const { return m_size; }
  std::int32_t GetStyle() const { return m_style; }

  // Line height, ascent (negative, a y offset up from the baseline) and
  // descent in pixels; -1 for the height while no renderer told them.
  std::int32_t GetHeight() const;
  std::int32_t GetAscent() const;
  std::int32_t GetDescent() const;

  // 1 for the first font of the process, then counting up.
  std::int32_t GetUniqueID() const { return m_uniqueId; }
  static std::int32_t GetUniqueID(const LFont& font) { return font.m_uniqueId; }

  // Whether this font has these values, by the cache's rule.
  bool Matches(const WString& faceName, float size, std::int32_t style) const;
  // The same values by the cache's rule (two fonts of one value are normally
  // one object).
  bool operator==(const LFont& other) const { return Matches(other.m_faceName, other.m_size, other.m_style); }

  // Leaves the cache when only the cache's and the caller's references remain.
  PXRESULT ReleaseCircularReferences() override;

 private:
  void FetchMetrics() const;

  WString m_faceName;
  float m_size;
  std::int32_t m_style;
  mutable std::int32_t m_height = -1;
  mutable std::int32_t m_ascent = 0;
  mutable std::int32_t m_descent = 0;
  std::int32_t m_uniqueId;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LFont, "class PX::LFont");
