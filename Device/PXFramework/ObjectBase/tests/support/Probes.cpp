/*
 * Implements a registry that keeps its clients alive and a client that can break that cycle.
 * Subscribe stores a counted reference in the registry and counts it as circular;
 * ReleaseCircularReferences undoes both and then records what the base class answers.
 */
#include "Probes.h"

#include <algorithm>

namespace PX::testing {

void Registry::Add(LClient* client) {
  CAutoLock hold(&m_lock);
  m_clients.emplace_back(client);
}

int Registry::Remove(LClient* client) {
  std::vector<RCPtr<LClient>> removed;
  {
    CAutoLock hold(&m_lock);
    auto end = std::stable_partition(m_clients.begin(), m_clients.end(),
                                     [client](const RCPtr<LClient>& c) { return c.Get() != client; });
    std::move(end, m_clients.end(), std::back_inserter(removed));
    m_clients.erase(end, m_clients.end());
  }
  // The references go here, outside the lock.
  return static_cast<int>(removed.size());
}

std::size_t Registry::GetCount() const {
  CAutoLock hold(&m_lock);
  return m_clients.size();
}

void LClient::Subscribe(Registry* registry) {
  // Lock order is client first, then registry; ReleaseCircularReferences has let go of the
  // client's lock before it calls Remove.
  CAutoLock hold(&m_lock);
  registry->Add(this);
  AddCircularReferences(1);
  m_registries.push_back(registry);
}

PXRESULT LClient::ReleaseCircularReferences() {
  ++m_record->cycleBreaks;
  std::vector<Registry*> registries;
  {
    CAutoLock hold(&m_lock);
    // Swapping empties the list, so a second call subtracts nothing. Two subscriptions to one
    // registry list it twice: the first Remove returns 2, the second 0.
    registries.swap(m_registries);
  }
  for (Registry* registry : registries) {
    // Removing the circular count with the reference, as the registration
    // added them together.
    const int removed = registry->Remove(this);
    AddCircularReferences(-removed);
  }
  const PXRESULT check = LRefCountedObject::ReleaseCircularReferences();
  m_record->lastCheck = check;
  return check;
}

std::string MessageOf(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const ExceptionBase& e) {
    return e.What();
  }
  return "nothing thrown";
}

}  // namespace PX::testing
