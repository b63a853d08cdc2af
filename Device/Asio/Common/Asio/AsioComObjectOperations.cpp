// The driver object's IASIO operations, as the host calls them.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <string>
#include <thread>

#include "AsioComObject.h"
#include "AsioDriverKey.h"
#include "AsioIds.h"
#include "MemoryApi.h"
#include "Windows.h"

namespace {

constexpr char kNoHardwareMessage[] = "No hardware found or already in use!";
constexpr char kSeeControlPanel[] = "See Control Panel";

// Private `future` selectors.
constexpr AsioLong kSelectorLateReports = 0x44673031;      // 'Dg01'
constexpr AsioLong kSelectorRateDiagnostics = 0x44673032;  // 'Dg02'
constexpr AsioLong kSelectorDriverPosition = 0x44673033;   // 'Dg03'
constexpr AsioLong kSelectorMonitorGains = 0x47643031;     // 'Gd01'
constexpr AsioLong kSelectorMonitorRouting = 0x47643032;   // 'Gd02'
constexpr AsioLong kSelectorDescription = 0x50543031;      // 'PT01'
constexpr AsioLong kSelectorPT02 = 0x50543032;
constexpr AsioLong kSelectorPT03 = 0x50543033;
constexpr AsioLong kSelectorPT04 = 0x50543034;
constexpr AsioLong kSelectorSetHostMode = 0x50543035;      // 'PT05'
constexpr AsioLong kSelectorGetHostMode = 0x50543036;      // 'PT06'
constexpr AsioLong kSelectorPT07 = 0x50543037;
constexpr AsioLong kSelectorChannelName = 0x50543038;      // 'PT08'
constexpr AsioLong kSelectorMonitorActive = 0x50543039;    // 'PT09'

// Monitor gains when monitoring is off, in dB.
constexpr double kMonitorOffDb = -200.0;
// Unity of the host's 16-bit monitor gains and of ASIOInputMonitor's gain.
constexpr double kGainUnity16 = 8192.0;
constexpr double kGainUnity32 = 0x20000000;

// 'Dg02': the rates and the clock as the driver sees them.
struct RateDiagnostics {
  std::int32_t objectRate;
  std::int32_t deviceRate;
  std::int32_t clockSource;
  std::int32_t locked;
};

// 'Gd01': monitor gains of an input.
struct MonitorGainRecord {
  std::int32_t input;
  std::uint16_t secondGain;
  std::uint16_t firstGain;
};
static_assert(sizeof(MonitorGainRecord) == 8);

// 'PT01': the caller's block for parts of the master device's description.
struct DescriptionRequest {
  std::int32_t unused;
  void* block;
  std::uint32_t size;
  std::uint32_t value;  // written by the driver
};
struct DescriptionBlockLayout {
  std::uint32_t word12;
  std::uint32_t word16;
  const char* name;
  const ULONG* inputGroups;
  const ULONG* outputGroups;
  std::uint32_t word340;
};
static_assert(sizeof(DescriptionBlockLayout) == 40);

// 'PT08': the name of a channel into the caller's text.
struct ChannelNameRequest {
  std::int32_t channel;
  std::int32_t isInput;
  char* text;
  std::uint32_t size;
};

// The process-wide copy of the master device's description that 'PT01'
// hands pointers into.
DriverDeviceDescription g_description{};
std::mutex g_descriptionLock;

// A rate the devices are asked about: a positive whole number of Hz that a
// u32 holds; 0 for anything else (NaN, infinite, negative, too large).
ULONG RateHz(ASIOSampleRate rate) {
  if (!(rate >= 1.0 && rate < 4294967296.0)) {
    return 0;
  }
  return static_cast<ULONG>(rate);
}

// A registry text of the driver's key: false when it is missing, not text or
// longer than `maxBytes`; narrowed by its low bytes.
bool ReadDriverText(const char16_t* name, DWORD maxBytes, std::string& text) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPackageKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) {
    return false;
  }
  WCHAR value[260] = {};
  DWORD type = 0;
  DWORD size = std::min<DWORD>(maxBytes, sizeof(value) - sizeof(WCHAR));
  const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return false;
  }
  text.clear();
  for (DWORD i = 0; i < size / sizeof(WCHAR) && value[i] != 0; ++i) {
    text += static_cast<char>(value[i] & 0xFF);
  }
  return !text.empty();
}

// The driver name, read once it can be: DriverName and " ASIO", at most 31
// characters (a long DriverName is cut so that the suffix stays).
std::string DriverName() {
  static std::mutex lock;
  static std::string kept;
  std::lock_guard hold(lock);
  std::string name;
  if (kept.empty() && ReadDriverText(kDriverNameValue, 259, name)) {
    constexpr char kSuffix[] = " ASIO";
    name.resize(std::min(name.size(), 31 - std::strlen(kSuffix)));
    kept = name + kSuffix;
  }
  return kept;
}

// SoftwarePath \ ControlPanelApp, read once both are there.
std::u16string ControlPanelPath() {
  static std::mutex lock;
  static std::u16string kept;
  std::lock_guard hold(lock);
  std::string folder;
  std::string program;
  if (kept.empty() && ReadDriverText(kSoftwarePathValue, 260, folder) &&
      ReadDriverText(kControlPanelAppValue, 260, program)) {
    const std::string path = folder + "\\" + program;
    kept.assign(path.begin(), path.end());
  }
  return kept;
}

