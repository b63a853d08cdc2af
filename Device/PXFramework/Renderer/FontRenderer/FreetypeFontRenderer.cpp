#include "Renderer/FontRenderer/FreetypeFontRenderer.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CACHE_H
#include FT_GLYPH_H

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "FontMetrics.h"
#include "Renderer/FontRenderer/FontFileInfo.h"
#include "Renderer/FontRenderer/GlyphCoverage.h"
#include "System/File.h"

namespace PX {

namespace {

// Limits of FreeType's cache manager.
constexpr FT_UInt kMaxFaces = 8;
constexpr FT_UInt kMaxSizes = 16;
constexpr FT_ULong kMaxBytes = 4 * 1024 * 1024;

constexpr FT_UInt kDotsPerInch = 96;
// From this size up glyphs are rendered in grey levels, below it in black and white.
constexpr float kGreyFromPoints = 8.0f;

// What every font renderer of the process shares. Only the user-interface
// thread touches it.
struct FreetypeState {
  std::int32_t users = 0;
  FT_Library library = nullptr;
  FTC_Manager manager = nullptr;
};

FreetypeState& Shared() {
  static FreetypeState state;
  return state;
}

// Face ids of the index start at 0, and FreeType takes a null face id for
// none: the cache manager gets the id plus one.
FTC_FaceID ToFaceId(std::int32_t id) { return reinterpret_cast<FTC_FaceID>(static_cast<std::intptr_t>(id) + 1); }
std::int32_t FromFaceId(FTC_FaceID faceId) {
  return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(faceId) - 1);
}

// A font file that FreeType reads through the framework's File, so that
// paths are the platform's. FreeType closes the stream (and so deletes this)
// when the face goes or cannot be opened.
struct FileStream {
  explicit FileStream(const WString& path) : file(path, WString(), 0) {}

  // Called by FreeType to read count bytes at offset (count 0: to seek,
  // 0 meaning success); returns the bytes read.
  static unsigned long Read(FT_Stream stream, unsigned long offset, unsigned char* buffer, unsigned long count) {
    auto* self = static_cast<FileStream*>(stream->descriptor.pointer);
    if (count == 0) {
      return offset <= stream->size ? 0 : 1;
    }
    if (offset >= stream->size) {
      return 0;
    }
    const unsigned long wanted = std::min(count, stream->size - offset);
    try {
      const int got = self->file.Read(buffer, static_cast<std::int32_t>(wanted), static_cast<std::int32_t>(offset));
      return got > 0 ? static_cast<unsigned long>(got) : 0;
    } catch (const ExceptionBase&) {
      return 0;
    }
  }

  static void Close(FT_Stream stream) { delete static_cast<FileStream*>(stream->descriptor.pointer); }

