// The MIDI filters: one filter factory per pair of a device-to-host and a
// host-to-device port with one identifier, or per port without a partner.
// The device context decides which (KsAdapter::BuildMidiFilters) and makes a
// new factory at every device start.
//
// Kinds and their pins (in index order; connections as from node, from pin,
// to node, to pin, with -1 the filter):
//
//   0 input only     [0 bridge in] -> synth 0 -> [1 capture out]
//        (-1, 0, 0, 1), (0, 0, -1, 1)
//   1 output only    [0 MIDI render in] -----------> [2 bridge out]
//                    [1 DirectMusic render in] -> synth 0 -/
//        (-1, 0, -1, 2), (-1, 1, 0, 1), (0, 0, -1, 2)
//   2 both           pins 0-2 as kind 1, [3 bridge in] -> synth 1 -> [4 capture out]
//        kind 1's, then (-1, 3, 1, 1), (1, 0, -1, 4)
//
// The streaming pins take the MIDI byte stream and DirectMusic formats
// (MidiPin). The filter answers the synthesizer's master clock, its nodes the
// synthesizer's capabilities, port parameters, channel groups and latency
// clock, as the system's MIDI stack asks for them.
//
// The descriptors of the three kinds are constant tables; a factory context
// (kept in the factory's object bag) carries the kind, the port indices and
// the name. Everything here runs at PASSIVE_LEVEL.
#pragma once

#include "Guid.h"
#include "Ks.h"
#include "KsMedia.h"
#include "MidiConfiguration.h"
#include "WinTypes.h"

class KsAdapter;
class MidiPin;

// The reference GUID by which MIDI filter factories are recognised.
TESSARO_DEFINE_GUID(kMidiFilterGuid, 0x456DC892, 0x44B5, 0x4220, 0x9C, 0x43, 0x87, 0x69, 0x7C, 0x5A, 0x09, 0x7C);

enum MidiFilterKind : LONG {
  kMidiInputOnly = 0,
  kMidiOutputOnly = 1,
  kMidiInputOutput = 2,
};

// Pin ids of the filters.
constexpr ULONG kMidiRenderPin = 0;        // kinds 1 and 2
constexpr ULONG kDirectMusicRenderPin = 1;  // kinds 1 and 2
constexpr ULONG kMidiCapturePinKind0 = 1;
constexpr ULONG kMidiCapturePinKind2 = 4;

struct MidiFilterFactoryContext {
  PKSFILTERFACTORY factory;
  ULONG reserved;
  LONG inputPort;   // device-to-host port index; -1 none
  LONG outputPort;  // host-to-device port index; -1 none
  LONG kind;        // MidiFilterKind
  UCHAR enabled;
  WCHAR name[kMidiPortNameChars];
};

// The context of an open MIDI filter: what its pins stream through, and its
// open pins (linked through MidiPin::next_) under pinLock.
struct MidiFilterContext {
  PKSFILTER filter;
  LONG kind;
  LONG inputPort;
  LONG outputPort;
  ULONG openPins;
  KSPIN_LOCK pinLock;
  MidiPin* capturePins;
  MidiPin* renderPins;
};

// The synthesizer structures of the node properties.
struct SYNTHCAPS {
  GUID Guid;
  ULONG Flags;
  ULONG MemorySize;
  ULONG MaxChannelGroups;
  ULONG MaxVoices;
  ULONG MaxAudioChannels;
  ULONG EffectFlags;
  WCHAR Description[128];
};
static_assert(sizeof(SYNTHCAPS) == 296);
struct SYNTH_PORTPARAMS {
  ULONG ValidParams;
  ULONG Voices;
  ULONG ChannelGroups;
  ULONG AudioChannels;
  ULONG SampleRate;
  ULONG EffectsFlags;
  ULONG Share;
};
static_assert(sizeof(SYNTH_PORTPARAMS) == 28);
constexpr ULONG SYNTH_PC_EXTERNAL = 0x00000002;
constexpr ULONG SYNTH_PORTPARAMS_CHANNELGROUPS = 0x00000002;
enum KSPROPERTY_SYNTH : ULONG {
  KSPROPERTY_SYNTH_CAPS = 2,
  KSPROPERTY_SYNTH_PORTPARAMETERS = 3,
  KSPROPERTY_SYNTH_CHANNELGROUPS = 4,
  KSPROPERTY_SYNTH_LATENCYCLOCK = 6,
};
constexpr ULONG KSPROPERTY_SYNTH_MASTERCLOCK = 0;
TESSARO_DEFINE_GUID(kSynthInGuid, 0xD3F0CE1D, 0xFFFC, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);
TESSARO_DEFINE_GUID(kSynthOutGuid, 0xD3F0CE1C, 0xFFFC, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);

// An open MIDI filter's dispatch and its property handlers, which kernel
// streaming calls at PASSIVE_LEVEL. The filter context (MidiFilterContext)
// is made and listed in the adapter's MIDI-filter list by Create and
// unlisted by Close.
class MidiFilter {
 public:
  static NTSTATUS Create(PKSFILTER filter, PIRP irp);
  static NTSTATUS Close(PKSFILTER filter, PIRP irp);

  // KSPROPSETID_Synth on a synthesizer node: the capabilities of the node
  // the request names (DescribeSynthesizer), the port parameters (only one
  // channel group), the channel groups (GET and SET answer 1) and the
  // latency clock (the master clock + 4 ms).
  static NTSTATUS GetSynthCaps(PIRP irp, PKSIDENTIFIER request, PVOID data);
  static NTSTATUS GetPortParameters(PIRP irp, PKSIDENTIFIER request, PVOID data);
  static NTSTATUS ChannelGroups(PIRP irp, PKSIDENTIFIER request, PVOID data);
  static NTSTATUS GetLatencyClock(PIRP irp, PKSIDENTIFIER request, PVOID data);
  // KSPROPSETID_SynthClock on the filter: the time in 100-ns units; a SET
  // succeeds and changes nothing.
  static NTSTATUS GetMasterClock(PIRP irp, PKSIDENTIFIER request, PVOID data);
  static NTSTATUS SetMasterClock(PIRP irp, PKSIDENTIFIER request, PVOID data);
};

// A MIDI filter factory of `kind` for the given port indices (-1: none),
// enabled; null when both are -1 or the factory could not be made (nothing
// is left behind then).
MidiFilterFactoryContext* CreateMidiFilter(KsAdapter* adapter, LONG kind, LONG inputPort, LONG outputPort);
// Names the context after its port, creates the factory with the reference
// string of that name, writes the interface's CLSID and FriendlyName and
// enables it; E_FAIL when the factory could not be created or enabled.
HRESULT CreateMidiFilterFactory(MidiFilterFactoryContext* context, KsAdapter* adapter, LONG kind);
// The descriptor of a kind (0 to 2).
const KSFILTER_DESCRIPTOR& MidiFilterDescriptor(LONG kind);

// The synthesizer's description of node `node` of a filter of `kind`.
void DescribeSynthesizer(LONG kind, ULONG node, SYNTHCAPS* caps);
