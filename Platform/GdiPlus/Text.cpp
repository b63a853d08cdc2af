// Font families from a folder of TrueType files, fonts, string formats,
// measuring and drawing text with FreeType glyphs.
#include <dirent.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_OUTLINE_H
#include FT_BITMAP_H

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <new>

#include "FontMetrics.h"
#include "GdiPlusInternal.h"
#include "GdiPlusTest.h"
#include "TextEncoding.h"

using namespace GdiPlusInternal;

struct GdiPlusInternal::FaceFile {
  std::string path;
  // Open from the scan that found the file until the folder is read again
  // (then opened anew when a font of an earlier scan lays text out).
  FT_Face face = nullptr;  // guarded by the library's lock
  FT_F26Dot6 size = -1;    // the size the face is set to; guarded by the library's lock
  // The figures below are set by the scan, before the file is handed out,
  // and never change: they are read without the lock.
  UINT16 emHeight = 2048;
  UINT16 cellAscent = 0;
  UINT16 cellDescent = 0;
  // Underline and strike-out bars: centre above the baseline (design units,
  // negative below it) and thickness.
  int underlinePosition = 0;
  int underlineThickness = 0;
  int strikeoutPosition = 0;
  int strikeoutThickness = 0;
};

namespace {

// A glyph as laid out and drawn at one size: its advance, where its ink lies
// and, once drawn, its coverage.
struct Glyph {
  long advance = 0;  // 26.6 pixels
  // Ink box in whole pixels: from the pen position to its left edge, from the
  // baseline up to its top edge; empty for a glyph without ink.
  long inkLeft = 0, inkTop = 0, inkWidth = 0, inkHeight = 0;
  bool rendered = false;  // mask below is the coverage (or there is none)
  int left = 0;      // from the pen position to the coverage's left edge
  int top = 0;       // from the baseline up to the coverage's top edge
  cairo_surface_t* mask = nullptr;  // A8 coverage; null for a glyph without ink
};

// Glyphs are kept once laid out (and their coverage once drawn), up to this
// many or this much coverage (then all are dropped).
constexpr size_t kMaxCachedGlyphs = 8192;
constexpr size_t kMaxCachedGlyphBytes = 16 * 1024 * 1024;
// Coverage of a glyph larger than this (pixels) is never kept: such a glyph
// is rasterised, each time it is drawn, only where it can be seen.
constexpr long kMaxCachedGlyphArea = 512 * 512;
// Device coordinates are held within this, far beyond any surface.
constexpr double kMaxDeviceCoordinate = 4e6;

// FreeType's library and faces are not thread-safe: one lock guards them all.
struct Fonts {
  std::mutex lock;
  FT_Library library = nullptr;
  std::string folder;  // empty: the default
  bool scanned = false;
  std::vector<std::unique_ptr<FaceFile>> files;
  // The files of earlier scans: families and fonts handed out before the
  // folder was read again still point at them, so they live as long as the
  // process.
  std::vector<std::unique_ptr<FaceFile>> retired;
  std::map<std::string, GpFontFamily> families;  // by lower-cased name
  std::map<std::tuple<const FaceFile*, FT_F26Dot6, FT_UInt>, Glyph> glyphs;
  size_t glyphBytes = 0;  // coverage held by the glyphs
  // The generic sans-serif families handed out, the last the current one.
  // Callers keep them and read them without the lock, so one is never
  // changed: a scan whose DejaVu Sans differs gets a new one, and all live
  // as long as the process.
  std::vector<std::unique_ptr<GpFontFamily>> generics;
};

Fonts& State() {
  static Fonts* fonts = new Fonts;  // lives to the end of the process
  return *fonts;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Style names that are the family's plain faces; others (Condensed,
// ExtraLight) only fill a slot that no plain face fills.
bool IsPlainStyle(const char* style) {
  static const char* const kPlain[] = {"regular", "book", "normal", "roman", "medium", "bold",
                                      "italic", "oblique", "bold italic", "bold oblique"};
  const std::string s = Lower(style ? style : "");
  return std::any_of(std::begin(kPlain), std::end(kPlain), [&](const char* p) { return s == p; });
}

std::string FolderOf(const Fonts& f) {
  if (!f.folder.empty()) return f.folder;
  const char* env = std::getenv("PX_FONTS_DIR");
  return env && *env ? env : "/usr/share/fonts/truetype/dejavu";
}

void Scan(Fonts& f) {
  if (f.scanned) return;
  f.scanned = true;
  if (!f.library && FT_Init_FreeType(&f.library) != 0) return;
  const std::string folder = FolderOf(f);
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && Lower(name.substr(name.size() - 4)) == ".ttf") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::map<std::string, bool[4]> plain;
  for (const std::string& name : names) {
    auto file = std::make_unique<FaceFile>();
    file->path = folder + "/" + name;
    if (FT_New_Face(f.library, file->path.c_str(), 0, &file->face) != 0) continue;
    FT_Face face = file->face;
    if (!face->family_name || !FT_IS_SCALABLE(face) || face->units_per_EM == 0) {
      FT_Done_Face(face);
      continue;
    }
    const FontMetrics::LineMetrics metrics = FontMetrics::Read(face);
    file->emHeight = static_cast<UINT16>(metrics.unitsPerEm);
    file->cellAscent = static_cast<UINT16>(metrics.ascent);
    file->cellDescent = static_cast<UINT16>(metrics.descent);
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    file->underlinePosition = face->underline_position;
    file->underlineThickness = face->underline_thickness;
    if (os2 && os2->version != 0xFFFF) {
      file->strikeoutPosition = os2->yStrikeoutPosition;
      file->strikeoutThickness = os2->yStrikeoutSize;
    } else {
      file->strikeoutPosition = file->emHeight / 4;
      file->strikeoutThickness = file->underlineThickness;
    }
    const int slot = ((face->style_flags & FT_STYLE_FLAG_BOLD) ? FontStyleBold : 0) |
                     ((face->style_flags & FT_STYLE_FLAG_ITALIC) ? FontStyleItalic : 0);
    const std::string key = Lower(face->family_name);
    GpFontFamily& family = f.families[key];
    family.name = face->family_name;
    const bool isPlain = IsPlainStyle(face->style_name);
    if (!family.faces[slot] || (isPlain && !plain[key][slot])) {
      family.faces[slot] = file.get();
      plain[key][slot] = isPlain;
    }
    f.files.push_back(std::move(file));
  }
}

void DropGlyphs(Fonts& f) {
  for (auto& g : f.glyphs) {
    if (g.second.mask) cairo_surface_destroy(g.second.mask);
  }
  f.glyphs.clear();
  f.glyphBytes = 0;
}

void CloseFaceFile(FaceFile& file) {
  if (file.face) FT_Done_Face(file.face);
  file.face = nullptr;
  file.size = -1;
}

// The folder is to be read again: every face is closed, and the files move
// to the retired ones.
void Forget(Fonts& f) {
  DropGlyphs(f);
  for (auto& file : f.retired) CloseFaceFile(*file);
  for (auto& file : f.files) {
    CloseFaceFile(*file);
    f.retired.push_back(std::move(file));
  }
  f.files.clear();
  f.families.clear();
  f.scanned = false;
}

const FaceFile* FaceOf(const GpFontFamily& family, INT style) {
  const int want = style & (FontStyleBold | FontStyleItalic);
  // The asked style, else the same weight upright, else any face.
  for (int s : {want, want & FontStyleBold, want & FontStyleItalic, 0, 1, 2, 3}) {
    if (family.faces[s]) return family.faces[s];
  }
  return nullptr;
}

// Pixels per em of a font drawn on a graphics of the given resolution.
double PixelsPerEm(const GpFont* font, double dpi) {
  switch (font->unit) {
    case UnitPoint:
      return font->emSize * dpi / 72.0;
    case UnitInch:
      return font->emSize * dpi;
    case UnitDocument:
      return font->emSize * dpi / 300.0;
    case UnitMillimeter:
      return font->emSize * dpi / 25.4;
    default:
      return font->emSize;
  }
}

// The text of a call as UTF-16 units: `length` units, or up to the
// terminator for -1.
std::u16string TextOf(const WCHAR* text, INT length) {
  if (length < 0) return std::u16string(text);
  return std::u16string(text, static_cast<size_t>(length));
}

// One line of text laid out: for every UTF-16 unit, the pen position (26.6
// pixels) before it, plus one final position; and the glyphs to draw.
struct Line {
  std::vector<long> penBefore;
  struct Placed {
    Glyph* glyph;
    FT_UInt index;
    long pen;  // 26.6
  };
  std::vector<Placed> glyphs;
  double ascent = 0;      // pixels
  double lineHeight = 0;  // pixels
  FT_F26Dot6 size = 0;    // pixels per em
};

// Sets the face to `size` (26.6 pixels per em). Caller holds the fonts' lock.
bool SetSize(const FaceFile* file, FT_F26Dot6 size) {
  if (file->size == size) return true;
  if (FT_Set_Char_Size(file->face, 0, size, 72, 72) != 0) return false;
  const_cast<FaceFile*>(file)->size = size;
  return true;
}

// The glyph `index` of the face at `size` (26.6 pixels per em): its advance
// and ink box, loaded on first use but not rasterised. Caller holds the
// fonts' lock.
Glyph* GlyphOf(Fonts& f, const FaceFile* file, FT_F26Dot6 size, FT_UInt index) {
  const auto key = std::make_tuple(file, size, index);
  auto found = f.glyphs.find(key);
  if (found != f.glyphs.end()) return &found->second;
  FT_Face face = file->face;
  if (!SetSize(file, size) || FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) != 0) return nullptr;
  Glyph glyph;
  glyph.advance = face->glyph->advance.x;
  if (face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
    FT_BBox box;
    FT_Outline_Get_CBox(&face->glyph->outline, &box);
    if (box.xMax > box.xMin && box.yMax > box.yMin) {
      // Whole pixels the coverage can touch, one more on each side for the
      // rasteriser's rounding.
      glyph.inkLeft = (box.xMin >> 6) - 1;
      glyph.inkTop = ((box.yMax + 63) >> 6) + 1;
      glyph.inkWidth = ((box.xMax + 63) >> 6) + 1 - glyph.inkLeft;
      glyph.inkHeight = glyph.inkTop - ((box.yMin >> 6) - 1);
    }
  } else if (face->glyph->format == FT_GLYPH_FORMAT_BITMAP) {
    glyph.inkLeft = face->glyph->bitmap_left;
    glyph.inkTop = face->glyph->bitmap_top;
    glyph.inkWidth = face->glyph->bitmap.width;
    glyph.inkHeight = face->glyph->bitmap.rows;
  }
  return &f.glyphs.emplace(key, glyph).first->second;
}

