/*
 * Builds kernel streaming filter factories for a device's audio channels and answers the requests
 * that clients send to the resulting filters. CreateAudioFilter allocates one zeroed context, and
 * the build functions fill it in a fixed order: data ranges, then pins, then nodes, connections
 * and the descriptor. These parts point at one another inside the context, so it must neither move
 * nor be freed while its factory lives; the factory's object bag takes ownership of it. At run
 * time Create and Close keep the adapter's record of open filters, while the property handlers
 * read the same descriptors to judge a proposed format. Pin numbers tie the parts together: pin 0
 * streams, the last pin is the bridge, and the connection tables rely on that.
 */
#include "AudioFilter.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "AudioPin.h"
#include "FilterContext.h"
#include "HResult.h"
#include "KsAdapter.h"
#include "KsGuids.h"

namespace {

constexpr ULONG kTag = KsAdapter::kTag;

}  // namespace

// --- Filter dispatch ------------------------------------------------------------

NTSTATUS AudioFilter::Create(PKSFILTER filter, PIRP) {
  PAGED_CODE();
  AudioFilterContext* context = nullptr;
  if (NTSTATUS status = AttachFilterContext(filter, &FreePoolContext, &context); !NT_SUCCESS(status)) return status;
  KsAdapter* adapter = AdapterOf(filter);
  if (adapter == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The node is allocated before the adapter is told anything, so an early return leaves neither
  // the open count nor the list to be undone.
  auto* node = static_cast<FilterListNode*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FilterListNode), kTag));
  if (node == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  adapter->FilterOpened();
  adapter->LinkAudioFilter(filter, node);
  return STATUS_SUCCESS;
}

NTSTATUS AudioFilter::Close(PKSFILTER filter, PIRP) {
  PAGED_CODE();
  KsAdapter* adapter = AdapterOf(filter);
  if (adapter != nullptr) {
    // Takes back Create's two steps in reverse order: the filter is off the adapter's list before
    // it stops being counted as open.
    adapter->UnlinkAudioFilter(filter);
    adapter->FilterClosed();
  }
  return STATUS_SUCCESS;
}

NTSTATUS AudioFilter::GetComponentId(PIRP irp, PKSIDENTIFIER, PVOID data) {
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  if (filter == nullptr || filter->Context == nullptr) return STATUS_INVALID_PARAMETER_1;
  // No length check is needed here: the property table's MinData makes KS refuse a shorter buffer
  // before the handler runs. Information below tells the I/O manager how many bytes to hand back.
  std::memcpy(data, &DriverComponentId(), sizeof(KSCOMPONENTID));
  irp->IoStatus.Information = sizeof(KSCOMPONENTID);
  return STATUS_SUCCESS;
}

namespace {

// The channel limit of a pin: the maximum channels of its first range when
// that is an audio range (the bridge's plain range has no such field); 0 for
// a pin the filter does not have.
ULONG PinChannelLimit(PKSFILTER filter, ULONG pinId) {
  const KSFILTER_DESCRIPTOR* descriptor = filter->Descriptor;
  if (pinId >= descriptor->PinDescriptorsCount) return 0;
  const KSPIN_DESCRIPTOR& pin = descriptor->PinDescriptors[pinId].PinDescriptor;
  if (pin.DataRangesCount == 0) return 0;
  const KSDATARANGE* range = pin.DataRanges[0];
  if (range->FormatSize < sizeof(KSDATARANGE_AUDIO) || range->Specifier == KSDATAFORMAT_SPECIFIER_NONE) return 0;
  return reinterpret_cast<const KSDATARANGE_AUDIO*>(range)->MaximumChannels;
}

// From system version 6.2 on, a rate in the device's list will do; before that, only the rate the
// device runs at now. With a list of 44100, 48000 and 96000 and the device at 48000, a proposal of
// 96000 passes on 6.2 and fails on 6.1. Without a device no rate is accepted.
bool IsRateAccepted(KsAdapter* adapter, ULONG rate) {
  UsbAudioDevice* device = adapter->Device();
  if (device == nullptr) return false;
  if (adapter->GetSystemVersion() >= 0x06020000) {
    // The loop works on a local copy, so the count and the list it walks stay the same throughout.
    const StreamConfiguration config = device->GetStreamConfiguration();
    for (ULONG i = 0; i < config.rateCount; ++i) {
      if (config.rates[i] == rate) return true;
    }
    return false;
  }
  return device->GetCurrentSampleRate() == rate;
}

}  // namespace

