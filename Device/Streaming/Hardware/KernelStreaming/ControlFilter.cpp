/*
 * Serves the handle-level control interface of the driver: opening and closing a filter, and
 * answering property requests sent to it. Opening attaches a context holding an ASIO and a MIDI
 * session and counts the filter with the adapter; the later free callback undoes what the context
 * owns. A property request goes from the static tables at the end to a handler, which first
 * resolves filter, context, adapter and device through FindControlRequest and then asks the
 * session, the adapter or the USB device. Handlers that return data also report its byte count
 * through SetInformation. The tables are constant and tie handlers, events, pin and category
 * together in the exported descriptor.
 */
#include "ControlFilter.h"

#include <cstring>
#include <iterator>
#include <new>

#include "AsioProperties.h"
#include "MidiClientProperties.h"
#include "UsbRequestProperties.h"
#include "AudioFilter.h"
#include "ControlRequest.h"
#include "FilterContext.h"
#include "KsAdapter.h"
#include "KsGuids.h"

// Fills r step by step, so a failing return may leave its later members unset. A null adapter
// gives a null device, which is why the single device test below also covers the adapter: after
// Needs::Device or Needs::Started succeeds, both pointers can be used without another check.
NTSTATUS FindControlRequest(PIRP irp, Needs needs, ControlRequest* r) {
  PAGED_CODE();  // every property handler of the control filter starts here
  r->filter = KsGetFilterFromIrp(irp);
  r->context = r->filter != nullptr ? static_cast<ControlFilterContext*>(r->filter->Context) : nullptr;
  if (r->context == nullptr) return STATUS_INVALID_PARAMETER_1;
  r->adapter = AdapterOf(r->filter);
  r->device = r->adapter != nullptr ? r->adapter->Device() : nullptr;
  // Success at this level promises a context and nothing more. Handlers that ask for
  // Needs::Nothing must test r.adapter and r.device themselves before using them.
  if (needs == Needs::Nothing) return STATUS_SUCCESS;
  if (r->device == nullptr) return STATUS_UNSUCCESSFUL;
  if (needs == Needs::Started && !r->device->IsStarted()) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

namespace {

// --- Filter dispatch ------------------------------------------------------------

void FreeContext(PVOID data) {
  // Receives the context that Create attached, as an untyped pointer. It can run for a context
  // whose sessions were never constructed, hence the flag test before the destructors.
  auto* context = static_cast<ControlFilterContext*>(data);
  // Session end: its stream stopped, its buffers released, its parked requests completed.
  if (context->sessionsBuilt != 0) {
    // The sessions were made with placement new, so ExFreePool would not run their destructors.
    // They go in the reverse order of their construction.
    context->midi.~MidiClientSession();
    context->asio.~AsioClientSession();
  }
  // Balances the reference taken by ObReferenceObjectByHandle in SetNotifyEvent, for a client that
  // closes its handle without releasing the event first.
  if (context->notifyEvent != nullptr) ObDereferenceObject(context->notifyEvent);
  ExFreePool(context);
}

}  // namespace

// Attaches the context first, because the sessions are constructed inside its memory. The filter
// is counted and listed with the adapter last, when the context is complete and can be reached by
// others.
NTSTATUS ControlFilter::Create(PKSFILTER filter, PIRP) {
  PAGED_CODE();
  ControlFilterContext* context = nullptr;
  if (NTSTATUS status = AttachFilterContext(filter, &FreeContext, &context); !NT_SUCCESS(status)) return status;
  KsAdapter* adapter = AdapterOf(filter);
  // Both sessions are constructed even when adapter is null, so they must accept a null adapter.
  // The check for it comes after the flag is set, and on that failure FreeContext still destroys
  // them.
  new (&context->asio) AsioClientSession(adapter);
  new (&context->midi) MidiClientSession(adapter);
  // Set only after both constructors have run; setting it earlier would let FreeContext destroy a
  // session that does not exist.
  context->sessionsBuilt = 1;
  // Returns before FilterOpened, so a failed open leaves the adapter's count of open filters
  // untouched.
  if (adapter == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  adapter->FilterOpened();
  // Without a node the filter is simply not listed: it gets no events.
  auto* node =
      static_cast<FilterListNode*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FilterListNode), KsAdapter::kTag));
  // A failed node allocation does not fail the open: properties still work on this handle. Close
  // calls UnlinkControlFilter in that case too, so unlinking has to cope with a filter that is not
  // in the list.
  if (node != nullptr) adapter->LinkControlFilter(filter, node);
  return STATUS_SUCCESS;
}

