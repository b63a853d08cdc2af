// The root of the control panel's parameter module tree.
//
// LRootModule owns the device module, keeps the parameter values in the
// parameter cache (ParamCache.h), sends changes to the device through the
// communication interface and receives the values the device reports (it is
// the interface's DeviceCommunicationReceiver). Every value that changes in
// the cache, and every received value that no module owns, goes to the
// engine through one callback, which turns it into notifications.
//
//   RCPtr<LRootModule> root = LRootModule::Create(offline);
//   root->Initialize(&OnChanges, engine, cache, link, 0);   // defaults loaded
//   root->ConnectDevice(device);                            // values requested
//   root->SetParamValue(ParamDescriptor(2), size);          // stored, announced, sent
//   ...
//   root->StopReceiving();                                  // before it goes
//
// Offline (no library, or the last connection failed): writes are stored and
// announced as if the device had confirmed them, and public ids are read
// from the cache.
//
// Threads: one lock (re-entrant) serialises the tree, the cache and the
// callback: Receive holds it on the communication worker thread,
// SetParamValue and GetParamValue on the caller's. The callback runs under
// it. Lock order: root module lock, then the communication interface's state
// lock; the loop-back re-enters this lock on the same thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Device.h"
#include "DeviceCommunicationInterface.h"
#include "ParamCache.h"
#include "RootModuleInterface.h"
#include "System/Mutex.h"
#include "Utilities/Storage/Array.h"

namespace PX {

// Receives changed or unowned values, in order, under the root module's lock.
using ParamChangesCallback = void (*)(void* context, const IArray<ParamValue>& values);

class LRootModule : public IRootModule, public DeviceCommunicationReceiver {
 public:
  // A root with its device module and leaves.
  static RCPtr<LRootModule> Create(bool offline);
  ~LRootModule() override;

  // Stores the callback and the parts, numbers the tree from firstId, loads
  // the defaults into the cache (unannounced) and registers for the values
  // the device reports. 0.
  std::int32_t Initialize(ParamChangesCallback callback, void* context, const RCPtr<LParamCache>& cache,
                          const RCPtr<LDeviceCommunicationInterface>& link, std::int32_t firstId);
  // Reconnects to device and asks for every public value and the device
  // text; the connect result (negative: offline from now on).
  std::int32_t ConnectDevice(const Variant& device);
  // Turns delivery off; on return no received value reaches the tree.
  std::int32_t StopReceiving();

  // Applies each entry of a received list (see Receive in the source).
  PXRESULT Receive(const ParamValues& values) override;
  // The root takes values only: E_FAIL, and nothing changes.
  PXRESULT ReceiveReport(const Variant& device, std::int32_t code, const Variant& data) override;

  std::int32_t SetParamValue(const ParamDescriptor& descriptor, const Variant& value) override;
  std::int32_t GetParamValue(const ParamDescriptor& descriptor, Variant& value) override;

  std::int32_t SetParamValueChild(const ParamDescriptor& descriptor, const Variant& value) override;
  Variant GetParamValueChild(const ParamDescriptor& descriptor) override;
  // Caches and announces a changed, non-empty value of a public id: 0, or -1
  // for an id outside the public ones.
  std::int32_t StoreParamValue(const ParamDescriptor& descriptor, const Variant& value) override;
  Variant ReadParamValue(const ParamDescriptor& descriptor) override;
  void NotifyParamValue(const ParamDescriptor& descriptor, const Variant& value) override;
  void NotifyParamValues(const IArray<ParamValue>& values);
  RCPtr<LDeviceCommunicationInterface> GetCommunicationInterface() override { return m_link; }
  using IRootModule::GetDevice;
  RCPtr<IDevice> GetDevice() override { return m_device; }
  RCPtr<LParamCache> GetParamCache() { return m_cache; }
  bool IsOffline() const { return m_offline; }

  virtual void CreateChildren();

 private:
  explicit LRootModule(bool offline) : m_offline(offline) {}
  // Asks the device for every public value and its text (-8); the answers
  // arrive through Receive. Results ignored.
  void RequestPublicValues();

  Mutex m_lock;
  std::atomic<bool> m_offline;  // set by ConnectDevice (engine lock), read under m_lock
  RCPtr<LDevice> m_device;
  ParamChangesCallback m_callback = nullptr;
  void* m_context = nullptr;
  RCPtr<LDeviceCommunicationInterface> m_link;
  RCPtr<LParamCache> m_cache;
  Array<ParamValue> m_single;  // hands one value to the callback; under m_lock
  bool m_deviceLost = false;   // the device was reported gone or unknown (-2 not true); under m_lock
  Array<ParamValue>* m_batch = nullptr;  // a Receive's announcements, gathered; under m_lock
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LRootModule, "class PX::LRootModule");