// A proposed format for a pin of the filter; SET with a KSP_PIN. The format
// is read only as far as both its FormatSize and the caller's data reach.
NTSTATUS AudioFilter::ProposeDataFormat(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  if (filter == nullptr || filter->Context == nullptr) return STATUS_INVALID_PARAMETER_1;
  const ULONG pinId = reinterpret_cast<const KSP_PIN*>(request)->PinId;
  const auto* format = static_cast<const KSDATAFORMAT*>(data);
  const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  // The smaller of what the format claims and what the caller sent. The property table demands at
  // least 82 bytes of data (64 of KSDATAFORMAT, 18 of WAVEFORMATEX), so the header can be read;
  // FormatSize is the client's word and may still be less, which leaves hasWave false.
  const ULONG size = format->FormatSize < length ? format->FormatSize : length;
  const bool hasWave = size >= sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
  WAVEFORMATEX wave{};
  if (hasWave) std::memcpy(&wave, reinterpret_cast<const UCHAR*>(data) + sizeof(KSDATAFORMAT), sizeof(wave));
  KsAdapter* adapter = AdapterOf(filter);
  if (format->MajorFormat != KSDATAFORMAT_TYPE_AUDIO || format->Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
    return STATUS_NO_MATCH;
  }

  if (format->SubFormat == KSDATAFORMAT_SUBTYPE_PCM) {
    // A PCM proposal without a wave format has nothing more to check and is accepted, even with no
    // adapter.
    if (!hasWave) return STATUS_SUCCESS;
    if (adapter == nullptr) return STATUS_NO_MATCH;
    const ULONG limit = PinChannelLimit(filter, pinId);
    if (!IsRateAccepted(adapter, wave.nSamplesPerSec)) return STATUS_NO_MATCH;
    // The PCM ranges run from 16 to 32 bits, but only the two ends are taken here: a proposal of
    // 24 bits gets no match.
    if (wave.wBitsPerSample != 16 && wave.wBitsPerSample != 32) return STATUS_NO_MATCH;
    // The product is formed in 64 bits, since a large block size times a large rate would wrap in
    // 32 bits and could then equal a wrong byte rate. For 16-bit stereo at 48000 the values are 4
    // * 48000 = 192000.
    if (wave.nAvgBytesPerSec != ULONGLONG{wave.nBlockAlign} * wave.nSamplesPerSec) return STATUS_NO_MATCH;
    // Zero channels must be refused before the comparison with the limit below: PinChannelLimit
    // returns 0 for a pin without an audio range, and the two zeros would match.
    if (wave.nChannels == 0) return STATUS_NO_MATCH;
    // The plain PCM form is for stereo only. Plain PCM with a nonzero cbSize passes neither this
    // test nor the next and ends in no match.
    if (wave.wFormatTag == WAVE_FORMAT_PCM && wave.cbSize == 0) {
      return wave.nChannels == 2 ? STATUS_SUCCESS : STATUS_NO_MATCH;
    }
    // The extensible fields must be there before they count.
    if (wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE && wave.cbSize == 22 &&
        size >= sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
      // Stereo, or exactly the pin's full width, with nothing between: on a pin limited to 8
      // channels, 2 and 8 pass and 6 does not. The cbSize of 22 is the 40-byte extensible
      // structure less the 18 bytes of WAVEFORMATEX, so the whole format takes 104 bytes.
      return wave.nChannels == 2 || wave.nChannels == limit ? STATUS_SUCCESS : STATUS_NO_MATCH;
    }
    return STATUS_NO_MATCH;
  }

  if (format->SubFormat != KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF && format->SubFormat != KSDATAFORMAT_SUBTYPE_WMA_SPDIF) {
    return STATUS_NO_MATCH;
  }
  if (adapter == nullptr) return STATUS_NO_MATCH;
  // Pass-through goes only to the second render pin of an S/PDIF render filter.
  const KSFILTER_DESCRIPTOR* descriptor = filter->Descriptor;
  PKSFILTERFACTORY factory = KsFilterGetParentFilterFactory(filter);
  if (pinId != 1 || pinId >= descriptor->PinDescriptorsCount || factory == nullptr || factory->Context == nullptr ||
      descriptor->PinDescriptors[1].PinDescriptor.DataFlow != KSPIN_DATAFLOW_IN) {
    return STATUS_NO_MATCH;
  }
  // Tested before the wave format, so that even a proposal without one is refused while an ASIO
  // stream or an audio pin runs.
  if (adapter->IsAsioStreamRunning() || adapter->AnyAudioPinRunning()) return STATUS_NO_MATCH;
  if (!hasWave) return STATUS_SUCCESS;
  if (wave.wBitsPerSample != 16 || wave.nChannels != 2 ||
      wave.nAvgBytesPerSec != ULONGLONG{wave.nBlockAlign} * wave.nSamplesPerSec) {
    return STATUS_NO_MATCH;
  }
  return STATUS_SUCCESS;
}

