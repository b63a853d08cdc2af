// A device of a test's own configuration on the virtual Tessaro, plugged in
// through the adapter's device factory: it answers as the controller does
// (its hardware id, one internal clock) and a subclass applies its
// configuration in Start.
//
//   class MyDevice final : public TestUsbDevice {
//     using TestUsbDevice::TestUsbDevice;
//     NTSTATUS Start() override { ...; ApplyStreamConfiguration(config); return StartBase(); }
//   };
//   KsAdapter::SetDeviceFactory(&CreateTestUsbDevice<MyDevice>);
#pragma once

#include <new>

#include "KsAdapter.h"
#include "UsbAudioDevice.h"

class TestUsbDevice : public UsbAudioDevice {
 public:
  // `midiOutputPorts`: the host-to-device MIDI ports the router keeps queues for.
  TestUsbDevice(AdapterLink* link, const WCHAR* path, ULONG midiOutputPorts = kMidiOutputPorts)
      : UsbAudioDevice(link, path, midiOutputPorts) {}

  const WCHAR* GetHardwareId() const override { return u"USB\\VID_2A7C&PID_0C41&MI_00"; }
  LONG GetClockSources(ClockSourceList* list) const override {
    list->count = 1;
    list->entries[0] = {0, 0, 0, 1, "Internal"};
    return 0;
  }
  NTSTATUS SetClockSource(LONG) override { return STATUS_UNSUCCESSFUL; }
};

// The adapter's device factory for `Device`, from non-paged pool.
template <class Device>
UsbAudioDevice* CreateTestUsbDevice(AdapterLink* link, const WCHAR* path) {
  void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Device), KsAdapter::kTag);
  return memory != nullptr ? new (memory) Device(link, path) : nullptr;
}