// Unlists the filter before reporting it closed, mirroring Create in reverse. The context is not
// freed here; it must stay valid until FreeContext runs.
NTSTATUS ControlFilter::Close(PKSFILTER filter, PIRP) {
  PAGED_CODE();
  KsAdapter* adapter = AdapterOf(filter);
  if (adapter != nullptr) {
    adapter->UnlinkControlFilter(filter);
    adapter->FilterClosed();
  }
  return STATUS_SUCCESS;
}

namespace {

// --- Property handlers --------------------------------------------------------

using Request = ControlRequest;

NTSTATUS Find(PIRP irp, Needs needs, Request* r) { return FindControlRequest(irp, needs, r); }
ULONG Index(PKSIDENTIFIER request) { return RequestIndex(request); }

// Needs a device but not a started one, so a client can identify the hardware before it runs. The
// fields are written straight into the caller's buffer, whose minimum size the item table sets to
// the whole structure.
NTSTATUS GetDescription(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Device, &r); !NT_SUCCESS(s)) return s;
  auto* out = static_cast<DriverDeviceDescription*>(data);
  const StreamConfiguration config = r.device->GetStreamConfiguration();
  out->inputChannels = config.inputChannels;
  out->outputChannels = config.outputChannels;
  out->productId = r.device->GetProductId();
  out->one = 1;
  out->productValueA = r.device->GetProductValueA();
  std::memset(out->productName, 0, sizeof(out->productName));
  const char* name = r.device->GetProductNameA();
  // Copies at most one byte less than the field holds. As the field was zeroed just before, the
  // name always ends in a zero byte, is cut if too long, and is empty if the device gives no name.
  for (size_t i = 0; name != nullptr && i < sizeof(out->productName) - 1 && name[i] != 0; ++i) {
    out->productName[i] = name[i];
  }
  // Stops at 36 entries, whatever the channel count says. With 40 input channels, inputChannels
  // reports 40 but only the first 36 group types are filled in. A missing type table skips the
  // loop entirely.
  for (ULONG i = 0; i < config.inputChannels && i < 36 && config.inputGroupTypes != nullptr; ++i) {
    out->inputGroupTypes[i] = config.inputGroupTypes[i];
  }
  for (ULONG i = 0; i < config.outputChannels && i < 36 && config.outputGroupTypes != nullptr; ++i) {
    out->outputGroupTypes[i] = config.outputGroupTypes[i];
  }
  out->productValueB = r.device->GetProductValueB();
  SetInformation(irp, sizeof(*out));
  return STATUS_SUCCESS;
}

NTSTATUS GetVersion(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Started, &r); !NT_SUCCESS(s)) return s;
  // The empty initializer zeroes the firmware field, so whatever the device call leaves unwritten
  // reads as zero. The answer is built locally and copied out whole.
  DriverVersionInfo out = {.major = 7, .minor = 0, .reserved1 = 0, .build = 3504, .reserved2 = 0, .firmware = {}};
  r.device->GetFirmwareVersion(out.firmware);  // success whatever the device answers
  std::memcpy(data, &out, sizeof(out));
  SetInformation(irp, sizeof(out));
  return STATUS_SUCCESS;
}

// The data value is ignored: sending the request is what switches the mode. It changes this
// handle's ASIO session and needs no device.
NTSTATUS SetAltHostMode(PIRP irp, PKSIDENTIFIER, PVOID) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Nothing, &r); !NT_SUCCESS(s)) return s;
  r.context->asio.SetAlternateHostMode();
  return STATUS_SUCCESS;
}

NTSTATUS GetSampleRate(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Device, &r); !NT_SUCCESS(s)) return s;
  *static_cast<ULONG*>(data) = r.device->GetCurrentSampleRate();
  SetInformation(irp, sizeof(ULONG));
  return STATUS_SUCCESS;
}

