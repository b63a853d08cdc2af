/*
 * Builds one adapter's device context and keeps it in step with its USB device. Initialize makes
 * the device and the stream manager and registers the adapter as event sink of both, so their
 * changes come back through the On... methods, which signal the open control filters, rebuild the
 * audio filters or rewrite the system's stored endpoint formats. Rebuilding and rewriting need
 * PASSIVE_LEVEL: at a higher IRQL they go through QueueWork, whose work items hold the remove lock
 * until they end. A rebuild switches the present audio filter factories off, then switches
 * matching ones on again or creates new ones from the stream configuration. Control filters are
 * listed under both a mutex and a spin lock, so a walk may hold either one.
 */
#include "KsAdapter.h"

#include <cstring>
#include <new>
#include <string>

#include "AudioFilter.h"
#include "AudioPin.h"
#include "ControlFilter.h"
#include "KernelLocks.h"
#include "KsGuids.h"

namespace {

// Read once, in Initialize, so a factory has to be set before the adapter is initialised. Null
// selects CreateProductUsbDevice.
UsbAudioDeviceFactory deviceFactory = nullptr;

constexpr WCHAR kBrand[] = u"Corvane DJ";
constexpr WCHAR kSettingsRoot[] = u"\\Registry\\Machine\\";

// What a queued routine gets. The routine owns it: it frees the item and this block and releases
// the remove lock that QueueWork took. The rate matters only to the endpoint format routine; a
// filter rebuild passes 0.
struct WorkContext {
  PIO_WORKITEM item;
  KsAdapter* adapter;
  ULONG rate;
};

// Counts characters, not bytes, without the terminator. There is no bound, so the text must be
// terminated.
size_t Length(const WCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// The kind of a channel's group type; other types have none.
AudioFilterKind KindOf(ULONG type) {
  if (type == kGroupTypeLine) return AudioFilterKind::kLine;
  if (type == ChannelGroupType("spdf") || type == ChannelGroupType("spdo")) return AudioFilterKind::kSpdif;
  return AudioFilterKind::kNotSet;
}

// A multichannel filter's kind once a channel of kind `channel` joins: a
// second kind makes it mixed.
AudioFilterKind Joined(AudioFilterKind kind, AudioFilterKind channel) {
  // Starting from kNotSet, a line channel gives kLine, and an S/PDIF channel after it gives
  // kMixed. Once mixed it stays mixed, because neither channel kind equals kMixed.
  return kind == AudioFilterKind::kNotSet || kind == channel ? channel : AudioFilterKind::kMixed;
}

// Names an audio filter "<brand> <model> <label>"; a name that does not fit
// falls back to "<brand> <model> <short label>", then "<model> <short label>".
// A label without a shorter form is passed as both.
void NameAudioFilter(WCHAR (&name)[32], const WCHAR* model, const WCHAR* label, const WCHAR* shortLabel) {
  // The 32 characters include the terminator, so 31 are usable. With the label "Stereo Out 1-2"
  // (14) the brand (10) and two spaces leave 5 for the model; with "Out 1-2" they leave 12. Any
  // result other than an overflow ends the search.
  if (RtlStringCbPrintfW(name, sizeof(name), u"%s %s %s", kBrand, model, label) != STATUS_BUFFER_OVERFLOW) return;
  if (RtlStringCbPrintfW(name, sizeof(name), u"%s %s %s", kBrand, model, shortLabel) != STATUS_BUFFER_OVERFLOW) return;
  // The last form is not checked: if it is still too long, the name is cut to 31 characters and
  // terminated.
  RtlStringCbPrintfW(name, sizeof(name), u"%s %s", model, shortLabel);
}

}  // namespace

// One instance for the whole driver, shared by all its adapters; DriverEntry resets the values at
// every load.
DriverGlobals& Globals() {
  static DriverGlobals globals;
  return globals;
}

// The object is built in pool memory, so it must go back through DestroyUsbAudioDevice and not
// through delete. Returns null when the pool is exhausted.
UsbAudioDevice* CreateProductUsbDevice(AdapterLink* link, const WCHAR* registryPath) {
  void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ProductUsbDevice), KsAdapter::kTag);
  if (memory == nullptr) return nullptr;
  std::memset(memory, 0, sizeof(ProductUsbDevice));
  return new (memory) ProductUsbDevice(link, registryPath);
}

// Runs the destructor by hand and then frees the block. Whatever factory is in use, its devices
// end here, so a replacement factory must also allocate them with the pool routines.
void DestroyUsbAudioDevice(UsbAudioDevice* device) {
  if (device == nullptr) return;
  device->~UsbAudioDevice();
  ExFreePool(device);
}

void KsAdapter::SetDeviceFactory(UsbAudioDeviceFactory factory) { deviceFactory = factory; }

KsAdapter::KsAdapter(PKSDEVICE device) : ksDevice_(device) {}

// Also runs for an adapter that was never initialised or only partly so, hence the null checks.
// The stream manager was built on the device's router and must therefore go before the device.
KsAdapter::~KsAdapter() {
  if (streamManager_ != nullptr) {
    streamManager_->~AudioStreamManager();
    ExFreePool(streamManager_);
  }
  DestroyMidiPortManager();
  DestroyUsbAudioDevice(device_);
  if (hardwareId_ != nullptr) ExFreePool(hardwareId_);
  if (hardwareIdPrefix_ != nullptr) ExFreePool(hardwareIdPrefix_);
}

