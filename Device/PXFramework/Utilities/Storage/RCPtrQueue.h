// A first-in-first-out queue of references that hands objects from thread to
// thread: the queues of posted notifications and the receive queue of the
// values that arrive from the device service.
//
// The queue is a ring over an RCPtrArray<T, N, N>. One slot is always free, so
// a ring of C slots holds up to C - 1 items. When it is full, Enqueue grows
// the ring by one slot, opened at the read position; the queue never drops or
// overwrites an item, and the ring never shrinks. A queue built with capacity
// 0 or 1 grows to two slots at its first Enqueue.
//
//   PX::Mutex queueLock;                                  // the owner's
//   PX::RCPtrQueue<LNotification, 256> queue(&queueLock, 256);
//   queue.Enqueue(notification);                          // any thread
//   while (queue.GetCount() != 0) {                       // the consumer
//     RCPtr<LNotification> next = queue.Dequeue();
//     ...
//   }
//
// Growth moves the slots from the read position on, one slot per Enqueue
// while the ring is full: a burst far beyond the capacity costs time
// quadratic in its length. Storage is reallocated only in N-slot steps.
//
// Threads: every operation runs under the Mutex that the owner passes in (a
// re-entrant one; the owner's mutex must outlive the queue). Any number of
// threads may enqueue; items are taken out by one consumer at a time. With a
// null mutex the queue locks nothing and its owner serialises it. An item is
// referenced by the queue from Enqueue until Dequeue hands that reference on.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "ObjectBase/Exception.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/TypeName.h"
#include "System/Mutex.h"
#include "Utilities/Storage/RCPtrArray.h"

namespace PX {

namespace testing {
struct RCPtrQueueAccess;
}

template <class T, std::uint32_t N>
class RCPtrQueue {
 public:
  // A ring of capacity null slots; lock may be null.
  RCPtrQueue(Mutex* lock, std::uint32_t capacity) : m_ring(capacity, capacity), m_lock(lock) {}

  RCPtrQueue(const RCPtrQueue&) = delete;
  RCPtrQueue& operator=(const RCPtrQueue&) = delete;

  // Releases the items still queued, in ascending slot order.
  ~RCPtrQueue() = default;

  // Appends item (null is a valid item); always 0.
  PXRESULT Enqueue(const RCPtr<T>& item) {
    Hold hold(m_lock);
    std::uint32_t capacity = m_ring.GetCount();
    if (capacity < 2) {
      // Too small to keep a free slot beside an item. Nothing is queued
      // (a ring of one slot holds no item), so the ring simply grows.
      m_ring.SetCount(2);
      m_read = 0;
      m_write = 0;
      capacity = 2;
    }
    if (capacity == QueuedLocked() + 1) {
      // Full: open a slot at the read position; the items from there on
      // move up by one and the old free slot stays where write points.
      if (m_write > m_read) {
        ++m_write;
      }
      m_ring.InsertItem(m_read, NullItem());
      capacity = m_ring.GetCount();
      m_read = (m_read + 1) % capacity;
    }
    const std::uint32_t at = m_write;
    m_write = (m_write + 1) % capacity;
    m_ring.GetAt(at) = item;
    return S_OK;
  }

  // The oldest item. Throws a runtime error when the queue is empty; the
  // queue is then unchanged.
  RCPtr<T> Dequeue() {
    RCPtr<T> result;
    Hold hold(m_lock);
    if (QueuedLocked() == 0) {
      ThrowEmpty();
    }
    RCPtr<T>& slot = m_ring.GetAt(m_read);
    result = slot;
    slot = nullptr;
    m_read = (m_read + 1) % m_ring.GetCount();
    return result;
  }

  // Number of queued items.
  std::uint32_t GetCount() const {
    Hold hold(m_lock);
    return QueuedLocked();
  }

 private:
  friend struct testing::RCPtrQueueAccess;

  class Hold {
   public:
    explicit Hold(Mutex* lock) : m_lock(lock) {
      if (m_lock != nullptr) m_lock->Lock();
    }
    ~Hold() {
      if (m_lock != nullptr) m_lock->Unlock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Mutex* m_lock;
  };

  static const RCPtr<T>& NullItem() {
    static const RCPtr<T> null;
    return null;
  }

  std::uint32_t QueuedLocked() const {
    const std::uint32_t capacity = m_ring.GetCount();
    if (capacity == 0) {
      return 0;
    }
    return m_write >= m_read ? m_write - m_read : m_write + capacity - m_read;
  }

  [[noreturn]] static void ThrowEmpty() {
    const std::string function =
        std::string("PX::RCPtrQueue<") + TypeName<T>::Get() + ',' + std::to_string(N) + ">::Dequeue";
    ThrowError<std::runtime_error>({function.c_str(), "utilities\\Storage/RCPtrQueue", 104});
  }

  RCPtrArray<T, N, N> m_ring;
  // Slot that the next Enqueue fills; guarded by *m_lock.
  std::uint32_t m_write = 0;
  // Slot that the next Dequeue takes; guarded by *m_lock.
  std::uint32_t m_read = 0;
  Mutex* m_lock;
};

}  // namespace PX
