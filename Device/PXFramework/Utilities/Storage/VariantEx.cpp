/*
 * Keeps a Variant's owned payload in one reference-counted buffer and reads booleans and numbers
 * out of string values. When the base class needs storage, it calls the virtual AllocateData and
 * FreeData, which set and drop m_buffer, so the payload pointer in the base and m_buffer have to
 * change together. The getters look at the type first: a string is turned into text and parsed,
 * other types go to the Variant getter.
 */
#include "Utilities/Storage/VariantEx.h"

#include <cfloat>
#include <cstring>
#include <limits>

namespace PX {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Leading blanks, an optional sign and decimal digits, saturating at the
// 64-bit range; 0 when no number starts the text.
std::int64_t ParseInt64(const char* text, std::size_t length) {
  std::size_t i = 0;
  while (i < length && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::uint64_t magnitude = 0;
  // The negative range reaches one further than the positive one: 2^63 against 2^63 - 1.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  bool saturated = false;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Tests magnitude * 10 + digit > limit without computing it, as the product could wrap. For a
    // positive number and digit 8, (limit - 8) / 10 is 922337203685477579, so a magnitude of
    // 922337203685477580 saturates; with digit 7 the quotient is 922337203685477580 and the same
    // magnitude still fits.
    if (saturated || magnitude > (limit - digit) / 10) {
      saturated = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (saturated) {
    magnitude = limit;
  }
  // 2^63 has no positive int64 form to negate, so the minimum is returned directly.
  if (negative) {
    return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
  }
  return static_cast<std::int64_t>(magnitude);
}

// Casting a double beyond the float range is undefined, so 1e39 becomes infinity here first. NaN
// fails both comparisons and passes through the cast.
float NarrowToFloat(double x) {
  if (x > FLT_MAX) return std::numeric_limits<float>::infinity();
  if (x < -FLT_MAX) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);
}

}  // namespace

// Assign runs in the constructor body, where virtual calls already reach this class's AllocateData
// and m_buffer exists; during the base's construction they would reach the Variant versions.
VariantEx::VariantEx(const VariantEx& other) : Variant(), IStringable() { Assign(other); }

VariantEx::VariantEx(const Variant& other) { Assign(other); }

VariantEx::~VariantEx() {
  // While this part exists the payload goes back to the buffer; the Variant
  // part then finds nothing to free.
  FreePayload();
}

// m_buffer keeps the returned memory alive. A second call replaces it, so a pointer from an
// earlier call must no longer be used.
void* VariantEx::AllocateData(std::uint32_t size) {
  m_buffer = StringBuffer::Create(size, 0, false);
  return m_buffer->GetData();
}

// The argument is not needed, as one buffer is held at a time. Memory that a string still shares
// lives on until that string lets go.
void VariantEx::FreeData(void*) { m_buffer = nullptr; }

std::int32_t VariantEx::SetString(const NString& text) {
  // A locked string's buffer is private to it and need not end in a NUL: its
  // copy holds the text up to its length in a shareable buffer of its own.
  const NString shared(text);
  // shared already holds its reference, so freeing the old payload cannot destroy the new text,
  // even when both are the same buffer.
  FreePayload();
  m_buffer = shared.GetBuffer();
  AdoptPayload(kString, m_buffer->GetData(), m_buffer->GetSize());
  return kString;
}

std::int32_t VariantEx::SetString(const WString& text) { return SetString(text.ToUTF8()); }

NString VariantEx::Text() const {
  std::uint32_t size = 0;
  const auto* data = static_cast<const char*>(GetData(size));
  if (data == nullptr || size == 0) {
    return NString();
  }
  const auto bounded = static_cast<std::int32_t>(size > 0x7FFFFFFEu ? 0x7FFFFFFEu : size);
  return NString(data, bounded);
}

bool VariantEx::GetBool() const {
  if (GetType() != kString) {
    return Variant::GetBool();
  }
  // The whole text has to match: "TRUE" is true, while "1" and "yes" are false.
  return ToString().ToLower() == u"true";
}

std::int32_t VariantEx::GetInt32() const {
  return GetType() == kString ? ToString().ToInt() : Variant::GetInt32();
}

std::int64_t VariantEx::GetInt64() const {
  if (GetType() != kString) {
    return Variant::GetInt64();
  }
  // Uses the 64-bit parser above: " -12abc" skips the blank, notes the sign, reads 12, stops at
  // the letter and gives -12.
  const NString text = Text();
  return ParseInt64(text.GetData(), static_cast<std::size_t>(text.GetLength()));
}

float VariantEx::GetFloat() const {
  return GetType() == kString ? NarrowToFloat(ToString().ToDouble()) : Variant::GetFloat();
}

double VariantEx::GetDouble() const {
  return GetType() == kString ? ToString().ToDouble() : Variant::GetDouble();
}

WString VariantEx::ToString() const {
  std::uint32_t size = 0;
  const void* data = GetData(size);
  switch (GetType()) {
    case kBool:
      // GetBool calls ToString for type 9 only, so the two do not call each other endlessly.
      return WString(GetBool() ? u"true" : u"false");
    case kInt32:
      return WString::Format(u"%I32d", Variant::GetInt32());
    case kInt64:
      return WString::Format(u"%I64d", Variant::GetInt64());
    case kFloat: {
      float value = 0;
      std::memcpy(&value, data, sizeof(value));
      return WString::Format(u"%f", static_cast<double>(value));
    }
    case kDouble: {
      double value = 0;
      std::memcpy(&value, data, sizeof(value));
      return WString::Format(u"%lf", value);
    }
    case kString:
      return WString(Text());
    case kBorrowedElements:
    case kBorrowedBlock:
    case kBytes:
    case kPackedList:
      return WString::Format(u"%I64X", static_cast<unsigned long long>(PayloadBits()));
    default:
      return WString();
  }
}

}  // namespace PX
