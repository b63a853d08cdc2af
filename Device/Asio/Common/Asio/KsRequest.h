// The bytes of the property requests that this driver sends to a device's
// control filter, for a caller of either pointer width.
//
// A request is IOCTL_KS_PROPERTY with a property header as its input buffer
// and the item's value as its output buffer, both for GET and for SET:
//
//   offset  width  header field
//        0     16  property set GUID (Data1, Data2, Data3 little-endian, Data4 as is)
//       16    u32  item id
//       20    u32  flags: 1 GET, 2 SET
//       24    u32  index, for indexed items only (the header is then 32 bytes, else 24)
//       28    u32  zero
//
// Values that hold pointers or handles are laid out by the caller's pointer
// width: a 64-bit process sends 64-bit fields, a 32-bit process 32-bit ones
// (the kernel sign-extends them). Everything here is plain serialisation,
// callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "DriverRecords.h"  // AsioBufferTable64, AsioBufferTable32
#include "KsTypes.h"        // IOCTL_KS_PROPERTY, KSPROPERTY_TYPE_GET and _SET
#include "WinTypes.h"

// The pointer width of the process the driver runs in.
enum class KsPointerWidth { Bits32 = 32, Bits64 = 64 };

// Channels per direction and device in the control filter's buffer lists:
// as many as one session maps.
constexpr ULONG kKsBufferListChannels = kAsioMaxChannels;

struct KsPropertyRequest {
  std::array<BYTE, 32> bytes{};
  ULONG size = 0;  // 24, or 32 with an index
};

KsPropertyRequest BuildKsPropertyRequest(const GUID& set, ULONG id, ULONG flags);
KsPropertyRequest BuildKsIndexedPropertyRequest(const GUID& set, ULONG id, ULONG flags, ULONG index);

// The two halves of each channel of one device and direction, in device
// channel order; null for a channel without host buffers.
using KsBufferHalves = std::array<std::array<const void*, 2>, kKsBufferListChannels>;

// Bytes of a buffer list: the control filter's buffer table of the caller's
// width (20 pointer pairs and the u32 size of one half; 328 or 164 bytes).
constexpr ULONG KsBufferListSize(KsPointerWidth width) {
  return width == KsPointerWidth::Bits64 ? sizeof(AsioBufferTable64) : sizeof(AsioBufferTable32);
}
constexpr ULONG kKsBufferListMaxSize = sizeof(AsioBufferTable64);
static_assert(KsBufferListSize(KsPointerWidth::Bits32) <= kKsBufferListMaxSize);

// Writes the list into out (at least KsBufferListSize bytes, the rest of
// which is zeroed). False, with nothing written, when out is too small or a
// 32-bit caller's pointer is not a 32-bit value.
bool BuildKsBufferList(KsPointerWidth width, const KsBufferHalves& halves, ULONG halfBytes, std::span<BYTE> out);

// The notify-event value (8 bytes: the handle, or a 32-bit handle in the
// first 4 bytes) and the buffer-events value (16 bytes: two 64-bit handles,
// or two 32-bit handles and 8 zero bytes). False, with nothing written, when
// a 32-bit caller's handle is not a 32-bit value.
bool BuildKsNotifyEvent(KsPointerWidth width, HANDLE event, std::array<BYTE, 8>& out);
bool BuildKsBufferEvents(KsPointerWidth width, HANDLE half0, HANDLE half1,
                         std::array<BYTE, sizeof(AsioBufferEvents64)>& out);
