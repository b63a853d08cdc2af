#include "KsAccess.h"

#include <cstring>

#include "AsioComObject.h"
#include "AsioIds.h"
#include "TimeApi.h"

namespace {

const KsItemInfo& InfoOf(KsItem item) { return kKsItems[static_cast<std::size_t>(item)]; }

// A u32 value, sent for SET or filled by GET.
bool SendWord(AsioComObject* driver, ULONG device, KsItem item, ULONG* word) {
  KsDeviceHandle* handle = driver->DeviceHandle(device);
  return handle != nullptr && KsSendProperty(*handle, driver->PointerWidth(), item, word, sizeof(*word));
}

bool SetWord(AsioComObject* driver, ULONG device, KsItem item, ULONG word) {
  return SendWord(driver, device, item, &word);
}

bool SendBlock(AsioComObject* driver, ULONG device, KsItem item, void* data, ULONG size, ULONG index = 0) {
  KsDeviceHandle* handle = driver->DeviceHandle(device);
  return handle != nullptr && KsSendProperty(*handle, driver->PointerWidth(), item, data, size, index);
}

bool SetBufferList(AsioComObject* driver, ULONG device, KsItem item, const KsBufferHalves& halves,
                   ULONG halfBytes) {
  std::array<BYTE, kKsBufferListMaxSize> list;
  const KsPointerWidth width = driver->PointerWidth();
  return BuildKsBufferList(width, halves, halfBytes, list) &&
         SendBlock(driver, device, item, list.data(), KsBufferListSize(width));
}

bool GetAsioChannelInfo(AsioComObject* driver, bool input, LONG asioChannel, char name[32], LONG* group) {
  name[0] = '\0';
  ULONG deviceChannel = 0;
  KsDeviceHandle* handle = driver->ChannelHandle(input, asioChannel, &deviceChannel);
  return handle != nullptr && KsGetChannelInfo(*handle, driver->PointerWidth(), input, deviceChannel, name, group);
}

}  // namespace

ULONG KsDataSize(KsItem item, KsPointerWidth width) {
  const ULONG size = InfoOf(item).dataSize;
  return size != 0 ? size : KsBufferListSize(width);
}

bool KsSendProperty(KsDeviceHandle& handle, KsPointerWidth width, KsItem item, void* data, ULONG dataSize,
                    ULONG index) {
  const KsItemInfo& info = InfoOf(item);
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
  std::memset(name, 0, 32);
  AsioChannelInfo info{};
  if (!KsSendProperty(handle, width, input ? KsItem::AsioInputChannelInfo : KsItem::AsioOutputChannelInfo, &info,
                      sizeof(info), deviceChannel)) {
    return false;
  }
  // The low byte of each character, without a code-page conversion.
  for (std::size_t i = 0; i < 31 && info.name[i] != 0; ++i) {
    name[i] = static_cast<char>(info.name[i] & 0xFF);
  }
  *group = static_cast<LONG>(info.group);
  return true;
}

bool KsGetDeviceDescription(AsioComObject* driver, ULONG device) {
  DriverDeviceDescription* description = driver->DeviceDescription(device);
  return description != nullptr &&
         SendBlock(driver, device, KsItem::DeviceDescription, description, sizeof(*description));
}

bool KsGetDeviceVersion(AsioComObject* driver, ULONG device, ULONG words[9]) {
  return SendBlock(driver, device, KsItem::DeviceVersion, words, 9 * sizeof(ULONG));
}

bool KsGetDeviceSampleRate(AsioComObject* driver, ULONG device, ULONG* hz) {
  return SendWord(driver, device, KsItem::GetDeviceSampleRate, hz);
}

bool KsSetDeviceSampleRate(AsioComObject* driver, ULONG device, ULONG hz) {
  return SetWord(driver, device, KsItem::SetDeviceSampleRate, hz);
}

bool KsGetDeviceBufferSize(AsioComObject* driver, ULONG device, ULONG* frames) {
  return SendWord(driver, device, KsItem::GetDeviceBufferSize, frames);
}

bool KsSetDeviceBufferSize(AsioComObject* driver, ULONG device, ULONG frames) {
  return SetWord(driver, device, KsItem::SetDeviceBufferSize, frames);
}

bool KsSetDeviceNotifyEvent(AsioComObject* driver, ULONG device, HANDLE event) {
  std::array<BYTE, 8> value;
  return BuildKsNotifyEvent(driver->PointerWidth(), event, value) &&
         SendBlock(driver, device, KsItem::DeviceNotifyEvent, value.data(), value.size());
}

bool KsSetDeviceReleaseNotifyEvent(AsioComObject* driver, ULONG device) {
  return SetWord(driver, device, KsItem::DeviceReleaseNotifyEvent, 1);
}

bool KsGetDeviceClockState(AsioComObject* driver, ULONG device, ULONG* state) {
  return SendWord(driver, device, KsItem::DeviceClockState, state);
}

bool KsGetDeviceSampleRateState(AsioComObject* driver, ULONG device, ULONG words[4]) {
  return SendBlock(driver, device, KsItem::DeviceSampleRateState, words, 4 * sizeof(ULONG));
}

