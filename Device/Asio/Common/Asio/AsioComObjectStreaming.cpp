// The driver object's threads: the buffer-switch thread with its half
// reports and status messages, and the reset watch.
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "AsioComObject.h"
#include "AsioSessionStatus.h"
#include "MemoryApi.h"
#include "Windows.h"
#include "avrt.h"

namespace {

// An atomic load when no test has set one.
std::atomic<AsioComObject::SwitchTestHook> g_switchTestHook{nullptr};

// The status flags that the alternate host mode turns into messages only
// when the host asked for them (a non-zero host mode word), in this order.
struct StatusMessage {
  ULONG status;
  AsioLong message;
};
constexpr StatusMessage kHostModeMessages[] = {
    {.status = kAsioStatusOutputLate, .message = kAsioMessageRenderFailed},
    {.status = kAsioStatusCaptureOverflow, .message = kAsioMessageCaptureOverflow},
    {.status = kAsioStatusOutputError, .message = kAsioMessageOutputError},
    {.status = kAsioStatusInputError, .message = kAsioMessageInputError},
};

// The multimedia class scheduler, loaded while any buffer-switch thread runs.
// Guarded by `lock`.
struct Scheduler {
  std::mutex lock;
  HMODULE module = nullptr;
  AvSetMmThreadCharacteristicsAProc join = nullptr;
  AvRevertMmThreadCharacteristicsProc leave = nullptr;
  AvSetMmThreadPriorityProc raise = nullptr;
  int threads = 0;  // buffer-switch threads running
};

Scheduler& TheScheduler() {
  static Scheduler scheduler;
  return scheduler;
}

// A buffer-switch thread's scheduling for its life: the "Pro Audio" task at
// high priority, or time-critical priority without the scheduler; 1 ms timer
// resolution while any such thread runs.
class ProAudioScheduling {
 public:
  explicit ProAudioScheduling(HANDLE thread) {
    Scheduler& s = TheScheduler();
    {
      std::lock_guard hold(s.lock);
      if (s.module == nullptr) {
        s.module = LoadLibraryA("avrt.dll");
        if (s.module != nullptr) {
          s.join = reinterpret_cast<AvSetMmThreadCharacteristicsAProc>(
              GetProcAddress(s.module, "AvSetMmThreadCharacteristicsA"));
          s.leave = reinterpret_cast<AvRevertMmThreadCharacteristicsProc>(
              GetProcAddress(s.module, "AvRevertMmThreadCharacteristics"));
          s.raise = reinterpret_cast<AvSetMmThreadPriorityProc>(GetProcAddress(s.module, "AvSetMmThreadPriority"));
        }
      }
      if (++s.threads == 1) {
        timeBeginPeriod(1);
      }
      m_join = s.join;
      m_leave = s.leave;
      m_raise = s.raise;
    }
    if (m_join != nullptr) {
      DWORD index = 0;
      m_task = m_join("Pro Audio", &index);
      if (m_task != nullptr && m_raise != nullptr) {
        m_raise(m_task, AVRT_PRIORITY_HIGH);
      }
    } else {
      SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
    }
  }

  ~ProAudioScheduling() {
    if (m_task != nullptr && m_leave != nullptr) {
      m_leave(m_task);
    }
    Scheduler& s = TheScheduler();
    std::lock_guard hold(s.lock);
    if (--s.threads == 0) {
      if (s.module != nullptr) {
        FreeLibrary(s.module);
      }
      s.module = nullptr;
      s.join = nullptr;
      s.leave = nullptr;
      s.raise = nullptr;
      timeEndPeriod(1);
    }
  }

  ProAudioScheduling(const ProAudioScheduling&) = delete;
  ProAudioScheduling& operator=(const ProAudioScheduling&) = delete;

 private:
  AvSetMmThreadCharacteristicsAProc m_join = nullptr;
  AvRevertMmThreadCharacteristicsProc m_leave = nullptr;
  AvSetMmThreadPriorityProc m_raise = nullptr;
  HANDLE m_task = nullptr;
};

// The reset watch whose thread is acting on its driver, on that thread.
thread_local const void* t_resetWatchActing = nullptr;
// The buffer-switch thread's shared state, on that thread.
thread_local void* t_switchThread = nullptr;

// Counts a thread of the library from its start to its last step.
class LibraryThread {
 public:
  LibraryThread() = default;
  ~LibraryThread() { ComObjectBase::ThreadEnded(); }
  LibraryThread(const LibraryThread&) = delete;
  LibraryThread& operator=(const LibraryThread&) = delete;
};

ASIOSamples Split(ULONG64 value) {
  return {.hi = static_cast<std::uint32_t>(value >> 32), .lo = static_cast<std::uint32_t>(value)};
}

ULONG64 Join(const ASIOTimeStamp& stamp) { return (static_cast<ULONG64>(stamp.hi) << 32) | stamp.lo; }

}  // namespace

