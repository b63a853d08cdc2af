// The program's version block: described as data, kept as the bytes that
// GetFileVersionInfoW hands out, and read back by VerQueryValueW.
//
// The bytes, all little-endian and 4-aligned:
//   "PXVB", the total size (u32)
//   the translation table: a count (u32, ~0u when the block has no table),
//     then a language and a code page (u16 each) per entry
//   the strings: a count (u32), then per string a language and a code page
//     (u16 each), the units of the name and of the value with their NULs
//     (u32 each), the name, the value, and zeros up to the next 4 bytes
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "LibLoaderApi.h"
#include "VersionBlock.h"
#include "Win32Test.h"
#include "WinDef.h"
#include "WinError.h"
#include "WinVer.h"

namespace {

constexpr char kMagic[4] = {'P', 'X', 'V', 'B'};
// Marks a missing table in the count's place, so that it differs from a table with no entries.
constexpr std::uint32_t kNoTable = ~0u;

struct Program {
  std::mutex lock;
  std::optional<std::vector<BYTE>> built;  // the build's block
  std::optional<std::vector<BYTE>> test;   // a test's block, in its place
  bool testSet = false;                    // test is in force (empty: no block at all)
};

// Being made on first call, the object exists even when another file's static initialiser gets
// here before this file's own have run.
Program& TheProgram() {
  static auto* program = new Program;  // set by a static initialiser
  return *program;
}

void PutBytes(std::vector<BYTE>& out, const void* bytes, std::size_t size) {
  const std::size_t at = out.size();
  out.resize(at + size);
  std::memcpy(out.data() + at, bytes, size);
}

void Put32(std::vector<BYTE>& out, std::uint32_t v) { PutBytes(out, &v, sizeof(v)); }

void Put16(std::vector<BYTE>& out, std::uint16_t v) { PutBytes(out, &v, sizeof(v)); }

// Writes the units and a closing NUL: "AB" takes 6 bytes.
void PutText(std::vector<BYTE>& out, const std::u16string& text) {
  for (char16_t c : text) Put16(out, c);
  Put16(out, 0);
}

// Builds the block front to back in the order VerQueryValueW reads it. A change of layout here
// needs the same change there.
std::vector<BYTE> Encode(const Win32Version::Block& block) {
  std::vector<BYTE> out(kMagic, kMagic + 4);
  // Holds the place of the total size, which is known only at the end and is then written over
  // these four bytes.
  Put32(out, 0);
  Put32(out, block.translationTable ? static_cast<std::uint32_t>(block.translations.size()) : kNoTable);
  if (block.translationTable) {
    for (const auto& t : block.translations) {
      Put16(out, t.language);
      Put16(out, t.codePage);
    }
  }
  // The count precedes the strings, so the strings of all translations are added up first. They
  // are written even when the table is left out.
  std::uint32_t strings = 0;
  for (const auto& t : block.translations) strings += static_cast<std::uint32_t>(t.strings.size());
  Put32(out, strings);
  for (const auto& t : block.translations) {
    for (const auto& [name, value] : t.strings) {
      Put16(out, t.language);
      Put16(out, t.codePage);
      // Both lengths count the closing NUL, so neither is ever 0; the reader rejects a 0.
      Put32(out, static_cast<std::uint32_t>(name.size() + 1));
      Put32(out, static_cast<std::uint32_t>(value.size() + 1));
      PutText(out, name);
      // The zeros after the value bring the next entry to a multiple of 4. Name "Ab" and value "1"
      // take 12 + 6 + 4 = 22 bytes, so two zeros follow.
      PutText(out, value);
      while (out.size() % 4 != 0) out.push_back(0);
    }
  }
  const auto total = static_cast<std::uint32_t>(out.size());
  std::memcpy(out.data() + 4, &total, 4);
  return out;
}

// The file name after the last '\' or '/'.
std::u16string FileName(const std::u16string& path) {
  const std::size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Ignores case for the letters A to Z only; other units must be equal.
bool SameText(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The block of a file, when it has one.
std::optional<std::vector<BYTE>> BlockOf(LPCWSTR file) {
  char16_t path[4096];
  const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
  // A length that reaches the buffer's size means the path may have been cut, so it is not
  // compared.
  if (length == 0 || length >= 4096) return std::nullopt;
  const std::u16string program(path, length);
  const std::u16string asked(file);
  // A bare name is compared with the program's file name, a name with a separator with its whole
  // path. Nothing is normalised, so another spelling of the same path does not match.
  const bool isProgram = asked.find_first_of(u"\\/") == std::u16string::npos ? SameText(asked, FileName(program))
                                                                             : SameText(asked, program);
  if (!isProgram) return std::nullopt;
  Program& p = TheProgram();
  std::lock_guard hold(p.lock);
  // Returns a copy made under the lock, so callers use it unlocked even if a test replaces the
  // block meanwhile.
  return p.testSet ? p.test : p.built;
}

// A bounded reader over a block whose size its header gives.
struct Reader {
  const BYTE* data;
  std::uint32_t size;
  std::uint32_t at;
  bool Get32(std::uint32_t& v) {
    // The subtraction is unsigned, so `at` must never pass `size`. With size 10 and at 8, two
    // bytes are left and the read fails without moving.
    if (size - at < 4) return false;
    std::memcpy(&v, data + at, 4);
    at += 4;
    return true;
  }
  bool Get16(std::uint16_t& v) {
    if (size - at < 2) return false;
    std::memcpy(&v, data + at, 2);
    at += 2;
    return true;
  }
};

// Takes exactly eight digits in either case, which fill 32 bits without overflow: "040904b0" gives
// 0x040904b0. On a wrong digit the value is left partly built, so use it only after true.
bool ParseHex(const std::u16string& text, std::uint32_t& value) {
  if (text.size() != 8) return false;
  value = 0;
  for (char16_t c : text) {
    std::uint32_t digit;
    if (c >= u'0' && c <= u'9') digit = c - u'0';
    else if (c >= u'a' && c <= u'f') digit = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
    else return false;
    value = value << 4 | digit;
  }
  return true;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
  if (lpdwHandle != nullptr) *lpdwHandle = 0;
  if (lptstrFilename == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto block = BlockOf(lptstrFilename);
  if (!block) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return 0;
  }
  return static_cast<DWORD>(block->size());
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
  if (lptstrFilename == nullptr || lpData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto block = BlockOf(lptstrFilename);
  if (!block) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return FALSE;
  }
  // The block is fetched afresh here, so its size is checked again rather than assumed from
  // GetFileVersionInfoSizeW. A larger buffer is accepted, and its bytes past the block are left
  // alone.
  if (dwLen < block->size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(lpData, block->data(), block->size());
  return TRUE;
}

// Answers with pointers into the caller's block, valid only as long as that buffer. The outputs
// are written only on success, and a failure sets no last error.
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen) {
  if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr || puLen == nullptr) return FALSE;
  const auto* data = static_cast<const BYTE*>(pBlock);
  std::uint32_t size = 0;
  if (std::memcmp(data, kMagic, 4) != 0) return FALSE;
  std::memcpy(&size, data + 4, 4);
  Reader r{data, size, 8};
  std::uint32_t translations = 0;
  // The size is tested before the first read, because the reader starts at 8 and a smaller size
  // would make its subtraction wrap.
  if (size < 8 || !r.Get32(translations)) return FALSE;
  const std::uint32_t tableAt = r.at;
  if (translations != kNoTable) {
    // Dividing the space left avoids an overflowing product: 0x40000001 entries times 4 would wrap
    // to 4.
    if (translations > (size - r.at) / 4) return FALSE;
    r.at += translations * 4;
  }
  const std::u16string query(lpSubBlock);
  if (SameText(query, u"\\VarFileInfo\\Translation")) {
    // The translation query's length is in bytes, 4 per entry, while a string's length below is in
    // units with its NUL.
    if (translations == kNoTable || translations == 0) return FALSE;
    *lplpBuffer = const_cast<BYTE*>(data + tableAt);
    *puLen = translations * 4;
    return TRUE;
  }
  const std::u16string prefix = u"\\StringFileInfo\\";
  std::uint32_t wanted = 0;
  // The prefix has 16 units, then come eight hex digits, a backslash and at least one unit of
  // name, so 26 is the least length. The name starts at index 25.
  if (query.size() < prefix.size() + 10 || !SameText(query.substr(0, prefix.size()), prefix) ||
      query[prefix.size() + 8] != u'\\' || !ParseHex(query.substr(prefix.size(), 8), wanted)) {
    return FALSE;
  }
  const std::u16string name = query.substr(prefix.size() + 9);
  std::uint32_t strings = 0;
  if (!r.Get32(strings)) return FALSE;
  for (std::uint32_t i = 0; i < strings; ++i) {
    std::uint16_t language = 0;
    std::uint16_t codePage = 0;
    std::uint32_t nameUnits = 0;
    std::uint32_t valueUnits = 0;
    // The name's length is checked before it is subtracted, so the last test cannot wrap. Once all
    // have passed, both texts lie within the block and their byte count fits.
    if (!r.Get16(language) || !r.Get16(codePage) || !r.Get32(nameUnits) || !r.Get32(valueUnits) ||
        nameUnits == 0 || valueUnits == 0 || nameUnits > (size - r.at) / 2 ||
        valueUnits > (size - r.at) / 2 - nameUnits) {
      return FALSE;
    }
    const auto* text = reinterpret_cast<const char16_t*>(data + r.at);
    const std::uint32_t next = r.at + (nameUnits + valueUnits) * 2;
    // The language forms the high half: 0x0409 and 0x04b0 make 0x040904b0. The names are compared
    // without their last unit, and both texts must then prove to end in NUL, so the value can be
    // handed out as a terminated string.
    const bool match = (static_cast<std::uint32_t>(language) << 16 | codePage) == wanted &&
                       SameText(std::u16string(text, nameUnits - 1), name) && text[nameUnits - 1] == 0 &&
                       text[nameUnits + valueUnits - 1] == 0;
    if (match) {
      *lplpBuffer = const_cast<char16_t*>(text + nameUnits);
      *puLen = valueUnits;
      return TRUE;
    }
    // Rounds up past the padding: 22 becomes 24, and 24 stays. The test after it keeps the
    // position within the block, as the reader requires.
    r.at = (next + 3) & ~3u;
    if (r.at > size) return FALSE;
  }
  return FALSE;
}

namespace Win32Version {

bool SetProgramBlock(Block block) {
  Program& p = TheProgram();
  std::lock_guard hold(p.lock);
  // Replaces any earlier build block. A test's block in force stays in force.
  p.built = Encode(block);
  return true;
}

}  // namespace Win32Version

namespace Win32Test {

void SetVersionBlock(const Win32Version::Block* block) {
  Program& p = TheProgram();
  std::lock_guard hold(p.lock);
  p.testSet = true;
  // Null leaves the program with no block, so the file queries report
  // ERROR_RESOURCE_DATA_NOT_FOUND even if the build supplied one.
  p.test = block != nullptr ? std::optional<std::vector<BYTE>>(Encode(*block)) : std::nullopt;
}

void ResetVersionBlock() {
  Program& p = TheProgram();
  std::lock_guard hold(p.lock);
  // The build's block was kept all along and answers again from here.
  p.testSet = false;
  p.test.reset();
}

}  // namespace Win32Test
