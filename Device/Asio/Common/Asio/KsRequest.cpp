#include "KsRequest.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

void PutU32(BYTE* at, ULONG value) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<BYTE>(value >> (8 * i));
  }
}

void PutU64(BYTE* at, ULONG64 value) {
  for (int i = 0; i < 8; ++i) {
    at[i] = static_cast<BYTE>(value >> (8 * i));
  }
}

void PutGuid(BYTE* at, const GUID& guid) {
  PutU32(at, guid.Data1);
  at[4] = static_cast<BYTE>(guid.Data2);
  at[5] = static_cast<BYTE>(guid.Data2 >> 8);
  at[6] = static_cast<BYTE>(guid.Data3);
  at[7] = static_cast<BYTE>(guid.Data3 >> 8);
  std::memcpy(at + 8, guid.Data4, 8);
}

// A pointer-sized field of the caller's width: 8 or 4 bytes. A 32-bit
// caller's value must be a 32-bit one: below 2^32, or the sign extension of
// a negative one (such as a pseudo handle).
bool FitsWidth(KsPointerWidth width, ULONG64 value) {
  return width == KsPointerWidth::Bits64 || value <= 0xFFFFFFFFull || value >= 0xFFFFFFFF80000000ull;
}

void PutPointer(KsPointerWidth width, BYTE* at, ULONG64 value) {
  if (width == KsPointerWidth::Bits64) {
    PutU64(at, value);
  } else {
    PutU32(at, static_cast<ULONG>(value));
  }
}

ULONG PointerBytes(KsPointerWidth width) { return width == KsPointerWidth::Bits64 ? 8 : 4; }

// The buffer list is the control filter's buffer table of the caller's
// width (DriverRecords.h pins its layout): the pointer pairs from offset 0,
// one pointer field after the other in channel order, then the half size.
// The event values are its buffer-events records of either width.
ULONG BufferListHalfSizeAt(KsPointerWidth width) {
  return width == KsPointerWidth::Bits64 ? offsetof(AsioBufferTable64, halfBytes)
                                         : offsetof(AsioBufferTable32, halfBytes);
}

ULONG64 AddressOf(const void* pointer) { return reinterpret_cast<ULONG_PTR>(pointer); }

}  // namespace

KsPropertyRequest BuildKsPropertyRequest(const GUID& set, ULONG id, ULONG flags) {
  KsPropertyRequest request;
  PutGuid(&request.bytes[0], set);
  PutU32(&request.bytes[16], id);
  PutU32(&request.bytes[20], flags);
  request.size = 24;
  return request;
}

KsPropertyRequest BuildKsIndexedPropertyRequest(const GUID& set, ULONG id, ULONG flags, ULONG index) {
  KsPropertyRequest request = BuildKsPropertyRequest(set, id, flags);
  PutU32(&request.bytes[24], index);
  request.size = 32;
  return request;
}

bool BuildKsBufferList(KsPointerWidth width, const KsBufferHalves& halves, ULONG halfBytes, std::span<BYTE> out) {
  const ULONG size = KsBufferListSize(width);
  if (out.size() < size) {
    return false;
  }
  for (const auto& channel : halves) {
    for (const void* half : channel) {
      if (!FitsWidth(width, AddressOf(half))) {
        return false;
      }
    }
  }
  std::fill(out.begin(), out.end(), BYTE{0});
  const ULONG field = PointerBytes(width);
  BYTE* at = out.data();
  for (const auto& channel : halves) {
    for (const void* half : channel) {
      PutPointer(width, at, AddressOf(half));
      at += field;
    }
  }
  PutU32(out.data() + BufferListHalfSizeAt(width), halfBytes);
  return true;
}

bool BuildKsNotifyEvent(KsPointerWidth width, HANDLE event, std::array<BYTE, 8>& out) {
  if (!FitsWidth(width, AddressOf(event))) {
    return false;
  }
  out.fill(0);
  PutPointer(width, out.data(), AddressOf(event));
  return true;
}

bool BuildKsBufferEvents(KsPointerWidth width, HANDLE half0, HANDLE half1,
                         std::array<BYTE, sizeof(AsioBufferEvents64)>& out) {
  if (!FitsWidth(width, AddressOf(half0)) || !FitsWidth(width, AddressOf(half1))) {
    return false;
  }
  out.fill(0);
  const ULONG field = PointerBytes(width);
  PutPointer(width, out.data(), AddressOf(half0));
  PutPointer(width, out.data() + field, AddressOf(half1));
  return true;
}
