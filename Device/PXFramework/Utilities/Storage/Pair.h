// Pairs: the plain value pair Pair, and LPair, a reference-counted key/value
// pair that the hashed lists hold their entries in and that serves on its own
// as a payload (a parameter descriptor with its value).
//
//   PX::Pair<WString, WString> attribute{u"name", u"thumb"};
//   auto entry = PX::LPair<int, double, &IdToString>::Create(4, 44100.0);
//   entry->ToString();            // IdToString(4)
//
// An LPair cannot be unshared (CreateCopy throws): once shared, its holders
// see one key and one value.
#pragma once

#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

template <class A, class B>
struct Pair {
  A first;
  B second;

  bool operator==(const Pair& other) const { return first == other.first && second == other.second; }
};

template <class KEY, class VALUE, WString (*KeyToString)(const KEY&)>
class LPair : public virtual LRefCountedObject {
 public:
  LPair(const KEY& key, const VALUE& value) : key(key), value(value) {}

  // A new pair holding copies of key and value (smart pointers among them
  // take their own references).
  static RCPtr<LPair> Create(const KEY& key, const VALUE& value) { return RCPtr<LPair>(new LPair(key, value)); }

  // The key's text.
  WString ToString() const override { return KeyToString(key); }

  KEY key;
  // Destroyed before the key.
  VALUE value;
};

}  // namespace PX
