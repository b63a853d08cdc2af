// The Tessaro as the kernel driver sees it: a device of the service whose
// values are read and set through the driver's control filter.
//
// It follows one controller: the first enabled control-filter interface of
// the machine (category KSCATEGORY_TOPOLOGY, reference string the driver's
// system GUID), the one it had before when that comes back. It talks to the
// filter as a user process does (CreateFile, DeviceIoControl with the
// device property set), as a simulated process of its own ("parlink-service").
//
// The service channel. The ASIO driver opens the control filter shared with
// nobody, so an ordinary handle of the service would keep it out (and one
// opened per request would race it). This device opens the filter with no
// read or write access and sharing both: the property requests need no
// access, and a handle without data access takes no share access, so the
// ASIO driver's exclusive open still succeeds, before or after. The handle
// registers no buffers or events of an ASIO session: the service's session
// stays without owner, so a buffer size it sets is the driver-wide one.
//
// Parameters: each id is read from the item that kDeviceParams names as its
// `read` and set through its `write` (DeviceParameters.h, the formats too),
// which are today:
//
//   id    read from (GET unless said otherwise)        set through
//   0     VERSION words 0, 1, 3 ("7.0.3504")
//   1     VERSION words 5-7 (firmware major.minor.build)
//   2     BUFFER_SIZE                                   BUFFER_SIZE SET
//   3     ASIO BUFFER_SIZES [min, max, step or -1]
//   4     SAMPLE_RATE, as a double                      SAMPLE_RATE SET (whole Hz)
//   5     SAMPLE_RATE_STATE and SAMPLE_RATE_AT, read
//         until their configuration keys agree
//   6     CLOCK_SELECTION word 2                        CLOCK_SELECTION SET
//   7     CLOCK_SOURCE_INFO per index: [[type, index]]
//   8     CLOCK_STATE
//   9     STREAMING
//   10    ENGINE_FLAG
//   -244  ASIO LATENCIES (8 bytes)
//   -2    attached: the filter is open and the device started
//   -8, -9, -10, -240, -241, -242   kept by the service, as the in-memory
//         device keeps them
//
// An item the driver has never answered is no parameter of the device: a
// list leaves it out, a single read answers PLNK_E_UNKNOWN_PARAMETER. A read
// the driver refuses now answers the last value read.
//
// Changes. Every change is reported to the listener as the values that
// changed, with -2 when the attachment changed: after each set; when the
// driver raises its device event on this handle (a rate or buffer-size
// change by any handle, a clock change, an ASIO session starting or
// stopping) or signals the handle's notify event (the device stopping or
// going); and at each poll on the machine clock (every `pollInterval`),
// which also finds a controller plugged in again and a change of the
// streaming state. Each of these re-reads every item and reports the
// difference from the last reading, in one report, except a set of the
// buffer size alone, which reads back the size and the latencies (all it
// can change): the driver's event for a set's own writes is spent by the
// set, so the thread does not read everything again for it (a change by
// another handle in that moment is found by the next poll). A detached
// device keeps its last values, but streams nothing (9 reads false, and
// a change to false is reported with the detach); sets of driver items then
// fail with PLNK_E_DEVICE_FAILED.
//
// Threads: every operation may be called from any thread. The device keeps
// a thread of its own that waits for the driver's events and the polls (one
// event, set by both) and re-reads. One lock serialises the requests to the
// filter, another the re-reads and their reports (taken first), a third the
// values; the listener is called with at most the re-read lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "Clock.h"
#include "KsTypes.h"
#include "ParlinkDevice.h"
#include "Windows.h"

