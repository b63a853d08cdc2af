/*
 * Keeps an INI text as a list of lines, each holding its own text beside what was read from it, so
 * an edit rewrites only the lines it concerns. Parse cuts the bytes into lines and ReadLine sorts
 * each one under the section in force; a line that cannot be read stays in the list, marked
 * unreadable, and lookups pass it over. A key is a path split at its last '\' into section and
 * name. Lookups scan the lines in file order, and the first of several duplicates wins. Edits pass
 * CheckEditable first, and array edits rebuild the whole array through ReplaceItems.
 */
#include "IniDocument.h"

#include <algorithm>

namespace Setstore {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A CR is not blank, so Trim leaves a stray one in place and ReadLine then finds the line
// malformed.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Only ASCII letters fold, whatever the locale; the bytes of other UTF-8 characters must match
// exactly.
char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return FoldCase(x) == FoldCase(y);
         });
}

// Whether `path` is `prefix` followed by '\' and more.
bool IsBelow(std::string_view path, std::string_view prefix) {
  // "A\B" is below "A"; "AB", "A" itself and "A\" are not.
  return path.size() > prefix.size() + 1 && path[prefix.size()] == '\\' &&
         SameName(path.substr(0, prefix.size()), prefix);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Unsigned, because a plain char may be signed and bytes from 0x80 up would turn negative.
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    // The smallest code point that needs this many bytes; a smaller result is an overlong form.
    std::uint32_t min = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    // The sequence needs extra + 1 bytes, so a text that ends inside it is refused before anything
    // past the end is read.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      code = (code << 6) | (next & 0x3F);
    }
    // C0 80 decodes to 0, below its minimum of 0x80, and ED A0 80 decodes to the surrogate 0xD800;
    // both are refused.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, the bytes of non-ASCII characters could be negative and count as control
    // characters.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// One section or entry name (UTF-8 is checked with the whole key or line).
bool IsValidName(std::string_view name) {
  // Every character the reader gives a meaning to is kept out: a leading ';' or '#' would make a
  // comment, '=' would end the name early, and '\' separates components. Brackets are refused so
  // that "name[3]" can only be an array item.
  return !name.empty() && !IsBlank(name.front()) && !IsBlank(name.back()) && name.front() != ';' &&
         name.front() != '#' && !HasControl(name) && name.find_first_of("=[]\\") == std::string_view::npos;
}