// The coverage of a glyph small enough to keep, rasterised on first use.
// Caller holds the fonts' lock.
void Render(Fonts& f, const FaceFile* file, FT_F26Dot6 size, FT_UInt index, Glyph* glyph) {
  if (glyph->rendered) return;
  glyph->rendered = true;
  FT_Face face = file->face;
  if (!SetSize(file, size) || FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) != 0 ||
      FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) {
    return;
  }
  const FT_Bitmap& bm = face->glyph->bitmap;
  if (bm.width == 0 || bm.rows == 0 || bm.pixel_mode != FT_PIXEL_MODE_GRAY) return;
  glyph->left = face->glyph->bitmap_left;
  glyph->top = face->glyph->bitmap_top;
  glyph->mask = cairo_image_surface_create(CAIRO_FORMAT_A8, static_cast<int>(bm.width), static_cast<int>(bm.rows));
  unsigned char* data = cairo_image_surface_get_data(glyph->mask);
  const int stride = cairo_image_surface_get_stride(glyph->mask);
  if (!data) return;
  for (unsigned row = 0; row < bm.rows; ++row) {
    std::memcpy(data + std::ptrdiff_t{stride} * row, bm.buffer + static_cast<std::ptrdiff_t>(bm.pitch) * row,
                bm.width);
  }
  cairo_surface_mark_dirty(glyph->mask);
  f.glyphBytes += static_cast<size_t>(stride) * bm.rows;
}

