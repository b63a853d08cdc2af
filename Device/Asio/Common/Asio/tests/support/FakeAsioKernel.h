// The kernel driver's side of an ASIO session, as the fake control filters
// answer it: the device's rate, buffer size and clock, the session's mapped
// buffers, half events, start and stop, half reports and status, and the
// notify event. A test drives the stream one period at a time (Period) and
// waits for what the driver's threads did; a recording host stands beside it.
//
// One device's session (the first filter of a SimulatedMachine) is modelled;
// the other filters share its buffer size and take every buffer list, and
// run at its rate until one is set on them (or given by the test).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Asio.h"
#include "FakeKsSystem.h"
#include "SimulatedDevices.h"

struct FakeAsioKernel {
  // Installs its answers over those of a published machine.
  explicit FakeAsioKernel(SimulatedMachine& machine);
  ~FakeAsioKernel();

  // One period of the stream: the session switches halves, the position
  // advances and the new half's event is signalled. Nothing when stopped.
  void Period();
  // Signals a half's event without a period (as a late or doubled wake-up).
  void Signal(ULONG half);
  // Raises status flags; the next half report is refused.
  void RaiseStatus(ULONG flags);
  // The device goes: its notify event is signalled.
  void SignalNotify();
  // Waits (real time, bounded) until the session has `count` half reports.
  bool WaitForHalfReports(std::size_t count);
  // ... until the session's status was read `count` times.
  bool WaitForStatusReads(int count);
  // ... until the session was asked to stop `count` times.
  bool WaitForStops(int count);

  // Called (without the lock) when the session is asked to start, and when
  // it is handed its half events, before the request is answered: a test may
  // hold the caller there. Set while no driver thread sends these.
  std::function<void()> onStartRequest;
  std::function<void()> onEventsSet;
  // ... when a device's buffer size is set, and when its notify event is
  // taken back (the devices are being closed).
  std::function<void()> onBufferSizeRequest;
  std::function<void()> onReleaseNotify;

  // Everything below is guarded by lock.
  mutable std::mutex lock;
  std::condition_variable changed;
  std::set<ULONG> rates = {44100, 48000};
  std::string refuseRatePath;          // a filter that refuses every rate set
  ULONG rate = 44100;  // the modelled filter's
  // The rates of the other filters, by path, once set: `rate` until then.
  std::map<std::string, ULONG> otherRates;
  // A filter's rate; lock held.
  ULONG RateOf(const std::string& path) const;
  ULONG bufferSize = 512;
  ULONG sizes[4] = {64, 4096, 512, 32};  // minimum, maximum, preferred, granularity
  ULONG latencies[2] = {983, 891};
  bool latenciesRefused = false;
  bool clockSourcesSettable = false;
  bool refuseStart = false;
  bool refuseInputBuffers = false;
  HANDLE events[2] = {nullptr, nullptr};
  HANDLE notify = nullptr;
  bool inputsMapped = false;
  bool outputsMapped = false;
  std::vector<BYTE> inputList;   // the last INPUT_BUFFERS value
  std::vector<BYTE> outputList;
  bool running = false;
  ULONG half = 0;       // the half the session works on
  ULONG64 position = 0;
  ULONG status = 0;
  std::vector<ULONG> halfReports;  // as sent, accepted or not
  int statusReads = 0;
  int positionReads = 0;  // the session's position read (POSITION)
  int starts = 0;
  int stops = 0;
  SimulatedMachine& machine;
};

// A host whose callbacks record what the driver calls. One at a time.
struct RecordingHost {
  RecordingHost();
  ~RecordingHost();

  struct Switch {
    AsioLong half;
    std::uint64_t position;    // from the time information, or 0
    std::uint64_t systemTime;  // ns, from the time information, or 0
    std::uint32_t flags;
    bool timeInfo;
    DWORD thread;
  };
  struct Message {
    AsioLong selector;
    AsioLong value;
  };

  ASIOCallbacks callbacks{};
  // What the host answers.
  AsioLong supportsTimeInfo = 1;
  AsioLong acceptsBufferSizeChange = 1;
  // Called inside each buffer switch (may stop the driver, block, ...).
  std::function<void(AsioLong half)> onSwitch;
  // Called inside each asioMessage after it is recorded (may release the driver).
  std::function<void(AsioLong selector)> onMessage;
  // Called inside each sampleRateDidChange after it is recorded.
  std::function<void(double rate)> onRateChange;

  // Forgets what was recorded.
  void Clear();
  std::vector<Switch> Switches() const;
  std::vector<Message> Messages() const;
  std::vector<double> RateChanges() const;
  // Waits (real time, bounded) until there were `count` switches / messages.
  bool WaitForSwitches(std::size_t count) const;
  bool WaitForMessages(std::size_t count) const;

 private:
  static void BufferSwitch(AsioLong half, ASIOBool direct);
  static void SampleRateDidChange(ASIOSampleRate rate);
  static AsioLong AsioMessage(AsioLong selector, AsioLong value, void* message, double* opt);
  static ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, AsioLong half, ASIOBool direct);
  void Record(const Switch& entry);

  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::vector<Switch> m_switches;
  std::vector<Message> m_messages;
  std::vector<double> m_rates;
  std::atomic<std::uint32_t> m_lastFlags{0};
};
