// The driver object that an ASIO host creates and drives through IASIO.
//
// One object combines up to four devices into one ASIO driver. Its
// construction discovers them: it finds each device's control filter path,
// opens the filter exclusively, reads its description, sets every device to
// one sample rate and numbers the channels of all devices one after another
// (device 0's first). The master device receives the streaming requests and
// answers the driver-wide queries.
//
// An object whose discovery found nothing usable is still created; init then
// fails and the host shows the error message.
//
// Streaming: start creates the buffer-switch thread, which turns the kernel
// driver's half events into the host's bufferSwitch calls and reports each
// finished half back; stop ends it and returns once it has ended, or once it
// has been inside a call to the host for longer than the time-out. The
// reset watch turns a device stop or removal into a reset request to the
// host; the deferred-call worker sends one private setting off the host's
// thread.
//
// Threads: construction, destruction and the IASIO operations run on the
// host's threads; CloseDevices also on the reset-watch thread, serialised by
// m_closeLock. start, stop, createBuffers and disposeBuffers are serialised
// by m_streamLock (the reset watch stops the stream too); the buffer-switch
// thread reads the flags they publish, never the lock. The service library
// reports values on its own thread (OnValuesReceived): only once
// construction has finished and until destruction begins, which waits for a
// report under way to end (for one inside the host's call, up to its
// time-out). A report still under way then is left the service library's
// binders: it closes the driver's connections once out of the host's call,
// and a thread of the driver ends the library after it. Each binder's end
// closes every connection of the process: the other drivers of the process
// (one the host made meanwhile) connect again once it is over.
//
// A host may release the driver from inside any call the driver makes into
// it, on any thread: every such call goes through HostCall, and after it
// nothing of the object is touched unless it is still there. Released on the
// buffer-switch thread, the object lets that thread go (it ends once the
// host's call returns) and frees what the thread held at once.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "Asio.h"
#include "AsioMessages.h"
#include "ComObjectBase.h"
#include "DeferredCallWorker.h"
#include "KsAccess.h"
#include "KsDeviceHandle.h"
#include "ParlinkInterface.h"
#include "WinReg.h"

constexpr ULONG kAsioMaxDevices = 4;
// How long stop waits for the buffer-switch thread, and the reset watch's
// stop for its thread, in ms.
constexpr DWORD kBufferSwitchStopMs = 1000;
constexpr DWORD kResetWatchStopMs = 1000;
// How long destruction waits for a device report inside the host's reset
// request, in ms.
constexpr DWORD kReportStopMs = 1000;
// Entries of each direction's channel map: every device's buffer lists in all.
constexpr ULONG kAsioChannelMapSize = 80;
static_assert(kAsioMaxDevices * kKsBufferListChannels == kAsioChannelMapSize);

struct AsioDeviceRecord {
  KsDeviceHandle handle;
  // The filter is open and the device takes part in streaming. Set again on
  // the service library's thread when a device comes back.
  std::atomic<LONG> active{0};
  DriverDeviceDescription description{};
  char devicePath[260] = {};
  PX::Variant identifier;  // the device as the service library names it
  std::unique_ptr<PX::ParlinkInterface> binder;
  // Discovery connected it to the service: it is connected again after a
  // release of the service library that the driver did not make. Written
  // and read under the live drivers' lock.
  bool connects = false;
  // The last period between two releases of the service library in which a
  // connection of the record was made; it is made once per period. Under
  // the live drivers' lock.
  std::uint64_t connectedIn = 0;
};

// Where an ASIO channel lives.
struct AsioChannelMapEntry {
  bool mapped = false;
  ULONG device = 0;         // record index
  ULONG deviceChannel = 0;  // channel number within that device
};

class AsioComObject final : public IASIO, public ComObjectBase {
 public:
  // The factory's create function: the new object's non-delegating part, or
  // null when it cannot be allocated.
  static ComObjectBase* CreateInstance(IUnknown* outer, HRESULT* result);

  explicit AsioComObject(IUnknown* outer);
  ~AsioComObject() override;

  // IUnknown, forwarded to the controlling IUnknown.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override;

