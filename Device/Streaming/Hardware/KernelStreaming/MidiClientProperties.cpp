/*
 * Answers the MIDI property requests made on a client's handle. Each handler first has Session
 * find the handle's MidiClientSession, then picks the arguments out of the raw request bytes and
 * hands them to that session, which does the work. The property table ties every id to its handler
 * and to minimum sizes that kernel streaming checks beforehand; the handlers read at fixed offsets
 * without checking lengths, so an offset and its minimum must change together. Requests that
 * query, open or transfer ask for Needs::Started, while those that close or release ask for
 * Needs::Nothing.
 */
#include "MidiClientProperties.h"

#include <cstring>

#include "ControlRequest.h"
#include "MidiClientSession.h"

namespace {

// Copies four bytes instead of casting, so the field may lie at any alignment. The caller
// guarantees that offset + 4 bytes are present.
ULONG U32(const void* data, size_t offset = 0) {
  ULONG value;
  std::memcpy(&value, static_cast<const UCHAR*>(data) + offset, sizeof(value));
  return value;
}

// The session of the request's handle, when the item's needs are met.
NTSTATUS Session(PIRP irp, Needs needs, MidiClientSession** session) {
  ControlRequest r;
  if (NTSTATUS s = FindControlRequest(irp, needs, &r); !NT_SUCCESS(s)) return s;
  *session = &r.context->midi;
  return STATUS_SUCCESS;
}

// The getter is a template argument, so each instantiation has the plain handler signature that
// the table needs and no switch on the property id.
template <ULONG (MidiClientSession::*Get)()>
NTSTATUS GetValue(PIRP irp, PKSIDENTIFIER, PVOID data) {
  MidiClientSession* session = nullptr;
  if (NTSTATUS s = Session(irp, Needs::Started, &session); !NT_SUCCESS(s)) return s;
  const ULONG value = (session->*Get)();
  std::memcpy(data, &value, sizeof(value));
  // MinData is only a lower bound: a caller with a 16-byte buffer passes the check, yet is told
  // that 4 bytes were written.
  irp->IoStatus.Information = sizeof(value);
  return STATUS_SUCCESS;
}

NTSTATUS SetMidiNotifyEvent(PIRP irp, PKSIDENTIFIER, PVOID data) {
  MidiClientSession* session = nullptr;
  if (NTSTATUS s = Session(irp, Needs::Started, &session); !NT_SUCCESS(s)) return s;
  session->SetNotifyEvent(CallerPointer(irp, data, 0, 0));
  return STATUS_SUCCESS;
}

// The data is ignored, although the table still demands 4 bytes of it.
NTSTATUS ReleaseMidiNotifyEvent(PIRP irp, PKSIDENTIFIER, PVOID) {
  MidiClientSession* session = nullptr;
  if (NTSTATUS s = Session(irp, Needs::Nothing, &session); !NT_SUCCESS(s)) return s;
  session->ReleaseNotifyEvent();
  return STATUS_SUCCESS;
}

// The session's own status goes back unchanged, so the client learns why a port did not open.
template <NTSTATUS (MidiClientSession::*Open)(ULONG)>
NTSTATUS OpenPort(PIRP irp, PKSIDENTIFIER, PVOID data) {
  MidiClientSession* session = nullptr;
  if (NTSTATUS s = Session(irp, Needs::Started, &session); !NT_SUCCESS(s)) return s;
  return (session->*Open)(U32(data));
}

// The session's close methods return nothing, so this succeeds for any port number once the
// session is found.
template <void (MidiClientSession::*Close)(ULONG)>
NTSTATUS ClosePort(PIRP irp, PKSIDENTIFIER, PVOID data) {
  MidiClientSession* session = nullptr;
  if (NTSTATUS s = Session(irp, Needs::Nothing, &session); !NT_SUCCESS(s)) return s;
  (session->*Close)(U32(data));
  return STATUS_SUCCESS;
}

NTSTATUS CloseAllPorts(PIRP irp, PKSIDENTIFIER, PVOID) {
  MidiClientSession* session = nullptr;
  if (NTSTATUS s = Session(irp, Needs::Nothing, &session); !NT_SUCCESS(s)) return s;
  session->CloseAllPorts();
  return STATUS_SUCCESS;
}

// A get request uses its data buffer for the result, so port, buffer and length come from the
// request structure behind the property header; hence the larger MinProperty in the table.
NTSTATUS Read(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  MidiClientSession* session = nullptr;
  if (NTSTATUS s = Session(irp, Needs::Started, &session); !NT_SUCCESS(s)) return s;
  // Cleared before the call because the session receives the irp: done afterwards, it would
  // overwrite a count stored there.
  irp->IoStatus.Information = 0;
  return session->Read(irp, U32(request, offsetof(MidiReadRequest, port)),
                       CallerPointer(irp, request, offsetof(MidiReadRequest, buffer), offsetof(MidiReadRequest, buffer)),
                       U32(request, offsetof(MidiReadRequest, length)), static_cast<MidiReadResult*>(data));
}

// As a set request, this carries its arguments in the data, unlike Read. The session is not given
// the irp, so the status returned here is the final result of the request.
NTSTATUS Write(PIRP irp, PKSIDENTIFIER, PVOID data) {
  MidiClientSession* session = nullptr;
  if (NTSTATUS s = Session(irp, Needs::Started, &session); !NT_SUCCESS(s)) return s;
  return session->Write(U32(data, offsetof(MidiWriteData, port)),
                        CallerPointer(irp, data, offsetof(MidiWriteData, buffer), offsetof(MidiWriteData, buffer)),
                        U32(data, offsetof(MidiWriteData, length)));
}


}  // namespace