namespace {

const KSFILTER_DISPATCH kFilterDispatch = {.Create = &AudioFilter::Create, .Close = &AudioFilter::Close};

const KSPROPERTY_ITEM kGeneralItems[] = {
    {.PropertyId = KSPROPERTY_GENERAL_COMPONENTID, .GetPropertyHandler = &AudioFilter::GetComponentId,
     .MinProperty = sizeof(KSPROPERTY), .MinData = sizeof(KSCOMPONENTID)},
};
// KS checks both minimum sizes before it calls the handler; ProposeDataFormat counts on them when
// it reads the pin id and the format header unchecked.
const KSPROPERTY_ITEM kPinItems[] = {
    {.PropertyId = KSPROPERTY_PIN_PROPOSEDATAFORMAT, .MinProperty = sizeof(KSP_PIN),
     .MinData = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX), .SetPropertyHandler = &AudioFilter::ProposeDataFormat},
};
const KSPROPERTY_SET kFilterPropertySets[] = {
    {.Set = &KSPROPSETID_General, .PropertiesCount = std::size(kGeneralItems), .PropertyItem = kGeneralItems},
    {.Set = &KSPROPSETID_Pin, .PropertiesCount = std::size(kPinItems), .PropertyItem = kPinItems},
};
const KSAUTOMATION_TABLE kFilterAutomation = {
    .PropertySetsCount = std::size(kFilterPropertySets),
    .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
    .PropertySets = kFilterPropertySets,
};

// Frames of 64 to 8192 bytes in non-paged system memory, two at a time.
const KSALLOCATOR_FRAMING_EX kFraming = NonPagedFraming(2, {0, 0xFFFFFFFF, 1}, {64, 8192, 1});

// Pin ids in a rendering's or capture's descriptor, by layout.
const KSTOPOLOGY_CONNECTION kCaptureConnections[] = {{KSFILTER_NODE, 1, 0, 1}, {0, 0, KSFILTER_NODE, 0}};
// Each entry reads: from node, its pin, to node, its pin; KSFILTER_NODE stands for the filter
// itself. Here filter pin 0 feeds node 0 at its pin 1, and node 0 leaves by its pin 0 to the
// bridge, filter pin 1. The capture table runs the other way, from bridge pin 1 to streaming pin
// 0.
const KSTOPOLOGY_CONNECTION kRenderConnections[] = {{KSFILTER_NODE, 0, 0, 1}, {0, 0, KSFILTER_NODE, 1}};
// Two paths that meet at the bridge, pin 2: pin 0 through node 0 (the DAC) and pin 1 through node
// 1 (the S/PDIF interface). A change to the pin or node order in the build functions must be made
// here too.
const KSTOPOLOGY_CONNECTION kSpdifRenderConnections[] = {
    {KSFILTER_NODE, 0, 0, 1}, {0, 0, KSFILTER_NODE, 2}, {KSFILTER_NODE, 1, 1, 1}, {1, 0, KSFILTER_NODE, 2}};