  // IASIO. Result codes: ASE_OK done; ASE_SUCCESS a future selector done;
  // ASE_NotPresent no device, or no channel of that number; ASE_InvalidMode
  // the call does not fit the state (buffers or streaming); ASE_NoClock a
  // rate or clock source the devices refuse; ASE_NoMemory an allocation or
  // thread that could not be made; ASE_HWMalfunction the kernel driver
  // refused or its device is gone; ASE_InvalidParameter a bad argument or an
  // unknown selector.
  ASIOBool init(void* sysHandle) override;
  void getDriverName(char* name) override;
  AsioLong getDriverVersion() override;
  void getErrorMessage(char* string) override;
  ASIOError start() override;
  ASIOError stop() override;
  ASIOError getChannels(AsioLong* numInputChannels, AsioLong* numOutputChannels) override;
  ASIOError getLatencies(AsioLong* inputLatency, AsioLong* outputLatency) override;
  ASIOError getBufferSize(AsioLong* minSize, AsioLong* maxSize, AsioLong* preferredSize,
                          AsioLong* granularity) override;
  ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
  ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getClockSources(ASIOClockSource* clocks, AsioLong* numSources) override;
  ASIOError setClockSource(AsioLong reference) override;
  ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
  ASIOError getChannelInfo(ASIOChannelInfo* info) override;
  ASIOError createBuffers(ASIOBufferInfo* bufferInfos, AsioLong numChannels, AsioLong bufferSize,
                          ASIOCallbacks* callbacks) override;
  ASIOError disposeBuffers() override;
  ASIOError controlPanel() override;
  ASIOError future(AsioLong selector, void* opt) override;
  ASIOError outputReady() override;

  // 0 with the control filter path of the device that info describes.
  static LSTATUS ReadDevicePath(const PX::DeviceInfo& info, char path[260]);
  // The service library's report of values for a connected device.
  static void OnValuesReceived(void* context, const PX::Variant* device, const PX::Variant* values);
  // Tell the service the private settings -240 and -241 (when they change)
  // and the monitor gains -242 of an ASIO input. SendMonitorGains always
  // answers ASE_SUCCESS.
  void SendParam240(bool value);
  // At once, or through the deferred-call worker.
  void SendParam241(bool value, bool atOnce = true);
  ASIOError SendMonitorGains(double leftDb, double rightDb, LONG asioInput);
  // Closes every device for good.
  void CloseDevices();

  // A device record's control filter, as the kernel-access wrappers take
  // it; its handle is null for an index out of range.
  KsTarget Target(ULONG device);
  // The control filter of the device that owns an ASIO channel, and the
  // channel's number there; the handle is null for a channel that no device
  // owns (*deviceChannel is then unchanged).
  KsTarget ChannelTarget(bool input, LONG asioChannel, ULONG* deviceChannel);
  // A device record's parts: null for an index out of range.
  KsDeviceHandle* DeviceHandle(ULONG device);
  DriverDeviceDescription* DeviceDescription(ULONG device);
  KsPointerWidth PointerWidth() const { return m_pointerWidth; }

  // A point at which a test may act on the buffer-switch thread, to bring
  // about an interleaving: a wake-up has read the driver position mode (and
  // in it the position), the host's switch follows. Runs with no lock held,
  // for every driver object of the process; null for none.
  using SwitchTestHook = void (*)(AsioComObject* driver);
  static void SetSwitchTestHook(SwitchTestHook hook);
  // The blocks in which the service library's reports count themselves,
  // alive in the process: a report may hold its driver's block past the
  // driver's end, never past the moment it counts its thread out.
  static LONG ReportBlocks();
  // Points at which a test may act on a connection to the service as it is
  // made, and on its reports: the hook runs with no lock of the driver
  // held, for every driver object of the process (`driver` is the
  // connection's context, which need not be a live driver); null for none.
  enum class ServiceTestPoint {
    kConnecting,      // a record of the driver is about to be connected, outside the live drivers' lock
    kConnected,       // ... the service library's call has returned
    kValuesReceived,  // the library reports values to a connection of the driver, before it is looked at
  };
  using ServiceTestHook = void (*)(ServiceTestPoint point, const void* driver);
  static void SetServiceTestHook(ServiceTestHook hook);

