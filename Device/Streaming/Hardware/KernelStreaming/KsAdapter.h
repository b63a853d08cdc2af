// The context of one kernel-streaming device (one bound controller).
//
// Created by the device's Add routine and freed through the device's object
// bag after Remove. It owns the USB audio device (made by a replaceable
// factory, so that tests can plug devices of other configurations) and the
// audio stream manager on that device's router; it keeps the run state and
// the remove lock that every asynchronous piece of the engine holds (the
// AdapterLink), the open control and audio filters, and the hardware id.
//
// It builds the audio filter factories from the device's channel layout
// (one per stereo pair or named group, one multichannel factory per direction
// when there are more than two channels), re-enabling an old factory whose
// layout returns; raises the control filter's events; signals the clients'
// notify events when the device goes away; writes the media-category names
// of the bridge pins; and rewrites the stored formats of this device's
// endpoints after a rate change.
//
// Locks: each open-filter list (control, audio, MIDI) has its own spin
// lock, taken before an open filter's pin lock. The control list's lock also
// guards every control context's notify event; walks over that list do only
// what may run at DISPATCH_LEVEL under it (KsGenerateEvents, KeSetEvent, a
// session's status word) and never call back into a walk, so walks cannot
// nest. The one walk that calls into the sessions (a new sample rate) holds
// controlMutex_ instead, which linking and unlinking also take, at
// PASSIVE_LEVEL.
// Factory enumeration and changes run under KsAcquireDevice.
//
// Callers: the plug-and-play dispatch at PASSIVE_LEVEL; the device and the
// stream manager through the two sinks, up to DISPATCH_LEVEL (rebuilds and
// endpoint rewrites then defer themselves to a work item that holds the
// remove lock); filter create and close and the property handlers at
// PASSIVE_LEVEL.
#pragma once

#include <atomic>

#include "AdapterLink.h"
#include "AudioStreamManager.h"
#include "MidiPortManager.h"
#include "Ks.h"
#include "UsbAudioDevice.h"
#include "WinKernel.h"

struct AudioFilterSpec;
struct AudioFilterFactoryContext;
struct ControlFilterContext;
class AsioClientSession;

// Makes the device of a new adapter (at PASSIVE_LEVEL); null when it cannot.
using UsbAudioDeviceFactory = UsbAudioDevice* (*)(AdapterLink* link, const WCHAR* registryPath);
// The controller's device, from non-paged pool.
UsbAudioDevice* CreateProductUsbDevice(AdapterLink* link, const WCHAR* registryPath);
// Frees a device made by any factory (its virtual destructor runs).
void DestroyUsbAudioDevice(UsbAudioDevice* device);

// Driver-wide values shared by every device and handle; DriverEntry sets them.
struct DriverGlobals {
  std::atomic<ULONG> bufferSize{512};   // frames
  std::atomic<ULONG> sampleRate{44100};  // Hz
};
DriverGlobals& Globals();

// A node of an open-filter list.
struct FilterListNode {
  FilterListNode* next;
  PKSFILTER filter;
};

// The open filters of one kind, newest first, under the list's spin lock.
// A filter's Create allocates its node (non-paged pool), where a failure can
// still refuse the open; Unlink frees it at Close. Any IRQL up to
// DISPATCH_LEVEL.
class OpenFilterList {
 public:
  void Link(PKSFILTER filter, FilterListNode* node);
  void Unlink(PKSFILTER filter);
  // Calls `visit` (filter) for each filter under the lock until it returns
  // true; true when one did. `visit` runs at DISPATCH_LEVEL.
  template <class Visit>
  bool Any(Visit visit) const {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&lock_, &lock);
    bool found = false;
    for (FilterListNode* node = head_; node != nullptr && !found; node = node->next) found = visit(node->filter);
    KeReleaseInStackQueuedSpinLock(&lock);
    return found;
  }
  // The same walk without the lock, for an owner that holds what keeps the
  // list from changing (a mutex that it also links and unlinks under).
  template <class Visit>
  void ForEachHeld(Visit visit) const {
    for (FilterListNode* node = head_; node != nullptr; node = node->next) visit(node->filter);
  }
  KSPIN_LOCK* Lock() const { return &lock_; }

 private:
  FilterListNode* head_ = nullptr;
  mutable KSPIN_LOCK lock_ = 0;
};