// Bridge pin names before the media categories (systems before 0x06000000).
TESSARO_DEFINE_GUID(kLegacyLineName, 0x185FEDF9, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
TESSARO_DEFINE_GUID(kLegacySpeakerName, 0x185FEDF7, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);

// Fills the first `count` ranges, with the specifier alternating between WAVEFORMATEX (even
// entries) and DSOUND (odd entries). A caller that wants a subformat under both specifiers
// therefore passes it twice in a row. The list's arrays must have room for `count` entries.
void FillRangeList(AudioRangeList* list, ULONG count, const GUID* const* subFormats, ULONG channels, ULONG minBits,
                   ULONG maxBits, ULONG lowestRate, ULONG highestRate) {
  list->count = count;
  for (ULONG i = 0; i < count; ++i) {
    KSDATARANGE_AUDIO& range = list->ranges[i];
    range.DataRange = {sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, *subFormats[i],
                       i % 2 == 0 ? KSDATAFORMAT_SPECIFIER_WAVEFORMATEX : KSDATAFORMAT_SPECIFIER_DSOUND};
    range.MaximumChannels = channels;
    range.MinimumBitsPerSample = minBits;
    range.MaximumBitsPerSample = maxBits;
    range.MinimumSampleFrequency = lowestRate;
    range.MaximumSampleFrequency = highestRate;
    // Points into the same list, so a list that has been filled can't be copied or moved without
    // filling it again.
    list->pointers[i] = &range.DataRange;
  }
}

// The descriptor is returned by value, but it keeps the address of the list's pointer array and a
// copy of its count. The list must be filled before the call and must outlive the pin.
KSPIN_DESCRIPTOR_EX StreamingPin(bool capture, const AudioRangeList& ranges) {
  KSPIN_DESCRIPTOR_EX pin{};
  pin.Dispatch = &AudioPin::Dispatch(capture);
  pin.AutomationTable = &AudioPin::Automation();
  pin.PinDescriptor.InterfacesCount = std::size(kStandardInterfaces);
  pin.PinDescriptor.Interfaces = kStandardInterfaces;
  pin.PinDescriptor.MediumsCount = 1;
  pin.PinDescriptor.Mediums = &kStandardMedium;
  pin.PinDescriptor.DataRangesCount = ranges.count;
  pin.PinDescriptor.DataRanges = ranges.pointers;
  pin.PinDescriptor.DataFlow = capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
  pin.PinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
  pin.PinDescriptor.Category = &KSCATEGORY_AUDIO;
  // Processing runs at DISPATCH_LEVEL and only in the run state. On a capture pin the arrival of a
  // client's buffer does not start processing by itself; the driver has to ask for it when it has
  // data.
  pin.Flags = KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY |
              (capture ? KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING : 0);
  pin.InstancesPossible = 1;
  pin.AllocatorFraming = &kFraming;
  pin.IntersectHandler = &AudioPin::IntersectFormat;
  return pin;
}

bool IsCaptureLayout(AudioFilterLayout layout) { return layout == kLayoutCapture || layout == kLayoutSpdifCapture; }

}  // namespace

// Best effort: nothing is returned, and a filter without these values still works as a factory.
// The friendly name is tried only once the class id has been written.
void WriteFilterInterfaceValues(PKSFILTERFACTORY factory, const WCHAR* filterName) {
  HANDLE key = nullptr;
  if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(KsFilterFactoryGetSymbolicLink(factory), KEY_WRITE, &key))) return;
  UNICODE_STRING clsid = RTL_CONSTANT_STRING(u"CLSID");
  NTSTATUS status = ZwSetValueKey(key, &clsid, 0, REG_SZ, const_cast<char16_t*>(kAudioFilterClsid),
                                  sizeof(kAudioFilterClsid));
  if (NT_SUCCESS(status)) {
    UNICODE_STRING friendly = RTL_CONSTANT_STRING(u"FriendlyName");
    size_t length = 0;
    while (length < 31 && filterName[length] != 0) ++length;
    WCHAR name[32] = {};
    std::memcpy(name, filterName, length * sizeof(WCHAR));
    // At most 31 characters are kept, and the zeroed array supplies the terminator, which the size
    // includes: a name of 8 characters is written as 18 bytes.
    ZwSetValueKey(key, &friendly, 0, REG_SZ, name, static_cast<ULONG>((length + 1) * sizeof(WCHAR)));
  }
  ZwClose(key);
}