// Looks the rate up in the device's current configuration and asks the stream manager to switch by
// index, not by frequency. With rates {44100, 48000, 96000} a request for 48000 stops at i = 1 and
// succeeds only if the manager answers 48000 for index 1.
NTSTATUS SetSampleRate(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Started, &r); !NT_SUCCESS(s)) return s;
  AudioStreamManager* manager = r.adapter->StreamManager();
  if (manager == nullptr) return STATUS_UNSUCCESSFUL;
  const ULONG rate = *static_cast<const ULONG*>(data);
  const StreamConfiguration config = r.device->GetStreamConfiguration();
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (ULONG i = 0; i < config.rateCount; ++i) {
    if (config.rates[i] != rate) continue;
    if (!r.device->IsSampleRateSupported(rate)) break;
    // The session records the wish before the switch is tried and keeps it if the manager refuses.
    // The adapter's requested rate, set below, changes only after a successful switch.
    r.context->asio.SetRequestedSampleRate(rate);
    // A modifiable copy, because config is const and the manager takes the key by pointer. The key
    // ties index i to the configuration it was looked up in.
    ULONG key = config.key;
    if (manager->SetSampleRateIndex(&key, i) == rate) {
      status = STATUS_SUCCESS;
      r.adapter->SetRequestedSampleRate(rate);
    }
    // The first matching entry decides; a second entry with the same rate is not tried after a
    // refusal.
    break;
  }
  // Raised on success and on failure alike, including for a rate that is not in the list. Only the
  // early returns above skip it.
  r.adapter->RaiseControlEvent(KSEVENTSETID_DriverDevice);
  return status;
}

// Answered from this handle's ASIO session, so it works with no device present.
NTSTATUS GetBufferSize(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Nothing, &r); !NT_SUCCESS(s)) return s;
  *static_cast<ULONG*>(data) = r.context->asio.ReportedBufferSize();
  SetInformation(irp, sizeof(ULONG));
  return STATUS_SUCCESS;
}

NTSTATUS SetBufferSize(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Nothing, &r); !NT_SUCCESS(s)) return s;
  return r.context->asio.SetBufferSize(*static_cast<const ULONG*>(data));
}

// Registers the event of the calling client for this handle. On success the reference taken here
// passes to the context, which holds it until the event is released or the context is freed.
NTSTATUS SetNotifyEvent(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Nothing, &r); !NT_SUCCESS(s)) return s;
  if (r.adapter == nullptr) return STATUS_UNSUCCESSFUL;
  // Goes through CallerPointer rather than a plain read because a 32-bit caller's handle has to be
  // sign-extended to 64 bits.
  const ULONG64 handle = CallerPointer(irp, data, 0, 0);
  // Handle 0 names no event: nothing is stored (0 is "none"), but a
  // registered event still comes first.
  if (handle == 0) return r.adapter->HasNotifyEvent(r.context) ? STATUS_UNSUCCESSFUL : STATUS_INVALID_HANDLE;
  PVOID object = nullptr;
  // UserMode makes the object manager check the caller's own access rights to the handle, and
  // EVENT_MODIFY_STATE is the right needed to signal it. The handle is looked up in the current
  // process, so this must run in the requesting thread.
  const NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(handle), EVENT_MODIFY_STATE,
                                                    *ExEventObjectType, UserMode, &object, nullptr);
  PFILE_OBJECT owner = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // The handle stays registered even when the reference failed: the client
  // releases it before registering again.
  if (!r.adapter->SetNotifyEvent(r.context, handle, NT_SUCCESS(status) ? static_cast<PRKEVENT>(object) : nullptr,
                                 owner)) {
    // The adapter did not take the registration, so nobody else will drop this reference and it
    // would keep the event object alive forever.
    if (NT_SUCCESS(status)) ObDereferenceObject(object);
    return STATUS_UNSUCCESSFUL;
  }
  return status;
}

// Handle 0 with null pointers clears the registration. The adapter's answer is ignored, so
// releasing when nothing is registered also succeeds.
NTSTATUS ReleaseNotifyEvent(PIRP irp, PKSIDENTIFIER, PVOID) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Nothing, &r); !NT_SUCCESS(s)) return s;
  if (r.adapter != nullptr) r.adapter->SetNotifyEvent(r.context, 0, nullptr, nullptr);
  return STATUS_SUCCESS;
}

