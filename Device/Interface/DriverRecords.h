// The records the control filter's property items carry (DriverPropertySets.h
// names the items), in the platform's 64-bit layout, little-endian. Where a
// 32-bit caller's layout differs it has a record of its own (…32): the
// driver reads handles and addresses at those positions and widens them by
// sign extension.
#pragma once

#include <cstddef>

#include "WinTypes.h"

// --- KSPROPSETID_DriverDevice ---------------------------------------------------

// DESCRIPTION. The group types are FourCCs such as 'line', for the first
// min(channels, 36) channels; the rest stay as the caller sent them.
struct DriverDeviceDescription {
  ULONG inputChannels;
  ULONG outputChannels;
  ULONG productId;      // the USB product id
  ULONG one;            // always 1
  ULONG productValueA;  // 512 for the controller, 0 for the displays
  char productName[32];  // at most 31 characters and a zero
  ULONG inputGroupTypes[36];
  ULONG outputGroupTypes[36];
  ULONG productValueB;  // 96 for the controller, 0 for the displays
};
static_assert(offsetof(DriverDeviceDescription, inputChannels) == 0 &&
              offsetof(DriverDeviceDescription, outputChannels) == 4 &&
              offsetof(DriverDeviceDescription, productId) == 8 && offsetof(DriverDeviceDescription, one) == 12 &&
              offsetof(DriverDeviceDescription, productValueA) == 16 &&
              offsetof(DriverDeviceDescription, productName) == 20 &&
              offsetof(DriverDeviceDescription, inputGroupTypes) == 52 &&
              offsetof(DriverDeviceDescription, outputGroupTypes) == 196 &&
              offsetof(DriverDeviceDescription, productValueB) == 340);
static_assert(sizeof(DriverDeviceDescription) == 344);

// VERSION: the driver's version (7.0.3504: words 0, 1 and 3; word 0 is not 0
// on a working driver) and the device's firmware version (words 5 to 8).
struct DriverVersionInfo {
  ULONG major;
  ULONG minor;
  ULONG reserved1;
  ULONG build;
  ULONG reserved2;
  ULONG firmware[4];  // major, minor, build, and a fourth word
};
static_assert(offsetof(DriverVersionInfo, major) == 0 && offsetof(DriverVersionInfo, minor) == 4 &&
              offsetof(DriverVersionInfo, reserved1) == 8 && offsetof(DriverVersionInfo, build) == 12 &&
              offsetof(DriverVersionInfo, reserved2) == 16 && offsetof(DriverVersionInfo, firmware) == 20);
static_assert(sizeof(DriverVersionInfo) == 36);

// CLOCK_STATE values.
enum DriverClockState : ULONG {
  kDriverClockNotLocked = 0,
  kDriverClockLocked = 1,     // at the set rate
  kDriverClockOtherRate = 2,  // locked at another rate
};

// CLOCK_SELECTION. A SET whose domain differs from the current one succeeds
// and changes nothing; a client keeps the first two words it read.
struct DriverClockSelection {
  ULONG domain;  // 0 in this product
  ULONG second;  // 1 in this product
  ULONG selectedSource;
};
static_assert(offsetof(DriverClockSelection, domain) == 0 && offsetof(DriverClockSelection, second) == 4 &&
              offsetof(DriverClockSelection, selectedSource) == 8);
static_assert(sizeof(DriverClockSelection) == 12);

// CLOCK_SOURCE_INFO of one source (indexed); all zero for this product's
// only source, index 0. The first word is the source's type
// (DeviceParameters.h: DeviceValue::ClockSourceType).
struct DriverClockSourceInfo {
  ULONG type;
  ULONG words[3];
};
static_assert(offsetof(DriverClockSourceInfo, type) == 0 && offsetof(DriverClockSourceInfo, words) == 4);
static_assert(sizeof(DriverClockSourceInfo) == 16);

// SAMPLE_RATE_STATE. The configuration key changes with the device's rate
// list; SAMPLE_RATE_AT answers it too, so that a client can tell that both
// answers belong to one configuration.
struct DriverSampleRateState {
  ULONG configKey;
  ULONG rateCount;
  ULONG selectedIndex;
  LONG fixedIndex;  // -1: none
};
static_assert(offsetof(DriverSampleRateState, configKey) == 0 && offsetof(DriverSampleRateState, rateCount) == 4 &&
              offsetof(DriverSampleRateState, selectedIndex) == 8 &&
              offsetof(DriverSampleRateState, fixedIndex) == 12);
