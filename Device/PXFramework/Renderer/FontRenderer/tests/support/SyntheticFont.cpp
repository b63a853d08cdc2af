/*
 * Builds small font files and collections in memory as big-endian byte strings, and finds tables
 * and glyph outlines in existing ones. BuildFont lays out a directory and its data from name
 * records, and BuildCollection joins finished fonts and rebases their directories. FindGlyph
 * relies on FindTable, and the Put and Get helpers give access to single fields.
 */
#include "SyntheticFont.h"

namespace PX::FontTest {

namespace {

void AppendU16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

void AppendU32(std::string& out, std::uint32_t value) {
  AppendU16(out, static_cast<std::uint16_t>(value >> 16));
  AppendU16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

std::uint32_t GetU32(const std::string& in, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // The cast to an unsigned byte keeps a value such as 0x80 from being sign-extended over the
    // higher bytes.
    value = value << 8 | static_cast<std::uint8_t>(in[at + i]);
  }
  return value;
}

void PadTo4(std::string& out) {
  while (out.size() % 4 != 0) out.push_back('\0');
}

}  // namespace

// Overwrites two bytes in place and never grows the string, so at + 1 must already be inside it.
void PutU16(std::string& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<char>(value >> 8);
  out[at + 1] = static_cast<char>(value & 0xFF);
}

void PutU32(std::string& out, std::size_t at, std::uint32_t value) {
  PutU16(out, at, static_cast<std::uint16_t>(value >> 16));
  PutU16(out, at + 2, static_cast<std::uint16_t>(value & 0xFFFF));
}

std::uint16_t GetU16(const std::string& in, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(in[at]) << 8 | static_cast<std::uint8_t>(in[at + 1]));
}

bool FindTable(const std::string& font, const char* tag, std::size_t& offset, std::size_t& length) {
  if (font.size() < 12) return false;
  const std::size_t tables = GetU16(font, 4);
  // The directory starts at byte 12 with 16 bytes a record: tag, checksum, offset, length. The
  // second condition stops at the last record that fits whole, even if the header claims more
  // tables.
  for (std::size_t i = 0; i < tables && 12 + 16 * (i + 1) <= font.size(); ++i) {
    const std::size_t record = 12 + 16 * i;
    if (font.compare(record, 4, tag) == 0) {
      offset = GetU32(font, record + 8);
      length = GetU32(font, record + 12);
      // A listed table counts as found only if its data ends inside the file; offset and length
      // have been written even when this gives false.
      return offset + length <= font.size();
    }
  }
  return false;
}

bool FindGlyph(const std::string& font, std::uint32_t index, std::size_t& offset, std::size_t& length) {
  std::size_t head = 0, headLength = 0, loca = 0, locaLength = 0, glyf = 0, glyfLength = 0;
  if (!FindTable(font, "head", head, headLength) || headLength < 54 || !FindTable(font, "loca", loca, locaLength) ||
      !FindTable(font, "glyf", glyf, glyfLength)) {
    return false;
  }
  const bool longOffsets = GetU16(font, head + 50) != 0;  // indexToLocFormat
  const std::size_t entry = longOffsets ? 4 : 2;
  // A glyph's length is the distance to the next entry, so entries index and index + 1 must both
  // exist. With two-byte entries, glyph 3 needs 10 bytes of 'loca'.
  if ((index + 2) * entry > locaLength) return false;
  auto at = [&](std::uint32_t i) -> std::size_t {
    // Short entries store half the byte offset: 50 stands for byte 100.
    return longOffsets ? GetU32(font, loca + 4 * i) : std::size_t{GetU16(font, loca + 2 * i)} * 2;
  };
  const std::size_t start = at(index), end = at(index + 1);
  // Equal offsets are accepted: a glyph with no outline, such as a space, is found with length 0.
  if (end < start || end > glyfLength) return false;
  offset = glyf + start;
  length = end - start;
  return true;
}

NameRecord MacName(std::uint16_t nameId, const std::string& text) { return NameRecord{1, 0, 0, nameId, text}; }