NTSTATUS GetStreaming(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Nothing, &r); !NT_SUCCESS(s)) return s;
  if (r.adapter == nullptr || r.adapter->StreamManager() == nullptr) return STATUS_UNSUCCESSFUL;
  *static_cast<ULONG*>(data) = r.adapter->StreamManager()->IsStreaming() ? 1 : 0;
  SetInformation(irp, sizeof(ULONG));
  return STATUS_SUCCESS;
}

NTSTATUS GetClockState(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Device, &r); !NT_SUCCESS(s)) return s;
  // Only the locked and other-rate states pass through unchanged; any other value is reported as
  // kClockNotValid, so clients see three possible answers.
  const ULONG state = r.device->UpdateClockState();
  *static_cast<ULONG*>(data) = state == kClockLocked || state == kClockOtherRate ? state : kClockNotValid;
  SetInformation(irp, sizeof(ULONG));
  return STATUS_SUCCESS;
}

// {u16 enable (non-zero: on), u16 value}.
NTSTATUS SetTimedOption(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Started, &r); !NT_SUCCESS(s)) return s;
  // Copied as two 16-bit words in memory order. The bytes 01 00 2C 01 give fields[0] = 1 (on) and
  // fields[1] = 300.
  USHORT fields[2];
  std::memcpy(fields, data, sizeof(fields));
  r.device->SetTimedOption(fields[0] != 0, fields[1]);  // success whatever the device answers
  return STATUS_SUCCESS;
}

NTSTATUS GetClockSelection(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Started, &r); !NT_SUCCESS(s)) return s;
  // Zeroed first, so words the device call does not fill read as 0 instead of stack contents. The
  // size check keeps the plain array in step with the public structure.
  ULONG info[3] = {};  // DriverClockSelection
  static_assert(sizeof(info) == sizeof(DriverClockSelection));
  r.device->GetClockSourceInfo(info);
  std::memcpy(data, info, sizeof(info));
  SetInformation(irp, sizeof(info));
  return STATUS_SUCCESS;
}

// Reads the current selection before changing it, because the first word of the request must match
// the device's. The third word is the source to select, and the second is not looked at.
NTSTATUS SetClockSelection(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Started, &r); !NT_SUCCESS(s)) return s;
  ULONG wanted[3];
  std::memcpy(wanted, data, sizeof(wanted));
  ULONG current[3] = {};
  r.device->GetClockSourceInfo(current);
  // A request whose first word no longer matches changes nothing yet reports success, so clients
  // must read the selection back to learn whether it took effect.
  if (wanted[0] != current[0]) return STATUS_SUCCESS;
  return r.device->SetClockSource(static_cast<LONG>(wanted[2]));
}

NTSTATUS GetClockSourceInfo(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Started, &r); !NT_SUCCESS(s)) return s;
  // The device fills a local record, so a failed read, such as for an index the device rejects,
  // leaves the caller's buffer untouched.
  UCHAR record[sizeof(DriverClockSourceInfo)] = {};
  const NTSTATUS status = r.device->GetClockSourceRecord(Index(request), record);
  if (!NT_SUCCESS(status)) return status;
  std::memcpy(data, record, sizeof(record));
  SetInformation(irp, sizeof(record));
  return STATUS_SUCCESS;
}

