#include "AsioComObject.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "AsioIds.h"
#include "WinUser.h"
#include "Windows.h"

namespace {

constexpr char kNoHardwareMessage[] = "No hardware found or already in use!";
constexpr char kRateRefusedText[] =
    "The ASIO sample rate is not supported by one of the interfaces!\nPlease check your sync settings in the Control "
    "Panel.";
constexpr char kMessageCaption[] = "Pellam ASIO driver";

// Tries of getSampleRate to read the rate list's current entry within one
// configuration before it gives up.
constexpr int kSampleRateReadTries = 100;

void CopyText(char* to, std::size_t room, const char* from) {
  const std::size_t length = std::min(std::strlen(from), room - 1);
  std::memcpy(to, from, length);
  to[length] = '\0';
}

}  // namespace

ComObjectBase* AsioComObject::CreateInstance(IUnknown* outer, HRESULT* /*result*/) {
  return new (std::nothrow) AsioComObject(outer);
}

AsioComObject::AsioComObject(IUnknown* outer) : ComObjectBase(outer) {
  m_discoveryResult = Discover();
  if (m_discoveryResult != 0 && CheckDriverVersion() == 0) {
    m_discoveryResult = 0;
    CloseDevices();
  }
}

AsioComObject::~AsioComObject() {
  if (m_discoveryResult != 0) {
    CloseDevices();
  }
}

HRESULT AsioComObject::QueryInterface(REFIID iid, void** out) {
  return GetControllingUnknown()->QueryInterface(iid, out);
}

ULONG AsioComObject::AddRef() { return GetControllingUnknown()->AddRef(); }

ULONG AsioComObject::Release() { return GetControllingUnknown()->Release(); }

HRESULT AsioComObject::NonDelegatingQueryInterface(REFIID iid, void** out) {
  if (iid == IID_IPellamAsio) {
    return GetInterface(static_cast<IASIO*>(this), out);
  }
  return ComObjectBase::NonDelegatingQueryInterface(iid, out);
}

// Discovery --------------------------------------------------------------

ULONG AsioComObject::FindDevices() {
  // The devices are listed by the device-control service's library, which
  // this machine does not offer yet.
  return 0;
}

ULONG AsioComObject::UsableChannels(ULONG reported) { return std::min(reported, kKsBufferListChannels); }

int AsioComObject::Discover() {
  for (AsioDeviceRecord& record : m_devices) {
    record.active = 0;
  }
  m_deviceCount = FindDevices();
  if (m_deviceCount == 0) {
    return 0;
  }

  ULONG usable = 0;
  for (ULONG i = 0; i < m_deviceCount; ++i) {
    AsioDeviceRecord& record = m_devices[i];
    record.active = 1;
    if (!record.handle.Open(record.devicePath)) {
      // Held by another process or gone: it becomes active when the service
      // reports it present again.
      record.active = 0;
      continue;
    }
    // A refused request leaves the description empty: a device without channels.
    record.description = {};
    KsGetDeviceDescription(this, i);
    if (record.description.inputChannels == 0 && record.description.outputChannels == 0) {
      record.handle.Release();
      record.active = 0;
      continue;
    }
    ++usable;
    m_masterIndex = m_devices[0].active != 0 ? 0 : i;
  }
  if (usable == 0) {
    return 0;
  }

  // Without a rate from the master there is no rate to set on the others.
  if (getSampleRate(&m_sampleRate) != ASE_OK) {
    return 0;
  }
  for (ULONG k = 0; k < m_deviceCount; ++k) {
    if (m_devices[k].active != 0 && !KsSetDeviceSampleRate(this, k, static_cast<ULONG>(m_sampleRate))) {
      m_devices[k].active = 0;
      MessageBoxA(nullptr, kRateRefusedText, kMessageCaption, MB_OK);
      return 0;
    }
  }

  m_largestBufferSize = 0;
  for (ULONG k = 0; k < m_deviceCount; ++k) {
    ULONG frames = 0;
    if (m_devices[k].active != 0 && KsGetDeviceBufferSize(this, k, &frames)) {
      m_largestBufferSize = std::max(m_largestBufferSize, frames);
    }
  }

  m_totalInputs = 0;
  m_totalOutputs = 0;
  for (ULONG k = 0; k < m_deviceCount; ++k) {
    if (m_devices[k].active != 0) {
      KsSetAsioReleaseEvents(this, k);
      m_totalInputs += static_cast<LONG>(UsableChannels(m_devices[k].description.inputChannels));
      m_totalOutputs += static_cast<LONG>(UsableChannels(m_devices[k].description.outputChannels));
    }
  }
  MapChannels();

  ASIOClockSource clocks[5];
  AsioLong count = static_cast<AsioLong>(std::size(clocks));
  getClockSources(clocks, &count);
  return 1;
}

