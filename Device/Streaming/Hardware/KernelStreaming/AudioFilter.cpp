#include "AudioFilter.h"

#include <cstring>
#include <iterator>

#include "KsAdapter.h"
#include "KsGuids.h"

namespace {

constexpr ULONG kTag = KsAdapter::kTag;

// --- Filter dispatch ------------------------------------------------------------

void FreeFilterContext(PVOID context) { ExFreePool(context); }

// Called by kernel streaming when a client opens an audio filter; PASSIVE_LEVEL.
NTSTATUS CreateFilter(PKSFILTER filter, PIRP) {
  PAGED_CODE();
  auto* context =
      static_cast<AudioFilterContext*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AudioFilterContext), kTag));
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(context, 0, sizeof(*context));
  context->filter = filter;
  KsAcquireControl(filter);
  const NTSTATUS status = KsAddItemToObjectBag(filter->Bag, context, &FreeFilterContext);
  KsReleaseControl(filter);
  if (!NT_SUCCESS(status)) {
    FreeFilterContext(context);
    return status;
  }
  filter->Context = context;
  KsAdapter* adapter = KsAdapter::FromDevice(KsGetDevice(filter));
  if (adapter == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* node = static_cast<FilterListNode*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FilterListNode), kTag));
  if (node == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  adapter->FilterOpened();
  adapter->LinkAudioFilter(filter, node);
  return STATUS_SUCCESS;
}

// Called by kernel streaming when an audio filter closes; PASSIVE_LEVEL.
NTSTATUS CloseFilter(PKSFILTER filter, PIRP) {
  PAGED_CODE();
  KsAdapter* adapter = KsAdapter::FromDevice(KsGetDevice(filter));
  if (adapter != nullptr) {
    adapter->UnlinkAudioFilter(filter);
    adapter->FilterClosed();
  }
  return STATUS_SUCCESS;
}

NTSTATUS GetComponentId(PIRP irp, PKSIDENTIFIER, PVOID data) {
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  if (filter == nullptr || filter->Context == nullptr) return STATUS_INVALID_PARAMETER_1;
  std::memcpy(data, &DriverComponentId(), sizeof(KSCOMPONENTID));
  irp->IoStatus.Information = sizeof(KSCOMPONENTID);
  return STATUS_SUCCESS;
}

// Streaming pins open with the audio pins; until then a connection is refused.
NTSTATUS CreatePin(PKSPIN, PIRP) { return STATUS_NOT_SUPPORTED; }

const KSFILTER_DISPATCH kFilterDispatch = {.Create = &CreateFilter, .Close = &CloseFilter};
const KSPIN_DISPATCH kPinDispatch = {.Create = &CreatePin};

const KSPROPERTY_ITEM kGeneralItems[] = {
    {.PropertyId = KSPROPERTY_GENERAL_COMPONENTID, .GetPropertyHandler = &GetComponentId,
     .MinProperty = sizeof(KSPROPERTY), .MinData = sizeof(KSCOMPONENTID)},
};
const KSPROPERTY_SET kFilterPropertySets[] = {
    {.Set = &KSPROPSETID_General, .PropertiesCount = std::size(kGeneralItems), .PropertyItem = kGeneralItems},
};
const KSAUTOMATION_TABLE kFilterAutomation = {
    .PropertySetsCount = std::size(kFilterPropertySets),
    .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
    .PropertySets = kFilterPropertySets,
};

const KSPIN_INTERFACE kStreamingInterfaces[] = {
    {{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}}},
    {{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_LOOPED_STREAMING, 0}}},
};
const KSPIN_MEDIUM kMedium = {{{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}}};

// Frames of 64 to 8192 bytes in non-paged system memory, two at a time.
const KSALLOCATOR_FRAMING_EX kFraming = {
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
        .Frames = 2,
        .FileAlignment = 0,
        .MemoryTypeWeight = 0,
        .PhysicalRange = {0, 0xFFFFFFFF, 1},
        .FramingRange = {{64, 8192, 1}, 0, 0},
    }},
};

