/*
 * Exposes the device's MIDI ports to Kernel Streaming as AVStream filters. Constant tables
 * describe three filter shapes (input, output, both), and the functions after them create the
 * filter factories and serve the filters opened on them. CreateMidiFilter allocates a factory
 * context holding the port indices, CreateMidiFilterFactory completes it and attaches it to the
 * factory, and Create copies its kind and ports into the context of each opened filter. The
 * property handlers answer from fixed values, the performance counter or that filter context. MIDI
 * data itself does not pass through here: the pin descriptors hand it to MidiPin.
 */
#include "MidiFilter.h"

#include <cstring>
#include <iterator>

#include "AudioFilter.h"
#include "FilterContext.h"
#include "HResult.h"
#include "KsAdapter.h"
#include "KsGuids.h"
#include "MidiPin.h"
#include "PerfCounterTime.h"

namespace {

// The latency clock runs this far ahead of the master clock (100-ns units).
constexpr LONGLONG kLatency100ns = 40000;

// Finds the context that Create filled in through the request's IRP. It is null when the IRP leads
// to no filter or the filter has no context, so a caller must check it before reading the kind.
const MidiFilterContext* MidiContextOf(PIRP irp) {
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  return filter != nullptr ? static_cast<const MidiFilterContext*>(filter->Context) : nullptr;
}

// Answers with the performance counter in 100-ns units plus `ahead`. With the counter at 1000000,
// the master clock reads 1000000 and the latency clock 1040000, which is 4 ms later. The MinData
// of both items guarantees room for the 8 bytes.
NTSTATUS AnswerMidiTime(PIRP irp, PVOID data, LONGLONG ahead) {
  const LONGLONG now = static_cast<LONGLONG>(PerformanceCounter100ns()) + ahead;
  std::memcpy(data, &now, sizeof(now));
  irp->IoStatus.Information = sizeof(now);
  return STATUS_SUCCESS;
}

// A node request is the 24-byte KSPROPERTY followed by the node id and a reserved ULONG. KS
// refuses shorter requests before a handler runs, which is why the handlers read NodeId without a
// length check.
constexpr ULONG kNodeRequest = sizeof(KSNODEPROPERTY);
static_assert(kNodeRequest == 32);

// Port parameters are the one item whose input goes on after the node request: the caller's
// SYNTH_PORTPARAMS follows at offset 32, so MinProperty has to cover both.
const KSPROPERTY_ITEM kSynthItems[] = {
    {.PropertyId = KSPROPERTY_SYNTH_CAPS, .GetPropertyHandler = &MidiFilter::GetSynthCaps,
     .MinProperty = kNodeRequest, .MinData = sizeof(SYNTHCAPS)},
    {.PropertyId = KSPROPERTY_SYNTH_PORTPARAMETERS, .GetPropertyHandler = &MidiFilter::GetPortParameters,
     .MinProperty = kNodeRequest + sizeof(SYNTH_PORTPARAMS), .MinData = sizeof(SYNTH_PORTPARAMS)},
    {.PropertyId = KSPROPERTY_SYNTH_CHANNELGROUPS, .GetPropertyHandler = &MidiFilter::ChannelGroups,
     .MinProperty = kNodeRequest, .MinData = sizeof(ULONG), .SetPropertyHandler = &MidiFilter::ChannelGroups},
    {.PropertyId = KSPROPERTY_SYNTH_LATENCYCLOCK, .GetPropertyHandler = &MidiFilter::GetLatencyClock,
     .MinProperty = kNodeRequest, .MinData = sizeof(LONGLONG)},
};
const KSPROPERTY_SET kNodeSets[] = {
    {.Set = &KSPROPSETID_Synth, .PropertiesCount = std::size(kSynthItems), .PropertyItem = kSynthItems},
};
const KSAUTOMATION_TABLE kNodeAutomation = {
    .PropertySetsCount = std::size(kNodeSets),
    .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
    .PropertySets = kNodeSets,
};

// These clock items belong to the filter and not to a node, yet they ask for the node-sized
// request: a bare 24-byte KSPROPERTY is refused.
const KSPROPERTY_ITEM kClockItems[] = {
    {.PropertyId = KSPROPERTY_SYNTH_MASTERCLOCK, .GetPropertyHandler = &MidiFilter::GetMasterClock,
     .MinProperty = kNodeRequest, .MinData = sizeof(LONGLONG), .SetPropertyHandler = &MidiFilter::SetMasterClock},
};
const KSPROPERTY_SET kFilterSets[] = {
    {.Set = &KSPROPSETID_SynthClock, .PropertiesCount = std::size(kClockItems), .PropertyItem = kClockItems},
};
const KSAUTOMATION_TABLE kMidiFilterAutomation = {
    .PropertySetsCount = std::size(kFilterSets),
    .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
    .PropertySets = kFilterSets,
};

// --- Descriptors ---------------------------------------------------------------

const KSFILTER_DISPATCH kMidiFilterDispatch = {.Create = &MidiFilter::Create, .Close = &MidiFilter::Close};

constexpr KSDATARANGE_MUSIC MusicRange(const GUID& subFormat) {
  return {{sizeof(KSDATARANGE_MUSIC), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, subFormat, KSDATAFORMAT_SPECIFIER_NONE},
          KSMUSIC_TECHNOLOGY_PORT,
          0,
          0,
          0};
}
const KSDATARANGE_MUSIC kMidiRange = MusicRange(KSDATAFORMAT_SUBTYPE_MIDI);
const KSDATARANGE_MUSIC kDirectMusicRange = MusicRange(KSDATAFORMAT_SUBTYPE_DIRECTMUSIC);
// The bridge pins carry a bus format that none of the streaming pins offers; it describes the wire
// side of the filter.
const KSDATARANGE kBridgeRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC,
                                  KSDATAFORMAT_SUBTYPE_MIDI_BUS, KSDATAFORMAT_SPECIFIER_NONE};
