// A Variant whose payload lives in a reference-counted buffer and whose
// getters read numbers out of text: the form in which registry values and
// string parameters arrive.
//
//   PX::VariantEx value;
//   value.SetString(PX::WString(u"42"));
//   value.GetInt32();                      // 42 (a plain Variant gives 2, the length)
//   value.ToString();                      // u"42"
//
// A string set from a narrow StringT shares that string's buffer instead of
// copying it.
//
// Threads: not synchronised, like Variant.
#pragma once

#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/Buffer.h"
#include "Utilities/Storage/StringT.h"
#include "Utilities/Storage/Variant.h"

namespace PX {

class VariantEx : public Variant, public IStringable {
 public:
  VariantEx() = default;
  VariantEx(const VariantEx& other);
  explicit VariantEx(const Variant& other);
  VariantEx& operator=(const VariantEx& other) {
    Assign(other);
    return *this;
  }
  VariantEx& operator=(const Variant& other) {
    Assign(other);
    return *this;
  }

  // Frees the payload buffer.
  ~VariantEx() override;

  // Type 9: "True" in any case is true, any other text false.
  bool GetBool() const override;
  // Type 9: the decimal number that starts the text (0 when none), saturated.
  std::int32_t GetInt32() const override;
  std::int64_t GetInt64() const override;
  // Type 9: the floating number that starts the text, 0 when none.
  float GetFloat() const override;
  double GetDouble() const override;

  // A new reference-counted buffer of size bytes, held in place of the
  // previous one.
  void* AllocateData(std::uint32_t size) override;
  // Releases the held buffer.
  void FreeData(void* data) override;

  using Variant::SetString;
  // Holds the string's own buffer (no copy): type 9, size = UTF-8 length + 1.
  std::int32_t SetString(const NString& text);
  // The text in UTF-8, then as above.
  std::int32_t SetString(const WString& text);

  // "true"/"false", "%I32d", "%I64d", "%f", "%lf", the text of a string, the
  // data address in hexadecimal for blocks and lists; empty for an empty value.
  WString ToString() const override;

 private:
  // The text of a type-9 value, up to its first NUL or the end of its payload.
  NString Text() const;

  RCPtr<LIBuffer> m_buffer;
};

}  // namespace PX
