#include "Utilities/Storage/StringT.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Utilities/Storage/UTFConversion.h"
#include "Utilities/Storage/WideFormat.h"

namespace PX {
namespace {

constexpr const char* kStringSource = "utilities\\Storage/StringT";
constexpr int kLockLine = 760;

// Formatting writes into a stack buffer of this many units, NUL included.
constexpr size_t kFormatCapacity = 16384;

template <class C>
size_t NLength(const C* text, size_t max) {
  size_t n = 0;
  while (n < max && text[n] != 0) ++n;
  return n;
}

// A maxLength argument as a bound on the units read: negative means all.
size_t Bound(std::int32_t maxLength) {
  return maxLength < 0 ? SIZE_MAX : static_cast<size_t>(maxLength);
}

template <class C>
constexpr C AsciiLower(C c) {
  return (c >= C('A') && c <= C('Z')) ? C(c + ('a' - 'A')) : c;
}
template <class C>
constexpr C AsciiUpper(C c) {
  return (c >= C('a') && c <= C('z')) ? C(c - ('a' - 'A')) : c;
}

template <class C>
constexpr bool IsBlank(C c) {
  return c == C(' ') || (c >= C('\t') && c <= C('\r'));
}

// The ASCII prefix of a text that can hold a number, as narrow characters.
template <class C>
std::string NumberPrefix(const C* text, size_t length) {
  std::string s;
  size_t i = 0;
  while (i < length && IsBlank(text[i])) ++i;
  for (; i < length && s.size() < 512; ++i) {
    const auto u = static_cast<std::make_unsigned_t<C>>(text[i]);
    if (u == 0 || u >= 0x80) break;
    s += static_cast<char>(u);
  }
  return s;
}

locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// Bytes of the lenient UTF-8 form of units of UTF-16 text: one a unit, one
// more from U+0080 on and one more from U+0800 on, less two for each
// surrogate pair (counted as six, written as four). A pair is a high half
// directly followed by a low half; no unit can be in two, so the count needs
// no state and the loops no branch: the compiler vectorises them.
std::uint64_t EncodedLength(const char16_t* text, std::uint64_t units) {
  std::uint64_t bytes = units;
  for (std::uint64_t i = 0; i < units; ++i) {
    bytes += static_cast<std::uint64_t>(text[i] >= 0x80) + static_cast<std::uint64_t>(text[i] >= 0x800);
  }
  std::uint64_t pairs = 0;
  for (std::uint64_t i = 0; i + 1 < units; ++i) {
    pairs += static_cast<std::uint64_t>((text[i] & 0xFC00) == 0xD800) & static_cast<std::uint64_t>((text[i + 1] & 0xFC00) == 0xDC00);
  }
  return bytes - 2 * pairs;
}

// Copies the leading ASCII units of text to out as bytes; returns how many.
std::uint64_t NarrowAscii(const char16_t* text, std::uint64_t units, char* out) {
  std::uint64_t i = 0;
#if defined(__SSE2__)
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  for (; i + 16 <= units; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + 8));
    const __m128i above = _mm_and_si128(_mm_or_si128(a, b), high);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(above, _mm_setzero_si128())) != 0xFFFF) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
  }
#endif
  for (; i < units && text[i] < 0x80; ++i) out[i] = static_cast<char>(text[i]);
  return i;
}

// Builds an empty buffer of the given unit size, holding one NUL.
RCPtr<LIBuffer> MakeEmpty(std::uint32_t unit) { return StringBuffer::Create(unit, 0, true); }

}  // namespace

// ---------------------------------------------------------------------------
// Conversion functions

PXRESULT EncodeTerminatedUTF8(RCPtr<LIBuffer>& out, const char16_t* text, std::uint64_t units) {
  if (units > UINT32_MAX - 1) {
    out = NString().GetBuffer();
    return E_FAIL;
  }
  // One pass: a byte a unit while the text is ASCII; at the first unit
  // beyond, the buffer grows to the most the rest can take (three bytes a
  // unit; a surrogate pair takes four for its two), and after the
  // conversion it shrinks to the text, in place.
  RCPtr<LIBuffer> buffer = StringBuffer::Create(static_cast<std::uint32_t>(units + 1), 0, false);
  const std::uint64_t ascii = NarrowAscii(text, units, static_cast<char*>(buffer->GetData()));
  if (ascii == units) {
    static_cast<char*>(buffer->GetData())[units] = 0;
    out = std::move(buffer);
    return S_OK;
  }
  const std::uint64_t most = ascii + 3 * (units - ascii) + 1;
  if (most > UINT32_MAX) {
    out = NString().GetBuffer();
    return E_FAIL;
  }
  buffer->Reallocate(static_cast<std::uint32_t>(most));
  char* const begin = static_cast<char*>(buffer->GetData());
  const char16_t* src = text + ascii;
  char* dst = begin + ascii;
  // The NUL is converted with the text, so that a high half at the end of
  // the text stands alone, as anywhere else.
  const UTFResult r = ConvertUTF16toUTF8(&src, text + units + 1, &dst, begin + most, UTFMode::Lenient);
  if (r != UTFResult::Ok) *dst++ = 0;
  buffer->Reallocate(static_cast<std::uint32_t>(dst - begin));
  out = std::move(buffer);
  return r == UTFResult::Ok ? S_OK : E_FAIL;
}