const PKSDATARANGE kMidiRanges[] = {const_cast<PKSDATARANGE>(&kMidiRange.DataRange)};
const PKSDATARANGE kDirectMusicRanges[] = {const_cast<PKSDATARANGE>(&kDirectMusicRange.DataRange)};
// Capture offers both formats on a single pin, while rendering has one pin for each format.
const PKSDATARANGE kCaptureRanges[] = {const_cast<PKSDATARANGE>(&kMidiRange.DataRange),
                                       const_cast<PKSDATARANGE>(&kDirectMusicRange.DataRange)};
const PKSDATARANGE kBridgeRanges[] = {const_cast<PKSDATARANGE>(&kBridgeRange)};

TESSARO_DEFINE_GUID(kMidiRenderName, 0x185FEDF8, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
TESSARO_DEFINE_GUID(kDirectMusicRenderName, 0xA4DF0EB5, 0xBAC9, 0x11D2, 0xB7, 0xA8, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);
TESSARO_DEFINE_GUID(kCaptureName, 0xB2EC0A7D, 0xBAC9, 0x11D2, 0xB7, 0xA8, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);

// The minimum and maximum are the same, so a pin's frame size is fixed: 8192 bytes for render,
// 4096 for capture.
constexpr KSALLOCATOR_FRAMING_EX Framing(ULONG frames, ULONG frameBytes) {
  return NonPagedFraming(frames, {frameBytes, frameBytes, 1}, {frameBytes, frameBytes, 1});
}
const KSALLOCATOR_FRAMING_EX kRenderFraming = Framing(2, 8192);
const KSALLOCATOR_FRAMING_EX kCaptureFraming = Framing(0, 4096);

// The pins are processed only in the run state, and possibly at DISPATCH_LEVEL, so the processing
// code behind them must neither be paged nor wait.
constexpr ULONG kStreamingPinFlags = KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY | KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING;
static_assert(kStreamingPinFlags == 0x10001);

// Describes a pin that clients can open, up to four instances at a time. The pointers are stored
// as they are, so what they refer to must have static lifetime.
constexpr KSPIN_DESCRIPTOR_EX StreamingPin(const KSPIN_DISPATCH* dispatch, const PKSDATARANGE* ranges, ULONG count,
                                           KSPIN_DATAFLOW flow, const GUID* name,
                                           const KSALLOCATOR_FRAMING_EX* framing) {
  return {.Dispatch = dispatch,
          .PinDescriptor = {.InterfacesCount = 1,
                            .Interfaces = kStandardInterfaces,
                            .MediumsCount = 1,
                            .Mediums = &kStandardMedium,
                            .DataRangesCount = count,
                            .DataRanges = ranges,
                            .DataFlow = flow,
                            .Communication = KSPIN_COMMUNICATION_SINK,
                            .Category = &KSCATEGORY_AUDIO,
                            .Name = name,
                            .Reserved = 0},
          .Flags = kStreamingPinFlags,
          .InstancesPossible = 4,
          .AllocatorFraming = framing,
          .IntersectHandler = &MidiPin::IntersectFormat};
}
// Describes a pin that only marks where the filter meets the device. It has no dispatch table, no
// communication and zero possible instances, so no client can open it.
constexpr KSPIN_DESCRIPTOR_EX BridgePin(KSPIN_DATAFLOW flow) {
  return {.PinDescriptor = {.InterfacesCount = 1,
                            .Interfaces = kStandardInterfaces,
                            .MediumsCount = 1,
                            .Mediums = &kStandardMedium,
                            .DataRangesCount = 1,
                            .DataRanges = kBridgeRanges,
                            .DataFlow = flow,
                            .Communication = KSPIN_COMMUNICATION_NONE,
                            .Category = &KSCATEGORY_AUDIO,
                            .Name = nullptr,
                            .Reserved = 0}};
}
const KSPIN_DESCRIPTOR_EX kMidiRender =
    StreamingPin(&MidiPin::kRenderDispatch, kMidiRanges, 1, KSPIN_DATAFLOW_IN, &kMidiRenderName, &kRenderFraming);
const KSPIN_DESCRIPTOR_EX kDirectMusicRender = StreamingPin(&MidiPin::kRenderDispatch, kDirectMusicRanges, 1,
                                                            KSPIN_DATAFLOW_IN, &kDirectMusicRenderName, &kRenderFraming);
const KSPIN_DESCRIPTOR_EX kCapture =
    StreamingPin(&MidiPin::kCaptureDispatch, kCaptureRanges, 2, KSPIN_DATAFLOW_OUT, &kCaptureName, &kCaptureFraming);

const KSPIN_DESCRIPTOR_EX kInputPins[] = {BridgePin(KSPIN_DATAFLOW_IN), kCapture};
const KSPIN_DESCRIPTOR_EX kOutputPins[] = {kMidiRender, kDirectMusicRender, BridgePin(KSPIN_DATAFLOW_OUT)};
// The output pins come first, so they keep the indices 0 to 2 they have in kOutputPins; the input
// pins move from 0 and 1 to 3 and 4. The connection tables refer to pins by these indices, so
// reordering an array means changing its connections too.
const KSPIN_DESCRIPTOR_EX kBothPins[] = {kMidiRender, kDirectMusicRender, BridgePin(KSPIN_DATAFLOW_OUT),
                                         BridgePin(KSPIN_DATAFLOW_IN), kCapture};

const GUID kInputCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE};
const GUID kOutputCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
const GUID kBothCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE, KSCATEGORY_RENDER};

