// Reference-counted items that record their destruction, for the container
// suites.
#pragma once

#include <mutex>
#include <vector>

#include "ObjectBase/RefCountedObject.h"

namespace PX {

// Where a set of items reports; the ids of destroyed items in order.
class DestructionLog {
 public:
  void Record(int id);
  std::vector<int> Ids() const;
  std::size_t Count() const;
  void Clear();

 private:
  mutable std::mutex m_lock;
  std::vector<int> m_ids;
};

class LTrackedItem : public virtual LRefCountedObject {
 public:
  LTrackedItem(int id, DestructionLog* log) : m_id(id), m_log(log) {}
  ~LTrackedItem() override;

  int GetId() const { return m_id; }

  // Runs once when the item is destroyed (before it is logged).
  void (*onDestroy)(LTrackedItem* item, void* context) = nullptr;
  void* onDestroyContext = nullptr;

 private:
  int m_id;
  DestructionLog* m_log;
};

// An item whose CreateCopy makes a new item with the id + 1000, so that a
// copy made on storing an unshareable item can be told apart.
class LCopyableItem : public LTrackedItem {
 public:
  using LTrackedItem::LTrackedItem;
  RCPtr<LRefCountedObject> CreateCopy() const override;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LTrackedItem, "class PX::LTrackedItem");
