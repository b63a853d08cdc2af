// The device context's MIDI half: its port manager, whether a pin of an open
// MIDI filter runs, and the MIDI filter factories of each device start.
#include <new>

#include "KsAdapter.h"
#include "MidiFilter.h"
#include "MidiPin.h"

void KsAdapter::CreateMidiPortManager() {
  MidiRouter* router = device_ != nullptr ? device_->GetMidiRouter() : nullptr;
  if (router == nullptr || midiPortManager_ != nullptr) return;
  void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MidiPortManager), kTag);
  if (memory != nullptr) midiPortManager_ = new (memory) MidiPortManager(router, &device_->GetEngine());
}

void KsAdapter::DestroyMidiPortManager() {
  if (midiPortManager_ == nullptr) return;
  midiPortManager_->~MidiPortManager();
  ExFreePool(midiPortManager_);
  midiPortManager_ = nullptr;
}

bool KsAdapter::AnyMidiPinRunning() {
  return midiFilters_.Any([](PKSFILTER filter) {
    auto* context = static_cast<MidiFilterContext*>(filter->Context);
    if (context == nullptr) return false;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->pinLock, &lock);
    bool running = false;
    for (MidiPin* list : {context->capturePins, context->renderPins}) {
      for (MidiPin* pin = list; pin != nullptr && !running; pin = pin->next_) running = pin->IsRunning();
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    return running;
  });
}

void KsAdapter::BuildMidiFilters() {
  PAGED_CODE();
  // Without memory at Initialize the port manager is made now.
  CreateMidiPortManager();
  if (midiPortManager_ == nullptr) return;
  // The factories of an earlier start lost their create items at its stop:
  // those that kept a filter open then go now that it closed.
  KsAcquireDevice(ksDevice_);
  for (auto* factory = static_cast<PKSFILTERFACTORY>(KsGetFirstChild(ksDevice_)); factory != nullptr;) {
    auto* next = static_cast<PKSFILTERFACTORY>(KsGetNextSibling(factory));
    const KSFILTER_DESCRIPTOR* descriptor = factory->FilterDescriptor;
    const bool midi = descriptor == &MidiFilterDescriptor(kMidiInputOnly) ||
                      descriptor == &MidiFilterDescriptor(kMidiOutputOnly) ||
                      descriptor == &MidiFilterDescriptor(kMidiInputOutput);
    if (midi && KsGetFirstChild(factory) == nullptr) KsDeleteFilterFactory(factory);
    factory = next;
  }
  KsReleaseDevice(ksDevice_);
  const MidiConfiguration table = midiPortManager_->Configuration();
  const MidiPortGroup& inputs = table.deviceToHost;
  const MidiPortGroup& outputs = table.hostToDevice;
  const ULONG inputCount = inputs.count < kMaxMidiPorts ? inputs.count : kMaxMidiPorts;
  const ULONG outputCount = outputs.count < kMaxMidiPorts ? outputs.count : kMaxMidiPorts;
  auto inputWith = [&](LONG id) -> LONG {
    for (ULONG i = 0; i < inputCount; ++i) {
      if (inputs.identifiers[i] == id) return static_cast<LONG>(i);
    }
    return -1;
  };
  for (ULONG j = 0; j < outputCount; ++j) {
    const LONG id = outputs.identifiers[j];
    if (id < 0) continue;
    const LONG i = inputWith(id);
    CreateMidiFilter(this, i >= 0 ? kMidiInputOutput : kMidiOutputOnly, i, static_cast<LONG>(j));
  }
  for (ULONG i = 0; i < inputCount; ++i) {
    const LONG id = inputs.identifiers[i];
    if (id < 0) continue;
    bool paired = false;
    for (ULONG j = 0; j < outputCount && !paired; ++j) paired = outputs.identifiers[j] == id;
    if (!paired) CreateMidiFilter(this, kMidiInputOnly, static_cast<LONG>(i), -1);
  }
}
