// The control panel's device model as the user interface sees it.
//
// The engine binds the device service's library (through the communication
// interface), creates the parameter cache and the root module, connects to
// the first device it finds, keeps the connection state, watches the list of
// remote devices on a thread of its own and posts every change to the
// "application" notification centre:
//
//   "NID_DEVICE_CONNECTION_STATE_CHANGE"  LHolder<DeviceConnectionState>: the new state
//   "NID_REMOTE_DEVICE_LIST_CHANGE"       LHolder<unsigned int>: devices in the new list
//   "NID_PARAM_MODULE_STATE_CHANGE"       one or two values: one notification each with an
//                                         LPair<ParamDescriptor, Variant>; more: one
//                                         notification with an LWrapper<ParamValues> of all
//
// and it handles "NID_PARAM_MODULE_CHANGE_REQ" (an LPair of descriptor and
// value) posted there, by setting the value while connected.
//
//   RCPtr<LRootModuleEngine> engine(new LRootModuleEngine);
//   engine->Initialize(0);              // defaults announced; connected when a device is there
//   engine->SetActive(true);            // watch for devices
//   engine->SetParamValue(ParamDescriptor(2), bufferSize);   // E_FAIL unless connected
//
// Threads. The UI thread initialises, switches monitoring and reads and
// writes parameters; the engine thread runs DoWork (remote searches every
// 250 ms inside a 1500 ms wait, on the machine clock); the communication
// worker thread reaches PostParamChanges through the root module's callback,
// under the root module's lock. The engine lock guards the device list, the
// current device and the connection state. Orders: engine lock, then the
// communication state lock; root module lock, then the communication state
// lock; either, then the notification queue lock. The engine lock and the
// root module lock are never held together.
//
// Lifetime: the engine thread's job reference and the notification
// registration are circular references; when the last outside reference
// goes, the thread is stopped and the registration dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "Notification/NotificationCenter.h"
#include "Notification/NotificationClient.h"
#include "Notification/NotificationHandler.h"
#include "Notification/NotificationLevel.h"
#include "ParamCache.h"
#include "RootModule.h"
#include "System/Mutex.h"
#include "System/RetriggerableThreader.h"
#include "System/ThreadWorker.h"
#include "Utilities/Storage/Pair.h"

namespace PX {

// The key text of a parameter pair: the id as unsigned decimal (-2 gives
// "4294967294").
WString ParamDescriptorToString(const ParamDescriptor& descriptor);

using ParamPair = LPair<ParamDescriptor, Variant, &ParamDescriptorToString>;

class LRootModuleEngine : public LNotificationLevel<LRootModuleEngine, LNotificationClient, HearsOnceInitialized>,
                          public LThreadWorker {
 public:
  // 0 no device connected, 3 connected; 1 and 2 are never produced.
  enum DeviceConnectionState : std::int32_t {
    kNotConnected = 0,
    kConnectionPending = 1,
    kPresentNotConnected = 2,
    kConnected = 3,
  };

  LRootModuleEngine();
  ~LRootModuleEngine() override;

  // 0, or E_FAIL when the notification handler cannot be made; throws when
  // the change-request subscription fails.
  PXRESULT Initialize(std::int32_t firstId);
  // Switches device monitoring; the first switch-on returns the result of
  // one remote search (0 found, 1 none, negative failure), every later one
  // returns it again. A failed first search posts the hardware presence
  // (-2) as empty: not known.
  std::int32_t SetActive(bool on);
  // E_FAIL unless connected; else the root module's result.
  std::int32_t SetParamValue(const ParamDescriptor& descriptor, const Variant& value);
  std::int32_t GetParamValue(const ParamDescriptor& descriptor, Variant& value);
  // The devices found: with monitoring on the engine thread's list, after
  // one search that fails (negative, returned as it is) when the service
  // does not answer; with monitoring off the result of one search, which
  // becomes the engine's list.
  std::int32_t GetDeviceList(Array<Variant>& devices);
  std::int32_t GetFirstParamID();

  // The root module's callback (context: the engine).
  static void PostParamChanges(void* context, const IArray<ParamValue>& values);
  void PostParamChanges(const IArray<ParamValue>& values);

  // The engine thread.
  int DoWork(const RCPtr<LRefCountedObject>& parameter) override;
  PXRESULT ReleaseCircularReferences() override;

 private:
  friend struct HearsOnceInitialized;
  // Notifications are heard from the end of Initialize on (UI thread).
  bool IsInitialized() const { return m_initialized; }
  std::int32_t ConnectToDevice(const Variant& device);
  std::int32_t Disconnect();
  void UpdateConnectionState();
  std::int32_t StartEngineThread();
  bool WaitForEngineThreadStop();
  void StopEngineThreadIfIdle();
  // Whether the job of the runner is pending or running (a job whose thread
  // ended does not count).
  bool IsEngineThreadBusy();
  // Whether GetDeviceInfo answers for device and marks it there.
  bool IsAvailable(const Variant& device);
  void PostParamChange(const ParamValue& value);
  // Replaces the device list and announces its count; under m_lock.
  void SetDeviceList(const Array<Variant>& devices);
  PXRESULT OnParamModuleChangeRequest(const RCPtr<LNotificationDistributor>& source,
                                      const RCPtr<LNotification>& notification);

  Mutex m_lock;
  std::atomic<bool> m_initialized{false};
  std::atomic<bool> m_offline{false};
  std::atomic<bool> m_stop{true};
  std::atomic<bool> m_active{false};
  bool m_firstSearchDone = false;  // UI thread only
  std::int32_t m_firstSearchResult = 0;
  std::atomic<bool> m_connecting{false};
  std::atomic<std::thread::id> m_engineThread;  // the runner's thread, once it ran
  DeviceConnectionState m_state = kNotConnected;  // under m_lock
  Array<Variant> m_devices;                        // under m_lock
  Variant m_currentDevice;                         // under m_lock
  RCPtr<LNotificationCenter> m_center;
  RCPtr<LDeviceCommunicationInterface> m_link;
  RCPtr<LParamCache> m_cache;
  RCPtr<LRootModule> m_root;
  // Last: destroyed first, so that its thread has ended before anything
  // it uses goes.
  RetriggerableThreader m_runner;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LRootModuleEngine, "class PX::LRootModuleEngine");
