// A driver object over one simulated device (or more) whose control filter
// answers like the kernel driver's ASIO session (FakeAsioKernel), with a
// recording host.
#pragma once

#include <memory>
#include <vector>

#include "FakeAsioKernel.h"
#include "SimulatedDevices.h"

class AsioDriverFixture : public SimulatedDevices {
 protected:
  // `devices` simulated devices; the driver is created and initialised.
  void Start(int deviceCount = 1);
  // Two devices, the second held by another process while the driver is
  // made (the driver has the first alone) and given buffers for the first
  // `inputs` and `outputs` channels; then the second is let go, for a test
  // to report it back.
  void StartWithTheSecondHeld(int inputs, int outputs);
  void TearDown() override;

  // Ends the driver when it leaves scope (EndDriver). A test whose host or
  // kernel hooks capture its locals declares one after those locals: a
  // thread of the driver may call a hook until the driver is gone (a stream
  // left running, or one an assertion left), and must not reach the locals
  // once the body has returned.
  class HookGuard {
   public:
    explicit HookGuard(AsioDriverFixture& fixture) : m_fixture(fixture) {}
    ~HookGuard() { m_fixture.EndDriver(); }
    HookGuard(const HookGuard&) = delete;
    HookGuard& operator=(const HookGuard&) = delete;

   private:
    AsioDriverFixture& m_fixture;
  };
  // Releases the driver, waits (real time, bounded) until no thread of a
  // driver runs, which may still be inside a call to the host that the
  // driver gave up waiting for, and then forgets the host's and the
  // kernel's hooks.
  void EndDriver();

  // Buffers for the first `inputs` inputs and `outputs` outputs.
  ASIOError CreateBuffers(int inputs, int outputs, AsioLong frames);
  // The -242 monitor gains sent so far: {left dB, right dB, device channel}.
  struct Gains {
    double left;
    double right;
    std::int32_t channel;
  };
  std::vector<Gains> SentGains();

  std::unique_ptr<FakeAsioKernel> kernel;
  RecordingHost host;
  AsioComObject* driver = nullptr;
  std::vector<ASIOBufferInfo> infos;
};