PXRESULT ConvertToUTF8(RCPtr<LIBuffer>& out, const char16_t* text, std::int32_t length) {
  if (text == nullptr || text[0] == 0) {
    out = NString().GetBuffer();
    return S_OK;
  }
  if (length < 0) {
    return EncodeTerminatedUTF8(out, text, std::char_traits<char16_t>::length(text));
  }
  // A counted text: converted up to its count, and kept up to its first NUL.
  const std::uint64_t units = static_cast<std::uint64_t>(length);
  const std::uint64_t bytes = EncodedLength(text, units);
  if (bytes > UINT32_MAX - 1) {
    out = NString().GetBuffer();
    return E_FAIL;
  }
  RCPtr<LIBuffer> buffer = StringBuffer::Create(static_cast<std::uint32_t>(bytes + 1), 0, false);
  char* const begin = static_cast<char*>(buffer->GetData());
  const char16_t* src = text;
  char* dst = begin;
  const UTFResult r = ConvertUTF16toUTF8(&src, text + units, &dst, begin + bytes, UTFMode::Lenient);
  *dst = 0;
  buffer->Reallocate(static_cast<std::uint32_t>(std::strlen(begin) + 1));
  out = std::move(buffer);
  return r == UTFResult::Ok ? S_OK : E_FAIL;
}

PXRESULT ConvertFromUTF8(RCPtr<LIBuffer>& out, const char* text, std::int32_t length) {
  if (text == nullptr || text[0] == 0) {
    out = WString().GetBuffer();
    return S_OK;
  }
  const std::uint64_t bytes = length < 0 ? std::strlen(text) + 1 : static_cast<std::uint64_t>(length);
  // One unit per byte at most, and a NUL.
  if (bytes + 1 > UINT32_MAX / 2) {
    out = WString().GetBuffer();
    return E_FAIL;
  }
  RCPtr<LIBuffer> buffer = StringBuffer::Create(static_cast<std::uint32_t>((bytes + 1) * 2), 0, false);
  char16_t* const begin = static_cast<char16_t*>(buffer->GetData());
  const char* src = text;
  char16_t* dst = begin;
  const UTFResult r = ConvertUTF8toUTF16(&src, text + bytes, &dst, begin + bytes, UTFMode::Lenient);
  *dst = 0;
  buffer->Reallocate(static_cast<std::uint32_t>((std::char_traits<char16_t>::length(begin) + 1) * 2));
  out = std::move(buffer);
  return r == UTFResult::Ok ? S_OK : E_FAIL;
}

// ---------------------------------------------------------------------------
// Buffers

template <class C, class O>
const RCPtr<LIBuffer>& StringT<C, O>::EmptyBuffer() {
  // Never destroyed: strings in other static objects may outlive any order.
  static const RCPtr<LIBuffer>* const empty = new RCPtr<LIBuffer>(MakeEmpty(kUnit));
  return *empty;
}

template <class C, class O>
RCPtr<LIBuffer> StringT<C, O>::NewBuffer(std::uint32_t units) {
  return StringBuffer::Create(units * kUnit, 0, false);
}

template <class C, class O>
const C* StringT<C, O>::DefaultTrimSet() {
  static constexpr C set[] = {C(' '), C('\t'), C('\r'), C('\n'), C(0)};
  return set;
}

template <class C, class O>
std::basic_string_view<C> StringT<C, O>::View(const C* text) {
  return text == nullptr ? std::basic_string_view<C>() : std::basic_string_view<C>(text);
}

template <class C, class O>
void StringT<C, O>::GrowLocked(std::uint32_t units) {
  if (Capacity() < units) {
    m_buffer->Reallocate(units * kUnit);
  }
}