 private:
  // A private setting as last decided, under its lock, which is held from
  // the decision until the value is sent (or queued for the worker, which
  // sends in order): of two host threads that ask opposite values at once,
  // the device ends on the value asked last.
  struct Flag {
    std::mutex lock;
    bool last = false;
  };

  // 1 when at least one device is usable, else 0.
  int Discover();
  // Devices found with a registered control filter path, at most four.
  ULONG FindDevices();
  // Opens the record's filter when it is found but inactive, and adds its
  // channels to the totals. Called with m_closeLock held.
  void ActivateDevice(ULONG index);
  // 1 when the first active device answers a working driver version.
  int CheckDriverVersion();
  // The rate in Hz a device runs at; false when it cannot be read.
  bool ReadDeviceRate(ULONG device, ULONG* hz);

  // The buffer-switch thread's routine (context: a heap-allocated
  // std::shared_ptr<SwitchThread>, which it frees).
  static DWORD BufferSwitchThread(LPVOID context);
  // Hands the half that the kernel driver has just left to the host, with
  // the position and time of this wake-up (the kernel's, read at the
  // wake-up, in the driver position mode as read then; else the cached
  // ones), then reports it done unless the host calls outputReady.
  // Buffer-switch thread. False when the driver is gone or has let the
  // thread go: nothing of it may be touched.
  bool DoBufferSwitch(ULONG half);
  // Tells the kernel driver that the host has finished `half`; a refusal
  // means status is pending, which is read and turned into host messages.
  // Buffer-switch thread, or the host's thread through outputReady. False
  // as DoBufferSwitch.
  bool ReportHalf(ULONG half);
  // The reset watch: a thread that waits for the devices' notify event.
  bool StartResetWatch();
  // Waits up to kResetWatchStopMs for the thread; one that is still inside
  // the host's reset request then leaves the object alone for good.
  void StopResetWatch();
  // Context: a heap-allocated std::shared_ptr<ResetWatch>, which it frees.
  static DWORD ResetWatchThread(LPVOID watch);

