// Reads the family and style names out of a TrueType font file or a TrueType
// collection: the one place where the system font index touches the bytes of
// a font file.
//
//   PX::LFontFileBytes bytes(data, size);          // or LFontFileOnDisk
//   std::vector<PX::SFontFaceName> names;
//   PX::ReadFontFaceNames(bytes, names);
//   // names[i]: face 0 "DejaVu Sans" / "book", ...
//
// Only the header, the table directory and the 'name' table are read; all
// integers in the file are big-endian. A name record counts when it is
// Macintosh English (platform 1, language 0) or Windows US English (platform
// 3, language 0x0409) and names the family (1) or the subfamily (2);
// Macintosh text is decoded as UTF-8, Windows text as UTF-16BE.
//
// Within one font, the first non-empty family and the first non-empty
// subfamily make a pair, reported as soon as both are known; the names that
// follow start the next pair (a table normally repeats the same names for
// each platform, so a font gives the same pair more than once).
//
// Font files come from outside: every count is bounded by the file's size
// (a collection's face count, a directory's table count, a name table's
// record count), the table search stops at the directory's last record, and
// no name is taken that the file does not hold in full. Reading never fails:
// what cannot be read contributes nothing.
//
// Threads: a source is used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "System/File.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

// The bytes of one font file, read at given offsets.
class IFontFileSource {
 public:
  virtual ~IFontFileSource() = default;
  // The file's size in bytes.
  virtual std::uint64_t GetSize() = 0;
  // Copies count bytes from offset into buffer; false (buffer unspecified)
  // when the range is not wholly inside the file or cannot be read.
  virtual bool Read(std::uint64_t offset, void* buffer, std::uint32_t count) = 0;
};

// A font file held in memory (the caller keeps the bytes alive).
class LFontFileBytes : public IFontFileSource {
 public:
  LFontFileBytes(const void* data, std::uint64_t size) : m_data(static_cast<const std::uint8_t*>(data)), m_size(size) {}
  std::uint64_t GetSize() override { return m_size; }
  bool Read(std::uint64_t offset, void* buffer, std::uint32_t count) override;

 private:
  const std::uint8_t* m_data;
  std::uint64_t m_size;
};

// A font file read through an open framework File; read errors count as
// bytes the file does not have.
class LFontFileOnDisk : public IFontFileSource {
 public:
  explicit LFontFileOnDisk(File& file);
  std::uint64_t GetSize() override { return m_size; }
  bool Read(std::uint64_t offset, void* buffer, std::uint32_t count) override;

 private:
  File& m_file;
  std::uint64_t m_size = 0;
};

// One (family, subfamily) pair of one font of the file.
struct SFontFaceName {
  std::int32_t faceIndex;  // position of the font in a collection; 0 in a single font
  WString family;          // as the font spells it
  WString subfamily;       // lower-cased ("bold italic")
};

// Appends every pair of every font of the file, in file order.
void ReadFontFaceNames(IFontFileSource& source, std::vector<SFontFaceName>& names);

}  // namespace PX
