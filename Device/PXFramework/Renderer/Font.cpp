#include "Renderer/Font.h"

#include <cmath>
#include <cwctype>
#include <utility>

#include "Renderer/Renderer.h"
#include "Utilities/Storage/RCPtrArray.h"

namespace PX {

namespace {

using FontCache = RCPtrArray<LFont, 1, 0>;

// Made at the first use and kept to the end of the process, so that fonts
// released during static destruction still find it.
FontCache& Cache() {
  static FontCache* cache = new FontCache;
  return *cache;
}

std::int32_t g_lastUniqueId = 0;
LFont::MeasurementRendererSource g_measurementSource = nullptr;

// Equal ignoring case, one UTF-16 unit at a time (the platform's _wcsicmp).
bool EqualNoCase(const WString& a, const WString& b) {
  if (a.GetBuffer() == b.GetBuffer()) {
    return true;
  }
  const char16_t* p = a.GetData();
  const char16_t* q = b.GetData();
  for (; *p != 0 && *q != 0; ++p, ++q) {
    if (*p != *q && std::towupper(static_cast<wint_t>(*p)) != std::towupper(static_cast<wint_t>(*q))) {
      return false;
    }
  }
  return *p == *q;
}

// Exactly equal; two NaN sizes are the same size, so that a font of a NaN
// size is found again, shared and released like any other.
bool SameSize(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

LFont::LFont(const WString& faceName, float size, std::int32_t style)
    : m_faceName(faceName), m_size(size), m_style(style), m_uniqueId(++g_lastUniqueId) {}

LFont::~LFont() = default;

bool LFont::Matches(const WString& faceName, float size, std::int32_t style) const {
  return m_style == style && SameSize(m_size, size) && EqualNoCase(m_faceName, faceName);
}

std::int32_t LFont::Find(const WString& faceName, float size, std::int32_t style) {
  FontCache& cache = Cache();
  for (std::int32_t i = static_cast<std::int32_t>(cache.GetCount()) - 1; i >= 0; --i) {
    if (cache.GetAt(static_cast<std::uint32_t>(i))->Matches(faceName, size, style)) {
      return i;
    }
  }
  return -1;
}

RCPtr<LFont> LFont::Create(const WString& faceName, float size, std::int32_t style) {
  const std::int32_t found = Find(faceName, size, style);
  if (found >= 0) {
    return Cache().GetAt(static_cast<std::uint32_t>(found));
  }
  RCPtr<LFont> font(new LFont(faceName, size, style));
  Cache().AddItem(font);
  font->AddCircularReferences(1);
  return font;
}

std::uint32_t LFont::GetCacheCount() { return Cache().GetCount(); }

LFont::MeasurementRendererSource LFont::SetMeasurementRendererSource(MeasurementRendererSource source) {
  return std::exchange(g_measurementSource, source);
}

PXRESULT LFont::ReleaseCircularReferences() {
  FontCache& cache = Cache();
  for (std::uint32_t i = cache.GetCount(); i-- > 0;) {
    if (cache.GetAt(i).Get() == this) {
      RCPtr<LFont> cached;
      cache.RemoveItem(i, cached);
      AddCircularReferences(-1);
      return S_OK;  // the cache's reference goes with `cached`
    }
  }
  return E_FAIL;
}

void LFont::FetchMetrics() const {
  if (g_measurementSource == nullptr) {
    return;
  }
  RCPtr<LMeasurementRenderer> renderer = g_measurementSource();
  if (!renderer) {
    return;
  }
  std::int32_t height = -1;
  std::int32_t ascent = 0;
  std::int32_t descent = 0;
  renderer->GetFontMetrics(RCPtr<LFont>(const_cast<LFont*>(this)), height, ascent, descent);
  if (height >= 0) {
    m_height = height;
    m_ascent = ascent;
    m_descent = descent;
  }
}

std::int32_t LFont::GetHeight() const {
  if (m_height < 0) {
    FetchMetrics();
  }
  return m_height;
}

std::int32_t LFont::GetAscent() const {
  if (m_height < 0) {
    FetchMetrics();
  }
  return m_ascent;
}

std::int32_t LFont::GetDescent() const {
  if (m_height < 0) {
    FetchMetrics();
  }
  return m_descent;
}

}  // namespace PX