bool KsGetDeviceSampleRateAt(AsioComObject* driver, ULONG device, ULONG index, ULONG words[3]) {
  return SendBlock(driver, device, KsItem::DeviceSampleRateAt, words, 3 * sizeof(ULONG), index);
}

bool KsGetAsioClockSources(AsioComObject* driver, ULONG device) {
  KsClockSourceList& list = driver->ClockSourceList();
  return SendBlock(driver, device, KsItem::GetAsioClockSources, &list, sizeof(list));
}

bool KsSetAsioClockSources(AsioComObject* driver, ULONG device, ULONG sourceIndex) {
  // The wanted source's index is the u32 at offset 4: the first record's index.
  KsClockSourceList list{};
  list.sources[0].index = static_cast<AsioLong>(sourceIndex);
  return SendBlock(driver, device, KsItem::SetAsioClockSources, &list, sizeof(list));
}

bool KsSetAsioInputBuffers(AsioComObject* driver, ULONG device, const KsBufferHalves& halves, ULONG halfBytes) {
  return SetBufferList(driver, device, KsItem::AsioInputBuffers, halves, halfBytes);
}

bool KsSetAsioOutputBuffers(AsioComObject* driver, ULONG device, const KsBufferHalves& halves, ULONG halfBytes) {
  return SetBufferList(driver, device, KsItem::AsioOutputBuffers, halves, halfBytes);
}

bool KsSetAsioBufferEvents(AsioComObject* driver, ULONG device, HANDLE half0, HANDLE half1) {
  std::array<BYTE, 16> value;
  return BuildKsBufferEvents(driver->PointerWidth(), half0, half1, value) &&
         SendBlock(driver, device, KsItem::AsioBufferEvents, value.data(), value.size());
}

bool KsSetAsioReleaseEvents(AsioComObject* driver, ULONG device) {
  return SetWord(driver, device, KsItem::AsioReleaseEvents, 1);
}

bool KsSetAsioReleaseInputBuffers(AsioComObject* driver, ULONG device) {
  return SetWord(driver, device, KsItem::AsioReleaseInputBuffers, 1);
}

bool KsSetAsioReleaseOutputBuffers(AsioComObject* driver, ULONG device) {
  return SetWord(driver, device, KsItem::AsioReleaseOutputBuffers, 1);
}

bool KsSetAsioHalfDone(AsioComObject* driver, ULONG device, ULONG half) {
  return SetWord(driver, device, KsItem::AsioHalfDone, half);
}

bool KsSetAsioStart(AsioComObject* driver, ULONG device) { return SetWord(driver, device, KsItem::AsioStart, 1); }

bool KsSetAsioStop(AsioComObject* driver, ULONG device) { return SetWord(driver, device, KsItem::AsioStop, 1); }

bool KsGetAsioStatus(AsioComObject* driver, ULONG device, ULONG* status) {
  return SendWord(driver, device, KsItem::AsioStatus, status);
}

bool KsGetAsioPosition(AsioComObject* driver, ULONG device, ULONG64* frames, ULONG64* nanoseconds) {
  ULONG64 value[2] = {};
  if (!SendBlock(driver, device, KsItem::AsioPosition, value, sizeof(value))) {
    return false;
  }
  *frames = value[0];
  *nanoseconds = value[1];
  return true;
}

bool KsGetAsioInputChannelInfo(AsioComObject* driver, LONG asioChannel, char name[32], LONG* group) {
  return GetAsioChannelInfo(driver, true, asioChannel, name, group);
}

bool KsGetAsioOutputChannelInfo(AsioComObject* driver, LONG asioChannel, char name[32], LONG* group) {
  return GetAsioChannelInfo(driver, false, asioChannel, name, group);
}

bool KsSetAsioCanSampleRate(AsioComObject* driver, ULONG device, ULONG hz) {
  return SetWord(driver, device, KsItem::AsioCanSampleRate, hz);
}

bool KsGetAsioLatencies(AsioComObject* driver, ULONG device, ULONG* input, ULONG* output) {
  ULONG value[2] = {};
  if (!SendBlock(driver, device, KsItem::AsioLatencies, value, sizeof(value))) {
    return false;
  }
  *input = value[0];
  *output = value[1];
  return true;
}

bool KsGetAsioBufferSizes(AsioComObject* driver, ULONG device, ULONG sizes[4]) {
  return SendBlock(driver, device, KsItem::AsioBufferSizes, sizes, 4 * sizeof(ULONG));
}

void GetSystemTimeStamp(ASIOTimeStamp* stamp) {
  const double nanoseconds = static_cast<double>(timeGetTime()) * 1000000.0;
  constexpr double kTwoTo32 = 4294967296.0;
  const double hi = static_cast<double>(static_cast<ULONG>(nanoseconds / kTwoTo32));
  stamp->hi = static_cast<ULONG>(hi);
  stamp->lo = static_cast<ULONG>(nanoseconds - hi * kTwoTo32);
}
