// The driver's object for one bound USB function of the controller.
//
// The device context of the kernel-streaming side creates it when the device
// is added and calls it from the plug-and-play dispatch and the control
// filter's handlers. It owns the streaming engine and the audio stream
// router, and links the two; the engine owns the MIDI router, on which the
// device context creates its MIDI port manager:
//
//   USB transport --completions--> StreamingEngine --IStreamRouter--> AudioStreamRouter
//                                   |     ^                                 |
//                                   |     +--------- IRouterEngine ---------+
//                                   |
//                                   +--1 ms MIDI clock--> MidiRouter <--attached-- MidiPortManager
//
// It holds what is per device and not per stream: the product's identity,
// the applied stream and MIDI configurations, the clock source and its
// state, the isochronous safety offset stored per USB location, and the
// device context's event sink. `ProductUsbDevice` is the controller's
// subclass.
//
// MIDI: one port each way, both named after the product (GetProductNameW).
// Every start applies that configuration (key 0) to the MIDI router, which
// hands it to the port manager and the engine. A stop for surprise removal
// drops the system-exclusive messages still queued for the device and hands
// their buffers back to the writers; short messages stay queued.
//
// Per-USB-location settings: one REG_DWORD under the driver's settings key
// (the absolute registry path given at construction), the safety offset in
// milliseconds (default 3), named by the first 21 characters of the first
// hardware id followed by ".%d" nine times for the topology address (PCI
// bus, device, function, root hub port, five hub ports). Read at every start
// (LoadSettings), written at every stop, through the kernel's Zw registry
// calls.
//
// Callers: the plug-and-play dispatch (Start and Stop one at a time, at
// PASSIVE_LEVEL) and the control filter's handlers at PASSIVE_LEVEL on any
// thread. configLock_ serialises configuration changes.
#pragma once

#include <atomic>

#include <string>

#include "AdapterLink.h"
#include "AudioStreamRouter.h"
#include "DriverRecords.h"
#include "PeriodicTimer.h"
#include "StreamConfiguration.h"
#include "StreamingEngine.h"
#include "WinKernel.h"
#include "WinTypes.h"

// What the device tells the device context (implemented by the
// kernel-streaming side). PASSIVE_LEVEL.
class IDeviceEventSink {
 public:
  // A clock source was selected or the clock state changed; the record is
  // GetClockSourceInfo's three values.
  virtual void OnClockChanged(const ULONG* clockSourceInfo, ULONG clockState, ULONG rate) = 0;
  // A stream configuration was applied.
  virtual void OnChannelLayoutChanged() = 0;
  // The clock state is unchanged but the measured rate moved.
  virtual void OnRateChanged() = 0;
  // The end of every successful start.
  virtual void OnDeviceStarted() = 0;
  // The device's state changed in a way the control filter's clients read
  // again. The device itself has no such change to report yet, so a sink
  // that does not listen for it need not say so.
  virtual void OnDeviceStateChanged() {}

 protected:
  ~IDeviceEventSink() = default;
};

// Why the device stops.
enum DeviceStopReason : LONG {
  kStopStartFailed = 0,
  kStopPnp = 5,
  kStopSurpriseRemoval = 6,
  kStopPowerDown = 8,
};

// A class-interface request of a client, as the control filter passes it.
struct UsbClassRequestRecord {
  ULONG tag;  // must be kUsbClassRequestTag
  UCHAR request;  // bRequest
  UCHAR unused1;
  USHORT value;  // wValue
  USHORT index;  // wIndex
  USHORT unused2;
  ULONG length;  // bytes to transfer
};
static_assert(sizeof(UsbClassRequestRecord) == 16);
constexpr ULONG kUsbClassRequestTag = 4096;

// One entry of the clock source list.
struct ClockSourceEntry {
  LONG index;
  ULONG channel;
  ULONG group;
  ULONG isCurrent;
  char name[32];
};
static_assert(sizeof(ClockSourceEntry) == 48);
struct ClockSourceList {
  ULONG count;
  ClockSourceEntry entries[1];
};
static_assert(sizeof(ClockSourceList) == 52);

// Clock states, as the control filter reports them.
constexpr ULONG kClockNotValid = kDriverClockNotLocked;
constexpr ULONG kClockLocked = kDriverClockLocked;
constexpr ULONG kClockOtherRate = kDriverClockOtherRate;

