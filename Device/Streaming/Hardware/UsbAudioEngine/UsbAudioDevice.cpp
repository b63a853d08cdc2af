#include "UsbAudioDevice.h"
#include "KernelLocks.h"

#include <algorithm>
#include <iterator>

#include "UsbIoctl.h"

namespace {

// Pool tag of the settings read buffer.
constexpr ULONG kSettingsTag = MAKEFOURCC('T', 'r', 'p', 't');
// Characters of the hardware id that start the settings name.
constexpr size_t kHardwareIdPrefix = 21;
// Router start-up delay after every start of streaming, ms.
constexpr ULONG kStartDelayMs = 15;

// The device table, by configuration index.
struct ProductNameRow {
  USHORT productId;
  const WCHAR* nameW;
  const char* nameA;
  ULONG valueA;
  ULONG valueB;
};
constexpr ProductNameRow kProductNames[] = {
    {.productId = 0x0C41, .nameW = u"Tessaro", .nameA = "Tessaro", .valueA = 0x200, .valueB = 0x60},
    {.productId = 0x0C42, .nameW = u"Tessaro Display Left", .nameA = "Tessaro Display Left", .valueA = 0, .valueB = 0},
    {.productId = 0x0C43, .nameW = u"Tessaro Display Right", .nameA = "Tessaro Display Right", .valueA = 0, .valueB = 0},
};
static_assert(std::size(kProductNames) == kStreamConfigurationCount);

NTSTATUS OnQueryIdDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PRKEVENT>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The first hardware id of the device below, or empty. PASSIVE_LEVEL.
std::u16string QueryFirstHardwareId(PDEVICE_OBJECT lower) {
  std::u16string id;
  if (lower == nullptr) {
    return id;
  }
  PIRP irp = IoAllocateIrp(static_cast<CCHAR>(lower->StackSize + 1), FALSE);
  if (irp == nullptr) {
    return id;
  }
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_ID;
  next->Parameters.QueryId.IdType = BusQueryHardwareIDs;
  IoSetCompletionRoutine(irp, OnQueryIdDone, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(lower, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  auto* ids = reinterpret_cast<const WCHAR*>(irp->IoStatus.Information);
  if (NT_SUCCESS(irp->IoStatus.Status) && ids != nullptr) {
    id = ids;  // the first string of the list
    ExFreePool(const_cast<WCHAR*>(ids));
  }
  IoFreeIrp(irp);
  return id;
}

}  // namespace

UsbAudioDevice::UsbAudioDevice(AdapterLink* link, const WCHAR* registryPath, ULONG midiOutputPorts)
    : link_(link), midiOutputPorts_(midiOutputPorts), clockTimer_(link, kClockCheckMs, &UsbAudioDevice::OnClockTimer, this) {
  if (registryPath != nullptr) {
    registryPath_ = std::u16string_view(registryPath).substr(0, kMaxRegistryPathLength);
  }
  KeInitializeSpinLock(&configLock_);
  engine_.SetAdapterLink(link);
  engine_.SetRouter(&routerLink_);
  // Without memory for it now, the first start tries again.
  engine_.CreateMidiRouter(midiOutputPorts_);
}

UsbAudioDevice::~UsbAudioDevice() { router_.Release(); }

// --- Settings ---

void UsbAudioDevice::BuildSettingsName() {
  std::u16string id = QueryFirstHardwareId(link_ != nullptr ? link_->nextDevice : nullptr);
  if (id.empty()) {
    settingsName_.clear();
    return;
  }
  std::u16string name = id.substr(0, kHardwareIdPrefix);
  USB_TOPOLOGY_ADDRESS address{};
  if (NT_SUCCESS(engine_.Transport().GetTopologyAddress(&address))) {
    const ULONG numbers[9] = {address.PciBusNumber,      address.PciDeviceNumber,   address.PciFunctionNumber,
                              address.RootHubPortNumber, address.HubPortNumber[0], address.HubPortNumber[1],
                              address.HubPortNumber[2],  address.HubPortNumber[3], address.HubPortNumber[4]};
    for (ULONG n : numbers) {
      name += u'.';
      std::string digits = std::to_string(static_cast<LONG>(n));
      name.append(digits.begin(), digits.end());
    }
  }
  settingsName_ = name.substr(0, kMaxSettingsNameLength);
}

NTSTATUS UsbAudioDevice::OpenSettingsKey(ACCESS_MASK access, bool create, HANDLE* key) const {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, registryPath_.c_str());
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  if (create) {
    return ZwCreateKey(key, access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
  }
  return ZwOpenKey(key, access, &attributes);
}

NTSTATUS UsbAudioDevice::LoadSettings() {
  if (settingsName_.empty()) {
    BuildSettingsName();
  }
  ULONG type = REG_NONE;
  const UCHAR* data = nullptr;
  ULONG length = 0;
  PKEY_VALUE_FULL_INFORMATION info = nullptr;
  HANDLE key = nullptr;
  if (!settingsName_.empty() && !registryPath_.empty() && NT_SUCCESS(OpenSettingsKey(KEY_READ, false, &key))) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, settingsName_.c_str());
    ULONG size = 0;
    const NTSTATUS probe = ZwQueryValueKey(key, &name, KeyValueFullInformation, nullptr, 0, &size);
    if ((probe == STATUS_BUFFER_TOO_SMALL || probe == STATUS_BUFFER_OVERFLOW) && size != 0) {
      info = static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, size, kSettingsTag));
      ULONG read = 0;
      // The data must lie inside what was read; a value that changed size
      // between the two queries is not used.
      if (info != nullptr &&
          NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValueFullInformation, info, size, &read)) && read == size &&
          info->DataOffset <= size && info->DataLength <= size - info->DataOffset) {
        type = info->Type;
        data = reinterpret_cast<const UCHAR*>(info) + info->DataOffset;
        length = info->DataLength;
      }
    }
    ZwClose(key);
  }
  // The engine takes only a DWORD within range; anything else is the default.
  engine_.LoadSettings(type, data, length);
  if (info != nullptr) {
    ExFreePoolWithTag(info, kSettingsTag);
  }
  return STATUS_SUCCESS;
}

