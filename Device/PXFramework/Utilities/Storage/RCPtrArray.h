// The smart-pointer array seen a second time, as IArray<RCPtr<T>>, so that
// its holders get non-const smart pointers out of it; and LRCPtrArray, such
// an array that is itself a shared, taggable object.
//
// Both interfaces answer from the one storage of ConstRCPtrArray (see
// ConstRCPtrArray.h for slots, ownership, capacity and release order):
//
//   PX::RCPtrArray<LControl, 1, 0> children;
//   children.AddItem(RCPtr<LControl>(button));          // 0
//   RCPtr<LControl> first = children.GetAt(0);          // a second reference
//   children.FindByPointer(button);                     // 0
//   RCPtr<LControl> taken;
//   children.RemoveItem(0, taken);                      // 0; taken holds the array's reference
//
// RemoveItem through either interface throws "Out of Range" for an index at or
// past the count, naming the interface it was called through; the size-
// changing operations (SetCount, InsertItems, RemoveItems) are shared.
//
// Threads: not synchronised; the owner serialises all access.
#pragma once

#include <cstdint>

#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/ConstRCPtrArray.h"

namespace PX {

template <class T, std::uint32_t INITIAL, std::uint32_t GROW>
class RCPtrArray : public IArray<RCPtr<T>>, public ConstRCPtrArray<T, INITIAL, GROW> {
  using Base = ConstRCPtrArray<T, INITIAL, GROW>;
  using ConstItem = ConstRCPtr<T>;

 public:
  using Item = RCPtr<T>;

  explicit RCPtrArray(std::uint32_t count = 0, std::uint32_t capacity = 0) : Base(count, capacity) {}

  // Operations with the same signature in both interfaces: one body for both.
  std::uint32_t GetCount() const override { return Base::GetCount(); }
  std::uint32_t GetMaxCount() const override { return Base::GetMaxCount(); }
  Item* GetBuffer() override { return this->RawSlots(); }
  const Item* GetBuffer() const override { return this->RawSlots(); }
  Item& GetAt(std::uint32_t index) override { return this->RawSlots()[index]; }
  const Item& GetAt(std::uint32_t index) const override { return this->RawSlots()[index]; }
  Item* GetFirstPosition() const override { return GetCount() == 0 ? nullptr : this->RawSlots(); }
  Item* GetEndPosition() const override { return GetCount() == 0 ? nullptr : this->RawSlots() + GetCount(); }
  PXRESULT SetCount(std::uint32_t n) override { return Base::SetCount(n); }
  PXRESULT InsertItems(std::uint32_t index, std::uint32_t n) override { return Base::InsertItems(index, n); }
  PXRESULT RemoveItems(std::uint32_t index, std::uint32_t n) override { return Base::RemoveItems(index, n); }
  PXRESULT RemoveAll() override { return SetCount(0) == 0 ? S_OK : E_FAIL; }
  PXRESULT SwapItems(std::uint32_t a, std::uint32_t b) override { return Base::SwapItems(a, b); }

  // The operations whose argument names the interface: both flavours.
  using Base::AddItem;
  using IArray<Item>::AddItem;
  using Base::Begin;
  using IArray<Item>::Begin;
  using Base::End;
  using IArray<Item>::End;
  using Base::MakeBeginIterator;
  using IArray<Item>::MakeBeginIterator;
  using Base::MakeEndIterator;
  using IArray<Item>::MakeEndIterator;
  using Base::Dereference;
  using IArray<Item>::Dereference;
  using Base::DereferencePosition;
  using IArray<Item>::DereferencePosition;
  using Base::Advance;
  using IArray<Item>::Advance;
  using Base::InsertItem;
  using Base::RemoveItem;
  using Base::AppendItems;
  using Base::RemoveLastItem;
  using Base::Assign;

  PXRESULT InsertItem(std::uint32_t index, const Item& item) override { return this->InsertOne(index, item.Get()); }

  PXRESULT RemoveItem(std::uint32_t index, Item& out) override {
    return this->RemoveOne(index, out, detail::kRemoveItemSite);
  }

  PXRESULT AppendItems(const IIterable<Item>& source) override { return this->AppendFrom(source); }
  PXRESULT RemoveLastItem(Item& out) override { return this->TakeLast(out); }
  PXRESULT Assign(const IIterable<Item>& source) override { return this->AssignFrom(source); }

  // Another smart-pointer array is iterable through both views; these take
  // its RCPtr view.
  template <std::uint32_t I, std::uint32_t G>
  PXRESULT AppendItems(const RCPtrArray<T, I, G>& source) {
    return this->AppendFrom(static_cast<const IIterable<Item>&>(source));
  }
  template <std::uint32_t I, std::uint32_t G>
  PXRESULT Assign(const RCPtrArray<T, I, G>& source) {
    return this->AssignFrom(static_cast<const IIterable<Item>&>(source));
  }
};

// A shared list of references: an RCPtrArray that is reference-counted and
// taggable, held through RCPtr. It cannot be copied (CreateCopy throws).
template <class T, std::uint32_t INITIAL, std::uint32_t GROW>
class LRCPtrArray : public RCPtrArray<T, INITIAL, GROW>, public virtual LTaggableObject {
 public:
  explicit LRCPtrArray(std::uint32_t count = 0, std::uint32_t capacity = 0)
      : RCPtrArray<T, INITIAL, GROW>(count, capacity) {}
};

}  // namespace PX
