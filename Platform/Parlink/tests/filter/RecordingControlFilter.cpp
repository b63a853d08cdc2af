/*
 * Logs property requests and answers them through two generic handlers. DriverEntry passes on a
 * chain of descriptors: device, filter, automation table, property sets. Both sets share one item
 * array, so the GET handler tells them apart by the request's set. The handlers append to one
 * locked log and TakeRequests empties it, so a test can take once to drop earlier requests before
 * the step it observes.
 */
#include "RecordingControlFilter.h"

#include <array>
#include <cstring>
#include <mutex>

#include "DriverPropertySets.h"
#include "DriverRecords.h"
#include "KsMedia.h"
#include "ProductRegistry.h"

namespace RecordingControlFilter {
namespace {

std::mutex recordedLock;
std::vector<Request> recorded;  // recordedLock

// Other flag bits are masked off, so the stored verb compares equal to plain GET or SET.
void Record(const KSIDENTIFIER& request) {
  std::lock_guard hold(recordedLock);
  recorded.push_back({request.Set, request.Id, request.Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)});
}

// The u32 index after the KSPROPERTY of an indexed request; -1 without one.
LONG IndexOf(PIRP irp, PKSIDENTIFIER request) {
  // The length is checked first because the items demand only a bare KSPROPERTY: with 24 bytes for
  // that and 4 for the index, an input under 28 bytes has no index to read.
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength <
      sizeof(KSPROPERTY) + sizeof(ULONG)) {
    return -1;
  }
  ULONG index = 0;
  std::memcpy(&index, reinterpret_cast<PUCHAR>(request) + sizeof(KSPROPERTY), sizeof(index));
  return static_cast<LONG>(index);
}

NTSTATUS GetAnything(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  // Recording comes before the index checks, so refused requests are in the log too.
  Record(*request);
  const ULONG size = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  std::memset(data, 0, size);
  if (request->Set == KSPROPSETID_DriverDevice) {
    const LONG index = IndexOf(irp, request);
    switch (request->Id) {
      case KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_STATE:
        // The items set no minimum data size, so a buffer too short for the record stays all zeros
        // and the GET still succeeds.
        if (size >= sizeof(DriverSampleRateState)) static_cast<DriverSampleRateState*>(data)->rateCount = 1;
        break;
      case KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_AT:
        // Refuses a missing index (-1) as well as 1 and above, which ends a reader's walk after
        // the first entry.
        if (index != 0) return STATUS_INVALID_PARAMETER;
        if (size >= sizeof(DriverSampleRateAt)) static_cast<DriverSampleRateAt*>(data)->rate = 44100;
        break;
      case KSPROPERTY_DRIVERDEVICE_CLOCK_SOURCE_INFO:
        if (index != 0) return STATUS_INVALID_PARAMETER;
        break;
      default:
        break;
    }
  }
  irp->IoStatus.Information = size;
  return STATUS_SUCCESS;
}

NTSTATUS SetAnything(PIRP, PKSIDENTIFIER request, PVOID) {
  Record(*request);
  return STATUS_SUCCESS;
}

// Each item's position equals its id, from 0 to kItemsPerSet - 1, and has both handlers.
std::array<KSPROPERTY_ITEM, kItemsPerSet> EveryItem() {
  std::array<KSPROPERTY_ITEM, kItemsPerSet> items{};
  for (ULONG id = 0; id < kItemsPerSet; ++id) {
    items[id].PropertyId = id;
    items[id].GetPropertyHandler = &GetAnything;
    items[id].MinProperty = sizeof(KSPROPERTY);
    items[id].MinData = 0;
    items[id].SetPropertyHandler = &SetAnything;
  }
  return items;
}

const std::array<KSPROPERTY_ITEM, kItemsPerSet> kEveryItem = EveryItem();
const KSPROPERTY_SET kRecordedSets[] = {
    {.Set = &KSPROPSETID_DriverDevice, .PropertiesCount = kItemsPerSet, .PropertyItem = kEveryItem.data()},
    {.Set = &KSPROPSETID_DriverAsio, .PropertiesCount = kItemsPerSet, .PropertyItem = kEveryItem.data()},
};
const KSAUTOMATION_TABLE kRecordingAutomation = {
    .PropertySetsCount = std::size(kRecordedSets),
    .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
    .PropertySets = kRecordedSets,
};
const GUID kRecordingCategories[] = {KSCATEGORY_TOPOLOGY};
const KSFILTER_DESCRIPTOR kRecordingFilter = {
    .AutomationTable = &kRecordingAutomation,
    .Version = KSFILTER_DESCRIPTOR_VERSION,
    .ReferenceGuid = &kSystemGuid,
    .CategoriesCount = std::size(kRecordingCategories),
    .Categories = kRecordingCategories,
};
const KSFILTER_DESCRIPTOR* const kRecordingFilters[] = {&kRecordingFilter};
const KSDEVICE_DESCRIPTOR kRecordingDevice = {.FilterDescriptorsCount = 1,
                                              .FilterDescriptors = kRecordingFilters,
                                              .Version = KSDEVICE_DESCRIPTOR_VERSION};

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  return KsInitializeDriver(driverObject, registryPath, &kRecordingDevice);
}

// Swapping under the lock means a request arriving meanwhile lands either in this result or in the
// next one, not in both.
std::vector<Request> TakeRequests() {
  std::lock_guard hold(recordedLock);
  std::vector<Request> taken;
  taken.swap(recorded);
  return taken;
}

}  // namespace RecordingControlFilter
