// A pool of fixed-size blocks for small objects that are created and dropped
// at a high rate (notification payloads, worker parameters).
//
// A pooled class takes its storage from the pool of its type:
//
//   class LValueParam : public virtual PX::LRefCountedObject {
//    public:
//     static void* operator new(std::size_t size) { return Pool().Allocate(size); }
//     static void operator delete(void* p) { Pool().Free(p); }
//     static PX::ReuseAllocator<LValueParam, 4>& Pool();
//   };
//
// Blocks are reused last in, first out, and go back to the heap only when the
// pool is destroyed. A request for another size than sizeof(T) (a derived
// class) is served by the heap and given back to it by Free.
//
// Each block holds a 32-bit slot index just in front of the object; the
// object itself is aligned to at least 8 bytes (to alignof(T) when larger).
//
// Threads: a pool built with threadSafe serialises Allocate and Free on its
// own Mutex; one built without must be used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ObjectBase/Exception.h"
#include "System/Mutex.h"
#include "Utilities/Storage/Buffer.h"

namespace PX {

template <class T, std::uint32_t N>
class ReuseAllocator {
  static_assert(N > 0, "the tables grow by at least one entry");
  static_assert(alignof(T) <= alignof(std::max_align_t), "the heap cannot align the object");

 public:
  // Room in front of each object: the slot index sits in its last 4 bytes.
  static constexpr std::size_t kHeader = std::max<std::size_t>(8, alignof(T));

  explicit ReuseAllocator(bool threadSafe) {
    // Keep the first granule of both tables, so that the first blocks
    // allocate nothing but themselves.
    m_blocks.Reallocate(sizeof(Block));
    m_blocks.Reallocate(0);
    m_freeSlots.Reallocate(sizeof(std::uint32_t));
    m_freeSlots.Reallocate(0);
    if (threadSafe) {
      m_lock = std::make_unique<Mutex>();
    }
  }

  ReuseAllocator(const ReuseAllocator&) = delete;
  ReuseAllocator& operator=(const ReuseAllocator&) = delete;

  virtual ~ReuseAllocator() {
    for (std::uint32_t slot = GetBlockCount(); slot-- > 0;) {
      std::free(m_blocks.GetTypedData()[slot]);
    }
    m_blocks.Reallocate(0);
    m_freeSlots.Reallocate(0);
  }

  // Storage for one object of `size` bytes; throws Exception<std::bad_alloc>
  // when the heap has none.
  void* Allocate(std::size_t size) {
    if (size != sizeof(T)) {
      return AllocateFromHeap(size);
    }
    Guard guard(m_lock.get());
    std::uint32_t slot;
    const std::uint32_t freeCount = GetFreeCount();
    if (freeCount != 0) {
      slot = m_freeSlots.GetTypedData()[freeCount - 1];
      m_freeSlots.Reallocate((freeCount - 1) * sizeof(std::uint32_t));
    } else {
      slot = GetBlockCount();
      if (slot == kHeapSlot) {
        throw Exception<std::bad_alloc>();
      }
      Block block = static_cast<Block>(std::malloc(kHeader + sizeof(T)));
      if (block == nullptr) {
        throw Exception<std::bad_alloc>();
      }
      try {
        m_blocks.Reallocate((slot + 1) * sizeof(Block));
      } catch (...) {
        std::free(block);
        throw;
      }
      m_blocks.GetTypedData()[slot] = block;
      WriteSlot(block, slot);
    }
    return RoomOf(m_blocks.GetTypedData()[slot]);
  }

  // Puts a pooled block back on the free stack, or gives a block of another
  // size back to the heap. Null is accepted.
  void Free(void* object) {
    if (object == nullptr) {
      return;
    }
    Block block = static_cast<Block>(object) - kHeader;
    {
      Guard guard(m_lock.get());
      const std::uint32_t slot = ReadSlot(block);
      if (slot < GetBlockCount() && m_blocks.GetTypedData()[slot] == block) {
        const std::uint32_t freeCount = GetFreeCount();
        try {
          m_freeSlots.Reallocate((freeCount + 1) * sizeof(std::uint32_t));
        } catch (...) {
          // No room on the free stack: the block stays with the pool unused
          // and goes with it.
          return;
        }
        m_freeSlots.GetTypedData()[freeCount] = slot;
        return;
      }
    }
    std::free(block);
  }

  // Blocks the pool has made (in use or free).
  std::uint32_t GetBlockCount() const {
    return m_blocks.GetSize() / static_cast<std::uint32_t>(sizeof(Block));
  }
  // Blocks on the free stack.
  std::uint32_t GetFreeCount() const {
    return m_freeSlots.GetSize() / static_cast<std::uint32_t>(sizeof(std::uint32_t));
  }

 private:
  using Block = std::uint8_t*;
  // Slot index of the blocks served by the heap; never a slot of the table.
  static constexpr std::uint32_t kHeapSlot = UINT32_MAX;

  class Guard {
   public:
    explicit Guard(Mutex* lock) : m_lock(lock) {
      if (m_lock != nullptr) {
        m_lock->Lock();
      }
    }
    ~Guard() {
      if (m_lock != nullptr) {
        m_lock->Unlock();
      }
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Mutex* m_lock;
  };

  static void* RoomOf(Block block) { return block + kHeader; }

  static void WriteSlot(Block block, std::uint32_t slot) {
    std::memcpy(block + kHeader - sizeof(slot), &slot, sizeof(slot));
  }

  static std::uint32_t ReadSlot(Block block) {
    std::uint32_t slot;
    std::memcpy(&slot, block + kHeader - sizeof(slot), sizeof(slot));
    return slot;
  }

  static void* AllocateFromHeap(std::size_t size) {
    if (size > SIZE_MAX - kHeader) {
      throw Exception<std::bad_alloc>();
    }
    Block block = static_cast<Block>(std::malloc(kHeader + size));
    if (block == nullptr) {
      throw Exception<std::bad_alloc>();
    }
    WriteSlot(block, kHeapSlot);
    return RoomOf(block);
  }

  // Every block ever made, by slot; grows N entries at a time and keeps up
  // to 1600 spare entries.
  BufferT<N * sizeof(Block), 1600 * sizeof(Block), 8, Block*> m_blocks;
  // Slots not in use, the last freed on top.
  BufferT<N * sizeof(std::uint32_t), 1600 * sizeof(std::uint32_t), 8, std::uint32_t*> m_freeSlots;
  std::unique_ptr<Mutex> m_lock;
};

}  // namespace PX