double Db(double gain) { return 20.0 * std::log10(gain); }

}  // namespace

bool AsioComObject::MasterOpen() { return m_devices[m_masterIndex].handle.IsOpen(); }

// Set-up and queries -------------------------------------------------------

ASIOBool AsioComObject::init(void* /*sysHandle*/) {
  {
    std::lock_guard hold(m_errorLock);
    CopyText(m_errorMessage, sizeof(m_errorMessage), kNoHardwareMessage);
  }
  if (m_discoveryResult == 0) {
    return ASIOFalse;
  }
  // A driver that has buffers or a stream keeps them: only a fresh one is set
  // up. From inside the host's switch there is a stream, and the lock may be
  // held by a stop that waits for that switch.
  if (!OnLiveSwitchThread()) {
    std::lock_guard hold(m_streamLock);
    if (m_bufferBlockCount == 0 && m_bufferSwitchThread == nullptr && !m_running) {
      m_timeInfoMode = false;
      m_bufferSize = m_largestBufferSize;
    }
  }
  m_initialised = true;
  return ASIOTrue;
}

void AsioComObject::getDriverName(char* name) {
  if (name != nullptr) {
    CopyText(name, 32, DriverName().c_str());
  }
}

AsioLong AsioComObject::getDriverVersion() {
  ULONG words[9] = {};
  return KsGetDeviceVersion(Target(m_masterIndex), words) ? static_cast<AsioLong>(words[3]) : 0;
}

void AsioComObject::getErrorMessage(char* string) {
  if (string != nullptr) {
    std::lock_guard hold(m_errorLock);
    CopyText(string, 128, m_errorMessage);
  }
}

ASIOError AsioComObject::getChannels(AsioLong* numInputChannels, AsioLong* numOutputChannels) {
  if (numInputChannels == nullptr || numOutputChannels == nullptr) {
    return ASE_InvalidParameter;
  }
  *numInputChannels = m_totalInputs;
  *numOutputChannels = m_totalOutputs;
  return ASE_OK;
}

ASIOError AsioComObject::getLatencies(AsioLong* inputLatency, AsioLong* outputLatency) {
  if (inputLatency == nullptr || outputLatency == nullptr) {
    return ASE_InvalidParameter;
  }
  if (!MasterOpen()) {
    return ASE_HWMalfunction;
  }
  ULONG input = 0;
  ULONG output = 0;
  if (KsGetAsioLatencies(Target(m_masterIndex), &input, &output)) {
    *inputLatency = static_cast<AsioLong>(input);
    *outputLatency = static_cast<AsioLong>(output);
  }
  return ASE_OK;
}

ASIOError AsioComObject::getBufferSize(AsioLong* minSize, AsioLong* maxSize, AsioLong* preferredSize,
                                       AsioLong* granularity) {
  if (minSize == nullptr || maxSize == nullptr || preferredSize == nullptr || granularity == nullptr) {
    return ASE_InvalidParameter;
  }
  if (!MasterOpen()) {
    return ASE_HWMalfunction;
  }
  ULONG sizes[4] = {};
  if (KsGetAsioBufferSizes(Target(m_masterIndex), sizes)) {
    *minSize = static_cast<AsioLong>(sizes[0]);
    *maxSize = static_cast<AsioLong>(sizes[1]);
    *preferredSize = static_cast<AsioLong>(sizes[2]);
    *granularity = static_cast<AsioLong>(sizes[3]);
  }
  return ASE_OK;
}

// Rates and clocks ---------------------------------------------------------

ASIOError AsioComObject::canSampleRate(ASIOSampleRate sampleRate) {
  const ULONG hz = RateHz(sampleRate);
  if (hz == 0) {
    return ASE_NoClock;
  }
  bool asked = false;
  for (ULONG k = 0; k < m_deviceCount; ++k) {
    if (m_devices[k].active == 0) {
      continue;
    }
    if (!KsSetAsioCanSampleRate(Target(k), hz)) {
      return ASE_NoClock;
    }
    asked = true;
  }
  return asked ? ASE_OK : ASE_NoClock;
}

ASIOError AsioComObject::getSampleRate(ASIOSampleRate* sampleRate) {
  if (sampleRate == nullptr) {
    return ASE_InvalidParameter;
  }
  if (!MasterOpen()) {
    return ASE_HWMalfunction;
  }
  ULONG hz = 0;
  if (!ReadDeviceRate(m_masterIndex, &hz)) {
    return ASE_NoClock;
  }
  *sampleRate = static_cast<ASIOSampleRate>(hz);
  return ASE_OK;
}

bool AsioComObject::ReadDeviceRate(ULONG device, ULONG* hz) {
  // A configuration change between the two reads makes their stamps differ;
  // a device whose stamps never agree gives no rate.
  constexpr int kTries = 100;
  for (int tries = 0; tries < kTries; ++tries) {
    ULONG state[4] = {};
    ULONG entry[3] = {};
    if (!KsGetDeviceSampleRateState(Target(device), state) || !KsGetDeviceSampleRateAt(Target(device), state[2], entry)) {
      return false;
    }
    if (state[0] == entry[0]) {
      *hz = entry[2];
      return true;
    }
  }
  return false;
}