void UsbAudioDevice::SaveSettings() {
  if (settingsName_.empty() || registryPath_.empty()) {
    return;
  }
  HANDLE key = nullptr;
  if (!NT_SUCCESS(OpenSettingsKey(KEY_SET_VALUE, true, &key))) {
    return;  // nowhere to keep it: the next start reads the default
  }
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, settingsName_.c_str());
  ULONG offset = static_cast<ULONG>(engine_.GetSafetyOffset());
  ZwSetValueKey(key, &name, 0, REG_DWORD, &offset, sizeof(offset));
  ZwClose(key);
}

// --- Start and stop ---

ULONG UsbAudioDevice::ProductIndex() {
  const USHORT product = engine_.GetProductId();
  for (ULONG i = static_cast<ULONG>(std::size(kProductNames)) - 1; i > 0; --i) {
    if (kProductNames[i].productId == product) {
      return i;
    }
  }
  return 0;
}

NTSTATUS UsbAudioDevice::StartBase() {
  const NTSTATUS status = engine_.Start();
  started_.store(NT_SUCCESS(status), std::memory_order_release);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  const StreamConfiguration config = router_.Configuration();
  if (config.inputChannels != 0 || config.outputChannels != 0) {
    ULONG key = 0;
    ULONG rateIndex = 0;
    router_.GetSampleRate(&key, &rateIndex);
    clockSource_ = -1;
    if (NT_SUCCESS(SetClockSource(0))) {
      engine_.SetSampleRate(key, rateIndex);
    } else {
      clockSource_ = 0;
      if (NT_SUCCESS(engine_.SetSampleRate(key, rateIndex))) {
        clockSource_ = -1;
        if (!NT_SUCCESS(SetClockSource(0))) {
          clockSource_ = 0;
        }
      }
    }
  }
  if (eventSink_ != nullptr) {
    eventSink_->OnDeviceStarted();
  }
  return status;
}

NTSTATUS UsbAudioDevice::Stop(DeviceStopReason reason) {
  if (engine_.IsStarted()) {
    engine_.Stop(reason == kStopSurpriseRemoval);
    SaveSettings();
  }
  clockTimer_.Stop();
  started_.store(false, std::memory_order_release);
  return STATUS_SUCCESS;
}

