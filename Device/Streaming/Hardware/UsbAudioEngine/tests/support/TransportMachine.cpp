#include "TransportMachine.h"

TransportMachine::TransportMachine(const VirtualTessaro::TessaroDescriptorOptions& options) : tessaro(options) {
  port = bus.Attach(&tessaro, VirtualTessaro::PortOptions(tessaro));
  driver_ = WinKernel::CreateDriverObject(u"\\Driver\\TransportTest");
  IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo_);
  link.functionalDevice = fdo_;
  link.physicalDevice = port->Pdo();
  link.nextDevice = port->Pdo();
  IoInitializeRemoveLock(&link.removeLock, WinKernel::PoolTag("EDXP"), 0, 1000);
  link.runState = Started;
}

TransportMachine::~TransportMachine() {
  // Lets whatever the tests left queued run before the objects go.
  WinKernel::RunPending();
  bus.Detach(port);
  if (fdo_) IoDeleteDevice(fdo_);
  WinKernel::DeleteDriverObject(driver_);
}

void TransportMachine::AdvanceMs(LONGLONG milliseconds) { Clock::AdvanceBy(milliseconds * Clock::kMillisecond); }

void TransportTest::SetUp() {
  WinKernel::KernelTest::SetUp();
  machine = std::make_unique<TransportMachine>();
}

void TransportTest::Rebuild(const VirtualTessaro::TessaroDescriptorOptions& options) {
  BeforeMachineGoes();
  machine.reset();
  machine = std::make_unique<TransportMachine>(options);
}

void TransportTest::TearDown() {
  BeforeMachineGoes();
  machine.reset();
  WinKernel::KernelTest::TearDown();
}