// A rectangle of device pixels: [left, right) x [top, bottom).
struct PixelRect {
  long left = 0, top = 0, right = 0, bottom = 0;
  bool Empty() const { return left >= right || top >= bottom; }
  PixelRect Intersect(const PixelRect& o) const {
    return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
  }
};

// Rasterises the part `part` (device pixels) of a glyph too large to keep,
// whose pen lies at device (penX, baseline), straight into `out` (the mask
// covering `maskArea`), taking the larger coverage where glyphs overlap. The
// work and memory are those of the part alone. Caller holds the fonts' lock.
void RenderPart(Fonts& f, const FaceFile* file, FT_F26Dot6 size, FT_UInt index, long penX, long baseline,
                const PixelRect& part, const PixelRect& maskArea, unsigned char* out, int outStride) {
  FT_Face face = file->face;
  if (!SetSize(file, size) || FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) != 0 ||
      face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) {
    return;
  }
  const long width = part.right - part.left, rows = part.bottom - part.top;
  std::vector<unsigned char> coverage;
  try {
    coverage.assign(static_cast<size_t>(width * rows), 0);
  } catch (const std::bad_alloc&) {
    return;
  }
  // The part's bottom-left corner becomes the outline's origin: the bitmap's
  // top row is the part's top row.
  FT_Outline_Translate(&face->glyph->outline, (penX - part.left) * 64, (part.bottom - baseline) * 64);
  FT_Bitmap target;
  FT_Bitmap_Init(&target);
  target.rows = static_cast<unsigned>(rows);
  target.width = static_cast<unsigned>(width);
  target.pitch = static_cast<int>(width);
  target.buffer = coverage.data();
  target.num_grays = 256;
  target.pixel_mode = FT_PIXEL_MODE_GRAY;
  if (FT_Outline_Get_Bitmap(f.library, &face->glyph->outline, &target) != 0) return;
  for (long row = 0; row < rows; ++row) {
    unsigned char* d = out + (part.top - maskArea.top + row) * outStride + (part.left - maskArea.left);
    const unsigned char* src = coverage.data() + row * width;
    for (long col = 0; col < width; ++col) d[col] = std::max(d[col], src[col]);
  }
}