NTSTATUS ProductUsbDevice::Start() {
  // The configuration follows the product: a start that cannot tell which
  // product it drives (its descriptor reads all failed) does not start,
  // rather than configure a display as the controller.
  if (const NTSTATUS known = engine_.Transport().ReadIdentity(); !NT_SUCCESS(known)) {
    started_.store(false, std::memory_order_release);
    return known;
  }
  // The device context's MIDI port manager and filters need the MIDI router.
  if (const NTSTATUS created = engine_.CreateMidiRouter(midiOutputPorts_); !NT_SUCCESS(created)) {
    return created;
  }
  // Before the configuration: the rings leave room for the start-up delay.
  router_.SetStartDelay(kStartDelayMs);
  StreamConfiguration config;
  BuildStreamConfiguration(ProductIndex(), &config);
  MidiConfiguration midi;
  BuildMidiConfiguration(0, &midi);
  const HRESULT applied = ApplyStreamConfiguration(config);
  UNREFERENCED_PARAMETER(applied);  // a fallback without channels still starts the device
  // Refused only while the MIDI clock runs, that is when a stop kept it and
  // the router holds this very configuration already.
  const HRESULT midiApplied = ApplyMidiConfiguration(midi);
  UNREFERENCED_PARAMETER(midiApplied);
  return StartBase();
}

// --- Identity and figures ---

NTSTATUS UsbAudioDevice::GetChannelCounts(ULONG* outputs, ULONG* inputs) const {
  if (outputs != nullptr) *outputs = 4;
  if (inputs != nullptr) *inputs = 6;
  return STATUS_SUCCESS;
}

NTSTATUS UsbAudioDevice::GetMidiPortCounts(ULONG* outputPorts, ULONG* inputPorts) const {
  if (outputPorts != nullptr) *outputPorts = 1;
  if (inputPorts != nullptr) *inputPorts = 1;
  return STATUS_SUCCESS;
}

const WCHAR* UsbAudioDevice::GetProductNameW() { return kProductNames[ProductIndex()].nameW; }
const char* UsbAudioDevice::GetProductNameA() { return kProductNames[ProductIndex()].nameA; }
ULONG UsbAudioDevice::GetProductValueA() { return kProductNames[ProductIndex()].valueA; }
ULONG UsbAudioDevice::GetProductValueB() { return kProductNames[ProductIndex()].valueB; }

NTSTATUS UsbAudioDevice::GetLatencies(ULONG rate, ULONG bufferFrames, ULONG* inputLatency, ULONG* outputLatency) {
  const StreamConfiguration config = router_.Configuration();
  return ::GetLatencies(config, config, static_cast<ULONG>(engine_.GetSafetyOffset()), engine_.GetOutputTransfers(),
                        rate, bufferFrames, inputLatency, outputLatency) == S_OK
             ? STATUS_SUCCESS
             : STATUS_UNSUCCESSFUL;
}

// --- Clock ---

void UsbAudioDevice::GetClockSourceInfo(ULONG info[3]) const {
  info[0] = 0;
  info[1] = 1;
  info[2] = static_cast<ULONG>(clockSource_);
}

