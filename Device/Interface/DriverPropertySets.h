// The control filter's private property sets and event sets, and the ids of
// their items, as the kernel driver publishes them and its user-mode clients
// (the ASIO driver, the device service) request them.
//
// A request is IOCTL_KS_PROPERTY on a control-filter handle: a KSPROPERTY
// {set, item id, flags 1 GET / 2 SET} of 24 bytes, 32 for the indexed items
// (a u32 index at 24, 4 reserved bytes), and the item's data in the output
// buffer (read for SET, written for GET). DriverRecords.h lays out the data.
//
// The control filter's interface (category KSCATEGORY_TOPOLOGY) has the
// system GUID (ProductRegistry.h) as its reference string.
#pragma once

#include "Guid.h"
#include "WinTypes.h"

TESSARO_DEFINE_GUID(KSPROPSETID_DriverDevice, 0x55A8C0F3, 0x67A0, 0x4AF8, 0x9C, 0x0D, 0xEC, 0x86, 0xAE, 0x3F, 0x67, 0x89);
TESSARO_DEFINE_GUID(KSPROPSETID_DriverAsio, 0xEC564D60, 0x879D, 0x44B9, 0x8A, 0xFF, 0x9B, 0x96, 0x56, 0xA8, 0x0B, 0x36);
TESSARO_DEFINE_GUID(KSPROPSETID_DriverUsbRequest, 0x3961234E, 0xB801, 0x4B28, 0x8F, 0xAA, 0x5B, 0xB5, 0xDC, 0x0E, 0xF6,
                    0x10);
TESSARO_DEFINE_GUID(KSPROPSETID_DriverMidi, 0xA0634132, 0x2F7F, 0x4FDA, 0x93, 0xBA, 0xEA, 0x6D, 0x7D, 0x1B, 0xDD, 0x0D);

// Each event set shares its property set's GUID and has one event, raised
// when something of that set changed (enabled with IOCTL_KS_ENABLE_EVENT).
inline constexpr GUID KSEVENTSETID_DriverDevice = KSPROPSETID_DriverDevice;
inline constexpr GUID KSEVENTSETID_DriverUsbRequest = KSPROPSETID_DriverUsbRequest;
inline constexpr GUID KSEVENTSETID_DriverMidi = KSPROPSETID_DriverMidi;
constexpr ULONG KSEVENT_DRIVERDEVICE_CHANGED = 0;
constexpr ULONG KSEVENT_DRIVERUSBREQUEST_CHANGED = 0;
constexpr ULONG KSEVENT_DRIVERMIDI_CHANGED = 0;

// KSPROPSETID_DriverDevice: the device's state and settings. Data sizes are
// minimums; a u32 unless a record is named.
enum KSPROPERTY_DRIVERDEVICE : ULONG {
  KSPROPERTY_DRIVERDEVICE_DESCRIPTION = 0,            // GET: DriverDeviceDescription
  KSPROPERTY_DRIVERDEVICE_VERSION = 1,                // GET: DriverVersionInfo
  KSPROPERTY_DRIVERDEVICE_ALT_HOST_MODE = 2,          // SET: u32 (ignored)
  KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE = 4,            // GET, SET: u32 Hz
  KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE = 5,            // GET, SET: u32 frames
  KSPROPERTY_DRIVERDEVICE_NOTIFY_EVENT = 7,           // SET: u64 event handle
  KSPROPERTY_DRIVERDEVICE_RELEASE_NOTIFY_EVENT = 8,   // SET: u32 (ignored)
  KSPROPERTY_DRIVERDEVICE_STREAMING = 9,              // GET: u32 1 while any client stream runs
  KSPROPERTY_DRIVERDEVICE_CLOCK_STATE = 10,           // GET: u32 DriverClockState
  KSPROPERTY_DRIVERDEVICE_TIMED_OPTION = 11,          // SET: {u16 enable, u16 value}
  KSPROPERTY_DRIVERDEVICE_CLOCK_SELECTION = 12,       // GET, SET: DriverClockSelection
  KSPROPERTY_DRIVERDEVICE_CLOCK_SOURCE_INFO = 13,     // GET, indexed: DriverClockSourceInfo
  KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_STATE = 14,     // GET: DriverSampleRateState
  KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_AT = 15,        // GET, indexed: DriverSampleRateAt
  KSPROPERTY_DRIVERDEVICE_OPTION_16 = 16,             // SET: u32
  KSPROPERTY_DRIVERDEVICE_OPTION_FLAG = 17,           // GET: u32 0 or 1
  KSPROPERTY_DRIVERDEVICE_ENGINE_FLAG = 18,           // GET: u32 0 or 1
  KSPROPERTY_DRIVERDEVICE_OPTION_BLOCK = 19,          // GET: 1024 bytes
  KSPROPERTY_DRIVERDEVICE_OPTION_VALUE = 20,          // GET: u32
  KSPROPERTY_DRIVERDEVICE_MATRIX_GAINS = 21,          // GET, SET: DriverMatrixGains
  KSPROPERTY_DRIVERDEVICE_METERS_A = 22,              // GET: DriverMeters
  KSPROPERTY_DRIVERDEVICE_METERS_B = 23,              // GET: DriverMeters
  KSPROPERTY_DRIVERDEVICE_ROUTER_OPTION = 24,         // GET, SET: u32 0 or 1
};

