/*
 * Builds, copies, measures and compares UTF-16 strings in buffers that the caller owns. The
 * counted-string functions work on byte lengths and add a terminator only where the maximum leaves
 * room for one. The terminated-string functions check the destination size, turn a byte size into
 * characters where they are given one, and leave formatting and copying to one shared routine
 * each. No state is kept between calls.
 */
#include "RtlString.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "Pool.h"

namespace {

size_t Length(PCWSTR s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Only a to z are folded, so accented letters of different case stay different in a
// case-insensitive comparison.
WCHAR Upcase(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

// Appends into a bounded buffer, remembering whether anything was cut.
struct Out {
  PWSTR dest;
  size_t capacity;  // characters, terminator included
  size_t used = 0;
  bool truncated = false;
  void Put(WCHAR c) {
    // One place is kept for the terminator: a capacity of 4 takes three characters, and the fourth
    // sets `truncated`. The capacity must be at least 1, since Finish writes a terminator in any
    // case; Format sees to that.
    if (used + 1 < capacity) {
      dest[used++] = c;
    } else {
      truncated = true;
    }
  }
  void Finish() { dest[std::min(used, capacity - 1)] = 0; }
};

// The width is a minimum and never cuts the body. For "-42" with width 6 and zero padding the fill
// is 3, and the output is the sign, 000, then 42: -00042.
void PutPadded(Out& out, const std::u16string& body, int width, bool left, WCHAR pad) {
  const int fill = width > static_cast<int>(body.size()) ? width - static_cast<int>(body.size()) : 0;
  if (!left) {
    // Zero padding goes after a sign.
    size_t start = 0;
    if (pad == u'0' && !body.empty() && (body[0] == u'-' || body[0] == u'+')) {
      out.Put(body[0]);
      start = 1;
    }
    for (int i = 0; i < fill; ++i) out.Put(pad);
    for (size_t i = start; i < body.size(); ++i) out.Put(body[i]);
    return;
  }
  for (WCHAR c : body) out.Put(c);
  for (int i = 0; i < fill; ++i) out.Put(u' ');
}

std::u16string Widen(const char* text) {
  std::u16string s;
  // Through UCHAR, so that byte 0xE9 becomes 0x00E9 and not a sign-extended 0xFFE9. Each byte
  // gives one character; multi-byte encodings are not decoded.
  for (; *text != 0; ++text) s.push_back(static_cast<UCHAR>(*text));
  return s;
}

// Walks the format once and takes arguments in the order C does: a '*' width, a '*' precision,
// then the value. After a cut it keeps walking while Put drops the rest, so a bad conversion
// further on is still found and wins over the overflow status.
NTSTATUS Format(PWSTR dest, size_t cch, PCWSTR format, va_list args) {
  if (dest == nullptr || cch == 0 || cch > NTSTRSAFE_MAX_CCH) {
    return STATUS_INVALID_PARAMETER;
  }
  Out out{dest, cch};
  for (PCWSTR f = format; *f != 0; ++f) {
    if (*f != u'%') {
      out.Put(*f);
      continue;
    }
    ++f;
    bool left = false;
    WCHAR pad = u' ';
    for (; *f == u'-' || *f == u'0'; ++f) {
      if (*f == u'-') left = true;
      else pad = u'0';
    }
    int width = 0;
    if (*f == u'*') {
      width = va_arg(args, int);
      if (width < 0) {
        left = true;
        width = -width;
      }
      ++f;
    } else {
      for (; *f >= u'0' && *f <= u'9'; ++f) width = width * 10 + (*f - u'0');
    }
    // -1 stands for no precision; a negative '*' value has the same effect, because the string
    // cases cut only at 0 or more.
    int precision = -1;
    if (*f == u'.') {
      ++f;
      precision = 0;
      if (*f == u'*') {
        precision = va_arg(args, int);
        ++f;
      } else {
        for (; *f >= u'0' && *f <= u'9'; ++f) precision = precision * 10 + (*f - u'0');
      }
    }
    enum class Size { Int, Short, Long64, SizeT };
    Size size = Size::Int;
    bool wide = true;  // for strings and characters: the W function's default
    bool narrowExplicit = false;
    if (*f == u'l') {
      ++f;
      if (*f == u'l') {
        size = Size::Long64;
        ++f;
      }
    } else if (*f == u'h') {
      size = Size::Short;
      narrowExplicit = true;
      ++f;
    } else if (*f == u'w') {
      ++f;
    } else if (*f == u'z') {
      size = Size::SizeT;
      ++f;
    } else if (*f == u'I') {
      if (f[1] == u'6' && f[2] == u'4') {
        size = Size::Long64;
        f += 3;
      } else {
        size = Size::SizeT;
        ++f;
      }
    }
    if (left) pad = u' ';
    char number[64];
    switch (*f) {
      case u'd':
      case u'i': {
        // A short arrives as an int, as variadic arguments are promoted, and is cut down here:
        // 65535 under %hd prints as -1.
        const long long v = size == Size::Long64   ? va_arg(args, long long)
                            : size == Size::SizeT ? static_cast<long long>(va_arg(args, ptrdiff_t))
                            : size == Size::Short ? static_cast<short>(va_arg(args, int))
                                                  : va_arg(args, int);
        std::snprintf(number, sizeof(number), "%lld", v);
        PutPadded(out, Widen(number), width, left, pad);
        break;
      }
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        const unsigned long long v = size == Size::Long64   ? va_arg(args, unsigned long long)
                                     : size == Size::SizeT ? va_arg(args, size_t)
                                     : size == Size::Short ? static_cast<unsigned short>(va_arg(args, unsigned))
                                                           : va_arg(args, unsigned);
        const char* spec = *f == u'u' ? "%llu" : *f == u'x' ? "%llx" : *f == u'X' ? "%llX" : "%llo";
        std::snprintf(number, sizeof(number), spec, v);
        PutPadded(out, Widen(number), width, left, pad);
        break;
      }
      case u'p':
        std::snprintf(number, sizeof(number), "%016" PRIXPTR, reinterpret_cast<uintptr_t>(va_arg(args, void*)));
        PutPadded(out, Widen(number), width, left, pad);
        break;
      case u'c':
      case u'C': {
        const int c = va_arg(args, int);
        const bool asWide = *f == u'c' && !narrowExplicit;
        PutPadded(out, std::u16string(1, asWide ? static_cast<WCHAR>(c) : static_cast<WCHAR>(static_cast<UCHAR>(c))),
                  width, left, u' ');
        break;
      }
      case u'Z': {
        // %wZ: a counted string.
        const auto* s = va_arg(args, PCUNICODE_STRING);
        std::u16string body = s == nullptr || s->Buffer == nullptr
                                  ? std::u16string(u"(null)")
                                  : std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
        if (precision >= 0 && body.size() > static_cast<size_t>(precision)) body.resize(precision);
        PutPadded(out, body, width, left, u' ');
        break;
      }
      case u's':
      case u'S': {
        if (*f == u'S' || narrowExplicit) wide = false;
        std::u16string body;
        if (wide) {
          PCWSTR s = va_arg(args, PCWSTR);
          body = s == nullptr ? std::u16string(u"(null)") : std::u16string(s);
        } else {
          const char* s = va_arg(args, const char*);
          body = Widen(s == nullptr ? "(null)" : s);
        }
        // Cut before padding, so the width counts what is left: %6.3s of "abcdef" gives three
        // spaces and abc.
        if (precision >= 0 && body.size() > static_cast<size_t>(precision)) body.resize(precision);
        PutPadded(out, body, width, left, u' ');
        break;
      }
      case u'%':
        out.Put(u'%');
        break;
      default:
        // An unknown conversion is a fault of the format: stop there.
        out.Finish();
        return STATUS_INVALID_PARAMETER;
    }
  }
  out.Finish();
  return out.truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// `at` is where writing starts: 0 to copy, the present length to append. With cch 4, at 0 and
// "abcd" the loop stops after abc, and the unread d turns the status into an overflow.
NTSTATUS Copy(PWSTR dest, size_t cch, PCWSTR src, size_t at) {
  if (dest == nullptr || cch == 0 || cch > NTSTRSAFE_MAX_CCH || at >= cch) {
    return STATUS_INVALID_PARAMETER;
  }
  size_t i = 0;
  while (src[i] != 0 && at + i + 1 < cch) {
    dest[at + i] = src[i];
    ++i;
  }
  dest[at + i] = 0;
  return src[i] == 0 ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

}  // namespace

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  if (SourceString == nullptr) {
    *DestinationString = UNICODE_STRING{0, 0, nullptr};
    return;
  }
  // Capped at 65532 bytes, so that MaximumLength, two more, still fits in a USHORT; a longer
  // source is cut without an error.
  const size_t bytes = std::min<size_t>(Length(SourceString) * sizeof(WCHAR), UNICODE_STRING_MAX_BYTES - 2);
  DestinationString->Length = static_cast<USHORT>(bytes);
  DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

void RtlInitEmptyUnicodeString(PUNICODE_STRING DestinationString, PWCHAR Buffer, USHORT BufferSize) {
  *DestinationString = UNICODE_STRING{0, BufferSize, Buffer};
}

void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  if (SourceString == nullptr || SourceString->Buffer == nullptr) {
    DestinationString->Length = 0;
    return;
  }
  const USHORT bytes = std::min(SourceString->Length, DestinationString->MaximumLength);
  std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
  DestinationString->Length = bytes;
  // A full buffer stays without a terminator: 8 bytes into a maximum of 8 leave no room, while 6
  // bytes put one at index 3.
  if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) {
    DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
  }
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
  if (Source->Length == 0) {
    return STATUS_SUCCESS;
  }
  // The sum is kept wider than a USHORT: 40000 + 40000 is compared as 80000, not as the 14464 that
  // 16 bits would keep.
  const size_t total = static_cast<size_t>(Destination->Length) + Source->Length;
  if (total > Destination->MaximumLength) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  std::memmove(reinterpret_cast<UCHAR*>(Destination->Buffer) + Destination->Length, Source->Buffer, Source->Length);
  Destination->Length = static_cast<USHORT>(total);
  if (total + sizeof(WCHAR) <= Destination->MaximumLength) {
    Destination->Buffer[total / sizeof(WCHAR)] = 0;
  }
  return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
  if (Source == nullptr) {
    return STATUS_SUCCESS;
  }
  const size_t bytes = Length(Source) * sizeof(WCHAR);
  // Checked before the casts below, which would cut a larger size to 16 bits and so append only a
  // part.
  if (bytes > UNICODE_STRING_MAX_BYTES) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  const UNICODE_STRING source{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes), const_cast<PWSTR>(Source)};
  return RtlAppendUnicodeStringToString(Destination, &source);
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  const size_t n1 = String1->Length / sizeof(WCHAR);
  const size_t n2 = String2->Length / sizeof(WCHAR);
  for (size_t i = 0; i < std::min(n1, n2); ++i) {
    WCHAR a = String1->Buffer[i];
    WCHAR b = String2->Buffer[i];
    if (CaseInSensitive) {
      a = Upcase(a);
      b = Upcase(b);
    }
    if (a != b) {
      return static_cast<LONG>(a) - static_cast<LONG>(b);
    }
  }
  // Equal as far as the shorter one goes, so the length decides: "ab" against "abcd" gives -2.
  return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  // The buffer must come from the pool, so not from RtlInitUnicodeString, which points at the
  // caller's own characters. Clearing the fields afterwards makes a second call on the same string
  // free nothing.
  if (UnicodeString->Buffer != nullptr) {
    ExFreePool(UnicodeString->Buffer);
  }
  *UnicodeString = UNICODE_STRING{0, 0, nullptr};
}