NTSTATUS UsbAudioDevice::GetClockSourceRecord(ULONG index, UCHAR record[16]) const {
  if (index != 0 || record == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  RtlZeroMemory(record, 16);
  return STATUS_SUCCESS;
}

void UsbAudioDevice::UpdateClockTimer() {
  if (clockSource_ != 0) {
    clockTimer_.Start(0);
  } else {
    clockTimer_.Stop();
  }
}

void UsbAudioDevice::OnClockTimer(PVOID context) {
  auto* device = static_cast<UsbAudioDevice*>(context);
  if (device->IsExternalClockSelected()) {
    device->UpdateClockState();
  }
}

ULONG UsbAudioDevice::UpdateClockState() {
  PAGED_CODE();
  if (clockSource_ == 0) {
    // The internal clock is always locked at the set rate.
    clockState_ = kClockLocked;
    return kClockLocked;
  }
  // One check at a time; a caller meanwhile gets the state the last one found.
  if (clockCheckBusy_.exchange(1) == 1) {
    return clockState_.load();
  }
  const ULONG routerRate = router_.GetSampleRate(nullptr, nullptr);
  const bool streaming = engine_.IsStreaming();
  bool valid = false;
  ULONG measured = 0;
  if (!NT_SUCCESS(engine_.GetClockStatus(static_cast<ULONG>(clockSource_), &valid, &measured))) {
    // The device does not answer for its clock: trust it, at the rate the
    // feedback shows while streaming.
    valid = true;
    measured = streaming ? engine_.Transport().MeasuredRate() : routerRate;
  }

  // The configuration's rate the clock runs at: the nearest one, or the
  // first for anything at or below it.
  const StreamConfiguration config = router_.Configuration();
  ULONG detectedIndex = 0;
  ULONG detected = 0;
  if (config.rateCount != 0 && config.rates != nullptr) {
    if (measured > config.rates[0]) {
      detectedIndex = ::GetRateIndex(config, measured, nullptr);
    }
    detected = config.rates[detectedIndex];
  }
  const ULONG state = !valid ? kClockNotValid : (detected == routerRate ? kClockLocked : kClockOtherRate);

  // A stream that stopped may have left the rate elsewhere: the next rate
  // found counts as new.
  if (wasStreaming_ && !streaming) {
    lastDetectedRate_ = 0;
  }
  wasStreaming_ = streaming;

  if (state == clockState_.load() && (!valid || detected == lastDetectedRate_)) {
    if (measured != lastMeasuredRate_ && eventSink_ != nullptr) {
      eventSink_->OnRateChanged();
    }
  } else {
    clockState_ = state;
    if (eventSink_ != nullptr) {
      ULONG info[3];
      GetClockSourceInfo(info);
      eventSink_->OnClockChanged(info, state, detected);
    }
    // Idle, the router follows a clock that moved to another of its rates.
    if (valid && detected != lastDetectedRate_ && !streaming && detected != routerRate) {
      ULONG key = config.key;
      router_.SetSampleRateIndex(&key, detectedIndex);
    }
  }
  lastDetectedRate_ = detected;
  lastMeasuredRate_ = measured;
  const ULONG result = clockState_.load();
  clockCheckBusy_.store(0);
  return result;
}

bool UsbAudioDevice::IsSampleRateSupported(ULONG rate) {
  if (engine_.IsStreaming() || IsExternalClockSelected()) {
    return rate == GetCurrentSampleRate();
  }
  const StreamConfiguration config = router_.Configuration();
  for (ULONG i = 0; i < config.rateCount && config.rates != nullptr; ++i) {
    if (config.rates[i] == rate) return true;
  }
  return false;
}

ULONG UsbAudioDevice::GetRateIndex(ULONG rate, ULONG* key) {
  const StreamConfiguration config = router_.Configuration();
  return ::GetRateIndex(config, rate, key);
}

ULONG UsbAudioDevice::GetBufferGranularity(ULONG rateIndex) {
  const StreamConfiguration config = router_.Configuration();
  return ::GetBufferGranularity(config, rateIndex);
}

LONG ProductUsbDevice::GetClockSources(ClockSourceList* list) const {
  if (list != nullptr) {
    RtlZeroMemory(list, sizeof(*list));
    list->count = 1;
    list->entries[0].index = 0;
    list->entries[0].isCurrent = clockSource_ == 0 ? 1 : 0;
    static constexpr char kInternal[] = "Internal";
    RtlCopyMemory(list->entries[0].name, kInternal, sizeof(kInternal));
  }
  return clockSource_;
}

NTSTATUS ProductUsbDevice::SetClockSource(LONG index) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (index == 0 && clockSource_ != 0) {
    clockSource_ = 0;
    status = STATUS_SUCCESS;
    if (eventSink_ != nullptr) {
      ULONG info[3];
      GetClockSourceInfo(info);
      eventSink_->OnClockChanged(info, clockState_.load(), GetCurrentSampleRate());
    }
  }
  UpdateClockTimer();
  return status;
}

// --- Requests of the control filter ---