// Checks each component between backslashes. A leading, trailing or doubled '\' yields an empty
// component, which IsValidName refuses.
bool IsValidPath(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('\\', start);
    if (!IsValidName(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) {
      return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// "name[12]": the array's name and the item's index.
bool ReadItemName(std::string_view text, std::string_view& name, std::uint32_t& index) {
  const std::size_t open = text.find('[');
  // The search comes first: it fails on an empty text, for which back() must not be called.
  if (open == std::string_view::npos || text.back() != ']') return false;
  const std::string_view digits = text.substr(open + 1, text.size() - open - 2);
  // At most four digits keep the sum below from overflowing, and refusing a leading zero gives
  // each index one spelling: "a[0]" and "a[10]" pass, "a[01]" does not.
  if (digits.empty() || digits.size() > 4 || (digits.size() > 1 && digits.front() == '0')) return false;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value >= kMaxArrayItems) return false;
  // The outputs are written before the name is checked, so they mean something only when the
  // result is true.
  name = text.substr(0, open);
  index = value;
  return IsValidName(name);
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text.append(part);
  return text;
}

// The length of the key of `name` in `section`, as an edit gives it.
std::size_t KeyBytes(std::string_view section, std::string_view name) {
  // Section "A\B" with name "c" counts 3 + 1 + 1 = 5 bytes, the length of "A\B\c".
  return section.empty() ? name.size() : section.size() + 1 + name.size();
}

// "A\B\c" gives section "A\B" and name "c". A key without '\' gets the empty section, which stands
// for the lines before the first header.
void SplitKey(std::string_view key, std::string& section, std::string& name) {
  const std::size_t slash = key.rfind('\\');
  if (slash == std::string_view::npos) {
    section.clear();
    name = key;
  } else {
    section = key.substr(0, slash);
    name = key.substr(slash + 1);
  }
}

}  // namespace

// The empty key names the root, which only some callers accept.
bool IniDocument::IsValidKey(std::string_view key, bool allowEmpty) {
  if (key.empty()) return allowEmpty;
  return key.size() <= kMaxKeyBytes && IsUtf8(key) && IsValidPath(key);
}

// The length 3 is given because the literal holds a NUL, where a plain conversion would stop.
bool IniDocument::IsValidValue(std::string_view value) {
  // A NUL, like a line end, makes a line the reader keeps unread.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos && IsUtf8(value);
}

// Builds a line for an edit. The caller must pass a text that agrees with the fields, since the
// line is not read again: lookups use the fields and Serialize the text.
IniDocument::Line IniDocument::MakeLine(Line::Kind kind, std::string text, std::string section, std::string name,
                                        std::uint32_t index, std::string_view value) {
  Line line;
  line.kind = kind;
  line.text = std::move(text);
  line.section = std::move(section);
  line.name = std::move(name);
  line.index = index;
  line.value = value;
  line.readable = kind != Line::kRaw;
  return line;
}

// Never fails: whatever it cannot read comes back with its text intact and readable false. The
// order of the tests matters, as comments and headers are recognised before the search for '='.
IniDocument::Line IniDocument::ReadLine(std::string_view text, const std::string& section, bool sectionReadable) {
  Line line;
  line.text = text;
  line.section = section;
  line.readable = sectionReadable;
  const bool wellFormed =
      text.size() <= kMaxLineBytes && text.find_first_of(std::string_view("\0\r", 2)) == std::string_view::npos &&
      IsUtf8(text);
  // Only this view is trimmed; line.text keeps the indentation for Serialize.
  const std::string_view t = Trim(text);
  if (t.empty() || t.front() == ';' || t.front() == '#') {
    return line;
  }
  if (t.front() == '[') {
    // A section header, readable or not: the lines under it belong to it.
    line.kind = Line::kSection;
    // A header without its closing ']' yields an empty name, which IsValidKey refuses just below.
    const std::string_view inner = t.size() >= 2 && t.back() == ']' ? Trim(t.substr(1, t.size() - 2)) : "";
    line.readable = wellFormed && IsValidKey(inner, false);
    line.section = line.readable ? std::string(inner) : std::string();
    return line;
  }
  const std::size_t equals = t.find('=');
  // Under an unreadable header no entry is readable; otherwise its entries, whose section is
  // empty, would pass for root entries.
  if (!sectionReadable || !wellFormed || equals == std::string_view::npos) {
    line.readable = false;
    return line;
  }
  const std::string_view name = Trim(t.substr(0, equals));
  std::string_view value = Trim(t.substr(equals + 1));
  // One pair of quotes is removed, the pair ValueText adds; inner quotes stay, as there is no
  // escaping.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  std::string_view arrayName;
  std::uint32_t index = 0;
  // Held to the same limit as SetValue, so a value that can be read can also be written back.
  if (value.size() > kMaxValueBytes) {
    line.readable = false;
  } else if (IsValidName(name)) {
    line.kind = Line::kValue;
    line.name = name;
    line.value = value;
  } else if (ReadItemName(name, arrayName, index)) {
    line.kind = Line::kItem;
    line.name = arrayName;
    line.index = index;
    line.value = value;
  } else {
    line.readable = false;
  }
  // The key the line stands for is held to the limit an edit keeps to: the
  // section and the value's or array's name, without an item's index.
  if (line.readable && KeyBytes(section, line.name) > kMaxKeyBytes) {
    // The name and value stay filled in, so a scan must test readable before it trusts them.
    line.kind = Line::kRaw;
    line.readable = false;
  }
  return line;
}

IniDocument IniDocument::Parse(std::string_view bytes) {
  IniDocument doc;
  if (bytes.size() > kMaxFileBytes) {
    doc.m_truncated = true;
    // Cuts after the last whole line within the limit, so no half line is taken for a shorter
    // value. If there is no line end that early, nothing is kept.
    const std::size_t lastEnd = bytes.substr(0, kMaxFileBytes).rfind('\n');
    bytes = lastEnd == std::string_view::npos ? std::string_view() : bytes.substr(0, lastEnd + 1);
  }
  // The mark is taken off so that it does not become part of the first name or header; Serialize
  // puts it back.
  if (bytes.substr(0, kBom.size()) == kBom) {
    doc.m_bom = true;
    bytes.remove_prefix(kBom.size());
  }
  doc.m_lines.reserve(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1);
  std::string section;
  bool sectionReadable = true;
  bool firstEnd = true;
  // The loop ends when the bytes run out, so a final LF does not add an empty line after it.
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    std::string_view text = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    // The file's lines end as its first one does; a CR before the LF of
    // another line of a file of LF lines is the line's own.
    if (end != std::string_view::npos) {
      // Only the first line that has an LF decides the line end for the whole file.
      if (firstEnd && !text.empty() && text.back() == '\r') doc.m_newline = "\r\n";
      if (doc.m_newline.size() == 2 && !text.empty() && text.back() == '\r') text.remove_suffix(1);
      firstEnd = false;
    }
    Line line = ReadLine(text, section, sectionReadable);
    // An unreadable header also replaces the section in force, so the lines under it do not fall
    // to the section before.
    if (line.kind == Line::kSection) {
      section = line.section;
      sectionReadable = line.readable;
    }
    doc.m_lines.push_back(std::move(line));
  }
  return doc;
}