// Only allocates and constructs. DispatchAdd puts the adapter into the device's object bag before
// it calls Initialize, so a failure in between needs nothing more than Destroy.
KsAdapter* KsAdapter::Create(PKSDEVICE device) {
  void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KsAdapter), kTag);
  if (memory == nullptr) return nullptr;
  std::memset(memory, 0, sizeof(KsAdapter));
  return new (memory) KsAdapter(device);
}

// Has the signature of an object bag's free routine. The bag calls it when the device goes, and
// DispatchAdd calls it directly when the bag would not take the adapter.
void KsAdapter::Destroy(PVOID adapter) {
  auto* self = static_cast<KsAdapter*>(adapter);
  self->~KsAdapter();
  ExFreePool(self);
}

// Reports no failure itself: if memory runs out, device_ stays null and DispatchStart then answers
// STATUS_INSUFFICIENT_RESOURCES. The link is filled in before the factory runs because the new
// device is handed its address.
void KsAdapter::Initialize() {
  PAGED_CODE();
  KeInitializeEvent(&idleEvent_, NotificationEvent, FALSE);
  KeInitializeMutex(&powerMutex_, 0);
  KeInitializeMutex(&controlMutex_, 0);
  link_.functionalDevice = ksDevice_->FunctionalDeviceObject;
  link_.nextDevice = ksDevice_->NextDeviceObject;
  link_.physicalDevice = ksDevice_->PhysicalDeviceObject;
  link_.runState = NotStarted;
  link_.previousRunState = NotStarted;
  // Has to be ready before anything is queued: every work item holds this lock, and DispatchRemove
  // waits for its holders, so that no item is left running on an adapter that is going away.
  IoInitializeRemoveLockEx(&link_.removeLock, kRemoveLockTag, 0, 1000, sizeof(IO_REMOVE_LOCK));
  RtlStringCbPrintfW(registryPath_, sizeof(registryPath_), u"%s%s\\%s", kSettingsRoot, kDriverSettingsKey,
                     kSystemGuidText);

  UsbAudioDeviceFactory factory = deviceFactory != nullptr ? deviceFactory : &CreateProductUsbDevice;
  // Both arguments point into the adapter itself, so they remain valid for as long as the device
  // does; the destructor ends the device first.
  device_ = factory(&link_, registryPath_);
  if (device_ != nullptr) {
    device_->SetEventSink(this);
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AudioStreamManager), kTag);
    if (memory != nullptr) {
      streamManager_ = new (memory) AudioStreamManager(&device_->GetRouter());
      streamManager_->SetEventSink(this);
      CreateMidiPortManager();
    } else {
      // The device and the handlers expect a stream manager once there is a
      // device: without one the device goes too, and start fails.
      DestroyUsbAudioDevice(device_);
      device_ = nullptr;
    }
  }
  ReadHardwareId();
  if (GetSystemVersion() >= 0x06000000) WriteMediaCategoryNames();
}

void KsAdapter::ReadHardwareId() {
  ULONG size = 0;
  // Asks for the size only. With no buffer given, "too small" is the one answer that carries a
  // usable size; after any other answer both hardware id pointers stay as they were.
  if (IoGetDeviceProperty(link_.physicalDevice, DevicePropertyHardwareID, 0, nullptr, &size) !=
      STATUS_BUFFER_TOO_SMALL) {
    return;
  }
  // The two extra zeroed bytes guarantee a terminator after whatever the property returns.
  auto* id = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, size + 2, kWorkTag));
  if (id == nullptr) return;
  std::memset(id, 0, size + 2);
  if (!NT_SUCCESS(IoGetDeviceProperty(link_.physicalDevice, DevicePropertyHardwareID, size, id, &size))) {
    ExFreePool(id);
    return;
  }
  hardwareId_ = id;
  // 44 bytes hold 21 characters and a terminator, so kHardwareIdPrefixLength must not exceed 21.
  // The copy stops at the first terminator and thus takes from the first id of the list only. The
  // block is paged: its text may be read only at low IRQL, though the pointer can be tested
  // anywhere.
  auto* prefix = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, 44, kWorkTag));
  if (prefix == nullptr) return;
  std::memset(prefix, 0, 44);
  for (size_t i = 0; i < kHardwareIdPrefixLength && id[i] != 0; ++i) prefix[i] = id[i];
  hardwareIdPrefix_ = prefix;
}

// Remembers exactly one step back. A stop query on a powered-down device leaves StopPending with
// PoweredDown behind it, which is how DispatchCancelStop finds its way back. The two stores are
// separate, so the old state must be saved before the new one overwrites it.
void KsAdapter::SetRunState(AdapterRunState state) {
  StoreRunState(&link_.previousRunState, LoadRunState(&link_.runState));
  StoreRunState(&link_.runState, state);
}

