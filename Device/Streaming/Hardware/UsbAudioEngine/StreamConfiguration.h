// StreamConfiguration: what the device can stream. Its output and input
// channels with their group types and names, the channel blocks (sample
// format) of the USB data, the sample rates and the client buffer sizes.
//
// The USB audio device builds one from the constant tables below when it
// starts (BuildStreamConfiguration, the index chosen by product with
// SelectStreamConfigurationIndex); the streaming engine and the stream router
// keep copies of it, and whatever the control filter reports about channels,
// rates, buffer sizes and latencies is read from it. The record is copied by
// value as a whole; its pointers refer to constant tables that live as long
// as the driver.
//
// Example, the product's configuration:
//
//   StreamConfiguration config;
//   BuildStreamConfiguration(SelectStreamConfigurationIndex(0x0C41), &config);
//   ULONG in = 0, out = 0;
//   GetLatencies(config, config, 3, 10, 44100, 512, &in, &out);  // 868 and 1489 frames
//
// All functions here read only what they are given; callable at any IRQL.
#pragma once

#include "ChannelLayout.h"
#include "HResult.h"
#include "WinTypes.h"

// A channel-group type, as the four-character constant 'line' reads on the
// platform's compiler: the first character in the top byte.
constexpr ULONG ChannelGroupType(const char (&text)[5]) {
  return (static_cast<ULONG>(static_cast<UCHAR>(text[0])) << 24) |
         (static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 16) |
         (static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 8) | static_cast<ULONG>(static_cast<UCHAR>(text[3]));
}
constexpr ULONG kGroupTypeLine = ChannelGroupType("line");

// Field order and widths are the record's format (integers unsigned 32-bit,
// pointers at machine width).
struct StreamConfiguration {
  // Two records with the same key are the same configuration: a receiver
  // ignores a record whose key equals the one it holds. Built as 0.
  ULONG key;

  // Output side.
  ULONG outputDeviceChannels;            // on the USB side: the OUT alternate settings carry exactly this many
  ULONG outputChannels;                  // offered to clients; also the router's output mix ring width
  const ULONG* outputGroupTypes;         // one group type per output channel ('line', 'spdf', 'spdo' ...)
  const WCHAR* const* outputNames;       // one name per output channel
  ULONG outputNamedGroupCount;           // named groups published as filters of their own
  const ULONG* outputNamedGroupChannels; // channel count of each named group
  const WCHAR* const* outputNamedGroupNames;
  const void* const* outputNamedGroupData;  // one pointer per named group (not read while the count is 0)
  ULONG outputFormatCount;               // ChannelBlocks of the output side
  const ChannelBlock* outputFormats;

  ULONG spareValue;  // 2 in every built configuration; changes nothing

  // Input side, as the output side.
  ULONG inputDeviceChannels;  // the router and the engine count input blocks only up to this many channels
  ULONG inputChannels;
  const ULONG* inputGroupTypes;
  const WCHAR* const* inputNames;
  ULONG inputNamedGroupCount;
  const ULONG* inputNamedGroupChannels;
  const WCHAR* const* inputNamedGroupNames;
  const void* const* inputNamedGroupData;
  ULONG inputFormatCount;
  const ChannelBlock* inputFormats;

  // Rates and buffer sizes.
  ULONG rateCount;
  const ULONG* rates;            // Hz, ascending
  const ULONG* packetFrames;     // per rate: the most frames one 1-ms USB frame carries
  const ULONG* minBufferFrames;  // per rate: the smallest client buffer (period), frames
  ULONG maxBufferFrames;         // largest client buffer, frames
  ULONG preferredBufferFrames;   // preferred client buffer, frames
};

static_assert(sizeof(StreamConfiguration) == 200);
static_assert(offsetof(StreamConfiguration, outputGroupTypes) == 16);
static_assert(offsetof(StreamConfiguration, outputFormats) == 72);
static_assert(offsetof(StreamConfiguration, spareValue) == 80);
static_assert(offsetof(StreamConfiguration, inputFormats) == 152);
static_assert(offsetof(StreamConfiguration, rates) == 168);
static_assert(offsetof(StreamConfiguration, maxBufferFrames) == 192);

// The two layouts of a configuration.
inline ChannelLayout OutputLayout(const StreamConfiguration& config) {
  return {config.outputFormatCount, config.outputFormats};
}
inline ChannelLayout InputLayout(const StreamConfiguration& config) {
  return {config.inputFormatCount, config.inputFormats};
}

// The built-in configurations: 0 the controller's audio interface, 1 the
// left display, 2 the right display.
constexpr ULONG kStreamConfigurationCount = 3;

// The configuration index for a USB product id: the two displays' ids select
// theirs, every other id the controller's (0).
ULONG SelectStreamConfigurationIndex(USHORT productId);

// Clears *config and fills it from the tables of configuration `index`. An
// index of 3 or more fills configuration 0 and returns E_INVALIDARG.
HRESULT BuildStreamConfiguration(ULONG index, StreamConfiguration* config);

// The index of the configuration's rate nearest to `rate` (a tie goes to the
// lower rate); writes the configuration's key to *key. 0 for a configuration
// without rates.
ULONG GetRateIndex(const StreamConfiguration& config, ULONG rate, ULONG* key);

// Client buffer sizes are a multiple of this many frames: 32 for the built-in
// configurations (keys 0 to 2), 64 for any other key.
ULONG GetBufferGranularity(const StreamConfiguration& config, ULONG rateIndex);

// The smallest client buffer, frames.
constexpr ULONG GetMinBufferFrames() { return 64; }

// Input and output latencies in frames for a client buffer of `bufferFrames`
// at `rate`: what a loop through the device measures. `safetyOffsetMs` is
// the isochronous safety offset the engine holds, `outputTransfers` the OUT
// transfers (1 ms each) it keeps in flight. `current` is the router's
// configuration (the rate lookup), `engine` the engine's copy (the packet
// frames). With e the packet frames:
//   input  = buffer + e + the converters' input delay
//   output = buffer + safety offset x e + transfers x rate / 1000
//            + the playback FIFO + the converters' output delay
// Results saturate at the 32-bit range. Returns S_OK.
HRESULT GetLatencies(const StreamConfiguration& current, const StreamConfiguration& engine, ULONG safetyOffsetMs,
                     ULONG outputTransfers, ULONG rate, ULONG bufferFrames, ULONG* inputLatency,
                     ULONG* outputLatency);
