// An array of smart pointers to reference-counted objects, seen as
// IArray<ConstRCPtr<T>>.
//
// The storage is one block of slots, one object pointer each, which is the
// whole representation of a smart pointer: GetAt, GetBuffer and the iterator
// positions hand out the slots themselves, used as smart pointers in place.
// The count is the block's used size divided by the slot size; there is no
// separate counter.
//
// Ownership. A slot may be null; every slot the array creates (SetCount
// growth, InsertItems, the constructor) starts null. A non-null slot owns one
// reference. Assigning into a slot takes the new reference before it releases
// the old one, so code that runs during that release sees a consistent array.
// RemoveItem and RemoveLastItem move the reference into the caller's smart
// pointer without any count change; RemoveItems, SetCount shrinking,
// RemoveAll, Assign and the destructor release the dropped elements one at a
// time, in ascending order of their indices.
//
//   PX::ConstRCPtrArray<LFont, 1, 0> fonts;
//   fonts.AddItem(ConstRCPtr<LFont>(font));    // 0: the index
//   ConstRCPtr<LFont> out;
//   fonts.RemoveItem(0, out);                  // 0: the new count; out holds the reference
//
// Capacity. Storage comes in whole multiples of INITIAL slots. A resize
// reallocates when the count outgrows the block or when more than GROW slots
// would be spare; the new block is the count rounded up to INITIAL slots.
// <1, 0> keeps small lists exact (no storage at all while empty); <256, 256>
// grows the rings of the queues in 256-slot steps.
//
// Failures. RemoveItem with an index at or past the count throws an
// "Out of Range" error; indices of insertions and swaps past the count give
// E_INVALIDARG; running out of memory throws Exception<std::bad_alloc>.
//
// Removing k elements costs k single removals, each moving the tail: fine for
// the framework's short lists, quadratic for long ones.
//
// Threads: not synchronised; the owner serialises all access. The objects
// themselves may be shared with other threads (their counts are atomic).
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "ObjectBase/Exception.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/TypeName.h"
#include "Utilities/Storage/Array.h"
#include "Utilities/Storage/Buffer.h"