class UsbAudioDevice {
 public:
  static constexpr USHORT kVendorId = 0x2A7C;
  static constexpr size_t kMaxSettingsNameLength = 255;
  // Characters of the settings key's path kept at most.
  static constexpr size_t kMaxRegistryPathLength = 512;

  // MIDI ports of the product, each way.
  static constexpr ULONG kMidiOutputPorts = 1;  // host to device
  static constexpr ULONG kMidiInputPorts = 1;   // device to host

  virtual ~UsbAudioDevice();
  UsbAudioDevice(const UsbAudioDevice&) = delete;
  UsbAudioDevice& operator=(const UsbAudioDevice&) = delete;

  void SetEventSink(IDeviceEventSink* sink) { eventSink_ = sink; }
  // PASSIVE_LEVEL. Reads the safety offset of this USB location from the
  // settings key; a missing key or value, or anything but a DWORD within
  // 0-15 ms, leaves the default 3. Returns 0.
  NTSTATUS LoadSettings();
  virtual NTSTATUS Start() = 0;
  // Stops streaming (keeping the wish to stream) and the MIDI clock,
  // releases the USB configuration and writes the safety offset. On surprise
  // removal the queued MIDI system-exclusive output is dropped as well.
  virtual NTSTATUS Stop(DeviceStopReason reason);
  bool IsStarted() const { return started_.load(std::memory_order_acquire); }

  NTSTATUS GetChannelCounts(ULONG* outputs, ULONG* inputs) const;
  // Host-to-device ports, then device-to-host ports.
  NTSTATUS GetMidiPortCounts(ULONG* outputPorts, ULONG* inputPorts) const;
  StreamConfiguration GetStreamConfiguration() { return router_.Configuration(); }
  NTSTATUS RequestStreaming(ULONG value) { return engine_.RequestStreaming(value); }
  ULONGLONG GetInterruptTime() const { return KeQueryInterruptTime(); }
  virtual const WCHAR* GetHardwareId() const = 0;
  USHORT GetVendorId() { return engine_.GetVendorId(); }
  USHORT GetProductId() { return engine_.GetProductId(); }
  const WCHAR* GetProductNameW();
  const char* GetProductNameA();
  ULONG GetProductValueA();
  ULONG GetProductValueB();
  // Input and output latencies in frames for a client buffer at a rate.
  NTSTATUS GetLatencies(ULONG rate, ULONG bufferFrames, ULONG* inputLatency, ULONG* outputLatency);
  LONG GetSafetyOffset() const { return engine_.GetSafetyOffset(); }
  // Stored in the engine (0-15 ms, else STATUS_INVALID_PARAMETER); saved at the next stop.
  NTSTATUS SetSafetyOffset(LONG milliseconds) { return engine_.SetSafetyOffset(milliseconds); }

  // Clock: {0, 1, clockSource}.
  void GetClockSourceInfo(ULONG info[3]) const;
  // Index 0: 16 zero bytes; any other: STATUS_UNSUCCESSFUL.
  NTSTATUS GetClockSourceRecord(ULONG index, UCHAR record[16]) const;
  bool IsExternalClockSelected() const { return clockSource_ != 0; }
  // Writes the clock source list; returns the selected source.
  virtual LONG GetClockSources(ClockSourceList* list) const = 0;
  virtual NTSTATUS SetClockSource(LONG index) = 0;
  // PASSIVE_LEVEL. The internal clock is always locked (1). With an external
  // clock: asks the device whether its clock is valid and at which rate,
  // maps that rate to the configuration's, and returns 0 (not valid), 1
  // (locked at the router's rate) or 2 (locked at another rate). A change of
  // state, or of the rate found, goes to the sink's OnClockChanged, and an
  // idle router follows the clock to its new rate; a state unchanged while
  // the raw rate moved goes to OnRateChanged. Not re-entered: a call while a
  // check runs returns the last state.
  ULONG UpdateClockState();
  ULONG GetClockState() const { return clockState_.load(); }
  bool IsClockCheckRunning() const { return clockTimer_.IsRunning(); }
  ULONG GetCurrentSampleRate() { return router_.GetSampleRate(nullptr, nullptr); }
  ULONG GetCurrentRateIndex(ULONG* key) {
    ULONG index = 0;
    router_.GetSampleRate(key, &index);
    return index;
  }
  bool IsSampleRateSupported(ULONG rate);
  // Of the applied configuration.
  ULONG GetRateIndex(ULONG rate, ULONG* key);
  ULONG GetBufferGranularity(ULONG rateIndex);
  ULONG GetMinBufferFrames() const { return ::GetMinBufferFrames(); }
  // Major (decimal: 10 x bits 12-15 + bits 8-11), minor, build from
  // bcdDevice, and 0.
  NTSTATUS GetFirmwareVersion(ULONG values[4]) { return engine_.GetFirmwareVersion(true, values); }