// 0xFFFFFFFF means not yet determined. The list runs from newest to oldest and the first version
// available wins: a system at 0x06010000 fails the first test and stops at the second. Anything
// newer than the list reports 0x06020000, anything older 0x05000000.
ULONG KsAdapter::GetSystemVersion() {
  if (systemVersion_ != 0xFFFFFFFF) return systemVersion_;
  static constexpr ULONG kVersions[] = {0x06020000, 0x06010000, 0x06000100, 0x06000000, 0x05020000, 0x05010000};
  ULONG version = 0x05000000;
  for (ULONG v : kVersions) {
    if (RtlIsNtDdiVersionAvailable(v)) {
      version = v;
      break;
    }
  }
  systemVersion_ = version;
  return version;
}

// --- Open filters and events ----------------------------------------------------

void KsAdapter::FilterOpened() {
  ++openFilters_;
  KeClearEvent(&idleEvent_);
}

// Only the close that brings the count down to zero signals. The event is a notification event, so
// it stays signalled until the next open clears it.
void KsAdapter::FilterClosed() {
  if (--openFilters_ < 1) KeSetEvent(&idleEvent_, 0, FALSE);
}

// The list takes over the node, which must come from pool because Unlink frees it. The filter is
// stored before the lock is taken, as nobody else can see the node yet.
void OpenFilterList::Link(PKSFILTER filter, FilterListNode* node) {
  node->filter = filter;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&lock_, &lock);
  node->next = head_;
  head_ = node;
  KeReleaseInStackQueuedSpinLock(&lock);
}

void OpenFilterList::Unlink(PKSFILTER filter) {
  FilterListNode* node = nullptr;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&lock_, &lock);
  // `link` is the address of the pointer that leads to the current node, so removing the head and
  // removing a later node are the same assignment. A filter that is not listed changes nothing and
  // frees nothing.
  for (FilterListNode** link = &head_; *link != nullptr; link = &(*link)->next) {
    if ((*link)->filter == filter) {
      node = *link;
      *link = node->next;
      break;
    }
  }
  KeReleaseInStackQueuedSpinLock(&lock);
  // Freed after the lock is released; by then the node can no longer be reached from the list.
  if (node != nullptr) ExFreePool(node);
}

void KsAdapter::LinkControlFilter(PKSFILTER filter, FilterListNode* node) {
  PAGED_CODE();
  // The mutex is taken outside the list's spin lock. SetRequestedSampleRate walks the list with
  // the mutex alone, so changing the list under just the spin lock could pull a node from under
  // that walk.
  MutexHold walks(&controlMutex_);
  controlFilters_.Link(filter, node);
}

void KsAdapter::UnlinkControlFilter(PKSFILTER filter) {
  PAGED_CODE();
  MutexHold walks(&controlMutex_);
  controlFilters_.Unlink(filter);
}

bool KsAdapter::AnyAudioPinRunning() const {
  return audioFilters_.Any([](PKSFILTER filter) {
    auto* context = static_cast<AudioFilterContext*>(filter->Context);
    if (context == nullptr) return false;
    bool running = false;
    KLOCK_QUEUE_HANDLE pins;
    // The pin list is read under the filter's own pin lock. IsRunning is therefore called with a
    // spin lock held and must not wait.
    KeAcquireInStackQueuedSpinLock(&context->pinLock, &pins);
    for (AudioPinNode* list : {context->capturePins, context->renderPins}) {
      for (AudioPinNode* pin = list; pin != nullptr && !running; pin = pin->next) running = pin->pin->IsRunning();
    }
    KeReleaseInStackQueuedSpinLock(&pins);
    return running;
  });
}

// Handle 0 with a null event clears the registration. Anything else registers, but only while none
// is present: a second registration returns false, and the caller has to clear the first one
// before it can replace it. After true, the reference on the event belongs to the context; after
// false, it is still the caller's. No reference is taken on the owner here.
bool KsAdapter::SetNotifyEvent(ControlFilterContext* context, ULONG64 handle, PRKEVENT event, PFILE_OBJECT owner) {
  PRKEVENT released = nullptr;
  bool stored = true;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(controlFilters_.Lock(), &lock);
  if (handle == 0 && event == nullptr) {
    released = context->notifyEvent;
    context->notifyHandle = 0;
    context->notifyEvent = nullptr;
    context->notifyOwner = nullptr;
  } else if (context->notifyHandle != 0) {
    stored = false;
  } else {
    context->notifyHandle = handle;
    context->notifyEvent = event;
    context->notifyOwner = owner;
  }
  KeReleaseInStackQueuedSpinLock(&lock);
  // The pointer was taken out of the context under the lock, and its reference is dropped only
  // afterwards, because this may be the last one and delete the event.
  if (released != nullptr) ObDereferenceObject(released);
  return stored;
}

bool KsAdapter::HasNotifyEvent(ControlFilterContext* context) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(controlFilters_.Lock(), &lock);
  const bool registered = context->notifyHandle != 0;
  KeReleaseInStackQueuedSpinLock(&lock);
  return registered;
}

void KsAdapter::RaiseControlEvent(const GUID& eventSet) {
  // The visitor returns false so that the walk goes on to every control filter. Id 0 with no data
  // and no callback raises event 0 of the set for whoever enabled it on that filter.
  controlFilters_.Any([&eventSet](PKSFILTER filter) {
    KsGenerateEvents(filter, &eventSet, 0, 0, nullptr, nullptr, nullptr);
    return false;
  });
}