ASIOError AsioComObject::setSampleRate(ASIOSampleRate sampleRate) {
  if (RateHz(sampleRate) == 0) {
    return ASE_InvalidParameter;
  }
  if (canSampleRate(sampleRate) != ASE_OK) {
    return ASE_NoClock;
  }
  if (!MasterOpen()) {
    return ASE_HWMalfunction;
  }
  const ULONG hz = RateHz(sampleRate);
  // Serialised with start and stop, so that the stream is not started again
  // under a stop; not from inside the host's switch, where the lock may be
  // held by a stop that waits for it (there the restart is checked below).
  std::unique_lock hold(m_streamLock, std::defer_lock);
  if (!OnLiveSwitchThread()) {
    hold.lock();
  }
  // The rate the devices and the driver already have changes nothing: no
  // stop, no notice (a host may set the rate again from the notice). Every
  // device is asked: one that came back may run at another rate.
  const ULONG master = m_masterIndex;
  ULONG masterHz = 0;
  const bool masterAtRate = ReadDeviceRate(master, &masterHz) && masterHz == hz;
  bool allAtRate = masterAtRate;
  for (ULONG k = 0; k < m_deviceCount && allAtRate; ++k) {
    ULONG deviceHz = 0;
    allAtRate = k == master || m_devices[k].active == 0 || (ReadDeviceRate(k, &deviceHz) && deviceHz == hz);
  }
  if (hz == RateHz(m_sampleRate) && allAtRate) {
    return ASE_OK;
  }
  const ULONG previous = RateHz(m_sampleRate);
  KsSetAsioStop(Target(m_masterIndex));
  ASIOError result = ASE_NoClock;
  ULONG refusedBy = m_deviceCount;
  for (ULONG k = 0; k < m_deviceCount; ++k) {
    if (m_devices[k].active == 0) {
      continue;
    }
    result = ASE_OK;
    if (!KsSetDeviceSampleRate(Target(k), hz)) {
      result = ASE_NoClock;
      refusedBy = k;
      break;
    }
  }
  if (result != ASE_OK && previous != 0) {
    // The devices set before the refusal go back, so that all run at one rate.
    for (ULONG k = 0; k < refusedBy; ++k) {
      if (m_devices[k].active != 0) {
        KsSetDeviceSampleRate(Target(k), previous);
      }
    }
  }
  if (m_running) {
    KsSetAsioStart(Target(m_masterIndex));
    if (!m_running) {
      KsSetAsioStop(Target(m_masterIndex));  // a stop came between: it holds
    }
  }
  if (result != ASE_OK) {
    return result;  // nothing changed: nothing to announce
  }
  if (hz == previous && masterAtRate) {
    return ASE_OK;  // only a device that came back was brought to the driver's rate
  }
  const auto rate = static_cast<ASIOSampleRate>(hz);
  m_sampleRate = rate;
  m_timeInfoRate = rate;
  m_timeFlagsToAnnounce |= kSampleRateChanged;
  if (hold.owns_lock()) {
    hold.unlock();  // the host may call the driver from the notice
  }
  // Read after the lock: another host thread may have disposed of the
  // callbacks meanwhile.
  if (const auto notice = HostCallback(&ASIOCallbacks::sampleRateDidChange); notice != nullptr) {
    HostCall call(*this, kInMessage);
    notice(rate);
    static_cast<void>(call.Survived());  // nothing of the driver is touched after it
  }
  return ASE_OK;
}

ASIOError AsioComObject::getClockSources(ASIOClockSource* clocks, AsioLong* numSources) {
  if (clocks == nullptr || numSources == nullptr) {
    return ASE_InvalidParameter;
  }
  const AsioLong capacity = *numSources;
  if (!KsGetAsioClockSources(Target(m_masterIndex), m_clockSources)) {
    if (capacity > 0) {
      clocks[0] = {.index = 0, .associatedChannel = -1, .associatedGroup = -1, .isCurrentSource = 1, .name = {}};
      CopyText(clocks[0].name, sizeof(clocks[0].name), kSeeControlPanel);
    }
    *numSources = 1;
    return ASE_OK;
  }
  const ULONG reported = m_clockSources.count;
  *numSources = static_cast<AsioLong>(std::min<ULONG>(reported, 0x7FFFFFFF));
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

ASIOError AsioComObject::setClockSource(AsioLong reference) {
  const ULONG listed = std::min<ULONG>(m_clockSources.count, std::size(m_clockSources.sources));
  if (reference < 0 || static_cast<ULONG>(reference) >= listed) {
    return ASE_NotPresent;
  }
  if (KsSetAsioClockSources(Target(m_masterIndex), static_cast<ULONG>(reference))) {
    m_timeFlagsToAnnounce |= kClockSourceChanged;
    m_currentClockSource = reference;
    return ASE_OK;
  }
  // The first source is always there to choose, even when the device keeps it.
  if (reference == 0) {
    m_timeFlagsToAnnounce |= kClockSourceChanged;
    return ASE_OK;
  }
  return ASE_NotPresent;
}

ASIOError AsioComObject::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
  if (sPos == nullptr || tStamp == nullptr) {
    return ASE_InvalidParameter;
  }
  auto cached = [&] {
    const ULONG64 position = m_cachedPosition;
    const ULONG64 stamp = m_cachedStamp;
    *sPos = {.hi = static_cast<std::uint32_t>(position >> 32), .lo = static_cast<std::uint32_t>(position)};
    *tStamp = {.hi = static_cast<std::uint32_t>(stamp >> 32), .lo = static_cast<std::uint32_t>(stamp)};
  };
  if (!m_driverPositionMode) {
    cached();
    return ASE_OK;
  }
  if (!MasterOpen()) {
    return ASE_HWMalfunction;
  }
  ULONG64 frames = 0;
  ULONG64 nanoseconds = 0;
  if (!KsGetAsioPosition(Target(m_masterIndex), &frames, &nanoseconds)) {
    cached();
    return ASE_OK;
  }
  *sPos = {.hi = static_cast<std::uint32_t>(frames >> 32), .lo = static_cast<std::uint32_t>(frames)};
  *tStamp = {.hi = static_cast<std::uint32_t>(nanoseconds >> 32), .lo = static_cast<std::uint32_t>(nanoseconds)};
  return ASE_OK;
}