// KSPROPSETID_DriverAsio: the ASIO session of the handle. A session's life,
// as the ASIO driver runs it:
//
//   BUFFER_SIZE SET (device set)  INPUT_BUFFERS  OUTPUT_BUFFERS  BUFFER_EVENTS
//   START  { wait event h; fill output half 1-h; HALF_DONE(1-h) }  STOP
//   RELEASE_EVENTS  RELEASE_INPUT_BUFFERS  RELEASE_OUTPUT_BUFFERS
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
  KSPROPERTY_DRIVERASIO_STATUS = 12,                 // GET: u32 AsioSessionStatus flags, cleared by the read
  KSPROPERTY_DRIVERASIO_WAIT_NOTIFICATION = 13,      // GET: 24 bytes, never written; stays pending
  KSPROPERTY_DRIVERASIO_COMPLETE_NOTIFICATION = 14,  // SET: u32 (ignored)
  KSPROPERTY_DRIVERASIO_POSITION = 15,               // GET: AsioPosition
  KSPROPERTY_DRIVERASIO_INPUT_CHANNEL_INFO = 16,     // GET, indexed: AsioChannelInfo
  KSPROPERTY_DRIVERASIO_OUTPUT_CHANNEL_INFO = 17,    // GET, indexed: AsioChannelInfo
  KSPROPERTY_DRIVERASIO_CAN_SAMPLE_RATE = 18,        // SET: u32 Hz
  KSPROPERTY_DRIVERASIO_LATENCIES = 19,              // GET: AsioLatencies
  KSPROPERTY_DRIVERASIO_BUFFER_SIZES = 20,           // GET: AsioBufferSizes
};

// KSPROPSETID_DriverUsbRequest: one class-interface control request of a
// client, passed to the device and back (the driver's UsbRequestProperties.h
// lays out the 96-byte request, which carries the KSPROPERTY itself).
enum KSPROPERTY_DRIVERUSBREQUEST : ULONG {
  KSPROPERTY_DRIVERUSBREQUEST_CLASS_REQUEST = 0,
};

// KSPROPSETID_DriverMidi: a client's MIDI session on the device's virtual
// ports. Every request is a KSPROPERTY but READ's (48 bytes, laid out in the
// driver's MidiClientProperties.h).
//
//   counts, NOTIFY_EVENT(e), OPEN_INPUT_PORT(i), OPEN_OUTPUT_PORT(o)
//   READ(i, buffer) -> at once or parked until an event    (e is set as it comes)
//   WRITE(o, bytes) -> the first byte is inverted once the driver is done with them
//   CLOSE_ALL_PORTS, RELEASE_NOTIFY_EVENT
enum KSPROPERTY_DRIVERMIDI : ULONG {
  KSPROPERTY_DRIVERMIDI_OUTPUT_PORT_COUNT = 0,     // GET: u32
  KSPROPERTY_DRIVERMIDI_INPUT_PORT_COUNT = 1,      // GET: u32, at most 32
  KSPROPERTY_DRIVERMIDI_NOTIFY_EVENT = 2,          // SET: 8 bytes, the event handle
  KSPROPERTY_DRIVERMIDI_RELEASE_NOTIFY_EVENT = 3,  // SET: u32 (ignored)
  KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT = 4,      // SET: u32 port
  KSPROPERTY_DRIVERMIDI_OPEN_INPUT_PORT = 5,       // SET: u32 port
  KSPROPERTY_DRIVERMIDI_CLOSE_OUTPUT_PORT = 6,     // SET: u32 port
  KSPROPERTY_DRIVERMIDI_CLOSE_INPUT_PORT = 7,      // SET: u32 port
  KSPROPERTY_DRIVERMIDI_CLOSE_ALL_PORTS = 8,       // SET: u32 (ignored)
  KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_MASK = 9,      // GET: u32, bit n: output port n open
  KSPROPERTY_DRIVERMIDI_OPEN_INPUT_MASK = 10,      // GET: u32
  KSPROPERTY_DRIVERMIDI_PENDING_INPUT_MASK = 11,   // GET: u32, bit n: open with an unread event
  KSPROPERTY_DRIVERMIDI_READ = 12,                 // GET: MIDI read request, MidiReadResult
  KSPROPERTY_DRIVERMIDI_WRITE = 13,                // SET: MidiWriteData
};