// Lays the text out on one line with the face at `ppem` pixels. Caller holds
// the fonts' lock.
bool LayOut(Fonts& f, const FaceFile* file, double ppem, const std::u16string& text, Line* line) {
  if (!file->face) {
    // A file of an earlier scan of the folder.
    if (!f.library || FT_New_Face(f.library, file->path.c_str(), 0, &const_cast<FaceFile*>(file)->face) != 0) {
      const_cast<FaceFile*>(file)->face = nullptr;
      return false;
    }
  }
  FT_Face face = file->face;
  const FT_F26Dot6 size = static_cast<FT_F26Dot6>(std::lround(ppem * 64));
  if (size <= 0 || size > 64 * 65535) return false;
  line->size = size;
  // The cache is emptied only between layouts: a line holds its glyphs.
  if (f.glyphs.size() >= kMaxCachedGlyphs || f.glyphBytes >= kMaxCachedGlyphBytes) DropGlyphs(f);
  line->ascent = file->cellAscent * ppem / file->emHeight;
  line->lineHeight = (file->cellAscent + file->cellDescent) * ppem / file->emHeight;
  long pen = 0;
  FT_UInt previous = 0;
  line->penBefore.assign(text.size() + 1, 0);
  for (size_t i = 0; i < text.size();) {
    char32_t c = text[i];
    size_t units = 1;
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      units = 2;
    }
    const FT_UInt index = FT_Get_Char_Index(face, c);
    if (previous && index && FT_HAS_KERNING(face)) {
      FT_Vector kern;
      if (SetSize(file, size) && FT_Get_Kerning(face, previous, index, FT_KERNING_DEFAULT, &kern) == 0) {
        pen += kern.x;
      }
    }
    for (size_t u = 0; u < units; ++u) line->penBefore[i + u] = pen;
    if (Glyph* glyph = GlyphOf(f, file, size, index)) {
      line->glyphs.push_back({glyph, index, pen});
      pen += glyph->advance;
    }
    previous = index;
    i += units;
  }
  line->penBefore[text.size()] = pen;
  return true;
}

void SetSolid(cairo_t* cr, const GpBrush* brush) {
  ARGB c = 0xFF000000;
  if (auto* solid = dynamic_cast<const GpSolidFill*>(brush)) c = solid->color;
  cairo_set_source_rgba(cr, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0, (c & 0xff) / 255.0,
                        (c >> 24) / 255.0);
}

}  // namespace