// A filter with one direction uses just the first entry. With both, node 0 belongs to the output
// and node 1 to the input, and DescribeSynthesizer relies on that order.
const KSNODE_DESCRIPTOR kNodes[] = {
    {.AutomationTable = &kNodeAutomation, .Type = &KSNODETYPE_SYNTHESIZER},
    {.AutomationTable = &kNodeAutomation, .Type = &KSNODETYPE_SYNTHESIZER},
};

// Each entry reads from node, its pin, to node, its pin, where KSFILTER_NODE means the filter's
// own pins. On a synthesizer node, pin 1 is the input and pin 0 the output, so here the bridge pin
// 0 feeds node 0, which feeds the capture pin 1.
const KSTOPOLOGY_CONNECTION kInputConnections[] = {{KSFILTER_NODE, 0, 0, 1}, {0, 0, KSFILTER_NODE, 1}};
// The MIDI pin 0 goes straight to the bridge pin 2; only the DirectMusic pin 1 passes through the
// synthesizer node.
const KSTOPOLOGY_CONNECTION kOutputConnections[] = {
    {KSFILTER_NODE, 0, KSFILTER_NODE, 2}, {KSFILTER_NODE, 1, 0, 1}, {0, 0, KSFILTER_NODE, 2}};
// The first three entries repeat the output filter's; the last two are the input path, through
// node 1 from pin 3 to pin 4.
const KSTOPOLOGY_CONNECTION kBothConnections[] = {{KSFILTER_NODE, 0, KSFILTER_NODE, 2},
                                                  {KSFILTER_NODE, 1, 0, 1},
                                                  {0, 0, KSFILTER_NODE, 2},
                                                  {KSFILTER_NODE, 3, 1, 1},
                                                  {1, 0, KSFILTER_NODE, 4}};