// Descriptors store the address of this object and GetComponentId copies from it, so it has to be
// a static that lasts as long as the driver, not a temporary.
const KSCOMPONENTID& DriverComponentId() {
  static const KSCOMPONENTID id = {kComponentManufacturer, kSystemGuid, GUID_NULL, GUID_NULL, 7, 3504};
  return id;
}

// A mixed filter gets the plain layout even when some of its channels are S/PDIF, so it has no
// pass-through pin; only the bridge pin's category can show the S/PDIF side.
AudioFilterLayout GetAudioFilterLayout(AudioFilterKind kind, AudioFilterDirection direction) {
  const bool render = direction == AudioFilterDirection::kRender;
  switch (kind) {
    case AudioFilterKind::kLine:
    case AudioFilterKind::kMixed:
      return render ? kLayoutRender : kLayoutCapture;
    case AudioFilterKind::kSpdif:
      return render ? kLayoutSpdifRender : kLayoutSpdifCapture;
    case AudioFilterKind::kNotSet:
      break;
  }
  // Channels of no known type still flow the filter's way.
  return render ? kLayoutRender : kLayoutCapture;
}

void MakeReferenceString(const WCHAR* name, WCHAR out[33]) {
  size_t n = 0;
  for (size_t i = 0; i < 32 && name[i] != 0; ++i) {
    WCHAR c = name[i];
    if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - u'a' + u'A');
    if (c == 0x00A0) c = u'_';
    if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_') out[n++] = c;
  }
  out[n] = 0;
}

// Changes the ranges in place. The pin descriptors point at them, so the new limits show without a
// rebuild, and PinChannelLimit reads the new channel count too. Lists this layout does not use
// have a count of 0 from the zeroed context and are passed over; bit depths and the bridge range
// stay as built.
void UpdateAudioRanges(AudioFilterFactoryContext* context, ULONG channels, ULONG lowestRate, ULONG highestRate) {
  for (AudioRangeList& list : context->rangeLists) {
    for (ULONG i = 0; i < list.count; ++i) {
      list.ranges[i].MaximumChannels = channels;
      list.ranges[i].MinimumSampleFrequency = lowestRate;
      list.ranges[i].MaximumSampleFrequency = highestRate;
    }
  }
}

void BuildAudioDataRanges(AudioFilterFactoryContext* c, const AudioFilterSpec& spec) {
  static const GUID* const kPcm[] = {&KSDATAFORMAT_SUBTYPE_PCM, &KSDATAFORMAT_SUBTYPE_PCM};
  // Each subformat stands twice because FillRangeList alternates the specifiers: the four ranges
  // come out as AC-3 with WAVEFORMATEX, AC-3 with DSOUND, WMA with WAVEFORMATEX and WMA with
  // DSOUND.
  static const GUID* const kSpdif[] = {&KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, &KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF,
                                       &KSDATAFORMAT_SUBTYPE_WMA_SPDIF, &KSDATAFORMAT_SUBTYPE_WMA_SPDIF};
  const AudioFilterLayout layout = GetAudioFilterLayout(spec.kind, spec.direction);
  // List 0 serves capture, list 1 PCM rendering and list 2 pass-through. BuildAudioPinDescriptors
  // picks its lists by the same numbers.
  AudioRangeList& streaming = c->rangeLists[IsCaptureLayout(layout) ? 0 : 1];
  FillRangeList(&streaming, 2, kPcm, spec.channelCount, 16, 32, spec.lowestRate, spec.highestRate);
  if (layout == kLayoutSpdifRender) {
    FillRangeList(&c->rangeLists[2], 4, kSpdif, spec.channelCount, 16, 16, spec.lowestRate, spec.highestRate);
  }
  c->bridgeRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                    KSDATAFORMAT_SPECIFIER_NONE};
  c->bridgeRangePointer = &c->bridgeRange;
}