// Stops at the first context for which `f` returns true and returns true then. Callers that must
// reach all contexts return false from `f`. Filters without a context are passed over.
template <class F>
bool KsAdapter::AnyControlContext(F f) {
  return controlFilters_.Any([&f](PKSFILTER filter) {
    auto* context = static_cast<ControlFilterContext*>(filter->Context);
    return context != nullptr && f(context);
  });
}

void KsAdapter::SignalClientEvents() {
  AnyControlContext([](ControlFilterContext* context) {
    // The registration is kept, so the same client is signalled again at the next call;
    // DispatchStop relies on nothing being used up when it signals more than once.
    if (context->notifyEvent != nullptr) KeSetEvent(context->notifyEvent, 8, FALSE);
    return false;
  });
}

// `except` is compared by address with the session inside each context, so a null `except` reaches
// all sessions.
void KsAdapter::AddAsioStatus(ULONG flags, const AsioClientSession* except) {
  AnyControlContext([flags, except](ControlFilterContext* context) {
    if (&context->asio != except) context->asio.AddStatus(flags);
    return false;
  });
}

bool KsAdapter::IsAsioStreamRunning() {
  return AnyControlContext([](ControlFilterContext* context) { return context->asio.IsStreamRunning(); });
}

void KsAdapter::SetRequestedSampleRate(ULONG rate) {
  PAGED_CODE();
  // The list does not change while the mutex is held; the sessions may take
  // the list's lock (events, status) from here.
  MutexHold walks(&controlMutex_);
  controlFilters_.ForEachHeld([rate](PKSFILTER filter) {
    auto* context = static_cast<ControlFilterContext*>(filter->Context);
    if (context != nullptr) context->asio.SetRequestedSampleRate(rate);
  });
}

// --- Sinks ------------------------------------------------------------------------

void KsAdapter::OnClockChanged(const ULONG*, ULONG, ULONG) { RaiseControlEvent(KSEVENTSETID_DriverDevice); }
// May arrive at a raised IRQL; BuildAudioFilters then queues the rebuild itself.
void KsAdapter::OnChannelLayoutChanged() { BuildAudioFilters(); }
void KsAdapter::OnRateChanged() { RaiseControlEvent(KSEVENTSETID_DriverDevice); }
void KsAdapter::OnDeviceStarted() { RaiseControlEvent(KSEVENTSETID_DriverUsbRequest); }
void KsAdapter::OnDeviceStateChanged() { RaiseControlEvent(KSEVENTSETID_DriverDevice); }

// Unlike the overload without arguments, this one raises no event: it brings the stored endpoint
// formats to the new rate. Dropping the cached version makes the next GetSystemVersion probe the
// system again.
void KsAdapter::OnRateChanged(ULONG, ULONG rate) {
  systemVersion_ = 0xFFFFFFFF;
  UpdateEndpointFormats(rate);
}

// The event is raised in every case. Only with a zero flag is the driver-wide rate then looked up:
// with rates 44100, 48000, 96000 and a rate of 48000 the stream manager gets index 1. A rate that
// the configuration lacks leaves its index alone.
void KsAdapter::OnStreamSettingsChanged(ULONG flag) {
  RaiseControlEvent(KSEVENTSETID_DriverDevice);
  const ULONG rate = Globals().sampleRate.load();
  if (flag != 0 || rate == 0 || device_ == nullptr || streamManager_ == nullptr) return;
  StreamConfiguration config = device_->GetStreamConfiguration();
  for (ULONG i = 0; i < config.rateCount; ++i) {
    if (config.rates[i] == rate) {
      ULONG key = config.key;
      streamManager_->SetSampleRateIndex(&key, i);
      return;
    }
  }
}

// --- Filters ----------------------------------------------------------------------

void KsAdapter::BuildFilters() {
  PAGED_CODE();
  BuildAudioFilters();
  BuildMidiFilters();
}

// On true, the item, its context and one hold on the remove lock have passed to the routine. On
// false, all of them have been given back and nothing will run.
bool KsAdapter::QueueWork(PIO_WORKITEM_ROUTINE routine, ULONG rate) {
  if (!AcquireRemoveLock(&link_)) return false;
  auto* context = static_cast<WorkContext*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WorkContext), kWorkTag));
  // Tried only when the context exists, so the single null test below covers both allocations.
  PIO_WORKITEM item = context != nullptr ? IoAllocateWorkItem(link_.functionalDevice) : nullptr;
  if (item == nullptr) {
    if (context != nullptr) ExFreePool(context);
    ReleaseRemoveLock(&link_);
    return false;
  }
  *context = {item, this, rate};
  // The context must be complete before this call: the routine may run and free it before
  // IoQueueWorkItem returns.
  IoQueueWorkItem(item, routine, DelayedWorkQueue, context);
  return true;
}

void KsAdapter::BuildAudioFilters() {
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    // Set before queuing because the work item clears it when done. Set afterwards, it could stay
    // at 1 after a rebuild that had already finished. If queuing fails the flag is taken back and
    // the present filters stay.
    rebuildPending_ = 1;
    if (!QueueWork(&KsAdapter::BuildAudioFiltersWorkItem, 0)) rebuildPending_ = 0;
    return;
  }
  BuildAudioFiltersNow();
}

