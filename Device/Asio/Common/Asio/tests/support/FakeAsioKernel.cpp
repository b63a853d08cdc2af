/*
 * Answers the driver's property requests from one block of session state and records what the
 * driver calls on its host. The constructor registers a lambda per request id and direction; test
 * methods such as Period then move the same state and set the events that the driver registered
 * through those requests. Half reports, stops and status reads are announced through changed, on
 * which the Wait methods sleep. On the host's side, static callbacks reach the live RecordingHost
 * through g_host, store the call under its own lock and then run the test's hook.
 */
#include "FakeAsioKernel.h"

#include <chrono>
#include <cstring>

#include "KsAccess.h"
#include "Windows.h"

namespace {

constexpr ULONG kDeviceSet = 0x55A8C0F3;  // Data1 of the device property set
constexpr auto kWaitLimit = std::chrono::seconds(10);

RecordingHost* g_host = nullptr;

// The filter whose session is modelled; the others take every buffer list.
const std::string kModelled = "filter-0";

bool InDeviceSet(const FakeKsRequest& request) { return ReadU32(request.request, 0) == kDeviceSet; }

// The caller's block must have room for size bytes.
void Put(BYTE* data, const void* value, std::size_t size) { std::memcpy(data, value, size); }

// The item id of a request, as the driver's table sends it.
constexpr ULONG Id(KsItem item) { return kKsItems[static_cast<std::size_t>(item)].id; }
// Items of the two sets that share an id share one answer, which tells the
// sets apart by InDeviceSet.
static_assert(Id(KsItem::SetDeviceSampleRate) == Id(KsItem::AsioOutputBuffers));
static_assert(Id(KsItem::SetDeviceBufferSize) == Id(KsItem::AsioBufferEvents));
static_assert(Id(KsItem::DeviceNotifyEvent) == Id(KsItem::AsioReleaseInputBuffers));
static_assert(Id(KsItem::DeviceReleaseNotifyEvent) == Id(KsItem::AsioReleaseOutputBuffers));
static_assert(Id(KsItem::DeviceSampleRateAt) == Id(KsItem::AsioPosition));

}  // namespace