// Reports which rate is selected and whether the client may choose another. Indices refer to the
// rate list of the configuration named by configKey, the same list GetSampleRateAt reads.
NTSTATUS GetSampleRateState(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Started, &r); !NT_SUCCESS(s)) return s;
  AudioStreamManager* manager = r.adapter->StreamManager();
  if (manager == nullptr) return STATUS_UNSUCCESSFUL;
  auto* out = static_cast<DriverSampleRateState*>(data);
  // The index must belong to the configuration read: read both until their keys agree.
  StreamConfiguration config;
  ULONG key = 0;
  ULONG index = 0;
  // If the configuration has key 7 when read but changes before the index is fetched, the index
  // comes back with key 8 and both are read again. Without this, the index could point into the
  // wrong rate list.
  do {
    config = r.device->GetStreamConfiguration();
    index = r.device->GetCurrentRateIndex(&key);
  } while (config.key != key);
  out->configKey = key;
  out->rateCount = config.rateCount;
  out->selectedIndex = index;
  // The driver-wide wanted rate takes precedence over the device's current index, provided the
  // list contains it and the device supports it. With rates {44100, 48000, 96000}, current index 0
  // and a wanted rate of 96000, selectedIndex becomes 2. Otherwise the current index stands.
  const ULONG wanted = Globals().sampleRate.load();
  for (ULONG i = 0; i < config.rateCount; ++i) {
    if (config.rates[i] == wanted && r.device->IsSampleRateSupported(wanted)) out->selectedIndex = i;
  }
  // -1 means no rate is forced. A running stream pins the device's current index, not the wanted
  // one chosen above.
  out->fixedIndex = -1;
  if (manager->IsStreaming()) {
    out->fixedIndex = static_cast<LONG>(index);
  } else if (config.rateCount > 1) {
    // Counts the supported rates and remembers the last one found, which is the sole one when the
    // count ends at 1. If just 48000 of {44100, 48000, 96000} is supported, fixedIndex is 1; with
    // two or more supported it stays -1.
    ULONG supported = 0;
    LONG only = -1;
    for (ULONG i = 0; i < config.rateCount; ++i) {
      if (r.device->IsSampleRateSupported(config.rates[i])) {
        ++supported;
        only = static_cast<LONG>(i);
      }
    }
    if (supported == 1) out->fixedIndex = only;
  }
  SetInformation(irp, sizeof(*out));
  return STATUS_SUCCESS;
}

// Lets a client walk the list from 0 to rateCount - 1. The key is returned with each rate so that
// the client can notice a configuration change between calls and start again.
NTSTATUS GetSampleRateAt(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Started, &r); !NT_SUCCESS(s)) return s;
  const StreamConfiguration config = r.device->GetStreamConfiguration();
  const ULONG index = Index(request);
  if (index >= config.rateCount) return STATUS_UNSUCCESSFUL;
  const DriverSampleRateAt out = {.configKey = config.key, .index = index, .rate = config.rates[index]};
  std::memcpy(data, &out, sizeof(out));
  SetInformation(irp, sizeof(out));
  return STATUS_SUCCESS;
}

// Ignores the data and passes back whatever status the device gives to its reserved request.
NTSTATUS SetOption16(PIRP irp, PKSIDENTIFIER, PVOID) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Started, &r); !NT_SUCCESS(s)) return s;
  return r.device->ReservedRequest();
}

// Items that answer 0 and succeed unless the device is started.
NTSTATUS AnswerFlag(PIRP irp, PVOID data, bool (*read)(UsbAudioDevice*)) {
  Request r;
  // Asks for nothing beyond the context, since Needs::Started would turn the promised 0 into an
  // error. The device tests are made below, before read is called.
  if (NTSTATUS s = Find(irp, Needs::Nothing, &r); !NT_SUCCESS(s)) return s;
  *static_cast<ULONG*>(data) = r.device != nullptr && r.device->IsStarted() && read(r.device) ? 1 : 0;
  SetInformation(irp, sizeof(ULONG));
  return STATUS_SUCCESS;
}
NTSTATUS GetOptionFlag(PIRP irp, PKSIDENTIFIER, PVOID data) {
  // A lambda without captures converts to the plain function pointer that AnswerFlag takes.
  return AnswerFlag(irp, data, [](UsbAudioDevice* d) { return d->GetOptionFlag(); });
}
NTSTATUS GetEngineFlag(PIRP irp, PKSIDENTIFIER, PVOID data) {
  return AnswerFlag(irp, data, [](UsbAudioDevice* d) { return d->GetEngineFlag(); });
}

NTSTATUS GetOptionBlock(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Started, &r); !NT_SUCCESS(s)) return s;
  // The device writes directly into the caller's buffer; the item's MinData of kOptionBlockBytes
  // guarantees the room. A failure reports zero bytes, so no partial block is announced.
  const NTSTATUS status = r.device->GetOptionBlock(static_cast<UCHAR*>(data));
  SetInformation(irp, NT_SUCCESS(status) ? UsbAudioDevice::kOptionBlockBytes : 0);
  return status;
}

NTSTATUS GetOptionValue(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Nothing, &r); !NT_SUCCESS(s)) return s;
  // Stays 0 when there is no started device or the read leaves it alone; the read's own result is
  // not checked.
  ULONG value = 0;
  if (r.device != nullptr && r.device->IsStarted()) r.device->GetOptionValue(&value);
  *static_cast<ULONG*>(data) = value;
  SetInformation(irp, sizeof(ULONG));
  return STATUS_SUCCESS;
}

