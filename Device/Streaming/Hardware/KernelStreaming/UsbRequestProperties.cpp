/*
 * Carries a property get or set to the USB device: the item table picks the handler, which finds
 * the device, has the request checked and repacked as a record, then passes it on with the
 * caller's data block.
 */
#include "UsbRequestProperties.h"

#include <cstring>

#include "ControlRequest.h"

namespace {

// The record as the device takes it; STATUS_INVALID_BUFFER_SIZE for a
// length beyond the data block, which nothing may read or fill past.
NTSTATUS ReadRecord(PKSIDENTIFIER request, UsbClassRequestRecord* record) {
  DriverClassRequest r;
  std::memcpy(&r, request, sizeof(r));
  // A length of 128 passes, 129 does not.
  if (r.length > kClassRequestDataBytes) return STATUS_INVALID_BUFFER_SIZE;
  *record = {r.tag, r.request, 0, r.value, r.index, 0, r.length};
  return STATUS_SUCCESS;
}

NTSTATUS GetClassRequest(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  ControlRequest r;
  if (NTSTATUS s = FindControlRequest(irp, Needs::Device, &r); !NT_SUCCESS(s)) return s;
  UsbClassRequestRecord record;
  if (NTSTATUS s = ReadRecord(request, &record); !NT_SUCCESS(s)) return s;
  const NTSTATUS status = r.device->ClassRequestIn(&record, data);
  // Reports the whole block, not `record.length`: a successful request for 4 bytes still returns
  // 128.
  irp->IoStatus.Information = NT_SUCCESS(status) ? kClassRequestDataBytes : 0;
  return status;
}

NTSTATUS SetClassRequest(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  ControlRequest r;
  if (NTSTATUS s = FindControlRequest(irp, Needs::Device, &r); !NT_SUCCESS(s)) return s;
  UsbClassRequestRecord record;
  if (NTSTATUS s = ReadRecord(request, &record); !NT_SUCCESS(s)) return s;
  return r.device->ClassRequestOut(&record, data);
}

}  // namespace

// The minimum sizes, enforced before a handler runs, keep ReadRecord's copy inside the request; a
// SET of 4 bytes must still bring all 128.
const KSPROPERTY_ITEM kUsbRequestPropertyItems[1] = {
    {.PropertyId = KSPROPERTY_DRIVERUSBREQUEST_CLASS_REQUEST, .GetPropertyHandler = &GetClassRequest,
     .MinProperty = sizeof(DriverClassRequest), .MinData = kClassRequestDataBytes,
     .SetPropertyHandler = &SetClassRequest},
};
