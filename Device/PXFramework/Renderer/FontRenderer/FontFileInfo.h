// The system font index: which font file draws which family in which style.
//
// The framework names fonts by face name and style (LFont); FreeType opens
// font files. ScanFontsFolder reads the family and style names of every font
// in the system's fonts folder ("*.ttf", then "*.ttc", each in name order
// without regard to case, so that the result does not depend on the order in
// which the file system lists them) and keeps one record per family with the
// file of each of its four styles. GetFileID turns a font into a face id,
// GetFilePath and GetFaceIndex turn the id back into the file and the face
// inside it that FreeType opens.
//
//   PX::LFontFileInfo::ScanFontsFolder();
//   std::int32_t id = PX::LFontFileInfo::GetFileID(PX::LFont::Create(u"DejaVu Sans", 9, 1));
//   const PX::WString& path = PX::LFontFileInfo::GetFilePath(id);   // ...\DejaVuSans-Bold.ttf
//
// Face id = record index x 4 + style (0 regular, 1 bold, 2 italic, 3 bold
// italic); a font's underline and strike-out bits do not take part.
//
// A subfamily of "bold", "italic" or "bold italic" (after lower-casing)
// fills that style's slot; any other ("Regular", "Book", "Oblique") fills the
// regular slot, where a later file replaces an earlier one. A request for an
// empty slot takes the first filled one in the style's fallback order and
// keeps it there. Each font object is resolved by name once and remembered
// (the index holds a reference to it) until the next scan.
//
// Threads: user-interface thread only; the index is process-wide and unlocked.
#pragma once

#include <cstdint>

#include "ObjectBase/RefCountedObject.h"
#include "Renderer/Font.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

class LFontFileInfo : public virtual LRefCountedObject {
 public:
  enum Style : std::int32_t { kRegular = 0, kBold = 1, kItalic = 2, kBoldItalic = 3 };
  static constexpr std::int32_t kStyles = 4;

  // Empties the index, then reads the fonts folder. 0; E_FAIL when the
  // system's version, the fonts folder or its listing cannot be had (the
  // index then stays empty). Files that cannot be read contribute nothing.
  static PXRESULT ScanFontsFolder();
  // Empties the font map and the registry.
  static void Clear();

  // The face id of font: its family's record, or else the system font's.
  // Throws a runtime error when neither family is indexed.
  static std::int32_t GetFileID(const ConstRCPtr<LFont>& font);
  // The file of a face id, or a shared empty string for an id outside the
  // registry.
  static const WString& GetFilePath(std::int32_t id);
  // The face of a face id inside its file: its position in a collection, 0
  // in a single font and for an id outside the registry.
  static std::int32_t GetFaceIndex(std::int32_t id);

  // A new empty record at the end of the registry.
  static RCPtr<LFontFileInfo> Add();
  static std::uint32_t GetCount();
  // The record at index (below GetCount).
  static const RCPtr<LFontFileInfo>& GetAt(std::uint32_t index);

  const WString& GetFamily() const { return m_family; }
  const WString& GetPath(Style style) const { return m_slots[style].path; }

 private:
  struct Slot {
    WString path;
    std::int32_t face = 0;  // inside the file
  };

  explicit LFontFileInfo(std::int32_t index) : m_index(index) {}

  static void AddFace(const WString& path, std::int32_t face, const WString& family, const WString& subfamily);
  static const RCPtr<LFontFileInfo>& FindFamily(const WString& family);
  // The slot that a face id names, or null outside the registry.
  static const Slot* SlotOf(std::int32_t id);

  WString m_family;
  Slot m_slots[kStyles];
  std::int32_t m_index;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LFontFileInfo, "class PX::LFontFileInfo");