// A gain block whose ranges lie within the 64 x 64 block, counted without
// wrapping; a range beyond it is cut to the block and the request fails.
bool ClampGainRanges(DriverMatrixGains* request) {
  constexpr ULONGLONG kCells = DriverMatrixGains::kMaxCells;
  // Must be computed before the ranges are cut, or it would always be true. The 64-bit sums
  // matter: firstRow 4294967295 with 2 rows would wrap to 1 in 32 bits and look valid.
  const bool inside = ULONGLONG{request->firstRow} + request->rows <= kCells &&
                      ULONGLONG{request->firstColumn} + request->columns <= kCells;
  // A start at or past the end is handled first, because kCells - firstRow would otherwise wrap to
  // a huge count. Starting at row 60 with 10 rows leaves 4 rows, and starting at row 64 leaves
  // none.
  if (request->firstRow >= kCells) request->rows = 0;
  else if (ULONGLONG{request->firstRow} + request->rows > kCells) request->rows = kCells - request->firstRow;
  if (request->firstColumn >= kCells) request->columns = 0;
  else if (ULONGLONG{request->firstColumn} + request->columns > kCells) request->columns = kCells - request->firstColumn;
  return inside;
}

// The caller's buffer is both the request, with its ranges, and the answer, so the ranges are cut
// in place before the device uses them.
NTSTATUS GetMatrixGains(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Started, &r); !NT_SUCCESS(s)) return s;
  auto* request = static_cast<DriverMatrixGains*>(data);
  const bool inside = ClampGainRanges(request);
  NTSTATUS status = r.device->GetMatrixGains(request);
  // The device is still asked for the part that fits, but a range reaching outside the block fails
  // with zero bytes reported.
  if (!inside) status = STATUS_UNSUCCESSFUL;
  SetInformation(irp, NT_SUCCESS(status) ? sizeof(DriverMatrixGains) : 0);
  return status;
}

NTSTATUS SetMatrixGains(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Started, &r); !NT_SUCCESS(s)) return s;
  auto* request = static_cast<DriverMatrixGains*>(data);
  const bool inside = ClampGainRanges(request);
  // Runs with the cut ranges even when the request was too large, so the gains that fit are passed
  // to the device although the caller gets a failure.
  const NTSTATUS status = r.device->SetMatrixGains(request);
  return inside ? status : STATUS_UNSUCCESSFUL;
}

// Shared by both meter items; setB picks the source. The device gets the element count of the
// values array, and MinData is the size of the same structure, so the writes stay within the
// buffer.
NTSTATUS ReadMeters(PIRP irp, PVOID data, bool setB) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Started, &r); !NT_SUCCESS(s)) return s;
  auto* meters = static_cast<DriverMeters*>(data);
  if (setB) r.device->ReadMetersB(meters->values, static_cast<ULONG>(std::size(meters->values)));
  else r.device->ReadMetersA(meters->values, static_cast<ULONG>(std::size(meters->values)));
  SetInformation(irp, sizeof(DriverMeters));
  return STATUS_SUCCESS;
}
NTSTATUS GetMetersA(PIRP irp, PKSIDENTIFIER, PVOID data) { return ReadMeters(irp, data, false); }
NTSTATUS GetMetersB(PIRP irp, PKSIDENTIFIER, PVOID data) { return ReadMeters(irp, data, true); }

NTSTATUS GetRouterOption(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Started, &r); !NT_SUCCESS(s)) return s;
  *static_cast<ULONG*>(data) = r.device->GetRouterOption() != 0 ? 1 : 0;
  SetInformation(irp, sizeof(ULONG));
  return STATUS_SUCCESS;
}

NTSTATUS SetRouterOption(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (NTSTATUS s = Find(irp, Needs::Started, &r); !NT_SUCCESS(s)) return s;
  // Reduces any non-zero value to 1, so a caller passing 5 has the same effect as one passing 1.
  return r.device->SetRouterOption(*static_cast<const ULONG*>(data) != 0 ? 1 : 0);
}

// --- Tables ---------------------------------------------------------------------