  // A device's usable channels of one direction: what its description
  // reports, bounded by the kernel's buffer lists.
  static ULONG UsableChannels(ULONG reported);
  // The pointer width of the process the driver was loaded into: a 32-bit
  // process's requests carry 32-bit pointers and handles.
  static KsPointerWidth ProcessPointerWidth();
  // Connects the record to the service, unless a binder's end is under
  // way: that end connects it once it is over.
  void ConnectDevice(ULONG index);
  // Connects a record of a driver that is still live, once since the last
  // release of the service library, unless an end is under way. The call to
  // the library is made outside the live drivers' lock: it may wait for a
  // callback whose host destroys or makes a driver.
  static void ConnectRecord(AsioComObject* driver, ULONG index);
  // Ends binders: each releases the service library, which closes every
  // connection of the process, those of the other drivers too. A binder a
  // connection is being made on is left to that connection's maker, which
  // ends it once its call has returned. The drivers that live on connect
  // again once no end is under way.
  static void EndBinders(std::unique_ptr<PX::ParlinkInterface>* binders, std::size_t count);
  // One end is over; the last connects the live drivers' records again.
  static void EndOver();
  // The binders' ends begun so far, and whether one is under way.
  struct EndsSeen {
    std::uint64_t period;
    bool underWay;
  };
  static EndsSeen EndsNow();
  // A call of the service library, asked again when it failed for want of
  // the service while a binder's end was under way or began meanwhile: that
  // end released the library of the whole process, and failed the calls of
  // every driver that were under way (a driver made while an older one's
  // binders end on another thread discovers its devices meanwhile).
  static std::int32_t AskThroughEnds(const std::function<std::int32_t()>& call);
  void MapChannels();
  // The master (the first active device), the channel maps and the totals
  // from the active devices. m_streamLock is held, with no buffers.
  void Relayout();
  void SendParam(std::int32_t id, const PX::Variant& value, ULONG device);
  // To every found device, when the value differs from the one sent last.
  void SendFlag(std::int32_t id, bool value, Flag& flag);
  // A report to a live driver, whose m_closeLock the caller took.
  void ValuesReceived(const PX::Variant& device, const PX::Variant& values, std::unique_lock<std::mutex> closeHeld);
  static void SendParam241Step(ULONG_PTR driver, ULONG_PTR value, ULONG_PTR, ULONG_PTR);
  bool MasterOpen();
  // On a buffer-switch thread of this driver (ThisSwitchThread): the host
  // is inside a call the thread made, which may be its switch; createBuffers,
  // disposeBuffers and start are refused there.
  bool OnBufferSwitchThread() const;
  // ... one the driver has not let go: a stop may be waiting for it, so
  // that it must not wait for the stream lock.
  bool OnLiveSwitchThread() const;
  // The buffer-switch thread's loop, from the moment it has started.
  void RunBufferSwitch();
  // With watch.lock held; the lock is let go around the host's calls.
  void RunResetWatch(std::unique_lock<std::mutex>& hold);
  // stop and disposeBuffers with m_streamLock held.
  ASIOError StopLocked();
  void DisposeBuffersLocked();
  // Clears m_callbacks and waits for the threads reading the block.
  void ForgetCallbacks();
  // The host's callback `member`, read from the callbacks block as it is now
  // (null without callbacks); the block is never touched after it, so that
  // disposeBuffers on another thread, or inside the host's call, may free it
  // any time after. Read again before every call into the host.
  template <typename Callback>
  Callback HostCallback(Callback ASIOCallbacks::*member) {
    ++m_callbackReaders;
    const ASIOCallbacks* host = m_callbacks.load();
    const Callback callback = host != nullptr ? host->*member : nullptr;
    --m_callbackReaders;
    return callback;
  }
  // The kernel drivers let go of the buffers; the blocks stay.
  void ReleaseKernelBuffersLocked();
  // Frees the blocks (the layout that waited for them follows).
  void FreeBufferBlocksLocked();
  // Hands every active device the lists of the blocks by the channel maps;
  // false when one refused or no device took them.
  bool MapBuffersLocked();
  // Sets the buffer size on every active device and checks it was taken.
  bool SetDeviceBufferSizesLocked(ULONG frames);
  // The stream and buffers end for good, at destruction; also on the
  // buffer-switch thread, when the host releases the driver from inside a
  // call the thread made.
  void EndStreamForGood();
  // Releases the half events and ends the buffer-switch thread, whatever the
  // state of the devices. After `waitMs` a thread inside the host's message
  // is let go; one inside the host's switch is waited for further when
  // `waitForSwitch`, else kept with its events for a later call (false).
  // m_streamLock is held.
  bool EndBufferSwitchThread(bool master, DWORD waitMs, bool waitForSwitch);
  ASIOError InputMonitor(const ASIOInputMonitor* monitor);
  ASIOError ChannelName(void* parameter);
  ASIOError DescriptionBlock(void* parameter);
  ASIOError Diagnostics(void* parameter);
  ASIOError MonitorGains(const void* parameter);

  ULONG m_deviceCount = 0;
  std::array<AsioDeviceRecord, kAsioMaxDevices> m_devices;
  std::atomic<ULONG> m_masterIndex{0};  // changed when a first device comes back
  // Sums over the active devices; raised on the service library's thread
  // when a device comes back.
  std::atomic<LONG> m_totalInputs{0};
  std::atomic<LONG> m_totalOutputs{0};
  // Written under m_streamLock and m_layoutLock, read under either.
  std::array<AsioChannelMapEntry, kAsioChannelMapSize> m_inputMap{};
  std::array<AsioChannelMapEntry, kAsioChannelMapSize> m_outputMap{};
  ULONG m_largestBufferSize = 0;
  std::atomic<ASIOSampleRate> m_sampleRate{0.0};
  KsClockSourceList m_clockSources{};
  std::atomic<LONG> m_currentClockSource{0};
  // The host's, from createBuffers until disposeBuffers: the host may free
  // the block with its buffers.
  std::atomic<ASIOCallbacks*> m_callbacks{nullptr};
  // Threads reading the block through HostCallback, which ForgetCallbacks
  // waits for.
  std::atomic<int> m_callbackReaders{0};
  std::atomic<bool> m_initialised{false};
  const KsPointerWidth m_pointerWidth = ProcessPointerWidth();
  int m_discoveryResult = 0;
  Flag m_param240;
  Flag m_param241;