namespace GdiPlusTest {

void SetFontFolder(const std::string& folder) {
  Fonts& f = State();
  std::lock_guard guard(f.lock);
  Forget(f);
  f.folder = folder;
}

long CachedGlyphBytes() {
  Fonts& f = State();
  std::lock_guard guard(f.lock);
  return static_cast<long>(f.glyphBytes);
}

}  // namespace GdiPlusTest

GpStatus GdipCreateFontFamilyFromName(const WCHAR* name, GpFontCollection*, GpFontFamily** family) {
  if (RefusedWhileStopped("GdipCreateFontFamilyFromName", family)) return GdiplusNotInitialized;
  if (!name || !family) return InvalidParameter;
  *family = nullptr;
  Fonts& f = State();
  std::lock_guard guard(f.lock);
  Scan(f);
  auto it = f.families.find(Lower(WinTypes::Utf16ToUtf8(name)));
  if (it == f.families.end()) return FontFamilyNotFound;
  auto* copy = Make<GpFontFamily>(it->second);
  if (!copy) return OutOfMemory;
  *family = copy;
  return Ok;
}

GpStatus GdipGetGenericFontFamilySansSerif(GpFontFamily** family) {
  if (RefusedWhileStopped("GdipGetGenericFontFamilySansSerif", family)) return GdiplusNotInitialized;
  if (!family) return InvalidParameter;
  *family = nullptr;
  Fonts& f = State();
  std::lock_guard guard(f.lock);
  Scan(f);
  auto it = f.families.find("dejavu sans");
  if (it == f.families.end()) return FontFamilyNotFound;
  // Handed out families are read without the lock: one whose faces are no
  // longer the folder's is replaced, never changed.
  const GpFontFamily* current = f.generics.empty() ? nullptr : f.generics.back().get();
  const bool same = current && current->name == it->second.name &&
                    std::equal(std::begin(current->faces), std::end(current->faces), std::begin(it->second.faces));
  if (!same) {
    auto made = std::make_unique<GpFontFamily>(it->second);
    made->generic = true;
    f.generics.push_back(std::move(made));
  }
  *family = f.generics.back().get();
  return Ok;
}

GpStatus GdipDeleteFontFamily(GpFontFamily* family) {
  NoteIfStopped("GdipDeleteFontFamily");
  if (!family) return InvalidParameter;
  if (!family->generic) Destroy(family);
  return Ok;
}

GpStatus GdipCreateFont(const GpFontFamily* family, REAL emSize, INT style, GpUnit unit, GpFont** font) {
  if (RefusedWhileStopped("GdipCreateFont", font)) return GdiplusNotInitialized;
  if (!font) return InvalidParameter;
  *font = nullptr;
  if (!family || !std::isfinite(emSize) || emSize <= 0 || unit == UnitDisplay || unit < UnitWorld ||
      unit > UnitMillimeter) {
    return InvalidParameter;
  }
  GpStatus injected;
  if (InjectedFailure("GdipCreateFont", &injected)) return injected;
  if (!FaceOf(*family, style)) return FontStyleNotFound;
  auto* f = Make<GpFont>(*family, emSize, style, unit);
  if (!f) return OutOfMemory;
  f->family.generic = false;
  Count(kFonts);
  *font = f;
  return Ok;
}

GpStatus GdipDeleteFont(GpFont* font) {
  NoteIfStopped("GdipDeleteFont");
  if (!font) return InvalidParameter;
  Destroy(font);
  return Ok;
}

GpStatus GdipGetFontSize(GpFont* font, REAL* size) {
  if (RefusedWhileStopped("GdipGetFontSize")) return GdiplusNotInitialized;
  if (!font || !size) return InvalidParameter;
  *size = font->emSize;
  return Ok;
}

GpStatus GdipGetFontHeightGivenDPI(const GpFont* font, REAL dpi, REAL* height) {
  if (RefusedWhileStopped("GdipGetFontHeightGivenDPI")) return GdiplusNotInitialized;
  if (!font || !height) return InvalidParameter;
  const FaceFile* file = FaceOf(font->family, font->style);
  if (!file) return FontStyleNotFound;
  *height = static_cast<REAL>(PixelsPerEm(font, dpi) * (file->cellAscent + file->cellDescent) / file->emHeight);
  return Ok;
}

