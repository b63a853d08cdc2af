// The control filter: the driver's private door for user-mode clients (the
// ASIO driver of this package). It streams nothing; its automation table
// carries the device property set KSPROPSETID_DriverDevice, the ASIO, USB
// request and MIDI client sets, and the three event sets of the driver
// (default enable and disable). It is the only
// filter of the device descriptor; clients open it by its device interface
// (category KSCATEGORY_TOPOLOGY, reference string the system GUID).
//
// Every property handler runs at PASSIVE_LEVEL in the requesting thread. It
// finds the filter and its context from the request
// (STATUS_INVALID_PARAMETER_1 when either is missing) and then checks what
// the item needs: "device" (the adapter and its USB audio device) or
// "started" (also a started device), else STATUS_UNSUCCESSFUL. Kernel
// streaming has checked the request and data sizes against the item's
// minimums; a handler reads and writes only that many bytes. Handles inside
// the data from a 32-bit process are its low 32 bits, sign-extended.
#pragma once

#include "AsioSession.h"
#include "MidiClientSession.h"
#include "Ks.h"
#include "WinTypes.h"

// One per open handle, from non-paged pool; freed with the filter's bag.
struct ControlFilterContext {
  PKSFILTER filter;
  ULONG64 notifyHandle;      // as given (sign-extended for a 32-bit caller); 0 none
  PRKEVENT notifyEvent;      // referenced; the adapter's control lock guards the three fields
  PFILE_OBJECT notifyOwner;
  AsioClientSession asio;    // built by Create once the context is the filter's
  MidiClientSession midi;    // likewise
  UCHAR sessionsBuilt;       // the sessions above were constructed (and must be destroyed)
};

// The filter's dispatch, which kernel streaming calls at PASSIVE_LEVEL:
// Create builds a handle's context with its two sessions and lists the
// filter with the adapter (it then gets the device's events); Close
// unlists it. The context ends with the filter's object bag.
class ControlFilter {
 public:
  static NTSTATUS Create(PKSFILTER filter, PIRP irp);
  static NTSTATUS Close(PKSFILTER filter, PIRP irp);
};

extern const KSFILTER_DESCRIPTOR kControlFilterDescriptor;
