// The machine a transport or engine test runs on: the kernel on virtual time,
// the host controller with the virtual Tessaro plugged in, a device object
// for the driver and the device context's link (remove lock, run state).
//
// Tests derive their fixture from TransportTest, which starts the kernel
// test (virtual time, contract checks) before the machine and checks at the
// end, after the machine is gone, that nothing was left over: no pool block,
// IRP, work item or remove-lock reference.
#pragma once

#include <memory>

#include "KernelTest.h"
#include "PluggedTessaro.h"

class TransportMachine : public PluggedTessaro {
 public:
  explicit TransportMachine(
      const VirtualTessaro::TessaroDescriptorOptions& options = VirtualTessaro::ControllerOptions());
  // Lets whatever the tests left queued run before the objects go.
  ~TransportMachine();

  // Moves virtual time on; every frame, completion, DPC and work item due on
  // the way runs.
  static void AdvanceMs(LONGLONG milliseconds);
};

// The engine's time base: the performance counter in 100-ns units.
LONGLONG Now100ns();

// Runs `body` at DISPATCH_LEVEL, as a completion routine or DPC would.
template <typename Body>
auto AtDispatch(Body body) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  auto result = body();
  KeLowerIrql(old);
  return result;
}

class TransportTest : public WinKernel::KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Builds the machine; SetUp builds the reference controller.
  void Rebuild(const VirtualTessaro::TessaroDescriptorOptions& options);
  // Tears the machine down before the leak checks; tests that own more
  // objects built on it free those first.
  virtual void BeforeMachineGoes() {}

  std::unique_ptr<TransportMachine> machine;
};