ASIOError AsioComObject::getChannelInfo(ASIOChannelInfo* info) {
  if (info == nullptr) {
    return ASE_InvalidParameter;
  }
  const bool input = info->isInput != 0;
  const LONG total = input ? m_totalInputs : m_totalOutputs;
  if (info->channel < 0 || info->channel >= total) {
    return ASE_InvalidParameter;
  }
  info->type = ASIOSTInt32LSB;
  info->channelGroup = 0;
  info->isActive = ASIOFalse;
  {
    std::lock_guard layout(m_layoutLock);
    const auto& active = input ? m_activeInputs : m_activeOutputs;
    const ULONG count = input ? m_activeInputCount : m_activeOutputCount;
    if (std::find(active.begin(), active.begin() + count, info->channel) != active.begin() + count) {
      info->isActive = ASIOTrue;
    }
  }
  LONG group = 0;
  ULONG deviceChannel = 0;
  const KsTarget target = ChannelTarget(input, info->channel, &deviceChannel);
  if (input) {
    KsGetAsioInputChannelInfo(target, deviceChannel, info->name, &group);
  } else {
    KsGetAsioOutputChannelInfo(target, deviceChannel, info->name, &group);
  }
  info->channelGroup = group;
  return ASE_OK;
}

// Buffers and streaming ------------------------------------------------------

ASIOError AsioComObject::createBuffers(ASIOBufferInfo* bufferInfos, AsioLong numChannels, AsioLong bufferSize,
                                       ASIOCallbacks* callbacks) {
  if (bufferInfos == nullptr || numChannels <= 0 || bufferSize <= 0 || callbacks == nullptr ||
      callbacks->asioMessage == nullptr || callbacks->bufferSwitch == nullptr ||
      callbacks->sampleRateDidChange == nullptr) {
    return ASE_InvalidParameter;
  }
  if (OnBufferSwitchThread()) {
    return ASE_InvalidMode;
  }
  // After a removal no device would fill or play the buffers.
  if (!MasterOpen()) {
    return ASE_HWMalfunction;
  }
  // Every channel once, of its direction's channels: checked before anything
  // changes, so that a refused request leaves the buffers as they were.
  {
    std::array<bool, kAsioChannelMapSize> inputs{};
    std::array<bool, kAsioChannelMapSize> outputs{};
    for (AsioLong i = 0; i < numChannels; ++i) {
      const ASIOBufferInfo& info = bufferInfos[i];
      const bool input = info.isInput != 0;
      const LONG total = std::min<LONG>(input ? m_totalInputs : m_totalOutputs, kAsioChannelMapSize);
      if ((info.isInput != 0 && info.isInput != 1) || info.channelNum < 0 || info.channelNum >= total) {
        return ASE_InvalidParameter;
      }
      bool& taken = (input ? inputs : outputs)[static_cast<std::size_t>(info.channelNum)];
      if (taken) {
        return ASE_InvalidParameter;
      }
      taken = true;
    }
  }

  // Asked before the lock: the host may call the driver from its answer, and
  // may release it there.
  bool timeInfo = false;
  if (callbacks->bufferSwitchTimeInfo != nullptr) {
    HostCall call(*this, kInMessage);
    timeInfo = callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0;
    if (!call.Survived()) {
      return ASE_NotPresent;
    }
  }

  std::lock_guard hold(m_streamLock);
  // The stream of earlier buffers stops and the kernel lets go of them (it
  // keeps a direction's mapping until it is released); they are freed only
  // once the new size is taken, so that a refused size leaves them to the
  // host as they were.
  StopLocked();
  EndBufferSwitchThread(false, kBufferSwitchStopMs, true);
  ReleaseKernelBuffersLocked();
  if (!SetDeviceBufferSizesLocked(static_cast<ULONG>(bufferSize))) {
    // Refused by a device that was closed meanwhile (the reset watch closes
    // them without this lock) is the device's fault, not the size's.
    if (!MasterOpen()) {
      return ASE_HWMalfunction;
    }
    if (m_bufferBlockCount != 0 && SetDeviceBufferSizesLocked(m_bufferSize)) {
      MapBuffersLocked();
    }
    return ASE_InvalidParameter;
  }
  FreeBufferBlocksLocked();
  // The earlier callbacks go with the earlier buffers: the host may free them.
  ForgetCallbacks();
  m_callbacks = callbacks;
  m_bufferSize = static_cast<ULONG>(bufferSize);

  const std::size_t halfBytes = static_cast<std::size_t>(m_bufferSize) * sizeof(std::int32_t);
  bool outOfMemory = false;
  std::unique_lock layout(m_layoutLock);
  for (AsioLong i = 0; i < numChannels; ++i) {
    ASIOBufferInfo& info = bufferInfos[i];
    if (info.isInput != 0) {
      m_activeInputs[m_activeInputCount++] = info.channelNum;
    } else {
      m_activeOutputs[m_activeOutputCount++] = info.channelNum;
    }
    // The process's own pages, which it may hand the kernel; zero-filled.
    auto* block = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * halfBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (block == nullptr) {
      info.buffers[0] = info.buffers[1] = nullptr;
      outOfMemory = true;
      continue;
    }
    m_bufferBlocks[m_bufferBlockCount++] = {.memory = block, .input = info.isInput != 0, .channel = info.channelNum};
    info.buffers[0] = block;
    info.buffers[1] = block + halfBytes;
  }
  layout.unlock();
  if (outOfMemory) {
    DisposeBuffersLocked();
    return ASE_NoMemory;
  }

  AsioTimeInfo& time = m_asioTime.timeInfo;
  time.systemTime = {};
  time.samplePosition = {};
  m_asioTime.timeCode.timeCodeSamples = {};
  m_timeInfoMode = timeInfo;
  if (m_timeInfoMode) {
    time.speed = 1.0;
    time.sampleRate = m_sampleRate;
    time.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    m_asioTime.timeCode.speed = 1.0;
    m_asioTime.timeCode.flags = kTcValid | kTcRunning;
    m_timeInfoRate = m_sampleRate.load();
    m_timeFlagsToAnnounce = 0;
  }

  if (!MapBuffersLocked()) {
    // A device that did not take the buffers would never fill or play them.
    DisposeBuffersLocked();
    return ASE_HWMalfunction;
  }
  return ASE_OK;
}