static_assert(sizeof(DriverSampleRateState) == 16);

// SAMPLE_RATE_AT of one list entry (indexed).
struct DriverSampleRateAt {
  ULONG configKey;
  ULONG index;
  ULONG rate;  // Hz
};
static_assert(offsetof(DriverSampleRateAt, configKey) == 0 && offsetof(DriverSampleRateAt, index) == 4 &&
              offsetof(DriverSampleRateAt, rate) == 8);
static_assert(sizeof(DriverSampleRateAt) == 12);

// MATRIX_GAINS: rows firstRow .. firstRow + rows - 1, columns firstColumn ..
// firstColumn + columns - 1, each at its own place in `gains` (32.32 fixed
// point: 0x100000000 is unity).
struct DriverMatrixGains {
  static constexpr ULONG kMaxCells = 64;
  ULONG firstRow;
  ULONG rows;
  ULONG firstColumn;
  ULONG columns;
  LONG64 gains[kMaxCells][kMaxCells];
};
static_assert(offsetof(DriverMatrixGains, firstRow) == 0 && offsetof(DriverMatrixGains, rows) == 4 &&
              offsetof(DriverMatrixGains, firstColumn) == 8 && offsetof(DriverMatrixGains, columns) == 12 &&
              offsetof(DriverMatrixGains, gains) == 16);
// gain[r][c] at 16 + (r * 64 + c) * 8.
static_assert(offsetof(DriverMatrixGains, gains[1][0]) == 16 + 64 * 8 &&
              offsetof(DriverMatrixGains, gains[0][1]) == 16 + 8);
static_assert(sizeof(DriverMatrixGains) == 32784);

// METERS_A / METERS_B: up to 64 meter values, cleared by the read.
struct DriverMeters {
  ULONG values[64];
};
static_assert(offsetof(DriverMeters, values) == 0 && sizeof(DriverMeters) == 256);

constexpr ULONG kDriverOptionBlockBytes = 1024;

// --- KSPROPSETID_DriverAsio -----------------------------------------------------

// Channels whose halves one session maps, per direction.
constexpr ULONG kAsioMaxChannels = 20;

// INPUT_BUFFERS / OUTPUT_BUFFERS from a 64-bit process: for each channel the
// addresses of its two halves (0: no buffer), then the half size in bytes,
// shared by every half. At least 324 bytes; the ASIO driver sends 328.
struct AsioBufferTable64 {
  ULONG64 halves[kAsioMaxChannels][2];
  ULONG halfBytes;
  ULONG reserved;
};
static_assert(offsetof(AsioBufferTable64, halves) == 0 && offsetof(AsioBufferTable64, halves[0][1]) == 8 &&
              offsetof(AsioBufferTable64, halves[1][0]) == 16 && offsetof(AsioBufferTable64, halves[19][1]) == 312 &&
              offsetof(AsioBufferTable64, halfBytes) == 320 && offsetof(AsioBufferTable64, reserved) == 324);
static_assert(sizeof(AsioBufferTable64) == 328);
constexpr ULONG kAsioBufferTable64MinBytes = 324;

// The same from a 32-bit process (164 bytes).
struct AsioBufferTable32 {
  ULONG halves[kAsioMaxChannels][2];
  ULONG halfBytes;
};
static_assert(offsetof(AsioBufferTable32, halves) == 0 && offsetof(AsioBufferTable32, halves[0][1]) == 4 &&
              offsetof(AsioBufferTable32, halves[1][0]) == 8 && offsetof(AsioBufferTable32, halves[19][1]) == 156 &&
              offsetof(AsioBufferTable32, halfBytes) == 160);
static_assert(sizeof(AsioBufferTable32) == 164);

// BUFFER_EVENTS: the event of half 0 and of half 1. 16 bytes are sent either way.
struct AsioBufferEvents64 {
  ULONG64 events[2];
};
static_assert(offsetof(AsioBufferEvents64, events[0]) == 0 && offsetof(AsioBufferEvents64, events[1]) == 8);
static_assert(sizeof(AsioBufferEvents64) == 16);
struct AsioBufferEvents32 {
  ULONG events[2];
  ULONG reserved[2];
};
static_assert(offsetof(AsioBufferEvents32, events[0]) == 0 && offsetof(AsioBufferEvents32, events[1]) == 4 &&
              offsetof(AsioBufferEvents32, reserved) == 8);
