// A device of plain values, for tests and for a machine without the driver.
//
// It holds the Tessaro's parameters as the control panel reads them, every
// id of kDeviceParams but those the model keeps itself (-4). An id is
// settable when the table names a setter for it (DeviceParameters.h), within
// the device's own bounds:
//
//   id    value                                            settable
//   0     string driver version                            no
//   1     string firmware version                          no
//   2     int32 buffer size in frames (64 to 4096, by 32)  yes
//   3     list [int32 min, int32 max, int32 step]          no
//   4     double sample rate in Hz (one of the rates)      yes, changes 5 too
//   5     list [int32 selected, int32 fixed, double rates] no
//   6     int32 current clock source                       yes (0 only)
//   7     list of [int32 type, int32 index] per source     no
//   8     int32 clock state (1 locked)                     no
//   9     bool streaming                                   no
//   10    bool                                             no
//   -2    bool hardware attached                           no
//   -8    string device text                               yes
//   -9    string maker name                                no
//   -10   string product name                              no
//   -244  8 bytes {int32 input, int32 output} latency      no
//   -240, -241  bool (the ASIO driver's settings)          yes
//   -242  24 bytes (the ASIO driver's monitor gains)       yes
//
// and lets a test script it to misbehave: fail the next calls of an
// operation, report its changes late (on the machine clock), report a list
// of any bytes, come and go (attached), or vanish.
//
// Threads: every operation may be called from any thread; one lock guards
// the values, and the listener is called without it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "Clock.h"
#include "ParlinkDevice.h"

namespace Parlink {

class MemoryDevice : public ParlinkDevice {
 public:
  // deviceKey and instanceKey fill bytes 0-15 and 152-167 of the info.
  MemoryDevice(const GUID& deviceKey, const GUID& instanceKey);
  ~MemoryDevice() override;

  void SetListener(ParlinkDeviceListener* listener) override;
  std::int32_t GetInfo(PX::DeviceInfo& info) override;
  std::int32_t Connect() override;
  std::vector<std::int32_t> GetIds() override;
  std::int32_t GetValue(const PX::ParamDescriptor& descriptor, PX::Variant& value) override;
  std::int32_t SetValues(const std::vector<PX::ParamValue>& values) override;
  std::int32_t Request() override;

  // Scripting.
  enum class Operation { Info, Connect, Get, Set, Request };
  // The next `count` calls of the operation answer `result`.
  void FailNext(Operation operation, std::int32_t result, int count = 1);
  // The device changes a value by itself (as the hardware would): reported.
  void Update(std::int32_t id, const PX::Variant& value);
  // Plugged in or out: -2 and info byte 252, reported.
  void SetAttached(bool attached);
  // Changes are reported `delay` after they happen, on the machine clock
  // (0: at once, on the changing thread).
  void SetReportDelay(Clock::Time delay);
  // Reports a "ParamValues" list made of these bytes, whatever they hold.
  void ReportRaw(const std::vector<std::uint8_t>& bytes);
  // The device is gone for good.
  void Vanish();

 private:
  struct PendingReport {
    Clock::Time due;
    PX::ParamValues values;
  };

  // The failure to answer for an operation, or 0; under m_lock.
  std::int32_t TakeFailure(Operation operation);
  // Checks a new value for id: 0, or the failure to answer; under m_lock.
  std::int32_t Check(std::int32_t id, const PX::Variant& value) const;
  // Reports values now or after the delay; called without m_lock.
  void Report(const PX::ParamValues& values);
  static void OnReportDue(Clock::Alarm* alarm, void* context);

  std::mutex m_lock;
  std::map<std::int32_t, PX::Variant> m_values;
  PX::DeviceInfo m_info{};
  std::map<Operation, std::pair<std::int32_t, int>> m_failures;  // result, calls left
  Clock::Time m_delay = 0;
  std::deque<PendingReport> m_reports;  // due in order
  Clock::Alarm m_alarm;

  // Held while the listener is called, so that SetListener(null) waits for a
  // call in progress; recursive, since a listener may drop itself.
  std::recursive_mutex m_listenerLock;
  ParlinkDeviceListener* m_listener = nullptr;
};

}  // namespace Parlink