bool AsioComObject::SetDeviceBufferSizesLocked(ULONG frames) {
  for (ULONG k = 0; k < m_deviceCount; ++k) {
    if (m_devices[k].active != 0 && !KsSetDeviceBufferSize(Target(k), frames)) {
      return false;
    }
  }
  for (ULONG k = 0; k < m_deviceCount; ++k) {
    ULONG taken = 0;
    if (m_devices[k].active != 0 && (!KsGetDeviceBufferSize(Target(k), &taken) || taken != frames)) {
      return false;
    }
  }
  return true;
}

bool AsioComObject::MapBuffersLocked() {
  const std::size_t halfBytes = static_cast<std::size_t>(m_bufferSize) * sizeof(std::int32_t);
  // The halves of every ASIO channel that has buffers, by channel number.
  std::array<std::array<const void*, 2>, kAsioChannelMapSize> inputHalves{};
  std::array<std::array<const void*, 2>, kAsioChannelMapSize> outputHalves{};
  for (ULONG i = 0; i < m_bufferBlockCount; ++i) {
    const BufferBlock& block = m_bufferBlocks[i];
    const auto* memory = static_cast<const BYTE*>(block.memory);
    (block.input ? inputHalves : outputHalves)[static_cast<std::size_t>(block.channel)] = {memory,
                                                                                           memory + halfBytes};
  }
  // Each device's lists by the channel maps, which say whose channel an ASIO
  // channel is.
  bool mapped = true;
  ULONG takenBy = 0;  // active devices handed the lists
  for (ULONG k = 0; k < m_deviceCount; ++k) {
    if (m_devices[k].active == 0) {
      continue;
    }
    ++takenBy;
    KsBufferHalves inputList{};
    KsBufferHalves outputList{};
    for (ULONG c = 0; c < kAsioChannelMapSize; ++c) {
      if (m_inputMap[c].mapped && m_inputMap[c].device == k) {
        inputList[m_inputMap[c].deviceChannel] = inputHalves[c];
      }
      if (m_outputMap[c].mapped && m_outputMap[c].device == k) {
        outputList[m_outputMap[c].deviceChannel] = outputHalves[c];
      }
    }
    mapped = KsSetAsioInputBuffers(Target(k), inputList, static_cast<ULONG>(halfBytes)) && mapped;
    mapped = KsSetAsioOutputBuffers(Target(k), outputList, static_cast<ULONG>(halfBytes)) && mapped;
  }
  return mapped && takenBy != 0;
}

ASIOError AsioComObject::disposeBuffers() {
  if (OnBufferSwitchThread()) {
    return ASE_InvalidMode;
  }
  std::lock_guard hold(m_streamLock);
  DisposeBuffersLocked();
  return ASE_OK;
}

void AsioComObject::DisposeBuffersLocked() {
  StopLocked();
  // The buffers are freed only once no switch of the host can use them.
  EndBufferSwitchThread(false, kBufferSwitchStopMs, true);
  ReleaseKernelBuffersLocked();
  FreeBufferBlocksLocked();
  // The callbacks go with the buffers: the host may free them together.
  ForgetCallbacks();
}

void AsioComObject::ForgetCallbacks() {
  m_callbacks = nullptr;
  // A thread that read the block before it was forgotten is done with it in
  // a few instructions (it calls nothing while it reads).
  while (m_callbackReaders.load() != 0) {
    std::this_thread::yield();
  }
}

void AsioComObject::ReleaseKernelBuffersLocked() {
  for (ULONG k = 0; k < m_deviceCount; ++k) {
    if (m_devices[k].active != 0) {
      KsSetAsioReleaseInputBuffers(Target(k));
      KsSetAsioReleaseOutputBuffers(Target(k));
    }
  }
}

