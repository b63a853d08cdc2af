/*
 * Turns typed calls on a device into property requests. Each wrapper passes its item and value
 * through SendWord, SetWord, SendBlock or SetBufferList, which end in KsSendProperty; that looks
 * the item up in kKsItems, checks the size, builds the request and hands it to IoControl. The
 * pointer width in the target decides the layout of values that carry pointers or handles. A
 * target without a handle makes a wrapper return false with nothing sent. GetSystemTimeStamp
 * stands apart and only reads the system timer.
 */
#include "KsAccess.h"

#include <cstring>

#include "AsioIds.h"
#include "TimeApi.h"

namespace {

// The enum value is the table index, so the order of kKsItems must follow that of KsItem.
const KsItemInfo& InfoOf(KsItem item) { return kKsItems[static_cast<std::size_t>(item)]; }

// The null test comes first because the handle is dereferenced to make the call. The index matters
// only for items that the table marks as indexed.
bool SendBlock(KsTarget target, KsItem item, void* data, ULONG size, ULONG index = 0) {
  return target.handle != nullptr && KsSendProperty(*target.handle, target.width, item, data, size, index);
}

// A u32 value, sent for SET or filled by GET.
bool SendWord(KsTarget target, KsItem item, ULONG* word) { return SendBlock(target, item, word, sizeof(*word)); }

// The word is a copy, so anything written back into it is not seen by the caller.
bool SetWord(KsTarget target, KsItem item, ULONG word) { return SendWord(target, item, &word); }

// The array has room for the largest list, but only the length for the target's width is sent, as
// KsSendProperty demands an exact size. If the list cannot be built, nothing is sent.
bool SetBufferList(KsTarget target, KsItem item, const KsBufferHalves& halves, ULONG halfBytes) {
  std::array<BYTE, kKsBufferListMaxSize> list;
  return BuildKsBufferList(target.width, halves, halfBytes, list) &&
         SendBlock(target, item, list.data(), KsBufferListSize(target.width));
}

bool GetAsioChannelInfo(KsTarget target, bool input, ULONG deviceChannel, char name[32], LONG* group) {
  // Done before the handle test, so that the caller has an empty string even when no request is
  // made.
  name[0] = '\0';
  return target.handle != nullptr && KsGetChannelInfo(*target.handle, target.width, input, deviceChannel, name, group);
}

}  // namespace

// A size of 0 in the table marks an item whose data is a buffer list, the length of which depends
// on the pointer width.
ULONG KsDataSize(KsItem item, KsPointerWidth width) {
  const ULONG size = InfoOf(item).dataSize;
  return size != 0 ? size : KsBufferListSize(width);
}

bool KsSendProperty(KsDeviceHandle& handle, KsPointerWidth width, KsItem item, void* data, ULONG dataSize,
                    ULONG index) {
  const KsItemInfo& info = InfoOf(item);
  // A size that differs from the table's, larger or smaller, is refused before any request is
  // built.
  if (dataSize != KsDataSize(item, width)) {
    return false;
  }
  const KsPropertyRequest request = info.indexed
                                        ? BuildKsIndexedPropertyRequest(*info.set, info.id, info.flags, index)
                                        : BuildKsPropertyRequest(*info.set, info.id, info.flags);
  ULONG returned = 0;
  return handle.IoControl(request.bytes.data(), request.size, data, dataSize, &returned);
}

bool KsGetChannelInfo(KsDeviceHandle& handle, KsPointerWidth width, bool input, ULONG deviceChannel, char name[32],
                      LONG* group) {
  // Clearing all 32 bytes while the loop below fills at most 31 keeps the name terminated,
  // whatever the device returns. On failure the name stays empty and *group is left as it was.
  std::memset(name, 0, 32);
  AsioChannelInfo info{};
  if (!KsSendProperty(handle, width, input ? KsItem::AsioInputChannelInfo : KsItem::AsioOutputChannelInfo, &info,
                      sizeof(info), deviceChannel)) {
    return false;
  }
  // The low byte of each character, without a code-page conversion.
  for (std::size_t i = 0; i < 31 && info.name[i] != 0; ++i) {
    // For example, 0x0141 becomes 0x41, the letter A.
    name[i] = static_cast<char>(info.name[i] & 0xFF);
  }
  *group = static_cast<LONG>(info.group);
  return true;
}

bool KsGetDeviceDescription(KsTarget target, DriverDeviceDescription& description) {
  return SendBlock(target, KsItem::DeviceDescription, &description, sizeof(description));
}

// The caller's array must hold all nine words, since the request is given its address directly.
bool KsGetDeviceVersion(KsTarget target, ULONG words[9]) {
  return SendBlock(target, KsItem::DeviceVersion, words, 9 * sizeof(ULONG));
}

bool KsGetDeviceSampleRate(KsTarget target, ULONG* hz) { return SendWord(target, KsItem::GetDeviceSampleRate, hz); }

bool KsSetDeviceSampleRate(KsTarget target, ULONG hz) { return SetWord(target, KsItem::SetDeviceSampleRate, hz); }

bool KsGetDeviceBufferSize(KsTarget target, ULONG* frames) {
  return SendWord(target, KsItem::GetDeviceBufferSize, frames);
}

bool KsSetDeviceBufferSize(KsTarget target, ULONG frames) {
  return SetWord(target, KsItem::SetDeviceBufferSize, frames);
}

bool KsSetDeviceNotifyEvent(KsTarget target, HANDLE event) {
  std::array<BYTE, 8> value;
  // The whole 8-byte array goes out in either width; the width only affects how the builder fills
  // it.
  return BuildKsNotifyEvent(target.width, event, value) &&
         SendBlock(target, KsItem::DeviceNotifyEvent, value.data(), value.size());
}