  // Streaming. Written by the host's operations under m_streamLock before
  // the buffer-switch thread starts (or with it stopped), read by it.
  std::mutex m_streamLock;
  ULONG m_bufferSize = 0;  // frames per half
  // The channel maps and the lists of channels with buffers, for the
  // operations that read them outside m_streamLock (from any host thread,
  // the switch included); taken after m_streamLock, held briefly.
  std::mutex m_layoutLock;
  // Written under m_streamLock and m_layoutLock, read under either.
  std::array<LONG, kAsioChannelMapSize> m_activeInputs{};   // ASIO channels with buffers, as created
  std::array<LONG, kAsioChannelMapSize> m_activeOutputs{};
  ULONG m_activeInputCount = 0;
  ULONG m_activeOutputCount = 0;
  struct BufferBlock {
    void* memory = nullptr;  // both halves; null when it could not be allocated
    bool input = false;
    LONG channel = 0;  // ASIO channel
  };
  std::array<BufferBlock, 2 * kAsioChannelMapSize> m_bufferBlocks{};  // one per channel with buffers
  ULONG m_bufferBlockCount = 0;
  // A device came back while buffers existed: the layout follows once they
  // are disposed of.
  bool m_relayoutPending = false;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_threadStarted{false};
  std::atomic<bool> m_hostCallsOutputReady{false};
  bool m_timeInfoMode = false;
  std::atomic<bool> m_alternateHostMode{false};
  std::atomic<bool> m_driverPositionMode{false};
  std::atomic<LONG> m_hostModeWord{0};
  HANDLE m_halfEvents[2] = {nullptr, nullptr};
  HANDLE m_bufferSwitchThread = nullptr;
  std::atomic<DWORD> m_bufferSwitchThreadId{0};
  // Where the buffer-switch thread is, shared with it: it may outlive the
  // object, which lets it go when the host releases the driver from inside a
  // call the thread made, or when ending it gives up on a host's message.
  enum Where : int {
    kActing,     // between the host's calls: it ends on its own when asked
    kInSwitch,   // inside the host's switch, which uses the buffers
    kInMessage,  // inside another call to the host
    kLetGo,      // the driver is done with it: it touches nothing of it again
  };
  struct Life;
  // Buffer blocks that a thread let go inside the host's switch may still
  // use: freed with the last such thread (or at once when there is none).
  struct HeldBuffers {
    ~HeldBuffers();
    std::array<void*, 2 * kAsioChannelMapSize> blocks{};
    ULONG count = 0;
  };
  struct SwitchThread {
    AsioComObject* driver = nullptr;
    std::shared_ptr<Life> life;  // the driver's, to know its threads by
    // The innermost call's; changed only by the thread, but for kInMessage to
    // kLetGo.
    std::atomic<int> where{kActing};
    // Inside the host's switch, also below a message sent from inside it.
    // The thread's.
    std::atomic<bool> inSwitch{false};
    // The time information handed to the host's switch: the host may read it
    // until its switch returns, also after the driver let the thread go.
    ASIOTime time{};
    // Set by the driver when it lets the thread go inside the host's switch.
    std::shared_ptr<HeldBuffers> buffers;
  };
  std::shared_ptr<SwitchThread> m_switchThread;  // m_streamLock
  // The blocks of the buffers, once freed, go to it while a thread let go
  // inside the host's switch may use them. m_streamLock.
  std::shared_ptr<HeldBuffers> m_heldBuffers;
  // The buffers outlive the switch of a thread let go inside it. m_streamLock.
  void KeepBuffersFor(SwitchThread& thread);
  // The buffer-switch thread of this driver that this is, the current one or
  // one it let go that is still inside the host's calls; null on any other
  // thread.
  SwitchThread* ThisSwitchThread() const;
  // Buffer-switch thread's own.
  ULONG m_expectedHalf = 1;
  // The driver position mode as the thread read it at its last wake-up; that
  // wake-up's switch follows it.
  bool m_wakeInDriverPositionMode = false;
  // Frames, read when the thread starts and, in the driver position mode, at
  // each wake-up; the performance counter is read right after it.
  ULONG64 m_driverPosition = 0;
  LONGLONG m_performanceCount = 0;
  ASIOTime m_asioTime{};          // handed to the host through the thread's copy
  // Shared with the host's threads.
  std::atomic<ULONG> m_lastHalf{0};
  std::atomic<ULONG> m_lastStatus{0};
  std::atomic<ULONG> m_lateReports{0};
  std::atomic<ULONG64> m_cachedPosition{0};  // frames
  std::atomic<ULONG64> m_cachedStamp{0};     // nanoseconds
  // Time-information flags the host's operations raise for the next switch,
  // and the rate it then reports.
  std::atomic<std::uint32_t> m_timeFlagsToAnnounce{0};
  std::atomic<ASIOSampleRate> m_timeInfoRate{0.0};

