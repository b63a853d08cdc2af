#include "FontMetrics.h"

#include FT_TRUETYPE_TABLES_H

#include <algorithm>

namespace FontMetrics {

namespace {

// Each figure stays below this so that ascent + descent fits FT_Short.
constexpr int kMaxFigureUnits = 16383;

// A set of figures a real font could have: neither negative, not both zero,
// neither beyond the limit.
bool Plausible(long ascent, long descent, long limit) {
  return ascent >= 0 && descent >= 0 && ascent + descent > 0 && ascent <= limit && descent <= limit;
}

}  // namespace

LineMetrics Read(FT_Face face) {
  LineMetrics m;
  if (face == nullptr) {
    m.ascent = m.unitsPerEm * 4 / 5;
    m.descent = m.unitsPerEm - m.ascent;
    return m;
  }
  // FreeType opens no face whose em is outside 16 to 16384 units; bitmap-only
  // faces report 0 and are measured on a nominal em.
  if (face->units_per_EM > 0) m.unitsPerEm = face->units_per_EM;
  const long limit = std::min<long>(static_cast<long>(kMaxFigureEms) * m.unitsPerEm, kMaxFigureUnits);

  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
  const bool hasOs2 = os2 != nullptr && os2->version != 0xFFFF;
  const struct {
    bool present;
    long ascent, descent;
  } sets[] = {
      {hasOs2, hasOs2 ? long{os2->usWinAscent} : 0, hasOs2 ? long{os2->usWinDescent} : 0},
      {hhea != nullptr, hhea ? long{hhea->Ascender} : 0, hhea ? -long{hhea->Descender} : 0},
      {hasOs2, hasOs2 ? long{os2->sTypoAscender} : 0, hasOs2 ? -long{os2->sTypoDescender} : 0},
      {FT_IS_SCALABLE(face) != 0, face->bbox.yMax, -face->bbox.yMin},
  };
  for (const auto& set : sets) {
    if (set.present && Plausible(set.ascent, set.descent, limit)) {
      m.ascent = static_cast<int>(set.ascent);
      m.descent = static_cast<int>(set.descent);
      return m;
    }
  }
  // Nothing a real font has: the bounding box held to the limit, else a
  // nominal em, four fifths above the baseline.
  m.ascent = static_cast<int>(std::clamp<long>(face->bbox.yMax, 0, limit));
  m.descent = static_cast<int>(std::clamp<long>(-face->bbox.yMin, 0, limit));
  if (m.ascent + m.descent == 0) {
    const int em = std::min(m.unitsPerEm, kMaxFigureUnits);
    m.ascent = em * 4 / 5;
    m.descent = em - m.ascent;
  }
  return m;
}

void Apply(FT_Face face) {
  if (face == nullptr) return;
  const int unitsPerEm = face->units_per_EM > 0 ? face->units_per_EM : LineMetrics().unitsPerEm;
  const long limit = std::min<long>(static_cast<long>(kMaxFigureEms) * unitsPerEm, kMaxFigureUnits);
  // FreeType's own figures, with its line gap: kept as they are unless no
  // real font could have them.
  const long ascent = face->ascender;
  const long descent = -long{face->descender};
  const long gap = long{face->height} - (ascent + descent);
  if (Plausible(ascent, descent, limit) && face->height > 0 && gap <= limit) return;
  const LineMetrics m = Read(face);
  face->ascender = static_cast<FT_Short>(m.ascent);
  face->descender = static_cast<FT_Short>(-m.descent);
  face->height = static_cast<FT_Short>(m.LineSpacing());
}

}  // namespace FontMetrics