// Buffer-switch thread ---------------------------------------------------

void AsioComObject::SetSwitchTestHook(SwitchTestHook hook) { g_switchTestHook.store(hook, std::memory_order_release); }

AsioComObject::HostCall::HostCall(AsioComObject& driver, Where kind) : m_life(driver.m_life), m_kind(kind) {
  // Every call on the thread marks where it is, a call the host makes back
  // into the driver from inside another included (a message sent from
  // outputReady inside the switch is a message): the innermost call is the
  // one that may hold the host. Its return puts back the mark of the call
  // around it. A thread the driver has let go makes its calls as any other
  // thread of the host.
  SwitchThread* const thread = driver.ThisSwitchThread();
  if (thread == nullptr) {
    return;
  }
  m_outer = thread->where.load();
  if (m_outer != kLetGo && thread->where.compare_exchange_strong(m_outer, kind)) {
    m_thread = thread;
  }
}

bool AsioComObject::HostCall::Survived() {
  if (m_thread != nullptr) {
    int expected = m_kind;
    if (!m_thread->where.compare_exchange_strong(expected, m_outer)) {
      return false;  // let go: the driver may be gone
    }
  }
  return !m_life->gone;
}

AsioComObject::SwitchThread* AsioComObject::ThisSwitchThread() const {
  auto* thread = static_cast<SwitchThread*>(t_switchThread);
  return thread != nullptr && thread->life == m_life ? thread : nullptr;
}

bool AsioComObject::OnBufferSwitchThread() const { return ThisSwitchThread() != nullptr; }

bool AsioComObject::OnLiveSwitchThread() const {
  const SwitchThread* thread = ThisSwitchThread();
  return thread != nullptr && thread->where != kLetGo;
}

AsioComObject::HeldBuffers::~HeldBuffers() {
  for (ULONG i = 0; i < count; ++i) {
    VirtualFree(blocks[i], 0, MEM_RELEASE);
  }
}

void AsioComObject::KeepBuffersFor(SwitchThread& thread) {
  if (!thread.inSwitch) {
    return;  // inside a message only: it uses no buffer
  }
  if (m_heldBuffers == nullptr) {
    m_heldBuffers = std::make_shared<HeldBuffers>();
  }
  thread.buffers = m_heldBuffers;
}

DWORD AsioComObject::BufferSwitchThread(LPVOID context) {
  const LibraryThread counted;  // counted by start
  const std::shared_ptr<SwitchThread> thread = std::move(*static_cast<std::shared_ptr<SwitchThread>*>(context));
  delete static_cast<std::shared_ptr<SwitchThread>*>(context);
  t_switchThread = thread.get();
  thread->driver->RunBufferSwitch();
  t_switchThread = nullptr;
  return 0;
}

void AsioComObject::RunBufferSwitch() {
  // Kept on the stack: it ends after the object may be gone.
  const ProAudioScheduling scheduling(m_bufferSwitchThread);
  ULONG64 nanoseconds = 0;
  LARGE_INTEGER counter{};
  KsGetAsioPosition(Target(m_masterIndex), &m_driverPosition, &nanoseconds);
  QueryPerformanceCounter(&counter);
  m_performanceCount = counter.QuadPart;
  m_threadStarted = true;
  m_threadStarted.notify_all();

  for (;;) {
    const DWORD woke = WaitForMultipleObjects(2, m_halfEvents, FALSE, INFINITE);
    if (woke == WAIT_FAILED) {
      break;  // the events are gone: nothing can wake this thread again
    }
    if (m_running) {
      if (m_stopping) {
        break;
      }
      ULONG current = woke - WAIT_OBJECT_0;
      if (current > 1) {
        current = m_expectedHalf;
      }
      // Both halves may have been signalled meanwhile: the expected one goes
      // first and the other is signalled again for the next round.
      if (current != m_expectedHalf && WaitForSingleObject(m_halfEvents[m_expectedHalf], 0) == WAIT_OBJECT_0) {
        SetEvent(m_halfEvents[current]);
        current = m_expectedHalf;
      }
      m_expectedHalf = 1 - current;
      // The kernel's position is handed to the host only in the driver
      // position mode; otherwise the round trip to the kernel would only
      // delay the host's call, by more the longer the thread slept. The host
      // may turn the mode on at any time: it is read once here, and this
      // wake-up's switch follows what was read, so that it never hands over
      // a position that was not read for it.
      m_wakeInDriverPositionMode = m_driverPositionMode;
      if (m_wakeInDriverPositionMode) {
        KsGetAsioPosition(Target(m_masterIndex), &m_driverPosition, &nanoseconds);
        QueryPerformanceCounter(&counter);
        m_performanceCount = counter.QuadPart;
      }
      if (const SwitchTestHook hook = g_switchTestHook.load(std::memory_order_acquire)) hook(this);
      // The host processes the half that the kernel driver has just left.
      if (!DoBufferSwitch(1 - current)) {
        return;  // the driver is gone or done with this thread
      }
    }
    if (m_stopping) {
      break;
    }
  }
}

