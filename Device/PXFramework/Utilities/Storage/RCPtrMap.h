// A map from the identity of one reference-counted object to a reference to
// another (the font index's map from a font to its font file).
//
//   PX::RCPtrMap<LFont, LFontFileInfo, 8> files;
//   files.Add(font, file);                 // true: the font was new
//   const RCPtr<LFontFileInfo>& f = files.Find(font);   // null when absent
//
// Keys are the key objects' addresses at full pointer width; the bucket is
// bits 4 to 11 of the address. The map holds a reference to each key object
// and to each value.
//
// Threads: not synchronised; the owner uses it on one thread.
#pragma once

#include <cstdint>
#include <type_traits>

#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/HashedList.h"
#include "Utilities/Storage/Pair.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

// The text of a smart pointer's object (its own ToString), or an empty string
// for a null pointer.
template <class P>
  requires requires(const P& p) {
    p.Get();
    p.IsNull();
  }
WString ToString(const P& pointer) {
  return pointer.IsNull() ? WString() : pointer->ToString();
}

template <class K, class V, std::uint32_t BITS>
class RCPtrMapPairs {
 public:
  using Pair = LPair<ConstRCPtr<K>, RCPtr<V>, &ToString<ConstRCPtr<K>>>;
  using Item = RCPtr<Pair>;

  static std::uintptr_t GetKey(const Item& pair) { return AddressOf(pair->key.Get()); }
  static std::uintptr_t AddressOf(const K* object) { return reinterpret_cast<std::uintptr_t>(object); }
};

template <class K, class V, std::uint32_t BITS>
class RCPtrMap : public HashedList<typename RCPtrMapPairs<K, V, BITS>::Item, std::uintptr_t,
                                   &RCPtrMapPairs<K, V, BITS>::GetKey, BITS, &GetBits<BITS, 4, std::uintptr_t>> {
  using Pairs = RCPtrMapPairs<K, V, BITS>;
  using List = HashedList<typename Pairs::Item, std::uintptr_t, &Pairs::GetKey, BITS, &GetBits<BITS, 4, std::uintptr_t>>;

 public:
  using Pair = typename Pairs::Pair;

  using List::Add;
  using List::Find;
  using List::Remove;

  // The stored pair of key, or a shared null pair pointer.
  virtual const RCPtr<Pair>& FindPair(const ConstRCPtr<K>& key) {
    RCPtr<Pair>* found = List::Find(Pairs::AddressOf(key.Get()), nullptr);
    return found != nullptr ? *found : NullPair();
  }

  // Removes the entry of key; true when there was one.
  virtual bool Remove(const ConstRCPtr<K>& key) { return List::Remove(Pairs::AddressOf(key.Get())); }

  // The value stored for key, or a shared null pointer.
  virtual const RCPtr<V>& Find(const ConstRCPtr<K>& key) {
    const ConstRCPtr<K> held(key);  // keeps the key alive through the lookup
    const RCPtr<Pair>& pair = FindPair(held);
    return pair ? pair->value : NullValue();
  }

  // Stores value for key, replacing the pair of a key already present; true
  // when the key was new.
  virtual bool Add(const ConstRCPtr<K>& key, const RCPtr<V>& value) { return List::Add(Pair::Create(key, value)); }

 private:
  static const RCPtr<Pair>& NullPair() {
    static const RCPtr<Pair> null;
    return null;
  }
  static const RCPtr<V>& NullValue() {
    static const RCPtr<V> null;
    return null;
  }
};

}  // namespace PX
