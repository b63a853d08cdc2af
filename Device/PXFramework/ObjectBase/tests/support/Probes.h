// Reference-counted objects that record what happens to them, and the
// message of what a call throws.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "ObjectBase/Exception.h"
#include "ObjectBase/RefCountedObject.h"
#include "System/Mutex.h"

namespace PX::testing {

// What happened to one or more probes.
struct LifeRecord {
  std::atomic<int> destroyed{0};
  std::atomic<int> cycleBreaks{0};
  // What the base check answered inside the last cycle break.
  std::atomic<PXRESULT> lastCheck{E_FAIL};
};

class LProbe : public virtual LRefCountedObject {
 public:
  explicit LProbe(LifeRecord* record) : m_record(record) {}
  ~LProbe() override { ++m_record->destroyed; }

 protected:
  LifeRecord* m_record;
};

class LClient;

// Holds references to the clients registered with it, as a distributor
// does: each registration is a circular reference of the client.
class Registry {
 public:
  void Add(LClient* client);
  // Drops the registrations of client; returns how many there were.
  int Remove(LClient* client);
  std::size_t GetCount() const;

 private:
  mutable Mutex m_lock;
  std::vector<RCPtr<LClient>> m_clients;
};

// A client that its registrations keep alive until it breaks the cycle.
class LClient : public LProbe {
 public:
  using LProbe::LProbe;

  void Subscribe(Registry* registry);
  PXRESULT ReleaseCircularReferences() override;

 private:
  Mutex m_lock;
  std::vector<Registry*> m_registries;
};

// The message of the framework exception `raise` throws, or "nothing thrown".
std::string MessageOf(const std::function<void()>& raise);

}  // namespace PX::testing