static_assert(sizeof(AsioBufferEvents32) == 16);

// POSITION: frames since START and the performance counter in nanoseconds.
struct AsioPosition {
  ULONG64 position;
  ULONG64 timeNs;
};
static_assert(offsetof(AsioPosition, position) == 0 && offsetof(AsioPosition, timeNs) == 8);
static_assert(sizeof(AsioPosition) == 16);

// INPUT_CHANNEL_INFO / OUTPUT_CHANNEL_INFO: the channel's name (at most 32
// characters, zero-filled) and its group number (runs of one group type
// share a number, counted from 0).
struct AsioChannelInfo {
  WCHAR name[64];
  ULONG group;
};
static_assert(offsetof(AsioChannelInfo, name) == 0 && offsetof(AsioChannelInfo, group) == 128);
static_assert(sizeof(AsioChannelInfo) == 132);

// LATENCIES, in frames.
struct AsioLatencies {
  ULONG input;
  ULONG output;
};
static_assert(offsetof(AsioLatencies, input) == 0 && offsetof(AsioLatencies, output) == 4);
static_assert(sizeof(AsioLatencies) == 8);

// BUFFER_SIZES, in frames; a granularity of 0 or below means powers of two.
struct AsioBufferSizes {
  ULONG minimum;
  ULONG maximum;
  ULONG preferred;
  LONG granularity;
};
static_assert(offsetof(AsioBufferSizes, minimum) == 0 && offsetof(AsioBufferSizes, maximum) == 4 &&
              offsetof(AsioBufferSizes, preferred) == 8 && offsetof(AsioBufferSizes, granularity) == 12);
static_assert(sizeof(AsioBufferSizes) == 16);

// CLOCK_SOURCES: the count, then up to 12 sources (the ASIO clock-source
// record's layout). A SET selects the source whose index is the u32 at 4.
struct AsioClockSource {
  LONG index;
  LONG channel;
  LONG group;
  LONG isCurrent;  // 1: selected
  char name[32];
};
static_assert(offsetof(AsioClockSource, index) == 0 && offsetof(AsioClockSource, channel) == 4 &&
              offsetof(AsioClockSource, group) == 8 && offsetof(AsioClockSource, isCurrent) == 12 &&
              offsetof(AsioClockSource, name) == 16);
static_assert(sizeof(AsioClockSource) == 48);
struct AsioClockSources {
  ULONG count;
  AsioClockSource sources[12];
};
static_assert(offsetof(AsioClockSources, count) == 0 && offsetof(AsioClockSources, sources) == 4 &&
              offsetof(AsioClockSources, sources[0].index) == 4 && offsetof(AsioClockSources, sources[11]) == 532);
static_assert(sizeof(AsioClockSources) == 580);

// WAIT_NOTIFICATION's data (never written).
constexpr ULONG kAsioWaitNotificationBytes = 24;

// --- KSPROPSETID_DriverMidi -----------------------------------------------------

// WRITE's data.
struct MidiWriteData {
  ULONG port;
  ULONG reserved1;
  ULONG64 buffer;  // a 32-bit caller's address is the u32 at 8
  ULONG length;
  ULONG reserved2;
};
static_assert(offsetof(MidiWriteData, port) == 0 && offsetof(MidiWriteData, reserved1) == 4 &&
              offsetof(MidiWriteData, buffer) == 8 && offsetof(MidiWriteData, length) == 16 &&
              offsetof(MidiWriteData, reserved2) == 20);
static_assert(sizeof(MidiWriteData) == 24);

// READ's answer.
struct MidiReadResult {
  ULONGLONG timestamp;  // 100-ns units
  ULONG bytes;          // placed in the caller's buffer
  ULONG whole;          // 1: a whole message; 0: a piece of a system-exclusive one
};
static_assert(offsetof(MidiReadResult, timestamp) == 0 && offsetof(MidiReadResult, bytes) == 8 &&
              offsetof(MidiReadResult, whole) == 12);
static_assert(sizeof(MidiReadResult) == 16);
