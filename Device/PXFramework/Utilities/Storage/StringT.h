// The framework's string: a handle on a shared, reference-counted character
// buffer.
//
// Two forms exist. The wide string, StringT<char16_t, char> (WString), holds
// UTF-16 text: every name, label, path and message of the control panel. The
// narrow string, StringT<char, char16_t> (NString), holds UTF-8: the text that
// leaves the program for byte-oriented interfaces. The second argument names
// the other form; constructing one form from the other converts (leniently,
// see UTFConversion.h).
//
// Sharing. Copies share one buffer; nothing ever writes into a shared buffer.
// Every building operation (Append, Insert, Mid, ReplaceChars ...) makes a new
// buffer, and all empty strings share one process-wide empty buffer per form.
// In this shared state the buffer holds exactly the text and its NUL.
//
// Locking. Lock(n) gives this one string in-place write access to a private
// buffer of n characters (copying a shared one first); the buffer is marked
// unshareable, so copying the string or assigning it elsewhere copies the
// characters instead of sharing them. While locked the length is the position
// of the first NUL, and Assign, Clear, Append and SetUTF8 write in place;
// Append reallocates (and so moves the locked block) only when the text no
// longer fits the capacity. Unlock trims the buffer to the text and shares it
// again.
//
//   PX::WString name(u"Out ");
//   name.Append(PX::WString::IntToString(3, 0));        // "Out 3"
//   char16_t* p = name.Lock(64);                        // in-place, 64 units
//   p[0] = u'I'; p[1] = u'n'; p[2] = 0;
//   name.Unlock();                                      // "In", shared again
//
// Lengths, positions and comparisons are in code units (UTF-16 units for the
// wide form, bytes for the narrow form); the order is by unsigned code unit.
//
// Threads: a string is not synchronised; one string object is used by one
// thread at a time. Strings that share a buffer may be copied and destroyed
// on different threads (the count is atomic).
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "ObjectBase/Exception.h"
#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/Buffer.h"

namespace PX {

// Passed as a maximum length to mean the whole text.
inline constexpr std::int32_t kWholeText = 0x7FFFFFFE;

// Storage of every string's characters: bytes, keeping up to 128 spare.
using StringBuffer = LBufferT<1, 128>;

// Wide text (UTF-16 units, length may be -1 for "up to and including the
// NUL") to a new narrow buffer holding UTF-8 and its NUL. A null or empty text
// gives the shared empty narrow buffer. Returns 0, or E_FAIL when the text
// holds a sequence that does not convert; what came before it is kept.
PXRESULT ConvertToUTF8(RCPtr<LIBuffer>& out, const char16_t* text, std::int32_t length);
// The same for a text of `units` units whose NUL follows them (text[units]
// is 0), which the conversion does not look for.
PXRESULT EncodeTerminatedUTF8(RCPtr<LIBuffer>& out, const char16_t* text, std::uint64_t units);

// UTF-8 text (bytes, length -1 as above) to a new wide buffer, the same way.
// Malformed UTF-8 stops the conversion: the text before it is kept, E_FAIL.
PXRESULT ConvertFromUTF8(RCPtr<LIBuffer>& out, const char* text, std::int32_t length);

template <class C, class O>
class StringT {
  static_assert(sizeof(C) == 1 || sizeof(C) == 2, "narrow (UTF-8) or wide (UTF-16) code units");

 public:
  using Char = C;
  using Other = StringT<O, C>;
  static constexpr bool kWide = sizeof(C) == 2;

  // The empty string (the shared empty buffer).
  StringT();
  StringT(const StringT& other);
  StringT(StringT&& other) noexcept;
  // Text up to its NUL; null is the empty string.
  StringT(const C* text);
  // At most count units of text, fewer when a NUL comes first.
  StringT(const C* text, std::int32_t count);
  // One character; 0 gives an empty string.
  explicit StringT(C c);
  // The other form's text, converted.
  explicit StringT(const Other& other);
  explicit StringT(const O* text);
  // Narrow only: the text in a byte buffer, up to its first NUL or its end.
  // The buffer is held when it already ends right after the text; otherwise
  // a private copy is taken, so the caller's buffer is never changed.
  explicit StringT(const RCPtr<LIBuffer>& bytes)
    requires(sizeof(C) == 1);

  virtual ~StringT() = default;

  StringT& operator=(const StringT& other);
  StringT& operator=(StringT&& other) noexcept;
  StringT& operator=(const C* text) { return Assign(text, kWholeText); }

  // At most maxLength units of text (a negative maxLength: all of it). A
  // locked string receives them in place, growing its buffer when it is too
  // small; otherwise the string gets a new buffer.
  StringT& Assign(const C* text, std::int32_t maxLength);
  // Locked: the text becomes empty, capacity kept. Otherwise the shared empty buffer.
  void Clear();
  // Wide only: the first length bytes of a UTF-8 run (fewer when a NUL comes
  // first; kWholeText or a negative length: up to its NUL), decoded leniently.
  void SetUTF8(const char* run, std::int32_t length)
    requires(sizeof(C) == 2);

  std::int32_t GetLength() const;
  bool IsEmpty() const { return GetData()[0] == 0; }
  // The characters and their NUL (a locked text that fills its whole buffer
  // has none: read it up to GetLength); writable only through Lock.
  const C* GetData() const { return static_cast<const C*>(m_buffer->GetData()); }
  bool IsLocked() const { return !m_buffer->IsShareable(); }