// The pin, category and connection counts are deduced from the arrays and cannot drift from them.
// `nodes` is passed by hand because the shapes share kNodes, and it must not exceed that array's
// length.
template <size_t Pins, size_t Categories, size_t Connections>
constexpr KSFILTER_DESCRIPTOR Descriptor(const KSPIN_DESCRIPTOR_EX (&pins)[Pins],
                                         const GUID (&categories)[Categories], ULONG nodes,
                                         const KSTOPOLOGY_CONNECTION (&connections)[Connections]) {
  return {.Dispatch = &kMidiFilterDispatch,
          .AutomationTable = &kMidiFilterAutomation,
          .Version = KSFILTER_DESCRIPTOR_VERSION,
          .Flags = 0,
          .ReferenceGuid = &kMidiFilterGuid,
          .PinDescriptorsCount = Pins,
          .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
          .PinDescriptors = pins,
          .CategoriesCount = Categories,
          .Categories = categories,
          .NodeDescriptorsCount = nodes,
          .NodeDescriptorSize = sizeof(KSNODE_DESCRIPTOR),
          .NodeDescriptors = kNodes,
          .ConnectionsCount = Connections,
          .Connections = connections,
          .ComponentId = &DriverComponentId()};
}

}  // namespace

const KSFILTER_DESCRIPTOR& MidiFilterDescriptor(LONG kind) {
  // Indexed by kind, so the order must follow the values of the kMidi constants. Static because KS
  // refers to the descriptor for as long as the factory lives.
  static const KSFILTER_DESCRIPTOR kDescriptors[] = {
      Descriptor(kInputPins, kInputCategories, 1, kInputConnections),
      Descriptor(kOutputPins, kOutputCategories, 1, kOutputConnections),
      Descriptor(kBothPins, kBothCategories, 2, kBothConnections),
  };
  // A kind outside the range gets the descriptor with both directions instead of reading past the
  // table.
  return kDescriptors[kind >= kMidiInputOnly && kind <= kMidiInputOutput ? kind : kMidiInputOutput];
}

// --- Filter dispatch ------------------------------------------------------------

NTSTATUS MidiFilter::Create(PKSFILTER filter, PIRP) {
  PAGED_CODE();
  MidiFilterContext* context = nullptr;
  if (NTSTATUS status = AttachFilterContext(filter, &FreePoolContext, &context); !NT_SUCCESS(status)) return status;
  KsAdapter* adapter = AdapterOf(filter);
  const auto* factory = static_cast<const MidiFilterFactoryContext*>(KsFilterGetParentFilterFactory(filter)->Context);
  // The factory's interface is enabled before its Context is set, so an open that comes in between
  // finds null here and is refused.
  if (adapter == nullptr || factory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  context->kind = factory->kind;
  context->inputPort = factory->inputPort;
  context->outputPort = factory->outputPort;
  KeInitializeSpinLock(&context->pinLock);
  // The list node is allocated before the adapter is told of the open. Nothing after FilterOpened
  // can fail, so the count it raises is left to Close to undo.
  auto* node =
      static_cast<FilterListNode*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FilterListNode), KsAdapter::kTag));
  if (node == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  adapter->FilterOpened();
  adapter->LinkMidiFilter(filter, node);
  return STATUS_SUCCESS;
}

