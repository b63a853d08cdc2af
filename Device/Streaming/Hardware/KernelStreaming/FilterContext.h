// What the filters and their pins share: the device context they belong to,
// the context of an open filter and its release, and the interfaces, medium
// and framing of their pins.
#pragma once

#include <cstring>

#include "Ks.h"
#include "KsAdapter.h"

// The device context of the device a filter or pin belongs to; null while
// the device has none. Any IRQL.
inline KsAdapter* AdapterOf(PKSFILTER filter) { return KsAdapter::FromDevice(KsGetDevice(filter)); }
inline KsAdapter* AdapterOf(PKSPIN pin) { return KsAdapter::FromDevice(KsGetDevice(pin)); }

// The object bag's release of a context that is one block of pool and owns
// nothing: the open audio and MIDI filters' contexts and their factories'.
inline void FreePoolContext(PVOID context) { ExFreePool(context); }

// The context of an open filter: zero-filled from non-paged pool, kept in
// the filter's object bag (which frees it after Close) and made the filter's
// context. PASSIVE_LEVEL, from a filter's Create.
template <class Context>
NTSTATUS AttachFilterContext(PKSFILTER filter, PFNKSFREE free, Context** out) {
  *out = nullptr;
  auto* context = static_cast<Context*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Context), KsAdapter::kTag));
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(static_cast<void*>(context), 0, sizeof(Context));
  context->filter = filter;
  KsAcquireControl(filter);
  const NTSTATUS status = KsAddItemToObjectBag(filter->Bag, context, free);
  KsReleaseControl(filter);
  if (!NT_SUCCESS(status)) {
    free(context);
    return status;
  }
  filter->Context = context;
  *out = context;
  return STATUS_SUCCESS;
}

// The pins' interfaces: streaming, then looped streaming (only the audio
// streaming pins offer the second).
inline const KSPIN_INTERFACE kStandardInterfaces[] = {
    {{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}}},
    {{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_LOOPED_STREAMING, 0}}},
};
// Every pin's medium: any instance of the standard one.
inline const KSPIN_MEDIUM kStandardMedium = {{{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}}};

// A streaming pin's frames: `frames` at a time in non-paged system memory,
// of the sizes the two ranges allow.
constexpr KSALLOCATOR_FRAMING_EX NonPagedFraming(ULONG frames, KS_FRAMING_RANGE physical, KS_FRAMING_RANGE framing) {
  return {
      .CountItems = 1,
      .PinFlags = 0,
      .OutputCompression = {1, 1, 0},
      .PinWeight = 0,
      .FramingItem = {{
          .MemoryType = KSMEMORY_TYPE_KERNEL_NONPAGED,
          .BusType = GUID_NULL,
          .MemoryFlags = 0,
          .BusFlags = 0,
          .Flags = KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY | KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY |
                   KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER,
          .Frames = frames,
          .FileAlignment = 0,
          .MemoryTypeWeight = 0,
          .PhysicalRange = physical,
          .FramingRange = {framing, 0, 0},
      }},
  };
}