void AsioComObject::FreeBufferBlocksLocked() {
  {
    std::lock_guard layout(m_layoutLock);
    m_activeInputCount = 0;
    m_activeOutputCount = 0;
  }
  // A thread let go inside the host's switch may still use them: they go
  // with the last such thread.
  const std::shared_ptr<HeldBuffers> held = std::move(m_heldBuffers);
  for (ULONG i = 0; i < m_bufferBlockCount; ++i) {
    if (held != nullptr && m_bufferBlocks[i].memory != nullptr) {
      held->blocks[held->count++] = m_bufferBlocks[i].memory;
    } else {
      VirtualFree(m_bufferBlocks[i].memory, 0, MEM_RELEASE);
    }
    m_bufferBlocks[i] = {};
  }
  m_bufferBlockCount = 0;
  if (m_relayoutPending) {
    Relayout();
  }
}

void AsioComObject::EndStreamForGood() {
  std::lock_guard hold(m_streamLock);
  if (m_switchThread != nullptr && ThisSwitchThread() == m_switchThread.get()) {
    // Released from inside a call to the host on the buffer-switch thread:
    // the thread touches nothing of the object once that call returns, and
    // ends; what it holds goes now, but for the buffers of a switch it is in.
    m_running = false;
    m_stopping = true;
    m_switchThread->where = kLetGo;
    KeepBuffersFor(*m_switchThread);
    m_switchThread.reset();
    CloseHandle(m_bufferSwitchThread);
    m_bufferSwitchThread = nullptr;
    m_bufferSwitchThreadId = 0;
  }
  DisposeBuffersLocked();
}

ASIOError AsioComObject::start() {
  if (m_running) {
    return ASE_InvalidMode;  // already running: the kernel keeps the first events
  }
  if (!MasterOpen()) {
    return ASE_HWMalfunction;
  }
  if (m_callbacks.load() == nullptr) {
    return ASE_NotPresent;
  }
  if (OnBufferSwitchThread()) {
    return ASE_InvalidMode;
  }
  std::lock_guard hold(m_streamLock);
  // Again under the lock: another host thread may have started, or disposed
  // of the buffers, meanwhile.
  if (m_running) {
    return ASE_InvalidMode;
  }
  if (m_callbacks.load() == nullptr) {
    return ASE_NotPresent;
  }
  m_cachedPosition = 0;
  m_lateReports = 0;
  // A thread of an earlier start that failed, or that stop left from the
  // host's callback or in a switch that did not return, ends first.
  if (!EndBufferSwitchThread(true, kBufferSwitchStopMs, false)) {
    return ASE_InvalidMode;  // the host's last switch has still not returned
  }
  m_running = false;
  m_stopping = false;
  m_halfEvents[0] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_halfEvents[1] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (m_halfEvents[0] == nullptr || m_halfEvents[1] == nullptr) {
    EndBufferSwitchThread(false, INFINITE, true);
    return ASE_HWMalfunction;
  }
  KsSetAsioBufferEvents(Target(m_masterIndex), m_halfEvents[0], m_halfEvents[1]);

  m_threadStarted = false;
  m_expectedHalf = 1;
  auto thread = std::make_shared<SwitchThread>();
  thread->driver = this;
  thread->life = m_life;
  auto* context = new (std::nothrow) std::shared_ptr<SwitchThread>(thread);
  DWORD threadId = 0;
  if (context != nullptr) {
    ComObjectBase::ThreadStarting();
    m_bufferSwitchThread = CreateThread(nullptr, 0, &AsioComObject::BufferSwitchThread, context, CREATE_SUSPENDED,
                                        &threadId);
  }
  if (m_bufferSwitchThread == nullptr) {
    if (context != nullptr) {
      ComObjectBase::ThreadEnded();
      delete context;
    }
    EndBufferSwitchThread(true, INFINITE, true);
    return ASE_HWMalfunction;
  }
  m_bufferSwitchThreadId = threadId;
  m_switchThread = std::move(thread);
  ResumeThread(m_bufferSwitchThread);
  m_threadStarted.wait(false);

  m_running = true;
  m_lastStatus = 0;
  if (!KsSetAsioStart(Target(m_masterIndex))) {
    m_running = false;
    return ASE_HWMalfunction;  // the thread and events stay until stop
  }
  return ASE_OK;
}

ASIOError AsioComObject::stop() {
  m_running = false;
  if (OnLiveSwitchThread()) {
    // From the host's own callback: the thread leaves its loop when the
    // callback returns; the next stop, start or disposeBuffers from another
    // thread collects it.
    const bool open = MasterOpen();
    if (open) {
      KsSetAsioStop(Target(m_masterIndex));
    }
    m_stopping = true;
    return open ? ASE_OK : ASE_HWMalfunction;
  }
  std::lock_guard hold(m_streamLock);
  return StopLocked();
}

ASIOError AsioComObject::StopLocked() {
  m_running = false;
  const bool open = MasterOpen();
  if (open) {
    KsSetAsioStop(Target(m_masterIndex));
  }
  m_stopping = true;
  // Also with the devices closed: the thread must not outlive the stream. A
  // switch that does not return within the time-out does not hold the host.
  EndBufferSwitchThread(open, kBufferSwitchStopMs, false);
  return open ? ASE_OK : ASE_HWMalfunction;
}

