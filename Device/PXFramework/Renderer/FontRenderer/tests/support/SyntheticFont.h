// Font files built by the tests: the header, the table directory and a
// 'name' table, which is all the font index reads; and collections built
// from any fonts, synthetic or real.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace PX::FontTest {

struct NameRecord {
  std::uint16_t platform;
  std::uint16_t encoding;
  std::uint16_t language;
  std::uint16_t nameId;
  std::string bytes;  // the text as stored
};

constexpr std::uint16_t kFamily = 1;
constexpr std::uint16_t kSubfamily = 2;

// Macintosh English, the text stored as given.
NameRecord MacName(std::uint16_t nameId, const std::string& text);
// Windows (US English unless another language is given), UTF-16BE.
NameRecord WinName(std::uint16_t nameId, const std::u16string& text, std::uint16_t language = 0x0409);

// A font whose directory lists `tablesBefore` four-byte tables ("tb00",
// "tb01", ...) and then 'name' with the records.
std::string BuildFont(const std::vector<NameRecord>& names, std::uint16_t tablesBefore = 1);
// A font whose name table gives the family and subfamily on both platforms.
std::string StyledFont(const std::u16string& family, const std::u16string& subfamily);

// A collection of the fonts (each must start with its offset table); each
// font's table offsets are moved by where it lands. Version 0x00020000 adds
// the empty signature record.
std::string BuildCollection(const std::vector<std::string>& fonts, std::uint32_t version = 0x00010000);

void PutU16(std::string& out, std::size_t at, std::uint16_t value);
void PutU32(std::string& out, std::size_t at, std::uint32_t value);
std::uint16_t GetU16(const std::string& in, std::size_t at);

// Where the table `tag` ("hhea") of a single font starts and how many bytes
// it has; false when the font lists no such table.
bool FindTable(const std::string& font, const char* tag, std::size_t& offset, std::size_t& length);

// Where the outline of glyph `index` starts in a single TrueType font and how
// many bytes it has (from its 'loca' and 'glyf' tables); false when the font
// has no such glyph.
bool FindGlyph(const std::string& font, std::uint32_t index, std::size_t& offset, std::size_t& length);

}  // namespace PX::FontTest
