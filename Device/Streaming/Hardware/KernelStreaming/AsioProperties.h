// The ASIO property set of the control filter, KSPROPSETID_DriverAsio: the
// item ids and the layouts of their data, as user-mode clients (the ASIO
// driver of this package) send and read them with IOCTL_KS_PROPERTY.
//
// Every request is a KSPROPERTY {set, id, flags} (24 bytes; 32 for the
// indexed channel-info items, whose u32 index follows it). The item's data
// travels in the output buffer: read for SET, written for GET. All integers
// are little-endian. Handles and addresses are 64-bit; a 32-bit process sends
// them as 32-bit values at the positions of the 32-bit layouts below, which
// the driver sign-extends.
//
// A session's life, as the ASIO driver runs it:
//
//   BUFFER_SIZE SET (device set)  INPUT_BUFFERS  OUTPUT_BUFFERS  BUFFER_EVENTS
//   START  { wait event h; fill output half 1-h; HALF_DONE(1-h) }  STOP
//   RELEASE_EVENTS  RELEASE_INPUT_BUFFERS  RELEASE_OUTPUT_BUFFERS
#pragma once

#include <cstddef>

#include "AsioSessionStatus.h"
#include "Ks.h"
#include "KsGuids.h"
#include "WinTypes.h"

enum KSPROPERTY_DRIVERASIO : ULONG {
  KSPROPERTY_DRIVERASIO_CLOCK_SOURCES = 0,           // GET, SET: AsioClockSources
  KSPROPERTY_DRIVERASIO_STREAM_RUNNING = 1,          // GET: u32 1 while the session streams
  KSPROPERTY_DRIVERASIO_RESERVED_2 = 2,              // GET, SET: always refused
  KSPROPERTY_DRIVERASIO_INPUT_BUFFERS = 3,           // SET: AsioBufferTable64 / AsioBufferTable32
  KSPROPERTY_DRIVERASIO_OUTPUT_BUFFERS = 4,          // SET: the same
  KSPROPERTY_DRIVERASIO_BUFFER_EVENTS = 5,           // SET: AsioBufferEvents64 / AsioBufferEvents32
  KSPROPERTY_DRIVERASIO_RELEASE_EVENTS = 6,          // SET: u32 (ignored)
  KSPROPERTY_DRIVERASIO_RELEASE_INPUT_BUFFERS = 7,   // SET: u32 (ignored)
  KSPROPERTY_DRIVERASIO_RELEASE_OUTPUT_BUFFERS = 8,  // SET: u32 (ignored)
  KSPROPERTY_DRIVERASIO_HALF_DONE = 9,               // SET: u32 half, 0 or 1
  KSPROPERTY_DRIVERASIO_START = 10,                  // SET: u32 (ignored)
  KSPROPERTY_DRIVERASIO_STOP = 11,                   // SET: u32 (ignored)
  KSPROPERTY_DRIVERASIO_STATUS = 12,                 // GET: u32 status flags, cleared by the read
  KSPROPERTY_DRIVERASIO_WAIT_NOTIFICATION = 13,      // GET: 24 bytes, never written; stays pending
  KSPROPERTY_DRIVERASIO_COMPLETE_NOTIFICATION = 14,  // SET: u32 (ignored)
  KSPROPERTY_DRIVERASIO_POSITION = 15,               // GET: AsioPosition
  KSPROPERTY_DRIVERASIO_INPUT_CHANNEL_INFO = 16,     // GET, indexed: AsioChannelInfo
  KSPROPERTY_DRIVERASIO_OUTPUT_CHANNEL_INFO = 17,    // GET, indexed: AsioChannelInfo
  KSPROPERTY_DRIVERASIO_CAN_SAMPLE_RATE = 18,        // SET: u32 Hz
  KSPROPERTY_DRIVERASIO_LATENCIES = 19,              // GET: AsioLatencies
  KSPROPERTY_DRIVERASIO_BUFFER_SIZES = 20,           // GET: AsioBufferSizes
};

// Channels whose halves one session maps, per direction.
constexpr ULONG kAsioMaxChannels = 20;

// The status flags that STATUS reads are in AsioSessionStatus.h.

// INPUT_BUFFERS / OUTPUT_BUFFERS from a 64-bit process: for each channel the
// addresses of its two halves (0: no buffer), then the half size in bytes,
// shared by every half. At least 324 bytes; the ASIO driver sends 328.
struct AsioBufferTable64 {
  ULONG64 halves[kAsioMaxChannels][2];
  ULONG halfBytes;
  ULONG reserved;
};
static_assert(offsetof(AsioBufferTable64, halfBytes) == 320);
static_assert(sizeof(AsioBufferTable64) == 328);
constexpr ULONG kAsioBufferTable64MinBytes = 324;

// The same from a 32-bit process (164 bytes).
struct AsioBufferTable32 {
  ULONG halves[kAsioMaxChannels][2];
  ULONG halfBytes;
};
static_assert(offsetof(AsioBufferTable32, halfBytes) == 160);
static_assert(sizeof(AsioBufferTable32) == 164);

// BUFFER_EVENTS: the event of half 0 and of half 1. 16 bytes are sent either way.
struct AsioBufferEvents64 {
  ULONG64 events[2];
};
static_assert(sizeof(AsioBufferEvents64) == 16);
struct AsioBufferEvents32 {
  ULONG events[2];
  ULONG reserved[2];
};
static_assert(sizeof(AsioBufferEvents32) == 16);

// POSITION: frames since START and the performance counter in nanoseconds.
struct AsioPosition {
  ULONG64 position;
  ULONG64 timeNs;
};
static_assert(sizeof(AsioPosition) == 16);

// INPUT_CHANNEL_INFO / OUTPUT_CHANNEL_INFO: the channel's name (at most 32
// characters, zero-filled) and its group number (runs of one group type
// share a number, counted from 0).
struct AsioChannelInfo {
  WCHAR name[64];
  ULONG group;
};
static_assert(offsetof(AsioChannelInfo, group) == 128);
static_assert(sizeof(AsioChannelInfo) == 132);

// LATENCIES, in frames.
struct AsioLatencies {
  ULONG input;
  ULONG output;
};
static_assert(sizeof(AsioLatencies) == 8);

// BUFFER_SIZES, in frames; a granularity of 0 or below means powers of two.
struct AsioBufferSizes {
  ULONG minimum;
  ULONG maximum;
  ULONG preferred;
  LONG granularity;
};
static_assert(sizeof(AsioBufferSizes) == 16);

// CLOCK_SOURCES: the count, then up to 12 sources (the ASIO clock-source record).
struct AsioClockSource {
  LONG index;
  LONG channel;
  LONG group;
  LONG isCurrent;  // 1: selected
  char name[32];
};
static_assert(sizeof(AsioClockSource) == 48);
struct AsioClockSources {
  ULONG count;
  AsioClockSource sources[12];
};
static_assert(sizeof(AsioClockSources) == 580);

// Data sizes of the items (minimums).
constexpr ULONG kAsioWaitNotificationBytes = 24;

// The set's 21 items, in id order, for the control filter's automation table.
extern const KSPROPERTY_ITEM kAsioPropertyItems[21];
