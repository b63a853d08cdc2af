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
  void TearDown() override;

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