bool AsioComObject::EndBufferSwitchThread(bool master, DWORD waitMs, bool waitForSwitch) {
  if (m_halfEvents[0] != nullptr && m_halfEvents[1] != nullptr && master) {
    KsSetAsioReleaseEvents(Target(m_masterIndex));
  }
  if (m_bufferSwitchThread != nullptr) {
    m_stopping = true;
    SetEvent(m_halfEvents[0]);
    SetEvent(m_halfEvents[1]);
    for (;;) {
      const DWORD waited = WaitForSingleObject(m_bufferSwitchThread, waitMs);
      if (waited == WAIT_OBJECT_0 || waited == WAIT_FAILED) {
        break;
      }
      // Past the time-out, a thread inside another call to the host (a
      // message, also one sent from inside the host's switch; the host's
      // handler may wait for this very caller) is let go: it touches nothing
      // of the object once that call returns, and ends once it is out of the
      // host's calls.
      int where = kInMessage;
      if (m_switchThread->where.compare_exchange_strong(where, kLetGo)) {
        KeepBuffersFor(*m_switchThread);
        break;
      }
      if (where == kInSwitch && !waitForSwitch) {
        // Still in the host's switch past the time-out: it calls the host
        // no more once that returns, and is collected later with its events.
        return false;
      }
      // Between the host's calls the thread ends on its own at once; a switch
      // that uses the buffers is waited for.
    }
    CloseHandle(m_bufferSwitchThread);
    m_bufferSwitchThread = nullptr;
    m_bufferSwitchThreadId = 0;
    m_switchThread.reset();
  }
  for (HANDLE& event : m_halfEvents) {
    if (event != nullptr) {
      CloseHandle(event);
      event = nullptr;
    }
  }
  return true;
}

ASIOError AsioComObject::outputReady() {
  m_hostCallsOutputReady = true;
  // A switch of a thread the driver let go is no longer the stream's.
  if (const SwitchThread* thread = ThisSwitchThread(); thread != nullptr && thread->where == kLetGo) {
    return ASE_OK;
  }
  if (m_running && m_callbacks.load() != nullptr) {
    ReportHalf(m_lastHalf);  // the driver may be gone after it
  }
  return ASE_OK;
}

// Control panel and private selectors ------------------------------------------

