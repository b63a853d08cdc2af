// The control panel's one gateway to the device service.
//
// LDeviceCommunicationInterface binds the service's client library
// (ParlinkInterface), remembers the device it connected last and forwards
// every request with that device's id. While no library is bound it answers
// a few private ids itself (hardware attached, maker and product name).
// Values that the library reports arrive on the library's thread; they are
// copied into a receive queue and handed, on a worker thread of this
// object, to the registered DeviceCommunicationReceiver (the root module):
//
//   library thread        OnValuesReceived: copy, enqueue, set the gate
//   worker thread         drain the queue into receiver->Receive (receive lock)
//
//   RCPtr<LDeviceCommunicationInterface> link = LDeviceCommunicationInterface::Create();
//   link->Bind();                        // 0, 1 when bound already
//   link->SetReceiver(root);
//   link->SetReceiverEnabled(true);
//   link->ConnectDevice(device);         // values now reach root->Receive
//   ...
//   link->SetReceiverEnabled(false);     // on return no delivery runs or will start
//
// Results: the library's, unchanged, unless an operation says otherwise; -1
// for every forwarding operation while no library is bound.
//
// Threads and locks. Callers: the UI thread and the engine thread; the
// library's callback thread; the worker thread.
//   state lock    guards the device id and the binder while a request copies
//                 them; no library call and no delivery runs under it
//   queue lock    held only inside enqueue and dequeue: the library's thread
//                 never waits for a delivery
//   receive lock  held by the worker for a whole drain, while the receiver
//                 runs; the receiver takes the root module's lock and may call
//                 back here (state lock). Order: receive lock, root module
//                 lock, state lock.
// The loop-back (id -4) delivers to the receiver on the calling thread with
// no lock of this object held, so that it never takes the root module's
// lock inside the state lock.
//
// Lifetime. The worker thread's reference to this object is counted as a
// circular reference: when the last outside reference goes, the worker thread
// is stopped and the object destroyed. Destruction disconnects the device and
// unloads the library, which then calls back no more.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Guid.h"
#include "ObjectBase/RefCountedObject.h"
#include "ParamValues.h"
#include "ParlinkInterface.h"
#include "System/ThreadWorker.h"
#include "Utilities/Storage/Array.h"

namespace PX {

// Receives the value lists that the device reports.
class DeviceCommunicationReceiver {
 public:
  // Called on the communication worker thread, or on the caller's thread for
  // a loop-back.
  virtual PXRESULT Receive(const ParamValues& values) = 0;
  // A report that is no value list: the device it came from, a code and its
  // data. The communication interface delivers none; a receiver that takes
  // none answers E_FAIL.
  virtual PXRESULT ReceiveReport(const Variant& device, std::int32_t code, const Variant& data) = 0;

 protected:
  ~DeviceCommunicationReceiver() = default;
};

struct DeviceCommunicationState;

class LDeviceCommunicationInterface : public virtual LRefCountedObject {
 public:
  static RCPtr<LDeviceCommunicationInterface> Create();
  ~LDeviceCommunicationInterface() override;

  // Locates and binds the library: 0, 1 when a binder exists already,
  // E_FAIL when none can be made. A library that does not load still counts
  // as bound (every call then answers -1).
  virtual PXRESULT Bind();
  virtual bool IsLocal() { return true; }
  // Hands [-4: [int64 token, bool IsLocal()]] to the receiver synchronously;
  // false without a receiver.
  virtual bool LoopBack(std::int64_t token);
  // Takes and releases the state lock.
  virtual void WaitForStateLock();
  virtual void NoOperation() {}

  // devices = the devices the library finds (emptied first): 0, -1 unbound,
  // E_FAIL when the library fails.
  virtual std::int32_t FindDevices(const Array<GUID>& filter, Array<Variant>& devices);
  // Asks the library for the remote devices every 250 ms (machine clock)
  // until the answer differs from devices (0, devices = the answer) or
  // timeoutMs has passed (1); -1 unbound, E_FAIL when the library fails. A
  // time-out of 0 asks once.
  virtual std::int32_t WaitForDeviceListChange(const Array<GUID>& filter, Array<Variant>& devices,
                                               std::uint32_t timeoutMs);
  // One single query: the library's result; devices untouched on failure.
  virtual std::int32_t FindRemoteDevices(const Array<GUID>& filter, Array<Variant>& devices);
  // Stores device as the current one and connects it.
  virtual std::int32_t ConnectDevice(const Variant& device);
  virtual std::int32_t RequestParamRanges(const ParamRanges& ranges);
  virtual std::int32_t RequestParamValues(const ParamDescriptors& descriptors);
  virtual std::int32_t RequestParamValue(const ParamDescriptor& descriptor);
  virtual std::int32_t GetParamRanges(const ParamRanges* ranges, ParamValues* values);
  virtual std::int32_t GetParamValues(const ParamDescriptors* descriptors, ParamValues* values);
  // Bound: the library's answer for any id. Unbound: -2 true, -9 and -10
  // the built-in maker and product names (0), -8 -1, other ids E_FAIL.
  virtual std::int32_t GetParamValue(const ParamDescriptor& descriptor, Variant& value);
  // E_FAIL without a receiver; -4 is the loop-back (0 delivered, 1 not);
  // -242 to -240 (the ASIO driver's) are refused with E_FAIL.
  virtual std::int32_t SetParamValue(const ParamDescriptor& descriptor, const Variant& value);
  virtual std::int32_t SetParamValues(const ParamValues& values);
  virtual bool IsDeviceConnected();
  // device = the stored id: 0 while connected, -3 when not.
  virtual std::int32_t GetConnectedDevice(Variant& device);
  // The stored id stays.
  virtual std::int32_t DisconnectDevice();
  // For the device given (not the stored one).
  virtual std::int32_t GetDeviceInfo(const Variant& device, DeviceInfo& info);
  virtual std::int32_t GetDeviceString(Variant& text);
  virtual std::int32_t SetDeviceString(const Variant& text);
  // Writes 0; E_FAIL.
  virtual std::int32_t GetDeviceKindIndex(std::int32_t& index);

  // The receiver is not referenced; it unregisters itself before it goes.
  void SetReceiver(DeviceCommunicationReceiver* receiver);
  // Switching off waits for a delivery in progress: on return none runs
  // and none will start.
  void SetReceiverEnabled(bool enabled);

  // The library's callback (context: this object).
  static void OnValuesReceived(void* context, const Variant* device, const Variant* values);

  // Stops the worker thread; 0 when only the caller's reference is left.
  PXRESULT ReleaseCircularReferences() override;

  // The worker's drain of the receive queue.
  void DeliverReceived();

 private:
  LDeviceCommunicationInterface();

  // Copies the binder and the device id under the state lock; null unbound.
  ParlinkInterface* TakeBinder(Variant* device);
  // The answers given while no library is bound.
  std::int32_t GetOfflineValue(std::int32_t id, Variant& value);
  std::int32_t QueryRemoteDevices(ParlinkInterface& binder, const Array<GUID>& filter, Array<Variant>& devices,
                                  bool single);

  std::unique_ptr<DeviceCommunicationState> m_state;
};

// The worker: drains the receive queue of the interface it is given.
class LDeviceCommunicationThreadWorker : public LThreadWorker {
 public:
  int DoWork(const RCPtr<LRefCountedObject>& parameter) override;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LDeviceCommunicationInterface, "class PX::LDeviceCommunicationInterface");