NTSTATUS UsbAudioDevice::ClassRequestIn(const UsbClassRequestRecord* record, PVOID data, ULONG* transferred) {
  if (transferred != nullptr) *transferred = 0;
  if (record == nullptr || data == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (record->tag != kUsbClassRequestTag) {
    return STATUS_UNSUCCESSFUL;
  }
  const ClassRequest request{.request = record->request, .value = record->value, .index = record->index,
                             .length = record->length};
  return engine_.ClassRequestIn(request, data, transferred);
}

NTSTATUS UsbAudioDevice::ClassRequestOut(const UsbClassRequestRecord* record, PVOID data) {
  if (record == nullptr || data == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (record->tag != kUsbClassRequestTag) {
    return STATUS_UNSUCCESSFUL;
  }
  const ClassRequest request{.request = record->request, .value = record->value, .index = record->index,
                             .length = record->length};
  return engine_.ClassRequestOut(request, data);
}

NTSTATUS UsbAudioDevice::GetOptionBlock(UCHAR block[kOptionBlockBytes]) {
  if (block != nullptr) {
    RtlZeroMemory(block, kOptionBlockBytes);
  }
  return STATUS_SUCCESS;
}

namespace {

// Visits the rows of a gain request: `visit` (matrix row, request row) for
// each row inside the matrix and the request's 64 x 64 cells; false when
// any requested row was not.
template <typename Visit>
bool ForEachRequestedRow(ULONG firstRow, ULONG rows, ULONG firstColumn, ULONG columns, Visit visit) {
  constexpr ULONG kCells = DriverMatrixGains::kMaxCells;
  // Rows and columns arrive from user mode: the sums are formed in 64 bits,
  // and no row beyond the request's cells is visited however many are asked.
  bool all = rows <= kCells;
  const bool columnsFit = static_cast<ULONG64>(firstColumn) + columns <= kCells;
  for (ULONG i = 0; i < rows && i < kCells; ++i) {
    const ULONG64 row = static_cast<ULONG64>(firstRow) + i;
    if (row >= kCells || !columnsFit || !visit(static_cast<ULONG>(row))) {
      all = false;
    }
  }
  return all;
}

}  // namespace

NTSTATUS UsbAudioDevice::GetMatrixGains(DriverMatrixGains* request) {
  if (request == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const bool all = ForEachRequestedRow(request->firstRow, request->rows, request->firstColumn, request->columns,
                                       [&](ULONG row) {
                                         return SUCCEEDED(router_.GetRoutingGains(
                                             row, &request->gains[row][request->firstColumn], request->firstColumn,
                                             request->columns));
                                       });
  return all ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS UsbAudioDevice::SetMatrixGains(const DriverMatrixGains* request) {
  if (request == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const bool all = ForEachRequestedRow(request->firstRow, request->rows, request->firstColumn, request->columns,
                                       [&](ULONG row) {
                                         return SUCCEEDED(router_.SetRoutingGains(
                                             row, &request->gains[row][request->firstColumn], request->firstColumn,
                                             request->columns));
                                       });
  return all ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

ULONG UsbAudioDevice::ReadMetersA(ULONG* peaks, ULONG count) {
  return router_.ReadMeters(AudioStreamRouter::Meters::kA, peaks, std::min<ULONG>(count, 64));
}

ULONG UsbAudioDevice::ReadMetersB(ULONG* peaks, ULONG count) {
  return router_.ReadMeters(AudioStreamRouter::Meters::kB, peaks, std::min<ULONG>(count, 64));
}

NTSTATUS UsbAudioDevice::SetRouterOption(UCHAR value) {
  return router_.SetKeepStreaming(value) < 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// --- Configuration ---

HRESULT UsbAudioDevice::ApplyStreamConfiguration(const StreamConfiguration& record) {
  if (record.rateCount > 1) {
    return E_INVALIDARG;
  }
  if (static_cast<LONG>(record.key) == currentConfigKey_) {
    return 1;
  }
  // The router allocates its rings at PASSIVE_LEVEL, so configuration
  // changes are serialised by the plug-and-play and control paths that call
  // here one at a time; configLock_ only guards the keys.
  LONG heldKey;
  LONG heldPreviousKey;
  {
    QueuedLock lock(&configLock_);
    heldKey = currentConfigKey_;
    heldPreviousKey = previousConfigKey_;
    previousConfigKey_ = currentConfigKey_;
    currentConfigKey_ = static_cast<LONG>(record.key);
  }
  const ULONG heldInputBlocks = inputBlocks_;
  inputBlocks_ = std::min<ULONG>(record.inputFormatCount, ChannelRingBuffer::kMaxSlots);
  HRESULT result = router_.Configure(record);
  if (result == E_FAIL) {
    // Refused while the device streams, with nothing changed: the held
    // configuration stays the current one, so that this one is taken when
    // it is offered again.
    {
      QueuedLock lock(&configLock_);
      currentConfigKey_ = heldKey;
      previousConfigKey_ = heldPreviousKey;
    }
    inputBlocks_ = heldInputBlocks;
    return result;
  }
  if (result == AudioStreamRouter::kRingFailed) {
    StreamConfiguration empty = record;
    empty.key = record.key + 0x7FFFFFFF;
    empty.outputChannels = empty.outputDeviceChannels = empty.outputFormatCount = empty.outputNamedGroupCount = 0;
    empty.inputChannels = empty.inputDeviceChannels = empty.inputFormatCount = empty.inputNamedGroupCount = 0;
    {
      QueuedLock lock(&configLock_);
      currentConfigKey_ = static_cast<LONG>(empty.key);
    }
    inputBlocks_ = 0;
    router_.Configure(empty);
    return result;
  }
  if (SUCCEEDED(result) && eventSink_ != nullptr) {
    eventSink_->OnChannelLayoutChanged();
  }
  return result;
}

// --- MIDI ---

NTSTATUS UsbAudioDevice::BuildMidiConfiguration(ULONG key, MidiConfiguration* record) {
  RtlZeroMemory(record, sizeof(*record));
  record->key = key;
  record->deviceToHost.count = kMidiInputPorts;
  record->hostToDevice.count = kMidiOutputPorts;
  // Both ports carry the product's name (cut to the name field, terminated).
  const WCHAR* name = GetProductNameW();
  for (MidiPortGroup* group : {&record->deviceToHost, &record->hostToDevice}) {
    for (ULONG port = 0; port < group->count; ++port) {
      WCHAR* field = group->names[port];
      for (ULONG i = 0; i + 1 < kMidiPortNameChars && name[i] != 0; ++i) field[i] = name[i];
    }
  }
  return STATUS_SUCCESS;
}

HRESULT UsbAudioDevice::ApplyMidiConfiguration(const MidiConfiguration& record) {
  MidiRouter* router = engine_.GetMidiRouter();
  if (router == nullptr) {
    return E_FAIL;
  }
  // The router copies the record under its own lock and hands it on; the key
  // names the configuration that the router holds, so a refused record
  // leaves it alone.
  QueuedLock lock(&configLock_);
  const HRESULT result = router->SetConfiguration(record);
  if (SUCCEEDED(result)) {
    currentMidiConfigKey_ = static_cast<LONG>(record.key);
  }
  return result;
}

// --- The engine's calls to the router ---

PUCHAR UsbAudioDevice::RouterLink::FillOutputPacket(ULONG startFrame, ULONG frames, ULONG outputBlock, PUCHAR buffer,
                                        ULONG copyFlag, ULONG previousStartFrame, ULONG previousFrames) {
  BYTE* data = buffer;
  device_->router_.FillOutputPacket(startFrame, frames, outputBlock, &data, copyFlag != 0, previousStartFrame,
                           previousFrames);
  return data;
}

void UsbAudioDevice::RouterLink::RemovePendingOutput(ULONG, ULONG, ULONG outputBlock, PUCHAR buffer) {
  device_->router_.RemoveCopiedPacket(outputBlock, buffer);
}

LONG UsbAudioDevice::RouterLink::ProcessPeriod(const UCHAR* const* inputs, ULONG frames, ULONG statusFlags, ULONG outFrames,
                                   ULONG leadFrames) {
  // The router points loopback blocks into its output ring: it writes the
  // array, so it gets a copy of the engine's.
  const void* buffers[ChannelRingBuffer::kMaxSlots] = {};
  if (inputs != nullptr) {
    for (ULONG i = 0; i < device_->inputBlocks_; ++i) buffers[i] = inputs[i];
  }
  return device_->router_.ProcessPeriod(buffers, frames, statusFlags, outFrames, leadFrames);
}

void UsbAudioDevice::RouterLink::Reset(bool keepState) {
  if (!keepState) {
    device_->router_.ResetPositions(false);
  }
}

void UsbAudioDevice::RouterLink::ResetPositions(bool markClientsForRestart) {
  device_->router_.PrepareStart(markClientsForRestart);
  device_->router_.ResetPositions(false);
}

ULONG UsbAudioDevice::RouterLink::CurrentRate() const {
  return device_->router_.GetSampleRate(nullptr, nullptr);
}

ULONG UsbAudioDevice::RouterLink::CurrentRateIndex() const {
  ULONG index = 0;
  device_->router_.GetSampleRate(nullptr, &index);
  return index;
}

ULONG UsbAudioDevice::RouterLink::CurrentKey() const {
  ULONG key = 0;
  device_->router_.GetSampleRate(&key, nullptr);
  return key;
}