void KsAdapter::BuildAudioFiltersWorkItem(PDEVICE_OBJECT, PVOID context) {
  auto* work = static_cast<WorkContext*>(context);
  KsAdapter* self = work->adapter;
  // The device may have stopped since the work was queued; a rebuild then would switch on the
  // filters that StopFilterFactories had just switched off.
  if (IsRunStateStarted(&self->link_)) {
    self->BuildAudioFiltersNow();
  } else {
    self->rebuildPending_ = 0;
  }
  IoFreeWorkItem(work->item);
  ExFreePool(work);
  // Must be the last use of the adapter: once the lock is released a waiting DispatchRemove may go
  // on and the adapter may be destroyed.
  ReleaseRemoveLock(&self->link_);
}

// All audio factories are switched off first, since EnsureAudioFilter takes only disabled ones for
// reuse. Without a device nothing is built, but the pending flag is still cleared and the event
// raised.
void KsAdapter::BuildAudioFiltersNow() {
  PAGED_CODE();
  if (device_ != nullptr) {
    const StreamConfiguration config = device_->GetStreamConfiguration();
    DisableAudioFilters();
    ULONG outputs = 0, inputs = 0;
    device_->GetChannelCounts(&outputs, &inputs);
    AudioFilterSpec spec{};
    spec.systemVersion = GetSystemVersion();
    if (config.rateCount > 0 && config.rates != nullptr) {
      // Takes the configuration's rates to be in ascending order: the first is the lowest and the
      // last the highest.
      spec.lowestRate = config.rates[0];
      spec.highestRate = config.rates[config.rateCount - 1];
    }
    spec.enable = 1;
    BuildSide(config, false, outputs, spec);
    BuildSide(config, true, outputs, spec);
  }
  rebuildPending_ = 0;
  // Raised after the flag is cleared, so a client that looks again on this event does not find the
  // rebuild still pending.
  RaiseControlEvent(KSEVENTSETID_DriverDevice);
}

// Makes the filters of one direction: one per named group if there are any, otherwise one per
// channel pair, and for more than two channels one more that spans them all. Four ungrouped
// outputs give "Stereo Out 1-2", "Stereo Out 3-4" and "Multichannel Out" with channels 0 to 3.
// Three give the same names, but the second pair carries one channel. `spec` is reused from filter
// to filter, so a field not set again keeps its value.
void KsAdapter::BuildSide(const StreamConfiguration& config, bool capture, ULONG deviceOutputs, AudioFilterSpec& spec) {
  const ULONG channels = capture ? config.inputChannels : config.outputChannels;
  const ULONG* types = capture ? config.inputGroupTypes : config.outputGroupTypes;
  const ULONG groups = capture ? config.inputNamedGroupCount : config.outputNamedGroupCount;
  const ULONG* groupChannels = capture ? config.inputNamedGroupChannels : config.outputNamedGroupChannels;
  const WCHAR* const* groupNames = capture ? config.inputNamedGroupNames : config.outputNamedGroupNames;
  const void* const* groupData = capture ? config.inputNamedGroupData : config.outputNamedGroupData;
  const WCHAR* model = device_->GetProductNameW();
  const WCHAR* way = capture ? u"In" : u"Out";
  // A small output side marks its first group or first line pair as the speaker. With more than
  // two channels the multichannel render filter below gets the mark instead.
  const bool mainSpeakers = !capture && channels <= 2 && deviceOutputs <= 2;
  auto typeOf = [&](ULONG channel) { return types != nullptr && channel < channels ? types[channel] : 0; };

  spec.direction = capture ? AudioFilterDirection::kCapture : AudioFilterDirection::kRender;
  spec.kind = AudioFilterKind::kNotSet;
  spec.pinName = nullptr;
  ULONG linePairs = 0;
  bool firstLinePair = true;
  ULONG group = 0;
  for (ULONG channel = 0; channel < channels;) {
    // Channels beyond the last named group get no filter of their own; only the multichannel
    // filter can still carry them.
    if (groups != 0 && group >= groups) break;
    const AudioFilterKind kind = KindOf(typeOf(channel));
    spec.firstChannel = channel;
    if (kind != AudioFilterKind::kNotSet) spec.kind = kind;  // another type keeps the kind before it
    spec.spdif = !capture && kind == AudioFilterKind::kSpdif ? 1 : 0;
    if (groups != 0) {
      // A group that would run past the last channel keeps only those there are.
      spec.channelCount = groupChannels[group] < channels - channel ? groupChannels[group] : channels - channel;
      NameAudioFilter(spec.name, model, groupNames[group], groupNames[group]);
      spec.speaker = mainSpeakers && group == 0 ? 1 : 0;
      spec.pinName = static_cast<const GUID*>(groupData[group]);
    } else {
      // A pair at the end of an odd count carries the one channel there is.
      spec.channelCount = channels - channel < 2 ? channels - channel : 2;
      const ULONG first = channel + 1, second = channel + 2;
      WCHAR label[32], shortLabel[32];
      RtlStringCbPrintfW(label, sizeof(label), u"Stereo %s %d-%d", way, first, second);
      RtlStringCbPrintfW(shortLabel, sizeof(shortLabel), u"%s %d-%d", way, first, second);
      NameAudioFilter(spec.name, model, label, shortLabel);
      spec.speaker = 0;
      if (kind == AudioFilterKind::kLine) {
        // Each line pair takes the next row of the category names, and pairs beyond the last row
        // share that row. A pair that is neither line nor S/PDIF keeps the pin name of the pair
        // before it, or null at the start.
        const size_t row = kMediaFirstLinePair + (linePairs < kMediaLinePairs ? linePairs : kMediaLinePairs - 1);
        spec.pinName = &kMediaCategoryNames[row].guid;
        ++linePairs;
        if (firstLinePair && mainSpeakers) spec.speaker = 1;
        firstLinePair = false;
      } else if (kind == AudioFilterKind::kSpdif) {
        spec.pinName = &kMediaCategoryNames[kMediaSpdif].guid;
      }
    }
    EnsureAudioFilter(spec);
    if (spec.channelCount == 0) break;  // a named group without channels ends the side
    // The count cannot be 0 here, so the loop always moves forward.
    channel += spec.channelCount;
    if (groups != 0) ++group;
  }

  if (channels > 2) {
    NameAudioFilter(spec.name, model, capture ? u"Multichannel In" : u"Multichannel Out",
                    capture ? u"Multi In" : u"Multi Out");
    spec.firstChannel = 0;
    spec.channelCount = channels;
    spec.speaker = capture ? 0 : 1;
    spec.pinName = &kMediaCategoryNames[kMediaMultichannel].guid;
    spec.kind = AudioFilterKind::kNotSet;
    spec.spdif = 0;
    for (ULONG channel = 1; channel < channels; ++channel) {
      const AudioFilterKind kind = KindOf(typeOf(channel));
      if (kind == AudioFilterKind::kNotSet) continue;
      spec.kind = Joined(spec.kind, kind);
      if (kind == AudioFilterKind::kSpdif && !capture) spec.spdif = 1;
    }
    EnsureAudioFilter(spec);
  }
}