void AsioComObject::MapChannels() {
  m_inputMap = {};
  m_outputMap = {};
  ULONG nextInput = 0;
  ULONG nextOutput = 0;
  for (ULONG l = 0; l < m_deviceCount; ++l) {
    const AsioDeviceRecord& record = m_devices[l];
    if (record.active == 0) {
      continue;
    }
    // At most 20 channels a device and four devices: the maps always have room.
    for (ULONG m = 0; m < UsableChannels(record.description.inputChannels); ++m) {
      m_inputMap[nextInput++] = {.mapped = true, .device = l, .deviceChannel = m};
    }
    for (ULONG m = 0; m < UsableChannels(record.description.outputChannels); ++m) {
      m_outputMap[nextOutput++] = {.mapped = true, .device = l, .deviceChannel = m};
    }
  }
}

void AsioComObject::ActivateDevice(ULONG index) {
  std::lock_guard hold(m_closeLock);
  if (m_closed || index >= m_deviceCount || m_devices[index].active != 0) {
    return;
  }
  AsioDeviceRecord& record = m_devices[index];
  if (!record.handle.Open(record.devicePath)) {
    return;
  }
  record.active = 1;
  record.description = {};
  KsGetDeviceDescription(this, index);
  // The channel maps stay as they are until the host creates the driver again.
  m_totalInputs += static_cast<LONG>(UsableChannels(record.description.inputChannels));
  m_totalOutputs += static_cast<LONG>(UsableChannels(record.description.outputChannels));
}

int AsioComObject::CheckDriverVersion() {
  for (ULONG k = 0; k < m_deviceCount; ++k) {
    if (m_devices[k].active != 0) {
      ULONG words[9] = {};
      return KsGetDeviceVersion(this, k, words) && words[0] != 0 ? 1 : 0;
    }
  }
  return 1;
}

void AsioComObject::CloseDevices() {
  std::lock_guard hold(m_closeLock);
  m_closed = true;
  for (AsioDeviceRecord& record : m_devices) {
    record.active = 0;
    record.handle.Release();
  }
  m_initialised = false;
}

// Kernel-access support ----------------------------------------------------

KsDeviceHandle* AsioComObject::DeviceHandle(ULONG device) {
  return device < kAsioMaxDevices ? &m_devices[device].handle : nullptr;
}

KsDeviceDescription* AsioComObject::DeviceDescription(ULONG device) {
  return device < kAsioMaxDevices ? &m_devices[device].description : nullptr;
}

KsDeviceHandle* AsioComObject::ChannelHandle(bool input, LONG asioChannel, ULONG* deviceChannel) {
  if (asioChannel < 0 || asioChannel >= static_cast<LONG>(kAsioChannelMapSize)) {
    return nullptr;
  }
  const AsioChannelMapEntry& entry = (input ? m_inputMap : m_outputMap)[static_cast<std::size_t>(asioChannel)];
  if (!entry.mapped) {
    return nullptr;
  }
  *deviceChannel = entry.deviceChannel;
  return &m_devices[entry.device].handle;
}

// IASIO --------------------------------------------------------------------

ASIOBool AsioComObject::init(void* /*sysHandle*/) {
  CopyText(m_errorMessage, sizeof(m_errorMessage), kNoHardwareMessage);
  if (m_discoveryResult == 0) {
    return ASIOFalse;
  }
  m_initialised = true;
  return ASIOTrue;
}

void AsioComObject::getErrorMessage(char* string) {
  if (string != nullptr) {
    CopyText(string, 128, m_errorMessage);
  }
}

ASIOError AsioComObject::getChannels(AsioLong* numInputChannels, AsioLong* numOutputChannels) {
  *numInputChannels = m_totalInputs;
  *numOutputChannels = m_totalOutputs;
  return ASE_OK;
}