namespace {

template <class F>
GpStatus DesignMetric(const GpFontFamily* family, INT style, UINT16* out, F metric) {
  if (!family || !out) return InvalidParameter;
  const FaceFile* file = FaceOf(*family, style);
  if (!file) return FontStyleNotFound;
  *out = metric(*file);
  return Ok;
}

}  // namespace

GpStatus GdipGetEmHeight(const GpFontFamily* family, INT style, UINT16* emHeight) {
  if (RefusedWhileStopped("GdipGetEmHeight")) return GdiplusNotInitialized;
  return DesignMetric(family, style, emHeight, [](const FaceFile& f) { return f.emHeight; });
}

GpStatus GdipGetCellAscent(const GpFontFamily* family, INT style, UINT16* cellAscent) {
  if (RefusedWhileStopped("GdipGetCellAscent")) return GdiplusNotInitialized;
  return DesignMetric(family, style, cellAscent, [](const FaceFile& f) { return f.cellAscent; });
}

GpStatus GdipGetCellDescent(const GpFontFamily* family, INT style, UINT16* cellDescent) {
  if (RefusedWhileStopped("GdipGetCellDescent")) return GdiplusNotInitialized;
  return DesignMetric(family, style, cellDescent, [](const FaceFile& f) { return f.cellDescent; });
}

GpStatus GdipGetLineSpacing(const GpFontFamily* family, INT style, UINT16* lineSpacing) {
  if (RefusedWhileStopped("GdipGetLineSpacing")) return GdiplusNotInitialized;
  return DesignMetric(family, style, lineSpacing, [](const FaceFile& f) {
    return static_cast<UINT16>(std::min(65535, f.cellAscent + f.cellDescent));
  });
}

GpStatus GdipCreateStringFormat(INT formatAttributes, LANGID, GpStringFormat** format) {
  if (RefusedWhileStopped("GdipCreateStringFormat", format)) return GdiplusNotInitialized;
  if (!format) return InvalidParameter;
  *format = nullptr;
  auto* f = Make<GpStringFormat>();
  if (!f) return OutOfMemory;
  Count(kStringFormats);
  f->flags = formatAttributes;
  *format = f;
  return Ok;
}

GpStatus GdipDeleteStringFormat(GpStringFormat* format) {
  NoteIfStopped("GdipDeleteStringFormat");
  if (!format) return InvalidParameter;
  Destroy(format);
  return Ok;
}

GpStatus GdipSetStringFormatFlags(GpStringFormat* format, INT flags) {
  if (RefusedWhileStopped("GdipSetStringFormatFlags")) return GdiplusNotInitialized;
  if (!format) return InvalidParameter;
  format->flags = flags;
  return Ok;
}

GpStatus GdipSetStringFormatTrimming(GpStringFormat* format, StringTrimming trimming) {
  if (RefusedWhileStopped("GdipSetStringFormatTrimming")) return GdiplusNotInitialized;
  if (!format) return InvalidParameter;
  format->trimming = trimming;
  return Ok;
}

GpStatus GdipSetStringFormatMeasurableCharacterRanges(GpStringFormat* format, INT rangeCount,
                                                      const CharacterRange* ranges) {
  if (RefusedWhileStopped("GdipSetStringFormatMeasurableCharacterRanges")) return GdiplusNotInitialized;
  if (!format || rangeCount < 0 || rangeCount > 32 || (rangeCount > 0 && !ranges)) return InvalidParameter;
  format->ranges.assign(ranges, ranges + rangeCount);
  return Ok;
}

GpStatus GdipCreateRegion(GpRegion** region) {
  if (RefusedWhileStopped("GdipCreateRegion", region)) return GdiplusNotInitialized;
  if (!region) return InvalidParameter;
  auto* r = Make<GpRegion>();
  if (!r) return OutOfMemory;
  *region = r;
  return Ok;
}

GpStatus GdipDeleteRegion(GpRegion* region) {
  NoteIfStopped("GdipDeleteRegion");
  if (!region) return InvalidParameter;
  Destroy(region);
  return Ok;
}

GpStatus GdipGetRegionBounds(GpRegion* region, GpGraphics* graphics, GpRectF* rect) {
  if (RefusedWhileStopped("GdipGetRegionBounds")) return GdiplusNotInitialized;
  if (!region || !graphics || !rect) return InvalidParameter;
  *rect = region->infinite ? GpRectF{-4194304.0f, -4194304.0f, 8388608.0f, 8388608.0f} : region->rect;
  return Ok;
}