NameRecord WinName(std::uint16_t nameId, const std::u16string& text, std::uint16_t language) {
  std::string bytes;
  for (char16_t c : text) AppendU16(bytes, static_cast<std::uint16_t>(c));
  return NameRecord{3, 1, language, nameId, bytes};
}

std::string BuildFont(const std::vector<NameRecord>& names, std::uint16_t tablesBefore) {
  std::string name;
  AppendU16(name, 0);
  AppendU16(name, static_cast<std::uint16_t>(names.size()));
  // Where the strings begin, counted from the start of the table: after the 6-byte header and 12
  // bytes a record, so 30 for two names.
  AppendU16(name, static_cast<std::uint16_t>(6 + 12 * names.size()));
  std::string strings;
  for (const NameRecord& r : names) {
    AppendU16(name, r.platform);
    AppendU16(name, r.encoding);
    AppendU16(name, r.language);
    AppendU16(name, r.nameId);
    AppendU16(name, static_cast<std::uint16_t>(r.bytes.size()));
    // Taken before the text is appended, so it is the position of this record's text within the
    // string area.
    AppendU16(name, static_cast<std::uint16_t>(strings.size()));
    strings += r.bytes;
  }
  name += strings;

  const std::uint16_t tables = static_cast<std::uint16_t>(tablesBefore + 1);
  std::string font;
  AppendU32(font, 0x00010000);
  AppendU16(font, tables);
  AppendU16(font, 16);
  AppendU16(font, 0);
  AppendU16(font, 0);
  // Table data follows the directory. With one table before 'name' there are two records, so data
  // is 44: "tb00" lies at 44 and 'name' at 48.
  std::uint32_t data = 12 + 16u * tables;
  for (std::uint16_t i = 0; i < tablesBefore; ++i) {
    font += "tb";
    font.push_back(static_cast<char>('0' + i / 10 % 10));
    font.push_back(static_cast<char>('0' + i % 10));
    AppendU32(font, 0);
    AppendU32(font, data + 4u * i);
    AppendU32(font, 4);
  }
  font += "name";
  AppendU32(font, 0);
  AppendU32(font, data + 4u * tablesBefore);
  AppendU32(font, static_cast<std::uint32_t>(name.size()));
  font.append(4u * tablesBefore, '\x5A');
  font += name;
  return font;
}

std::string StyledFont(const std::u16string& family, const std::u16string& subfamily) {
  // Each UTF-16 unit is narrowed to one byte, so the Macintosh names match the Windows ones only
  // for plain ASCII text.
  std::string macFamily(family.begin(), family.end());
  std::string macSubfamily(subfamily.begin(), subfamily.end());
  return BuildFont({MacName(kFamily, macFamily), MacName(kSubfamily, macSubfamily), WinName(kFamily, family),
                    WinName(kSubfamily, subfamily)});
}

std::string BuildCollection(const std::vector<std::string>& fonts, std::uint32_t version) {
  std::string out = "ttcf";
  AppendU32(out, version);
  AppendU32(out, static_cast<std::uint32_t>(fonts.size()));
  const std::size_t offsets = out.size();
  // Reserves the offset slots, since each font's position is known only once the fonts before it
  // are written and padded.
  out.append(4 * fonts.size(), '\0');
  if (version >= 0x00020000) {
    out.append(12, '\0');
  }
  for (std::size_t f = 0; f < fonts.size(); ++f) {
    PadTo4(out);
    const std::uint32_t base = static_cast<std::uint32_t>(out.size());
    PutU32(out, offsets + 4 * f, base);
    std::string font = fonts[f];
    const std::uint32_t tables = static_cast<std::uint8_t>(font[4]) << 8 | static_cast<std::uint8_t>(font[5]);
    for (std::uint32_t t = 0; t < tables; ++t) {
      const std::size_t record = 12 + 16 * t;
      // Directory offsets count from the start of the whole file, so each moves by the font's
      // base. Two fonts in a version 1 collection put the first at 20, and its table at 44 moves
      // to 64. Offsets inside the tables are left as they are.
      PutU32(font, record + 8, GetU32(font, record + 8) + base);
    }
    out += font;
  }
  return out;
}

}  // namespace PX::FontTest