// Every line gets the document's line end, so a last line that had none gains one and mixed line
// ends become uniform.
std::string IniDocument::Serialize() const {
  std::string out;
  if (m_bom) out += kBom;
  for (const Line& line : m_lines) {
    out += line.text;
    out += m_newline;
  }
  return out;
}

// A section counts as existing through any section below it: the header [A\B] alone makes "A"
// exist. An array exists through any one of its items.
bool IniDocument::Exists(std::string_view key) const {
  if (key.empty()) return true;
  if (!IsValidKey(key, false)) return false;
  std::string section;
  std::string name;
  SplitKey(key, section, name);
  for (const Line& line : m_lines) {
    if (!line.readable) continue;
    if (line.kind == Line::kSection && (SameName(line.section, key) || IsBelow(line.section, key))) return true;
    if ((line.kind == Line::kValue || line.kind == Line::kItem) && SameName(line.section, section) &&
        SameName(line.name, name)) {
      return true;
    }
  }
  return false;
}

// Array items are not found here, even under the same name; ArrayItem reads those.
std::optional<std::string> IniDocument::Value(std::string_view key) const {
  if (!IsValidKey(key, false)) return std::nullopt;
  std::string section;
  std::string name;
  SplitKey(key, section, name);
  for (const Line& line : m_lines) {
    if (line.readable && line.kind == Line::kValue && SameName(line.section, section) && SameName(line.name, name)) {
      return line.value;
    }
  }
  return std::nullopt;
}

// Entries come first, then subsections, each in file order. A name used for both, or repeated in
// another case, is listed once in its first spelling.
std::vector<std::string> IniDocument::Children(std::string_view key) const {
  std::vector<std::string> names;
  if (!IsValidKey(key, true)) return names;
  const auto add = [&names](std::string_view name) {
    if (std::none_of(names.begin(), names.end(), [name](const std::string& n) { return SameName(n, name); })) {
      names.emplace_back(name);
    }
  };
  for (const Line& line : m_lines) {
    if (line.readable && (line.kind == Line::kValue || line.kind == Line::kItem) && SameName(line.section, key)) {
      add(line.name);
    }
  }
  for (const Line& line : m_lines) {
    if (!line.readable || line.kind != Line::kSection) continue;
    std::string_view rest;
    if (key.empty()) {
      rest = line.section;
    } else if (IsBelow(line.section, key)) {
      rest = std::string_view(line.section).substr(key.size() + 1);
    } else {
      continue;
    }
    // For key "A" and section "A\B\C" the rest is "B\C" and the child "B", even when [A\B] has no
    // header of its own.
    add(rest.substr(0, rest.find('\\')));
  }
  return names;
}

