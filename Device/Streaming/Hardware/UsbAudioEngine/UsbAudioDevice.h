// The driver's object for one bound USB function of the controller.
//
// The device context of the kernel-streaming side creates it when the device
// is added and calls it from the plug-and-play dispatch and the control
// filter's handlers. It owns the streaming engine and the audio stream
// router, and links the two:
//
//   USB transport --completions--> StreamingEngine --IStreamRouter--> AudioStreamRouter
//                                        ^                                 |
//                                        +--------- IRouterEngine ---------+
//
// It holds what is per device and not per stream: the product's identity,
// the applied stream configuration, the clock source and its state, the
// isochronous safety offset stored per USB location, and the device
// context's event sink. `ProductUsbDevice` is the controller's subclass.
//
// Per-USB-location settings: one REG_DWORD under the driver's settings key,
// the safety offset in milliseconds (default 3), named by the first 21
// characters of the first hardware id followed by ".%d" nine times for the
// topology address (PCI bus, device, function, root hub port, five hub
// ports). Read at every start (LoadSettings), written at every stop.
//
// Callers: the plug-and-play dispatch (Start and Stop one at a time, at
// PASSIVE_LEVEL) and the control filter's handlers at PASSIVE_LEVEL on any
// thread. configLock_ serialises configuration changes.
#pragma once

#include <string>

#include "AdapterLink.h"
#include "AudioStreamRouter.h"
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

 protected:
  ~IDeviceEventSink() = default;
};

// The driver's settings key, as the device context opens it: one value read
// and written by name. PASSIVE_LEVEL.
class IDeviceSettingsStore {
 public:
  // Writes the value's type and size; copies its data when `capacity` is
  // large enough (STATUS_BUFFER_OVERFLOW otherwise, size still written).
  // STATUS_OBJECT_NAME_NOT_FOUND when there is no such value.
  virtual NTSTATUS QueryValue(const std::u16string& name, ULONG* type, void* data, ULONG capacity,
                              ULONG* length) = 0;
  virtual NTSTATUS SetDwordValue(const std::u16string& name, ULONG value) = 0;

 protected:
  ~IDeviceSettingsStore() = default;
};

// Why the device stops.
enum DeviceStopReason : LONG {
  kStopStartFailed = 0,
  kStopPnp = 5,
  kStopSurpriseRemoval = 6,
  kStopPowerDown = 8,
};

// Clock states.
constexpr ULONG kClockNotValid = 0;
constexpr ULONG kClockLocked = 1;
constexpr ULONG kClockOtherRate = 2;

class UsbAudioDevice {
 public:
  static constexpr USHORT kVendorId = 0x2A7C;
  static constexpr size_t kMaxSettingsNameLength = 255;

  virtual ~UsbAudioDevice();
  UsbAudioDevice(const UsbAudioDevice&) = delete;
  UsbAudioDevice& operator=(const UsbAudioDevice&) = delete;

  void SetEventSink(IDeviceEventSink* sink) { eventSink_ = sink; }
  // Reads the safety offset of this USB location; anything but a DWORD
  // within 0-15 ms leaves the default 3. Returns 0.
  NTSTATUS LoadSettings();
  virtual NTSTATUS Start() = 0;
  // Stops streaming (keeping the wish to stream), releases the USB
  // configuration and writes the safety offset.
  NTSTATUS Stop(DeviceStopReason reason);
  bool IsStarted() const { return started_; }

  NTSTATUS GetChannelCounts(ULONG* outputs, ULONG* inputs) const;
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
  bool IsExternalClockSelected() const { return clockSource_ != 0; }
  virtual NTSTATUS SetClockSource(LONG index) = 0;
  ULONG UpdateClockState();
  ULONG GetClockState() const { return clockState_; }
  ULONG GetCurrentSampleRate() { return router_.GetSampleRate(nullptr, nullptr); }
  ULONG GetCurrentRateIndex(ULONG* key) {
    ULONG index = 0;
    router_.GetSampleRate(key, &index);
    return index;
  }
  bool IsSampleRateSupported(ULONG rate);

