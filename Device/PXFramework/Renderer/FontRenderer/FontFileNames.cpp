#include "FontFileNames.h"

#include <algorithm>
#include <cstring>

namespace PX {

namespace {

// Sizes of the structures of a font file, in bytes.
constexpr std::uint32_t kCollectionHeaderSize = 12;  // tag, version, face count
constexpr std::uint32_t kOffsetSize = 4;             // one face offset of a collection
constexpr std::uint32_t kOffsetTableSize = 12;       // sfnt version, numTables, search fields
constexpr std::uint32_t kTableRecordSize = 16;       // tag, checksum, offset, length
constexpr std::uint32_t kNameHeaderSize = 6;         // format, count, stringOffset
constexpr std::uint32_t kNameRecordSize = 12;        // platform, encoding, language, nameID, length, offset

// Limits on what one file may make the reader do, far above any real font:
// collections hold a few dozen faces, and a font's name table a handful of
// records in the two accepted languages.
constexpr std::uint32_t kMaxFacesInCollection = 256;
constexpr std::uint32_t kMaxNamesReadPerFont = 16;
// Directory and name records are read this many at a time.
constexpr std::uint32_t kRecordsPerRead = 64;

constexpr std::uint16_t kPlatformMacintosh = 1;
constexpr std::uint16_t kPlatformWindows = 3;
constexpr std::uint16_t kLanguageMacEnglish = 0;
constexpr std::uint16_t kLanguageWindowsUsEnglish = 0x0409;
constexpr std::uint16_t kNameFamily = 1;
constexpr std::uint16_t kNameSubfamily = 2;

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// How many records of recordSize, at most wanted, lie wholly in the file from start on.
std::uint32_t RecordsInFile(IFontFileSource& source, std::uint64_t start, std::uint32_t recordSize,
                            std::uint32_t wanted) {
  const std::uint64_t size = source.GetSize();
  if (start >= size) {
    return 0;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, (size - start) / recordSize));
}

// Visits `count` records of recordSize from start, reading them in blocks;
// stops when visit returns false.
template <class Visit>
void ForEachRecord(IFontFileSource& source, std::uint64_t start, std::uint32_t recordSize, std::uint32_t count,
                   Visit visit) {
  std::uint8_t block[kRecordsPerRead * kTableRecordSize];
  for (std::uint32_t first = 0; first < count; first += kRecordsPerRead) {
    const std::uint32_t n = std::min(kRecordsPerRead, count - first);
    if (!source.Read(start + std::uint64_t{first} * recordSize, block, n * recordSize)) {
      return;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!visit(block + i * recordSize)) {
        return;
      }
    }
  }
}
static_assert(kNameRecordSize <= kTableRecordSize, "one block holds either kind of record");

// The text of one name record; empty when the file does not hold it in full.
WString ReadName(IFontFileSource& source, std::uint64_t at, std::uint16_t length, std::uint16_t platform) {
  std::vector<std::uint8_t> bytes(length);
  if (length == 0 || !source.Read(at, bytes.data(), length)) {
    return WString();
  }
  if (platform == kPlatformMacintosh) {
    WString text;
    text.SetUTF8(reinterpret_cast<const char*>(bytes.data()), length);
    return text;
  }
  std::u16string units(length / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(U16(&bytes[2 * i]));
  }
  return WString(units.c_str(), static_cast<std::int32_t>(units.size()));
}