// The result is as long as the highest index plus one, and gaps read as empty strings: items 0 and
// 2 alone give three items.
std::vector<std::string> IniDocument::Items(const std::string& section, const std::string& name) const {
  std::vector<std::string> items;
  std::vector<bool> seen;
  for (const Line& line : m_lines) {
    if (!line.readable || line.kind != Line::kItem || !SameName(line.section, section) ||
        !SameName(line.name, name)) {
      continue;
    }
    if (line.index >= items.size()) {
      // The growth is bounded, because neither ReadItemName nor the setters let an index reach
      // kMaxArrayItems.
      items.resize(line.index + 1);
      seen.resize(line.index + 1);
    }
    // A separate flag is needed because an empty first value must still win over a later
    // duplicate.
    if (!seen[line.index]) {
      items[line.index] = line.value;
      seen[line.index] = true;
    }
  }
  return items;
}

std::uint32_t IniDocument::ArrayCount(std::string_view key) const {
  if (!IsValidKey(key, false)) return 0;
  std::string section;
  std::string name;
  SplitKey(key, section, name);
  return static_cast<std::uint32_t>(Items(section, name).size());
}

std::optional<std::string> IniDocument::ArrayItem(std::string_view key, std::uint32_t index) const {
  if (!IsValidKey(key, false)) return std::nullopt;
  std::string section;
  std::string name;
  SplitKey(key, section, name);
  std::vector<std::string> items = Items(section, name);
  if (index >= items.size()) return std::nullopt;
  return std::move(items[index]);
}

// Quotes only what ReadLine would otherwise change: outer blanks would be trimmed and an outer
// pair of quotes removed. The value "a" with its quotes is written ""a"" and reads back whole.
std::string IniDocument::ValueText(std::string_view value) {
  const bool quote = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) ||
                                        (value.size() >= 2 && value.front() == '"' && value.back() == '"'));
  return quote ? Join({"\"", value, "\""}) : std::string(value);
}

Status IniDocument::CheckEditable(std::string_view key, std::string& section, std::string& name) const {
  // A truncated document refuses every edit, since writing it back would drop the part that was
  // cut off. An overlong key is tested here so that it reports kTooLarge, not kInvalidArgument.
  if (m_truncated || key.size() > kMaxKeyBytes) return kTooLarge;
  if (!IsValidKey(key, false)) return kInvalidArgument;
  SplitKey(key, section, name);
  return kOk;
}

// Returns the index where a new entry of the section belongs. It may append a missing section's
// header to m_lines, so iterators taken before the call may no longer be valid.
std::size_t IniDocument::InsertionPoint(const std::string& section) {
  std::size_t start = 0;
  if (!section.empty()) {
    const auto header = std::find_if(m_lines.begin(), m_lines.end(), [&section](const Line& line) {
      return line.kind == Line::kSection && line.readable && SameName(line.section, section);
    });
    // A new section goes at the end of the file, set off by a blank line unless the file is empty
    // or already ends in one.
    if (header == m_lines.end()) {
      if (!m_lines.empty() && !Trim(m_lines.back().text).empty()) {
        m_lines.push_back(MakeLine(Line::kRaw, "", m_lines.back().section, "", 0, ""));
      }
      m_lines.push_back(MakeLine(Line::kSection, Join({"[", section, "]"}), section, "", 0, ""));
      return m_lines.size();
    }
    start = static_cast<std::size_t>(header - m_lines.begin()) + 1;
  }
  // The next header ends the part whether it is readable or not, so an entry never lands under an
  // unreadable one.
  std::size_t end = start;
  while (end < m_lines.size() && m_lines[end].kind != Line::kSection) ++end;
  // After the part's last line that is not blank: a blank line before the
  // next section stays there.
  std::size_t at = end;
  while (at > start && Trim(m_lines[at - 1].text).empty()) --at;
  return at;
}

