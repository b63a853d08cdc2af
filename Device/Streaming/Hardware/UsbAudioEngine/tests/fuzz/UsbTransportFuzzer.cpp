// The USB transport against a virtual Tessaro that answers with arbitrary
// configuration descriptors: the transport configures the device, selects its
// alternate settings, streams for a few milliseconds and lets go. Whatever
// the bytes, nothing may be read out of bounds, nothing may crash or hang,
// and nothing may be left over (the kernel stand-in aborts on a leak).
//
// Input: one byte of options (bit 0 full speed, bit 1 a clock selector,
// bits 2-3 the safety offset), then the configuration descriptor.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "AdapterLink.h"
#include "UsbHostController.h"
#include "UsbTransport.h"
#include "VirtualTessaro.h"
#include "WinKernel.h"

namespace {

class NullClient final : public ITransportClient {
 public:
  PUCHAR FillOutput(ULONG, ULONG, ULONG, PUCHAR buffer, ULONG, ULONG, ULONG) override { return buffer; }
  void OutputDone(ULONG, ULONG, ULONG, PUCHAR) override {}
  void TransferComplete(ULONG, ULONG, ULONG, const UCHAR*, ULONG, ULONG, LONG) override {}
  void StreamError() override {}
};

void Run(const std::uint8_t* data, std::size_t size) {
  const UCHAR options = data[0];
  VirtualTessaro::TessaroDescriptorOptions descriptorOptions =
      (options & 1) ? VirtualTessaro::FullSpeedControllerOptions() : VirtualTessaro::ControllerOptions();
  if (options & 2) descriptorOptions.clockSelectorId = 0x28;
  VirtualTessaro::Device tessaro(descriptorOptions);
  tessaro.ReplaceConfigurationDescriptor(std::vector<UCHAR>(data + 1, data + size));

  UsbHostController bus;
  UsbDevicePort* port = bus.Attach(&tessaro, VirtualTessaro::PortOptions(tessaro));
  PDRIVER_OBJECT driver = WinKernel::CreateDriverObject(u"\\Driver\\TransportFuzzer");
  PDEVICE_OBJECT fdo = nullptr;
  IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  AdapterLink link{};
  link.functionalDevice = fdo;
  link.physicalDevice = port->Pdo();
  link.nextDevice = port->Pdo();
  IoInitializeRemoveLock(&link.removeLock, WinKernel::PoolTag("EDXP"), 0, 1000);
  link.runState = Started;
  {
    UsbTransport transport;
    transport.SetAdapterLink(&link);
    transport.SetSafetyOffset((options >> 2) & 3);
    NullClient client;
    if (NT_SUCCESS(transport.Initialize(&kStreamingSelection))) {
      transport.SetClockRate(44100);
      transport.SetClockSelector(0);
      if (NT_SUCCESS(transport.StartStreaming(&client))) Clock::AdvanceBy(12 * Clock::kMillisecond);
      transport.StopStreaming();
    }
    transport.ReleaseConfiguration();
  }
  WinKernel::RunPending();
  bus.Detach(port);
  IoDeleteDevice(fdo);
  WinKernel::DeleteDriverObject(driver);
  // A leftover of any kind is reported, which aborts.
  WinKernel::CheckTeardown();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + 9 || size > 4096) return 0;
  static const bool once = [] {
    WinKernel::UseVirtualTime(10LL * 24 * 3600 * Clock::kSecond);
    return true;
  }();
  (void)once;
  WinKernel::ResetMachine();
  Run(data, size);
  return 0;
}