  // A record with more than one rate: E_INVALIDARG. The same key again: 1.
  // A router that cannot set its rings up gets the record without channels
  // (key + 0x7FFFFFFF), and the result is kRingFailed.
  HRESULT ApplyStreamConfiguration(const StreamConfiguration& record);
  LONG CurrentConfigKey() const { return currentConfigKey_; }
  const std::u16string& SettingsName() const { return settingsName_; }

  StreamingEngine& GetEngine() { return engine_; }
  AudioStreamRouter& GetRouter() { return router_; }

 protected:
  UsbAudioDevice(AdapterLink* link, IDeviceSettingsStore* settings);
  // The base start: the engine, then the clock and the rate.
  NTSTATUS StartBase();
  ULONG ProductIndex();

  AdapterLink* link_;
  LONG currentConfigKey_ = -1;
  LONG previousConfigKey_ = -1;
  bool started_ = false;
  LONG clockSource_ = 0;  // 0 internal, -1 none selected (only during start)
  ULONG clockState_ = kClockLocked;
  KSPIN_LOCK configLock_ = 0;
  IDeviceEventSink* eventSink_ = nullptr;
  IDeviceSettingsStore* settings_;
  std::u16string settingsName_;  // built at the first LoadSettings
  ULONG inputBlocks_ = 0;        // input blocks of the applied configuration

 private:
  void BuildSettingsName();
  void SaveSettings();

  // Links the engine and the router: each one's calls passed to the other.
  class RouterLink final : public IStreamRouter, public IRouterEngine {
   public:
    explicit RouterLink(UsbAudioDevice* device) : device_(device) {}
    // IStreamRouter (the engine's calls).
    PUCHAR FillOutputPacket(ULONG startFrame, ULONG frames, ULONG outputBlock, PUCHAR buffer, ULONG copyFlag,
                            ULONG previousStartFrame, ULONG previousFrames) override;
    void RemovePendingOutput(ULONG startFrame, ULONG frames, ULONG channelOffset, PUCHAR buffer) override;
    LONG ProcessPeriod(const UCHAR* const* inputs, ULONG frames, ULONG statusFlags, ULONG outFrames,
                       ULONG leadFrames) override;
    void Reset(bool keepState) override;
    void ResetPositions(bool markClientsForRestart) override;
    void NotifyStreamingStarts() override {}
    ULONG CurrentRate() const override;
    ULONG CurrentRateIndex() const override;
    ULONG CurrentKey() const override;
    // IRouterEngine (the router's calls).
    bool IsStreaming() override { return device_->engine_.IsStreaming(); }
    void OnConfigurationChanged(const StreamConfiguration& config) override {
      device_->engine_.OnConfigurationChanged(config);
    }
    HRESULT SetSampleRate(ULONG key, ULONG rateIndex) override { return device_->engine_.SetSampleRate(key, rateIndex); }
    void RequestStreaming(ULONG mode) override { device_->engine_.RequestStreaming(mode); }
    ULONG GetRingGuardFrames() override { return StreamingEngine::GetRingGuardFrames(); }
    ULONG GetSafetyOffset() override { return static_cast<ULONG>(device_->engine_.GetSafetyOffset()); }

   private:
    UsbAudioDevice* device_;
  };
  RouterLink routerLink_{this};

 protected:
  StreamingEngine engine_;
  AudioStreamRouter router_{&routerLink_};
};

// The controller (and its displays): one internal clock.
class ProductUsbDevice final : public UsbAudioDevice {
 public:
  ProductUsbDevice(AdapterLink* link, IDeviceSettingsStore* settings) : UsbAudioDevice(link, settings) {}

  NTSTATUS Start() override;
  const WCHAR* GetHardwareId() const override { return u"USB\\VID_2A7C&PID_0C41&MI_00"; }
  // Only the internal clock (0), and only when it is not selected already.
  NTSTATUS SetClockSource(LONG index) override;
};