namespace {

// Tells this driver's audio factories from the device's other factories by their reference GUID.
// The check must come before the cast, because another factory's context is of a different type.
AudioFilterFactoryContext* AudioContextOf(PKSFILTERFACTORY factory) {
  const KSFILTER_DESCRIPTOR* descriptor = factory->FilterDescriptor;
  if (descriptor == nullptr || descriptor->ReferenceGuid == nullptr || *descriptor->ReferenceGuid != kAudioFilterGuid) {
    return nullptr;
  }
  return static_cast<AudioFilterFactoryContext*>(factory->Context);
}

// Looks at no more than the 32 characters of the name buffers; two that agree in all 32 are equal
// even without a terminator.
bool SameName(const WCHAR* a, const WCHAR* b) {
  for (size_t i = 0; i < 32; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
  return true;
}

// Calls `visit` (factory, context) for each audio factory with a context, under
// KsAcquireDevice, until it returns true (the next sibling is taken first).
template <class Visit>
void ForEachAudioFactory(PKSDEVICE device, Visit visit) {
  KsAcquireDevice(device);
  for (auto* factory = static_cast<PKSFILTERFACTORY>(KsGetFirstChild(device)); factory != nullptr;) {
    auto* next = static_cast<PKSFILTERFACTORY>(KsGetNextSibling(factory));
    AudioFilterFactoryContext* context = AudioContextOf(factory);
    if (context != nullptr && visit(factory, context)) break;
    factory = next;
  }
  KsReleaseDevice(device);
}

}  // namespace

// Reuses a factory that is disabled, not retired and equal in name, kind, speaker, direction,
// S/PDIF flag and pin name; the pin name is compared by address, not by GUID value. Channels and
// rates are not part of the match and are updated instead. A factory already enabled in this build
// is passed over, so two equal specs get two factories.
void KsAdapter::EnsureAudioFilter(const AudioFilterSpec& spec) {
  PAGED_CODE();
  if (spec.channelCount == 0) return;
  bool enabled = false;
  ForEachAudioFactory(ksDevice_, [&](PKSFILTERFACTORY factory, AudioFilterFactoryContext* context) {
    const AudioFilterSpec& stored = context->spec;
    if (context->enabled || context->retired || !SameName(stored.name, spec.name) || stored.kind != spec.kind ||
        stored.speaker != spec.speaker || stored.direction != spec.direction || stored.spdif != spec.spdif ||
        stored.pinName != spec.pinName) {
      return false;
    }
    context->spec.firstChannel = spec.firstChannel;
    context->spec.channelCount = spec.channelCount;
    // The ranges are updated before the interface is enabled, so a client that finds the filter
    // sees the new ones.
    UpdateAudioRanges(context, spec.channelCount, spec.lowestRate, spec.highestRate);
    if (NT_SUCCESS(KsFilterFactorySetDeviceClassesState(factory, TRUE))) context->enabled = 1;
    enabled = true;
    return true;
  });
  if (!enabled) CreateAudioFilter(this, spec);
}

void KsAdapter::DisableAudioFilters() {
  PAGED_CODE();
  ForEachAudioFactory(ksDevice_, [](PKSFILTERFACTORY factory, AudioFilterFactoryContext* context) {
    // A retired factory serves no new filter: it goes once its last one closed.
    if (context->retired && KsGetFirstChild(factory) == nullptr) {
      KsDeleteFilterFactory(factory);
      return false;
    }
    // The mark follows the real state: if switching off fails the factory still counts as enabled,
    // and EnsureAudioFilter will not take it for reuse.
    if (NT_SUCCESS(KsFilterFactorySetDeviceClassesState(factory, FALSE))) context->enabled = 0;
    return false;
  });
}

// Walks the factories itself because it must disable those of the control and MIDI filters too,
// which ForEachAudioFactory skips. Retiring the audio ones keeps a later build from reusing them.
void KsAdapter::StopFilterFactories() {
  PAGED_CODE();
  KsAcquireDevice(ksDevice_);
  for (auto* factory = static_cast<PKSFILTERFACTORY>(KsGetFirstChild(ksDevice_)); factory != nullptr;) {
    // Taken first, since the current factory may be deleted below.
    auto* next = static_cast<PKSFILTERFACTORY>(KsGetNextSibling(factory));
    KsFilterFactorySetDeviceClassesState(factory, FALSE);
    if (AudioFilterFactoryContext* context = AudioContextOf(factory); context != nullptr) {
      context->enabled = 0;
      context->retired = 1;
    }
    // The factories this adapter made go unless a filter is still open on
    // them (then the next build deletes them).
    if (factory->FilterDescriptor != &kControlFilterDescriptor && KsGetFirstChild(factory) == nullptr) {
      KsDeleteFilterFactory(factory);
    }
    factory = next;
  }
  KsReleaseDevice(ksDevice_);
}

// The paths are relative to the system's current Control key. Results are not checked: a failed
// write leaves a category without its name but does not hold up Initialize.
void KsAdapter::WriteMediaCategoryNames() {
  PAGED_CODE();
  for (const MediaCategoryName& row : kMediaCategoryNames) {
    WCHAR path[80];
    const std::string guid = WinTypes::GuidToString(row.guid);
    std::u16string text(guid.begin(), guid.end());
    RtlStringCbPrintfW(path, sizeof(path), u"\\MediaCategories\\%s", text.c_str());
    RtlCreateRegistryKey(RTL_REGISTRY_CONTROL, path);
    // REG_SZ data is counted in bytes with its terminator: a name of 4 characters writes 10 bytes.
    RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, path, u"Name", REG_SZ, const_cast<char16_t*>(row.name),
                          static_cast<ULONG>((Length(row.name) + 1) * sizeof(WCHAR)));
    ULONG display = 0;
    RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, path, u"Display", REG_BINARY, &display, sizeof(display));
  }
}