class KsAdapter final : public IDeviceEventSink, public IStreamEventSink {
 public:
  static constexpr ULONG kTag = 0x774E6350;        // 'PcNw'
  static constexpr ULONG kWorkTag = 0x65447850;    // 'PxDe'
  static constexpr ULONG kRemoveLockTag = 0x50584445;  // 'EDXP'
  static constexpr size_t kHardwareIdPrefixLength = 21;

  // The device factory of adapters created from now on (null: the product's).
  static void SetDeviceFactory(UsbAudioDeviceFactory factory);

  // Allocates (non-paged pool, tag PcNw) and constructs; null without memory.
  static KsAdapter* Create(PKSDEVICE device);
  // The object bag's free routine.
  static void Destroy(PVOID adapter);
  static KsAdapter* FromDevice(PKSDEVICE device) { return device != nullptr ? static_cast<KsAdapter*>(device->Context) : nullptr; }

  // Run state, remove lock, device, stream manager, hardware id, media categories. PASSIVE_LEVEL.
  void Initialize();

  AdapterLink* Link() { return &link_; }
  PKSDEVICE KsDevice() const { return ksDevice_; }
  UsbAudioDevice* Device() const { return device_; }
  AudioStreamManager* StreamManager() const { return streamManager_; }
  // Null only when the device has no MIDI router or the memory was not there.
  MidiPortManager* MidiPorts() const { return midiPortManager_; }
  LONG RunState() const { return LoadRunState(&link_.runState); }
  LONG PreviousRunState() const { return LoadRunState(&link_.previousRunState); }
  void SetRunState(AdapterRunState state);
  const WCHAR* HardwareIdPrefix() const { return hardwareIdPrefix_; }
  ULONG GetSystemVersion();
  bool IsDeviceStarted() const { return device_ != nullptr && device_->IsStarted(); }
  // The ASIO session of an open control filter streams. Up to DISPATCH_LEVEL.
  bool IsAsioStreamRunning();
  // An audio pin of an open audio filter runs. Up to DISPATCH_LEVEL: takes
  // the audio-list lock, then each filter's pin lock.
  bool AnyAudioPinRunning() const;
  // A MIDI pin of an open MIDI filter runs (any IRQL up to DISPATCH_LEVEL).
  bool AnyMidiPinRunning();
  // The rate may not move: a client streams, or an external clock leads.
  bool IsSampleRateLocked() {
    return IsAsioStreamRunning() || AnyAudioPinRunning() || (device_ != nullptr && device_->IsExternalClockSelected());
  }
  bool IsRebuildPending() const { return rebuildPending_.load() != 0; }
  LONG OpenFilterCount() const { return openFilters_.load(); }
  PRKEVENT IdleEvent() { return &idleEvent_; }
  // Power transitions (the plug-and-play dispatch).
  PRKMUTEX PowerMutex() { return &powerMutex_; }
  std::atomic<LONG>& PendingPowerWork() { return pendingPowerWork_; }

  // Events and client signals (any IRQL up to DISPATCH_LEVEL).
  void RaiseControlEvent(const GUID& eventSet);
  void SignalClientEvents();
  // A control filter's handle and its notify event (the control list's lock).
  void LinkControlFilter(PKSFILTER filter, FilterListNode* node);
  void UnlinkControlFilter(PKSFILTER filter);
  // Stores the referenced event, or releases the current one (event null).
  // false when one is already registered and `event` is not null.
  bool SetNotifyEvent(ControlFilterContext* context, ULONG64 handle, PRKEVENT event, PFILE_OBJECT owner);
  bool HasNotifyEvent(ControlFilterContext* context);
  // ASIO sessions of every open control filter: status flags (up to
  // DISPATCH_LEVEL; `except` gets none); the driver-wide rate changed
  // (PASSIVE_LEVEL, under controlMutex_, so that a session may raise events
  // and set status meanwhile).
  void AddAsioStatus(ULONG flags, const AsioClientSession* except = nullptr);
  void SetRequestedSampleRate(ULONG rate);
  void LinkAudioFilter(PKSFILTER filter, FilterListNode* node) { audioFilters_.Link(filter, node); }
  void UnlinkAudioFilter(PKSFILTER filter) { audioFilters_.Unlink(filter); }
  void LinkMidiFilter(PKSFILTER filter, FilterListNode* node) { midiFilters_.Link(filter, node); }
  void UnlinkMidiFilter(PKSFILTER filter) { midiFilters_.Unlink(filter); }
  void FilterOpened();
  void FilterClosed();