// FakeKsSystem keys answers by id and flags alone, so registering here replaces an earlier answer
// with the same pair, and items of both sets that share an id must share a lambda. The lambdas
// capture this and stay registered, so no request may arrive once this object is destroyed.
FakeAsioKernel::FakeAsioKernel(SimulatedMachine& m) : machine(m) {
  FakeKsSystem& ks = machine.ks;
  constexpr ULONG GET = KSPROPERTY_TYPE_GET;
  constexpr ULONG SET = KSPROPERTY_TYPE_SET;

  ks.Answer(Id(KsItem::SetAsioClockSources), SET, [this](const FakeKsRequest&, BYTE*) {
    std::lock_guard hold(lock);
    return clockSourcesSettable;
  });
  ks.Answer(Id(KsItem::AsioInputBuffers), SET, [this](const FakeKsRequest& request, BYTE*) {
    std::lock_guard hold(lock);
    if (request.path != kModelled) {
      return true;
    }
    // A second list is refused until the inputs are released, unlike a second output list, which
    // is accepted and ignored.
    if (inputsMapped || refuseInputBuffers) {
      return false;
    }
    inputsMapped = true;
    inputList = request.data;
    return true;
  });
  ks.Answer(Id(KsItem::GetDeviceSampleRate), GET, [this](const FakeKsRequest& request, BYTE* data) {
    std::lock_guard hold(lock);
    const ULONG hz = RateOf(request.path);
    Put(data, &hz, 4);
    return true;
  });
  ks.Answer(Id(KsItem::SetDeviceSampleRate), SET, [this](const FakeKsRequest& request, BYTE*) {
    std::lock_guard hold(lock);
    if (InDeviceSet(request)) {  // the device's rate
      const ULONG hz = ReadU32(request.data, 0);
      // With the default rates, 48000 is taken and 96000 refused. A refused set leaves the
      // filter's rate as it was.
      if (rates.count(hz) == 0 || request.path == refuseRatePath) {
        return false;
      }
      (request.path == kModelled ? rate : otherRates[request.path]) = hz;
      return true;
    }
    if (!outputsMapped && request.path == kModelled) {  // a second list while mapped changes nothing
      outputsMapped = true;
      outputList = request.data;
    }
    return true;
  });
  ks.Answer(Id(KsItem::GetDeviceBufferSize), GET, [this](const FakeKsRequest&, BYTE* data) {
    std::lock_guard hold(lock);
    Put(data, &bufferSize, 4);
    return true;
  });
  ks.Answer(Id(KsItem::SetDeviceBufferSize), SET, [this](const FakeKsRequest& request, BYTE*) {
    // Both hooks run before the lock is taken: the mutex is not recursive, so a hook that calls
    // Signal or Period would otherwise deadlock.
    if (!InDeviceSet(request) && onEventsSet) {
      onEventsSet();
    }
    if (InDeviceSet(request) && onBufferSizeRequest) {
      onBufferSizeRequest();
    }
    std::lock_guard hold(lock);
    if (InDeviceSet(request)) {  // the session's buffer size: a whole step of the granularity
      const ULONG frames = ReadU32(request.data, 0);
      // With the default sizes, 480 passes (15 steps of 32), 500 fails (remainder 20) and 32 fails
      // as below the minimum of 64.
      if (frames < sizes[0] || frames > sizes[1] || frames % sizes[3] != 0) {
        return false;
      }
      bufferSize = frames;
      return true;
    }
    if (events[0] == nullptr) {  // registered events stay
      // The value is two 64-bit handles: the event of half 0 at byte 0, that of half 1 at byte 8.
      events[0] = reinterpret_cast<HANDLE>(ReadU64(request.data, 0));
      events[1] = reinterpret_cast<HANDLE>(ReadU64(request.data, 8));
    }
    return true;
  });
  ks.Answer(Id(KsItem::AsioReleaseEvents), SET, [this](const FakeKsRequest&, BYTE*) {
    std::lock_guard hold(lock);
    events[0] = events[1] = nullptr;
    return true;
  });
  ks.Answer(Id(KsItem::DeviceNotifyEvent), SET, [this](const FakeKsRequest& request, BYTE*) {
    std::lock_guard hold(lock);
    if (InDeviceSet(request)) {
      notify = reinterpret_cast<HANDLE>(ReadU64(request.data, 0));
    } else {
      // In the other set this id is AsioReleaseInputBuffers. The stream stops with it, since a
      // start needs both directions mapped.
      inputsMapped = false;
      running = false;
    }
    return true;
  });
  ks.Answer(Id(KsItem::DeviceReleaseNotifyEvent), SET, [this](const FakeKsRequest& request, BYTE*) {
    if (InDeviceSet(request) && onReleaseNotify) {
      onReleaseNotify();
    }
    std::lock_guard hold(lock);
    if (InDeviceSet(request)) {
      notify = nullptr;
    } else {
      outputsMapped = false;
      running = false;
    }
    return true;
  });
  ks.Answer(Id(KsItem::AsioHalfDone), SET, [this](const FakeKsRequest& request, BYTE*) {
    std::lock_guard hold(lock);
    halfReports.push_back(ReadU32(request.data, 0));
    changed.notify_all();
    // A report is refused while the session is stopped or a status flag is pending, but it has
    // been logged and has woken the waiters by then.
    return running && status == 0;
  });
  ks.Answer(Id(KsItem::DeviceClockState), GET, [](const FakeKsRequest&, BYTE* data) {
    const ULONG locked = 1;
    Put(data, &locked, 4);
    return true;
  });
  ks.Answer(Id(KsItem::AsioStart), SET, [this](const FakeKsRequest&, BYTE*) {
    if (onStartRequest) {
      onStartRequest();
    }
    std::lock_guard hold(lock);
    // Refused attempts count as well.
    ++starts;
    if (refuseStart || !inputsMapped || !outputsMapped) {
      return false;
    }
    // Primes one period: the session switches to half 1 and signals it.
    running = true;
    status = 0;
    position = 0;
    // Half 1 goes first, so the first Period after a start moves to half 0.
    half = 1;
    if (events[1] != nullptr) {
      SetEvent(events[1]);
    }
    return true;
  });
  ks.Answer(Id(KsItem::AsioStop), SET, [this](const FakeKsRequest&, BYTE*) {
    std::lock_guard hold(lock);
    ++stops;
    // The mapped lists and the events stay, so the session can start again without being given new
    // ones.
    running = false;
    changed.notify_all();
    return true;
  });
  ks.Answer(Id(KsItem::AsioStatus), GET, [this](const FakeKsRequest&, BYTE* data) {
    std::lock_guard hold(lock);
    Put(data, &status, 4);
    // Reading takes the flags, which lets half reports through again while the session runs.
    status = 0;
    ++statusReads;
    changed.notify_all();
    return true;
  });
  ks.Answer(Id(KsItem::DeviceSampleRateState), GET, [this](const FakeKsRequest& request, BYTE* data) {
    std::lock_guard hold(lock);
    // The third value is the index of the current rate, in the order DeviceSampleRateAt lists
    // them: 0 for 44100, 1 for any other rate.
    const ULONG state[4] = {7, 2, RateOf(request.path) == 44100 ? 0u : 1u, 0};
    Put(data, state, sizeof(state));
    return true;
  });
  ks.Answer(Id(KsItem::DeviceSampleRateAt), GET, [this](const FakeKsRequest& request, BYTE* data) {
    std::lock_guard hold(lock);
    if (InDeviceSet(request)) {
      // The index follows the 24-byte request header. Only 0 and 1 are answered, so a caller that
      // counts up until a refusal finds two rates.
      const ULONG index = ReadU32(request.request, 24);
      if (index > 1) {
        return false;
      }
      const ULONG entry[3] = {7, index, index == 0 ? 44100u : 48000u};
      Put(data, entry, sizeof(entry));
      return true;
    }
    // A stopped session reads as position 0, although the stored position keeps its value until
    // the next start.
    const ULONG64 value[2] = {running ? position : 0, 123456789};
    Put(data, value, sizeof(value));
    ++positionReads;
    return true;
  });
  ks.Answer(Id(KsItem::AsioOutputChannelInfo), GET, [](const FakeKsRequest& request, BYTE* data) {
    AsioChannelInfo info{};
    // Channel 0 is named "Out 1". The zeroed info leaves a terminator after the copied characters.
    const std::string name = "Out " + std::to_string(ReadU32(request.request, 24) + 1);
    std::copy(name.begin(), name.end(), info.name);
    info.group = 2;
    Put(data, &info, sizeof(info));
    return true;
  });
  ks.Answer(Id(KsItem::AsioCanSampleRate), SET, [this](const FakeKsRequest& request, BYTE*) {
    // Only the set of rates is consulted: the filter at refuseRatePath may say yes here and still
    // refuse the rate when it is set.
    std::lock_guard hold(lock);
    return rates.count(ReadU32(request.data, 0)) != 0;
  });
  ks.Answer(Id(KsItem::AsioLatencies), GET, [this](const FakeKsRequest&, BYTE* data) {
    std::lock_guard hold(lock);
    // The values are written even when the request is then refused, so only the result tells the
    // caller whether they count.
    Put(data, latencies, sizeof(latencies));
    return !latenciesRefused;
  });
  ks.Answer(Id(KsItem::AsioBufferSizes), GET, [this](const FakeKsRequest&, BYTE* data) {
    std::lock_guard hold(lock);
    Put(data, sizes, sizeof(sizes));
    return true;
  });
}

