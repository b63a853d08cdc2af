/*
 * Items write their ids to a shared, mutex-guarded log as they are destroyed, so the log's order
 * is the order of destruction.
 */
#include "TrackedItem.h"

namespace PX {

void DestructionLog::Record(int id) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_ids.push_back(id);
}

std::vector<int> DestructionLog::Ids() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_ids;
}

std::size_t DestructionLog::Count() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_ids.size();
}

void DestructionLog::Clear() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_ids.clear();
}

LTrackedItem::~LTrackedItem() {
  if (onDestroy != nullptr) {
    onDestroy(this, onDestroyContext);
  }
  if (m_log != nullptr) {
    m_log->Record(m_id);
  }
}

RCPtr<LRefCountedObject> LCopyableItem::CreateCopy() const {
  // The copy gets no log, so its own destruction goes unrecorded; copying item 7 gives id 1007.
  return RCPtr<LRefCountedObject>(new LCopyableItem(GetId() + 1000, nullptr));
}

}  // namespace PX