const KSPROPERTY_ITEM kDeviceItems[] = {
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_DESCRIPTION, .GetPropertyHandler = &GetDescription, .MinProperty = kRequest,
     .MinData = sizeof(DriverDeviceDescription)},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_VERSION, .GetPropertyHandler = &GetVersion, .MinProperty = kRequest,
     .MinData = sizeof(DriverVersionInfo)},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_ALT_HOST_MODE, .MinProperty = kRequest, .MinData = 4,
     .SetPropertyHandler = &SetAltHostMode},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE, .GetPropertyHandler = &GetSampleRate, .MinProperty = kRequest,
     .MinData = 4, .SetPropertyHandler = &SetSampleRate},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, .GetPropertyHandler = &GetBufferSize, .MinProperty = kRequest,
     .MinData = 4, .SetPropertyHandler = &SetBufferSize},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_NOTIFY_EVENT, .MinProperty = kRequest, .MinData = 8,
     .SetPropertyHandler = &SetNotifyEvent},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_RELEASE_NOTIFY_EVENT, .MinProperty = kRequest, .MinData = 4,
     .SetPropertyHandler = &ReleaseNotifyEvent},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_STREAMING, .GetPropertyHandler = &GetStreaming, .MinProperty = kRequest,
     .MinData = 4},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_CLOCK_STATE, .GetPropertyHandler = &GetClockState, .MinProperty = kRequest,
     .MinData = 4},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_TIMED_OPTION, .MinProperty = kRequest, .MinData = 4,
     .SetPropertyHandler = &SetTimedOption},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_CLOCK_SELECTION, .GetPropertyHandler = &GetClockSelection,
     .MinProperty = kRequest, .MinData = sizeof(DriverClockSelection), .SetPropertyHandler = &SetClockSelection},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_CLOCK_SOURCE_INFO, .GetPropertyHandler = &GetClockSourceInfo,
     .MinProperty = kIndexed, .MinData = sizeof(DriverClockSourceInfo)},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_STATE, .GetPropertyHandler = &GetSampleRateState,
     .MinProperty = kRequest, .MinData = sizeof(DriverSampleRateState)},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_AT, .GetPropertyHandler = &GetSampleRateAt,
     .MinProperty = kIndexed, .MinData = sizeof(DriverSampleRateAt)},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_OPTION_16, .MinProperty = kRequest, .MinData = 4,
     .SetPropertyHandler = &SetOption16},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_OPTION_FLAG, .GetPropertyHandler = &GetOptionFlag, .MinProperty = kRequest,
     .MinData = 4},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_ENGINE_FLAG, .GetPropertyHandler = &GetEngineFlag, .MinProperty = kRequest,
     .MinData = 4},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_OPTION_BLOCK, .GetPropertyHandler = &GetOptionBlock,
     .MinProperty = kRequest, .MinData = UsbAudioDevice::kOptionBlockBytes},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_OPTION_VALUE, .GetPropertyHandler = &GetOptionValue,
     .MinProperty = kRequest, .MinData = 4},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_MATRIX_GAINS, .GetPropertyHandler = &GetMatrixGains,
     .MinProperty = kRequest, .MinData = sizeof(DriverMatrixGains), .SetPropertyHandler = &SetMatrixGains},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_METERS_A, .GetPropertyHandler = &GetMetersA, .MinProperty = kRequest,
     .MinData = sizeof(DriverMeters)},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_METERS_B, .GetPropertyHandler = &GetMetersB, .MinProperty = kRequest,
     .MinData = sizeof(DriverMeters)},
    {.PropertyId = KSPROPERTY_DRIVERDEVICE_ROUTER_OPTION, .GetPropertyHandler = &GetRouterOption,
     .MinProperty = kRequest, .MinData = 4, .SetPropertyHandler = &SetRouterOption},
};
// 23 items: every id from 0 to 24 but 3 and 6.
static_assert(std::size(kDeviceItems) == 23);