  FT_StreamRec stream{};
  File file;
};

// Called by the cache manager for a face it does not hold: opens the file and
// face that the index gives for the face id.
FT_Error RequestFace(FTC_FaceID faceId, FT_Library library, FT_Pointer, FT_Face* face) {
  const std::int32_t id = FromFaceId(faceId);
  const WString& path = LFontFileInfo::GetFilePath(id);
  if (path.IsEmpty()) {
    return FT_Err_Cannot_Open_Resource;
  }
  std::unique_ptr<FileStream> holder;
  try {
    holder = std::make_unique<FileStream>(path);
    holder->stream.size = static_cast<unsigned long>(std::max(holder->file.GetLength(), 0));
  } catch (const ExceptionBase&) {
    return FT_Err_Cannot_Open_Resource;
  }
  holder->stream.descriptor.pointer = holder.get();
  holder->stream.read = &FileStream::Read;
  holder->stream.close = &FileStream::Close;
  FT_Open_Args args{};
  args.flags = FT_OPEN_STREAM;
  args.stream = &holder.release()->stream;  // FreeType closes it from here on
  const FT_Error error = FT_Open_Face(library, &args, LFontFileInfo::GetFaceIndex(id), face);
  if (error == 0) {
    // FreeType's own line metrics, replaced only where the face is damaged;
    // FreeType computes its size metrics from them.
    FontMetrics::Apply(*face);
  }
  return error;
}

// The size object of font: its face at its point size. Throws when the index
// has neither the font's family nor the system font's.
FT_Error LookupSize(const RCPtr<LFont>& font, FT_Size& size) {
  if (!font) {
    return FT_Err_Invalid_Argument;
  }
  const float points = font->GetSize();
  if (!(points * 64.0f >= 1.0f) || !(points <= LFreetypeFontRenderer::kMaxPointSize)) {
    return FT_Err_Invalid_Pixel_Size;
  }
  const std::int32_t id = LFontFileInfo::GetFileID(font);
  FTC_Manager manager = Shared().manager;
  if (manager == nullptr) {
    return FT_Err_Invalid_Handle;
  }
  FTC_ScalerRec scaler{};
  scaler.face_id = ToFaceId(id);
  scaler.width = 0;
  scaler.height = static_cast<FT_UInt>(points * 64.0f);  // 26.6 points
  scaler.pixel = 0;
  scaler.x_res = kDotsPerInch;
  scaler.y_res = kDotsPerInch;
  return FTC_Manager_LookupSize(manager, &scaler, &size);
}

std::int16_t ToBoxEdge(FT_Pos pixels) {
  return static_cast<std::int16_t>(std::clamp<FT_Pos>(pixels, std::numeric_limits<std::int16_t>::min(),
                                                      std::numeric_limits<std::int16_t>::max()));
}

std::int32_t ToAdvance(FT_Pos fixed) {
  return static_cast<std::int32_t>(std::clamp<FT_Pos>(fixed, std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max()));
}

// Whether a glyph's ink is within what the processor holds (and what any
// processor is given).
bool Fits(const SGlyphBox& box, const SGlyphSize& max) {
  const std::int32_t width = box.right - box.left, height = box.bottom - box.top;
  return width <= std::min(max.width, LGlyphProcessor::kMaxGlyphSide) &&
         height <= std::min(max.height, LGlyphProcessor::kMaxGlyphSide);
}

struct GlyphDone {
  void operator()(FT_Glyph glyph) const { FT_Done_Glyph(glyph); }
};
using GlyphHolder = std::unique_ptr<FT_GlyphRec, GlyphDone>;

// Renders the glyph slot in the mode for the size, else in the other mode;
// the slot's bitmap as coverage, or null when neither renders.
RCPtr<LPixelBuffer<unsigned char>> Rasterise(FT_GlyphSlot slot, float points) {
  const FT_Render_Mode first = points >= kGreyFromPoints ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO;
  const FT_Render_Mode second = first == FT_RENDER_MODE_NORMAL ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL;
  if (FT_Render_Glyph(slot, first) != 0 && FT_Render_Glyph(slot, second) != 0) {
    return nullptr;
  }
  return CopyGlyphCoverage(slot->bitmap);
}

}  // namespace

LFreetypeFontRenderer::LFreetypeFontRenderer(const RCPtr<LGlyphProcessor>& first,
                                             const RCPtr<LGlyphProcessor>& second)
    : LFontRenderer(first, second) {
  FreetypeState& state = Shared();
  if (state.users++ > 0) {
    return;
  }
  LFontFileInfo::ScanFontsFolder();
  if (FT_Init_FreeType(&state.library) != 0) {
    state.library = nullptr;
  } else if (FTC_Manager_New(state.library, kMaxFaces, kMaxSizes, kMaxBytes, &RequestFace, nullptr,
                             &state.manager) != 0) {
    state.manager = nullptr;
  }
}

LFreetypeFontRenderer::~LFreetypeFontRenderer() {
  FreetypeState& state = Shared();
  if (--state.users > 0) {
    return;
  }
  if (state.manager != nullptr) {
    FTC_Manager_Done(state.manager);
    state.manager = nullptr;
  }
  if (state.library != nullptr) {
    FT_Done_FreeType(state.library);
    state.library = nullptr;
  }
  LFontFileInfo::Clear();
}

std::int32_t LFreetypeFontRenderer::GetInstanceCount() { return Shared().users; }

PXRESULT LFreetypeFontRenderer::GetFontMetrics(const RCPtr<LFont>& font, std::int32_t& height, std::int32_t& ascent,
                                               std::int32_t& descent) {
  FT_Size size = nullptr;
  if (LookupSize(font, size) != 0) {
    return E_FAIL;
  }
  const FT_Size_Metrics& metrics = size->metrics;
  // 26.6 to whole pixels, towards minus infinity.
  ascent = static_cast<std::int32_t>(-(metrics.ascender >> 6));
  descent = static_cast<std::int32_t>(-(metrics.descender >> 6));
  const auto nominal = static_cast<std::int32_t>(96.0f * font->GetSize() / 72.0f);
  height = std::max(static_cast<std::int32_t>(metrics.height >> 6), nominal);
  height = std::max(height, descent - ascent);
  return S_OK;
}