// --- Stored endpoint formats ----------------------------------------------------

namespace {

constexpr const WCHAR* kEndpointRoots[] = {
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture",
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render",
};
// The endpoint's device path (its characters from the fifth on name the device).
constexpr WCHAR kDevicePathValue[] = u"{b3f8fa53-0004-438e-9003-51a46e139bfc},2";
constexpr const WCHAR* kFormatValues[] = {
    u"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},0",
    u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0",
    u"{3d6e1656-2e50-4c4c-8d85-d0acae3c6c68},2",
};
// A stored format: {u32 length, u32 type} then the wave format, whose rate,
// average bytes and block align sit at 12, 16 and 20 of the value.
constexpr ULONG kFormatHeader = 8;
// With the 8-byte header a value must have at least 26 bytes. The rate sits 4 bytes into the wave
// format, which gives the offset 12.
constexpr ULONG kStoredWaveFormatBytes = 18;

// The name points into `path` with its length in bytes, so the string needs to live only through
// this call. The kernel handle works in whatever process the thread runs in, and the caller has to
// close it.
NTSTATUS OpenKey(const std::u16string& path, ACCESS_MASK access, HANDLE* key) {
  UNICODE_STRING name{static_cast<USHORT>(path.size() * sizeof(WCHAR)),
                      static_cast<USHORT>(path.size() * sizeof(WCHAR)), const_cast<WCHAR*>(path.data())};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  return ZwOpenKey(key, access, &attributes);
}

// The value's type and bytes into a fresh buffer; false when missing or too long.
bool ReadValue(HANDLE key, const WCHAR* valueName, ULONG* type, UCHAR* data, ULONG capacity, ULONG* length) {
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 352] = {};
  std::u16string nameText(valueName);
  UNICODE_STRING name{static_cast<USHORT>(nameText.size() * sizeof(WCHAR)),
                      static_cast<USHORT>(nameText.size() * sizeof(WCHAR)), nameText.data()};
  ULONG result = 0;
  // A value larger than the buffer also ends here, because the overflow status does not count as
  // success. The outputs are written only when the whole value fits `capacity`.
  if (!NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &result))) {
    return false;
  }
  const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  if (info->DataLength > capacity) return false;
  *type = info->Type;
  *length = info->DataLength;
  std::memcpy(data, info->Data, info->DataLength);
  return true;
}

