// The audio filters: one filter factory per AudioFilterSpec, whose
// descriptor (categories, nodes, connections, pins, data ranges, framing) is
// built at run time; the filter's create and close; and the two filter
// properties every audio filter answers. The pins and their data-range
// intersection are AudioPin's.
//
// Layouts (AudioFilterLayout, from the description's kind and direction;
// pins in index order; connections as from node, from pin, to node, to pin,
// with -1 the filter):
//
//   1 capture, 4 S/PDIF capture     [bridge in] -> ADC -> [0 capture out]
//        (-1, 1, 0, 1), (0, 0, -1, 0)
//   2 render                        [0 render in] -> DAC -> [1 bridge out]
//        (-1, 0, 0, 1), (0, 0, -1, 1)
//   5 S/PDIF render                 [0 render in] -> DAC ---------> [2 bridge out]
//                                   [1 render in] -> SPDIF -----/
//        (-1, 0, 0, 1), (0, 0, -1, 2), (-1, 1, 1, 1), (1, 0, -1, 2)
//
//   kind            render    capture
//   line, mixed     2         1
//   S/PDIF          5         4
//   not set         2         1
//
// A factory context lives until the kernel-streaming device deletes the
// factory (its object bag frees it); the descriptor lives inside it.
// Everything here runs at PASSIVE_LEVEL.
#pragma once

#include "Ks.h"
#include "KsMedia.h"
#include "WinTypes.h"

class AudioPin;
class KsAdapter;

// What a filter's channels carry, from their group types.
enum class AudioFilterKind : LONG {
  kNotSet = -1,  // no channel of a known type
  kLine = 0,     // analog line
  kSpdif = 1,
  kMixed = 3,    // a multichannel filter over line and S/PDIF channels
};

enum class AudioFilterDirection : UCHAR {
  kRender = 0,
  kCapture = 1,
};

struct AudioFilterSpec {
  ULONG systemVersion;
  WCHAR name[32];  // at most 31 characters
  ULONG firstChannel;
  ULONG channelCount;
  AudioFilterKind kind;
  UCHAR speaker;      // the filter of the main speakers
  AudioFilterDirection direction;
  UCHAR spdif;        // a render filter carrying S/PDIF channels
  const GUID* pinName;  // media category naming the bridge pin
  ULONG lowestRate;
  ULONG highestRate;
  UCHAR enable;
};

enum AudioFilterLayout : ULONG {
  kLayoutCapture = 1,
  kLayoutRender = 2,
  kLayoutSpdifCapture = 4,
  kLayoutSpdifRender = 5,
};
AudioFilterLayout GetAudioFilterLayout(AudioFilterKind kind, AudioFilterDirection direction);

// One list of data ranges of a pin.
struct AudioRangeList {
  static constexpr ULONG kMaxRanges = 4;
  ULONG count;
  KSDATARANGE_AUDIO ranges[kMaxRanges];
  PKSDATARANGE pointers[kMaxRanges];
};

struct AudioFilterFactoryContext {
  static constexpr ULONG kMaxPins = 3;
  static constexpr ULONG kMaxNodes = 2;
  static constexpr ULONG kMaxConnections = 4;

  PKSFILTERFACTORY factory;
  UCHAR enabled;   // the factory's device classes are enabled
  UCHAR retired;   // its create items are gone (a device stop): never re-enabled
  AudioFilterSpec spec;
  KSFILTER_DESCRIPTOR descriptor;
  KSPIN_DESCRIPTOR_EX pins[kMaxPins];
  ULONG pinCount;
  AudioRangeList rangeLists[3];  // 0 capture pins, 1 render pins, 2 the second S/PDIF render pin
  KSDATARANGE bridgeRange;
  PKSDATARANGE bridgeRangePointer;
  GUID categories[2];
  KSNODE_DESCRIPTOR nodes[kMaxNodes];
  KSTOPOLOGY_CONNECTION connections[kMaxConnections];
};

// A node of an open audio filter's pin lists.
struct AudioPinNode {
  AudioPinNode* next;
  AudioPin* pin;
};

// The context of an open audio filter.
struct AudioFilterContext {
  PKSFILTER filter;
  ULONG openPins;
  KSPIN_LOCK pinLock;         // guards both pin lists
  AudioPinNode* capturePins;  // newest first
  AudioPinNode* renderPins;   // newest first
};

// An open audio filter's dispatch and its property handlers, which kernel
// streaming calls at PASSIVE_LEVEL: Create makes the filter context
// (AudioFilterContext) and lists the filter with the adapter, Close unlists
// it; GetComponentId answers KSPROPERTY_GENERAL_COMPONENTID (the driver's
// component id) and ProposeDataFormat KSPROPERTY_PIN_PROPOSEDATAFORMAT (a
// SET with a KSP_PIN: success for a format the pin would take, else
// STATUS_NO_MATCH).
class AudioFilter {
 public:
  static NTSTATUS Create(PKSFILTER filter, PIRP irp);
  static NTSTATUS Close(PKSFILTER filter, PIRP irp);
  static NTSTATUS GetComponentId(PIRP irp, PKSIDENTIFIER request, PVOID data);
  static NTSTATUS ProposeDataFormat(PIRP irp, PKSIDENTIFIER request, PVOID data);
};

// Builds the filter factory that the given description asks for and enables
// it; null when the description has no channels or the factory could not be
// made (nothing is left behind then).
AudioFilterFactoryContext* CreateAudioFilter(KsAdapter* adapter, const AudioFilterSpec& spec);
// Builds the context's descriptor for `spec`, creates its factory under the
// reference string of the name, writes the interface's CLSID and
// FriendlyName, sets its device classes to the description's enable flag and
// hands the context to the factory's object bag. E_FAIL when the context already
// has a descriptor, or the factory could not be created (the context is
// then left without one: context->factory is null) or enabled.
HRESULT CreateAudioFilterFactory(AudioFilterFactoryContext* context, KsAdapter* adapter, const AudioFilterSpec& spec);
// The descriptor of the description's layout: categories, nodes and
// connections, with the pins and ranges below. E_FAIL, with nothing changed, when the
// context already has one.
HRESULT BuildAudioFilterDescriptor(AudioFilterFactoryContext* context, const AudioFilterSpec& spec);
// The layout's pins: the streaming pin(s), then the bridge, whose category
// and name follow the system version, the speaker flag and the kind.
void BuildAudioPinDescriptors(AudioFilterFactoryContext* context, const AudioFilterSpec& spec);
// The layout's range lists (0 capture, 1 render: PCM, 16 to 32 bits; 2, for
// the S/PDIF render pin: AC-3 and WMA pass-through, 16 bits) over the
// description's channels and rates, and the bridge's analog range.
void BuildAudioDataRanges(AudioFilterFactoryContext* context, const AudioFilterSpec& spec);
// The reference string of a filter name: letters raised to upper case,
// digits and '_' kept, U+00A0 made '_', all else dropped; at most the first
// 32 characters looked at. `out` holds 33 characters.
void MakeReferenceString(const WCHAR* name, WCHAR out[33]);
// Sets the channel count and rates of every range of the factory's pins.
void UpdateAudioRanges(AudioFilterFactoryContext* context, ULONG channels, ULONG lowestRate, ULONG highestRate);
// Writes the values "CLSID" and "FriendlyName" (at most 31 characters of
// `name`) under the factory's device interface.
void WriteFilterInterfaceValues(PKSFILTERFACTORY factory, const WCHAR* name);
// The component id the control and audio filters report.
const KSCOMPONENTID& DriverComponentId();