std::int32_t LFreetypeFontRenderer::RenderText(const WString& text, const RCPtr<LFont>& font,
                                               const RCPtr<LGlyphProcessor>& processor, std::int32_t start,
                                               std::int32_t limit, std::int32_t flags) {
  FT_Size size = nullptr;
  if (!processor || LookupSize(font, size) != 0) {
    return 0;
  }
  const FT_Face face = size->face;
  const bool hasKerning = FT_HAS_KERNING(face);
  const float points = font->GetSize();
  // What is rasterised: what the processor can hold.
  const SGlyphSize maxGlyph = processor->GetMaxGlyphSize();

  SGlyphRecord record;
  record.position = start;
  FT_UInt previous = 0;
  std::int32_t result = 0;
  processor->BeginText(font, flags);
  const char16_t* characters = text.GetData();
  const std::int32_t length = text.GetLength();
  for (std::int32_t i = 0; i < length; ++i) {
    // A character beyond the Basic Multilingual Plane is a surrogate pair:
    // one glyph for both units. A lone surrogate stays a unit of its own.
    const std::int32_t first = i;
    record.character = characters[i];
    if (record.character >= 0xD800 && record.character <= 0xDBFF && i + 1 < length && characters[i + 1] >= 0xDC00 &&
        characters[i + 1] <= 0xDFFF) {
      record.character = 0x10000 + ((record.character - 0xD800) << 10) + (characters[i + 1] - 0xDC00);
      ++i;
    }
    result = i + 1;
    record.glyphIndex = 0;
    record.bitmap = nullptr;
    record.box = SGlyphBox();
    record.advance = SGlyphAdvance();

    const std::int32_t need = processor->LookupGlyph(record);
    const FT_UInt glyphIndex = need != 0 ? FT_Get_Char_Index(face, static_cast<FT_ULong>(record.character))
                                         : record.glyphIndex;
    if (glyphIndex == 0) {
      continue;  // no glyph: no pen movement, the previous glyph stays
    }
    GlyphHolder glyph;
    if (need != 0) {
      FT_Glyph loaded = nullptr;
      if (FT_Load_Glyph(face, glyphIndex, FT_LOAD_DEFAULT) != 0 || FT_Get_Glyph(face->glyph, &loaded) != 0) {
        record.position = result;
        continue;
      }
      glyph.reset(loaded);
      record.glyphIndex = glyphIndex;
      record.advance.x = ToAdvance(face->glyph->advance.x);
      record.advance.y = ToAdvance(face->glyph->advance.y);
    }
    if ((need & (LGlyphProcessor::kNeedBox | LGlyphProcessor::kNeedBitmap)) != 0) {
      FT_BBox ink{};
      FT_Glyph_Get_CBox(glyph.get(), FT_GLYPH_BBOX_PIXELS, &ink);
      record.box = SGlyphBox{ToBoxEdge(ink.xMin), ToBoxEdge(-ink.yMax), ToBoxEdge(ink.xMax), ToBoxEdge(-ink.yMin)};
    }
    if ((need & LGlyphProcessor::kNeedBitmap) != 0 && Fits(record.box, maxGlyph)) {
      record.bitmap = Rasterise(face->glyph, points);
      if (!record.bitmap) {
        record.position = result;
        continue;
      }
    }
    if (hasKerning) {
      if (previous != 0) {
        FT_Vector kerning{};
        FT_Get_Kerning(face, previous, glyphIndex, FT_KERNING_DEFAULT, &kerning);
        record.penX += static_cast<float>(kerning.x / 64);
      } else if (record.box.left < 0) {
        record.penX -= record.box.left;  // the ink starts at the origin
      }
    }
    if (limit > 0 && record.penX + record.box.right > static_cast<float>(limit)) {
      result = first;
      break;
    }
    processor->AddGlyph(record);
    glyph.reset();
    record.penX += static_cast<float>(record.advance.x) / 64.0f;
    record.penY += static_cast<float>(record.advance.y) / 64.0f;
    record.bitmap = nullptr;
    previous = glyphIndex;
    record.position = result;
  }
  processor->EndText();
  return result;
}

}  // namespace PX