// ---------------------------------------------------------------------------
// Construction and assignment

template <class C, class O>
StringT<C, O>::StringT() : m_buffer(EmptyBuffer()) {}

template <class C, class O>
StringT<C, O>::StringT(const StringT& other) {
  if (other.IsLocked()) {
    // Up to the locked length only: the locked text need not end in a NUL
    // inside its buffer.
    m_buffer = EmptyBuffer();
    Assign(other.GetData(), other.GetLength());
  } else {
    m_buffer = other.m_buffer;
  }
}

template <class C, class O>
StringT<C, O>::StringT(StringT&& other) noexcept : m_buffer(std::move(other.m_buffer)) {
  other.m_buffer = EmptyBuffer();
}

template <class C, class O>
StringT<C, O>::StringT(const C* text) : m_buffer(EmptyBuffer()) {
  Assign(text, kWholeText);
}

template <class C, class O>
StringT<C, O>::StringT(const C* text, std::int32_t count) : m_buffer(EmptyBuffer()) {
  if (count > 0) Assign(text, count);
}

template <class C, class O>
StringT<C, O>::StringT(C c) : m_buffer(NewBuffer(c == 0 ? 1 : 2)) {
  C* data = MutableData();
  data[0] = c;
  if (c != 0) data[1] = 0;
}

template <class C, class O>
StringT<C, O>::StringT(const Other& other) : m_buffer(EmptyBuffer()) {
  // A locked text is read through a shared copy, which ends in its NUL.
  *this = StringT(other.IsLocked() ? Other(other).GetData() : other.GetData());
}

template <class C, class O>
StringT<C, O>::StringT(const O* text) {
  if constexpr (kWide) {
    ConvertFromUTF8(m_buffer, text, -1);
  } else {
    ConvertToUTF8(m_buffer, text, -1);
  }
}

template <class C, class O>
StringT<C, O>::StringT(const RCPtr<LIBuffer>& bytes)
  requires(sizeof(C) == 1)
{
  if (!bytes) {
    m_buffer = EmptyBuffer();
    return;
  }
  const std::uint32_t size = bytes->GetSize();
  const auto* data = static_cast<const char*>(bytes->GetData());
  const std::uint32_t length = data == nullptr ? 0 : static_cast<std::uint32_t>(NLength(data, size));
  if (bytes->IsShareable() && size == length + 1) {
    m_buffer = bytes;  // already exactly the text and its NUL
  } else {
    m_buffer = bytes->CreateRangeCopy(length + 1, 0);  // zero-filled: the NUL is there
  }
}

template <class C, class O>
StringT<C, O>& StringT<C, O>::operator=(const StringT& other) {
  if (IsLocked() || other.IsLocked()) {
    // A locked side never shares: the characters are copied (in place when
    // this string is locked, else into a new buffer of exactly the text).
    if (this != &other) Assign(other.GetData(), other.GetLength());
  } else {
    m_buffer = other.m_buffer;
  }
  return *this;
}

template <class C, class O>
StringT<C, O>& StringT<C, O>::operator=(StringT&& other) noexcept {
  if (this == &other) return *this;
  if (IsLocked()) {
    Assign(other.GetData(), other.GetLength());
  } else {
    m_buffer = std::move(other.m_buffer);
    other.m_buffer = EmptyBuffer();
  }
  return *this;
}

template <class C, class O>
StringT<C, O>& StringT<C, O>::Assign(const C* text, std::int32_t maxLength) {
  if (text == nullptr || text[0] == 0 || maxLength == 0) {
    Clear();
    return *this;
  }
  const size_t n = NLength(text, Bound(maxLength));
  if (IsLocked()) {
    // The text may lie inside this very buffer: find its offset before a
    // reallocation can move it.
    const C* const old = GetData();
    const bool inside = text >= old && text < old + Capacity();
    const size_t offset = inside ? static_cast<size_t>(text - old) : 0;
    GrowLocked(static_cast<std::uint32_t>(n + 1));
    C* data = MutableData();
    std::char_traits<C>::move(data, inside ? data + offset : text, n);
    data[n] = 0;
  } else {
    RCPtr<LIBuffer> buffer = NewBuffer(static_cast<std::uint32_t>(n + 1));
    C* data = static_cast<C*>(buffer->GetData());
    std::char_traits<C>::copy(data, text, n);
    data[n] = 0;
    m_buffer = std::move(buffer);
  }
  return *this;
}