// All checks come before the first change, so a refused edit leaves the document as it was.
Status IniDocument::SetValue(std::string_view key, std::string_view value) {
  std::string section;
  std::string name;
  if (const Status status = CheckEditable(key, section, name); status != kOk) return status;
  if (!IsValidValue(value)) return kInvalidArgument;
  if (value.size() > kMaxValueBytes) return kTooLarge;
  for (Line& line : m_lines) {
    if (line.readable && line.kind == Line::kValue && SameName(line.section, section) && SameName(line.name, name)) {
      // The name keeps the file's spelling, but indentation and blanks around '=' are not kept.
      line.text = Join({line.name, "=", ValueText(value)});
      line.value = value;
      return kOk;
    }
  }
  const std::size_t at = InsertionPoint(section);
  m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(at),
                 MakeLine(Line::kValue, Join({name, "=", ValueText(value)}), section, name, 0, value));
  return kOk;
}

// Takes out every item of the array, duplicates included, and writes the new list as one block
// where the first item stood. An empty list just removes the array.
void IniDocument::ReplaceItems(const std::string& section, const std::string& name,
                               const std::vector<std::string>& items) {
  std::size_t at = m_lines.size();
  std::string spelling = name;
  std::vector<Line> kept;
  kept.reserve(m_lines.size());
  for (Line& line : m_lines) {
    if (line.readable && line.kind == Line::kItem && SameName(line.section, section) && SameName(line.name, name)) {
      // m_lines.size() stands for "none found yet"; a real position is always smaller, as kept
      // holds fewer lines than were scanned.
      if (at == m_lines.size()) {
        at = kept.size();
        spelling = line.name;
      }
      continue;
    }
    kept.push_back(std::move(line));
  }
  // Must be worked out before m_lines is replaced, because the size it compares with changes then.
  const bool hadItems = at != m_lines.size();
  m_lines = std::move(kept);
  if (items.empty()) return;
  // Called only after the empty-list return, so that clearing a missing array does not add a
  // section header.
  if (!hadItems) at = InsertionPoint(section);
  std::vector<Line> added;
  added.reserve(items.size());
  for (std::uint32_t i = 0; i < items.size(); ++i) {
    added.push_back(MakeLine(Line::kItem, Join({spelling, "[", std::to_string(i), "]=", ValueText(items[i])}),
                             section, spelling, i, items[i]));
  }
  m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(added.begin()),
                 std::make_move_iterator(added.end()));
}

Status IniDocument::SetArrayCount(std::string_view key, std::uint32_t count) {
  std::string section;
  std::string name;
  if (const Status status = CheckEditable(key, section, name); status != kOk) return status;
  if (count > kMaxArrayItems) return kTooLarge;
  std::vector<std::string> items = Items(section, name);
  // Growing adds empty items, shrinking drops the last ones, and zero removes the array.
  items.resize(count);
  ReplaceItems(section, name, items);
  return kOk;
}

Status IniDocument::SetArrayItem(std::string_view key, std::uint32_t index, std::string_view value) {
  std::string section;
  std::string name;
  if (const Status status = CheckEditable(key, section, name); status != kOk) return status;
  if (!IsValidValue(value)) return kInvalidArgument;
  if (value.size() > kMaxValueBytes || index >= kMaxArrayItems) return kTooLarge;
  std::vector<std::string> items = Items(section, name);
  // Setting index 5 of a two-item array also writes items 2 to 4, as empty values.
  if (index >= items.size()) items.resize(index + 1);
  items[index] = value;
  ReplaceItems(section, name, items);
  return kOk;
}

Status IniDocument::RemoveArrayItem(std::string_view key, std::uint32_t index) {
  std::string section;
  std::string name;
  if (const Status status = CheckEditable(key, section, name); status != kOk) return status;
  std::vector<std::string> items = Items(section, name);
  if (index >= items.size()) return kNotFound;
  // The later items move down by one and are renumbered when the block is written.
  items.erase(items.begin() + index);
  ReplaceItems(section, name, items);
  return kOk;
}

}  // namespace Setstore