// Pin ids in a rendering's or capture's descriptor, by layout.
const KSTOPOLOGY_CONNECTION kCaptureConnections[] = {{KSFILTER_NODE, 1, 0, 1}, {0, 0, KSFILTER_NODE, 0}};
const KSTOPOLOGY_CONNECTION kRenderConnections[] = {{KSFILTER_NODE, 0, 0, 1}, {0, 0, KSFILTER_NODE, 1}};
const KSTOPOLOGY_CONNECTION kSpdifRenderConnections[] = {
    {KSFILTER_NODE, 0, 0, 1}, {0, 0, KSFILTER_NODE, 2}, {KSFILTER_NODE, 1, 1, 1}, {1, 0, KSFILTER_NODE, 2}};

// Bridge pin names before the media categories (systems before 0x06000000).
TESSARO_DEFINE_GUID(kLegacyLineName, 0x185FEDF9, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
TESSARO_DEFINE_GUID(kLegacySpeakerName, 0x185FEDF7, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);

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
    list->pointers[i] = &range.DataRange;
  }
}

KSPIN_DESCRIPTOR_EX StreamingPin(bool capture, const AudioRangeList& ranges) {
  KSPIN_DESCRIPTOR_EX pin{};
  pin.Dispatch = &kPinDispatch;
  pin.PinDescriptor.InterfacesCount = std::size(kStreamingInterfaces);
  pin.PinDescriptor.Interfaces = kStreamingInterfaces;
  pin.PinDescriptor.MediumsCount = 1;
  pin.PinDescriptor.Mediums = &kMedium;
  pin.PinDescriptor.DataRangesCount = ranges.count;
  pin.PinDescriptor.DataRanges = ranges.pointers;
  pin.PinDescriptor.DataFlow = capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
  pin.PinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
  pin.PinDescriptor.Category = &KSCATEGORY_AUDIO;
  pin.Flags = KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY |
              (capture ? KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING : 0);
  pin.InstancesPossible = 1;
  pin.AllocatorFraming = &kFraming;
  return pin;
}

void BuildDescriptor(AudioFilterFactoryContext* c) {
  const AudioFilterSpec& spec = c->spec;
  const AudioFilterLayout layout = GetAudioFilterLayout(spec.kind, spec.direction);
  const bool capture = layout == kLayoutCapture || layout == kLayoutSpdifCapture;
  static const GUID* const kPcm[] = {&KSDATAFORMAT_SUBTYPE_PCM, &KSDATAFORMAT_SUBTYPE_PCM};
  static const GUID* const kSpdif[] = {&KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, &KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF,
                                       &KSDATAFORMAT_SUBTYPE_WMA_SPDIF, &KSDATAFORMAT_SUBTYPE_WMA_SPDIF};
  AudioRangeList& streaming = c->rangeLists[capture ? 0 : 1];
  FillRangeList(&streaming, 2, kPcm, spec.channelCount, 16, 32, spec.lowestRate, spec.highestRate);

  c->bridgeRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                    KSDATAFORMAT_SPECIFIER_NONE};
  KSPIN_DESCRIPTOR_EX bridge{};
  bridge.PinDescriptor.InterfacesCount = 1;
  bridge.PinDescriptor.Interfaces = kStreamingInterfaces;
  bridge.PinDescriptor.MediumsCount = 1;
  bridge.PinDescriptor.Mediums = &kMedium;
  bridge.PinDescriptor.DataRangesCount = 1;
  bridge.PinDescriptor.DataFlow = capture ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
  bridge.PinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
  if (spec.systemVersion < 0x06000000) {
    bridge.PinDescriptor.Category = capture ? &KSNODETYPE_LINE_CONNECTOR : &KSNODETYPE_SPEAKER;
    bridge.PinDescriptor.Name = capture ? &kLegacyLineName : &kLegacySpeakerName;
  } else {
    bridge.PinDescriptor.Name = spec.pinName;
    if (capture) bridge.PinDescriptor.Category = &KSNODETYPE_LINE_CONNECTOR;
    else if (spec.speaker) bridge.PinDescriptor.Category = &KSNODETYPE_SPEAKER;
    else if (spec.kind == 1 || (spec.kind == 3 && spec.spdif)) bridge.PinDescriptor.Category = &KSNODETYPE_SPDIF_INTERFACE;
    else bridge.PinDescriptor.Category = &KSNODETYPE_LINE_CONNECTOR;
  }

  c->pins[0] = StreamingPin(capture, streaming);
  c->pinCount = 2;
  if (layout == kLayoutSpdifRender) {
    FillRangeList(&c->rangeLists[2], 4, kSpdif, spec.channelCount, 16, 16, spec.lowestRate, spec.highestRate);
    c->pins[1] = StreamingPin(false, c->rangeLists[2]);
    c->pins[2] = bridge;
    c->pinCount = 3;
  } else {
    c->pins[1] = bridge;
  }
  // The bridge's one range lives in the context.
  c->bridgeRangePointer = &c->bridgeRange;
  c->pins[c->pinCount - 1].PinDescriptor.DataRanges = &c->bridgeRangePointer;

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
}