NTSTATUS MidiFilter::Close(PKSFILTER filter, PIRP) {
  PAGED_CODE();
  KsAdapter* adapter = AdapterOf(filter);
  if (adapter != nullptr) {
    // Undone in the reverse order of Create: the filter is off the adapter's list by the time its
    // close is counted.
    adapter->UnlinkMidiFilter(filter);
    adapter->FilterClosed();
  }
  return STATUS_SUCCESS;
}

// --- Synthesizer properties ---------------------------------------------------

NTSTATUS MidiFilter::GetSynthCaps(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const MidiFilterContext* context = MidiContextOf(irp);
  if (context == nullptr) return STATUS_INVALID_PARAMETER_1;
  DescribeSynthesizer(context->kind, reinterpret_cast<PKSNODEPROPERTY>(request)->NodeId,
                      static_cast<SYNTHCAPS*>(data));
  irp->IoStatus.Information = sizeof(SYNTHCAPS);
  return STATUS_SUCCESS;
}

NTSTATUS MidiFilter::GetPortParameters(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  SYNTH_PORTPARAMS params;
  // The caller's parameters follow the node request in the input buffer. They are copied out,
  // adjusted and returned whole, so fields not touched here go back as they came.
  std::memcpy(&params, reinterpret_cast<const UCHAR*>(request) + sizeof(KSNODEPROPERTY), sizeof(params));
  NTSTATUS status = STATUS_SUCCESS;
  // Channel groups are the only parameter honoured, and clearing the other bits tells the caller
  // so. Asking for 16 groups returns 1 with STATUS_NOT_ALL_ASSIGNED; asking for 1 returns plain
  // success, and so does a request that names no group count.
  params.ValidParams &= SYNTH_PORTPARAMS_CHANNELGROUPS;
  if (params.ValidParams == 0) {
    params.ChannelGroups = 1;
  } else if (params.ChannelGroups != 1) {
    params.ChannelGroups = 1;
    // This is a success code, so the corrected parameters still reach the caller.
    status = STATUS_NOT_ALL_ASSIGNED;
  }
  std::memcpy(data, &params, sizeof(params));
  irp->IoStatus.Information = sizeof(params);
  return status;
}

NTSTATUS MidiFilter::ChannelGroups(PIRP irp, PKSIDENTIFIER, PVOID data) {
  *static_cast<ULONG*>(data) = 1;
  // The same handler serves get and set: the group count is fixed at 1, and a set leaves nothing
  // stored.
  irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}

NTSTATUS MidiFilter::GetLatencyClock(PIRP irp, PKSIDENTIFIER, PVOID data) {
  return AnswerMidiTime(irp, data, kLatency100ns);
}
NTSTATUS MidiFilter::GetMasterClock(PIRP irp, PKSIDENTIFIER, PVOID data) { return AnswerMidiTime(irp, data, 0); }
// A set is accepted without effect, since the master clock is always read from the performance
// counter.
NTSTATUS MidiFilter::SetMasterClock(PIRP, PKSIDENTIFIER, PVOID) { return STATUS_SUCCESS; }

// --- Factories -------------------------------------------------------------------

void DescribeSynthesizer(LONG kind, ULONG node, SYNTHCAPS* caps) {
  // Clearing the whole structure also supplies the terminator of Description, which the copy loop
  // below does not write.
  std::memset(caps, 0, sizeof(*caps));
  // Node 0 is the output's synthesizer, except on a filter without an output.
  const bool input = node != 0 || kind == kMidiInputOnly;
  // Node 0 of an input-only filter and node 1 of a filter with both directions are inputs; node 0
  // of the other kinds is the output.
  caps->Guid = input ? kSynthInGuid : kSynthOutGuid;
  const char16_t* text = input ? u"MIDI In " : u"MIDI Out ";
  for (size_t i = 0; text[i] != 0; ++i) caps->Description[i] = text[i];
  caps->Flags = SYNTH_PC_EXTERNAL;
  caps->MemorySize = 0;
  // Must agree with the single channel group that ChannelGroups and GetPortParameters report.
  caps->MaxChannelGroups = 1;
  caps->MaxVoices = 0xFFFFFFFF;
  caps->MaxAudioChannels = 0xFFFFFFFF;
  caps->EffectFlags = 0;
}