// Kernel streaming matches the request's set GUID here and then the property id within that set's
// items. Only the first set's handlers are defined above; the other three come from the included
// headers.
const KSPROPERTY_SET kPropertySets[] = {
    {.Set = &KSPROPSETID_DriverDevice, .PropertiesCount = std::size(kDeviceItems), .PropertyItem = kDeviceItems},
    {.Set = &KSPROPSETID_DriverAsio, .PropertiesCount = std::size(kAsioPropertyItems), .PropertyItem = kAsioPropertyItems},
    {.Set = &KSPROPSETID_DriverUsbRequest, .PropertiesCount = std::size(kUsbRequestPropertyItems),
     .PropertyItem = kUsbRequestPropertyItems},
    {.Set = &KSPROPSETID_DriverMidi, .PropertiesCount = std::size(kMidiPropertyItems), .PropertyItem = kMidiPropertyItems},
};

// No add or remove handler is given, so kernel streaming does its default enabling and disabling.
// DataInput is the least event data a client must supply.
const KSEVENT_ITEM kDeviceEvent[] = {{.EventId = KSEVENT_DRIVERDEVICE_CHANGED, .DataInput = sizeof(KSEVENTDATA)}};
const KSEVENT_ITEM kUsbRequestEvent[] = {
    {.EventId = KSEVENT_DRIVERUSBREQUEST_CHANGED, .DataInput = sizeof(KSEVENTDATA)}};
const KSEVENT_ITEM kMidiEvent[] = {{.EventId = KSEVENT_DRIVERMIDI_CHANGED, .DataInput = sizeof(KSEVENTDATA)}};
// The counts are written as 1 by hand, so adding an item to an event array requires changing its
// count here too.
const KSEVENT_SET kEventSets[] = {
    {.Set = &KSEVENTSETID_DriverDevice, .EventsCount = 1, .EventItem = kDeviceEvent},
    {.Set = &KSEVENTSETID_DriverUsbRequest, .EventsCount = 1, .EventItem = kUsbRequestEvent},
    {.Set = &KSEVENTSETID_DriverMidi, .EventsCount = 1, .EventItem = kMidiEvent},
};

// The item sizes are the strides kernel streaming uses to step through the arrays, so they must
// match the element types.
const KSAUTOMATION_TABLE kAutomation = {
    .PropertySetsCount = std::size(kPropertySets),
    .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
    .PropertySets = kPropertySets,
    .EventSetsCount = std::size(kEventSets),
    .EventItemSize = sizeof(KSEVENT_ITEM),
    .EventSets = kEventSets,
};

// With no Process routine, the filter handles no stream data; opening and closing are its only
// dispatch points.
const KSFILTER_DISPATCH kDispatch = {.Create = &ControlFilter::Create, .Close = &ControlFilter::Close};

const KSDATARANGE kRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                            KSDATAFORMAT_SPECIFIER_NONE};
// The kernel streaming type is a pointer to non-const, hence the cast; the range itself remains
// constant.
const PKSDATARANGE kRanges[] = {const_cast<PKSDATARANGE>(&kRange)};
// The pin merely describes a connection. Its communication type is none and its possible instance
// count is left at 0, so clients cannot open it.
const KSPIN_DESCRIPTOR_EX kPins[] = {{
    .PinDescriptor = {.InterfacesCount = 1,
                      .Interfaces = kStandardInterfaces,
                      .MediumsCount = 1,
                      .Mediums = &kStandardMedium,
                      .DataRangesCount = 1,
                      .DataRanges = kRanges,
                      .DataFlow = KSPIN_DATAFLOW_OUT,
                      .Communication = KSPIN_COMMUNICATION_NONE,
                      .Category = &KSCATEGORY_AUDIO,
                      .Name = nullptr,
                      .Reserved = 0},
}};
const GUID kCategories[] = {KSCATEGORY_TOPOLOGY};

}  // namespace

// Brings the tables together for the device descriptor. The category decides under which interface
// class clients find the filter, and ReferenceGuid supplies the reference string of that
// interface, so changing either breaks clients that look it up.
const KSFILTER_DESCRIPTOR kControlFilterDescriptor = {
    .Dispatch = &kDispatch,
    .AutomationTable = &kAutomation,
    .Version = KSFILTER_DESCRIPTOR_VERSION,
    .Flags = 0,
    .ReferenceGuid = &kSystemGuid,
    .PinDescriptorsCount = std::size(kPins),
    .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
    .PinDescriptors = kPins,
    .CategoriesCount = std::size(kCategories),
    .Categories = kCategories,
    .ComponentId = &DriverComponentId(),
};