GpStatus GdipMeasureCharacterRanges(GpGraphics* graphics, const WCHAR* text, INT length, const GpFont* font,
                                    const GpRectF* layoutRect, const GpStringFormat* format, INT regionCount,
                                    GpRegion** regions) {
  if (RefusedWhileStopped("GdipMeasureCharacterRanges")) return GdiplusNotInitialized;
  if (!graphics || !text || !font || !layoutRect || !format || !regions || length < -1) return InvalidParameter;
  if (regionCount < static_cast<INT>(format->ranges.size())) return InvalidParameter;
  const std::u16string s = TextOf(text, length);
  const FaceFile* file = FaceOf(font->family, font->style);
  if (!file) return FontStyleNotFound;
  Fonts& f = State();
  std::lock_guard guard(f.lock);
  Line line;
  if (!LayOut(f, file, PixelsPerEm(font, graphics->dpiX), s, &line)) return GenericError;
  for (size_t i = 0; i < format->ranges.size(); ++i) {
    const CharacterRange r = format->ranges[i];
    if (r.First < 0 || r.Length < 0 || static_cast<size_t>(r.First) + r.Length > s.size()) return InvalidParameter;
    size_t end = static_cast<size_t>(r.First) + r.Length;
    if (!(format->flags & StringFormatFlagsMeasureTrailingSpaces)) {
      while (end > static_cast<size_t>(r.First) && s[end - 1] == u' ') --end;
    }
    GpRegion* region = regions[i];
    if (!region) return InvalidParameter;
    const double x0 = line.penBefore[r.First] / 64.0;
    const double x1 = line.penBefore[end] / 64.0;
    region->infinite = false;
    region->rect = r.Length == 0 ? GpRectF{0, 0, 0, 0}
                                 : GpRectF{static_cast<REAL>(layoutRect->X + x0), layoutRect->Y,
                                           static_cast<REAL>(x1 - x0), static_cast<REAL>(line.lineHeight)};
  }
  return Ok;
}