void FreeFactoryContext(PVOID context) { ExFreePool(context); }

void WriteInterfaceValues(PKSFILTERFACTORY factory, const AudioFilterSpec& spec) {
  HANDLE key = nullptr;
  if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(KsFilterFactoryGetSymbolicLink(factory), KEY_WRITE, &key))) return;
  UNICODE_STRING clsid = RTL_CONSTANT_STRING(u"CLSID");
  NTSTATUS status = ZwSetValueKey(key, &clsid, 0, REG_SZ, const_cast<char16_t*>(kAudioFilterClsid),
                                  sizeof(kAudioFilterClsid));
  if (NT_SUCCESS(status)) {
    UNICODE_STRING friendly = RTL_CONSTANT_STRING(u"FriendlyName");
    size_t length = 0;
    while (length < 31 && spec.name[length] != 0) ++length;
    WCHAR name[32] = {};
    std::memcpy(name, spec.name, length * sizeof(WCHAR));
    ZwSetValueKey(key, &friendly, 0, REG_SZ, name, static_cast<ULONG>((length + 1) * sizeof(WCHAR)));
  }
  ZwClose(key);
}

}  // namespace

const KSCOMPONENTID& DriverComponentId() {
  static const KSCOMPONENTID id = {kComponentManufacturer, kSystemGuid, GUID_NULL, GUID_NULL, 7, 3504};
  return id;
}

AudioFilterLayout GetAudioFilterLayout(LONG kind, UCHAR direction) {
  if (kind == 0 || kind == 3) return direction == 0 ? kLayoutRender : kLayoutCapture;
  if (kind == 1) return direction == 0 ? kLayoutSpdifRender : kLayoutSpdifCapture;
  return kLayoutCapture;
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

void UpdateAudioRanges(AudioFilterFactoryContext* context, ULONG channels, ULONG lowestRate, ULONG highestRate) {
  for (AudioRangeList& list : context->rangeLists) {
    for (ULONG i = 0; i < list.count; ++i) {
      list.ranges[i].MaximumChannels = channels;
      list.ranges[i].MinimumSampleFrequency = lowestRate;
      list.ranges[i].MaximumSampleFrequency = highestRate;
    }
  }
}

AudioFilterFactoryContext* CreateAudioFilter(KsAdapter* adapter, const AudioFilterSpec& spec) {
  PAGED_CODE();
  if (spec.channelCount == 0) return nullptr;
  auto* context = static_cast<AudioFilterFactoryContext*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AudioFilterFactoryContext), kTag));
  if (context == nullptr) return nullptr;
  std::memset(static_cast<void*>(context), 0, sizeof(*context));
  context->spec = spec;
  BuildDescriptor(context);

  WCHAR reference[33];
  MakeReferenceString(spec.name, reference);
  PKSDEVICE device = adapter->KsDevice();
  PKSFILTERFACTORY factory = nullptr;
  NTSTATUS status = KsCreateFilterFactory(device->FunctionalDeviceObject, &context->descriptor, reference, nullptr,
                                          KSCREATE_ITEM_FREEONSTOP, nullptr, nullptr, &factory);
  if (!NT_SUCCESS(status) || factory == nullptr) {
    // Nothing took the context: it goes now rather than never.
    ExFreePool(context);
    return nullptr;
  }
  context->factory = factory;
  WriteInterfaceValues(factory, spec);
  if (NT_SUCCESS(KsFilterFactorySetDeviceClassesState(factory, spec.enable))) context->enabled = spec.enable;
  KsAcquireDevice(device);
  status = KsAddItemToObjectBag(factory->Bag, context, &FreeFactoryContext);
  if (NT_SUCCESS(status)) factory->Context = context;
  KsReleaseDevice(device);
  if (!NT_SUCCESS(status)) {
    // The factory points at the descriptor in the context: both go.
    KsAcquireDevice(device);
    KsDeleteFilterFactory(factory);
    KsReleaseDevice(device);
    ExFreePool(context);
    return nullptr;
  }
  return context;
}