void ReadNameTable(IFontFileSource& source, std::int32_t faceIndex, std::uint64_t table,
                   std::vector<SFontFaceName>& names) {
  std::uint8_t header[kNameHeaderSize];
  if (!source.Read(table, header, sizeof(header))) {
    return;
  }
  const std::uint64_t strings = table + U16(header + 4);
  const std::uint64_t first = table + kNameHeaderSize;
  const std::uint32_t count = RecordsInFile(source, first, kNameRecordSize, U16(header + 2));
  WString family;
  WString subfamily;
  std::uint32_t namesRead = 0;
  ForEachRecord(source, first, kNameRecordSize, count, [&](const std::uint8_t* record) {
    const std::uint16_t platform = U16(record);
    const std::uint16_t language = U16(record + 4);
    const std::uint16_t nameId = U16(record + 6);
    const bool english = (platform == kPlatformMacintosh && language == kLanguageMacEnglish) ||
                         (platform == kPlatformWindows && language == kLanguageWindowsUsEnglish);
    WString* kept = nameId == kNameFamily ? &family : nameId == kNameSubfamily ? &subfamily : nullptr;
    if (!english || kept == nullptr || !kept->IsEmpty()) {
      return true;
    }
    *kept = ReadName(source, strings + U16(record + 10), U16(record + 8), platform);
    if (!family.IsEmpty() && !subfamily.IsEmpty()) {
      names.push_back(SFontFaceName{faceIndex, family, subfamily.ToLower()});
      family.Clear();
      subfamily.Clear();
    }
    return ++namesRead < kMaxNamesReadPerFont;
  });
}

// The font whose offset table starts at `font`: its 'name' table, if the
// directory lists one before an empty tag.
void ReadFont(IFontFileSource& source, std::int32_t faceIndex, std::uint64_t font, std::vector<SFontFaceName>& names) {
  std::uint8_t offsetTable[kOffsetTableSize];
  if (!source.Read(font, offsetTable, sizeof(offsetTable))) {
    return;
  }
  const std::uint64_t first = font + kOffsetTableSize;
  const std::uint32_t count = RecordsInFile(source, first, kTableRecordSize, U16(offsetTable + 4));
  ForEachRecord(source, first, kTableRecordSize, count, [&](const std::uint8_t* record) {
    // The tag as text: up to its first NUL, compared without case.
    char tag[5] = {};
    std::memcpy(tag, record, 4);
    if (tag[0] == 0) {
      return false;
    }
    for (char& c : tag) {
      c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (std::strcmp(tag, "name") != 0) {
      return true;
    }
    ReadNameTable(source, faceIndex, U32(record + 8), names);
    return false;
  });
}

}  // namespace

bool LFontFileBytes::Read(std::uint64_t offset, void* buffer, std::uint32_t count) {
  if (offset > m_size || count > m_size - offset) {
    return false;
  }
  if (count != 0) {
    std::memcpy(buffer, m_data + offset, count);
  }
  return true;
}

LFontFileOnDisk::LFontFileOnDisk(File& file) : m_file(file) {
  try {
    const int length = m_file.GetLength();
    m_size = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  } catch (const ExceptionBase&) {
    m_size = 0;
  }
}

bool LFontFileOnDisk::Read(std::uint64_t offset, void* buffer, std::uint32_t count) {
  // File offsets and counts are 32-bit signed; the size check keeps both in range.
  if (offset > m_size || count > m_size - offset) {
    return false;
  }
  try {
    return m_file.Read(buffer, static_cast<std::int32_t>(count), static_cast<std::int32_t>(offset)) ==
           static_cast<int>(count);
  } catch (const ExceptionBase&) {
    return false;
  }
}

void ReadFontFaceNames(IFontFileSource& source, std::vector<SFontFaceName>& names) {
  std::uint8_t header[kCollectionHeaderSize];
  if (!source.Read(0, header, sizeof(header))) {
    return;
  }
  if (std::memcmp(header, "ttcf", 4) != 0) {
    ReadFont(source, 0, 0, names);
    return;
  }
  // A collection: one offset per face after the header (a version 2.0 header
  // adds a signature record after them, which is of no use here).
  const std::uint32_t faces =
      std::min(kMaxFacesInCollection, RecordsInFile(source, kCollectionHeaderSize, kOffsetSize, U32(header + 8)));
  for (std::uint32_t face = 0; face < faces; ++face) {
    std::uint8_t offset[kOffsetSize];
    if (!source.Read(kCollectionHeaderSize + std::uint64_t{face} * kOffsetSize, offset, sizeof(offset))) {
      return;
    }
    ReadFont(source, static_cast<std::int32_t>(face), U32(offset), names);
  }
}

}  // namespace PX