ASIOError AsioComObject::controlPanel() {
  if (HWND panel = FindWindowA(kControlPanelWindowClassA, nullptr); panel != nullptr) {
    ShowWindow(panel, SW_SHOWNORMAL);
    SetForegroundWindow(panel);
    return ASE_OK;
  }
  const std::u16string path = ControlPanelPath();
  if (!path.empty()) {
    ShellExecuteW(nullptr, nullptr, path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }
  return ASE_OK;
}

ASIOError AsioComObject::future(AsioLong selector, void* opt) {
  switch (selector) {
    case kAsioEnableTimeCodeRead:
    case kAsioDisableTimeCodeRead:
    case kAsioCanInputMonitor:
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
    case kSelectorPT02:
      return ASE_SUCCESS;
    case kAsioSetInputMonitor:
      return InputMonitor(static_cast<const ASIOInputMonitor*>(opt));
    case kSelectorLateReports:
      if (opt == nullptr) {
        return ASE_InvalidParameter;
      }
      *static_cast<std::int32_t*>(opt) = static_cast<std::int32_t>(m_lateReports.exchange(0));
      return ASE_SUCCESS;
    case kSelectorRateDiagnostics:
      return Diagnostics(opt);
    case kSelectorDriverPosition:
      m_driverPositionMode = true;
      return ASE_SUCCESS;
    default:
      break;
  }
  // The selectors of the alternate host mode turn it on for good.
  switch (selector) {
    case kSelectorMonitorGains:
    case kSelectorMonitorRouting:
    case kSelectorDescription:
    case kSelectorPT03:
    case kSelectorPT04:
    case kSelectorSetHostMode:
    case kSelectorGetHostMode:
    case kSelectorPT07:
    case kSelectorChannelName:
    case kSelectorMonitorActive:
      m_alternateHostMode = true;
      break;
    default:
      return ASE_NotPresent;
  }
  switch (selector) {
    case kSelectorMonitorGains:
      return MonitorGains(opt);
    case kSelectorMonitorRouting:
      if (opt == nullptr) {
        return ASE_InvalidParameter;
      }
      SendParam241(*static_cast<const std::int32_t*>(opt) != 0, false);
      return ASE_SUCCESS;
    case kSelectorDescription:
      return DescriptionBlock(opt);
    case kSelectorSetHostMode:
      if (opt == nullptr) {
        return ASE_InvalidParameter;
      }
      m_hostModeWord = *static_cast<const std::int32_t*>(opt);
      return ASE_SUCCESS;
    case kSelectorGetHostMode:
      if (opt == nullptr) {
        return ASE_InvalidParameter;
      }
      *static_cast<std::int32_t*>(opt) = m_hostModeWord;
      return ASE_SUCCESS;
    case kSelectorChannelName:
      return ChannelName(opt);
    case kSelectorMonitorActive:
      if (opt == nullptr) {
        return ASE_InvalidParameter;
      }
      SendParam240(*static_cast<const std::int32_t*>(opt) != 0);
      return ASE_SUCCESS;
    default:
      return ASE_InvalidParameter;  // PT03, PT04, PT07
  }
}

ASIOError AsioComObject::InputMonitor(const ASIOInputMonitor* monitor) {
  if (monitor == nullptr) {
    return ASE_InvalidParameter;
  }
  SendParam240(true);
  SendParam241(true, true);
  // The input is a place in the list of inputs with buffers; -1 is all of
  // them. One that names no input with buffers (before createBuffers, say)
  // has no gains to send, and the request is still taken.
  const LONG input = monitor->input;
  std::array<LONG, kAsioChannelMapSize> inputs{};
  ULONG count = 0;
  {
    std::lock_guard layout(m_layoutLock);
    inputs = m_activeInputs;
    count = m_activeInputCount;
  }
  if (input < -1 || input >= static_cast<LONG>(count)) {
    return ASE_SUCCESS;
  }
  double first = kMonitorOffDb;
  double second = kMonitorOffDb;
  if (monitor->state == 1) {
    const double angle = monitor->pan / 2147483647.0 * std::numbers::pi / 2;
    const double gain = monitor->gain / kGainUnity32;
    first = Db(std::cos(angle) * gain);
    second = Db(std::sin(angle) * gain);
  }
  const ULONG from = input == -1 ? 0 : static_cast<ULONG>(input);
  const ULONG to = input == -1 ? count : from + 1;
  for (ULONG i = from; i < to; ++i) {
    SendMonitorGains(first, second, inputs[i]);
  }
  return ASE_SUCCESS;
}

ASIOError AsioComObject::MonitorGains(const void* parameter) {
  if (parameter == nullptr) {
    return ASE_InvalidParameter;
  }
  MonitorGainRecord record{};
  std::memcpy(&record, parameter, sizeof(record));
  LONG input = 0;
  {
    std::lock_guard layout(m_layoutLock);
    if (record.input < 0 || record.input >= static_cast<std::int32_t>(m_activeInputCount)) {
      return ASE_SUCCESS;  // no input with buffers there: nothing to send
    }
    input = m_activeInputs[static_cast<std::size_t>(record.input)];
  }
  SendMonitorGains(Db(record.firstGain / kGainUnity16), Db(record.secondGain / kGainUnity16), input);
  return ASE_SUCCESS;
}

ASIOError AsioComObject::Diagnostics(void* parameter) {
  if (parameter == nullptr) {
    return ASE_InvalidParameter;
  }
  const auto objectRate = static_cast<std::int32_t>(RateHz(m_sampleRate));
  ULONG deviceRate = 0;
  ULONG clockState = 0;
  const bool clockRead = KsGetDeviceClockState(Target(m_masterIndex), &clockState);
  const RateDiagnostics diagnostics = {
      .objectRate = objectRate,
      .deviceRate = KsGetDeviceSampleRate(Target(m_masterIndex), &deviceRate) ? static_cast<std::int32_t>(deviceRate)
                                                                              : objectRate,
      .clockSource = m_currentClockSource,
      .locked = clockRead && (clockState == 0 || clockState == 2) ? 0 : 1,
  };
  std::memcpy(parameter, &diagnostics, sizeof(diagnostics));
  return ASE_SUCCESS;
}

ASIOError AsioComObject::DescriptionBlock(void* parameter) {
  if (parameter == nullptr) {
    return ASE_InvalidParameter;
  }
  auto& request = *static_cast<DescriptionRequest*>(parameter);
  std::lock_guard hold(g_descriptionLock);
  if (!KsGetDeviceDescription(Target(m_masterIndex), *DeviceDescription(m_masterIndex))) {
    return ASE_NotPresent;
  }
  g_description = *DeviceDescription(m_masterIndex);
  request.value = g_description.one;
  if (request.block == nullptr) {
    return ASE_InvalidParameter;
  }
  if (request.size < sizeof(DescriptionBlockLayout)) {
    return ASE_NoMemory;
  }
  const DescriptionBlockLayout block = {
      .word12 = g_description.one,
      .word16 = g_description.productValueA,
      .name = g_description.productName,
      .inputGroups = g_description.inputGroupTypes,
      .outputGroups = g_description.outputGroupTypes,
      .word340 = g_description.productValueB,
  };
  std::memset(request.block, 0, request.size);
  std::memcpy(request.block, &block, sizeof(block));
  return ASE_SUCCESS;
}

ASIOError AsioComObject::ChannelName(void* parameter) {
  if (parameter == nullptr) {
    return ASE_InvalidParameter;
  }
  auto& request = *static_cast<ChannelNameRequest*>(parameter);
  ASIOChannelInfo info{};
  info.channel = request.channel;
  info.isInput = request.isInput != 0 ? ASIOTrue : ASIOFalse;
  if (getChannelInfo(&info) != ASE_OK) {
    return ASE_InvalidParameter;
  }
  const auto needed = static_cast<std::uint32_t>(strnlen(info.name, sizeof(info.name) - 1) + 1);
  if (request.size < needed) {
    if (request.text != nullptr && request.size == 0) {
      return ASE_InvalidParameter;
    }
    request.size = needed;
    return ASE_NoMemory;
  }
  if (request.text == nullptr) {
    return ASE_InvalidParameter;
  }
  std::memcpy(request.text, info.name, needed - 1);
  request.text[needed - 1] = '\0';
  return ASE_SUCCESS;
}