  // The reset watch. Its state is shared with its thread, which may outlive
  // the object: a host may release the driver from inside the reset request
  // (on the watch thread itself), or stay in it past the stop's time-out.
  struct ResetWatch {
    ~ResetWatch();
    std::mutex lock;                  // held while the thread acts on the driver
    AsioComObject* driver = nullptr;  // null once the driver has let the thread go
    HANDLE notify = nullptr;          // auto-reset; closed with the last owner
    std::atomic<bool> stop{false};
    bool inHost = false;  // inside the host's asioMessage; changed under `lock`
  };
  std::shared_ptr<ResetWatch> m_resetWatch;
  HANDLE m_resetWatchThread = nullptr;
  DWORD m_resetWatchThreadId = 0;

  DeferredCallWorker m_deferredCalls;

  // Set when destruction begins, for the frames below a host's call on the
  // thread that released the driver inside it.
  struct Life {
    std::atomic<bool> gone{false};
  };
  const std::shared_ptr<Life> m_life = std::make_shared<Life>();

  // A call into the host (made right after construction). Survived() right
  // after it: true when the driver is still there and, on the buffer-switch
  // thread, has not let the thread go; only then may it be touched.
  class HostCall {
   public:
    HostCall(AsioComObject& driver, Where kind);
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;
    bool Survived();

   private:
    std::shared_ptr<Life> m_life;
    SwitchThread* m_thread = nullptr;  // the buffer-switch thread's, when the call is made on it and it is not let go
    int m_outer = kActing;             // its mark before this call
    Where m_kind;
  };

  // Where the object is in its life, as the service library's reports see it.
  enum class Reports { Ignored, Taken, Closing };
  // The reports inside the host's asioMessage, counted in a block of their
  // own: a host may release the driver from inside that call, and the
  // report counts itself out after the call through the block it holds,
  // never through the freed object.
  struct ReportsUnderWay {
    ReportsUnderWay();
    ~ReportsUnderWay();
    ReportsUnderWay(const ReportsUnderWay&) = delete;
    ReportsUnderWay& operator=(const ReportsUnderWay&) = delete;
    std::mutex lock;
    std::condition_variable ended;
    int count = 0;   // lock
    int inHost = 0;  // of them inside the host's call; lock
    // Handed over by a destruction that reports outlived: the first report
    // out of the host's call ends it on its own thread (its end closes the
    // driver's connections without waiting for that report's callback, so
    // that no later report reaches the freed object). Lock.
    std::unique_ptr<PX::ParlinkInterface> closing;
  };
  // The binders that destruction left to the reports: ended once the last
  // report has counted itself out, on a thread of their own, whose end of
  // the service library waits for the callbacks and unloads it.
  struct BinderRelease {
    std::shared_ptr<ReportsUnderWay> reports;
    std::unique_ptr<PX::ParlinkInterface> binders[kAsioMaxDevices];
  };
  // Ends the binders, or leaves them to the reports still under way.
  void ReleaseBinders();
  // Context: a heap-allocated BinderRelease, which it frees.
  static DWORD BinderReleaseThread(LPVOID release);
  // Serialises CloseDevices with itself and with the reports' ActivateDevice;
  // guards the fields below. Taken before m_reportsUnderWay->lock.
  std::mutex m_closeLock;
  Reports m_reports = Reports::Ignored;
  const std::shared_ptr<ReportsUnderWay> m_reportsUnderWay = std::make_shared<ReportsUnderWay>();
  bool m_closed = false;  // CloseDevices ran: no device opens again
  std::mutex m_errorLock;  // init may run on two host threads at once
  char m_errorMessage[128] = {};
};
