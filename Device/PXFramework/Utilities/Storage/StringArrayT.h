// An array of strings with two look-ups: by text and by character address.
//
//   PX::StringArray keys;                       // StringArrayT<char16_t, char>
//   keys.AddItem(PX::WString(u"Device"));
//   keys.Find(PX::WString(u"device"), false);   // 0
//
// The registry key enumeration fills one; the notification id table finds an
// interned name by the address of its characters (FindByPointer).
#pragma once

#include <cstdint>

#include "Utilities/Storage/Array.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

template <class C, class O>
class StringArrayT : public Array<StringT<C, O>> {
 public:
  using String = StringT<C, O>;

  // Index of the first entry that shares text's buffer or equals it (case
  // sensitively, or ignoring the case of A-Z); -1 when none does.
  std::int32_t Find(const String& text, bool caseSensitive) const {
    const std::uint32_t count = this->GetCount();
    for (std::uint32_t i = 0; i < count; ++i) {
      const String& entry = this->GetAt(i);
      if (entry.GetBuffer().Get() == text.GetBuffer().Get()) return static_cast<std::int32_t>(i);
      if (caseSensitive ? entry == text : EqualIgnoringCase(entry, text)) return static_cast<std::int32_t>(i);
    }
    return -1;
  }

  // Index of the last entry whose characters are at p; -1 when none.
  std::int32_t FindByPointer(const C* p) const {
    for (std::uint32_t i = this->GetCount(); i-- > 0;) {
      if (this->GetAt(i).GetData() == p) return static_cast<std::int32_t>(i);
    }
    return -1;
  }

 private:
  static C Fold(C c) { return (c >= C('A') && c <= C('Z')) ? C(c + ('a' - 'A')) : c; }

  static bool EqualIgnoringCase(const String& a, const String& b) {
    const std::int32_t length = a.GetLength();
    if (length != b.GetLength()) return false;
    const C* pa = a.GetData();
    const C* pb = b.GetData();
    for (std::int32_t i = 0; i < length; ++i) {
      if (Fold(pa[i]) != Fold(pb[i])) return false;
    }
    return true;
  }
};

using StringArray = StringArrayT<char16_t, char>;

}  // namespace PX