FakeAsioKernel::~FakeAsioKernel() = default;

// The modelled filter uses rate even if otherRates has an entry for it; another filter follows
// rate until it has its own entry.
ULONG FakeAsioKernel::RateOf(const std::string& path) const {
  const auto other = otherRates.find(path);
  return path == kModelled || other == otherRates.end() ? rate : other->second;
}

// After a start with 512 frames, the first call signals half 0 at position 512 and the second
// signals half 1 at 1024. The state changes before the event is set, and both happen under the
// lock, so a woken thread that asks for the position reads the new one.
void FakeAsioKernel::Period() {
  std::lock_guard hold(lock);
  if (!running) {
    return;
  }
  half = 1 - half;
  position += bufferSize;
  if (events[half] != nullptr) {
    SetEvent(events[half]);
  }
}

// Works on a stopped session too, and leaves half and position alone; which must be 0 or 1.
void FakeAsioKernel::Signal(ULONG which) {
  std::lock_guard hold(lock);
  if (events[which] != nullptr) {
    SetEvent(events[which]);
  }
}

// Flags add up until the status is read: raising 1 and then 4 reads as 5.
void FakeAsioKernel::RaiseStatus(ULONG flags) {
  std::lock_guard hold(lock);
  status |= flags;
}

void FakeAsioKernel::SignalNotify() {
  std::lock_guard hold(lock);
  if (notify != nullptr) {
    SetEvent(notify);
  }
}

// The count is a total since construction, not since this call, so reports already logged satisfy
// it at once. Waiting releases the lock, which lets the driver's requests be answered meanwhile.
bool FakeAsioKernel::WaitForHalfReports(std::size_t count) {
  std::unique_lock hold(lock);
  return changed.wait_for(hold, kWaitLimit, [&] { return halfReports.size() >= count; });
}

bool FakeAsioKernel::WaitForStops(int count) {
  std::unique_lock hold(lock);
  return changed.wait_for(hold, kWaitLimit, [&] { return stops >= count; });
}

bool FakeAsioKernel::WaitForStatusReads(int count) {
  std::unique_lock hold(lock);
  return changed.wait_for(hold, kWaitLimit, [&] { return statusReads >= count; });
}

