/*
 * Builds a process-wide index of the installed font files and turns fonts into small integer face
 * ids. ScanFontsFolder lists the files, reads the names in each and passes every face to AddFace,
 * which fills one style slot of the family's record. GetFileID then finds a record for a font, and
 * SlotOf takes the id apart again for GetFilePath and GetFaceIndex. Everything shares the one
 * Index object, and a new scan empties it, so ids from before a scan must not be used after it.
 */
#include "Renderer/FontRenderer/FontFileInfo.h"

#include <algorithm>
#include <vector>

#include "Application/SystemFont.h"
#include "Renderer/FontRenderer/FontFileNames.h"
#include "ShlObj.h"
#include "SysInfoApi.h"
#include "System/File.h"
#include "System/FileUtilities.h"
#include "Utilities/Storage/RCPtrArray.h"
#include "Utilities/Storage/RCPtrMap.h"

namespace PX {

namespace {

// The font map: which record served a font object, keyed by the object's
// address (bucket: bits 4 to 11 of it).
using FontMap = RCPtrMap<LFont, LFontFileInfo, 8>;
using Registry = RCPtrArray<LFontFileInfo, 1, 0>;

// Made at the first use and kept to the end of the process, so that fonts
// released during static destruction still find what they need.
struct Index {
  Registry registry;  // records in creation order; a record's index is its position
  FontMap map;
};

Index& TheIndex() {
  static auto* index = new Index;
  return *index;
}

// Slots tried for a style, its own first.
constexpr LFontFileInfo::Style kFallbackOrder[LFontFileInfo::kStyles][LFontFileInfo::kStyles] = {
    {LFontFileInfo::kRegular, LFontFileInfo::kBold, LFontFileInfo::kItalic, LFontFileInfo::kBoldItalic},
    {LFontFileInfo::kBold, LFontFileInfo::kBoldItalic, LFontFileInfo::kRegular, LFontFileInfo::kItalic},
    {LFontFileInfo::kItalic, LFontFileInfo::kBoldItalic, LFontFileInfo::kRegular, LFontFileInfo::kBold},
    {LFontFileInfo::kBoldItalic, LFontFileInfo::kBold, LFontFileInfo::kItalic, LFontFileInfo::kRegular},
};

// Expects text that is already lower-case, as ReadFontFaceNames delivers it.
LFontFileInfo::Style StyleOfSubfamily(const WString& lowerCaseSubfamily) {
  if (lowerCaseSubfamily == u"bold") return LFontFileInfo::kBold;
  if (lowerCaseSubfamily == u"italic") return LFontFileInfo::kItalic;
  if (lowerCaseSubfamily == u"bold italic") return LFontFileInfo::kBoldItalic;
  return LFontFileInfo::kRegular;
}

// The order in which the platform's file system lists a folder: by name,
// without regard to case, then by the exact name.
bool ListedBefore(const WString& a, const WString& b) {
  const WString upperA = a.ToUpper();
  const WString upperB = b.ToUpper();
  // The exact comparison decides between names that differ only in case; without it they would
  // count as equal, and std::sort leaves the order of equal elements open.
  return upperA != upperB ? upperA < upperB : a < b;
}

// The files of the folder that match pattern, in listing order; false when
// the folder cannot be listed.
bool ListFonts(const WString& folder, const char16_t* pattern, std::vector<WString>& files) {
  StringArrayT<char16_t, char> found;
  const std::int32_t count = GetFilesInDirectory(folder, WString(pattern), found);
  if (count < 0) {
    return false;
  }
  // Sorting starts at the first file added by this call, so the "*.ttf" files of an earlier call
  // stay ahead of the "*.ttc" files.
  const std::size_t first = files.size();
  for (std::int32_t i = 0; i < count; ++i) {
    files.push_back(found.GetAt(static_cast<std::uint32_t>(i)));
  }
  std::sort(files.begin() + static_cast<std::ptrdiff_t>(first), files.end(), ListedBefore);
  return true;
}

// Tells only whether the version can be had; the version itself is dropped. The larger structure
// is tried first, then the basic one, each with its own size filled in, as GetVersionExW requires.
bool GetSystemVersion() {
  OSVERSIONINFOEXW extended{};
  extended.dwOSVersionInfoSize = sizeof(extended);
  if (GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&extended))) {
    return true;
  }
  OSVERSIONINFOW basic{};
  basic.dwOSVersionInfoSize = sizeof(basic);
  return GetVersionExW(&basic) != FALSE;
}

// GetFilePath returns a reference, so its empty answer has to be an object that outlives the call.
const WString& EmptyPath() {
  static const WString* empty = new WString;
  return *empty;
}

const RCPtr<LFontFileInfo>& NullRecord() {
  static const RCPtr<LFontFileInfo>* null = new RCPtr<LFontFileInfo>;
  return *null;
}

}  // namespace