ASIOError AsioComObject::getSampleRate(ASIOSampleRate* sampleRate) {
  if (!m_devices[m_masterIndex].handle.IsOpen()) {
    return ASE_HWMalfunction;
  }
  for (int tries = 0; tries < kSampleRateReadTries; ++tries) {
    ULONG state[4] = {};
    ULONG entry[3] = {};
    if (!KsGetDeviceSampleRateState(this, m_masterIndex, state) ||
        !KsGetDeviceSampleRateAt(this, m_masterIndex, state[2], entry)) {
      return ASE_NoClock;
    }
    // Both answers belong to one configuration only when their stamps agree.
    if (state[0] == entry[0]) {
      *sampleRate = static_cast<ASIOSampleRate>(entry[2]);
      return ASE_OK;
    }
  }
  return ASE_NoClock;
}

ASIOError AsioComObject::getClockSources(ASIOClockSource* clocks, AsioLong* numSources) {
  const AsioLong capacity = *numSources;
  if (!KsGetAsioClockSources(this, m_masterIndex)) {
    clocks[0] = {.index = 0, .associatedChannel = -1, .associatedGroup = -1, .isCurrentSource = 1, .name = {}};
    CopyText(clocks[0].name, sizeof(clocks[0].name), "See Control Panel");
    *numSources = 1;
    return ASE_OK;
  }
  const ULONG reported = m_clockSources.count;
  *numSources = static_cast<AsioLong>(reported);
  // The list has room for 12; a larger count copies no more than that.
  const ULONG copied = std::min({reported, static_cast<ULONG>(std::max<AsioLong>(capacity, 0)),
                                 static_cast<ULONG>(std::size(m_clockSources.sources))});
  for (ULONG i = 0; i < copied; ++i) {
    const ASIOClockSource& source = m_clockSources.sources[i];
    clocks[i] = source;
    clocks[i].name[sizeof(clocks[i].name) - 1] = '\0';
    if (source.isCurrentSource != 0) {
      m_currentClockSource = static_cast<LONG>(i);
    }
  }
  return ASE_OK;
}

// The operations below belong to streaming, which this build of the driver
// does not offer yet.

void AsioComObject::getDriverName(char* name) { name[0] = '\0'; }

AsioLong AsioComObject::getDriverVersion() { return 0; }

ASIOError AsioComObject::start() { return ASE_NotPresent; }

ASIOError AsioComObject::stop() { return ASE_NotPresent; }

ASIOError AsioComObject::getLatencies(AsioLong* /*inputLatency*/, AsioLong* /*outputLatency*/) {
  return ASE_NotPresent;
}

ASIOError AsioComObject::getBufferSize(AsioLong* /*minSize*/, AsioLong* /*maxSize*/, AsioLong* /*preferredSize*/,
                                       AsioLong* /*granularity*/) {
  return ASE_NotPresent;
}

ASIOError AsioComObject::canSampleRate(ASIOSampleRate /*sampleRate*/) { return ASE_NotPresent; }

ASIOError AsioComObject::setSampleRate(ASIOSampleRate /*sampleRate*/) { return ASE_NotPresent; }

ASIOError AsioComObject::setClockSource(AsioLong /*reference*/) { return ASE_NotPresent; }

ASIOError AsioComObject::getSamplePosition(ASIOSamples* /*sPos*/, ASIOTimeStamp* /*tStamp*/) {
  return ASE_NotPresent;
}

ASIOError AsioComObject::getChannelInfo(ASIOChannelInfo* /*info*/) { return ASE_NotPresent; }

ASIOError AsioComObject::createBuffers(ASIOBufferInfo* /*bufferInfos*/, AsioLong /*numChannels*/,
                                       AsioLong /*bufferSize*/, ASIOCallbacks* /*callbacks*/) {
  return ASE_NotPresent;
}

ASIOError AsioComObject::disposeBuffers() { return ASE_NotPresent; }

ASIOError AsioComObject::controlPanel() { return ASE_NotPresent; }

ASIOError AsioComObject::future(AsioLong /*selector*/, void* /*opt*/) { return ASE_NotPresent; }

ASIOError AsioComObject::outputReady() { return ASE_NotPresent; }