// Recording host -------------------------------------------------------------

RecordingHost::RecordingHost() {
  // The ASIO callbacks carry no context pointer, so they find the host through this global. A
  // second live host would take over the first one's calls.
  g_host = this;
  callbacks = {
      .bufferSwitch = &RecordingHost::BufferSwitch,
      .sampleRateDidChange = &RecordingHost::SampleRateDidChange,
      .asioMessage = &RecordingHost::AsioMessage,
      .bufferSwitchTimeInfo = &RecordingHost::BufferSwitchTimeInfo,
  };
}

// The callbacks dereference g_host, so the driver must have stopped calling before the host is
// destroyed.
RecordingHost::~RecordingHost() { g_host = nullptr; }

// The entry is stored and announced before the hook runs, so WaitForSwitches can return while the
// hook still holds the driver's thread. The lock is released first, so a hook may itself call
// Switches or Clear.
void RecordingHost::Record(const Switch& entry) {
  {
    std::lock_guard hold(m_lock);
    m_switches.push_back(entry);
  }
  m_changed.notify_all();
  if (onSwitch) {
    onSwitch(entry.half);
  }
}

void RecordingHost::BufferSwitch(AsioLong half, ASIOBool) {
  g_host->Record(
      {.half = half, .position = 0, .systemTime = 0, .flags = 0, .timeInfo = false, .thread = GetCurrentThreadId()});
}

ASIOTime* RecordingHost::BufferSwitchTimeInfo(ASIOTime* time, AsioLong half, ASIOBool) {
  const AsioTimeInfo& info = time->timeInfo;
  // Positions and times arrive as two 32-bit halves: hi 1 and lo 512 make 4294967808.
  g_host->Record({.half = half,
                  .position = (static_cast<std::uint64_t>(info.samplePosition.hi) << 32) | info.samplePosition.lo,
                  .systemTime = (static_cast<std::uint64_t>(info.systemTime.hi) << 32) | info.systemTime.lo,
                  .flags = info.flags,
                  .timeInfo = true,
                  .thread = GetCurrentThreadId()});
  // As hosts do, it reads the time information again at the end of its
  // switch: the block must still be there (the sanitizers would see it).
  g_host->m_lastFlags.store(time->timeInfo.flags, std::memory_order_relaxed);
  return nullptr;
}

// Waiters are not notified, since neither Wait method looks at the rates; onRateChange tells a
// test of the moment.
void RecordingHost::SampleRateDidChange(ASIOSampleRate rate) {
  {
    std::lock_guard hold(g_host->m_lock);
    g_host->m_rates.push_back(rate);
  }
  if (g_host->onRateChange) {
    g_host->onRateChange(rate);
  }
}

AsioLong RecordingHost::AsioMessage(AsioLong selector, AsioLong value, void*, double*) {
  {
    std::lock_guard hold(g_host->m_lock);
    g_host->m_messages.push_back({selector, value});
  }
  g_host->m_changed.notify_all();
  if (g_host->onMessage) {
    g_host->onMessage(selector);
  }
  // The answer is chosen after the hook has run, so a hook can still change what this very call
  // returns.
  switch (selector) {
    case kAsioSupportsTimeInfo:
      return g_host->supportsTimeInfo;
    case kAsioBufferSizeChange:
      return g_host->acceptsBufferSizeChange;
    default:
      return 1;
  }
}

// WaitForSwitches and WaitForMessages count from zero again after this; the hooks and the
// configured answers stay.
void RecordingHost::Clear() {
  std::lock_guard hold(m_lock);
  m_switches.clear();
  m_messages.clear();
  m_rates.clear();
}

// The copy is made under the lock, so a test can walk it while the driver keeps recording.
std::vector<RecordingHost::Switch> RecordingHost::Switches() const {
  std::lock_guard hold(m_lock);
  return m_switches;
}

std::vector<RecordingHost::Message> RecordingHost::Messages() const {
  std::lock_guard hold(m_lock);
  return m_messages;
}

std::vector<double> RecordingHost::RateChanges() const {
  std::lock_guard hold(m_lock);
  return m_rates;
}

bool RecordingHost::WaitForSwitches(std::size_t count) const {
  std::unique_lock hold(m_lock);
  return m_changed.wait_for(hold, kWaitLimit, [&] { return m_switches.size() >= count; });
}

bool RecordingHost::WaitForMessages(std::size_t count) const {
  std::unique_lock hold(m_lock);
  return m_changed.wait_for(hold, kWaitLimit, [&] { return m_messages.size() >= count; });
}