NTSTATUS RtlStringCchVPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, va_list argList) {
  return Format(pszDest, cchDest, pszFormat, argList);
}

NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  const NTSTATUS status = Format(pszDest, cchDest, pszFormat, args);
  va_end(args);
  return status;
}

NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  // An odd last byte is left unused, and a size of 0 or 1 becomes 0 characters, which Format
  // refuses.
  const NTSTATUS status = Format(pszDest, cbDest / sizeof(WCHAR), pszFormat, args);
  va_end(args);
  return status;
}

NTSTATUS RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) { return Copy(pszDest, cchDest, pszSrc, 0); }

NTSTATUS RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
  return Copy(pszDest, cbDest / sizeof(WCHAR), pszSrc, 0);
}

NTSTATUS RtlStringCchCatW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) {
  size_t length;
  const NTSTATUS status = RtlStringCchLengthW(pszDest, cchDest, &length);
  // A length found within cchDest is below it, as Copy requires. A destination without a
  // terminator fails in the measuring and is left untouched.
  return NT_SUCCESS(status) ? Copy(pszDest, cchDest, pszSrc, length) : status;
}

NTSTATUS RtlStringCbCatW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
  return RtlStringCchCatW(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}

NTSTATUS RtlStringCchLengthW(PCWSTR psz, size_t cchMax, size_t* pcchLength) {
  if (psz == nullptr || cchMax > NTSTRSAFE_MAX_CCH) {
    return STATUS_INVALID_PARAMETER;
  }
  // The terminator must lie inside cchMax, so a text of 3 characters needs at least 4, and a
  // maximum of 0 fails.
  for (size_t i = 0; i < cchMax; ++i) {
    if (psz[i] == 0) {
      if (pcchLength != nullptr) *pcchLength = i;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS RtlStringCbLengthW(PCWSTR psz, size_t cbMax, size_t* pcbLength) {
  size_t cch = 0;
  const NTSTATUS status = RtlStringCchLengthW(psz, cbMax / sizeof(WCHAR), &cch);
  if (NT_SUCCESS(status) && pcbLength != nullptr) *pcbLength = cch * sizeof(WCHAR);
  return status;
}