  // A client's class-interface request: IN (short transfer allowed; the
  // bytes received in *transferred when given) or OUT, of the record's
  // length from or into `data`. STATUS_INVALID_PARAMETER for a null record
  // or buffer, STATUS_UNSUCCESSFUL for a foreign tag, else the transfer's status.
  NTSTATUS ClassRequestIn(const UsbClassRequestRecord* record, PVOID data, ULONG* transferred = nullptr);
  NTSTATUS ClassRequestOut(const UsbClassRequestRecord* record, PVOID data);
  NTSTATUS ReservedRequest() { return STATUS_UNSUCCESSFUL; }

  // Options the product does not have.
  bool GetOptionFlag() const { return optionFlag_; }
  bool GetEngineFlag() const { return false; }
  // {enable, value} of the control filter's timed option; this product has none.
  virtual HRESULT SetTimedOption(bool /*enable*/, USHORT /*value*/) { return E_FAIL; }
  HRESULT GetOptionValue(ULONG* value) {
    if (value != nullptr) *value = 0;
    return E_NOTIMPL;
  }
  static constexpr ULONG kOptionBlockBytes = kDriverOptionBlockBytes;
  NTSTATUS GetOptionBlock(UCHAR block[kOptionBlockBytes]);

  // Routing gains of the control filter: every row of the request inside
  // the matrix is read or written; STATUS_UNSUCCESSFUL when any was not.
  NTSTATUS GetMatrixGains(DriverMatrixGains* request);
  NTSTATUS SetMatrixGains(const DriverMatrixGains* request);
  // Copy up to min(count, 64) peaks of meters A (mix, then inputs) or B
  // (outputs) and clear them all; the number copied.
  ULONG ReadMetersA(ULONG* peaks, ULONG count);
  ULONG ReadMetersB(ULONG* peaks, ULONG count);
  // The router's keep-streaming option byte.
  UCHAR GetRouterOption() { return router_.GetKeepStreaming(); }
  NTSTATUS SetRouterOption(UCHAR value);

  // A record with more than one rate: E_INVALIDARG. The same key again: 1.
  // A router that cannot set its rings up gets the record without channels
  // (key + 0x7FFFFFFF), and the result is kRingFailed.
  HRESULT ApplyStreamConfiguration(const StreamConfiguration& record);
  LONG CurrentConfigKey() const { return currentConfigKey_; }

  // The product's MIDI ports under `key`: one each way, no identifiers (not
  // virtual), not paced, named after the product. Returns 0.
  NTSTATUS BuildMidiConfiguration(ULONG key, MidiConfiguration* record);
  // Under configLock_: the MIDI router takes the record, which it hands to
  // the port manager and the engine, and the record's key becomes the
  // current MIDI key. The router refuses a record while the MIDI clock runs
  // (E_FAIL, the key stays); E_FAIL without a router.
  HRESULT ApplyMidiConfiguration(const MidiConfiguration& record);
  LONG CurrentMidiConfigKey() const { return currentMidiConfigKey_; }
  const std::u16string& SettingsName() const { return settingsName_; }
  const std::u16string& RegistryPath() const { return registryPath_; }

  StreamingEngine& GetEngine() { return engine_; }
  AudioStreamRouter& GetRouter() { return router_; }
  // The engine's MIDI router, on which the device context creates its port
  // manager; null only when its memory could not be had.
  MidiRouter* GetMidiRouter() const { return engine_.GetMidiRouter(); }

 protected:
  // `registryPath`: the absolute path of the driver's settings key (at most
  // kMaxRegistryPathLength characters are kept; null for none).
  // `midiOutputPorts`: the host-to-device ports the MIDI router keeps a
  // queue for (a device of another configuration than the product's).
  UsbAudioDevice(AdapterLink* link, const WCHAR* registryPath, ULONG midiOutputPorts = kMidiOutputPorts);
  // The base start: the engine, then the clock and the rate.
  NTSTATUS StartBase();
  ULONG ProductIndex();
  // Starts the clock check when an external source is selected, else stops it.
  void UpdateClockTimer();