namespace PX {

namespace detail {

// "PX::<array><class X,1,0>::RemoveItem".
template <class T, std::uint32_t INITIAL, std::uint32_t GROW>
std::string RemoveItemFunctionName(const char* array) {
  std::string name = "PX::";
  name += array;
  name += '<';
  name += TypeName<T>::Get();
  name += ',' + std::to_string(INITIAL) + ',' + std::to_string(GROW) + ">::RemoveItem";
  return name;
}

// Where each view of the array reports a bad RemoveItem index.
struct RemoveItemSite {
  const char* array;
  const char* source;
  int line;
};
inline constexpr RemoveItemSite kConstRemoveItemSite{"ConstRCPtrArray", "utilities\\Storage/ConstRCPtrArray", 216};
inline constexpr RemoveItemSite kRemoveItemSite{"RCPtrArray", "utilities\\Storage/RCPtrArray", 175};

}  // namespace detail

template <class T, std::uint32_t INITIAL, std::uint32_t GROW>
class ConstRCPtrArray : public IArray<ConstRCPtr<T>>,
                        public BufferT<INITIAL * sizeof(T*), GROW * sizeof(T*), 8, T**, &GetSystemAllocator> {
  static_assert(INITIAL > 0, "storage comes in multiples of at least one slot");
  static_assert(sizeof(RCPtr<T>) == sizeof(T*) && sizeof(ConstRCPtr<T>) == sizeof(T*),
                "a slot is exactly one object pointer");

 protected:
  using Storage = BufferT<INITIAL * sizeof(T*), GROW * sizeof(T*), 8, T**, &GetSystemAllocator>;
  static constexpr std::uint32_t kSlot = sizeof(T*);
  // Counts whose size in bytes still fits the storage's 32-bit size.
  static constexpr std::uint32_t kMaxSlots = 0xFFFFFFFFu / kSlot;

 public:
  using Item = ConstRCPtr<T>;

  // count null slots. When capacity exceeds count, a block of exactly
  // capacity slots is allocated first and kept as long as the capacity rule
  // allows (with <1, 0> it is handed back at once).
  explicit ConstRCPtrArray(std::uint32_t count = 0, std::uint32_t capacity = 0)
      : Storage(SlotBytes(count), SlotBytes(capacity), false) {
    ConstructNull(0, count);
  }

  ConstRCPtrArray(const ConstRCPtrArray&) = delete;
  ConstRCPtrArray& operator=(const ConstRCPtrArray&) = delete;

  // Releases every element in ascending index order, then frees the block.
  ~ConstRCPtrArray() override { ConstRCPtrArray::SetCount(0); }

  std::uint32_t GetCount() const override { return Storage::GetSize() / kSlot; }

  using IArray<Item>::GetBuffer;
  Item* GetBuffer() override { return Slots(); }

  // Not checked: callers keep index below the count.
  Item& GetAt(std::uint32_t index) override { return Slots()[index]; }
  const Item& GetAt(std::uint32_t index) const override { return Slots()[index]; }

  PXRESULT SetCount(std::uint32_t n) override {
    const std::uint32_t count = GetCount();
    if (n < count) {
      return RemoveItems(n, count - n);
    }
    if (n == count) {
      return static_cast<PXRESULT>(n);
    }
    if (n > this->GetMaxCount() || n > kMaxSlots) {
      return E_FAIL;
    }
    Storage::Reallocate(SlotBytes(n));
    ConstructNull(count, n - count);
    return static_cast<PXRESULT>(n);
  }

  // n null slots at index; the new count. n = 0 gives the count whatever the
  // index; an index past the count gives E_INVALIDARG.
  PXRESULT InsertItems(std::uint32_t index, std::uint32_t n) override {
    const std::uint32_t count = GetCount();
    if (n == 0) {
      return static_cast<PXRESULT>(count);
    }
    if (index > count) {
      return E_INVALIDARG;
    }
    const std::uint64_t total = std::uint64_t{count} + n;
    if (total > this->GetMaxCount() || total > kMaxSlots) {
      return E_FAIL;
    }
    if (index == count) {
      return SetCount(static_cast<std::uint32_t>(total));
    }
    Storage::Reallocate(SlotBytes(static_cast<std::uint32_t>(total)));
    RCPtr<T>* slots = RawSlots();
    std::memmove(static_cast<void*>(slots + index + n), static_cast<const void*>(slots + index),
                 std::size_t{count - index} * kSlot);
    ConstructNull(index, n);
    return static_cast<PXRESULT>(total);
  }

  // n single removals at index, each releasing the element that the previous
  // one took out; the last element goes after the new count has been read.
  // When fewer than n elements follow index, every element from index on is
  // removed and then the "Out of Range" error of RemoveItem is thrown.
  PXRESULT RemoveItems(std::uint32_t index, std::uint32_t n) override {
    Item removed;
    for (std::uint32_t i = 0; i < n; ++i) {
      RemoveItem(index, removed);
    }
    const std::uint32_t count = GetCount();
    removed = nullptr;
    return static_cast<PXRESULT>(count);
  }

  // Opens a slot at index and stores item in it; the index, or the error of
  // InsertItems (the item is then not referenced).
  PXRESULT InsertItem(std::uint32_t index, const Item& item) override { return InsertOne(index, item.Get()); }

  // Moves the element at index into out (which first releases what it held)
  // and closes the gap; the new count. An index at or past the count throws
  // "Out of Range" and leaves out untouched.
  PXRESULT RemoveItem(std::uint32_t index, Item& out) override {
    return RemoveOne(index, out, detail::kConstRemoveItemSite);
  }

  PXRESULT AppendItems(const IIterable<Item>& source) override { return AppendFrom(source); }

  // The last element into out; the new count, or E_FAIL (out null) when empty.
  PXRESULT RemoveLastItem(Item& out) override { return TakeLast(out); }

  PXRESULT Assign(const IIterable<Item>& source) override { return AssignFrom(source); }

  // Exchanges the two stored pointers (no count changes); 0, or E_INVALIDARG
  // when either index is at or past the count.
  PXRESULT SwapItems(std::uint32_t a, std::uint32_t b) override {
    const std::uint32_t count = GetCount();
    if (a >= count || b >= count) {
      return E_INVALIDARG;
    }
    T** slots = Storage::GetTypedData();
    std::swap(slots[a], slots[b]);
    return S_OK;
  }

  // Index of the first slot that holds object (null finds the first null
  // slot), or -1.
  std::int32_t FindByPointer(const T* object) const {
    T* const* slots = Storage::GetTypedData();
    const std::uint32_t count = GetCount();
    for (std::uint32_t i = 0; i < count; ++i) {
      if (slots[i] == object) {
        return static_cast<std::int32_t>(i);
      }
    }
    return -1;
  }

 protected:
  static std::uint32_t SlotBytes(std::uint32_t slots) {
    if (slots > kMaxSlots) {
      throw Exception<std::bad_alloc>();
    }
    return slots * kSlot;
  }

  // The slots hold RCPtr<T> objects; both interfaces view them in place.
  RCPtr<T>* RawSlots() const {
    return std::launder(reinterpret_cast<RCPtr<T>*>(Storage::GetTypedData()));
  }
  Item* Slots() const { return RawSlots(); }

  void ConstructNull(std::uint32_t from, std::uint32_t n) {
    RCPtr<T>* slots = RawSlots();
    for (std::uint32_t i = 0; i < n; ++i) {
      new (static_cast<void*>(slots + from + i)) RCPtr<T>();
    }
  }

  PXRESULT InsertOne(std::uint32_t index, const T* object) {
    if (index > GetCount()) {
      return E_INVALIDARG;
    }
    // Held before the slots move: item may be one of them.
    const ConstRCPtr<T> copy(object);
    const PXRESULT r = InsertItems(index, 1);
    if (r < 0) {
      return r;
    }
    static_cast<Item&>(RawSlots()[index]) = copy;
    return static_cast<PXRESULT>(index);
  }

  template <class P>
  PXRESULT RemoveOne(std::uint32_t index, P& out, const detail::RemoveItemSite& site) {
    if (index >= GetCount()) {
      ThrowOutOfRange(site);
    }
    out = nullptr;
    // Releasing out's object may have run code that shrank this array.
    const std::uint32_t count = GetCount();
    if (index >= count) {
      ThrowOutOfRange(site);
    }
    RCPtr<T>* slots = RawSlots();
    std::swap(static_cast<ConstRCPtr<T>&>(out), static_cast<ConstRCPtr<T>&>(slots[index]));
    if (count - index - 1 != 0) {
      std::memmove(static_cast<void*>(slots + index), static_cast<const void*>(slots + index + 1),
                   std::size_t{count - index - 1} * kSlot);
    }
    Storage::Reallocate(SlotBytes(count - 1));
    return static_cast<PXRESULT>(count - 1);
  }

  template <class P>
  PXRESULT TakeLast(P& out) {
    out = nullptr;
    const std::uint32_t count = GetCount();
    if (count == 0) {
      return E_FAIL;
    }
    std::swap(static_cast<ConstRCPtr<T>&>(out), static_cast<ConstRCPtr<T>&>(RawSlots()[count - 1]));
    return SetCount(count - 1);
  }

  template <class P>
  bool IsThisStorage(const IIterable<P>& source) const {
    const void* theirs = source.GetBuffer();
    return theirs != nullptr && theirs == Storage::GetData();
  }

  template <class P>
  PXRESULT AppendFrom(const IIterable<P>& source) {
    const std::uint32_t count = GetCount();
    const std::uint32_t n = source.GetCount();
    if (n == 0) {
      return static_cast<PXRESULT>(count);
    }
    const std::uint64_t total = std::uint64_t{count} + n;
    if (total > this->GetMaxCount()) {
      return E_FAIL;
    }
    const bool self = IsThisStorage(source);
    if (SetCount(static_cast<std::uint32_t>(total)) != static_cast<PXRESULT>(total)) {
      return E_FAIL;
    }
    RCPtr<T>* slots = RawSlots();
    if (self) {
      // Appending to itself: by index, since growing moved the elements.
      for (std::uint32_t i = 0; i < count; ++i) {
        static_cast<Item&>(slots[count + i]) = static_cast<const Item&>(slots[i]);
      }
      return static_cast<PXRESULT>(total);
    }
    typename IIterable<P>::Iterator it;
    source.Begin(it);
    P* const end = source.GetEndPosition();
    for (std::uint32_t i = count; i < total && it.position != end; ++i) {
      P* const at = it.position;
      it.position = source.Advance(it.position, 1);
      static_cast<Item&>(slots[i]) = static_cast<const ConstRCPtr<T>&>(*source.Dereference(at));
    }
    return static_cast<PXRESULT>(total);
  }

  template <class P>
  PXRESULT AssignFrom(const IIterable<P>& source) {
    if (IsThisStorage(source)) {
      return static_cast<PXRESULT>(GetCount());
    }
    SetCount(0);
    return AppendFrom(source);
  }

 private:
  [[noreturn]] static void ThrowOutOfRange(const detail::RemoveItemSite& site) {
    const std::string function = detail::RemoveItemFunctionName<T, INITIAL, GROW>(site.array);
    ThrowError<std::out_of_range>({function.c_str(), site.source, site.line});
  }
};

}  // namespace PX