bool KsSetDeviceReleaseNotifyEvent(KsTarget target) { return SetWord(target, KsItem::DeviceReleaseNotifyEvent, 1); }

bool KsGetDeviceClockState(KsTarget target, ULONG* state) { return SendWord(target, KsItem::DeviceClockState, state); }

bool KsGetDeviceSampleRateState(KsTarget target, ULONG words[4]) {
  return SendBlock(target, KsItem::DeviceSampleRateState, words, 4 * sizeof(ULONG));
}

bool KsGetDeviceSampleRateAt(KsTarget target, ULONG index, ULONG words[3]) {
  // The index travels in the request, not in the three words, which are the data block alone.
  return SendBlock(target, KsItem::DeviceSampleRateAt, words, 3 * sizeof(ULONG), index);
}

bool KsGetAsioClockSources(KsTarget target, KsClockSourceList& list) {
  return SendBlock(target, KsItem::GetAsioClockSources, &list, sizeof(list));
}

bool KsSetAsioClockSources(KsTarget target, ULONG sourceIndex) {
  // The wanted source's index is the u32 at offset 4: the first record's index.
  KsClockSourceList list{};
  list.sources[0].index = static_cast<AsioLong>(sourceIndex);
  // The full list is sent although one field matters, because the size must match the item's; the
  // remaining fields are zero.
  return SendBlock(target, KsItem::SetAsioClockSources, &list, sizeof(list));
}

bool KsSetAsioInputBuffers(KsTarget target, const KsBufferHalves& halves, ULONG halfBytes) {
  return SetBufferList(target, KsItem::AsioInputBuffers, halves, halfBytes);
}

bool KsSetAsioOutputBuffers(KsTarget target, const KsBufferHalves& halves, ULONG halfBytes) {
  return SetBufferList(target, KsItem::AsioOutputBuffers, halves, halfBytes);
}

// Both handles go in one 16-byte value, half 0's first in the builder's arguments, so the two
// events are set by a single request.
bool KsSetAsioBufferEvents(KsTarget target, HANDLE half0, HANDLE half1) {
  std::array<BYTE, 16> value;
  return BuildKsBufferEvents(target.width, half0, half1, value) &&
         SendBlock(target, KsItem::AsioBufferEvents, value.data(), value.size());
}

// The release, start and stop requests have no argument of their own and send the word 1.
bool KsSetAsioReleaseEvents(KsTarget target) { return SetWord(target, KsItem::AsioReleaseEvents, 1); }

bool KsSetAsioReleaseInputBuffers(KsTarget target) { return SetWord(target, KsItem::AsioReleaseInputBuffers, 1); }

bool KsSetAsioReleaseOutputBuffers(KsTarget target) { return SetWord(target, KsItem::AsioReleaseOutputBuffers, 1); }

bool KsSetAsioHalfDone(KsTarget target, ULONG half) { return SetWord(target, KsItem::AsioHalfDone, half); }

bool KsSetAsioStart(KsTarget target) { return SetWord(target, KsItem::AsioStart, 1); }

bool KsSetAsioStop(KsTarget target) { return SetWord(target, KsItem::AsioStop, 1); }

bool KsGetAsioStatus(KsTarget target, ULONG* status) { return SendWord(target, KsItem::AsioStatus, status); }

bool KsGetAsioPosition(KsTarget target, ULONG64* frames, ULONG64* nanoseconds) {
  // Received into a local pair, so the caller's two values change only when the request succeeds.
  ULONG64 value[2] = {};
  if (!SendBlock(target, KsItem::AsioPosition, value, sizeof(value))) {
    return false;
  }
  *frames = value[0];
  *nanoseconds = value[1];
  return true;
}

bool KsGetAsioInputChannelInfo(KsTarget target, ULONG deviceChannel, char name[32], LONG* group) {
  return GetAsioChannelInfo(target, true, deviceChannel, name, group);
}

bool KsGetAsioOutputChannelInfo(KsTarget target, ULONG deviceChannel, char name[32], LONG* group) {
  return GetAsioChannelInfo(target, false, deviceChannel, name, group);
}

// No value comes back from the request: the caller learns only whether it succeeded.
bool KsSetAsioCanSampleRate(KsTarget target, ULONG hz) { return SetWord(target, KsItem::AsioCanSampleRate, hz); }

bool KsGetAsioLatencies(KsTarget target, ULONG* input, ULONG* output) {
  // As with the position, the outputs are left alone on failure.
  ULONG value[2] = {};
  if (!SendBlock(target, KsItem::AsioLatencies, value, sizeof(value))) {
    return false;
  }
  *input = value[0];
  *output = value[1];
  return true;
}

bool KsGetAsioBufferSizes(KsTarget target, ULONG sizes[4]) {
  return SendBlock(target, KsItem::AsioBufferSizes, sizes, 4 * sizeof(ULONG));
}

void GetSystemTimeStamp(ASIOTimeStamp* stamp) {
  // Milliseconds to nanoseconds. The largest 32-bit count gives about 4.29e15, below 2^53, so the
  // double holds each product exactly. The stamp starts again from 0 when timeGetTime wraps, after
  // about 49.7 days.
  const double nanoseconds = static_cast<double>(timeGetTime()) * 1000000.0;
  constexpr double kTwoTo32 = 4294967296.0;
  // The cast to ULONG drops the fraction, leaving the whole multiples of 2^32. At 5000 ms the time
  // is 5000000000 ns, the quotient about 1.16, so hi is 1 and lo is 5000000000 - 4294967296 =
  // 705032704.
  const double hi = static_cast<double>(static_cast<ULONG>(nanoseconds / kTwoTo32));
  stamp->hi = static_cast<ULONG>(hi);
  stamp->lo = static_cast<ULONG>(nanoseconds - hi * kTwoTo32);
}