// Must run after BuildAudioDataRanges: StreamingPin copies each list's count, which would still be
// 0 before it.
void BuildAudioPinDescriptors(AudioFilterFactoryContext* c, const AudioFilterSpec& spec) {
  const AudioFilterLayout layout = GetAudioFilterLayout(spec.kind, spec.direction);
  const bool capture = IsCaptureLayout(layout);
  KSPIN_DESCRIPTOR_EX bridge{};
  bridge.PinDescriptor.InterfacesCount = 1;
  bridge.PinDescriptor.Interfaces = kStandardInterfaces;
  bridge.PinDescriptor.MediumsCount = 1;
  bridge.PinDescriptor.Mediums = &kStandardMedium;
  bridge.PinDescriptor.DataRangesCount = 1;
  bridge.PinDescriptor.DataRanges = &c->bridgeRangePointer;
  // The bridge flows against the streaming pin: in a capture filter data enters at the bridge and
  // leaves at pin 0, in a render filter the reverse.
  bridge.PinDescriptor.DataFlow = capture ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
  bridge.PinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
  if (spec.systemVersion < 0x06000000) {
    bridge.PinDescriptor.Category = capture ? &KSNODETYPE_LINE_CONNECTOR : &KSNODETYPE_SPEAKER;
    bridge.PinDescriptor.Name = capture ? &kLegacyLineName : &kLegacySpeakerName;
  } else {
    // Only the pointer is kept, so the GUID must live as long as the descriptor.
    bridge.PinDescriptor.Name = spec.pinName;
    const bool spdifOut =
        spec.kind == AudioFilterKind::kSpdif || (spec.kind == AudioFilterKind::kMixed && spec.spdif);
    // The order decides when several apply: a mixed output marked both speaker and S/PDIF is shown
    // as a speaker. Captures are line connectors whatever their kind, S/PDIF included.
    if (capture) bridge.PinDescriptor.Category = &KSNODETYPE_LINE_CONNECTOR;
    else if (spec.speaker) bridge.PinDescriptor.Category = &KSNODETYPE_SPEAKER;
    else if (spdifOut) bridge.PinDescriptor.Category = &KSNODETYPE_SPDIF_INTERFACE;
    else bridge.PinDescriptor.Category = &KSNODETYPE_LINE_CONNECTOR;
  }

  c->pins[0] = StreamingPin(capture, c->rangeLists[capture ? 0 : 1]);
  if (layout == kLayoutSpdifRender) {
    c->pins[1] = StreamingPin(false, c->rangeLists[2]);
    c->pins[2] = bridge;
    c->pinCount = 3;
  } else {
    c->pins[1] = bridge;
    c->pinCount = 2;
  }
}

HRESULT BuildAudioFilterDescriptor(AudioFilterFactoryContext* c, const AudioFilterSpec& spec) {
  // A set Dispatch marks a descriptor already built, which a live factory may be using, so a
  // second build is refused and changes nothing. It also means that a context whose factory could
  // not be created can't be tried again.
  if (c->descriptor.Dispatch != nullptr) return E_FAIL;
  const AudioFilterLayout layout = GetAudioFilterLayout(spec.kind, spec.direction);
  const bool capture = IsCaptureLayout(layout);
  BuildAudioDataRanges(c, spec);
  BuildAudioPinDescriptors(c, spec);

  c->categories[0] = KSCATEGORY_AUDIO;
  c->categories[1] = capture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER;
  c->nodes[0] = {.Type = capture ? &KSNODETYPE_ADC : &KSNODETYPE_DAC};
  ULONG nodeCount = 1;
  const KSTOPOLOGY_CONNECTION* connections = capture ? kCaptureConnections : kRenderConnections;
  ULONG connectionCount = 2;
  if (layout == kLayoutSpdifRender) {
    c->nodes[1] = {.Type = &KSNODETYPE_SPDIF_INTERFACE};
    nodeCount = 2;
    connections = kSpdifRenderConnections;
    connectionCount = 4;
  }
  std::memcpy(c->connections, connections, connectionCount * sizeof(KSTOPOLOGY_CONNECTION));

  // PinDescriptorSize and NodeDescriptorSize give KS the stride through the arrays. The counts
  // must match what was filled above, since the arrays in the context may have unused entries.
  c->descriptor = {
      .Dispatch = &kFilterDispatch,
      .AutomationTable = &kFilterAutomation,
      .Version = KSFILTER_DESCRIPTOR_VERSION,
      .Flags = 0,
      .ReferenceGuid = &kAudioFilterGuid,
      .PinDescriptorsCount = c->pinCount,
      .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
      .PinDescriptors = c->pins,
      .CategoriesCount = 2,
      .Categories = c->categories,
      .NodeDescriptorsCount = nodeCount,
      .NodeDescriptorSize = sizeof(KSNODE_DESCRIPTOR),
      .NodeDescriptors = c->nodes,
      .ConnectionsCount = connectionCount,
      .Connections = c->connections,
      .ComponentId = &DriverComponentId(),
  };
  return S_OK;
}