template <class C, class O>
void StringT<C, O>::Clear() {
  if (IsLocked()) {
    MutableData()[0] = 0;
  } else if (m_buffer.Get() != EmptyBuffer().Get()) {
    m_buffer = EmptyBuffer();
  }
}

template <class C, class O>
void StringT<C, O>::SetUTF8(const char* run, std::int32_t length)
  requires(sizeof(C) == 2)
{
  if constexpr (kWide) {
    if (run == nullptr || run[0] == 0 || length == 0) {
      Clear();
      return;
    }
    const size_t bytes = NLength(run, Bound(length));
    RCPtr<LIBuffer> buffer = NewBuffer(static_cast<std::uint32_t>(bytes + 1));
    char16_t* const begin = static_cast<char16_t*>(buffer->GetData());
    const char* src = run;
    char16_t* dst = begin;
    ConvertUTF8toUTF16(&src, run + bytes, &dst, begin + bytes, UTFMode::Lenient);
    *dst = 0;
    const auto units = static_cast<std::uint32_t>(dst - begin);
    if (IsLocked()) {
      Assign(begin, static_cast<std::int32_t>(units));
      if (units == 0) Clear();
    } else if (units == 0) {
      Clear();
    } else {
      buffer->Reallocate((units + 1) * kUnit);
      m_buffer = std::move(buffer);
    }
  }
}

// ---------------------------------------------------------------------------
// Access and comparison

template <class C, class O>
std::int32_t StringT<C, O>::GetLength() const {
  const std::uint32_t units = m_buffer->GetSize() / kUnit;
  if (IsLocked()) return static_cast<std::int32_t>(NLength(GetData(), units));
  return units == 0 ? 0 : static_cast<std::int32_t>(units - 1);
}

template <class C, class O>
bool StringT<C, O>::operator==(const C* text) const {
  if (text == nullptr || text[0] == 0) return IsEmpty();
  // Unit by unit, so that a shorter text is never read past its NUL.
  const std::basic_string_view<C> mine = View();
  size_t i = 0;
  for (; i < mine.size(); ++i) {
    if (text[i] != mine[i]) return false;
  }
  return text[i] == 0;
}

template <class C, class O>
bool StringT<C, O>::operator==(const StringT& other) const {
  if (m_buffer.Get() == other.m_buffer.Get()) return true;
  return View() == other.View();
}

template <class C, class O>
bool StringT<C, O>::operator<(const StringT& other) const {
  if (m_buffer.Get() == other.m_buffer.Get()) return false;
  // char_traits<char16_t> compares unsigned units; char_traits<char> compares
  // as unsigned char.
  return View() < other.View();
}

template <class C, class O>
std::int32_t StringT<C, O>::Find(const StringT& s) const {
  const size_t at = View().find(s.View());
  return at == std::basic_string_view<C>::npos ? -1 : static_cast<std::int32_t>(at);
}

template <class C, class O>
std::int32_t StringT<C, O>::ToInt() const {
  const std::string digits = NumberPrefix(GetData(), static_cast<size_t>(GetLength()));
  const char* p = digits.c_str();
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  std::int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > std::int64_t{INT32_MAX} + 1) break;
  }
  if (negative) value = -value;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

template <class C, class O>
double StringT<C, O>::ToDouble() const {
  const std::string prefix = NumberPrefix(GetData(), static_cast<size_t>(GetLength()));
  return strtod_l(prefix.c_str(), nullptr, CLocale());
}

// ---------------------------------------------------------------------------
// Building

template <class C, class O>
StringT<C, O>& StringT<C, O>::Append(const StringT& s) {
  if (&s == this) {
    const StringT copy(s);
    return Append(copy);
  }
  const auto extra = static_cast<std::uint32_t>(s.GetLength());
  if (extra == 0) return *this;
  const auto length = static_cast<std::uint32_t>(GetLength());
  const std::uint32_t total = length + extra + 1;
  if (IsLocked()) {
    // Grows only: the pointer that Lock returned stays valid while the text fits.
    GrowLocked(total);
    C* data = MutableData();
    std::char_traits<C>::copy(data + length, s.GetData(), extra);
    data[length + extra] = 0;
    return *this;
  }
  // The same result as Lock(total), copy, Unlock, without scanning the
  // locked text for its end: a buffer held only by this string grows in
  // place, a shared one is copied.
  if (m_buffer->GetRefCount() == 1) {
    m_buffer->Reallocate(total * kUnit);
  } else {
    RCPtr<LIBuffer> buffer = NewBuffer(total);
    std::char_traits<C>::copy(static_cast<C*>(buffer->GetData()), GetData(), length);
    m_buffer = std::move(buffer);
  }
  C* data = MutableData();
  std::char_traits<C>::copy(data + length, s.GetData(), extra);
  data[length + extra] = 0;
  return *this;
}