bool AsioComObject::DoBufferSwitch(ULONG half) {
  ASIOCallbacks* host = m_callbacks;
  if (m_running && host != nullptr) {
    m_lastHalf = half;
    ASIOTimeStamp stamp{};
    GetSystemTimeStamp(&stamp);
    const ULONG64 position = m_cachedPosition + m_bufferSize;
    m_cachedStamp = Join(stamp);
    m_cachedPosition = position;
    AsioTimeInfo& info = m_asioTime.timeInfo;
    if (!m_wakeInDriverPositionMode) {
      info.samplePosition = Split(position);
      info.systemTime = stamp;
    } else {
      // The stream's own position, at the performance counter's reading in
      // nanoseconds.
      LARGE_INTEGER frequency{};
      QueryPerformanceFrequency(&frequency);
      const auto ns = static_cast<ULONG64>(static_cast<long double>(m_performanceCount) * 1e9L /
                                           static_cast<long double>(frequency.QuadPart));
      info.samplePosition = Split(m_driverPosition);
      const ASIOSamples time = Split(ns);
      info.systemTime = {.hi = time.hi, .lo = time.lo};
    }
    m_asioTime.timeCode.timeCodeSamples = info.samplePosition;
    // The thread's own state, which outlives the object while the thread is
    // inside the host's switch.
    SwitchThread& thread = *static_cast<SwitchThread*>(t_switchThread);
    thread.inSwitch = true;
    HostCall call(*this, kInSwitch);
    bool survived = false;
    if (m_timeInfoMode) {
      // The changes are announced in this switch's copy only: the buffers'
      // time information never keeps them, also when the host's switch is
      // let go before it returns, so that no later switch announces them
      // again.
      info.sampleRate = m_timeInfoRate;
      thread.time = m_asioTime;
      thread.time.timeInfo.flags |= m_timeFlagsToAnnounce.exchange(0);
      host->bufferSwitchTimeInfo(&thread.time, static_cast<AsioLong>(half), ASIOTrue);
      survived = call.Survived();
    } else {
      host->bufferSwitch(static_cast<AsioLong>(half), ASIOTrue);
      survived = call.Survived();
    }
    thread.inSwitch = false;
    if (!survived) {
      return false;
    }
  }
  if (!m_hostCallsOutputReady && m_running && m_callbacks.load() != nullptr) {
    return ReportHalf(half);
  }
  return true;
}

bool AsioComObject::ReportHalf(ULONG half) {
  if (!m_running || !MasterOpen()) {
    return true;
  }
  if (KsSetAsioHalfDone(Target(m_masterIndex), half != 0 ? 1 : 0)) {
    m_lastStatus = 0;
    return true;
  }
  // Refused: status is pending. Each distinct status is reported once.
  ULONG status = 0;
  KsGetAsioStatus(Target(m_masterIndex), &status);
  ++m_lateReports;
  if (status == m_lastStatus) {
    return true;
  }
  m_lastStatus = status;
  // The host may release the driver from inside any of these: each returns
  // false then, and nothing of the object is touched after it. It may also
  // dispose of its buffers and free its callbacks inside one: each message
  // reads them again, and none is sent without them.
  AsioLong answer = 0;
  auto message = [this, &answer](AsioLong selector, AsioLong value = 0) {
    answer = 0;
    const auto send = HostCallback(&ASIOCallbacks::asioMessage);
    if (send == nullptr) {
      return true;
    }
    HostCall call(*this, kInMessage);
    answer = send(selector, value, nullptr, nullptr);
    return call.Survived();
  };
  if ((status & kAsioStatusBufferSize) != 0) {
    ULONG sizes[4] = {};
    KsGetAsioBufferSizes(Target(m_masterIndex), sizes);
    if (!message(kAsioBufferSizeChange, static_cast<AsioLong>(sizes[2]))) {
      return false;
    }
    if (answer == 0 && !message(kAsioResetRequest)) {
      return false;
    }
  }
  if ((status & kAsioStatusResetWanted) != 0 && !message(kAsioResetRequest)) {
    return false;
  }
  if (m_alternateHostMode) {
    if ((status & kAsioStatusOtherRate) != 0 && !message(kAsioMessageOtherRate)) {
      return false;
    }
    if ((status & kAsioStatusNotLocked) != 0 && !message(kAsioMessageNotLocked)) {
      return false;
    }
    if (m_hostModeWord != 0) {
      for (const StatusMessage& entry : kHostModeMessages) {
        if ((status & entry.status) != 0 && !message(entry.message)) {
          return false;
        }
      }
    }
  }
  return true;
}

