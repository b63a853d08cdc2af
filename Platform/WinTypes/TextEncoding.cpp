/*
 * Converts zero-terminated text between UTF-16 and UTF-8, one code point at a time. Each direction
 * decodes a code point, puts U+FFFD in place of input it rejects, then encodes the result; a null
 * pointer gives an empty string.
 */
#include "TextEncoding.h"

namespace WinTypes {

std::string Utf16ToUtf8(const WCHAR* text) {
  std::string out;
  if (text == nullptr) {
    return out;
  }
  for (const WCHAR* p = text; *p != 0; ++p) {
    char32_t c = *p;
    // Reading p[1] stays within the text: after the last unit it is the terminator, which is no
    // low surrogate.
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      // D83C DFB5 gives 0x10000 + 0xF000 + 0x3B5 = 0x1F3B5.
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(const char* text) {
  std::u16string out;
  if (text == nullptr) {
    return out;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    char32_t c = *p;
    int extra = 0;
    // Lead bytes from F5 up would encode values beyond 0x10FFFF.
    if (c >= 0xF5) {
      out += u'\xFFFD';
      ++p;
      continue;
    }
    if (c >= 0xF0) {
      c &= 0x07;
      extra = 3;
    } else if (c >= 0xE0) {
      c &= 0x0F;
      extra = 2;
    } else if (c >= 0xC2 && c < 0xE0) {
      c &= 0x1F;
      extra = 1;
    } else if (c >= 0x80) {
      // Reached by 0x80 to 0xC1: continuation bytes without a lead, and C0 and C1, which could
      // only spell ASCII in two bytes.
      out += u'\xFFFD';
      ++p;
      continue;
    }
    ++p;
    bool ok = true;
    for (int i = 0; i < extra; ++i) {
      // The terminator fails this test too, so a cut-off sequence cannot run past the end. The
      // failing byte is not consumed and starts the next round.
      if ((*p & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (*p++ & 0x3F);
    }
    if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += u'\xFFFD';
    } else if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace WinTypes