MidiFilterFactoryContext* CreateMidiFilter(KsAdapter* adapter, LONG kind, LONG inputPort, LONG outputPort) {
  PAGED_CODE();
  // An index of -1 means no port in that direction, and a filter needs at least one.
  if (inputPort == -1 && outputPort == -1) return nullptr;
  auto* context = static_cast<MidiFilterFactoryContext*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MidiFilterFactoryContext), KsAdapter::kTag));
  if (context == nullptr) return nullptr;
  // CreateMidiFilterFactory counts on a zeroed context: it copies the port name without writing a
  // terminator.
  std::memset(static_cast<void*>(context), 0, sizeof(*context));
  context->inputPort = inputPort;
  context->outputPort = outputPort;
  if (FAILED(CreateMidiFilterFactory(context, adapter, kind))) return nullptr;  // freed there
  return context;
}

// Takes over `context` on entry, so the caller must not free it after a failure. The port indices
// must already be set and the rest zeroed.
HRESULT CreateMidiFilterFactory(MidiFilterFactoryContext* context, KsAdapter* adapter, LONG kind) {
  PAGED_CODE();
  MidiPortManager* ports = adapter->MidiPorts();
  if (ports == nullptr) {
    ExFreePool(context);
    return E_FAIL;
  }
  // A copy of the port table, so the bounds check and the name below come from the same
  // configuration.
  const MidiConfiguration table = ports->Configuration();
  context->kind = kind;
  // A filter with both directions takes its name from the output port. An index of -1 or one
  // beyond the table leaves the name empty rather than failing.
  const bool named = kind == kMidiInputOnly ? context->inputPort >= 0 && ULONG(context->inputPort) < table.deviceToHost.count
                                           : context->outputPort >= 0 &&
                                                 ULONG(context->outputPort) < table.hostToDevice.count;
  if (named) {
    const WCHAR* name = kind == kMidiInputOnly ? table.deviceToHost.names[context->inputPort]
                                               : table.hostToDevice.names[context->outputPort];
    // Stops one character short of the array, so a name that fills it is cut and keeps the final
    // zero.
    for (ULONG i = 0; i + 1 < kMidiPortNameChars && name[i] != 0; ++i) context->name[i] = name[i];
  }
  WCHAR reference[33];
  MakeReferenceString(context->name, reference);
  PKSDEVICE device = adapter->KsDevice();
  PKSFILTERFACTORY factory = nullptr;
  // KSCREATE_ITEM_FREEONSTOP makes KS delete the factory when the device stops, so a restarted
  // device needs its factories created again.
  NTSTATUS status = KsCreateFilterFactory(device->FunctionalDeviceObject, &MidiFilterDescriptor(kind), reference,
                                          nullptr, KSCREATE_ITEM_FREEONSTOP, nullptr, nullptr, &factory);
  if (!NT_SUCCESS(status) || factory == nullptr) {
    ExFreePool(context);
    return E_FAIL;
  }
  context->factory = factory;
  // Written while the interface is still disabled, so a client that reacts to its arrival already
  // finds the values.
  WriteFilterInterfaceValues(factory, context->name);
  status = KsFilterFactorySetDeviceClassesState(factory, TRUE);
  context->enabled = NT_SUCCESS(status) ? 1 : 0;
  // The object bag may only be changed with the device mutex held. Once in the bag, the context is
  // freed along with the factory, and Context is set only then, so it never points to memory the
  // factory does not own.
  KsAcquireDevice(device);
  const NTSTATUS bagged = KsAddItemToObjectBag(factory->Bag, context, &FreePoolContext);
  if (NT_SUCCESS(bagged)) factory->Context = context;
  KsReleaseDevice(device);
  if (!NT_SUCCESS(bagged)) {
    // Deleting the factory needs the device mutex as well. The bag did not take the context, so it
    // is freed by hand, after the factory is gone.
    KsAcquireDevice(device);
    KsDeleteFilterFactory(factory);
    KsReleaseDevice(device);
    ExFreePool(context);
    return E_FAIL;
  }
  return NT_SUCCESS(status) ? S_OK : E_FAIL;
}