// Reset watch ------------------------------------------------------------

AsioComObject::ResetWatch::~ResetWatch() {
  if (notify != nullptr) {
    CloseHandle(notify);
  }
}

bool AsioComObject::StartResetWatch() {
  auto watch = std::make_shared<ResetWatch>();
  watch->driver = this;
  watch->notify = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (watch->notify == nullptr) {
    return false;
  }
  auto* context = new (std::nothrow) std::shared_ptr<ResetWatch>(watch);
  if (context == nullptr) {
    return false;
  }
  ComObjectBase::ThreadStarting();
  m_resetWatchThread = CreateThread(nullptr, 0, &AsioComObject::ResetWatchThread, context, CREATE_SUSPENDED,
                                    &m_resetWatchThreadId);
  if (m_resetWatchThread == nullptr) {
    ComObjectBase::ThreadEnded();
    delete context;
    m_resetWatchThreadId = 0;
    return false;
  }
  m_resetWatch = std::move(watch);
  ResumeThread(m_resetWatchThread);
  for (ULONG k = 0; k < m_deviceCount; ++k) {
    KsSetDeviceNotifyEvent(Target(k), m_resetWatch->notify);
  }
  return true;
}

void AsioComObject::StopResetWatch() {
  for (ULONG k = 0; k < m_deviceCount; ++k) {
    KsSetDeviceReleaseNotifyEvent(Target(k));
  }
  if (m_resetWatch == nullptr) {
    return;
  }
  m_resetWatch->stop = true;
  if (t_resetWatchActing == m_resetWatch.get()) {
    // On the watch thread itself: closing the devices after a notification,
    // or a host that releases the driver from inside the reset request. The
    // thread holds the lock or is this very call's caller; it leaves the
    // object alone from here on, and whoever destroys it closes the handle.
    m_resetWatch->driver = nullptr;
    return;
  }
  SetEvent(m_resetWatch->notify);
  // A thread that is not inside the host's call sees the stop under the lock
  // and ends at once: it is waited for, so that nothing of it outlives this
  // call (on virtual time a time-out may pass before the system has even run
  // it). Only one inside the host's call is given the time-out.
  bool inHost = false;
  {
    std::lock_guard probe(m_resetWatch->lock);
    inHost = m_resetWatch->inHost;
  }
  WaitForSingleObject(m_resetWatchThread, inHost ? kResetWatchStopMs : INFINITE);
  {
    // A thread still in the host's call after the time-out does not touch the
    // object again once it returns.
    std::lock_guard hold(m_resetWatch->lock);
    m_resetWatch->driver = nullptr;
  }
  CloseHandle(m_resetWatchThread);
  m_resetWatch.reset();
  m_resetWatchThread = nullptr;
  m_resetWatchThreadId = 0;
}

DWORD AsioComObject::ResetWatchThread(LPVOID context) {
  const LibraryThread counted;  // counted by StartResetWatch
  const std::shared_ptr<ResetWatch> watch = std::move(*static_cast<std::shared_ptr<ResetWatch>*>(context));
  delete static_cast<std::shared_ptr<ResetWatch>*>(context);
  WaitForSingleObject(watch->notify, INFINITE);
  std::unique_lock hold(watch->lock);
  if (watch->stop || watch->driver == nullptr) {
    return 0;
  }
  t_resetWatchActing = watch.get();
  watch->driver->RunResetWatch(hold);
  t_resetWatchActing = nullptr;
  return 0;
}

void AsioComObject::RunResetWatch(std::unique_lock<std::mutex>& hold) {
  ResetWatch& watch = *m_resetWatch;
  // The host's call, without the lock: the host may release the driver from
  // inside it. True while the driver is still there afterwards.
  // The callbacks are read again for each message: the host may dispose of
  // them inside the one before.
  auto tell = [&](AsioLong selector) {
    const auto send = HostCallback(&ASIOCallbacks::asioMessage);
    if (send == nullptr) {
      return true;
    }
    watch.inHost = true;
    hold.unlock();
    send(selector, 0, nullptr, nullptr);
    hold.lock();
    watch.inHost = false;
    return watch.driver != nullptr;
  };
  if (m_initialised) {
    if (!tell(kAsioResetRequest)) {
      return;
    }
    if (m_alternateHostMode && !tell(kAsioMessageDeviceRemoved)) {
      return;
    }
  }
  // Also when the stream never ran: a buffer-switch thread may wait still.
  stop();
  CloseDevices();
}