namespace Parlink {

class ControlFilterDevice : public ParlinkDevice {
 public:
  // instanceKey fills bytes 152-167 of the info; bytes 0-15 hold the
  // driver's system GUID. Starts following the driver at once: the first
  // reading is done when the constructor returns.
  explicit ControlFilterDevice(const GUID& instanceKey, Clock::Time pollInterval = 500 * Clock::kMillisecond);
  // Stops the thread and the polls and closes the filter.
  ~ControlFilterDevice() override;
  ControlFilterDevice(const ControlFilterDevice&) = delete;
  ControlFilterDevice& operator=(const ControlFilterDevice&) = delete;

  void SetListener(ParlinkDeviceListener* listener) override;
  std::int32_t GetInfo(PX::DeviceInfo& info) override;
  std::int32_t Connect() override;
  std::vector<std::int32_t> GetIds() override;
  std::int32_t GetValue(const PX::ParamDescriptor& descriptor, PX::Variant& value) override;
  std::int32_t SetValues(const std::vector<PX::ParamValue>& values) override;
  std::int32_t Request() override;

  // Re-reads the driver now and reports what changed, before returning (as
  // the device's thread does at every event and poll).
  void Refresh();
  // Property requests sent to the filter so far (a measure of the cost).
  std::uint64_t PropertyRequests() const { return m_requests; }
  // The control filter's path while attached, else empty.
  std::u16string Path();

 private:
  using Snapshot = std::map<std::int32_t, PX::Variant>;

  // Opens the filter when it is not open; true when it is. Under m_ioLock.
  bool Open();
  void Close();
  // Re-reads every item and reports what changed; under m_refreshLock.
  void RefreshLocked();
  // Re-reads these items only and reports what changed; false (nothing
  // read) when one does not answer or the device is detached. Under
  // m_refreshLock.
  bool ReadBackLocked(std::initializer_list<std::int32_t> ids);
  // One property request on the open filter (false when closed or refused);
  // `index` >= 0 sends an indexed request. Under m_ioLock.
  bool Property(const GUID& set, ULONG id, ULONG flags, void* data, ULONG size, LONG index = -1);
  // Reads one item into value; false when the driver does not answer it.
  // Under m_ioLock.
  bool Read(std::int32_t id, PX::Variant& value);
  // Sets one driver item; a PLNK_ result. Under m_ioLock.
  std::int32_t Write(std::int32_t id, const PX::Variant& value);
  void Report(const PX::ParamValues& values);
  void Run();
  static void OnPoll(Clock::Alarm* alarm, void* context);

  PEPROCESS m_process = nullptr;
  HANDLE m_changed = nullptr;  // auto-reset; the driver's device and notify events (m_process's handle)
  PX::DeviceInfo m_info{};
  Clock::Time m_pollInterval;

  std::mutex m_ioLock;
  HANDLE m_file = nullptr;  // m_ioLock; null while detached
  std::u16string m_path;    // m_ioLock; the filter followed
  KSEVENTDATA m_eventData{};  // m_ioLock; kept while the event is enabled

  std::mutex m_refreshLock;  // one re-read and its report at a time
  // Wakes of the device's thread, counted as it takes the event, and the
  // last one that a set's writes caused (m_refreshLock).
  std::atomic<std::uint64_t> m_wakes{0};
  std::uint64_t m_absorbedWakes = 0;
  std::atomic<bool> m_pollDue{false};  // the event was set by a poll
  std::atomic<std::uint64_t> m_requests{0};

  std::mutex m_lock;
  bool m_attached = false;  // m_lock
  Snapshot m_snapshot;      // m_lock; the driver items of the last reading
  Snapshot m_kept;          // m_lock; the items the service keeps

  // Held while the listener is called, so that SetListener(null) waits for a
  // call in progress; recursive, since a listener may drop itself.
  std::recursive_mutex m_listenerLock;
  ParlinkDeviceListener* m_listener = nullptr;

  PRKEVENT m_changedEvent = nullptr;  // the object of m_changed, referenced: the polls set it
  std::atomic<bool> m_stopping{false};
  Clock::Alarm m_poll;
  std::thread m_thread;
};

}  // namespace Parlink