GpStatus GdipDrawString(GpGraphics* graphics, const WCHAR* text, INT length, const GpFont* font,
                        const GpRectF* layoutRect, const GpStringFormat*, const GpBrush* brush) {
  if (RefusedWhileStopped("GdipDrawString")) return GdiplusNotInitialized;
  if (!graphics || !text || !font || !layoutRect || !brush || length < -1) return InvalidParameter;
  if (!std::isfinite(layoutRect->X) || !std::isfinite(layoutRect->Y)) return InvalidParameter;
  const std::u16string s = TextOf(text, length);
  const FaceFile* file = FaceOf(font->family, font->style);
  if (!file) return FontStyleNotFound;
  Fonts& f = State();
  std::lock_guard guard(f.lock);
  Line line;
  if (!LayOut(f, file, PixelsPerEm(font, graphics->dpiX), s, &line)) return GenericError;
  cairo_t* cr = graphics->Begin();
  if (!cr) return Ok;
  // Glyphs are placed on whole device pixels: the baseline's origin moved by
  // the world transform, then each glyph's pen position rounded.
  double ox = layoutRect->X, oy = layoutRect->Y + line.ascent;
  cairo_matrix_transform_point(&graphics->world, &ox, &oy);
  cairo_identity_matrix(cr);
  SetSolid(cr, brush);
  const long baseline = std::lround(std::clamp(oy, -4e6, 4e6));
  const double originX = std::clamp(ox, -4e6, 4e6);
  // Only what can be seen is rasterised: the clip, which lies within the
  // target surface, in device pixels.
  double clipLeft = 0, clipTop = 0, clipRight = 0, clipBottom = 0;
  cairo_clip_extents(cr, &clipLeft, &clipTop, &clipRight, &clipBottom);
  const PixelRect visible{static_cast<long>(std::floor(std::clamp(clipLeft, -kMaxDeviceCoordinate, kMaxDeviceCoordinate))),
                          static_cast<long>(std::floor(std::clamp(clipTop, -kMaxDeviceCoordinate, kMaxDeviceCoordinate))),
                          static_cast<long>(std::ceil(std::clamp(clipRight, -kMaxDeviceCoordinate, kMaxDeviceCoordinate))),
                          static_cast<long>(std::ceil(std::clamp(clipBottom, -kMaxDeviceCoordinate, kMaxDeviceCoordinate)))};
  auto penOf = [&](const Line::Placed& g) {
    return std::lround(std::clamp(originX + g.pen / 64.0, -kMaxDeviceCoordinate, kMaxDeviceCoordinate));
  };
  // Where a glyph's ink can lie, in device pixels.
  auto inkOf = [&](const Line::Placed& g) {
    const Glyph& glyph = *g.glyph;
    const long x = penOf(g) + glyph.inkLeft, y = baseline - glyph.inkTop;
    return PixelRect{x, y, x + glyph.inkWidth, y + glyph.inkHeight};
  };
  // The line's visible coverage is gathered into one mask (where glyphs
  // overlap, the larger coverage), which is then drawn in one go.
  PixelRect area{LONG_MAX, LONG_MAX, LONG_MIN, LONG_MIN};
  for (const Line::Placed& g : line.glyphs) {
    const PixelRect seen = inkOf(g).Intersect(visible);
    if (seen.Empty()) continue;
    area = {std::min(area.left, seen.left), std::min(area.top, seen.top), std::max(area.right, seen.right),
            std::max(area.bottom, seen.bottom)};
  }
  cairo_surface_t* mask = nullptr;
  if (!area.Empty() && area.right - area.left <= 32767 && area.bottom - area.top <= 32767) {
    mask = cairo_image_surface_create(CAIRO_FORMAT_A8, static_cast<int>(area.right - area.left),
                                      static_cast<int>(area.bottom - area.top));
  }
  unsigned char* out = mask ? cairo_image_surface_get_data(mask) : nullptr;
  if (out) {
    const int outStride = cairo_image_surface_get_stride(mask);
    for (const Line::Placed& g : line.glyphs) {
      const PixelRect ink = inkOf(g);
      const PixelRect seen = ink.Intersect(area);
      if (seen.Empty()) continue;
      Glyph& glyph = *g.glyph;
      if (glyph.inkWidth * glyph.inkHeight > kMaxCachedGlyphArea) {
        RenderPart(f, file, line.size, g.index, penOf(g), baseline, seen, area, out, outStride);
        continue;
      }
      Render(f, file, line.size, g.index, &glyph);
      if (!glyph.mask) continue;
      // The coverage's own placement, cut to the mask.
      const long x = penOf(g) + glyph.left, y = baseline - glyph.top;
      const int w = cairo_image_surface_get_width(glyph.mask);
      const int h = cairo_image_surface_get_height(glyph.mask);
      const PixelRect cut = PixelRect{x, y, x + w, y + h}.Intersect(area);
      if (cut.Empty()) continue;
      const unsigned char* in = cairo_image_surface_get_data(glyph.mask);
      const int inStride = cairo_image_surface_get_stride(glyph.mask);
      for (long row = cut.top; row < cut.bottom; ++row) {
        unsigned char* d = out + (row - area.top) * outStride + (cut.left - area.left);
        const unsigned char* src = in + (row - y) * inStride + (cut.left - x);
        for (long col = 0; col < cut.right - cut.left; ++col) d[col] = std::max(d[col], src[col]);
      }
    }
    cairo_surface_mark_dirty(mask);
    cairo_mask_surface(cr, mask, static_cast<double>(area.left), static_cast<double>(area.top));
  }
  if (mask) cairo_surface_destroy(mask);
  // Underline and strike-out: bars as long as the line, at least a pixel
  // thick, on whole pixels.
  const double scale = PixelsPerEm(font, graphics->dpiX) / file->emHeight;
  auto bar = [&](int position, int thickness) {
    const double t = std::max(1.0, std::round(thickness * scale));
    const double top = std::round(baseline - position * scale - t / 2);
    cairo_rectangle(cr, std::round(originX), top, std::round(line.penBefore.back() / 64.0), t);
    cairo_fill(cr);
  };
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  if (font->style & FontStyleUnderline) bar(file->underlinePosition, file->underlineThickness);
  if (font->style & FontStyleStrikeout) bar(file->strikeoutPosition, file->strikeoutThickness);
  graphics->End(cr);
  return Ok;
}