// E_FAIL has two meanings, told apart by context->factory. If it is null, no factory exists and
// the caller still owns the context. If it is set, only the change of the interface state failed:
// the factory stays, and its bag owns the context.
HRESULT CreateAudioFilterFactory(AudioFilterFactoryContext* context, KsAdapter* adapter, const AudioFilterSpec& spec) {
  PAGED_CODE();
  if (FAILED(BuildAudioFilterDescriptor(context, spec))) return E_FAIL;
  WCHAR reference[33];
  MakeReferenceString(spec.name, reference);
  PKSDEVICE device = adapter->KsDevice();
  PKSFILTERFACTORY factory = nullptr;
  NTSTATUS status = KsCreateFilterFactory(device->FunctionalDeviceObject, &context->descriptor, reference, nullptr,
                                          KSCREATE_ITEM_FREEONSTOP, nullptr, nullptr, &factory);
  if (!NT_SUCCESS(status) || factory == nullptr) return E_FAIL;
  context->factory = factory;
  // Written before the interface is enabled, so that a client told of its arrival already finds
  // the name and class id.
  WriteFilterInterfaceValues(factory, spec.name);
  const NTSTATUS enabled = KsFilterFactorySetDeviceClassesState(factory, spec.enable);
  // Records the state really reached: after a failure it stays 0 from the zeroed context.
  if (NT_SUCCESS(enabled)) context->enabled = spec.enable;
  KsAcquireDevice(device);
  // From here the bag owns the context and frees it through FreePoolContext when the factory goes.
  // The device mutex is held because it guards the factory's bag. The factory's Context is set
  // only once the bag has accepted the item, so it never names memory that the failure path gives
  // back.
  status = KsAddItemToObjectBag(factory->Bag, context, &FreePoolContext);
  if (NT_SUCCESS(status)) factory->Context = context;
  KsReleaseDevice(device);
  if (!NT_SUCCESS(status)) {
    // The factory points at the descriptor in the context: it goes, and the
    // context is left without one for its caller to free.
    KsAcquireDevice(device);
    KsDeleteFilterFactory(factory);
    KsReleaseDevice(device);
    // A null factory is what tells CreateAudioFilter to free the context; left set, it would keep
    // a pointer to the deleted factory.
    context->factory = nullptr;
    context->enabled = 0;
    return E_FAIL;
  }
  return NT_SUCCESS(enabled) ? S_OK : E_FAIL;
}

// Returns null when there are no channels, no memory or no factory. Otherwise the pointer is a
// borrowed one: the factory's bag owns the context, so the caller must not free it.
AudioFilterFactoryContext* CreateAudioFilter(KsAdapter* adapter, const AudioFilterSpec& spec) {
  PAGED_CODE();
  if (spec.channelCount == 0) return nullptr;
  auto* context = static_cast<AudioFilterFactoryContext*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AudioFilterFactoryContext), kTag));
  if (context == nullptr) return nullptr;
  // The later steps rely on the zeros: a null Dispatch lets the build go ahead, a null factory
  // reports failure, and zero counts mark unused range lists.
  std::memset(static_cast<void*>(context), 0, sizeof(*context));
  context->spec = spec;
  // The result is left aside on purpose of the test below: a filter whose interface could not be
  // enabled is still returned, with `enabled` at 0.
  CreateAudioFilterFactory(context, adapter, spec);
  if (context->factory == nullptr) {
    // Nothing took the context: it goes now rather than never.
    ExFreePool(context);
    return nullptr;
  }
  return context;
}