template <class C, class O>
StringT<C, O>& StringT<C, O>::Append(C c) {
  Insert(GetLength(), &c, 1);
  return *this;
}

template <class C, class O>
StringT<C, O> StringT<C, O>::operator+(const StringT& s) const {
  StringT result(*this);
  result.Append(s);
  return result;
}

template <class C, class O>
PXRESULT StringT<C, O>::Insert(std::int32_t pos, const StringT& s) {
  const std::int32_t length = GetLength();
  if (pos < 0 || pos > length) return E_INVALIDARG;
  if (pos == length) {
    Append(s);
  } else if (pos == 0) {
    *this = s + *this;
  } else {
    StringT result = Left(pos);
    result.Append(s);
    result.Append(Mid(pos));
    *this = result;
  }
  return S_OK;
}

template <class C, class O>
PXRESULT StringT<C, O>::Insert(std::int32_t pos, const C* s, std::int32_t count) {
  if (pos < 0 || pos > GetLength() || count < 0) return E_INVALIDARG;
  if (s == nullptr) return S_OK;
  const size_t n = NLength(s, count < kWholeText ? static_cast<size_t>(count) : SIZE_MAX);
  if (n == 0) return S_OK;
  return Insert(pos, StringT(s, static_cast<std::int32_t>(n)));
}

template <class C, class O>
PXRESULT StringT<C, O>::Insert(std::int32_t pos, const O* s) {
  if (pos < 0 || pos > GetLength()) return E_INVALIDARG;
  return Insert(pos, StringT(s));
}

template <class C, class O>
StringT<C, O> StringT<C, O>::Mid(std::int32_t start, std::uint32_t count) const {
  const std::int32_t length = GetLength();
  if (start < 0) {
    start += length;
    if (start < 0) {
      // The window starts before the text: it keeps only what overlaps it.
      const auto before = static_cast<std::uint32_t>(-static_cast<std::int64_t>(start));
      if (before >= count) return StringT();
      count -= before;
      start = 0;
    }
  }
  if (start < length && count != 0) {
    if (static_cast<std::uint64_t>(start) + count > static_cast<std::uint64_t>(length)) {
      count = static_cast<std::uint32_t>(length - start);
    }
    StringT result;
    result.Assign(GetData() + start, static_cast<std::int32_t>(count));
    return result;
  }
  return StringT();
}

template <class C, class O>
void StringT<C, O>::ReplaceChars(const C* set, C replacement) {
  if (replacement == 0 || set == nullptr || set[0] == 0) return;
  const std::basic_string_view<C> chars(set);
  const std::basic_string_view<C> text = View();
  if (text.find_first_of(chars) == std::basic_string_view<C>::npos) return;
  std::basic_string<C> copy(text);
  for (C& c : copy) {
    if (chars.find(c) != std::basic_string_view<C>::npos) c = replacement;
  }
  Assign(copy.c_str(), static_cast<std::int32_t>(copy.size()));
}

template <class C, class O>
StringT<C, O> StringT<C, O>::ToLower() const {
  std::basic_string<C> copy(View());
  for (C& c : copy) c = AsciiLower(c);
  return StringT(copy.c_str(), static_cast<std::int32_t>(copy.size()));
}

template <class C, class O>
StringT<C, O> StringT<C, O>::ToUpper() const {
  std::basic_string<C> copy(View());
  for (C& c : copy) c = AsciiUpper(c);
  return StringT(copy.c_str(), static_cast<std::int32_t>(copy.size()));
}

template <class C, class O>
StringT<C, O> StringT<C, O>::TrimLeft(const C* set) const {
  const size_t first = View().find_first_not_of(View(set));
  if (first == 0 || first == std::basic_string_view<C>::npos) return *this;
  return Mid(static_cast<std::int32_t>(first));
}

template <class C, class O>
StringT<C, O> StringT<C, O>::TrimRight(const C* set) const {
  const size_t last = View().find_last_not_of(View(set));
  if (last == std::basic_string_view<C>::npos) return StringT();
  if (last + 1 == static_cast<size_t>(GetLength())) return *this;
  return Left(static_cast<std::int32_t>(last + 1));
}

