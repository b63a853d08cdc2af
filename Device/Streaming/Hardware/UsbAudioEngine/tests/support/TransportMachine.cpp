/*
 * Gives each test a machine on virtual time, which has to be gone before the kernel test's own
 * teardown.
 */
#include "TransportMachine.h"

TransportMachine::TransportMachine(const VirtualTessaro::TessaroDescriptorOptions& options)
    : PluggedTessaro(u"\\Driver\\TransportTest", options) {}

TransportMachine::~TransportMachine() { WinKernel::RunPending(); }

void TransportMachine::AdvanceMs(LONGLONG milliseconds) { Clock::AdvanceBy(milliseconds * Clock::kMillisecond); }

void TransportTest::SetUp() {
  WinKernel::KernelTest::SetUp();
  machine = std::make_unique<TransportMachine>();
}

void TransportTest::Rebuild(const VirtualTessaro::TessaroDescriptorOptions& options) {
  BeforeMachineGoes();
  // The old machine goes first; the assignment alone would build the new one while the old still
  // existed.
  machine.reset();
  machine = std::make_unique<TransportMachine>(options);
}

void TransportTest::TearDown() {
  BeforeMachineGoes();
  machine.reset();
  WinKernel::KernelTest::TearDown();
}

LONGLONG Now100ns() {
  LARGE_INTEGER frequency;
  const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  // Whole seconds and remainder are scaled apart to keep the products small: 7 counts at 3 per
  // second give 20'000'000 + 3'333'333.
  return counter.QuadPart / frequency.QuadPart * 10'000'000LL +
         counter.QuadPart % frequency.QuadPart * 10'000'000LL / frequency.QuadPart;
}