PXRESULT LFontFileInfo::ScanFontsFolder() {
  Clear();
  if (!GetSystemVersion()) {
    return E_FAIL;
  }
  WCHAR folderPath[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_FONTS, reinterpret_cast<HANDLE>(-1), SHGFP_TYPE_DEFAULT, folderPath))) {
    return E_FAIL;
  }
  const WString folder(folderPath);
  std::vector<WString> files;
  // Both listings finish before a file is opened, so a failure here leaves no half-filled index.
  if (!ListFonts(folder, u"*.ttf", files) || !ListFonts(folder, u"*.ttc", files)) {
    return E_FAIL;
  }
  std::vector<SFontFaceName> names;
  for (const WString& path : files) {
    // ReadFontFaceNames appends, so names left from the previous file would otherwise be filed
    // under this path.
    names.clear();
    try {
      File file(path, WString(), 0);
      LFontFileOnDisk source(file);
      ReadFontFaceNames(source, names);
    } catch (const ExceptionBase&) {
      continue;  // a file that does not open contributes nothing
    }
    for (const SFontFaceName& name : names) {
      AddFace(path, name.faceIndex, name.family, name.subfamily);
    }
  }
  return S_OK;
}

void LFontFileInfo::AddFace(const WString& path, std::int32_t face, const WString& family,
                            const WString& subfamily) {
  RCPtr<LFontFileInfo> record = FindFamily(family);
  if (!record) {
    record = Add();
    record->m_family = family;
  }
  Slot& slot = record->m_slots[StyleOfSubfamily(subfamily)];
  slot.path = path;
  slot.face = face;
}

void LFontFileInfo::Clear() {
  Index& index = TheIndex();
  // The map has to go together with the registry: a remembered font would otherwise still lead to
  // an old record, whose index may by then belong to another family.
  index.map.RemoveAll();
  index.registry.RemoveAll();
}

const RCPtr<LFontFileInfo>& LFontFileInfo::FindFamily(const WString& family) {
  const Registry& registry = TheIndex().registry;
  for (std::uint32_t i = registry.GetCount(); i-- > 0;) {
    if (registry.GetAt(i)->m_family == family) {
      return registry.GetAt(i);
    }
  }
  return NullRecord();
}

// Looks in the font map first, then by the font's own family, then by the system font's family.
// Whichever record is found is remembered for this font object, a system font substitute included,
// so the name search is not repeated for it.
std::int32_t LFontFileInfo::GetFileID(const ConstRCPtr<LFont>& font) {
  Index& index = TheIndex();
  RCPtr<LFontFileInfo> record = index.map.Find(font);
  if (!record) {
    record = FindFamily(font->GetFaceName());
    if (!record) {
      WString systemFace;
      float systemSize = 0;
      std::int32_t systemStyle = 0;
      GetSystemFont(systemFace, systemSize, systemStyle);
      record = FindFamily(systemFace);
    }
    if (!record) {
      ThrowError<std::runtime_error>(ErrorSite{"PX::LFontFileInfo::GetFileID", "Renderer\\FontRenderer\\FontFileInfo", 464});
    }
    index.map.Add(font, record);
  }
  // Underline and strike-out are drawn by the renderer, not chosen by file.
  const std::int32_t style = font->GetStyle() & (kStyles - 1);
  Slot& own = record->m_slots[style];
  if (own.path.IsEmpty()) {
    for (Style candidate : kFallbackOrder[style]) {
      if (!record->m_slots[candidate].path.IsEmpty()) {
        // The copy lets SlotOf resolve the id without knowing the fallback order. For record 2
        // with only a regular file, an italic request tries bold italic, then regular, copies that
        // path and face into slot 2 and returns 2 x 4 + 2 = 10. If no slot is filled, the path
        // stays empty and the id is returned all the same.
        own = record->m_slots[candidate];
        break;
      }
    }
  }
  return record->m_index * kStyles + style;
}

const LFontFileInfo::Slot* LFontFileInfo::SlotOf(std::int32_t id) {
  const Registry& registry = TheIndex().registry;
  // Negative ids need their own test: -1 / 4 is 0 in C++, which would pass as the first record,
  // while -1 % 4 is -1 and would index before its slots. A valid id such as 10 gives record 2,
  // slot 2.
  if (id < 0 || static_cast<std::uint32_t>(id / kStyles) >= registry.GetCount()) {
    return nullptr;
  }
  return &registry.GetAt(static_cast<std::uint32_t>(id / kStyles))->m_slots[id % kStyles];
}

// The reference points into the record's slot, so copy the path if it has to outlast the next
// Clear or scan.
const WString& LFontFileInfo::GetFilePath(std::int32_t id) {
  const Slot* slot = SlotOf(id);
  return slot != nullptr ? slot->path : EmptyPath();
}

std::int32_t LFontFileInfo::GetFaceIndex(std::int32_t id) {
  const Slot* slot = SlotOf(id);
  return slot != nullptr ? slot->face : 0;
}

RCPtr<LFontFileInfo> LFontFileInfo::Add() {
  Registry& registry = TheIndex().registry;
  // The count before the append is the position that the record is about to take. Ids depend on
  // this match, so records must not be removed singly or reordered.
  RCPtr<LFontFileInfo> record(new LFontFileInfo(static_cast<std::int32_t>(registry.GetCount())));
  registry.AddItem(record);
  return record;
}

std::uint32_t LFontFileInfo::GetCount() { return TheIndex().registry.GetCount(); }

const RCPtr<LFontFileInfo>& LFontFileInfo::GetAt(std::uint32_t index) { return TheIndex().registry.GetAt(index); }

}  // namespace PX