template <class C, class O>
StringT<C, O> StringT<C, O>::Trim(const C* set) const {
  return TrimLeft(set).TrimRight(set);
}

// ---------------------------------------------------------------------------
// Locking

template <class C, class O>
C* StringT<C, O>::Lock(std::int32_t n) {
  if (IsLocked() || n < 0) return nullptr;
  if (n == 0) n = GetLength() + 1;
  const auto units = static_cast<std::uint32_t>(n);
  if (m_buffer->GetRefCount() > 1) {
    RCPtr<LIBuffer> copy = m_buffer->CreateRangeCopy(units * kUnit, 0);
    if (!copy) {
      ThrowError<std::runtime_error>(
          {kWide ? "PX::StringT<wchar_t,char>::Lock" : "PX::StringT<char,wchar_t>::Lock", kStringSource, kLockLine});
    }
    m_buffer = std::move(copy);
  }
  m_buffer->SetUnshareable(true);
  m_buffer->Reallocate(units * kUnit);
  C* data = MutableData();
  data[units - 1] = 0;
  return data;
}

template <class C, class O>
PXRESULT StringT<C, O>::Unlock() {
  if (!IsLocked()) return S_FALSE;
  const auto length = static_cast<std::uint32_t>(GetLength());
  if (length > 0) {
    m_buffer->SetUnshareable(false);
    m_buffer->Reallocate((length + 1) * kUnit);
    // The writer may have filled the whole capacity, NUL included; a shared
    // text always ends in one.
    MutableData()[length] = 0;
  } else {
    m_buffer = EmptyBuffer();
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// Conversion and formatting (wide)

template <class C, class O>
StringT<O, C> StringT<C, O>::ToUTF8() const
  requires(sizeof(C) == 2)
{
  if constexpr (kWide) {
    // A locked text is read through a shared copy, which ends in its NUL.
    if (IsLocked()) return Other(*this);
    Other result;
    if (!IsEmpty()) EncodeTerminatedUTF8(result.m_buffer, GetData(), static_cast<std::uint64_t>(GetLength()));
    return result;
  } else {
    return {};
  }
}

template <class C, class O>
StringT<C, O> StringT<C, O>::Format(const C* format, ...)
  requires(sizeof(C) == 2)
{
  if constexpr (kWide) {
    char16_t out[kFormatCapacity];
    va_list args;
    va_start(args, format);
    const size_t n = FormatWideV(out, kFormatCapacity, format, args);
    va_end(args);
    StringT result;
    result.Assign(out, static_cast<std::int32_t>(n));
    return result;
  } else {
    return {};
  }
}

namespace {

// Zeros in front up to decimals digits, then a point before the last decimals.
WString PlaceDecimalPoint(WString digits, bool negative, std::int32_t decimals) {
  if (decimals > 0) {
    while (digits.GetLength() < decimals) digits.Insert(0, u"0");
    digits.Insert(digits.GetLength() - decimals, u".");
  }
  if (negative) digits.Insert(0, u"-");
  return digits;
}

}  // namespace

template <class C, class O>
StringT<C, O> StringT<C, O>::IntToString(std::int32_t value, std::int32_t decimals)
  requires(sizeof(C) == 2)
{
  if constexpr (kWide) {
    if (decimals <= 0) return Format(u"%d", value);
    // The sign stays in front of the digits and the point.
    const auto magnitude = static_cast<std::uint32_t>(value < 0 ? -static_cast<std::int64_t>(value) : value);
    return PlaceDecimalPoint(Format(u"%u", magnitude), value < 0, decimals);
  } else {
    return {};
  }
}

template <class C, class O>
StringT<C, O> StringT<C, O>::UIntToString(std::uint32_t value, std::int32_t decimals)
  requires(sizeof(C) == 2)
{
  if constexpr (kWide) {
    return PlaceDecimalPoint(Format(u"%u", value), false, decimals);
  } else {
    return {};
  }
}

template <class C, class O>
StringT<C, O> StringT<C, O>::DoubleToString(double value, std::int32_t decimals)
  requires(sizeof(C) == 2)
{
  if constexpr (kWide) {
    if (decimals < 0) return Format(u"%lf", value);
    const StringT format = Format(u"%%.%dlf", decimals);
    return Format(format.GetData(), value);
  } else {
    return {};
  }
}

// The wide-only members keep their bodies under "if constexpr (kWide)":
// clang instantiates constrained members in the narrow instantiation too.
template class StringT<char16_t, char>;
template class StringT<char, char16_t>;

}  // namespace PX