// True when the device path names this device: from its fifth character on
// it holds the whole prefix (compared without case).
bool NamesDevice(const WCHAR* path, size_t pathChars, const WCHAR* prefix) {
  const size_t prefixChars = Length(prefix);
  if (prefixChars == 0 || pathChars < 4 + prefixChars) return false;
  for (size_t i = 0; i < prefixChars; ++i) {
    // Clearing bit 0x20 makes letters match in either case: 'v' (0x76) and 'V' (0x56) differ by
    // 0x20 alone, which gives 0, while '0' and '1' differ by 1 and fail. Only the low byte of each
    // character is compared.
    if (((path[4 + i] ^ prefix[i]) & 0xDF & 0xFF) != 0) return false;
  }
  return true;
}

}  // namespace

NTSTATUS KsAdapter::UpdateEndpointFormats(ULONG rate) {
  // Only the pointer is tested here, because this may run at a raised IRQL and the text is in
  // paged pool.
  if (hardwareIdPrefix_ == nullptr) return STATUS_UNSUCCESSFUL;
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    // Success here means no more than that the update was handed on; its outcome is not reported.
    QueueWork(&KsAdapter::EndpointFormatWorkItem, rate);
    return STATUS_SUCCESS;
  }
  return UpdateEndpointFormatsNow(rate);
}

void KsAdapter::EndpointFormatWorkItem(PDEVICE_OBJECT, PVOID context) {
  auto* work = static_cast<WorkContext*>(context);
  KsAdapter* self = work->adapter;
  if (IsRunStateStarted(&self->link_)) self->UpdateEndpointFormatsNow(work->rate);
  IoFreeWorkItem(work->item);
  ExFreePool(work);
  ReleaseRemoveLock(&self->link_);
}

NTSTATUS KsAdapter::UpdateEndpointFormatsNow(ULONG rate) {
  PAGED_CODE();
  NTSTATUS status = STATUS_SUCCESS;
  for (const WCHAR* root : kEndpointRoots) {
    HANDLE rootKey = nullptr;
    status = OpenKey(root, 0x2001F, &rootKey);
    if (!NT_SUCCESS(status)) continue;
    for (ULONG index = 0;; ++index) {
      UCHAR info[536] = {};
      ULONG result = 0;
      status = ZwEnumerateKey(rootKey, index, KeyBasicInformation, info, 534, &result);
      if (!NT_SUCCESS(status)) break;
      const auto* basic = reinterpret_cast<const KEY_BASIC_INFORMATION*>(info);
      // The enumerated name has no terminator and its length is in bytes, so 76 bytes make 38
      // characters.
      const std::u16string endpoint(basic->Name, basic->NameLength / sizeof(WCHAR));
      const std::u16string path = std::u16string(root) + u"\\" + endpoint + u"\\Properties";
      // A path that would not fit the platform's 350-byte buffer is skipped, never cut.
      if ((path.size() + 1) * sizeof(WCHAR) > 350) continue;
      HANDLE properties = nullptr;
      if (!NT_SUCCESS(OpenKey(path, KEY_READ | KEY_WRITE, &properties))) continue;
      // Every buffer is fresh for each endpoint: nothing of the previous one is seen.
      WCHAR devicePath[176] = {};
      ULONG type = 0, length = 0;
      // Reads at most 350 of the 352 zeroed bytes, so the last character stays 0 and the length
      // taken below ends inside the buffer.
      if (ReadValue(properties, kDevicePathValue, &type, reinterpret_cast<UCHAR*>(devicePath), sizeof(devicePath) - 2,
                    &length) &&
          type == REG_SZ && NamesDevice(devicePath, std::char_traits<char16_t>::length(devicePath), hardwareIdPrefix_)) {
        for (const WCHAR* valueName : kFormatValues) {
          UCHAR data[64] = {};
          if (!ReadValue(properties, valueName, &type, data, sizeof(data), &length)) continue;
          if (length < kFormatHeader + kStoredWaveFormatBytes) continue;
          ULONG samplesPerSecond, blockAlign = 0;
          std::memcpy(&samplesPerSecond, data + 12, 4);
          std::memcpy(&blockAlign, data + 20, 2);
          // A format without a rate is left alone, and one already at the new rate needs no write.
          if (samplesPerSecond == 0 || samplesPerSecond == rate) continue;
          // For 16-bit stereo the block align is 4, so 48000 gives 192000 bytes per second. Only
          // two bytes were copied into `blockAlign`, which is why it starts at 0.
          const ULONG average = blockAlign * rate;
          std::memcpy(data + 12, &rate, 4);
          std::memcpy(data + 16, &average, 4);
          std::u16string nameText(valueName);
          UNICODE_STRING name{static_cast<USHORT>(nameText.size() * sizeof(WCHAR)),
                              static_cast<USHORT>(nameText.size() * sizeof(WCHAR)), nameText.data()};
          // Writes the whole value back with its own type and length, so the header, the channels,
          // the sample size and any extension stay as they were.
          ZwSetValueKey(properties, &name, 0, type, data, length);
        }
      }
      ZwClose(properties);
    }
    ZwClose(rootKey);
  }
  return status;
}
