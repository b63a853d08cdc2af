// A stand-in of the driver's control filter that records every property
// request it gets, for the tests that hold the service's driver-backed
// device to the parameter table:
//
//   one filter factory, category KSCATEGORY_TOPOLOGY, reference string the
//   driver's system GUID (the service's device follows such a filter);
//   KSPROPSETID_DriverDevice and KSPROPSETID_DriverAsio, every item id below
//   kItemsPerSet, GET and SET. A SET takes anything; a GET answers zeros,
//   except where zeros would end a reading: SAMPLE_RATE_STATE names one
//   rate, which SAMPLE_RATE_AT index 0 answers (44100 Hz); CLOCK_SOURCE_INFO
//   answers index 0 only. No events.
//
// Requests are recorded in arrival order from any thread.
#pragma once

#include <vector>

#include "Ks.h"

namespace RecordingControlFilter {

inline constexpr ULONG kItemsPerSet = 32;

struct Request {
  GUID set;
  ULONG id;
  ULONG verb;  // KSPROPERTY_TYPE_GET or KSPROPERTY_TYPE_SET
};

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// The requests since the last take, oldest first.
std::vector<Request> TakeRequests();

}  // namespace RecordingControlFilter