  AdapterLink* link_;
  LONG currentConfigKey_ = -1;
  LONG previousConfigKey_ = -1;
  LONG currentMidiConfigKey_ = -1;  // configLock_
  // Written by start and stop (PnP, passive level), read by property
  // requests that may run on other threads meanwhile.
  std::atomic<bool> started_{false};
  bool optionFlag_ = false;
  LONG clockSource_ = 0;  // 0 internal, -1 none selected (only during start)
  // Updated by any caller (a session's half done, the clock-state request, the
  // clock timer), possibly at once.
  std::atomic<ULONG> clockState_{kClockLocked};
  // 1 while UpdateClockState runs; it guards the three fields after it.
  std::atomic<LONG> clockCheckBusy_{0};
  ULONG lastDetectedRate_ = 0;  // Hz: the configuration's rate the last check found
  ULONG lastMeasuredRate_ = 0;  // Hz: the raw rate the last check found
  bool wasStreaming_ = false;   // the engine streamed at the last check
  KSPIN_LOCK configLock_ = 0;
  IDeviceEventSink* eventSink_ = nullptr;
  std::u16string registryPath_;
  std::u16string settingsName_;  // built at the first LoadSettings
  ULONG inputBlocks_ = 0;        // input blocks of the applied configuration
  ULONG midiOutputPorts_;        // queues of the MIDI router
  // Checks an external clock every 750 ms; never runs with the internal one.
  PeriodicTimer clockTimer_;

 private:
  static constexpr ULONG kClockCheckMs = 750;
  static void OnClockTimer(PVOID context);
  void BuildSettingsName();
  void SaveSettings();
  // Opens the settings key (creating it, without its parents, when `create`).
  NTSTATUS OpenSettingsKey(ACCESS_MASK access, bool create, HANDLE* key) const;

  // Links the engine and the router: each one's calls passed to the other.
  class RouterLink final : public IStreamRouter, public IRouterEngine {
   public:
    explicit RouterLink(UsbAudioDevice* device) : device_(device) {}
    // IStreamRouter (the engine's calls).
    PUCHAR FillOutputPacket(ULONG startFrame, ULONG frames, ULONG outputBlock, PUCHAR buffer, ULONG copyFlag,
                            ULONG previousStartFrame, ULONG previousFrames) override;
    void RemovePendingOutput(ULONG startFrame, ULONG frames, ULONG outputBlock, PUCHAR buffer) override;
    LONG ProcessPeriod(const UCHAR* const* inputs, ULONG frames, ULONG statusFlags, ULONG outFrames,
                       ULONG leadFrames) override;
    void Reset(bool keepState) override;
    void ResetPositions(bool markClientsForRestart) override;
    void NotifyStreamingStarts() override { device_->router_.NotifyStreamingStarts(); }
    ULONG CurrentRate() const override;
    ULONG CurrentRateIndex() const override;
    ULONG CurrentKey() const override;
    // IRouterEngine (the router's calls).
    bool IsStreaming() override { return device_->engine_.IsStreaming(); }
    void OnConfigurationChanged(const StreamConfiguration& config) override {
      device_->engine_.OnConfigurationChanged(config);
    }
    HRESULT SetSampleRate(ULONG key, ULONG rateIndex) override { return device_->engine_.SetSampleRate(key, rateIndex); }
    LONG RequestStreaming(ULONG mode) override { return device_->engine_.RequestStreaming(mode); }
    ULONG GetRingGuardFrames() override { return StreamingEngine::GetRingGuardFrames(); }
    ULONG GetMaxSafetyOffset() override { return static_cast<ULONG>(kMaxSafetyOffsetMs); }

   private:
    UsbAudioDevice* device_;
  };
  RouterLink routerLink_{this};

 protected:
  StreamingEngine engine_;
  AudioStreamRouter router_{&routerLink_};
};

// The controller (and its displays): one internal clock.
class ProductUsbDevice : public UsbAudioDevice {
 public:
  ProductUsbDevice(AdapterLink* link, const WCHAR* registryPath) : UsbAudioDevice(link, registryPath) {}

  NTSTATUS Start() override;
  const WCHAR* GetHardwareId() const override { return u"USB\\VID_2A7C&PID_0C41&MI_00"; }
  // One entry: the internal clock, "Internal".
  LONG GetClockSources(ClockSourceList* list) const override;
  // Only the internal clock (0), and only when it is not selected already.
  NTSTATUS SetClockSource(LONG index) override;
};