  // Null or empty text equals exactly the empty strings.
  bool operator==(const C* text) const;
  bool operator==(const StringT& other) const;
  bool operator!=(const C* text) const { return !(*this == text); }
  bool operator!=(const StringT& other) const { return !(*this == other); }
  // By unsigned code unit; a proper prefix is less.
  bool operator<(const StringT& other) const;

  // Index of the first occurrence of s (0 for an empty s), -1 when absent.
  std::int32_t Find(const StringT& s) const;
  // Leading blanks, an optional sign and decimal digits; 0 when no number
  // starts the text; saturates at the 32-bit range.
  std::int32_t ToInt() const;
  // A decimal or hexadecimal floating-point number as the C library reads it
  // in the "C" locale; 0 when no number starts the text.
  double ToDouble() const;

  StringT& Append(const StringT& s);
  StringT& Append(C c);
  // Wide only: a narrow character, taken as one byte of UTF-8; a byte of 0x80
  // or more is no character on its own and appends nothing.
  template <class N>
    requires(sizeof(C) == 2 && std::is_same_v<N, char>)
  StringT& Append(N c) {
    const char text[2] = {c, 0};
    Insert(GetLength(), text);
    return *this;
  }
  StringT operator+(const StringT& s) const;

  // E_INVALIDARG (string unchanged) unless 0 <= pos <= length; else 0.
  PXRESULT Insert(std::int32_t pos, const StringT& s);
  // At most count units of s (fewer when a NUL comes first).
  PXRESULT Insert(std::int32_t pos, const C* s, std::int32_t count = kWholeText);
  // The other form's text, converted.
  PXRESULT Insert(std::int32_t pos, const O* s);

  // count units from start; a negative start counts from the end, and a
  // window reaching before the text is clipped to its start.
  StringT Mid(std::int32_t start, std::uint32_t count) const;
  StringT Mid(std::int32_t start) const { return Mid(start, static_cast<std::uint32_t>(GetLength() - start)); }
  StringT Left(std::int32_t n) const { return Mid(0, static_cast<std::uint32_t>(n)); }

  // Replaces every character of the set by the replacement (0: nothing).
  void ReplaceChars(const C* set, C replacement);
  // Copies with A-Z / a-z changed (the "C" locale's case mapping).
  StringT ToLower() const;
  StringT ToUpper() const;

  // Copies without the leading and/or trailing characters of the set. A text
  // made only of such characters comes back unchanged from TrimLeft (and so
  // empty from Trim and TrimRight).
  StringT Trim(const C* set = DefaultTrimSet()) const;
  StringT TrimLeft(const C* set = DefaultTrimSet()) const;
  StringT TrimRight(const C* set = DefaultTrimSet()) const;

  // In-place access to a private buffer of n units (0: length + 1), keeping
  // the text (cut to n - 1 units); null when already locked or n < 0. The
  // writer may fill all n units: a locked text without a NUL is n units long.
  C* Lock(std::int32_t n = 0);
  // Back to the shared state, the buffer trimmed to the text. 1 when not locked.
  PXRESULT Unlock();

  // Wide only: the text in UTF-8.
  Other ToUTF8() const
    requires(sizeof(C) == 2);

  // Wide only: printf-style formatting with the platform's directives
  // (WideFormat.h); the result holds at most 16383 units.
  static StringT Format(const C* format, ...)
    requires(sizeof(C) == 2);
  // "%d"; with decimals > 0, zeros in front up to that many digits and a
  // point before the last decimals of them: (12345, 2) "123.45", (5, 2) ".05".
  static StringT IntToString(std::int32_t value, std::int32_t decimals)
    requires(sizeof(C) == 2);
  static StringT UIntToString(std::uint32_t value, std::int32_t decimals)
    requires(sizeof(C) == 2);
  // decimals < 0: "%lf" (six decimals); otherwise that many decimals.
  static StringT DoubleToString(double value, std::int32_t decimals)
    requires(sizeof(C) == 2);

  // The buffer itself, for code that hands it on (read it only).
  const RCPtr<LIBuffer>& GetBuffer() const { return m_buffer; }

 private:
  friend class StringT<O, C>;  // ToUTF8 fills the narrow form's buffer

  static constexpr std::uint32_t kUnit = sizeof(C);
  static const C* DefaultTrimSet();
  static const RCPtr<LIBuffer>& EmptyBuffer();
  static RCPtr<LIBuffer> NewBuffer(std::uint32_t units);
  static std::basic_string_view<C> View(const C* text);

  C* MutableData() const { return static_cast<C*>(m_buffer->GetData()); }
  std::uint32_t Capacity() const { return m_buffer->GetSize() / kUnit; }
  std::basic_string_view<C> View() const { return {GetData(), static_cast<size_t>(GetLength())}; }
  // Makes a locked buffer hold at least units characters, never shrinking it.
  void GrowLocked(std::uint32_t units);

  RCPtr<LIBuffer> m_buffer;
};

using WString = StringT<char16_t, char>;
using NString = StringT<char, char16_t>;

extern template class StringT<char16_t, char>;
extern template class StringT<char, char16_t>;

}  // namespace PX
