// What every property handler of the control filter finds first: the filter
// of the request, its context, the adapter and the USB audio device, and
// whether the item's needs are met. PASSIVE_LEVEL, in the requesting thread.
#pragma once

#include <cstring>

#include "ControlFilter.h"
#include "KsAdapter.h"

struct ControlRequest {
  PKSFILTER filter = nullptr;
  ControlFilterContext* context = nullptr;
  KsAdapter* adapter = nullptr;
  UsbAudioDevice* device = nullptr;
};

// What an item needs: nothing, the adapter and its device, or also a started device.
enum class Needs { Nothing, Device, Started };

// STATUS_INVALID_PARAMETER_1 without a filter or context; STATUS_UNSUCCESSFUL
// when the item's needs are not met; success otherwise.
NTSTATUS FindControlRequest(PIRP irp, Needs needs, ControlRequest* r);

// The least request of an item (its MinProperty): a bare KSPROPERTY, or for
// an indexed item one followed by 8 bytes that start with the u32 index.
constexpr ULONG kRequest = sizeof(KSPROPERTY);
constexpr ULONG kIndexed = sizeof(KSPROPERTY) + 8;

// The bytes of data a handler answers with.
inline void SetInformation(PIRP irp, ULONG bytes) { irp->IoStatus.Information = bytes; }

// The u32 index of an indexed item (after the KSPROPERTY).
inline ULONG RequestIndex(PKSIDENTIFIER request) { return reinterpret_cast<const ULONG*>(request + 1)[0]; }
// Bytes of the request's data buffer.
inline ULONG RequestDataBytes(PIRP irp) {
  return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
}
// A handle or address the caller sent: 64-bit, or (from a 32-bit process)
// its low 32 bits at `offset32`, sign-extended.
inline ULONG64 CallerPointer(PIRP irp, const void* data, size_t offset64, size_t offset32) {
  const auto* bytes = static_cast<const UCHAR*>(data);
  if (IoIs32bitProcess(irp)) {
    LONG value;
    std::memcpy(&value, bytes + offset32, sizeof(value));
    return static_cast<ULONG64>(static_cast<LONG64>(value));
  }
  ULONG64 value;
  std::memcpy(&value, bytes + offset64, sizeof(value));
  return value;
}
