// One settings file in memory: the lines of a plain ini file, read and
// edited without losing any line that was not edited.
//
// The format, as a person sees it in an editor:
//
//   ; a comment (or # ...), kept where it is
//   RendererType=1                  a value before any section: key "RendererType"
//   [Window\Main]                   a section; '\' nests sections
//   Title = "  spaced  "            key "Window\Main\Title"; quotes keep the blanks
//   Recent[0]=first                 key "Window\Main\Recent": an array of two items
//   Recent[1]=second
//
// Keys. A key names a node by its path: the sections, then the value or array
// name, joined by '\'. Names are compared without regard to the case of
// A-Z, and written as they were first given. A name is UTF-8 without control
// characters, without '=', '[', ']' or '\', without blanks at either end, and
// does not start with ';' or '#'. The empty key is the top of the file.
//
// Values are UTF-8 text of one line (no CR, LF or NUL). The blanks around a value
// are not part of it; a value written between a pair of double quotes keeps
// them (and the writer adds the quotes where they are needed).
//
// What cannot be read is kept. A line that is too long, not UTF-8, holds a
// NUL or a CR of its own, or is neither a comment, a section nor "name=value" is kept as it was
// and means nothing; so are the lines of a section whose header cannot be
// read. When a section or a name comes twice, the first one counts, and an
// edit changes the first one. A file longer than kMaxFileBytes is read up to
// its last whole line within the limit and cannot be edited (an edit would
// lose the rest).
//
// A document is a value: copy it freely. Not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Setstore {

// The library's status codes (the export's results).
enum Status : std::int32_t {
  kOk = 0,
  kInvalidArgument = -1,  // a null pointer, a bad handle, or a key or value the format cannot hold
  kBufferTooSmall = -2,   // a text getter's buffer: the needed size is reported
  kNotFound = -3,         // an index past the end, or a name at an index that does not exist
  kIoError = -4,          // the file could not be read or written
  kBadValue = -5,         // the value is there but is not what was asked for (not an integer)
  kTooLarge = -6,         // a key, value, array or file over the limits below
};

inline constexpr std::size_t kMaxFileBytes = 4u << 20;
inline constexpr std::size_t kMaxLineBytes = 64u << 10;
inline constexpr std::size_t kMaxKeyBytes = 1024;
inline constexpr std::size_t kMaxValueBytes = 32u << 10;
inline constexpr std::uint32_t kMaxArrayItems = 4096;

class IniDocument {
 public:
  IniDocument() = default;

  // Reads a file's bytes. Never fails: see "What cannot be read" above.
  static IniDocument Parse(std::string_view bytes);
  // The file's bytes: the lines as read, edited lines rewritten, each line
  // ended as the file's first line was ("\n" for a new file).
  std::string Serialize() const;

  // The file was longer than kMaxFileBytes: edits answer kTooLarge.
  bool IsTruncated() const { return m_truncated; }

  // Queries. A key that is not a valid path finds nothing.
  bool Exists(std::string_view key) const;
  std::optional<std::string> Value(std::string_view key) const;
  // The names below a node, each once, in the order of the file: the values
  // and arrays of the section `key`, then its subsections' next names.
  std::vector<std::string> Children(std::string_view key) const;
  // One more than the highest item index; an item that is missing below it
  // reads as empty.
  std::uint32_t ArrayCount(std::string_view key) const;
  std::optional<std::string> ArrayItem(std::string_view key, std::uint32_t index) const;

  // Edits: kOk, kInvalidArgument for a bad key or value, kTooLarge, or
  // kNotFound for an index past the end.
  Status SetValue(std::string_view key, std::string_view value);
  Status SetArrayCount(std::string_view key, std::uint32_t count);
  // An index at or past the end makes the array that long first.
  Status SetArrayItem(std::string_view key, std::uint32_t index, std::string_view value);
  Status RemoveArrayItem(std::string_view key, std::uint32_t index);

  // Whether a key path is one this format can hold (empty: the top of the
  // file, allowed only where a section is meant).
  static bool IsValidKey(std::string_view key, bool allowEmpty);
  static bool IsValidValue(std::string_view value);

 private:
  struct Line {
    enum Kind : std::uint8_t { kRaw, kSection, kValue, kItem };
    Kind kind = kRaw;
    std::string text;     // the line without its end, as it is written
    std::string section;  // kSection: the section's name; others: the section they are in
    std::string name;     // kValue: the name; kItem: the array's name
    std::uint32_t index = 0;
    std::string value;    // kValue, kItem: the value as read
    bool readable = true; // false for the lines of a section whose header cannot be read
  };

  static Line MakeLine(Line::Kind kind, std::string text, std::string section, std::string name,
                       std::uint32_t index, std::string_view value);
  static Line ReadLine(std::string_view text, const std::string& section, bool sectionReadable);
  static std::string ValueText(std::string_view value);

  Status CheckEditable(std::string_view key, std::string& section, std::string& name) const;
  // Where a new entry of `section` goes: after its first part's last entry,
  // or a new section at the end of the file.
  std::size_t InsertionPoint(const std::string& section);
  std::vector<std::string> Items(const std::string& section, const std::string& name) const;
  void ReplaceItems(const std::string& section, const std::string& name, const std::vector<std::string>& items);

  std::vector<Line> m_lines;
  std::string m_newline = "\n";
  bool m_bom = false;
  bool m_truncated = false;
};

}  // namespace Setstore