  // Filters (PASSIVE_LEVEL unless said otherwise).
  void BuildFilters();
  // A MIDI filter factory for each pair of ports with one identifier and each
  // port without a partner; virtual ports (negative identifiers) get none.
  void BuildMidiFilters();
  // Any IRQL: defers itself above PASSIVE_LEVEL.
  void BuildAudioFilters();
  void EnsureAudioFilter(const AudioFilterSpec& spec);
  void DisableAudioFilters();
  // At a device stop: every factory's interfaces are disabled. The audio
  // factories lose their create items there, so the next start makes new
  // ones with the same names instead of re-enabling them (and new MIDI
  // factories, as at every start); the old audio and MIDI factories are
  // deleted at once, or by the next build when a filter was still open on
  // them, so that stops and starts do not pile factories up. The control
  // filter's factory keeps its items and kernel streaming enables it again
  // at the start.
  void StopFilterFactories();
  // Any IRQL: defers itself above PASSIVE_LEVEL.
  NTSTATUS UpdateEndpointFormats(ULONG rate);
  void WriteMediaCategoryNames();

  // IDeviceEventSink.
  void OnClockChanged(const ULONG* clockSourceInfo, ULONG clockState, ULONG rate) override;
  void OnChannelLayoutChanged() override;
  void OnRateChanged() override;
  void OnDeviceStarted() override;
  void OnDeviceStateChanged() override;
  // IStreamEventSink.
  void OnRateChanged(ULONG key, ULONG rate) override;
  void OnStreamSettingsChanged(ULONG flag) override;

 private:
  explicit KsAdapter(PKSDEVICE device);
  ~KsAdapter();
  void ReadHardwareId();
  // Calls f (at DISPATCH_LEVEL, the control list's lock held: it may only
  // do what may run there) with each open control filter's context until f
  // returns true; whether one did.
  template <class F>
  bool AnyControlContext(F f);
  void BuildAudioFiltersNow();
  void BuildSide(const StreamConfiguration& config, bool capture, ULONG deviceOutputs, AudioFilterSpec& spec);
  NTSTATUS UpdateEndpointFormatsNow(ULONG rate);
  void CreateMidiPortManager();
  void DestroyMidiPortManager();
  // Queues `routine` with `rate` on the delayed work queue, holding the
  // remove lock; false (lock released) when it could not.
  bool QueueWork(PIO_WORKITEM_ROUTINE routine, ULONG rate);
  static void BuildAudioFiltersWorkItem(PDEVICE_OBJECT device, PVOID context);
  static void EndpointFormatWorkItem(PDEVICE_OBJECT device, PVOID context);

  AdapterLink link_{};
  PKSDEVICE ksDevice_;
  KEVENT idleEvent_{};
  std::atomic<LONG> openFilters_{0};
  std::atomic<UCHAR> rebuildPending_{0};
  // Its lock also guards every control context's notify event.
  OpenFilterList controlFilters_;
  OpenFilterList audioFilters_;
  OpenFilterList midiFilters_;
  // Held (with the list's lock) to link and unlink control filters, and alone
  // by passive-level walks that call into the sessions.
  KMUTEX controlMutex_{};
  WCHAR* hardwareId_ = nullptr;        // pool, PxDe
  WCHAR* hardwareIdPrefix_ = nullptr;  // 21 characters and a terminator, pool, PxDe
  ULONG systemVersion_ = 0xFFFFFFFF;   // -1 until first asked
  UsbAudioDevice* device_ = nullptr;
  AudioStreamManager* streamManager_ = nullptr;
  MidiPortManager* midiPortManager_ = nullptr;
  std::atomic<LONG> pendingPowerWork_{0};
  KMUTEX powerMutex_{};
  WCHAR registryPath_[256] = {};
};