// WRITE is listed before READ.
const KSPROPERTY_ITEM kMidiPropertyItems[14] = {
    {.PropertyId = KSPROPERTY_DRIVERMIDI_OUTPUT_PORT_COUNT,
     .GetPropertyHandler = &GetValue<&MidiClientSession::GetOutputPortCount>, .MinProperty = kRequest, .MinData = 4},
    {.PropertyId = KSPROPERTY_DRIVERMIDI_INPUT_PORT_COUNT,
     .GetPropertyHandler = &GetValue<&MidiClientSession::GetInputPortCount>, .MinProperty = kRequest, .MinData = 4},
    {.PropertyId = KSPROPERTY_DRIVERMIDI_NOTIFY_EVENT, .MinProperty = kRequest, .MinData = 8,
     .SetPropertyHandler = &SetMidiNotifyEvent},
    {.PropertyId = KSPROPERTY_DRIVERMIDI_RELEASE_NOTIFY_EVENT, .MinProperty = kRequest, .MinData = 4,
     .SetPropertyHandler = &ReleaseMidiNotifyEvent},
    {.PropertyId = KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, .MinProperty = kRequest, .MinData = 4,
     .SetPropertyHandler = &OpenPort<&MidiClientSession::OpenOutputPort>},
    {.PropertyId = KSPROPERTY_DRIVERMIDI_OPEN_INPUT_PORT, .MinProperty = kRequest, .MinData = 4,
     .SetPropertyHandler = &OpenPort<&MidiClientSession::OpenInputPort>},
    {.PropertyId = KSPROPERTY_DRIVERMIDI_CLOSE_OUTPUT_PORT, .MinProperty = kRequest, .MinData = 4,
     .SetPropertyHandler = &ClosePort<&MidiClientSession::CloseOutputPort>},
    {.PropertyId = KSPROPERTY_DRIVERMIDI_CLOSE_INPUT_PORT, .MinProperty = kRequest, .MinData = 4,
     .SetPropertyHandler = &ClosePort<&MidiClientSession::CloseInputPort>},
    {.PropertyId = KSPROPERTY_DRIVERMIDI_CLOSE_ALL_PORTS, .MinProperty = kRequest, .MinData = 4,
     .SetPropertyHandler = &CloseAllPorts},
    {.PropertyId = KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_MASK,
     .GetPropertyHandler = &GetValue<&MidiClientSession::OpenOutputMask>, .MinProperty = kRequest, .MinData = 4},
    {.PropertyId = KSPROPERTY_DRIVERMIDI_OPEN_INPUT_MASK,
     .GetPropertyHandler = &GetValue<&MidiClientSession::OpenInputMask>, .MinProperty = kRequest, .MinData = 4},
    {.PropertyId = KSPROPERTY_DRIVERMIDI_PENDING_INPUT_MASK,
     .GetPropertyHandler = &GetValue<&MidiClientSession::PendingInputMask>, .MinProperty = kRequest, .MinData = 4},
    {.PropertyId = KSPROPERTY_DRIVERMIDI_WRITE, .MinProperty = kRequest, .MinData = sizeof(MidiWriteData),
     .SetPropertyHandler = &Write},
    {.PropertyId = KSPROPERTY_DRIVERMIDI_READ, .GetPropertyHandler = &Read, .MinProperty = sizeof(MidiReadRequest),
     .MinData = sizeof(MidiReadResult)},
};
